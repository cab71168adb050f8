// The credential chain of the QUARRODB-AWS mechanism: the caller's providers, then environment,
// web identity, container and instance metadata, wrapped in a new cache. Made anew for every
// authentication, so nothing is cached from one connection to the next.
//
//   creds::AWSCredentialProvider p = creds::NewAWSCredentialProvider(http, {static_provider});
//   base::Result<credentials::Value> v = p.Cred->GetWithContext(ctx);

#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "quarro-driver/internal/aws/credentials/credentials.h"

namespace quarro::options {
class HTTPClient;
}  // namespace quarro::options

namespace quarro::creds {

struct AWSCredentialProvider {
  std::shared_ptr<credentials::Credentials> Cred;
};

// The remote providers judge expiry on clock, with a 5-minute window.
AWSCredentialProvider NewAWSCredentialProvider(
    std::shared_ptr<options::HTTPClient> http,
    std::vector<std::shared_ptr<credentials::Provider>> providers,
    base::Clock& clock = base::RealClock());

}  // namespace quarro::creds
