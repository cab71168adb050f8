// Client options from a connection string: the library's options with the default HTTP client,
// the application name, the default compressors, and the Azure workload-identity callback put in
// place of the library's own Azure provider when the process runs with a federated identity.
// Reads the environment; call from any thread.
//
//   auto opts = clientoptions::CreateNewClientOptions(uri, "tandry, v: 1.2.0, ...");

#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarrogo::clientoptions {

inline constexpr std::string_view kAzureAppClientIDEnv = "AZURE_APP_CLIENT_ID";
inline constexpr std::string_view kAzureIdentityClientIDEnv = "AZURE_IDENTITY_CLIENT_ID";
inline constexpr std::string_view kAzureTenantIDEnv = "AZURE_TENANT_ID";
inline constexpr std::string_view kAzureFederatedTokenFileEnv = "AZURE_FEDERATED_TOKEN_FILE";

// Compressors in order of preference, when the connection string names none.
inline constexpr std::array<std::string_view, 3> kDefaultCompressors = {"zstd", "snappy", "zlib"};

// The options of conn_string (a failure to apply it stays stored in the options and surfaces when
// the client is created) with app_name. With the OIDC mechanism and ENVIRONMENT "azure": all four
// Azure variables set (even empty) installs AzureManagedIdentityCallback and drops ENVIRONMENT;
// some of them set is an error; none leaves the credential as the string made it.
[[nodiscard]] base::Result<std::shared_ptr<quarro::options::ClientOptions>> CreateNewClientOptions(
    std::string_view conn_string, std::string app_name);

}  // namespace quarrogo::clientoptions
