// The rules every write obeys beside its own statement: empty timestamps taking the write's
// time, document validators, and the update forms a replica and the sync's bookkeeping send
// (replacement pipelines, delta updates, $max, upserts keyed by documents).

#include <gtest/gtest.h>

#include "testcluster/commands/change_stream.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace write_rules_test {

// t is in seconds and i orders timestamps within one second, so comparison goes by t first. Ts(0,
// 0) is the empty timestamp that the server replaces.
Value Ts(uint32_t t, uint32_t i) { return Value::Timestamp(t, i); }
Value True() { return Value::Bool(true); }

// Starts a fresh server with one client for each test, so collections and validators do not carry
// over. log_ is declared first and so outlives the server, and a test can search it for warnings.
class WriteRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    o.repl_set = "rs";
    o.max_wire_version = 25;  // bulkWrite
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // An error reply is returned like any other; the test fails here only when no reply arrives.
  // bulkWrite and commitTransaction have to pass "admin" as db.
  Document Run(Document cmd, std::string_view db = "db") {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // Gives the collection's first batch as text. A reply without a cursor is returned as text
  // itself, so a failed find shows its error in the comparison.
  std::string All(std::string_view coll) {
    Document r = Run(D({{"find", S(coll)}, {"filter", Obj({})}}));
    const Value* cursor = r.Get("cursor");
    if (cursor == nullptr) return ToDebugString(r);
    return ToDebugString(*cursor->doc.Get("firstBatch"));
  }

  // Gives an empty document both when the _id is not found and when the find fails, so a caller
  // that reads a field must expect the document to exist.
  Document One(std::string_view coll, Value id) {
    Document r = Run(D({{"find", S(coll)}, {"filter", Obj({{"_id", std::move(id)}})}}));
    const Value* cursor = r.Get("cursor");
    if (cursor == nullptr) return {};
    std::vector<const Value*> batch = cursor->doc.Get("firstBatch")->Items();
    return batch.empty() ? Document() : batch[0]->doc;
  }

  // Sends a single update statement and returns the whole reply. The fields of extra go on the
  // command, beside "updates", which is where bypassEmptyTsReplacement belongs; upsert goes into
  // the statement.
  Document Update(std::string_view coll, Value q, Value u, Document extra = {},
                  bool upsert = false) {
    Document st = D({{"q", std::move(q)}, {"u", std::move(u)}});
    if (upsert) st.Append("upsert", True());
    Document cmd = D({{"update", S(coll)}, {"updates", Arr({Value::Doc(std::move(st))})}});
    for (Field& f : extra.fields()) cmd.Append(f.key, std::move(f.value));
    return Run(std::move(cmd));
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

// Gives the code of the first write error, or 0 if there is none; an array's elements are held as
// fields, so fields()[0] is element 0. A code at the top of the reply, as findAndModify gives, is
// not seen here and must be read from the reply.
int32_t WriteErrorCode(const Document& r) {
  const Value* errors = r.Get("writeErrors");
  if (errors == nullptr || errors->doc.empty()) return 0;
  return static_cast<int32_t>(errors->doc.fields()[0].value.doc.Get("code")->num);
}

TEST_F(WriteRules, EmptyTopLevelTimestampsTakeTheWriteTimeUnlessBypassed) {
  Value empty = Ts(0, 0);
  Value doc = Obj({{"_id", I(1)}, {"ts", empty}, {"in", Obj({{"ts", empty}})}});
  Document r = Run(D({{"insert", S("c")}, {"documents", Arr({doc})}}));
  ASSERT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
  Document stored = One("c", I(1));
  // The top-level one became the insert's operationTime; the embedded one is left alone.
  EXPECT_EQ(ToDebugString(*stored.Get("ts")), ToDebugString(*r.Get("operationTime")));
  EXPECT_EQ(stored.Get("in")->doc.Get("ts")->num, 0);

  r = Run(D({{"insert", S("c")},
             {"documents", Arr({Obj({{"_id", I(2)}, {"ts", empty}})})},
             {"bypassEmptyTsReplacement", True()}}));
  ASSERT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
  EXPECT_EQ(One("c", I(2)).Get("ts")->num, 0);

  // A replacement does the same; an operator update and the bypass keep the value given.
  r = Update("c", Obj({{"_id", I(2)}}), Obj({{"ts", empty}, {"k", I(1)}}));
  EXPECT_EQ(ToDebugString(*One("c", I(2)).Get("ts")), ToDebugString(*r.Get("operationTime")));
  Update("c", Obj({{"_id", I(2)}}), Obj({{"$set", Obj({{"ts", empty}})}}));
  EXPECT_EQ(One("c", I(2)).Get("ts")->num, 0);
  Update("c", Obj({{"_id", I(1)}}), Obj({{"ts", empty}}),
         D({{"bypassEmptyTsReplacement", True()}}));
  EXPECT_EQ(One("c", I(1)).Get("ts")->num, 0);
  // The upsert finds no document 3 and inserts one: its _id comes from the filter, and the
  // replacement's empty timestamp is filled as in an insert.
  r = Update("c", Obj({{"_id", I(3)}}), Obj({{"ts", empty}}), {}, true);
  EXPECT_EQ(ToDebugString(*One("c", I(3)).Get("ts")), ToDebugString(*r.Get("operationTime")));

  // The option must be a boolean. A string fails the command as a whole with code 14
  // (TypeMismatch), at the top of the reply and not in writeErrors.
  r = Run(D({{"insert", S("c")},
             {"documents", Arr({Obj({{"_id", I(4)}})})},
             {"bypassEmptyTsReplacement", S("yes")}}));
  EXPECT_EQ(r.Get("code")->num, 14) << ToDebugString(r);
}

TEST_F(WriteRules, ValidatorsByLevelActionAndBypass) {
  struct Case {
    const char* name;
    Document options;  // create's validation options beside the validator
    Value write;       // the insert's document
    bool bypass;
    int32_t code;  // 0: written
  };
  Value good = Obj({{"a", I(5)}});
  Value bad = Obj({{"a", I(-1)}});
  // The validator is a > 0, so 5 passes and -1 fails. Moderate still refuses the insert, because
  // it exempts only updates of documents that were already invalid.
  const Case cases[] = {
      {"default level and action refuse", {}, bad, false, 121},
      {"a valid document passes", {}, good, false, 0},
      {"bypass", {}, bad, true, 0},
      {"strict error", D({{"validationLevel", S("strict")}, {"validationAction", S("error")}}), bad,
       false, 121},
      {"warn lets it through", D({{"validationAction", S("warn")}}), bad, false, 0},
      {"off", D({{"validationLevel", S("off")}}), bad, false, 0},
      {"moderate checks inserts", D({{"validationLevel", S("moderate")}}), bad, false, 121},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A collection for each case, v0 to v6, keeps one case's validator away from the next.
    std::string coll = "v" + std::to_string(n++);
    Document create = D({{"create", S(coll)}, {"validator", Obj({{"a", Obj({{"$gt", I(0)}})}})}});
    for (const Field& f : c.options.fields()) create.Append(f.key, f.value);
    Run(std::move(create));
    Document insert = D({{"insert", S(coll)}, {"documents", Arr({c.write})}});
    if (c.bypass) insert.Append("bypassDocumentValidation", True());
    Document r = Run(std::move(insert));
    EXPECT_EQ(WriteErrorCode(r), c.code) << ToDebugString(r);
    if (c.code != 0) {
      const Document& e = r.Get("writeErrors")->doc.fields()[0].value.doc;
      EXPECT_EQ(e.Get("errmsg")->str, "Document failed validation");
      const Value* info = e.Get("errInfo");
      ASSERT_NE(info, nullptr);
      // The insert gave no _id, so the one reported is generated and only its type can be checked.
      EXPECT_EQ(info->doc.Get("failingDocumentId")->type, Type::kObjectId);
      EXPECT_EQ(ToDebugString(*info->doc.Get("details")),
                "{ operatorName: \"$gt\", specifiedAs: { a: { $gt: 0 } }, reason: \"comparison "
                "failed\" }");
    }
  }
}

// A $jsonSchema validator, set by create and changed by collMod with its level and action, as
// the sync relaxes and restores them: a malformed schema is refused and changes nothing, and each
// setting lets through exactly the writes it should.
TEST_F(WriteRules, JsonSchemaValidatorsByLevelAndAction) {
  // Needs a name that is a string; age may be missing but must not be below 0 when present.
  Value schema =
      Obj({{"$jsonSchema", Obj({{"bsonType", S("object")},
                                {"required", Arr({S("name")})},
                                {"properties", Obj({{"name", Obj({{"bsonType", S("string")}})},
                                                    {"age", Obj({{"minimum", I(0)}})}})}})}});
  Document r = Run(D({{"create", S("s")}, {"validator", schema}}));
  ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
  // An unknown type name is a bad value (code 2), while the unknown keyword in the collMod below
  // fails to parse (code 9).
  r = Run(D({{"create", S("bad")},
             {"validator", Obj({{"$jsonSchema", Obj({{"bsonType", S("nothing")}})}})}}));
  EXPECT_EQ(r.Get("code")->num, 2) << ToDebugString(r);
  r = Run(D({{"collMod", S("s")},
             {"validator", Obj({{"$jsonSchema", Obj({{"unknownKeyword", I(1)}})}})}}));
  EXPECT_EQ(r.Get("code")->num, 9) << ToDebugString(r);
  // The refused create must not leave a collection behind.
  r = Run(D({{"listCollections", I(1)}, {"filter", Obj({{"name", S("bad")}})}}));
  EXPECT_TRUE(r.Get("cursor")->doc.Get("firstBatch")->Items().empty());

  // Document 2 breaks two rules at once, a missing name and a negative age, and errInfo has to
  // list both. The absent name adds nothing under "properties", since that rule looks at fields
  // that are there.
  r = Run(D({{"insert", S("s")},
             {"documents", Arr({Obj({{"_id", I(1)}, {"name", S("a")}, {"age", I(3)}}),
                                Obj({{"_id", I(2)}, {"age", I(-1)}})})}}));
  ASSERT_EQ(WriteErrorCode(r), 121) << ToDebugString(r);
  const Document& e = r.Get("writeErrors")->doc.fields()[0].value.doc;
  EXPECT_EQ(e.Get("errmsg")->str, "Document failed validation");
  EXPECT_EQ(ToDebugString(*e.Get("errInfo")),
            "{ failingDocumentId: 2, details: { operatorName: \"$jsonSchema\", "
            "schemaRulesNotSatisfied: [ { operatorName: \"required\", specifiedAs: { required: [ "
            "\"name\" ] }, missingProperties: [ \"name\" ] }, { operatorName: \"properties\", "
            "propertiesNotSatisfied: [ { propertyName: \"age\", details: [ { operatorName: "
            "\"minimum\", specifiedAs: { minimum: 0 }, reason: \"comparison failed\", "
            "consideredValue: -1 } ] } ] } ] } }");
  // The same schema as a query.
  r = Run(D({{"find", S("s")}, {"filter", schema}}));
  // Only document 1 was stored, and it satisfies the schema.
  EXPECT_EQ(r.Get("cursor")->doc.Get("firstBatch")->Items().size(), 1u);

  struct Step {
    const char* name;
    Document coll_mod;      // the options changed before the writes
    int32_t insert_bad;     // an insert without a name
    int32_t valid_to_bad;   // an update of a valid document that breaks the schema
    int32_t invalid_again;  // an update of a document that already breaks it (each a change)
    int warnings;           // the log's "Document would fail validation" lines they make
  };
  // Each step changes the collection that the step before left, so options carry over: "action
  // warn" has to set the level back to strict after moderate, and the last step keeps that strict
  // level. Under warn the three bad writes succeed and log one line each, hence 3.
  const Step steps[] = {
      {"strict error, the defaults", {}, 121, 121, 121, 0},
      {"level off", D({{"validationLevel", S("off")}}), 0, 0, 0, 0},
      {"level moderate", D({{"validationLevel", S("moderate")}}), 121, 121, 0, 0},
      {"action warn", D({{"validationLevel", S("strict")}, {"validationAction", S("warn")}}), 0, 0,
       0, 3},
      {"action error again", D({{"validationAction", S("error")}}), 121, 121, 121, 0},
  };
  // Document 100 breaks the schema from the start: it goes in while validation is off.
  Run(D({{"collMod", S("s")}, {"validationLevel", S("off")}}));
  ASSERT_EQ(
      WriteErrorCode(Run(D({{"insert", S("s")}, {"documents", Arr({Obj({{"_id", I(100)}})})}}))),
      0);
  // Back to strict before the loop, because the first step changes nothing and expects the
  // defaults.
  Run(D({{"collMod", S("s")}, {"validationLevel", S("strict")}}));
  // Counts over the whole log, which keeps growing, so each step compares with the count taken at
  // its start. A line must hold both the message and db.s to count.
  auto Warnings = [&] {
    int n = 0;
    for (const std::string& line : log_.Lines()) {
      n += line.find("Document would fail validation") != std::string::npos &&
           line.find("db.s") != std::string::npos;
    }
    return n;
  };
  // Each step takes two new ids: 11 and 12, then 13 and 14, up to 20. They stay clear of documents
  // 1 and 2 and of document 100.
  int32_t id = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int warned = Warnings();
    if (!step.coll_mod.empty()) {
      Document cmd = D({{"collMod", S("s")}});
      for (const Field& f : step.coll_mod.fields()) cmd.Append(f.key, f.value);
      r = Run(std::move(cmd));
      ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
    }
    // A new valid document in each step, since the update below may break it for good when
    // validation is off, moderate or set to warn.
    const int32_t valid = ++id;
    ASSERT_EQ(
        WriteErrorCode(Run(D({{"insert", S("s")},
                              {"documents", Arr({Obj({{"_id", I(valid)}, {"name", S("v")}})})}}))),
        0);
    EXPECT_EQ(
        WriteErrorCode(Run(
            D({{"insert", S("s")}, {"documents", Arr({Obj({{"_id", I(++id)}, {"age", I(1)}})})}}))),
        step.insert_bad);
    EXPECT_EQ(WriteErrorCode(
                  Update("s", Obj({{"_id", I(valid)}}), Obj({{"$set", Obj({{"age", I(-7)}})}}))),
              step.valid_to_bad);
    // id has grown since the last step, so the age differs each time (-12, -14, -16 and so on).
    // With a fixed value the update would change nothing once it had been stored.
    EXPECT_EQ(WriteErrorCode(
                  Update("s", Obj({{"_id", I(100)}}), Obj({{"$set", Obj({{"age", I(-id)}})}}))),
              step.invalid_again);
    EXPECT_EQ(Warnings() - warned, step.warnings);
  }
}

// A pipeline update computes with the expression operators, and an $expr validator checks with
// them: a sum that overflows int32 is stored as an int64, dates move by milliseconds.
TEST_F(WriteRules, PipelineUpdatesAndExprValidatorsUseTheExpressionOperators) {
  // 2147483647 is the largest int32, so adding 1 forces the wider type. The date is one second
  // after the epoch.
  Run(D({{"insert", S("p")},
         {"documents", Arr({Obj({{"_id", I(1)},
                                 {"a", I(2147483647)},
                                 {"name", S("ada lovelace")},
                                 {"at", Value::DateTime(1000)}})})}}));
  // The steps nest from the inside out: "ada lovelace" splits at the space into two strings,
  // element 0 is "ada", and $toUpper makes it "ADA". Adding 500 to the date at 1000 ms gives 1500
  // ms.
  Value pipeline = Arr({Obj(
      {{"$set",
        Obj({{"sum", Obj({{"$add", Arr({S("$a"), I(1)})}})},
             {"first", Obj({{"$toUpper",
                             Obj({{"$arrayElemAt",
                                   Arr({Obj({{"$split", Arr({S("$name"), S(" ")})}}), I(0)})}})}})},
             {"later", Obj({{"$add", Arr({S("$at"), I(500)})}})},
             {"day", Obj({{"$dateToString",
                           Obj({{"format", S("%Y-%m-%d")}, {"date", S("$at")}})}})}})}})});
  Document r = Update("p", Obj({{"_id", I(1)}}), pipeline);
  ASSERT_EQ(r.Get("nModified")->num, 1) << ToDebugString(r);
  Document stored = One("p", I(1));
  // The type is checked beside the value, because a double could hold 2147483648 as well.
  EXPECT_EQ(stored.Get("sum")->type, Type::kInt64);
  EXPECT_EQ(stored.Get("sum")->num, 2147483648);
  EXPECT_EQ(ToDebugString(*stored.Get("first")), "\"ADA\"");
  EXPECT_EQ(ToDebugString(*stored.Get("later")), "new Date(1500)");
  EXPECT_EQ(ToDebugString(*stored.Get("day")), "\"1970-01-01\"");

  Run(D({{"create", S("e")},
         {"validator",
          Obj({{"$expr", Obj({{"$lte", Arr({Obj({{"$strLenCP", S("$code")}}), I(3)})}})}})}}));
  EXPECT_EQ(WriteErrorCode(Run(D(
                {{"insert", S("e")},
                 {"documents", Arr({Obj({{"_id", I(1)}, {"code", S("\u00e9\u00e9\u00e9")}})})}}))),
            0);
  EXPECT_EQ(
      WriteErrorCode(Run(D(
          {{"insert", S("e")}, {"documents", Arr({Obj({{"_id", I(2)}, {"code", S("abcd")}})})}}))),
      121);
  // A document the expression cannot evaluate over fails with the expression's error.
  EXPECT_EQ(
      WriteErrorCode(Run(D({{"insert", S("e")}, {"documents", Arr({Obj({{"_id", I(3)}})})}}))),
      34471);
}

TEST_F(WriteRules, ModerateLevelLetsInvalidDocumentsBeUpdated) {
  // Inserted before the validator exists, which is how document 1 can be invalid from the start;
  // collMod does not refuse over documents already stored.
  Run(D({{"insert", S("m")},
         {"documents",
          Arr({Obj({{"_id", I(1)}, {"a", I(-1)}}), Obj({{"_id", I(2)}, {"a", I(1)}})})}}));
  Run(D({{"collMod", S("m")},
         {"validator", Obj({{"a", Obj({{"$gt", I(0)}})}})},
         {"validationLevel", S("moderate")}}));
  Document set_bad = D({{"$set", Obj({{"a", I(-5)}})}});
  // The document that already failed may stay invalid; the valid one may not become so.
  EXPECT_EQ(WriteErrorCode(Update("m", Obj({{"_id", I(1)}}), Value::Doc(set_bad))), 0);
  EXPECT_EQ(WriteErrorCode(Update("m", Obj({{"_id", I(2)}}), Value::Doc(set_bad))), 121);
  // Under strict the exemption ends. Document 1 holds -5 by now, so -6 is a real change and must
  // be refused.
  Run(D({{"collMod", S("m")}, {"validationLevel", S("strict")}}));
  EXPECT_EQ(WriteErrorCode(Update("m", Obj({{"_id", I(1)}}), Obj({{"$set", Obj({{"a", I(-6)}})}}))),
            121);
  // Document 2 still has a = 1, as its update was refused above. findAndModify handles one
  // document and reports the failure as the command's own code, so WriteErrorCode does not fit
  // here.
  Document r = Run(D({{"findAndModify", S("m")},
                      {"query", Obj({{"_id", I(2)}})},
                      {"update", Value::Doc(set_bad)}}));
  EXPECT_EQ(r.Get("code")->num, 121) << ToDebugString(r);
  r = Run(D({{"findAndModify", S("m")},
             {"query", Obj({{"_id", I(2)}})},
             {"update", Value::Doc(set_bad)},
             {"bypassDocumentValidation", True()}}));
  EXPECT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
}

// The diffs the change streams report, applied by a replica's delta stage, give the after image.
TEST_F(WriteRules, DeltaUpdatesApplyTheReportedDiffs) {
  Document before = D({{"_id", I(1)},
                       {"a", I(1)},
                       {"b", S("x")},
                       {"o", Obj({{"x", I(1)}, {"y", Obj({{"z", I(2)}})}})},
                       {"arr", Arr({I(1), Arr({I(2), I(3)}), Obj({{"k", I(1)}})})}});
  // In turn: a new value for a, with o turning from a document into the number 1 (the value of its
  // field x); fields removed, reordered and added; changes inside nested documents and arrays,
  // with one array cut short and the other extended; and a document and an array emptied.
  const Document afters[] = {
      D({{"_id", I(1)},
         {"a", I(2)},
         {"b", S("x")},
         {"o", before.Get("o")->doc.fields()[0].value},
         {"arr", *before.Get("arr")}}),
      D({{"_id", I(1)}, {"b", S("x")}, {"a", I(1)}, {"n", Value::Null()}}),
      D({{"_id", I(1)},
         {"a", I(1)},
         {"b", S("x")},
         {"o", Obj({{"x", I(1)}, {"y", Obj({{"z", I(3)}, {"w", I(0)}})}})},
         {"arr", Arr({I(1), Arr({I(2)}), Obj({{"k", I(2)}}), I(9), I(10)})}}),
      D({{"_id", I(1)}, {"a", I(1)}, {"b", S("x")}, {"o", Obj({})}, {"arr", Arr({})}}),
  };
  int n = 0;
  for (const Document& after : afters) {
    SCOPED_TRACE(ToDebugString(after));
    std::string coll = "d" + std::to_string(n++);
    Run(D({{"insert", S(coll)}, {"documents", Arr({Value::Doc(before)})}}));
    // Takes the diff from the code behind the change streams instead of writing it by hand, so
    // producer and consumer are tested against each other. It must be wrapped with $v 2, the
    // version the stage accepts.
    Document diff = UpdateDiff(before, after);
    Value stage = Obj({{"$_internalApplyOplogUpdate",
                        Obj({{"oplogUpdate", Obj({{"$v", I(2)}, {"diff", Value::Doc(diff)}})}})}});
    Document r = Update(coll, Obj({{"_id", I(1)}}), Arr({stage}));
    EXPECT_EQ(r.Get("nModified")->num, 1) << ToDebugString(r);
    // The text form shows field order too, so the second case passes only if b ends up before a.
    EXPECT_EQ(ToDebugString(One(coll, I(1))), ToDebugString(after));
  }
  // A diff that would drop the _id, another version and a stray field are refused.
  const std::pair<Value, int32_t> refused[] = {
      {Obj({{"$v", I(2)}, {"diff", Obj({{"d", Obj({{"_id", Value::Bool(false)}})}})}}), 66},
      {Obj({{"$v", I(1)}, {"diff", Obj({})}}), 4772600},
      {Obj({{"$v", I(2)}, {"diff", Obj({{"x", Obj({})}})}}), 9},
  };
  // d0 was filled by the first case above and holds _id 1, so the statement finds a document and
  // the entry itself causes the error.
  for (const auto& [update, code] : refused) {
    Value stage = Obj({{"$_internalApplyOplogUpdate", Obj({{"oplogUpdate", update}})}});
    EXPECT_EQ(WriteErrorCode(Update("d0", Obj({{"_id", I(1)}}), Arr({stage}))), code);
  }
}

TEST_F(WriteRules, ReplaceWithUpsertsInATransactionalBulkWrite) {
  Run(D({{"create", S("t")}}));
  uint8_t uuid[16] = {9, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  Value lsid = Obj({{"id", Value::Binary(4, uuid)}});
  // "update: 0" is an index into nsInfo, here db.t. $literal keeps the document as it is; without
  // it a string such as "$notAPath" would be read as a field path.
  auto replace = [](int32_t id, Value doc) {
    return Obj({{"update", I(0)},
                {"filter", Obj({{"_id", I(id)}})},
                {"updateMods", Arr({Obj({{"$replaceWith", Obj({{"$literal", std::move(doc)}})}})})},
                {"upsert", True()}});
  };
  // The first two replacements find nothing and upsert. The third must see document 1, written
  // earlier in the same uncommitted transaction, so it counts as modified: 2 upserted, 1 modified.
  Document r = Run(D({{"bulkWrite", I(1)},
                      {"ops", Arr({replace(1, Obj({{"_id", I(1)}, {"v", S("$notAPath")}})),
                                   replace(2, Obj({{"_id", I(2)}, {"v", I(2)}})),
                                   replace(1, Obj({{"_id", I(1)}, {"v", I(3)}}))})},
                      {"nsInfo", Arr({Obj({{"ns", S("db.t")}})})},
                      {"lsid", lsid},
                      {"txnNumber", Value::Int64(1)},
                      {"startTransaction", True()},
                      {"autocommit", Value::Bool(false)}}),
                   "admin");
  // Checked for null first, so that a refused command prints its reply before the value is read.
  ASSERT_NE(r.Get("nUpserted"), nullptr) << ToDebugString(r);
  EXPECT_EQ(r.Get("nUpserted")->num, 2) << ToDebugString(r);
  EXPECT_EQ(r.Get("nModified")->num, 1);
  // All sends no lsid, so it reads outside the transaction and must not see the documents.
  EXPECT_EQ(All("t"), "[]");  // not committed yet
  r = Run(D({{"commitTransaction", I(1)},
             {"lsid", lsid},
             {"txnNumber", Value::Int64(1)},
             {"autocommit", Value::Bool(false)}}),
          "admin");
  EXPECT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
  EXPECT_EQ(All("t"), "[ { _id: 1, v: 3 }, { _id: 2, v: 2 } ]");
}

TEST_F(WriteRules, UpdatesTheSyncsBookkeepingSends) {
  Value key = Obj({{"db", S("x")}, {"coll", S("y")}, {"index", S("a_1")}});
  // On a missing document both operators start fresh: $inc counts from 0 to 1 and $max simply sets
  // its field.
  Value bump = Obj({{"$inc", Obj({{"counter", I(1)}})}, {"$max", Obj({{"last", Ts(20, 1)}})}});
  // An upsert keyed by an embedded document takes that document as its _id.
  Document r = Update("b", Obj({{"_id", key}}), bump, {}, true);
  ASSERT_EQ(r.Get("upserted")->Items().size(), 1u) << ToDebugString(r);
  EXPECT_EQ(
      ToDebugString(One("b", key)),
      "{ _id: { db: \"x\", coll: \"y\", index: \"a_1\" }, counter: 1, last: Timestamp(20, 1) }");
  // $max keeps the later timestamp: an earlier one (even with a larger increment) is ignored.
  Update("b", Obj({{"_id", key}}),
         Obj({{"$inc", Obj({{"counter", I(1)}})}, {"$max", Obj({{"last", Ts(19, 7)}})}}));
  // The second counts decide here: (20, 2) is later than the stored (20, 1) and replaces it. $min
  // sets "first" because the field does not exist yet.
  Update("b", Obj({{"_id", key}}),
         Obj({{"$max", Obj({{"last", Ts(20, 2)}})}, {"$min", Obj({{"first", Ts(1, 1)}})}}));
  EXPECT_EQ(
      ToDebugString(One("b", key)),
      "{ _id: { db: \"x\", coll: \"y\", index: \"a_1\" }, counter: 2, last: Timestamp(20, 2), "
      "first: Timestamp(1, 1) }");
  // An update of many on a dotted _id path, and $unset with an empty string.
  Value other = Obj({{"db", S("x")}, {"coll", S("z")}, {"index", S("b_1")}});
  Update("b", Obj({{"_id", other}}), Obj({{"$set", Obj({{"opts", I(1)}})}}), {}, true);
  Update("b", Obj({{"_id", Obj({{"db", S("q")}})}}), Obj({{"$set", Obj({{"opts", I(1)}})}}), {},
         true);
  // Matches key and other, whose db is "x", but not the document with db "q". key has no opts to
  // unset, yet setting done still counts it as modified, so both numbers are 2.
  r = Run(D({{"update", S("b")},
             {"updates", Arr({Obj({{"q", Obj({{"_id.db", S("x")}})},
                                   {"u", Obj({{"$set", Obj({{"done", True()}})},
                                              {"$unset", Obj({{"opts", S("")}})}})},
                                   {"multi", True()}})})}}));
  EXPECT_EQ(r.Get("n")->num, 2) << ToDebugString(r);
  EXPECT_EQ(r.Get("nModified")->num, 2);
  EXPECT_EQ(ToDebugString(One("b", other)),
            "{ _id: { db: \"x\", coll: \"z\", index: \"b_1\" }, done: true }");
  // The document with db "q" keeps its opts, which shows that the dotted path filtered on the
  // embedded field.
  EXPECT_EQ(One("b", Obj({{"db", S("q")}})).Get("opts")->num, 1);
}

}  // namespace write_rules_test
}  // namespace testcluster
