// The server's PLAIN conversation (RFC 4616): one message, [authzid] NUL authcid NUL password,
// checked against the user's stored SCRAM-SHA-256 credential, so the server keeps no password.
// A conversation belongs to one connection's thread; the parser is pure.

#pragma once

#include <string>
#include <string_view>

#include "testcluster/auth/sasl_mechanism.h"

namespace testcluster::auth {

struct PlainMessage {
  std::string authzid;
  std::string authcid;
  std::string password;
};

// Exactly two NUL separators, a non-empty authcid, UTF-8 parts. Errors never quote the message.
[[nodiscard]] base::Result<PlainMessage> ParsePlainMessage(std::span<const uint8_t> payload);

class PlainMechanism final : public SaslMechanism {
 public:
  // `users` must outlive the conversation.
  PlainMechanism(const UserStore& users, std::string db) : users_(users), db_(std::move(db)) {}

  [[nodiscard]] base::Result<SaslStep> Step(std::span<const uint8_t> payload) override;

 private:
  const UserStore& users_;
  const std::string db_;
  bool used_ = false;
};

}  // namespace testcluster::auth
