// The QUARRODB-AWS mechanism: the client signs an STS GetCallerIdentity request (never sent)
// with AWS Signature Version 4 and hands the server only the Authorization and X-Amz-Date values
// and the session token, in a two-step SASL conversation on "$external". The authenticator is made
// once per client and may authenticate many connections at once; each authentication builds its
// own credential chain, cache and conversation. A conversation belongs to one connection's task.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "quarro-driver/driver/auth/auth.h"

namespace quarro::credentials {
class Credentials;
}  // namespace quarro::credentials
namespace quarro::credproviders {
class StaticProvider;
}  // namespace quarro::credproviders

namespace quarro::auth {

inline constexpr const char* kQuarroDBAWS = "QUARRODB-AWS";

class QuarroDBAWSAuthenticator final : public Authenticator {
 public:
  // The source must be empty or "$external"; http must not be null. The user name, password and
  // the AWS_SESSION_TOKEN property become the static provider's keys.
  [[nodiscard]] static base::Result<std::shared_ptr<QuarroDBAWSAuthenticator>> New(
      const Cred& cred, std::shared_ptr<options::HTTPClient> http);

  base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) override;

  // Shared by every authentication of the client; its check is safe under concurrent first use.
  std::shared_ptr<credproviders::StaticProvider> credentials;
  std::shared_ptr<options::HTTPClient> httpClient;
  base::Clock* clock = &base::RealClock();  // the signing time and the providers' expiry
};

// One conversation: starting -> first -> final -> done.
class awsConversation {
 public:
  enum class clientState { clientStarting = 0, clientFirst = 1, clientFinal = 2, clientDone = 3 };

  explicit awsConversation(std::shared_ptr<credentials::Credentials> creds,
                           base::Clock& clock = base::RealClock())
      : credentials_(std::move(creds)), clock_(&clock) {}

  // The response to the server's challenge (none for the first call); a fourth call fails with
  // "conversation already completed".
  [[nodiscard]] base::Result<std::vector<uint8_t>> Step(std::span<const uint8_t> challenge);
  bool Done() const { return state_ == clientState::clientDone; }
  bool Valid() const { return valid_; }

 private:
  base::Result<std::vector<uint8_t>> firstMsg();
  base::Result<std::vector<uint8_t>> finalMsg(std::span<const uint8_t> challenge);

  clientState state_ = clientState::clientStarting;
  bool valid_ = false;
  std::array<uint8_t, 32> nonce_{};
  std::shared_ptr<credentials::Credentials> credentials_;
  base::Clock* clock_;
};

// The signing region of an STS host.
[[nodiscard]] base::Result<std::string> getRegion(std::string_view host);

}  // namespace quarro::auth
