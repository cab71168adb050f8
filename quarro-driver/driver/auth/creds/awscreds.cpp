/*
 * Puts the built-in providers behind the caller's own and wraps the chain in a new cache; the
 * order of the pushes is the order of the chain.
 */
#include "quarro-driver/driver/auth/creds/awscreds.h"

#include "quarro-driver/internal/credproviders/providers.h"

namespace quarro::creds {

AWSCredentialProvider NewAWSCredentialProvider(
    std::shared_ptr<options::HTTPClient> http,
    std::vector<std::shared_ptr<credentials::Provider>> providers, base::Clock& clock) {
  // With this window a credential that expires at 12:00 counts as expired from 11:55.
  constexpr base::Duration kExpiryWindow = std::chrono::minutes(5);
  providers.push_back(credproviders::NewEnvProvider());
  providers.push_back(credproviders::NewAssumeRoleProvider(http, kExpiryWindow, clock));
  providers.push_back(credproviders::NewECSProvider(http, kExpiryWindow, clock));
  providers.push_back(credproviders::NewEC2Provider(http, kExpiryWindow, clock));
  return AWSCredentialProvider{
      credentials::NewCredentials(credentials::NewChainCredentials(std::move(providers)))};
}

}  // namespace quarro::creds
