/*
 * Builds the driver's options in layers: the default HTTP client, then the connection string, then
 * the application name, and last the Azure callback and compressors, which depend on what the
 * string set.
 */
#include "quarro-go/clientoptions/client_options.h"

#include <cstdlib>
#include <vector>

#include "quarro-go/clientoptions/azure.h"

namespace quarrogo::clientoptions {
namespace {

// Tests presence, not content: a variable set to the empty string counts.
bool IsSet(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

}  // namespace

base::Result<std::shared_ptr<quarro::options::ClientOptions>> CreateNewClientOptions(
    std::string_view conn_string, std::string app_name) {
  std::shared_ptr<quarro::options::ClientOptions> opts = quarro::options::Client();
  opts->HTTPClient = quarro::options::DefaultHTTPClient();
  opts->ApplyURI(conn_string);
  // Assigned after ApplyURI so that app_name wins over a name set by the string.
  opts->AppName = std::move(app_name);

  if (opts->Auth != nullptr && opts->Auth->AuthMechanism == "QUARRODB-OIDC" &&
      opts->Auth->AuthMechanismProperties != nullptr) {
    const auto& props = *opts->Auth->AuthMechanismProperties;
    auto env = props.find("ENVIRONMENT");
    if (env != props.end() && env->second == "azure") {
      // Each bool adds 0 or 1: 4 installs the callback, 1 to 3 is an error, and 0 falls through
      // with Auth untouched.
      const int set = IsSet(kAzureAppClientIDEnv) + IsSet(kAzureIdentityClientIDEnv) +
                      IsSet(kAzureTenantIDEnv) + IsSet(kAzureFederatedTokenFileEnv);
      if (set == 4) {
        // The credential and its property map are copied, so other holders of the originals see no
        // change. props refers into the old credential, so opts->Auth is replaced only after its
        // last use.
        auto cred = std::make_shared<quarro::options::Credential>(*opts->Auth);
        auto trimmed = std::make_shared<quarro::connstring::StringMap>(props);
        trimmed->erase("ENVIRONMENT");
        cred->AuthMechanismProperties = std::move(trimmed);
        cred->OIDCMachineCallback = &AzureManagedIdentityCallback;
        opts->Auth = std::move(cred);
      } else if (set > 0) {
        return base::Unexpected(base::New(
            "must set all of AZURE_TENANT_ID, AZURE_APP_CLIENT, AZURE_IDENTITY_CLIENT_ID, and "
            "AZURE_FEDERATED_TOKEN_FILE for Azure managed Identity"));
      }
    }
  }

  if (!opts->Compressors.has_value() || opts->Compressors->empty()) {
    opts->Compressors =
        std::vector<std::string>(kDefaultCompressors.begin(), kDefaultCompressors.end());
  }
  return opts;
}

}  // namespace quarrogo::clientoptions
