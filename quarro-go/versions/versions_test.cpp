/*
 * Checks which version texts are accepted and the exact message for those refused, then the text
 * forms, the ordering and the in-place parse. The parser tests run over tables, with the input
 * text as the trace label, so a failure names its row. Versions are mostly compared with Equals,
 * which also counts the storage kind.
 */
#include "quarro-go/versions/versions.h"

#include <gtest/gtest.h>

namespace quarrogo::versions {
namespace versions_test {

using quarroext::serverstorage::AttachedStorage;
using quarroext::serverstorage::DisaggregatedStorage;

TEST(ParseAnyServerVersion, Accepts) {
  struct Case {
    std::string text;
    ServerVersion want;
  };
  // A want of two numbers has attached storage, so the rows without a suffix also check that no
  // other kind was set.
  const Case cases[] = {
      {"8.0", {8, 0}},       {"8.0.4", {8, 0}},
      {"8.0.4.1", {8, 0}},   {"8.0-dsc", {8, 0, DisaggregatedStorage}},
      {"10.12.x", {10, 12}},  // the patch level is not looked at
      {"+7.1", {7, 1}},       // a sign is accepted; a "-" would split off a storage part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAnyServerVersion(c.text);
    // Must be an ASSERT: it leaves the test before got is dereferenced without a value.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->Equals(c.want)) << got->String();
  }
}

TEST(ParseAnyServerVersion, Refuses) {
  // Spelled out again because the parser's own constant is local to its source file; a change of
  // wording has to be made in both.
  const std::string generic = "version must have the format: major.minor(.patch)(-storage)";
  struct Case {
    std::string text;
    std::string message;
  };
  // "8." and "8..0" fail on an empty piece before any number is read, so their message has no
  // "minor:" in front. The last row has a backquote in its text, which switches the quoting to
  // double quotes.
  const Case cases[] = {
      {"8", "failed to parse `8` as ServerVersion: " + generic},
      {"8.", "failed to parse `8.` as ServerVersion: " + generic},
      {"8..0", "failed to parse `8..0` as ServerVersion: " + generic},
      {"", "failed to parse `` as ServerVersion: " + generic},
      {"8.x", "minor: failed to parse `8.x` as ServerVersion: " + generic +
                  ": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"y.0", "major: failed to parse `y.0` as ServerVersion: " + generic +
                  ": strconv.Atoi: parsing \"y\": invalid syntax"},
      {"8.0-rc1", "failed to parse `8.0-rc1` as ServerVersion: " + generic +
                      ", unrecognized storage engine: `rc1`"},
      {"8.0-dsc-x", "failed to parse `8.0-dsc-x` as ServerVersion: " + generic},
      {"8.0-`", "failed to parse \"8.0-`\" as ServerVersion: " + generic +
                    ", unrecognized storage engine: \"`\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAnyServerVersion(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ServerVersion, TextForms) {
  const ServerVersion dsc(8, 0, DisaggregatedStorage);
  EXPECT_EQ(dsc.String(), "8.0-dsc");
  EXPECT_EQ(dsc.StringNoStorage(), "8.0");
  EXPECT_EQ(dsc.StringNoDot(), "80-dsc");
  EXPECT_EQ(dsc.VString(), "v80dsc");
  EXPECT_EQ(dsc.VStringNoStorage(), "v80");
  EXPECT_EQ(dsc.MarshalText(), "8.0-dsc");
  // Attached storage has no suffix, so no '-' appears in any form.
  const ServerVersion plain(7, 3);
  EXPECT_EQ(plain.String(), "7.3");
  EXPECT_EQ(plain.StringNoDot(), "73");
  EXPECT_EQ(plain.VString(), "v73");
  // Every text form parses back to the same version.
  for (const ServerVersion& v : {dsc, plain}) {
    auto back = ParseAnyServerVersion(v.String());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->Equals(v));
  }
}

TEST(ServerVersion, StorageCountsOnlyInCompareAndEquals) {
  const ServerVersion attached(8, 0, AttachedStorage);
  const ServerVersion disagg(8, 0, DisaggregatedStorage);
  EXPECT_FALSE(attached.Equals(disagg));
  EXPECT_EQ(attached.Compare(disagg), -1);
  EXPECT_EQ(disagg.Compare(attached), 1);
  EXPECT_TRUE(attached.MatchMajorAndMinor(disagg));
  // Holds in both directions because major and minor are equal and the storage kind is left out.
  EXPECT_TRUE(attached.AtLeast(disagg));
  EXPECT_TRUE(disagg.AtLeast(attached));
  EXPECT_FALSE(attached.LessThan(disagg));
  EXPECT_FALSE(disagg.LessThan(attached));
}

TEST(ServerVersion, Ordering) {
  EXPECT_TRUE(ServerVersion(7, 9).LessThan(ServerVersion(8, 0)));
  EXPECT_FALSE(ServerVersion(7, 9).AtLeast(ServerVersion(8, 0)));
  // The parts compare as numbers with the major first: 10 beats 9, although "10" sorts before "9"
  // as text and the minor 0 is below 12.
  EXPECT_TRUE(ServerVersion(10, 0).AtLeast(ServerVersion(9, 12)));
  EXPECT_EQ(ServerVersion(10, 0).Compare(ServerVersion(9, 12)), 1);
  EXPECT_EQ(ServerVersion(8, 1).Compare(ServerVersion(8, 2)), -1);
  EXPECT_EQ(ServerVersion(8, 1).Compare(ServerVersion(8, 1)), 0);
  EXPECT_TRUE(ServerVersion(8, 1).AtLeast(ServerVersion(8, 1)));
}

TEST(ServerVersion, EmptyAndUnmarshal) {
  EXPECT_TRUE(ServerVersion().IsEmpty());
  // A storage kind other than attached is enough to make 0.0 count as not empty.
  EXPECT_FALSE(ServerVersion(0, 0, DisaggregatedStorage).IsEmpty());
  EXPECT_FALSE(ServerVersion(0, 1).IsEmpty());

  // Starts from 6.0 and not from the empty version, so that a value kept after a failed parse can
  // be told from one that was reset.
  ServerVersion v(6, 0);
  EXPECT_FALSE(v.UnmarshalText("not a version").IsNil());
  EXPECT_TRUE(v.Equals(ServerVersion(6, 0)));
  EXPECT_TRUE(v.UnmarshalText("8.0-dsc").IsNil());
  EXPECT_TRUE(v.Equals(ServerVersion(8, 0, DisaggregatedStorage)));
  EXPECT_TRUE(v.IsDisagg());
}

}  // namespace versions_test
}  // namespace quarrogo::versions
