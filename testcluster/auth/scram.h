// The server's SCRAM-SHA-1 and SCRAM-SHA-256 conversations (RFC 5802, RFC 7677) and the parsers
// of the two client messages. The conversation reads the user's stored credential (salt,
// iteration count, StoredKey, ServerKey), so each authentication costs only hashes and HMACs.
//
//   client-first  "n,,n=user,r=<cnonce>"           -> "r=<cnonce><snonce>,s=<salt>,i=<count>"
//   client-final  "c=biws,r=<nonce>,p=<proof>"     -> "v=<server signature>"  (done with
//                                                     skipEmptyExchange, else one empty round)
//
// A conversation belongs to one connection's thread; the parsers are pure.

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "testcluster/auth/sasl_mechanism.h"

namespace testcluster::auth {

// SCRAM messages longer than this are refused unread.
inline constexpr size_t kMaxScramMessage = 16 * 1024;

struct ScramClientFirst {
  std::string gs2_header;  // "n,," or "y,," with an optional a=authzid between the commas
  std::string authzid;     // decoded; empty when absent
  std::string user;        // decoded ("=2C" and "=3D" undone)
  std::string nonce;
  std::string bare;  // the message after the gs2 header, as the AuthMessage needs it
};

struct ScramClientFinal {
  std::string channel_binding;  // decoded c= value
  std::string nonce;
  Bytes proof;
  std::string without_proof;  // the message up to (not including) ",p="
};

// Errors are ProtocolError texts that describe the fault without quoting the message.
[[nodiscard]] base::Result<ScramClientFirst> ParseScramClientFirst(std::string_view message);
[[nodiscard]] base::Result<ScramClientFinal> ParseScramClientFinal(std::string_view message);

// The client's side of the exchange, for the tools and tests that log in to a server: from the
// server-first message, the client-final message and the server-final message a server that knows
// the password answers with. `password` is the SCRAM password (SASLprep'd for SHA-256, the
// digest text for SHA-1); `client_first_bare` is "n=user,r=<cnonce>". Fails when the server-first
// is malformed or its nonce does not extend the client's.
struct ScramClientStep {
  std::string client_final;
  std::string server_final;
};
[[nodiscard]] base::Result<ScramClientStep> ScramClientRespond(Hash hash, std::string_view password,
                                                               std::string_view client_first_bare,
                                                               std::string_view server_first);

class ScramMechanism final : public SaslMechanism {
 public:
  // `users` must outlive the conversation. `nonce_source` gives the server's part of the nonce
  // (printable ASCII without ','); the default is 24 random bytes in base64.
  ScramMechanism(Hash hash, const UserStore& users, std::string db, bool skip_empty_exchange,
                 std::function<std::string()> nonce_source = nullptr);

  [[nodiscard]] base::Result<SaslStep> Step(std::span<const uint8_t> payload) override;

 private:
  enum class State { kFirst, kFinal, kEmpty, kDone };

  base::Result<SaslStep> First(std::string_view message);
  base::Result<SaslStep> Final(std::string_view message);

  const Hash hash_;
  const UserStore& users_;
  const std::string db_;
  const bool skip_empty_exchange_;
  std::function<std::string()> nonce_source_;

  State state_ = State::kFirst;
  std::shared_ptr<const User> candidate_;  // the user named in the client-first message
  std::string gs2_header_;
  std::string nonce_;  // client's and server's parts together
  std::string client_first_bare_;
  std::string server_first_;
};

}  // namespace testcluster::auth
