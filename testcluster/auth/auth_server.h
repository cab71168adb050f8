// The authentication side of one test cluster: its users, the mechanisms it accepts and their
// settings, and the factory of SASL conversations that each connection's AuthSession drives.
//
//   auto auth = testcluster::auth::AuthServer::Create({.aws = aws_options});
//   (*auth)->users().Create({.db = "admin", .name = "ada", .password = "..."});
//   testcluster::auth::AuthSession session(**auth);   // one per connection
//
// Thread-safety: shared by every connection; all methods may be called from any thread. The
// server must outlive its sessions.

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/auth/auth_options.h"
#include "testcluster/auth/oidc.h"
#include "testcluster/auth/sasl_mechanism.h"
#include "testcluster/auth/user_store.h"

namespace testcluster::auth {

class AuthServer {
 public:
  // Fails for an unknown mechanism name, an enabled mechanism whose settings are missing, an
  // invalid STS host, or a keytab without an acceptor credential.
  [[nodiscard]] static base::Result<std::unique_ptr<AuthServer>> Create(AuthOptions options);

  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  UserStore& users() { return users_; }
  const UserStore& users() const { return users_; }

  // The accepted mechanisms, in a fixed order.
  const std::vector<std::string>& mechanisms() const { return mechanisms_; }
  bool Accepts(std::string_view mechanism) const;

  // A new conversation of the mechanism on db. Errors: 334 MechanismUnavailable for a mechanism
  // the server does not accept, 17 ProtocolError for one that does not run on that database
  // (SCRAM runs on ordinary databases, every other mechanism on $external).
  [[nodiscard]] base::Result<std::unique_ptr<SaslMechanism>> NewConversation(
      std::string_view mechanism, std::string_view db, bool skip_empty_exchange) const;

  // Replaces the server's random nonce parts: SCRAM takes the returned bytes as its nonce text
  // (printable, no ','), AWS as its 32 nonce bytes. `source` receives the mechanism name.
  void SetNonceSourceForTest(std::function<Bytes(std::string_view mechanism)> source);

 private:
  AuthServer(AuthOptions options, std::vector<std::string> mechanisms, std::string aws_region);

  // The test hook's function bound to one mechanism, or null for the random default.
  std::function<Bytes()> NonceFor(std::string_view mechanism) const;

  const AuthOptions options_;
  const std::vector<std::string> mechanisms_;
  const std::string aws_region_;
  const OidcTokens oidc_tokens_;
  UserStore users_;

  mutable base::Mutex mu_;
  std::function<Bytes(std::string_view)> nonce_source_ GUARDED_BY(mu_);
};

}  // namespace testcluster::auth
