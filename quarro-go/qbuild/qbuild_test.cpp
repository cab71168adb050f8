/*
 * Tests the tag splitting on hand-made settings, then checks the settings recorded in the test
 * executable itself, whose exact values depend on the build.
 */
#include "quarro-go/qbuild/qbuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarrogo::qbuild {
namespace qbuild_test {

TEST(GetBuildTags, SplitsTheTagsSettingAtCommas) {
  struct Case {
    std::string name;
    std::vector<BuildSetting> settings;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no settings", {}, {}},
      {"no tags setting", {{"-compiler", "gcc"}}, {}},
      {"one tag", {{"-tags", "ssl"}}, {"ssl"}},
      {"several tags",
       {{"-compiler", "gcc"}, {"-tags", "ssl,sasl,gssapi"}},
       {"ssl", "sasl", "gssapi"}},
      {"empty pieces dropped", {{"-tags", ",a,,b,"}}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildTagsFromSettings(c.settings), c.want);
  }
}

TEST(GetBuildTags, ThisBuildRecordsTheCompiler) {
  const auto& settings = RecordedBuildSettings();
  // Stops the test here if the list is empty, since calling front() on an empty vector is
  // undefined.
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings.front().first, "-compiler");
  EXPECT_FALSE(settings.front().second.empty());
  // Compares against the recorded settings, not fixed tags, so it holds whatever tags were
  // configured.
  EXPECT_EQ(GetBuildTags(), BuildTagsFromSettings(settings));
}

}  // namespace qbuild_test
}  // namespace quarrogo::qbuild
