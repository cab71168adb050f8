// The server's QUARRODB-OIDC conversation. A principal step {n: <user>} (or {}) is answered
// with the configured identity provider {issuer, clientId, requestScopes}; a JWT step
// {jwt: <token>}, first or after the principal step, is accepted when the token is one of the
// configured ones. Tokens are kept only as SHA-256 digests. Messages are BSON documents inside
// the SASL payloads. A conversation belongs to one connection's thread; the parser is pure.

#pragma once

#include <optional>
#include <string>

#include "testcluster/auth/auth_options.h"
#include "testcluster/auth/sasl_mechanism.h"

namespace testcluster::auth {

struct OidcClientMessage {
  std::optional<std::string> principal;  // a principal step's n (absent in {} or a JWT step)
  std::optional<std::string> jwt;        // set for a JWT step
};

// Errors are ProtocolError texts that do not quote the payload.
[[nodiscard]] base::Result<OidcClientMessage> ParseOidcClientMessage(
    std::span<const uint8_t> payload);

// The configured tokens as the conversations check them. Immutable once made; shared by every
// conversation of a server.
class OidcTokens {
 public:
  explicit OidcTokens(const OidcOptions& options);

  // The $external user the token belongs to, or nullopt.
  std::optional<std::string> UserOf(std::string_view token) const;

 private:
  struct Entry {
    Bytes digest;
    std::string user;
  };
  std::vector<Entry> entries_;
};

class OidcMechanism final : public SaslMechanism {
 public:
  // `users`, `options` and `tokens` must outlive the conversation.
  OidcMechanism(const UserStore& users, const OidcOptions& options, const OidcTokens& tokens)
      : users_(users), options_(options), tokens_(tokens) {}

  [[nodiscard]] base::Result<SaslStep> Step(std::span<const uint8_t> payload) override;

 private:
  enum class State { kFirst, kJwt, kDone };

  const UserStore& users_;
  const OidcOptions& options_;
  const OidcTokens& tokens_;
  State state_ = State::kFirst;
};

}  // namespace testcluster::auth
