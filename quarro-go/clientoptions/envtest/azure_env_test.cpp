// Client options and the Azure callback under the process environment: all, some or none of the
// four workload-identity variables, and the callback reading its settings from them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "quarro-go/clientoptions/azure.h"
#include "quarro-go/clientoptions/client_options.h"
#include "quarro-go/clientoptions/token_server_for_test.h"

namespace quarrogo::clientoptions {
namespace azure_env_test {

// The last variable is not among the four that CreateNewClientOptions counts, but the callback
// reads it, so a leftover value would change where the token request goes.
constexpr const char* kVars[] = {"AZURE_APP_CLIENT_ID", "AZURE_IDENTITY_CLIENT_ID",
                                 "AZURE_TENANT_ID", "AZURE_FEDERATED_TOKEN_FILE",
                                 "AZURE_AUTHORITY_HOST"};

// The environment belongs to the whole process, so it is cleared on both sides of each test:
// neither the calling shell nor an earlier test can change the count of set variables.
class AzureEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kVars) unsetenv(v);
  }
};

// ENVIRONMENT:azure leads into the Azure branch; TOKEN_RESOURCE is there to show that the other
// properties survive when ENVIRONMENT is removed.
const std::string kOIDC =
    "quarrodb://127.0.0.1:1/?authMechanism=QUARRODB-OIDC&"
    "authMechanismProperties=ENVIRONMENT:azure,TOKEN_RESOURCE:res";

TEST_F(AzureEnv, AllSomeOrNone) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> set;
    bool want_error;
    bool want_callback;
  };
  // The three rows give counts of 4, 1 and 0. The empty client id in the first still counts as
  // set.
  const Case cases[] = {
      {"all four, one of them empty",
       {{"AZURE_APP_CLIENT_ID", "a"},
        {"AZURE_IDENTITY_CLIENT_ID", ""},
        {"AZURE_TENANT_ID", "t"},
        {"AZURE_FEDERATED_TOKEN_FILE", "/f"}},
       false,
       true},
      {"only the tenant", {{"AZURE_TENANT_ID", "t"}}, true, false},
      {"none", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the test, not for each row. Without this call the four variables of the
    // first row would remain, and "only the tenant" would count 4 instead of 1.
    Clear();
    for (auto [k, v] : c.set) setenv(k, v, 1);
    auto opts = CreateNewClientOptions(kOIDC, "app");
    if (c.want_error) {
      ASSERT_FALSE(opts.has_value());
      EXPECT_EQ(opts.error().Message(),
                "must set all of AZURE_TENANT_ID, AZURE_APP_CLIENT, AZURE_IDENTITY_CLIENT_ID, and "
                "AZURE_FEDERATED_TOKEN_FILE for Azure managed Identity");
      // An error result holds no options, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(opts.has_value());
    const auto& auth = (*opts)->Auth;
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(static_cast<bool>(auth->OIDCMachineCallback), c.want_callback);
    ASSERT_NE(auth->AuthMechanismProperties, nullptr);
    // ENVIRONMENT is gone exactly when the callback was installed; in the "none" row it stays.
    EXPECT_EQ(auth->AuthMechanismProperties->contains("ENVIRONMENT"), !c.want_callback);
    EXPECT_EQ(auth->AuthMechanismProperties->at("TOKEN_RESOURCE"), "res");
  }
}

TEST_F(AzureEnv, OtherMechanismsAreLeftAlone) {
  // One variable alone is an error for the OIDC string above; here the mechanism differs, so the
  // variables are never counted.
  setenv("AZURE_TENANT_ID", "t", 1);
  auto opts = CreateNewClientOptions("quarrodb://u:p@127.0.0.1:1/", "app");
  ASSERT_TRUE(opts.has_value());
  EXPECT_FALSE((*opts)->Auth->OIDCMachineCallback);
}

TEST_F(AzureEnv, TheCallbackReadsTheEnvironment) {
  testing::TokenServer server;
  const std::string file = ::testing::TempDir() + "/azure_env_token";
  std::ofstream(file) << "fed";
  setenv("AZURE_APP_CLIENT_ID", "app-9", 1);
  setenv("AZURE_IDENTITY_CLIENT_ID", "id-8", 1);
  setenv("AZURE_TENANT_ID", "tenant-7", 1);
  setenv("AZURE_FEDERATED_TOKEN_FILE", file.c_str(), 1);
  // Host() ends with "/", so it is used unchanged as the authority host, and the request stays on
  // the loopback address.
  setenv("AZURE_AUTHORITY_HOST", server.Host().c_str(), 1);
  auto cred = AzureManagedIdentityCallback(base::Context(), {});
  ASSERT_TRUE(cred.has_value()) << cred.error().Message();
  // The result wraps an optional: the check above rules out an error, this one an empty
  // credential.
  ASSERT_TRUE(cred->has_value());
  EXPECT_EQ((*cred)->AccessToken, "the-token");
  EXPECT_EQ(server.Tenant(), "tenant-7");
  // The scope is built from AZURE_APP_CLIENT_ID, while client_id comes from
  // AZURE_IDENTITY_CLIENT_ID; the different values would reveal a mix-up.
  EXPECT_EQ(server.Form()["scope"], "api://app-9/.default");
  EXPECT_EQ(server.Form()["client_id"], "id-8");
  std::remove(file.c_str());
}

}  // namespace azure_env_test
}  // namespace quarrogo::clientoptions
