// The AWS credential providers: the credentials given with the connection (static), environment
// variables, a web-identity token exchanged at the Security Token Service, the container
// credentials endpoint, and the instance metadata service. Each provider made for one chain is
// used under that chain's cache lock and needs none of its own; the StaticProvider alone may be
// shared by several chains and is safe for that.
//
//   auto env = credproviders::NewEnvProvider();
//   base::Result<credentials::Value> v = env->Retrieve();

#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "quarro-driver/internal/aws/credentials/credentials.h"

namespace quarro::options {
class HTTPClient;
}  // namespace quarro::options

namespace quarro::credproviders {

// An environment variable's name; Get reads its value (empty when unset).
struct EnvVar {
  std::string name;
  std::string Get() const;
};

// "failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY" when either key is empty.
base::Error verify(const credentials::Value& v);

// The credentials given with the connection, checked once (safe under concurrent first use).
class StaticProvider final : public credentials::Provider {
 public:
  explicit StaticProvider(credentials::Value v) : Value(std::move(v)) {}
  base::Result<credentials::Value> Retrieve() override;
  bool IsExpired() override { return false; }

  // Read by Retrieve's first call; set before the provider is shared.
  credentials::Value Value;

 private:
  std::once_flag once_;
  bool verified_ = false;
  base::Error err_;
};

class EnvProvider final : public credentials::Provider {
 public:
  EnvVar AwsAccessKeyIDEnv{"AWS_ACCESS_KEY_ID"};
  EnvVar AwsSecretAccessKeyEnv{"AWS_SECRET_ACCESS_KEY"};
  EnvVar AwsSessionTokenEnv{"AWS_SESSION_TOKEN"};

  base::Result<credentials::Value> Retrieve() override;
  bool IsExpired() override { return !retrieved_; }

 private:
  bool retrieved_ = false;
};
std::shared_ptr<EnvProvider> NewEnvProvider();

// What the three remote providers share: the HTTP client, the expiry window and the clock
// expiry is judged on. IsExpired: the stated expiry minus the window lies before now (true until
// the first retrieval).
class RemoteProvider : public credentials::ProviderWithContext {
 public:
  RemoteProvider(std::shared_ptr<options::HTTPClient> http, base::Duration expiry_window,
                 base::Clock& clock)
      : httpClient(std::move(http)), expiryWindow(expiry_window), clock_(&clock) {}
  bool IsExpired() override { return expiration.Before(clock_->Now()); }

  std::shared_ptr<options::HTTPClient> httpClient;
  base::Time expiration;  // the zero time at first
  base::Duration expiryWindow;

 protected:
  base::Clock* clock_;
};

// AWS_ROLE_ARN and AWS_WEB_IDENTITY_TOKEN_FILE (and AWS_ROLE_SESSION_NAME, else a new UUID)
// exchanged at the STS endpoint (AssumeRoleWithWebIdentity).
class AssumeRoleProvider final : public RemoteProvider {
 public:
  using RemoteProvider::RemoteProvider;
  EnvVar AwsRoleArnEnv{"AWS_ROLE_ARN"};
  EnvVar AwsWebIdentityTokenFileEnv{"AWS_WEB_IDENTITY_TOKEN_FILE"};
  EnvVar AwsRoleSessionNameEnv{"AWS_ROLE_SESSION_NAME"};
  base::Result<credentials::Value> RetrieveWithContext(const base::Context& ctx) override;
};
std::shared_ptr<AssumeRoleProvider> NewAssumeRoleProvider(std::shared_ptr<options::HTTPClient> http,
                                                          base::Duration expiry_window,
                                                          base::Clock& clock = base::RealClock());

// GET <container endpoint>/<AWS_CONTAINER_CREDENTIALS_RELATIVE_URI>.
class ECSProvider final : public RemoteProvider {
 public:
  using RemoteProvider::RemoteProvider;
  EnvVar AwsContainerCredentialsRelativeURIEnv{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"};
  base::Result<credentials::Value> RetrieveWithContext(const base::Context& ctx) override;
};
std::shared_ptr<ECSProvider> NewECSProvider(std::shared_ptr<options::HTTPClient> http,
                                            base::Duration expiry_window,
                                            base::Clock& clock = base::RealClock());

// A session token, the role name, then the role's credentials from the instance metadata service.
class EC2Provider final : public RemoteProvider {
 public:
  using RemoteProvider::RemoteProvider;
  base::Result<credentials::Value> RetrieveWithContext(const base::Context& ctx) override;
};
std::shared_ptr<EC2Provider> NewEC2Provider(std::shared_ptr<options::HTTPClient> http,
                                            base::Duration expiry_window,
                                            base::Clock& clock = base::RealClock());

}  // namespace quarro::credproviders
