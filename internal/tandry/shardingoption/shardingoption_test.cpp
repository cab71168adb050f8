/*
 * Drives the sharding option's parsing from JSON text, as a start body would carry it, to the
 * exact message or data that comes back. String builders assemble the option, the REST binder
 * turns it into a ShardingRequest, and that goes to ValidateAndParseSharding whole or, for the key
 * rules, to ValidateAndParseShardKey as a bare key list. Messages are compared in full, so a
 * change in how an entry, a key or a type name is printed fails here too.
 */
#include "internal/tandry/shardingoption/shardingoption.h"

#include <gtest/gtest.h>

#include "internal/webserver/binders.h"
#include "quarro-driver/bson/primitive.h"

namespace tandry::shardingoption {
namespace shardingoption_test {

namespace bson = quarro::bson;
using webserver::api::ShardingEntry;
using webserver::api::ShardingRequest;

// The option as the REST server binds it from a start body's "sharding" value.
ShardingRequest Bind(const std::string& sharding_json) {
  webserver::api::StartRequest req;
  // A returned text is a refusal by the binder. Requiring nullopt keeps a case from ending there
  // instead of in the parser it is meant for.
  std::optional<std::string> msg = webserver::BindStartRequest(
      R"({"source":"cluster0","destination":"cluster1","sharding":)" + sharding_json + "}", &req);
  EXPECT_EQ(msg, std::nullopt) << sharding_json;
  // EXPECT_EQ does not leave the function, so after a failed bind the option may be absent; the
  // fallback avoids reading an empty optional.
  return req.Sharding.value_or(ShardingRequest{});
}

// The key is spliced in as raw JSON, so a case can pass a list of any shape. The two names are put
// between quotes without escaping and must not contain quotes or backslashes.
std::string Entry(const std::string& db, const std::string& coll, const std::string& key) {
  return R"({"database":")" + db + R"(","collection":")" + coll + R"(","shardCollection":{"key":)" +
         key + "}}";
}

// Joins the entries with commas and leaves both flags out; the duplicate case's message shows that
// they then bind as false.
std::string Option(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& e : entries) joined += (joined.empty() ? "" : ",") + e;
  return R"({"shardingEntries":[)" + joined + "]}";
}

TEST(ValidateAndParseSharding, RefusalsInEntryOrder) {
  struct Case {
    const char* name;
    std::string option;
    std::string message;
  };
  // Some cases carry two faults on purpose, and the expected message tells which check comes
  // first: the "admin" entry also has the bad key value "x", and the "config" entry follows one
  // with an empty key.
  const std::string key_a = R"([{"a":1}])";
  const std::vector<Case> cases = {
      {"system database before its key", Option({Entry("admin", "c", R"([{"a":"x"}])")}),
       "tandry is unable to replicate from admin database listed in {admin c {[map[a:x]]}} "
       "sharding entry"},
      {"metadata database", Option({Entry("__qdb_internal_tandry", "c", key_a)}),
       "tandry is unable to replicate from __qdb_internal_tandry database listed in "
       "{__qdb_internal_tandry c {[map[a:1]]}} sharding entry"},
      {"duplicate on the second entry, keys differ",
       Option({Entry("db", "c", key_a), Entry("db", "c", R"([{"b":"hashed"}])")}),
       "duplicate namespace db.c provided in sharding (&{ShardingEntries:[{Database:db "
       "Collection:c ShardCollection:{Key:[map[a:1]]}} {Database:db Collection:c "
       "ShardCollection:{Key:[map[b:hashed]]}}] IgnoreUnusedShardingEntries:false "
       "CreateSupportingIndexes:false})"},
      {"first refusal wins", Option({Entry("db", "c", "[]"), Entry("config", "c", key_a)}),
       "failed to parse shard key for 'db' database and 'c' collection: shard key [] must "
       "contain at least one entry"},
      {"key refusal has the namespace in front", Option({Entry("db", "c", R"([{"a":2}])")}),
       "failed to parse shard key for 'db' database and 'c' collection: value 2 for key a must "
       "be either 1 or 'hashed'"},
  };
  // An ASSERT leaves the whole test, so the cases after a wrongly accepted one do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateAndParseSharding(Bind(c.option));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    const auto* kind = base::As<ShardingOptionParsingError>(got.error().ToError());
    ASSERT_NE(kind, nullptr);
    EXPECT_FALSE(kind->Fatal());
    // The answered name is the TypeName without its "shardingoption." prefix and its "Error"
    // ending.
    EXPECT_EQ(webserver::api::WebAPIErrorName(*kind), "ShardingOptionParsing");
  }
}

TEST(ValidateAndParseSharding, BuildsTheDataWithBothFlags) {
  // Written out by hand because Option has no place for the flags.
  ShardingRequest req =
      Bind(R"({"shardingEntries":[)" + Entry("db", "c", R"([{"a":1},{"b":"hashed"}])") + "," +
           Entry("other", "c", R"([{"z":"hashed"},{"y":1}])") +
           R"(],"ignoreUnusedShardingEntries":true,"createSupportingIndexes":true})");
  auto got = ValidateAndParseSharding(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  globalstate::ShardingData want;
  want.ShardingEntries["db"]["c"].Key = bson::D{{"a", int32_t{1}}, {"b", "hashed"}};
  // The fields are given as z, then y, so a result sorted by name would not match.
  want.ShardingEntries["other"]["c"].Key = bson::D{{"z", "hashed"}, {"y", int32_t{1}}};
  want.IgnoreUnusedShardingEntries = true;
  want.CreateSupportingIndexes = true;
  EXPECT_EQ(*got, want);

  // An empty entry list is accepted when it is present, and the flag left out stays false while
  // the other is kept.
  ShardingRequest flags_only = Bind(R"({"shardingEntries":[],"createSupportingIndexes":true})");
  auto empty = ValidateAndParseSharding(flags_only);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->ShardingEntries.empty());
  EXPECT_FALSE(empty->IgnoreUnusedShardingEntries);
  EXPECT_TRUE(empty->CreateSupportingIndexes);
}

TEST(ValidateAndParseShardKey, KeyRules) {
  struct Case {
    const char* name;
    std::string key;      // Extended JSON of the key list
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"empty list", "[]", "shard key [] must contain at least one entry"},
      {"two keys in one item", R"([{"a":1,"b":1}])",
       "json array item map[a:1 b:1] can only have 1 entry in its map"},
      {"empty item", R"([{}])", "json array item map[] can only have 1 entry in its map"},
      {"text other than hashed", R"([{"a":"1"}])",
       "value 1 for key a must be either 1 or 'hashed'"},
      {"hashed in capitals", R"([{"a":"HASHED"}])",
       "value HASHED for key a must be either 1 or 'hashed'"},
      {"second hashed", R"([{"a":"hashed"},{"b":"hashed"}])",
       "can only have one instance of 'hashed' within 'key' [map[a:hashed] map[b:hashed]]"},
      {"two", R"([{"a":2}])", "value 2 for key a must be either 1 or 'hashed'"},
      {"minus one", R"([{"a":-1}])", "value -1 for key a must be either 1 or 'hashed'"},
      {"a fraction", R"([{"a":1.5}])", "value for key a must be an integer, not float64"},
      {"a double one", R"([{"a":{"$numberDouble":"1.0"}}])",
       "value for key a must be an integer, not float64"},
      {"a 64-bit one", R"([{"a":{"$numberLong":"1"}}])",
       "value for key a must be an integer, not int64"},
      {"true", R"([{"a":true}])", "value for key a must be an integer, not bool"},
      {"null", R"([{"a":null}])", "value for key a must be an integer, not <nil>"},
      {"a document", R"([{"a":{"x":1}}])",
       "value of shardKey array entry map[a:[{x 1}]] must be a number or string, not bson.D"},
      {"an array", R"([{"a":[1,2]}])",
       "value of shardKey array entry map[a:[1 2]] must be a number or string, not bson.A"},
      {"hashed anywhere, fields unchecked", R"([{"$weird.name":1},{"":"hashed"},{"x":1}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Binding the key inside a whole option gives its values the types a real request would have:
    // a plain 1 arrives as a 32-bit integer, {"$numberLong":"1"} as a 64-bit one, which is
    // refused.
    ShardingRequest req = Bind(Option({Entry("db", "c", c.key)}));
    // Checked before front(), which must not be called on an empty list.
    ASSERT_TRUE(req.ShardingEntries && req.ShardingEntries->size() == 1);
    auto got = ValidateAndParseShardKey(req.ShardingEntries->front().ShardCollection.Key);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The one accepted case has three fields. Another accepted case needs three as well, or this
      // number has to move into Case.
      EXPECT_EQ(got->size(), 3u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_NE(base::As<ShardingOptionParsingError>(got.error().ToError()), nullptr);
  }
}

}  // namespace shardingoption_test
}  // namespace tandry::shardingoption
