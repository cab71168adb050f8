// The server's QUARRODB-AWS conversation. The client's first message {p: 110, r: <32-byte
// nonce>} is answered with {s: <the nonce extended by 32 random bytes>, h: <STS host>}; the
// client's final message {a: <Authorization>, d: <X-Amz-Date>, t: <session token>} is accepted
// when its SigV4 signature, recomputed with the configured secret of its key id over the
// server's own nonce and host, matches. Messages are BSON documents inside the SASL payloads.
// A conversation belongs to one connection's thread; the parsers are pure.

#pragma once

#include <functional>
#include <optional>
#include <string>

#include "testcluster/auth/auth_options.h"
#include "testcluster/auth/sasl_mechanism.h"

namespace testcluster::auth {

inline constexpr size_t kAwsClientNonceSize = 32;
inline constexpr size_t kAwsServerNonceSize = 64;

struct AwsClientFirst {
  char gs2_cb_flag = 'n';  // 'n' or 'y' (from p: 110 or 121)
  Bytes nonce;             // 32 bytes
};

struct AwsClientFinal {
  std::string authorization;
  std::string amz_date;
  std::optional<std::string> security_token;
};

// Errors are ProtocolError texts that do not quote the payload.
[[nodiscard]] base::Result<AwsClientFirst> ParseAwsClientFirst(std::span<const uint8_t> payload);
[[nodiscard]] base::Result<AwsClientFinal> ParseAwsClientFinal(std::span<const uint8_t> payload);

class AwsMechanism final : public SaslMechanism {
 public:
  // `users` and `options` must outlive the conversation; `region` is the signing region.
  // `nonce_source` gives the server's 32 nonce bytes (random by default).
  AwsMechanism(const UserStore& users, const AwsOptions& options, std::string region,
               std::function<Bytes()> nonce_source = nullptr);

  [[nodiscard]] base::Result<SaslStep> Step(std::span<const uint8_t> payload) override;

 private:
  enum class State { kFirst, kFinal, kDone };

  base::Result<SaslStep> First(std::span<const uint8_t> payload);
  base::Result<SaslStep> Final(std::span<const uint8_t> payload);

  const UserStore& users_;
  const AwsOptions& options_;
  const std::string region_;
  std::function<Bytes()> nonce_source_;

  State state_ = State::kFirst;
  char gs2_cb_flag_ = 'n';
  Bytes server_nonce_;
};

}  // namespace testcluster::auth
