// This binary links the AWS credential providers (through the mechanisms): none of its tests may
// reach the real credential endpoints, so all three point at a refusing loopback port.

#include <gtest/gtest.h>

#include "quarro-driver/internal/credproviders/closed_endpoints_for_test.h"

namespace quarro::topology {
namespace aws_endpoints_test {

const bool kClosed = (credproviders::UseClosedLoopbackEndpointsForTest(), true);

TEST(CredentialEndpoints, PointAtLoopback) {
  ASSERT_TRUE(kClosed);
  credproviders::Endpoints e = credproviders::CurrentEndpoints();
  for (const std::string& url : {e.STS, e.ECS, e.EC2}) {
    EXPECT_NE(url.find("://127.0.0.1:"), std::string::npos) << url;
  }
}

}  // namespace aws_endpoints_test
}  // namespace quarro::topology
