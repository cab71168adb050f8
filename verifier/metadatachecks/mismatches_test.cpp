// The mismatch records' texts for a 6.0 and a 5.0 source, the invariant failures, and their log
// fields: order, optional fields, truncation and values that cannot be rendered.

#include "verifier/metadatachecks/mismatches.h"

#include <gtest/gtest.h>

#include "base/panic_for_test.h"
#include "quarro-go/bsonext/render.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::metadatachecks {
namespace mismatches_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
using quarrogo::versions::ServerVersion;

// Fifteen zero bytes and the given last one, so ID(2) prints as zeros ending in 2 and is easy to
// tell from ID(1).
quarrogo::uuid::UUID ID(uint8_t last) {
  quarrogo::uuid::UUID::Bytes b{};
  b[15] = last;
  return quarrogo::uuid::UUID(b);
}

// Both UUIDs are set by default for every kind. The texts do not use them, so they matter to the
// log tests alone, which pass false to see the fields left out.
sharedFields Fields(ServerVersion v, bool with_uuids = true) {
  sharedFields f;
  f.srcVersion = v;
  f.ns = {"db", "c"};
  if (with_uuids) {
    f.srcUUID = ID(1);
    f.dstUUID = ID(2);
  }
  return f;
}

// Records hold option values as raw BSON, so the tests convert their plain values first.
bson::RawValue Val(bson::Value v) { return quarrogo::bsonext::ConvertToRawValue(v); }

// These constants are built in order of definition, so the keys must stay above the specs that
// contain them.
const bson::D kKeyA{{"a", int32_t{1}}};
const bson::D kKeyB{{"b", int32_t{1}}};
const bson::D kSpec{{"key", kKeyA}, {"name", "a_1"}};
// Equals kSpec plus one trailing option, which gives the differing-spec text two values that are
// easy to tell apart.
const bson::D kSpec2{{"key", kKeyA}, {"name", "a_1"}, {"sparse", true}};

// The text is a function of the shared fields, not a finished string, so that one case can build
// the same record for several source versions.
struct TextCase {
  const char* name;
  std::function<std::string(sharedFields)> text;
  std::string base;
  std::string old_suffix;  // before the general one
};

// Each case states the sentence for a new source and the part that an old source adds. The loop at
// the end appends the general suffix itself, so it is not repeated in the table.
TEST(MismatchText, EveryKindForNewAndOldSources) {
  const std::string collmod =
      "; this indicates that a collMod potentially occurred on a pre-6.0 source";
  // Spelled out rather than taken from the code under test, so a change to the wording there shows
  // up as a failure.
  const std::string reshard =
      "; this indicates that a reshardCollection or a refineCollectionShardKey event potentially "
      "occurred on a pre-6.0 source";
  const std::vector<TextCase> cases = {
      {"extraNsOnDst", [](sharedFields f) { return collMismatch(f, extraNsOnDst).String(); },
       "destination has an extra namespace `db.c`",
       "; this indicates that a drop event potentially occurred on a pre-6.0 source"},
      {"missingNsOnDst", [](sharedFields f) { return collMismatch(f, missingNsOnDst).String(); },
       "namespace `db.c` does not exist on the destination",
       "; this indicates that a create event potentially occurred on a pre-6.0 source"},
      {"extraSpecOnDst",
       [](sharedFields f) {
         // The source value stays absent, which this kind allows. The int64 5 appears in canonical
         // form, and %#q puts back quotes around it.
         return collMismatch(f, extraSpecOnDst, "max", std::nullopt, Val(int64_t{5})).String();
       },
       "destination collection `db.c` has an extra spec key: `max` - destination spec val: "
       "`{\"$numberLong\":\"5\"}`",
       collmod},
      {"missingSpecOnDst with a back quote in the value",
       [](sharedFields f) {
         // A back quote in the value cannot stand inside a back-quoted string, so %#q falls back
         // to double quotes. The JSON text "a`b" has quotes of its own, which are then escaped.
         return collMismatch(f, missingSpecOnDst, "validationLevel", Val(std::string("a`b")))
             .String();
       },
       "destination collection `db.c` is missing a spec key: `validationLevel` - source spec "
       "val: \"\\\"a`b\\\"\"",
       collmod},
      {"differentSpecOnDst",
       [](sharedFields f) {
         // Two different values, so that swapping source and destination in the sentence would be
         // noticed.
         return collMismatch(f, differentSpecOnDst, "size", Val(int64_t{1}), Val(int64_t{2}))
             .String();
       },
       "source and destination collection `db.c` have different collection specs for the `size` "
       "key - source val: `{\"$numberLong\":\"1\"}`, destination val: `{\"$numberLong\":\"2\"}`",
       collmod},
      {"extraIndexOnDst",
       [](sharedFields f) { return indexMismatch(f, extraIndexOnDst, "a_1").String(); },
       "destination has extra index `a_1` (namespace `db.c`)",
       "; this indicates that a dropIndexes event potentially occurred on a pre-6.0 source"},
      {"missingIndexOnDst",
       [](sharedFields f) { return indexMismatch(f, missingIndexOnDst, "a_1").String(); },
       "index `a_1` (namespace `db.c`) does not exist on the destination",
       "; this indicates that a createIndexes event potentially occurred on a pre-6.0 source"},
      {"differentIndexSpecOnDst",
       [](sharedFields f) {
         // Both specs are printed in full, with nested documents and field order kept; the
         // difference is the final "sparse".
         return indexMismatch(f, differentIndexSpecOnDst, "a_1", kSpec, kSpec2).String();
       },
       "source and destination index `a_1` (namespace `db.c`) have different specs - source "
       "val: `{\"key\":{\"a\":{\"$numberInt\":\"1\"}},\"name\":\"a_1\"}`, destination val: "
       "`{\"key\":{\"a\":{\"$numberInt\":\"1\"}},\"name\":\"a_1\",\"sparse\":true}`",
       "; this indicates that an index DDL event potentially occurred on a pre-6.0 source"},
      {"onlySourceSharded",
       [](sharedFields f) {
         // The constructor takes the sharding entry, the source key and the destination key in
         // that order. The key is printed with %v, so it has no quotes around it, unlike the
         // option values above.
         return shardingMismatch(f, onlySourceSharded, std::nullopt, kKeyA, std::nullopt).String();
       },
       "`db.c` is sharded on the source (shard key: {\"a\":{\"$numberInt\":\"1\"}}) but not on "
       "the destination",
       "; this indicates that a shardCollection event potentially occurred on a pre-6.0 source"},
      {"onlyDestinationSharded",
       [](sharedFields f) {
         // Uses kKeyB in the destination place, so a text that read the wrong field could not
         // pass.
         return shardingMismatch(f, onlyDestinationSharded, std::nullopt, std::nullopt, kKeyB)
             .String();
       },
       "`db.c` is sharded on the destination (shard key: {\"b\":{\"$numberInt\":\"1\"}}) but not "
       "on the source",
       "; this indicates that a sharding DDL event potentially occurred on a pre-6.0 source"},
      {"destinationNotSharded",
       [](sharedFields f) {
         // The key printed here is the sharding entry's. The empty suffix below means an old
         // source adds nothing but the general sentence.
         return shardingMismatch(f, destinationNotSharded, kKeyA, std::nullopt, std::nullopt)
             .String();
       },
       "`db.c` is not sharded on the destination but has a /start request sharding entry (shard "
       "key: {\"a\":{\"$numberInt\":\"1\"}})",
       ""},
      {"missingShardingEntrySpecOnDst",
       [](sharedFields f) {
         // The destination key is the one value this kind needs; there is no sharding entry to
         // print.
         return shardingMismatch(f, missingShardingEntrySpecOnDst, std::nullopt, std::nullopt,
                                 kKeyB)
             .String();
       },
       "`db.c` is sharded on the destination (shard key: {\"b\":{\"$numberInt\":\"1\"}}) but does "
       "not have a /start request sharding entry",
       ""},
      {"shardKeysMismatch with a sharding entry",
       [](sharedFields f) {
         // With an entry and no source key, the text compares the destination with the /start
         // request.
         return shardingMismatch(f, shardKeysMismatch, kKeyA, std::nullopt, kKeyB).String();
       },
       "`db.c`'s shard key does not match between the /start request sharding entry "
       "({\"a\":{\"$numberInt\":\"1\"}}) and destination (shard key: "
       "{\"b\":{\"$numberInt\":\"1\"}})",
       reshard},
      {"shardKeysMismatch with a source key",
       [](sharedFields f) {
         // The same kind without an entry takes the other branch and compares with the source key.
         // Both branches share the reshard suffix.
         return shardingMismatch(f, shardKeysMismatch, std::nullopt, kKeyA, kKeyB).String();
       },
       "`db.c`'s shard key does not match between the source (shard key: "
       "{\"a\":{\"$numberInt\":\"1\"}}) and destination (shard key: "
       "{\"b\":{\"$numberInt\":\"1\"}})",
       reshard},
  };
  // Each record is built four times, on both sides of the 6.0 boundary.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The boundary itself counts as new, so no suffix may appear.
    EXPECT_EQ(c.text(Fields(ServerVersion(6, 0))), c.base);
    EXPECT_EQ(c.text(Fields(ServerVersion(8, 2))), c.base);
    EXPECT_EQ(c.text(Fields(ServerVersion(5, 0))),
              c.base + c.old_suffix + "; DDL events are not allowed during pre-6.0 migrations");
    // The minor version 9 checks that the major number is compared first: 4.9 is older than 6.0
    // although 9 is greater than 0.
    EXPECT_EQ(c.text(Fields(ServerVersion(4, 9))),
              c.base + c.old_suffix + "; DDL events are not allowed during pre-6.0 migrations");
  }
}

// Covers the ways a record can be malformed: an unknown kind, values that exclude each other, and
// a value the kind needs but lacks. The source is 7.0, so these failures do not depend on the
// suffix for old sources.
TEST(MismatchText, InvariantFailuresEndTheProcess) {
  const sharedFields f = Fields(ServerVersion(7, 0));
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string message;
  };
  // The lambdas capture f by reference and run inside this test, while f is alive. The empty
  // sharding kind gives a message that ends right after the colon.
  const std::vector<Case> cases = {
      {"coll kind", [&] { (void)collMismatch(f, "bogus").String(); },
       "invalid collMismatch type: bogus"},
      {"index kind", [&] { (void)indexMismatch(f, "bogus", "a_1").String(); },
       "invalid indexMismatch type: bogus"},
      {"sharding kind",
       [&] { (void)shardingMismatch(f, "", std::nullopt, std::nullopt, std::nullopt).String(); },
       "invalid shardingMismatch type: "},
      {"entry and source key",
       [&] { (void)shardingMismatch(f, shardKeysMismatch, kKeyA, kKeyB, kKeyB).String(); },
       "shardingEntrySpec ({\"a\":{\"$numberInt\":\"1\"}}) and srcShardKey "
       "({\"b\":{\"$numberInt\":\"1\"}}) cannot both exist"},
      {"absent source value", [&] { (void)collMismatch(f, missingSpecOnDst, "size").String(); },
       "collMismatch of type missingSpecOnDst for namespace `db.c` has no srcSpecVal"},
      {"absent destination spec",
       [&] { (void)indexMismatch(f, differentIndexSpecOnDst, "a_1", kSpec).String(); },
       "indexMismatch of type differentIndexSpecOnDst for namespace `db.c` has no dstIndexSpec"},
      {"absent destination key",
       [&] {
         (void)shardingMismatch(f, shardKeysMismatch, kKeyA, std::nullopt, std::nullopt).String();
       },
       "shardingMismatch of type shardKeysMismatch for namespace `db.c` has no dstShardKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hands back the fatal call as a value, so that one test can go through several of them and
    // read each message.
    auto call = base::CatchFatalForTest(c.fn);
    // Must be ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->message(), c.message);
  }
}

TEST(MismatchText, TypesAndMarkers) {
  const sharedFields f = Fields(ServerVersion(7, 0));
  EXPECT_EQ(collMismatch(f, missingNsOnDst).GetMismatchType().String(), "CollectionMismatch");
  EXPECT_EQ(indexMismatch(f, missingIndexOnDst, "x").GetMismatchType().String(), "IndexMismatch");
  EXPECT_EQ(shardingMismatch(f, onlySourceSharded, std::nullopt, kKeyA, std::nullopt)
                .GetMismatchType()
                .String(),
            "ShardingMismatch");
  EXPECT_FALSE(collMismatch(f, missingNsOnDst).HasDocumentMismatches());
  EXPECT_FALSE(indexMismatch(f, missingIndexOnDst, "x").HasDocumentMismatches());
  // A default-constructed record is enough, since this query does not look at the kind; calling
  // String on it would panic.
  EXPECT_FALSE(shardingMismatch().HasDocumentMismatches());
}

// The "mismatch" object of one warn line about m.
nlohmann::ordered_json Logged(const result::Mismatch& m) {
  // Goes through the logger's Object call, so the tests below check the fields as they come out of
  // a finished log line, not just the calls MarshalEventObject makes.
  auto lines = std::make_shared<fortest::LogLines>();
  fortest::TraceLogger(lines).Warn().Object("mismatch", m).Msg("Found a mismatch.");
  auto logged = lines->WithMessage("Found a mismatch.");
  // EXPECT is used because a fatal ASSERT returns without a value, which does not compile in a
  // function that returns one. The check for an empty result then guards the access to the first
  // element.
  EXPECT_EQ(logged.size(), 1u) << lines->All();
  if (logged.empty()) return {};
  return logged[0]["mismatch"];
}

// ordered_json keeps the keys in the order they were parsed, which is what lets the tests compare
// field order; plain nlohmann::json would sort them.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Compares complete key lists, so a field that is added, dropped or moved fails the test. The
// cases go from a record with every optional field set to records with some or all of them absent.
TEST(MismatchLog, FieldsInOrder) {
  // An int32 and an int64, to show that the number type survives as $numberInt and $numberLong.
  collMismatch different(Fields(ServerVersion(7, 0)), differentSpecOnDst, "size",
                         Val(int32_t{1024}), Val(int64_t{2048}));
  auto j = Logged(different);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"mismatchType", "namespace", "srcVersion", "srcUUID",
                                               "dstUUID", "key", "srcSpecVal", "dstSpecVal",
                                               "mismatchDetails"}));
  EXPECT_EQ(j["mismatchType"], "differentSpecOnDst");
  EXPECT_EQ(j["namespace"], "db.c");
  EXPECT_EQ(j["srcVersion"], "7.0");
  EXPECT_EQ(j["srcUUID"], ID(1).String());
  EXPECT_EQ(j["dstUUID"], "00000000-0000-0000-0000-000000000002");
  // dump() gives an object, not a quoted string, so the value was embedded as raw JSON.
  EXPECT_EQ(j["srcSpecVal"].dump(), R"({"$numberInt":"1024"})");
  EXPECT_EQ(j["dstSpecVal"].dump(), R"({"$numberLong":"2048"})");
  // The details field is the same text that String returns for the record.
  EXPECT_EQ(j["mismatchDetails"], different.String());

  // No UUIDs, no option name and no values: what remains is the smallest set of fields a
  // collection record logs.
  auto ns = Logged(collMismatch(Fields(ServerVersion(7, 0), false), missingNsOnDst));
  EXPECT_EQ(Keys(ns), (std::vector<std::string>{"mismatchType", "namespace", "srcVersion",
                                                "mismatchDetails"}));

  // One UUID without the other shows that each is left out on its own. The empty option name drops
  // "key", yet the destination value is still logged.
  sharedFields only_src = Fields(ServerVersion(7, 0), false);
  only_src.srcUUID = ID(1);
  auto empty_key = Logged(collMismatch(only_src, extraSpecOnDst, "", std::nullopt, Val(true)));
  EXPECT_EQ(Keys(empty_key),
            (std::vector<std::string>{"mismatchType", "namespace", "srcVersion", "srcUUID",
                                      "dstSpecVal", "mismatchDetails"}));

  // The destination spec holds characters that are special in HTML, and they must read back
  // unchanged.
  auto index = Logged(indexMismatch(Fields(ServerVersion(7, 0)), differentIndexSpecOnDst, "a_1",
                                    kSpec, bson::D{{"name", "<a&b>"}}));
  EXPECT_EQ(Keys(index), (std::vector<std::string>{
                             "mismatchType", "namespace", "srcVersion", "srcUUID", "dstUUID",
                             "indexName", "srcIndexSpec", "dstIndexSpec", "mismatchDetails"}));
  EXPECT_EQ(index["srcIndexSpec"].dump(), R"({"key":{"a":{"$numberInt":"1"}},"name":"a_1"})");
  EXPECT_EQ(index["dstIndexSpec"]["name"], "<a&b>");
  // No specs are passed, so neither spec field appears, while indexName is still written.
  auto missing_index = Logged(indexMismatch(Fields(ServerVersion(7, 0)), missingIndexOnDst, "a_1"));
  EXPECT_EQ(Keys(missing_index),
            (std::vector<std::string>{"mismatchType", "namespace", "srcVersion", "srcUUID",
                                      "dstUUID", "indexName", "mismatchDetails"}));

  // The source key is absent here because shardKeysMismatch panics when it is set together with a
  // sharding entry.
  auto sharding = Logged(
      shardingMismatch(Fields(ServerVersion(7, 0)), shardKeysMismatch, kKeyA, std::nullopt, kKeyB));
  EXPECT_EQ(Keys(sharding), (std::vector<std::string>{"mismatchType", "namespace", "srcVersion",
                                                      "srcUUID", "dstUUID", "shardingEntrySpec",
                                                      "dstShardKey", "mismatchDetails"}));
  EXPECT_EQ(sharding["dstShardKey"].dump(), R"({"b":{"$numberInt":"1"}})");
}

// The short rendering applies to the log field, while String renders the value in full, so the
// same record gives a cut field and complete details.
TEST(MismatchLog, LongValueIsTruncatedInTheFieldOnly) {
  const std::string big(2048, 'x');
  collMismatch m(Fields(ServerVersion(7, 0)), missingSpecOnDst, "validator", Val(big));
  auto j = Logged(m);
  ASSERT_TRUE(j["srcSpecVal"].is_object()) << j.dump();
  // The cut text holds 1024 characters, the opening quote and 1023 of the 2048 x's, followed by
  // "...". The closing quote is lost with the rest, so the cut text is carried as a string inside
  // an object.
  EXPECT_EQ(j["srcSpecVal"]["truncated"], "\"" + std::string(1023, 'x') + "...");
  // Searching with both quotes proves that the value is complete. It contains no back quote, so
  // %#q leaves the inner quotes unescaped and the search text matches as written.
  EXPECT_NE(j["mismatchDetails"].get<std::string>().find("\"" + big + "\""), std::string::npos);
}

// A rendering failure must cost one field and not the whole line: the other value and the details
// are still expected.
TEST(MismatchLog, UnrenderableValuesGoUnderMarshalErr) {
  // A double of three bytes.
  bson::RawValue broken(quarro::bsoncore::TypeDouble, bson::SharedBytes({1, 2, 3}));
  // A BSON double takes eight bytes, so three cannot be rendered. The value is present all the
  // same, so Need accepts it and String does not panic.
  auto j = Logged(collMismatch(Fields(ServerVersion(7, 0)), differentSpecOnDst, "size", broken,
                               Val(int64_t{1})));
  // The error field stands where srcSpecVal would have been, and dstSpecVal follows as usual.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"mismatchType", "namespace", "srcVersion", "srcUUID",
                                               "dstUUID", "key", "srcSpecValMarshalErr",
                                               "dstSpecVal", "mismatchDetails"}));
  // The message gives the BSON type and the byte count, enough to identify the bad value without
  // printing it.
  EXPECT_EQ(j["srcSpecValMarshalErr"]["message"],
            "cannot render a BSON double value of 3 bytes as "
            "Extended JSON");

  // The optional is set but holds a nil document, so the field is attempted and fails, unlike an
  // absent spec, which writes nothing.
  auto index = Logged(indexMismatch(Fields(ServerVersion(7, 0)), differentIndexSpecOnDst, "a_1",
                                    bson::D::Nil(), kSpec));
  EXPECT_TRUE(index.contains("srcIndexSpecMarshalErr")) << index.dump();
  EXPECT_FALSE(index.contains("srcIndexSpec")) << index.dump();
  // Need tests the optional and not the document inside, so the details are still written for a
  // nil spec.
  EXPECT_TRUE(index.contains("mismatchDetails")) << index.dump();
}

}  // namespace mismatches_test
}  // namespace verifier::metadatachecks
