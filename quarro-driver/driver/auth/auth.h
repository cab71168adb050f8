// The authentication framework: the Authenticator every connection of a client is authenticated
// with, the configuration it is given, the mechanism table, the generic SASL conversation, and the
// SCRAM, PLAIN and X.509 mechanisms. Authenticators are made once per client and may run on
// many connections at once; conversations belong to one connection's task.
//
//   base::Result<std::shared_ptr<Authenticator>> a = CreateAuthenticator("SCRAM-SHA-256", cred,
//   http); base::Error err = (*a)->Auth(ctx, cfg);

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/handshake/authenticator.h"
#include "quarro-driver/driver/handshake/handshake.h"
#include "quarro-driver/driver/handshake/sasl_client.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/session/cluster_clock.h"

namespace quarro::options {
class HTTPClient;
}  // namespace quarro::options

namespace quarro::auth {

inline constexpr const char* kSourceExternal = "$external";
inline constexpr const char* kDefaultSource = "admin";

// The OIDC callback as the mechanism calls it (the client's callback is converted to it with
// ConvertOIDCCallback, oidc.h). IDPInfo: the identity provider's details the server sends;
// OIDCArgs: what a callback is asked (Version is always 1); OIDCCredential: what it returns, the
// access token being a secret that is never printed. A result holding nullopt is "no credential
// and no error".
struct IDPInfo {
  std::string Issuer{};
  std::string ClientID{};
  std::vector<std::string> RequestScopes{};
};
struct OIDCArgs {
  int Version = 1;
  std::optional<auth::IDPInfo> IDPInfo{};
  std::optional<std::string> RefreshToken{};
};
struct OIDCCredential {
  std::string AccessToken{};
  std::optional<base::Time> ExpiresAt{};
  std::optional<std::string> RefreshToken{};
};
using OIDCCallback = std::function<base::Result<std::optional<OIDCCredential>>(
    const base::Context& ctx, const OIDCArgs& args)>;

struct Cred {
  std::string Source;
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  std::map<std::string, std::string> Props;
  OIDCCallback OIDCMachineCallback;
  OIDCCallback OIDCHumanCallback;
};

using AuthenticatorFactory = std::function<base::Result<std::shared_ptr<Authenticator>>(
    const Cred&, const std::shared_ptr<options::HTTPClient>&)>;

// The authentication error: "<message>" or "<message>: <inner>", unwrapping to inner.
class Error final : public base::ErrorImpl {
 public:
  Error(std::string message, base::Error inner)
      : message_(std::move(message)), inner_(std::move(inner)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "*auth.Error"; }
  const base::Error& Inner() const { return inner_; }
  // The message alone (Message() is the whole text).
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  base::Error inner_;
};
base::Error NewError(std::string message, base::Error inner = nullptr);

// A conversation whose first message travels in the hello as speculativeAuthenticate.
class SpeculativeConversation {
 public:
  virtual ~SpeculativeConversation() = default;
  [[nodiscard]] virtual base::Error Finish(const base::Context& ctx, const AuthConfig& cfg,
                                           std::span<const uint8_t> first_response) = 0;
  [[nodiscard]] virtual base::Result<std::vector<uint8_t>> FirstMessage() = 0;
};

class SpeculativeAuthenticator {
 public:
  virtual ~SpeculativeAuthenticator() = default;
  // Null without an error: this connection does not speculate.
  [[nodiscard]] virtual base::Result<std::unique_ptr<SpeculativeConversation>>
  CreateSpeculativeConversation() = 0;
};

// Runs one authentication command against db on cfg.Connection, through the execution engine (a
// Command over a single-connection deployment that borrows the connection) with cfg's cluster
// clock and server API, and gives the raw reply; a reply with ok 0 is the server's error.
[[nodiscard]] base::Result<std::vector<uint8_t>> RunCommand(const base::Context& ctx,
                                                            const AuthConfig& cfg,
                                                            std::string_view db,
                                                            std::span<const uint8_t> command);

// A full SASL exchange on cfg.Connection against source.
[[nodiscard]] base::Error ConductSaslConversation(const base::Context& ctx, const AuthConfig& cfg,
                                                  std::string_view source, SaslClient& client);

// The mechanism table.
[[nodiscard]] base::Result<std::shared_ptr<Authenticator>> CreateAuthenticator(
    std::string_view name, const Cred& cred, const std::shared_ptr<options::HTTPClient>& http);

// The SCRAM-SHA-1 password: lower-case hex MD5 of "<user>:quarro:<password>".
std::string quarroPasswordDigest(std::string_view username, std::string_view password);

}  // namespace quarro::auth
