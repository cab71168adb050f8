// The SCRAM, PLAIN, X.509 and default authenticators. Each is made once per client and never
// changes afterwards, so all may authenticate many connections at once.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/driver/auth/auth.h"

namespace quarro::auth {

class ScramClient;

class ScramAuthenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  // sha256 false: SCRAM-SHA-1 over the password digest; true: SCRAM-SHA-256 over the SASLprepped
  // password. The source is the credential's, or "admin".
  [[nodiscard]] static base::Result<std::shared_ptr<ScramAuthenticator>> New(const Cred& cred,
                                                                             bool sha256);
  ScramAuthenticator(std::string mechanism, std::string source,
                     std::shared_ptr<ScramClient> client);

  base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;

  ScramClient& client() const { return *client_; }

 private:
  std::string mechanism_;
  std::string source_;
  std::shared_ptr<ScramClient> client_;  // shared by every conversation
};

class PlainAuthenticator final : public Authenticator {
 public:
  std::string Username;
  std::string Password;
  base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) override;
};

class QuarroDBX509Authenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  std::string User;  // kept, never sent
  base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;
};

class DefaultAuthenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<DefaultAuthenticator>> New(
      const auth::Cred& cred, std::shared_ptr<options::HTTPClient> http);

  auth::Cred Cred;
  std::shared_ptr<ScramAuthenticator> speculativeAuthenticator;  // SCRAM-SHA-256
  std::shared_ptr<options::HTTPClient> httpClient;

  base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;
};

// The SCRAM authenticators made after this call refuse iteration counts above max instead of
// kScramMaxIterations (0 restores it), so that a test logs in at the bound without paying a
// derivation at the real one. Any thread; authenticators already made keep their bound.
void SetScramMaxIterationsForTest(int max);

// {authenticate: 1, mechanism: "QUARRODB-X509"}, with no user.
std::vector<uint8_t> createFirstX509Message();

}  // namespace quarro::auth
