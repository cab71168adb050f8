/*
 * Exercises the catalog helpers on fixed inputs, without a server. Table-driven tests run each
 * case under SCOPED_TRACE, so a failure names the input that caused it. Error messages and
 * document texts are compared whole, so a change of wording or field order in the helpers has to
 * be made here as well. Replies for the cluster-time test are built as BSON documents and
 * marshaled by Bytes.
 */
#include "quarro-go/quarroext/catalog.h"

#include <gtest/gtest.h>

#include "base/panic_for_test.h"
#include "quarro-driver/bson/marshal.h"

namespace quarrogo::quarroext {
namespace catalog_test {

namespace bson = quarro::bson;

TEST(CheckDBNameValidity, Names) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  };
  // The names of 63 and 64 letters sit on either side of the length limit. The name starting with
  // "x/" holds every prohibited character, in an order that differs from the sorted one expected
  // in the message. The last name shows that bytes outside ASCII are accepted.
  const Case cases[] = {
      {"db_1", ""},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'),
       "database name (`" + std::string(64, 'a') + "`) cannot be larger than or equal to 64 bytes"},
      {"", "database string cannot be empty"},
      {"a.b", "`a.b` cannot be a database name because it contains an invalid character (.)"},
      {"a b/c", "`a b/c` cannot be a database name because it contains invalid characters ( /)"},
      {"a?b?c", "`a?b?c` cannot be a database name because it contains an invalid character (?)"},
      {"x/\\ \".$*<>:|?",
       "`x/\\ \".$*<>:|?` cannot be a database name because it contains invalid characters "
       "( \"$*./:<>?\\|)"},
      {"caf\xC3\xA9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CheckDBNameValidity(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(err.IsNil()) << err.Message();
    } else {
      ASSERT_FALSE(err.IsNil());
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

// Splitting does not judge the names: either side of the dot may come out empty.
TEST(SplitNamespace, Splits) {
  EXPECT_EQ(SplitNamespace("db.coll.with.dots"),
            (std::pair<std::string, std::string>("db", "coll.with.dots")));
  EXPECT_EQ(SplitNamespace("db."), (std::pair<std::string, std::string>("db", "")));
  EXPECT_EQ(SplitNamespace(".c"), (std::pair<std::string, std::string>("", "c")));
}

// Both variants must give the same text, one as a returned error and the other as a panic.
TEST(SplitNamespace, TextWithoutDot) {
  auto checked = SplitNamespaceChecked("nodot");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), "Invalid QuarroDB namespace: `nodot`");
  // Catches the panic as a value, so the test process survives to compare the message.
  auto fatal = base::CatchFatalForTest([] { (void)SplitNamespace("nodot"); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->message(), "Invalid QuarroDB namespace: `nodot`");
}

// Uses EXPECT because ASSERT macros cannot return from a function that yields a value; a failed
// marshal is recorded and gives an empty vector.
std::vector<uint8_t> Bytes(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

TEST(GetClusterTime, Reads) {
  // The two halves of the timestamp differ, so swapping t and i would be noticed, and the leading
  // "ok" field shows that the lookup goes by name and not by position.
  const auto ok = Bytes(
      bson::D{{"ok", 1.0}, {"$clusterTime", bson::D{{"clusterTime", bson::Timestamp{7, 3}}}}});
  auto ts = GetClusterTime(quarro::bsoncore::Document(ok));
  ASSERT_TRUE(ts.has_value()) << ts.error().Message();
  EXPECT_EQ(*ts, (bson::Timestamp{7, 3}));

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each case gets one step further than the one before: no bytes, no outer field, an outer field
  // without the inner one, and an inner field of the wrong type. The "element not found" endings
  // come from the wrapped lookup error.
  const Case cases[] = {
      {"nil", {}, "raw entry passed in was nil"},
      {"no $clusterTime", Bytes(bson::D{{"ok", 1.0}}),
       "entry had no `$clusterTime` field: element not found"},
      {"no clusterTime", Bytes(bson::D{{"$clusterTime", bson::D{{"signature", 1}}}}),
       "entry had no `clusterTime` field: element not found"},
      {"date-time", Bytes(bson::D{{"$clusterTime", bson::D{{"clusterTime", bson::DateTime{5}}}}}),
       "entry's `clusterTime` field was not a BSON timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetClusterTime(quarro::bsoncore::Document(c.bytes));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Each of the two true cases sets a different optional field, so neither field can be dropped from
// the condition unnoticed.
TEST(FCVDoc, IsUpgradingOrDowngrading) {
  EXPECT_FALSE((FCVDoc{"8.0", std::nullopt, std::nullopt}).IsUpgradingOrDowngrading());
  EXPECT_TRUE((FCVDoc{"7.0", std::nullopt, "8.0"}).IsUpgradingOrDowngrading());
  EXPECT_TRUE((FCVDoc{"7.0", "8.0", std::nullopt}).IsUpgradingOrDowngrading());
}

// The expected texts also fix the order of fields, with "level" ahead of "afterClusterTime".
TEST(CatalogDocuments, Shapes) {
  EXPECT_EQ(MajorityReadConcernWithAfterClusterTime(std::nullopt).String(),
            R"({"level":"majority"})");
  EXPECT_EQ(MajorityReadConcernWithAfterClusterTime(bson::Timestamp{5, 1}).String(),
            R"({"level":"majority","afterClusterTime":{"$timestamp":{"t":5,"i":1}}})");
  EXPECT_EQ(ReadConcernForAfterClusterTime(bson::Timestamp{5, 1}).String(),
            R"({"afterClusterTime":{"$timestamp":{"t":5,"i":1}}})");
  EXPECT_EQ(GetConfigCollectionsUnshardedPredicate().String(),
            R"({"$expr":{"$not":"$unsplittable"}})");
  EXPECT_EQ(ClusteredResultString(ClusteredResult::kClusteredGone), "clusteredGone");
  EXPECT_EQ(ClusteredResultString(ClusteredResult::kIsClustered), "isClustered");
  EXPECT_EQ(ClusteredResultString(ClusteredResult::kNotClustered), "notClustered");
}

}  // namespace catalog_test
}  // namespace quarrogo::quarroext
