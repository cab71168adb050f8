/*
 * Checks the version line against text put together from the same accessors, so it holds for
 * whichever commit and compiler built the test, and then checks the form of those values.
 */
#include "shared/build/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace shared::build {
namespace build_test {

TEST(VersionInfo, NamesTheBuildAndTheClusterSide) {
  const std::string uuid = "00000000-0000-0000-0000-000000000000";
  const std::string want_tail =
      base::Sprintf(", cm: %v, g: %v, cp: %v, p: %v", GitCommit().substr(0, 8), ToolchainVersion(),
                    CompilerName(), uuid);
  struct Case {
    std::string cluster_type, shown;
  };
  // The third type matches neither shortening and has to come through unchanged.
  for (const Case& c :
       {Case{"source", "src"}, Case{"destination", "dst"}, Case{"other", "other"}}) {
    SCOPED_TRACE(c.cluster_type);
    EXPECT_EQ(VersionInfo("coordinator", c.cluster_type, uuid),
              "tandry, v: 1.22.0, i: coordinator, cl: " + c.shown + want_tail);
  }
}

TEST(VersionInfo, BuildFactsHaveTheirForms) {
  EXPECT_EQ(VersionStr, "1.22.0");
  EXPECT_EQ(GitCommit().size(), 40u);
  EXPECT_EQ(GitCommit().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // The space matters: with both values at their "unknown" fallback this fails, as nothing follows
  // the name.
  EXPECT_THAT(std::string(ToolchainVersion()),
              testing::StartsWith(std::string(CompilerName()) + " "));
  EXPECT_EQ(SegmentWriteKey(), "");
}

}  // namespace build_test
}  // namespace shared::build
