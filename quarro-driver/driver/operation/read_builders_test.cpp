// The command bodies of the read builders (find, aggregate, distinct, count): key order whatever
// the setter order, option types, wire gates and rawData; and the replies of distinct and count.

#include <gtest/gtest.h>

#include <set>

#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/operation/aggregate.h"
#include "quarro-driver/driver/operation/builders_for_test.h"
#include "quarro-driver/driver/operation/count.h"
#include "quarro-driver/driver/operation/distinct.h"
#include "quarro-driver/driver/operation/find.h"

namespace quarro::operation {
namespace read_builders_test {

using namespace testing_support;  // NOLINT
using Keys_ = std::vector<std::string>;
using R = description::VersionRange;

TEST(FindCommand, WritesTheTableOrderWhateverTheSetterOrder) {
  Find only(Int32Doc("a", 1));
  only.Collection("c");
  EXPECT_EQ((Keys_{"find", "filter"}), BodyKeys(only));

  // Collation before projection though the setters ran the other way.
  Find two(Int32Doc("a", 1));
  two.Collection("c").Projection(Int32Doc("a", 1)).Collation(Int32Doc("locale", 0));
  EXPECT_EQ((Keys_{"find", "collation", "filter", "projection"}), BodyKeys(two));

  // Every option, set from the last to the first.
  Find all;
  all.RawData(true)
      .Tailable(true)
      .Sort(Int32Doc("a", 1))
      .Skip(3)
      .SingleBatch(false)
      .ShowRecordID(true)
      .ReturnKey(false)
      .Projection(Int32Doc("a", 1))
      .OplogReplay(false)
      .NoCursorTimeout(true)
      .Min(Int32Doc("a", 0))
      .Max(Int32Doc("a", 9))
      .Limit(5)
      .Let(Int32Doc("x", 1))
      .Hint(StringValue("a_1"))
      .Filter(Int32Doc("a", 1))
      .Comment(StringValue("note"))
      .Collation(Int32Doc("locale", 0))
      .BatchSize(2)
      .AwaitData(true)
      .AllowPartialResults(false)
      .AllowDiskUse(true)
      .Collection("c");
  auto body = Body(all, Modern());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((Keys_{"find",
                   "allowDiskUse",
                   "allowPartialResults",
                   "awaitData",
                   "batchSize",
                   "collation",
                   "comment",
                   "filter",
                   "hint",
                   "let",
                   "limit",
                   "max",
                   "min",
                   "noCursorTimeout",
                   "oplogReplay",
                   "projection",
                   "returnKey",
                   "showRecordId",
                   "singleBatch",
                   "skip",
                   "sort",
                   "tailable",
                   "rawData"}),
            Keys(*body));
  const bc::Document d(*body);
  EXPECT_EQ(bc::TypeInt32, d.Lookup("batchSize").type);
  EXPECT_EQ(bc::TypeInt64, d.Lookup("limit").type);
  EXPECT_EQ(bc::TypeInt64, d.Lookup("skip").type);
  EXPECT_EQ(bc::TypeString, d.Lookup("hint").type);
  EXPECT_EQ(false, d.Lookup("singleBatch").BooleanOK());
  EXPECT_EQ("c", d.Lookup("find").StringValueOK());
}

TEST(FindCommand, WireGatesAndRawData) {
  struct Case {
    const char* name;
    std::function<void(Find&)> set;
    std::optional<R> range;
    std::string err;  // "" for success
    bool raw_data;
  };
  const std::string disk =
      "the 'allowDiskUse' command parameter requires a minimum server wire "
      "version of 4";
  const std::string coll =
      "the 'collation' command parameter requires a minimum server wire "
      "version of 5";
  const Case cases[] = {
      {"allowDiskUse [0,3]", [](Find& f) { f.AllowDiskUse(true); }, R{0, 3}, disk, false},
      {"allowDiskUse [0,4]", [](Find& f) { f.AllowDiskUse(false); }, R{0, 4}, "", false},
      {"collation [0,25]", [](Find& f) { f.Collation(Int32Doc("l", 1)); }, R{0, 25}, "", false},
      {"collation [6,25]", [](Find& f) { f.Collation(Int32Doc("l", 1)); }, R{6, 25}, coll, false},
      {"collation unknown", [](Find& f) { f.Collation(Int32Doc("l", 1)); }, std::nullopt, coll,
       false},
      {"rawData to 26", [](Find& f) { f.RawData(true); }, R{0, 26}, "", false},
      {"rawData to 27", [](Find& f) { f.RawData(false); }, R{0, 27}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Find f(Int32Doc("a", 1));
    f.Collection("c");
    c.set(f);
    auto body = Body(f, Server(c.range));
    EXPECT_EQ(c.err, body ? "" : body.error().Message());
    if (body) {
      EXPECT_EQ(c.raw_data, bc::Document(*body).LookupErr("rawData").has_value());
    }
  }
}

TEST(AggregateCommand, OrderCursorAndDatabaseLevel) {
  const Bytes pipeline =
      Arr({Doc([](Bytes& b) { bc::AppendDocumentElement(b, "$match", Int32Doc("a", 1)); })});
  // No collection: "aggregate": 1, and "cursor" is sent even without a batch size.
  Aggregate db(pipeline);
  auto body = Body(db, Modern());
  ASSERT_TRUE(body);
  EXPECT_EQ((Keys_{"aggregate", "pipeline", "cursor"}), Keys(*body));
  EXPECT_EQ(1, bc::Document(*body).Lookup("aggregate").Int32OK());
  EXPECT_TRUE(Keys(bc::Document(*body).Lookup("cursor").data).empty());

  // Batch size 0 is sent; every option in its place, custom options just before "cursor".
  Aggregate all(pipeline);
  all.CustomOptions({{"zeta", StringValue("z")}, {"alpha", StringValue("a")}})
      .RawData(true)
      .Let(Int32Doc("x", 1))
      .Hint(DocValue(Int32Doc("a", 1)))
      .Comment(StringValue("n"))
      .Collation(Int32Doc("l", 1))
      .BypassDocumentValidation(true)
      .AllowDiskUse(false)
      .BatchSize(0)
      .Collection("c");
  body = Body(all, Modern());
  ASSERT_TRUE(body) << body.error().Message();
  const Keys_ keys = Keys(*body);
  ASSERT_EQ(12u, keys.size());
  EXPECT_EQ((Keys_{"aggregate", "allowDiskUse", "bypassDocumentValidation", "collation", "comment",
                   "hint", "pipeline", "let", "rawData"}),
            Keys_(keys.begin(), keys.begin() + 9));
  EXPECT_EQ((std::set<std::string>{"alpha", "zeta"}),
            std::set<std::string>(keys.begin() + 9, keys.begin() + 11));
  EXPECT_EQ("cursor", keys.back());
  const bc::Document d(*body);
  EXPECT_EQ("c", d.Lookup("aggregate").StringValueOK());
  EXPECT_EQ(0, d.Lookup("cursor", "batchSize").Int32OK());
  EXPECT_EQ(bc::TypeEmbeddedDocument, d.Lookup("hint").type);

  EXPECT_EQ("the 'collation' command parameter requires a minimum server wire version of 5",
            BodyError(all, Server(R{6, 25})));
  auto old = Body(Aggregate(pipeline).RawData(true), Server(R{0, 26}));
  ASSERT_TRUE(old);
  EXPECT_FALSE(bc::Document(*old).LookupErr("rawData"));
}

TEST(DistinctAndCountCommands, Order) {
  Distinct d("k", Int32Doc("a", 1));
  d.RawData(true).Hint(StringValue("a_1")).Comment(StringValue("n")).Collation(Int32Doc("l", 1));
  d.Collection("c");
  EXPECT_EQ((Keys_{"distinct", "collation", "comment", "hint", "key", "query", "rawData"}),
            BodyKeys(d));
  EXPECT_EQ("the 'collation' command parameter requires a minimum server wire version of 5",
            BodyError(d, Server(R{0, 4})));
  Distinct bare;
  bare.Collection("c");
  EXPECT_EQ((Keys_{"distinct"}), BodyKeys(bare));

  Count c;
  c.RawData(true).Comment(StringValue("n")).Query(Int32Doc("a", 1)).Collection("c");
  EXPECT_EQ((Keys_{"count", "query", "comment", "rawData"}), BodyKeys(c));
  EXPECT_EQ((Keys_{"count", "query", "comment"}), BodyKeys(c, Server(R{0, 26})));
}

TEST(DistinctReply, KeepsValuesOfAnyType) {
  DistinctResult r;
  ASSERT_FALSE(buildDistinctResult(Doc([](Bytes& b) {
                                     bc::AppendArrayElement(b, "values", Arr({}));
                                     bc::AppendDoubleElement(b, "ok", 1);
                                   }),
                                   r));
  EXPECT_EQ(bc::TypeArray, r.Values.type);
  EXPECT_EQ(Arr({}), r.Values.data);

  DistinctResult text;
  ASSERT_FALSE(
      buildDistinctResult(Doc([](Bytes& b) { bc::AppendStringElement(b, "values", "x"); }), text));
  EXPECT_EQ(bc::TypeString, text.Values.type);

  DistinctResult none;
  ASSERT_FALSE(
      buildDistinctResult(Doc([](Bytes& b) { bc::AppendDoubleElement(b, "ok", 1); }), none));
  EXPECT_EQ(bc::Type{}, none.Values.type);
}

Bytes CursorReply(const std::function<void(Bytes&)>& fill_cursor) {
  return Doc([&](Bytes& b) {
    const int32_t at = bc::AppendDocumentElementStart(b, "cursor");
    fill_cursor(b);
    EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  });
}

TEST(CountReply, PlainAndCursorForms) {
  const std::string wrong_n = "response field 'n' is type int64, but received BSON type ";
  // An array whose one document claims 32 bytes but has 5.
  const Bytes broken_batch = {0x0d, 0, 0, 0, 0x03, '0', 0, 0x20, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes reply;
    int64_t n;
    std::string err;  // a prefix of the error; "" for success
  };
  const Case cases[] = {
      {"double", Doc([](Bytes& b) { bc::AppendDoubleElement(b, "n", 5.0); }), 5, ""},
      {"string", Doc([](Bytes& b) { bc::AppendStringElement(b, "n", "5"); }), 0,
       wrong_n + "string"},
      {"last n wins", Doc([](Bytes& b) {
         bc::AppendInt32Element(b, "n", 3);
         bc::AppendInt64Element(b, "n", 7);
       }),
       7, ""},
      {"cursor form", CursorReply([](Bytes& b) {
         bc::AppendArrayElement(b, "firstBatch", Arr({Int32Doc("n", 4)}));
       }),
       4, ""},
      {"empty first batch counts zero", Doc([](Bytes& b) {
         bc::AppendInt32Element(b, "n", 9);
         const int32_t at = bc::AppendDocumentElementStart(b, "cursor");
         bc::AppendArrayElement(b, "firstBatch", Arr({}));
         EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
       }),
       0, ""},
      {"cursor n a string", CursorReply([](Bytes& b) {
         bc::AppendArrayElement(b, "firstBatch",
                                Arr({Doc([](Bytes& d) { bc::AppendStringElement(d, "n", "4"); })}));
       }),
       0, wrong_n + "string"},
      {"no first batch", CursorReply([](Bytes& b) { bc::AppendInt64Element(b, "id", 0); }), 0,
       "element not found"},
      {"first batch not an array",
       CursorReply([](Bytes& b) { bc::AppendInt32Element(b, "firstBatch", 1); }), 0,
       "response field 'firstBatch' is type array, but received BSON type 32-bit integer"},
      {"first element not a document", CursorReply([](Bytes& b) {
         Bytes arr;
         const int32_t at = bc::AppendArrayStart(arr);
         bc::AppendInt32Element(arr, "0", 4);
         EXPECT_FALSE(bc::AppendArrayEnd(arr, at));
         bc::AppendArrayElement(b, "firstBatch", arr);
       }),
       0, "response field 'firstBatch.0' is type document"},
      {"count document without n", CursorReply([](Bytes& b) {
         bc::AppendArrayElement(b, "firstBatch", Arr({Int32Doc("count", 4)}));
       }),
       0, "count document has no 'n' field"},
      {"first batch not splittable",
       CursorReply([&](Bytes& b) { bc::AppendArrayElement(b, "firstBatch", broken_batch); }), 0,
       "malformed count cursor"},
      {"cursor not a document", Doc([](Bytes& b) { bc::AppendInt32Element(b, "cursor", 1); }), 0,
       "response field 'cursor' is type document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountResult r;
    base::Error err = buildCountResult(c.reply, r);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(c.err, err.Message().substr(0, c.err.size())) << err.Message();
    }
    EXPECT_EQ(c.n, r.N);
  }
}

}  // namespace read_builders_test
}  // namespace quarro::operation
