/*
 * Checks the flag sets against version strings on both sides of each threshold, then the lookup in
 * a holder with and without a set, then the names. Expected sets are written as the enumerators'
 * integer values, so renumbering a flag means changing the table too.
 */
#include "internal/tandry/versionflags/versionflags.h"

#include <gtest/gtest.h>

namespace tandry::versionflags {
namespace versionflags_test {

using quarrogo::versions::ServerVersion;
using quarrogo::versions::StorageType;

// std::set iterates in ascending order, so the expected lists must be ascending as well.
std::vector<int> Ints(const auto& set) {
  std::vector<int> out;
  for (auto f : set) out.push_back(static_cast<int>(f));
  return out;
}

TEST(CreateVersionFlags, FollowTheThresholds) {
  struct Case {
    std::string version;
    std::vector<int> global;
    std::vector<int> per_client;
  };
  // "8.0-dsc" and "8.2.4" show that a suffix or a patch number changes nothing, and "10.0" that
  // majors compare as numbers, not as text.
  const Case cases[] = {
      {"5.0", {0, 1, 2, 3}, {0, 1}},
      {"5.3", {0, 1, 2, 3}, {0, 1}},
      {"6.0", {}, {}},
      {"6.3", {}, {}},
      {"7.0", {}, {2, 3}},
      {"7.3", {}, {2, 3}},
      {"8.0", {}, {2, 3, 5, 6, 7, 8}},
      {"8.0-dsc", {}, {2, 3, 5, 6, 7, 8}},
      {"8.2.4", {}, {2, 3, 5, 6, 7, 8}},
      {"9.0", {}, {2, 3, 5, 6, 7, 8, 9}},
      {"10.0", {}, {2, 3, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    base::Result<ServerVersion> v = quarrogo::versions::ParseAnyServerVersion(c.version);
    // Must hold before v is dereferenced below; a failure ends the whole test, not just this case.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(Ints(CreateGlobalVersionFlags(*v).GetSetForTest()), c.global);
    EXPECT_EQ(Ints(CreatePerClientVersionFlags(*v).GetSetForTest()), c.per_client);
  }
}

TEST(VersionFlags, IsEnabledAndNoSet) {
  GlobalVersionFlags none;
  PerClientVersionFlags none_per_client;
  // The bounds 4 and 10 are the sizes of the two enumerations and have to grow with them.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(none.IsEnabled(static_cast<GlobalVersionFlag>(i)));
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(none_per_client.IsEnabled(static_cast<PerClientVersionFlag>(i)));
  }
  PerClientVersionFlags f = CreatePerClientVersionFlags(ServerVersion(7, 0));
  EXPECT_TRUE(f.IsEnabled(PerClientVersionFlag::UsesResumeTokenV2));
  EXPECT_FALSE(f.IsEnabled(PerClientVersionFlag::HasBulkWriteCmd));
  EXPECT_FALSE(f.IsEnabled(PerClientVersionFlag::RerunDropForTests));
}

TEST(VersionFlags, Names) {
  EXPECT_EQ(String(GlobalVersionFlag::UseNamespaceOverUUID), "UseNamespaceOverUUID");
  EXPECT_EQ(String(GlobalVersionFlag::DisallowInconsistentIndexes), "DisallowInconsistentIndexes");
  // 7 lies beyond the last enumerator, 3; the cast is well defined because the enumeration has int
  // as its fixed underlying type.
  EXPECT_EQ(String(static_cast<GlobalVersionFlag>(7)), "GlobalVersionFlag(7)");
  EXPECT_EQ(String(PerClientVersionFlag::CappedCollectionsCanHaveTTLs),
            "CappedCollectionsCanHaveTTLs");
  EXPECT_EQ(String(PerClientVersionFlag::HasRawData), "HasRawData");
  EXPECT_EQ(String(static_cast<PerClientVersionFlag>(12)), "PerClientVersionFlag(12)");
}

}  // namespace versionflags_test
}  // namespace tandry::versionflags
