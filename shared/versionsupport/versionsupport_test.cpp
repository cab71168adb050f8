/*
 * Checks both version tables against copies written out by hand, so a change to either table has
 * to be repeated here. Pairs are tested through SupportedDestinationsFor, as a lookup of the
 * source followed by a search of its destinations.
 */
#include "shared/versionsupport/versionsupport.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace shared::versionsupport {
namespace versionsupport_test {

using quarrogo::quarroext::serverstorage::DisaggregatedStorage;

// An unknown source and a known source without this destination both give false; only the direct
// null check at the end of the pairs test tells them apart.
bool Accepted(const ServerVersion& src, const ServerVersion& dst) {
  const std::vector<ServerVersion>* dsts = SupportedDestinationsFor(src);
  if (dsts == nullptr) return false;
  for (const ServerVersion& v : *dsts) {
    if (v.Equals(dst)) return true;
  }
  return false;
}

TEST(SupportedPairsBySourceVersion, AcceptsExactlyTheTablesPairs) {
  struct Case {
    ServerVersion src, dst;
    bool accepted;
  };
  // Acceptance follows the rows, not a range: 6.0 may go to 8.0 but 5.0 may not, and 6.0 to itself
  // is refused although 7.0 to itself is accepted.
  const Case cases[] = {
      {{5, 0}, {7, 0}, true},
      {{5, 0}, {6, 0}, false},
      {{5, 0}, {8, 0}, false},
      {{6, 0}, {7, 0}, true},
      {{6, 0}, {8, 0}, true},
      {{6, 0}, {6, 0}, false},
      {{7, 0}, {7, 0}, true},
      {{7, 0}, {8, 0}, true},
      {{8, 0}, {8, 0}, true},
      {{8, 0}, {7, 0}, false},
      {{9, 0}, {9, 1, DisaggregatedStorage}, true},
      // The storage kind is part of the lookup on both sides.
      {{9, 0}, {9, 1}, false},
      {{9, 0}, {9, 0}, false},
      {{9, 1, DisaggregatedStorage}, {9, 0}, true},
      {{9, 1}, {9, 0}, false},
      {{7, 0, DisaggregatedStorage}, {7, 0}, false},
      {{4, 4}, {7, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src.String() + " -> " + c.dst.String());
    EXPECT_EQ(c.accepted, Accepted(c.src, c.dst));
  }
  EXPECT_EQ(nullptr, SupportedDestinationsFor({4, 4}));
  // The cases would not notice an added row for some other source; the count does.
  EXPECT_EQ(6u, SupportedPairsBySourceVersion().size());
}

TEST(minimumServerVersions, HoldsTheLowestPatchOfEachLine) {
  const auto& table = minimumServerVersions();
  ASSERT_EQ(4u, table.size());
  const std::pair<std::string, std::vector<int64_t>> want[] = {
      {"5.0", {5, 0, 29}}, {"6.0", {6, 0, 24}}, {"7.0", {7, 0, 18}}, {"8.0", {8, 0, 5}}};
  for (const auto& [line, numbers] : want) {
    SCOPED_TRACE(line);
    auto it = table.find(line);
    ASSERT_NE(table.end(), it);
    EXPECT_EQ(base::Sprintf("%d.%d.%d", numbers[0], numbers[1], numbers[2]), it->second.Version);
    // Guards the range below, which reads three elements from begin().
    ASSERT_GE(it->second.VersionArray.size(), 3u);
    // Only major, minor and patch are compared; elements after the third are ignored.
    EXPECT_EQ(numbers, std::vector<int64_t>(it->second.VersionArray.begin(),
                                            it->second.VersionArray.begin() + 3));
  }
}

}  // namespace versionsupport_test
}  // namespace shared::versionsupport
