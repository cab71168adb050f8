/*
 * Checks how version text becomes an array of numbers, how two such arrays compare and how the
 * server version is printed. Two parsers are covered: FromString is strict and answers malformed
 * text with an error, while VersionArrayFromText returns an array even for empty text, filled up
 * with zeros. The tests share no state.
 */
#include "quarro-go/quarroext/versioninfo/versioninfo.h"

#include <gtest/gtest.h>

namespace quarrogo::quarroext::versioninfo {
namespace versioninfo_test {

TEST(FromString, ParsesThreePieces) {
  auto info = FromString("8.0.5");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Version, "8.0.5");
  EXPECT_EQ(info->VersionArray, (std::vector<int64_t>{8, 0, 5}));
  EXPECT_FALSE(info->StorageType.IsDisagg());
  EXPECT_EQ(info->ServerVersion().String(), "8.0");
}

TEST(FromString, Refuses) {
  const std::string count =
      "the version string must have exactly 3 components (major, minor, patch)";
  struct Case {
    std::string text;
    std::string message;
  };
  // The number of pieces is checked before their content: the empty string is one empty piece and
  // fails on the count, while "8.0." has three pieces, the last one empty, and so fails as a
  // non-integer.
  const Case cases[] = {
      {"8.0", count},
      {"8.0.1.2", count},
      {"", count},
      {"8.x.1",
       "value in version string must be an integer but got 'x': strconv.Atoi: parsing \"x\": "
       "invalid syntax"},
      {"8.0.",
       "value in version string must be an integer but got '': strconv.Atoi: parsing \"\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = FromString(c.text);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Message(), c.message);
  }
}

TEST(VersionInfo, VersionLessThan) {
  struct Case {
    std::vector<int64_t> self, other;
    bool less;
  };
  // The first difference from the left decides, so {7, 9, 9, 9} is below {8, 0, 0}. When the other
  // array ends without a difference the answer is false, as for {8, 0, 5, 0} against {8, 0, 5}.
  const Case cases[] = {
      {{8, 0, 4, 0}, {8, 0, 5}, true},  {{8, 0, 5, 0}, {8, 0, 5}, false},
      {{8, 0, 6, 0}, {8, 0, 5}, false}, {{8, 0}, {8, 0, 5}, true},  // this array runs out first
      {{7, 9, 9, 9}, {8, 0, 0}, true},  {{8, 0, 5}, {}, false},
  };
  for (const Case& c : cases) {
    VersionInfo a{.Version = "", .VersionArray = c.self, .StorageType = {}};
    VersionInfo b{.Version = "", .VersionArray = c.other, .StorageType = {}};
    EXPECT_EQ(a.VersionLessThan(b), c.less)
        << ::testing::PrintToString(c.self) << " < " << ::testing::PrintToString(c.other);
  }
}

TEST(VersionArrayFromText, StopsAtFirstNonNumberAndPads) {
  EXPECT_EQ(VersionArrayFromText("7.0.2"), (std::vector<int64_t>{7, 0, 2, 0}));
  // The piece "4-rc1" is dropped whole, not read as 4, and zeros then fill the array up to four
  // entries.
  EXPECT_EQ(VersionArrayFromText("8.0.4-rc1"), (std::vector<int64_t>{8, 0, 0, 0}));
  EXPECT_EQ(VersionArrayFromText("8.0.4.1.9"), (std::vector<int64_t>{8, 0, 4, 1, 9}));
  EXPECT_EQ(VersionArrayFromText(""), (std::vector<int64_t>{0, 0, 0, 0}));
}

TEST(VersionInfo, ServerVersionCarriesStorage) {
  VersionInfo info{.Version = "8.0.1",
                   .VersionArray = {8, 0, 1, 0},
                   .StorageType = serverstorage::DisaggregatedStorage};
  // The patch number is left out, and the storage type supplies the suffix.
  EXPECT_EQ(info.ServerVersion().String(), "8.0-dsc");
}

}  // namespace versioninfo_test
}  // namespace quarrogo::quarroext::versioninfo
