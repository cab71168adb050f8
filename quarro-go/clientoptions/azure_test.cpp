/*
 * Tests RequestAzureToken against a TokenServer on the loopback address, with a real token file on
 * disk. The fixture writes the file and Request() describes a request that should succeed; failure
 * cases change one field of it. The success test then compares what the server recorded with what
 * was sent, and the failure test looks for secrets in the messages.
 */
#include "quarro-go/clientoptions/azure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/manual_clock.h"
#include "quarro-go/clientoptions/token_server_for_test.h"

namespace quarrogo::clientoptions {
namespace azure_test {

class AzureToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // One file per test process: ctest runs the suite's tests at once, and one test's TearDown
    // must not remove the file another is reading.
    file_ = ::testing::TempDir() + "/federated_token." + std::to_string(::getpid());
    // "+", "/" and "=" must be escaped to arrive intact, and the line end must be trimmed. The
    // temporary stream closes at the end of this statement, so the file is complete before the
    // test reads it.
    std::ofstream(file_) << "federated+secret/token=\n";
  }
  void TearDown() override { std::remove(file_.c_str()); }

  AzureTokenRequest Request() {
    // The fields are filled by position, so this list must follow the order in AzureTokenRequest.
    return {server_.Host(), "tenant-1", "identity-2", file_, "api://app-3/.default"};
  }

  testing::TokenServer server_;
  std::string file_;
};

TEST_F(AzureToken, ExchangesTheFederatedTokenForTheScope) {
  base::ManualClock clock;
  // Passing the test's own clock through the context allows the exact comparison of ExpiresAt
  // below.
  auto cred = RequestAzureToken(base::WithClock(base::Context(), clock), Request());
  ASSERT_TRUE(cred.has_value()) << cred.error().Message();
  EXPECT_EQ(cred->AccessToken, "the-token");
  ASSERT_TRUE(cred->ExpiresAt.has_value());
  EXPECT_EQ(*cred->ExpiresAt, clock.Now().Add(std::chrono::seconds(3599)));
  EXPECT_EQ(server_.Tenant(), "tenant-1");
  EXPECT_EQ(server_.ContentType(), "application/x-www-form-urlencoded");
  const std::map<std::string, std::string> want = {
      {"client_assertion", "federated+secret/token="},
      {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
      {"client_id", "identity-2"},
      {"grant_type", "client_credentials"},
      {"scope", "api://app-3/.default"},
  };
  // Comparing the whole map also catches a field too many or too few.
  EXPECT_EQ(server_.Form(), want);
}

TEST_F(AzureToken, FailuresCarryNoSecrets) {
  // This holds for every case, but only "refused" reaches the server: two cases fail before
  // sending, and the last goes to another port.
  server_.Refuse();
  struct Case {
    std::string name;
    AzureTokenRequest req;
    std::string want;
  };
  AzureTokenRequest missing = Request();
  missing.token_file = file_ + ".missing";
  AzureTokenRequest bad_tenant = Request();
  bad_tenant.tenant_id = "../x?y";
  AzureTokenRequest unreachable = Request();
  unreachable.authority_host = "http://127.0.0.1:1/";
  const Case cases[] = {
      {"refused", Request(), "azure token request refused with status 401"},
      {"no token file", missing, "cannot read the federated token file"},
      {"a tenant that would change the path", bad_tenant, "azure token request: invalid tenant id"},
      {"nobody listening", unreachable, "azure token request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cred = RequestAzureToken(base::Context(), c.req);
    ASSERT_FALSE(cred.has_value());
    const std::string msg = cred.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // The refusal's body repeats the assertion, so a message that quoted the body would fail here.
    EXPECT_EQ(msg.find("federated+secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("the-token"), std::string::npos) << msg;
  }
}

}  // namespace azure_test
}  // namespace quarrogo::clientoptions
