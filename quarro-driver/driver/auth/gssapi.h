// The GSSAPI (Kerberos v5) mechanism: checks the credential, finds the server's host name and runs
// the SASL exchange of internal/gssapi/ against "$external". It cannot speculate or
// reauthenticate. Immutable after construction, so many connections may authenticate at once.

#pragma once

#include <map>
#include <memory>
#include <string>

#include "quarro-driver/driver/auth/auth.h"

namespace quarro::auth {

class GSSAPIAuthenticator final : public Authenticator {
 public:
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  std::map<std::string, std::string> Props;

  base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) override;
};

// The factory of the "GSSAPI" table entry.
[[nodiscard]] base::Result<std::shared_ptr<GSSAPIAuthenticator>> NewGSSAPIAuthenticator(
    const Cred& cred);

}  // namespace quarro::auth
