/*
 * Applies change events through doApplyWriteOp and checks both the commands that reach the
 * destination and the documents left there. A test makes an event with CRUDEvent, converts it with
 * ParsedEventToWriteOp, applies it, and then reads the recorded commands through Sent or the
 * recorder and the stored documents through Docs. Recorded commands pile up over successive
 * applies, so a test either clears the recorder or counts on the order of its own calls. The last
 * test swaps the destination for a scripted server, to give replies that lack a count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/crud_fixture_for_test.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/scripted_server_for_test.h"
#include "shared/logger/user_data.h"

// Tables and option records name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace crud_write_commands_test {

namespace bson = quarro::bson;
using quarrogo::uuid::UUID;
using testing::CRUDApplierFixture;
using testing::CRUDEvent;
using testing::Json;

// Expected documents go through BSON bytes before becoming JSON, so numbers take the typed form
// that recorded commands show: an int 1 turns into {"$numberInt":"1"}, not a bare 1.
Json J(const bson::D& d) { return testing::ToJson(testing::RawDoc(d).bytes()); }

// Holds the setup and command summaries the tests share. Tests call Start themselves and stop if
// it fails, since later steps use the applier and destination it prepares.
class CRUDWriteCommands : public CRUDApplierFixture {
 protected:
  // The texts below show document keys, which only a run that may log user data shows.
  void SetUp() override { shared::logger::SetCanLogUserDataForTest(true); }
  void TearDown() override {
    // A test's handler captures that test's local string by reference, so it has to be removed
    // before anything later can call it.
    invariant::SetFatalFuncForTest(nullptr);
    // FailuresAreWrapped turns this off midway, and TearDown also runs after a failed ASSERT, so
    // the setting does not leak into other tests.
    shared::logger::SetCanLogUserDataForTest(true);
    CRUDApplierFixture::TearDown();
  }

  // app.<coll> on the destination (capped when asked) holding docs; its UUID.
  UUID Collection(const std::string& coll, bool capped, const std::vector<bson::D>& docs) {
    bson::D create{{"create", coll}};
    if (capped) {
      create.push_back({"capped", true});
      create.push_back({"size", int32_t{100000}});
    }
    Run(dst_, "app", create);
    // The create command alone gives the collection its UUID, so a case with no starting documents
    // needs no insert.
    if (!docs.empty()) Insert(dst_, "app", coll, docs);
    return UUIDOf(dst_, "app", coll);
  }

  // Each sent command named name: "key+c" for a filter on the document key, which carries the
  // simple collation, "id" for the _id filter, which carries none; "+u" for an upsert.
  std::vector<std::string> Shapes(const std::string& name, const Json& doc_key) {
    // The array field follows the command's name; a name other than "update" is read as a delete.
    const std::string list = name == "update" ? "updates" : "deletes";
    std::vector<std::string> out;
    for (const Json& cmd : Sent(dst_, name)) {
      // Looks at the first statement of the command; further ones would go unnoticed here.
      const Json& stmt = cmd[list][0];
      std::string s;
      // The collation decides which filter is expected. With the key {_id: 1} both filters are the
      // same document, so the collation is what tells "key+c" from "id"; with {_id: 1, sk: "a"}
      // the filters differ too.
      if (stmt.contains("collation")) {
        EXPECT_EQ(stmt["collation"], Json::parse(R"({"locale":"simple"})"));
        EXPECT_EQ(stmt["q"], doc_key);
        s = "key+c";
      } else {
        EXPECT_EQ(stmt["q"], Json::object({{"_id", doc_key["_id"]}}));
        s = "id";
      }
      // Delete statements have no upsert field, so a missing one counts as false.
      if (stmt.value("upsert", false)) s += "+u";
      out.push_back(s);
    }
    return out;
  }
};

// One table over operation, key shape, capped, upsert and destination state: the commands sent
// and the destination afterwards.
TEST_F(CRUDWriteCommands, CommandsAndOutcomes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // This key and the next one differ in how they can miss. A document stored with sk "old" matches
  // _id 1 but not the two-field key, which is what drives the fallbacks to the _id filter.
  const bson::D id_key{{"_id", 1}};
  const bson::D sk_key{{"_id", 1}, {"sk", "a"}};
  // One row of the table. Fields left out of a row mean an uncapped, empty collection, no refetch,
  // and no commands of that kind expected. The update and delete lists are in the order sent.
  struct Case {
    std::string name;
    std::string op;
    bson::D key;
    bool capped = false;
    // Empty leaves the op's ApplyAsUpsert as the conversion set it; true or false overrides it.
    std::optional<bool> upsert;
    bool for_refetch = false;
    std::vector<bson::D> before;
    std::optional<bson::D> full;
    std::optional<bson::D> diff;
    size_t inserts = 0;
    std::vector<std::string> updates;
    std::vector<std::string> deletes;
    // No row leaves more than one document, so the comparison does not depend on the order in
    // which documents are read back.
    std::vector<bson::D> after;
  };
  // A replace shows the fallback best. With sk "old" stored and "a" in the key, the keyed update
  // matches nothing; without upsert the applier then deletes by _id and inserts, because the old
  // document still holds _id 1 and would make the insert a duplicate. With upsert the single
  // update does the insert itself. On a capped collection a replace that misses stops there, while
  // a duplicate insert takes two inserts with a delete by _id between them.
  const std::vector<Case> cases = {
      {.name = "insert",
       .op = "insert",
       .key = id_key,
       .full = bson::D{{"_id", 1}, {"v", 2}},
       .inserts = 1,
       .after = {{{"_id", 1}, {"v", 2}}}},
      {.name = "replace on an _id-only key sends no update",
       .op = "replace",
       .key = id_key,
       .upsert = false,
       .before = {{{"_id", 1}, {"v", 1}}},
       .full = bson::D{{"_id", 1}, {"v", 2}},
       .inserts = 1,
       .deletes = {"id"},
       .after = {{{"_id", 1}, {"v", 2}}}},
      {.name = "replace on a matching shard key writes once",
       .op = "replace",
       .key = sk_key,
       .upsert = false,
       .before = {{{"_id", 1}, {"sk", "a"}, {"v", 1}}},
       .full = bson::D{{"_id", 1}, {"sk", "a"}, {"v", 2}},
       .updates = {"key+c"},
       .after = {{{"_id", 1}, {"sk", "a"}, {"v", 2}}}},
      {.name = "replace on a missing shard key without upsert deletes and inserts by _id",
       .op = "replace",
       .key = sk_key,
       .upsert = false,
       .before = {{{"_id", 1}, {"sk", "old"}, {"v", 1}}},
       .full = bson::D{{"_id", 1}, {"sk", "a"}, {"v", 2}},
       .inserts = 1,
       .updates = {"key+c"},
       .deletes = {"id"},
       .after = {{{"_id", 1}, {"sk", "a"}, {"v", 2}}}},
      {.name = "replace on a missing shard key with upsert inserts in the one update",
       .op = "replace",
       .key = sk_key,
       .upsert = true,
       .full = bson::D{{"_id", 1}, {"sk", "a"}, {"v", 2}},
       .updates = {"key+c+u"},
       .after = {{{"_id", 1}, {"sk", "a"}, {"v", 2}}}},
      {.name = "capped replace matching nothing succeeds unchanged",
       .op = "replace",
       .key = id_key,
       .capped = true,
       .upsert = false,
       .before = {{{"_id", 2}, {"v", 1}}},
       .full = bson::D{{"_id", 1}, {"v", 2}},
       .updates = {"key+c"},
       .after = {{{"_id", 2}, {"v", 1}}}},
      {.name = "capped duplicate insert deletes by _id and inserts again",
       .op = "insert",
       .key = id_key,
       .capped = true,
       .before = {{{"_id", 1}, {"v", 1}}},
       .full = bson::D{{"_id", 1}, {"v", 2}},
       .inserts = 2,
       .deletes = {"id"},
       .after = {{{"_id", 1}, {"v", 2}}}},
      {.name = "update missing on the shard key is retried on _id without collation",
       .op = "update",
       .key = sk_key,
       .before = {{{"_id", 1}, {"sk", "old"}, {"v", 1}}},
       .diff = bson::D{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}},
       .updates = {"key+c", "id"},
       .after = {{{"_id", 1}, {"sk", "old"}, {"v", 2}}}},
      {.name = "update of an absent document changes nothing",
       .op = "update",
       .key = id_key,
       .diff = bson::D{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}},
       .updates = {"id"},
       .after = {}},
      {.name = "delete missing on the shard key is not retried without a refetch",
       .op = "delete",
       .key = sk_key,
       .before = {{{"_id", 1}, {"sk", "old"}}},
       .deletes = {"key+c"},
       .after = {{{"_id", 1}, {"sk", "old"}}}},
      {.name = "delete missing on the shard key after a refetch is retried on _id",
       .op = "delete",
       .key = sk_key,
       .for_refetch = true,
       .before = {{{"_id", 1}, {"sk", "old"}}},
       .deletes = {"key+c", "id"},
       .after = {}},
      {.name = "delete on an _id-only key",
       .op = "delete",
       .key = id_key,
       .before = {{{"_id", 1}}, {{"_id", 2}}},
       .deletes = {"id"},
       .after = {{{"_id", 2}}}},
      {.name = "delete of an absent document",
       .op = "delete",
       .key = id_key,
       .deletes = {"id"},
       .after = {}},
  };
  // Gives each row its own collection, c0, c1 and so on, so documents and the capped option do not
  // carry over between rows.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string coll = "c" + std::to_string(n++);
    const UUID dst = Collection(coll, c.capped, c.before);
    auto ev = CRUDEvent(c.op, "app", coll, dst, c.key, c.full, c.diff);
    // Set before the conversion, so that the op is made from an event already marked as capped.
    ev->ForCappedColl = c.capped;
    auto op = writeop::ParsedEventToWriteOp(ev);
    if (c.upsert) op->ApplyAsUpsert = c.upsert;
    // Drops the commands of earlier rows; otherwise the counts and shapes below would include
    // them.
    dst_.recorder.Clear();
    LabeledError err = applier_->doApplyWriteOp(ctx_, DstDB(), *op, coll, c.for_refetch, dst);
    // A miss, such as an update of an absent document, counts as success. An error here ends the
    // whole test, so later rows do not run.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Sent(dst_, "insert").size(), c.inserts);
    // Compares whole lists, so an extra retry, a missing one or a changed order fails, as does a
    // command of a kind the row leaves out.
    EXPECT_EQ(Shapes("update", J(c.key)), c.updates);
    EXPECT_EQ(Shapes("delete", J(c.key)), c.deletes);
    std::vector<Json> want;
    for (const bson::D& d : c.after) want.push_back(J(d));
    EXPECT_EQ(Docs(dst_, "app", coll), want);
  }
}

// The commands' fields in order, with the bypass flags, the collection UUID and the event's own
// document bytes.
TEST_F(CRUDWriteCommands, CommandShapes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The four ops run in turn on this document: v goes from 1 to 2 by the update and to 3 by the
  // replace, _id 2 is inserted, and _id 1 is deleted. The delete comes last because the update and
  // replace must match; a miss would send fallback commands and upset the counts below.
  const UUID dst = Collection("c", false, {{{"_id", 1}, {"sk", "a"}, {"v", 1}}});
  const bson::D key{{"_id", 1}, {"sk", "a"}};
  auto upd = writeop::ParsedEventToWriteOp(
      CRUDEvent("update", "app", "c", dst, key, std::nullopt,
                bson::D{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}}));
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *upd, "c", false, dst));
  auto rep = writeop::ParsedEventToWriteOp(CRUDEvent(
      "replace", "app", "c", dst, key, bson::D{{"_id", 1}, {"sk", "a"}, {"v", 3}}, std::nullopt));
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *rep, "c", false, dst));
  auto ins = writeop::ParsedEventToWriteOp(
      CRUDEvent("insert", "app", "c", dst, {{"_id", 2}}, bson::D{{"_id", 2}}, std::nullopt));
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *ins, "c", false, dst));
  auto del = writeop::ParsedEventToWriteOp(
      CRUDEvent("delete", "app", "c", dst, key, std::nullopt, std::nullopt));
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *del, "c", false, dst));

  // Lists field names in the order the JSON object yields them. The expected lists are not
  // alphabetical, so the checks rely on that order being the one sent.
  auto keys = [](const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  const std::vector<Json> updates = Sent(dst_, "update");
  // One update from the diff and one from the replace, in that order; a third would mean that one
  // of them missed and was retried.
  ASSERT_EQ(updates.size(), 2u);
  for (const Json& u : updates) {
    const std::vector<std::string> k = keys(u);
    // Guards the begin() + 4 below from running past the end of a shorter list.
    ASSERT_GE(k.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 4),
              (std::vector<std::string>{"update", "updates", "bypassDocumentValidation",
                                        "bypassEmptyTsReplacement"}));
    EXPECT_TRUE(u["bypassDocumentValidation"].get<bool>());
    EXPECT_TRUE(u["bypassEmptyTsReplacement"].get<bool>());
    // Checked for presence alone, since its place after the first four fields is left open.
    EXPECT_TRUE(u.contains("collectionUUID"));
    EXPECT_EQ(keys(u["updates"][0]),
              (std::vector<std::string>{"q", "u", "multi", "upsert", "collation"}));
  }
  // The diff travels as a one-stage pipeline, with the event's $v and diff unchanged inside
  // oplogUpdate.
  EXPECT_EQ(
      updates[0]["updates"][0]["u"],
      Json::parse(
          R"([{"$_internalApplyOplogUpdate":{"oplogUpdate":{"$v":{"$numberInt":"2"},"diff":{"u":{"v":{"$numberInt":"2"}}}}}}])"));
  // The replacement is also a pipeline stage. $literal makes the server take the document's values
  // as they are rather than evaluate them as expressions.
  EXPECT_EQ(updates[1]["updates"][0]["u"][0]["$replaceWith"]["$literal"],
            J({{"_id", 1}, {"sk", "a"}, {"v", 3}}));
  const std::vector<Json> inserts = Sent(dst_, "insert");
  // Just the insert event's own command: the replace found its document and did not fall back to a
  // delete and insert.
  ASSERT_EQ(inserts.size(), 1u);
  const std::vector<std::string> insert_keys = keys(inserts[0]);
  ASSERT_GE(insert_keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(insert_keys.begin(), insert_keys.begin() + 4),
            (std::vector<std::string>{"insert", "documents", "bypassDocumentValidation",
                                      "bypassEmptyTsReplacement"}));
  EXPECT_EQ(inserts[0]["documents"], Json::array({J({{"_id", 2}})}));
  EXPECT_TRUE(inserts[0].contains("collectionUUID"));
  const std::vector<Json> deletes = Sent(dst_, "delete");
  ASSERT_EQ(deletes.size(), 1u);
  // This delete has the two-field key, so it carries the collation; a delete by _id has none.
  EXPECT_EQ(keys(deletes[0]["deletes"][0]), (std::vector<std::string>{"q", "limit", "collation"}));
  EXPECT_FALSE(deletes[0].contains("bypassDocumentValidation"));
  EXPECT_EQ(Docs(dst_, "app", "c"), std::vector<Json>{J({{"_id", 2}})});
}

// The elements of doc's first n elements (all when n is 0), as sent.
std::vector<uint8_t> LeadingElements(std::span<const uint8_t> doc, size_t n = 0) {
  // Takes the elements without the document's length prefix and closing zero byte. Both belong to
  // the whole document, and the length changes once the client library appends fields.
  auto elements = quarro::bsoncore::Document(doc).Elements();
  // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
  // here and an empty result returned below.
  EXPECT_TRUE(elements.has_value());
  std::vector<uint8_t> out;
  if (!elements) return out;
  for (size_t i = 0; i < elements->size() && (n == 0 || i < n); ++i) {
    const std::span<const uint8_t> e = (*elements)[i].bytes();
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// The insert and delete commands, encoded from the event's bytes, are byte for byte the documents
// they stand for, before the fields the client library adds.
TEST_F(CRUDWriteCommands, EncodedCommandsAreTheirDocumentForms) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID dst = Collection("c", false, {{{"_id", 1}, {"sk", "a"}}});
  // Mixes a string, a 64-bit integer, a double and a nested document, so the byte comparison
  // covers several BSON types.
  const bson::D full{{"_id", 2}, {"s", "text"}, {"n", int64_t{7}}, {"d", bson::D{{"x", 1.5}}}};
  auto ins = writeop::ParsedEventToWriteOp(
      CRUDEvent("insert", "app", "c", dst, {{"_id", 2}}, full, std::nullopt));
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *ins, "c", false, dst));
  auto by_key = writeop::ParsedEventToWriteOp(
      CRUDEvent("delete", "app", "c", dst, {{"_id", 1}, {"sk", "a"}}, std::nullopt, std::nullopt));
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *by_key, "c", false, dst));
  // Removes the document inserted above. Its key is just _id, which selects the second of the two
  // delete forms.
  auto by_id = writeop::ParsedEventToWriteOp(
      CRUDEvent("delete", "app", "c", dst, {{"_id", 2}}, std::nullopt, std::nullopt));
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *by_id, "c", false, dst));

  const bson::D insert{{"insert", "c"},
                       {"documents", bson::A{full}},
                       {"bypassDocumentValidation", true},
                       {"bypassEmptyTsReplacement", true}};
  // Delete by document key: limit 1 and the simple collation. The form by _id below has limit 0
  // and no collation. The number types matter, because the type is part of an element's bytes and
  // a 64-bit limit would not compare equal.
  const bson::D delete_by_key{
      {"delete", "c"},
      {"deletes", bson::A{bson::D{{"q", bson::D{{"_id", 1}, {"sk", "a"}}},
                                  {"limit", int32_t{1}},
                                  {"collation", bson::D{{"locale", "simple"}}}}}}};
  const bson::D delete_by_id{
      {"delete", "c"},
      {"deletes", bson::A{bson::D{{"q", bson::D{{"_id", 2}}}, {"limit", int32_t{0}}}}}};
  // Returns the raw command bytes rather than JSON, since the comparison below is on the encoding
  // itself.
  const auto sent = [&](const std::string& name) {
    std::vector<std::vector<uint8_t>> out;
    for (const quarro::testing::Sent& c : dst_.recorder.Named(name)) out.push_back(c.command);
    return out;
  };
  const std::vector<std::vector<uint8_t>> inserts = sent("insert");
  const std::vector<std::vector<uint8_t>> deletes = sent("delete");
  ASSERT_EQ(inserts.size(), 1u);
  ASSERT_EQ(deletes.size(), 2u);
  // Holds references, not copies; the vectors and forms they point to are locals that outlive the
  // loop.
  const struct {
    const char* name;
    const std::vector<uint8_t>& command;
    const bson::D& form;
  } cases[] = {{"insert", inserts[0], insert},
               {"delete by document key", deletes[0], delete_by_key},
               {"delete by _id", deletes[1], delete_by_id}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> form = LeadingElements(testing::RawDoc(c.form).bytes());
    // The form's field count sets how much of the command is compared: the first four elements for
    // the insert and the first two for each delete. Fields added after those are ignored.
    EXPECT_EQ(LeadingElements(c.command, c.form.size()), form);
  }
}

// A failure leaves doApplyWriteOp as an event application error naming the applier, the type and
// the cluster time, with the destination's database, collection and UUID; the server's code stays
// in the chain, and a duplicate field name adds its explanation.
TEST_F(CRUDWriteCommands, FailuresAreWrapped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID dst = Collection("c", false, {{{"_id", 1}, {"v", 1}}});
  // The _id is already taken. On an uncapped collection this is returned as an error, unlike the
  // capped row in the table above, where the applier deletes and inserts again.
  auto ins = writeop::ParsedEventToWriteOp(
      CRUDEvent("insert", "app", "c", dst, {{"_id", 1}}, bson::D{{"_id", 1}}, std::nullopt));
  LabeledError dup = applier_->doApplyWriteOp(ctx_, DstDB(), *ins, "c", false, dst);
  ASSERT_TRUE(dup);
  // The code must stay findable through the added wrapping, because callers tell error kinds apart
  // by it and not by the text.
  EXPECT_TRUE(quarro::IsDuplicateKeyError(dup)) << dup.Message();
  EXPECT_TRUE(dup.Message().starts_with(
      "Change Event Applier 0 (CRUD) failed to apply `insert` event (cluster time: {T:100 I:1}"))
      << dup.Message();
  EXPECT_NE(dup.Message().find("failed to insert document into collection"), std::string::npos);
  EXPECT_EQ(dup.ClientType(), "destination");
  EXPECT_EQ(dup.Database(), "app");
  EXPECT_EQ(dup.Collection(), "c");
  EXPECT_EQ(dup.CollectionUUID(), dst.String());

  // Scripts the server's refusal, so the diff applied below need not contain a duplicate name
  // itself.
  FailCommand(dst_, "update", 1,
              {{"errorCode", int32_t{2}}, {"errmsg", "Document already has a field named 'a'"}});
  auto upd = writeop::ParsedEventToWriteOp(
      CRUDEvent("update", "app", "c", dst, {{"_id", 1}}, std::nullopt,
                bson::D{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}}));
  LabeledError field = applier_->doApplyWriteOp(ctx_, DstDB(), *upd, "c", false, dst);
  ASSERT_TRUE(field);
  // The parts read from the outside in: which filter was used, the key as typed JSON, then the
  // explanation. The key has just _id, so the message names the _id query.
  EXPECT_NE(field.Message().find("failed to update document when querying on the _id field: failed "
                                 "to update document on destination, key: `{\"_id\":{\"$numberInt\""
                                 ":\"1\"}}`: QuarroDB does not support duplicate field names seen "
                                 "in this document from source cluster"),
            std::string::npos)
      << field.Message();

  // Without user data the key is not in the text.
  shared::logger::SetCanLogUserDataForTest(false);
  // The failure is set up again for the second apply of the same op. TearDown switches user data
  // back on.
  FailCommand(dst_, "update", 1, {{"errorCode", int32_t{2}}});
  LabeledError redacted = applier_->doApplyWriteOp(ctx_, DstDB(), *upd, "c", false, dst);
  ASSERT_TRUE(redacted);
  EXPECT_NE(redacted.Message().find("key: `<redacted>`"), std::string::npos) << redacted.Message();
}

// An update op with an empty diff list must be stopped before a command is sent.
TEST_F(CRUDWriteCommands, UpdateWithoutDiffsIsAnInvariant) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID dst = Collection("c", false, {});
  std::string fatal;
  // This handler records the message and returns, so control comes back to doApplyWriteOp, which
  // must still report an error.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal = std::string(msg); });
  auto upd = writeop::ParsedEventToWriteOp(
      CRUDEvent("update", "app", "c", dst, {{"_id", 1}}, std::nullopt, bson::D{}));
  // Emptied on the finished op, whatever the conversion made of the event's empty diff document.
  upd->UpdateDiff.clear();
  EXPECT_TRUE(applier_->doApplyWriteOp(ctx_, DstDB(), *upd, "c", false, dst));
  EXPECT_NE(fatal.find("update op diffs have to be non-empty"), std::string::npos) << fatal;
  EXPECT_TRUE(Sent(dst_, "update").empty());
}

// A reply without n fails with its length and at most 256 of its bytes.
TEST_F(CRUDWriteCommands, ReplyWithoutCount) {
  ASSERT_NO_FATAL_FAILURE(Start());
  using Bytes = std::vector<uint8_t>;
  // Longer than the 256 bytes that may be quoted, so a cut is visible in the message.
  std::string pad(400, 'x');
  Bytes reply = *bson::Marshal(bson::D{{"ok", 1.0}, {"pad", pad}});
  // Answers updates and deletes with the reply that has no n, and other commands with a plain ok,
  // so the client can still work. It captures reply by reference, so reply is declared first and
  // outlives the server.
  auto server = quarro::testing::ScriptedServer::New([&](const std::string& name, const Bytes&) {
    if (name == "update" || name == "delete") return reply;
    return *bson::Marshal(bson::D{{"ok", 1.0}});
  });
  auto co = util::dbtypes::testing::SyncOptions("quarrodb://127.0.0.1:1/", "majority");
  co->Deployment = server;
  // Keeps the client library from sending a write a second time by itself.
  co->SetRetryWrites(false);
  auto lib = quarro::Client::Connect({co});
  ASSERT_TRUE(lib.has_value());
  const quarrogo::versions::ServerVersion v{8, 0};
  auto scripted = util::dbtypes::NewDestinationClient(
      {*lib, co, v, util::dbtypes::CreatePerClientVersionFlags(v), {}});
  // Left at its default value; the scripted server answers by command name and does not look at
  // the command's content.
  const UUID dst;
  struct Case {
    std::string op;
    std::optional<bson::D> diff;
    std::string what;
  };
  for (const Case& c : std::vector<Case>{
           {"update", bson::D{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 1}}}}}}, "update"},
           {"delete", std::nullopt, "delete"}}) {
    SCOPED_TRACE(c.op);
    auto op = writeop::ParsedEventToWriteOp(
        CRUDEvent(c.op, "app", "c", dst, {{"_id", 1}}, std::nullopt, c.diff));
    // The fixture's applier is kept; passing the scripted database instead of DstDB() is what
    // sends the write to the scripted server.
    LabeledError err =
        applier_->doApplyWriteOp(ctx_, scripted->Database("app"), *op, "c", false, dst);
    ASSERT_TRUE(err);
    // The length is that of the full reply, not of the quoted part: 4 for the prefix, 12 for ok,
    // 410 for pad and 1 for the closing byte, 427 in all.
    const std::string want =
        "failed to parse " + c.what + " result (len=" + std::to_string(reply.size()) + "): \"";
    const size_t at = err.Message().find(want);
    ASSERT_NE(at, std::string::npos) << err.Message();
    // The quoted bytes stop before the padding's end.
    EXPECT_EQ(err.Message().find(std::string(300, 'x')), std::string::npos);
    // In the reply 25 bytes come before the padding, so a cut after the first 256 bytes leaves 231
    // of the 400 x's: more than the 200 wanted here, fewer than the 300 ruled out above.
    EXPECT_NE(err.Message().find(std::string(200, 'x')), std::string::npos);
  }
  (void)(*lib)->Disconnect(base::Context());
}

}  // namespace crud_write_commands_test
}  // namespace tandry::cea
