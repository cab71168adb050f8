/*
 * Turns a credential into an authenticator and, for each connection, derives the host name from
 * the server's address, builds a new SASL client for it and hands that to the generic
 * conversation. The client is local to the call, so concurrent authentications share just the
 * unchanging credential fields.
 */
#include "quarro-driver/driver/auth/gssapi.h"

#include "base/format.h"
#include "quarro-driver/driver/auth/internal/gssapi/gssapi.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::auth {

base::Result<std::shared_ptr<GSSAPIAuthenticator>> NewGSSAPIAuthenticator(const Cred& cred) {
  if (!cred.Source.empty() && cred.Source != kSourceExternal) {
    return std::unexpected(NewError("GSSAPI source must be empty or $external"));
  }
  auto a = std::make_shared<GSSAPIAuthenticator>();
  a->Username = cred.Username;
  a->Password = cred.Password;
  a->PasswordSet = cred.PasswordSet;
  a->Props = cred.Props;
  return a;
}

base::Error GSSAPIAuthenticator::Auth(const base::Context& ctx, const AuthConfig& cfg) {
  std::string address;
  if (cfg.Connection != nullptr && cfg.Connection->describer() != nullptr) {
    address = cfg.Connection->describer()->Description().Addr.String();
  }
  // The port is dropped and brackets go with it: "[::1]:27017" gives the host "::1".
  base::Result<address::HostPort> hp = address::SplitHostPort(address);
  if (!hp) {
    return NewError(
        base::Sprintf("invalid endpoint (%s) specified: %s", address, hp.error().Message()));
  }
  base::Result<std::unique_ptr<gssapi::SaslClient>> client =
      gssapi::New(hp->host, Username, Password, PasswordSet, Props);
  if (!client) return NewError("error creating gssapi", client.error());
  // Both sources the factory accepts, empty and $external, end up here as $external.
  return ConductSaslConversation(ctx, cfg, kSourceExternal, **client);
}

base::Error GSSAPIAuthenticator::Reauth(const base::Context&, const AuthConfig&) {
  return NewError("GSSAPI does not support reauthentication");
}

}  // namespace quarro::auth
