// The Azure workload-identity token source for OIDC authentication: it exchanges the federated
// token the platform writes to a file for an access token of the application's scope. The
// callback reads its settings from the environment on every call; call from any thread.
//
//   opts.Auth->OIDCMachineCallback = clientoptions::AzureManagedIdentityCallback;

#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarrogo::clientoptions {

// Where the token request goes: <authority_host><tenant>/oauth2/v2.0/token. The variable
// "AZURE_AUTHORITY_HOST" replaces the public cloud's host, as the platform's own tools allow.
inline constexpr std::string_view kDefaultAzureAuthorityHost = "https://login.microsoftonline.com/";

struct AzureTokenRequest {
  std::string authority_host;  // ends with "/"
  std::string tenant_id;
  std::string client_id;   // the managed identity's client id
  std::string token_file;  // the federated token the platform writes
  std::string scope;       // "api://<application client id>/.default"
};

// The settings from the environment: AZURE_TENANT_ID, AZURE_IDENTITY_CLIENT_ID,
// AZURE_FEDERATED_TOKEN_FILE, the scope from AZURE_APP_CLIENT_ID, the host from
// AZURE_AUTHORITY_HOST or the default.
AzureTokenRequest AzureTokenRequestFromEnv();

// One token exchange. Errors never carry the federated token, the access token or the body of a
// refused response (which may echo the assertion).
[[nodiscard]] base::Result<quarro::options::OIDCCredential> RequestAzureToken(
    const base::Context& ctx, const AzureTokenRequest& req);

// The OIDC machine callback: RequestAzureToken with the environment's settings. args is not read.
[[nodiscard]] base::Result<std::optional<quarro::options::OIDCCredential>>
AzureManagedIdentityCallback(const base::Context& ctx, const quarro::options::OIDCArgs& args);

}  // namespace quarrogo::clientoptions
