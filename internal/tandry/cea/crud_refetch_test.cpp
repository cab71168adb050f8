/*
 * Exercises the applier's refetch road against a source and a destination: deciding whether an
 * event needs its document read again, reading it, revising the write op and recording the time of
 * the read. Each test calls Start first; those that need data then create collections and put the
 * returned UUIDs into events, since the read finds its collection by UUID. Apart from the decision
 * table, the tests hand a write op to MaybeRefetchAndUpdateWriteOp, which changes the op and the
 * event it shares in place. The checks then look at that same event, the commands sent, the log,
 * the counts and the error text.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/crud_fixture_for_test.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "shared/logger/user_data.h"

// Tables and option records name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace crud_refetch_test {

namespace bson = quarro::bson;
using quarrogo::uuid::UUID;
using testing::CRUDApplierFixture;
using testing::CRUDEvent;
using testing::Json;

// Puts an expected document through the same BSON and JSON steps as the documents read back, so
// that both sides spell their values alike and can be compared directly.
Json JD(const bson::D& d) { return testing::ToJson(testing::RawDoc(d).bytes()); }

// DocID stays unset here, so use this entry only where its time, flag or collection matters.
// newLastWriteEntryFromRefetch takes the id for a new entry from the event, not from the entry
// passed in.
LastWriteEntry EntryAt(const UUID& uuid, bson::Timestamp ts, bool refetch = false) {
  LastWriteEntry e;
  auto key = std::make_shared<LastWriteKey>();
  key->CollUUID = uuid;
  e.Key = std::move(key);
  e.TsOfLastApply = ts;
  e.LastApplyWasRefetch = refetch;
  return e;
}

// The two sides are filled separately, so a test can hold different versions of one document on
// the source and the destination.
class DocumentRefetch : public CRUDApplierFixture {
 protected:
  // Some texts below show document keys, which only a run that may log user data shows.
  void SetUp() override { shared::logger::SetCanLogUserDataForTest(true); }
  // Two tests switch user data logging off and do not switch it back, so it is restored here,
  // where a test that stopped at a failed ASSERT also passes.
  void TearDown() override {
    shared::logger::SetCanLogUserDataForTest(true);
    CRUDApplierFixture::TearDown();
  }
  // app.<coll> on the source holding docs; its UUID.
  UUID Source(const std::string& coll, const std::vector<bson::D>& docs) {
    // The explicit create gives the collection a UUID even when docs is empty, which the test of a
    // vanished document depends on.
    Run(src_, "app", bson::D{{"create", coll}});
    if (!docs.empty()) Insert(src_, "app", coll, docs);
    return UUIDOf(src_, "app", coll);
  }
  // Returns the destination's own UUID. Events carry the source's; this one goes to doApplyWriteOp
  // as its last argument.
  UUID Destination(const std::string& coll, const std::vector<bson::D>& docs) {
    Run(dst_, "app", bson::D{{"create", coll}});
    if (!docs.empty()) Insert(dst_, "app", coll, docs);
    return UUIDOf(dst_, "app", coll);
  }
};

// The decision, first rule wins, each refetch counted under its reason.
TEST_F(DocumentRefetch, Decisions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID u;
  const bson::D key{{"_id", 1}};
  const bson::D doc{{"_id", 1}, {"v", 1}};
  const bson::D diff{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 1}}}}}};
  // The time of the event in every case. Seconds are compared before increments: {100,6} is later
  // than {100,5}, while {100,4} and {99,9} are earlier, the last one although its increment 9 is
  // above 5.
  const bson::Timestamp ts{100, 5};
  struct Case {
    std::string name;
    std::string op;
    std::optional<bson::D> full;
    // Unset means the event came without a description, which forces a refetch; an empty document
    // means it came with nothing to change, which does not.
    std::optional<bson::D> diff;
    std::optional<bson::Timestamp> entry;
    bool prev_failed;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a failed attempt wins over everything", "insert", std::nullopt, std::nullopt,
       bson::Timestamp{200, 1}, true, "prevTxnFailed"},
      {"insert without its document", "insert", std::nullopt, std::nullopt, std::nullopt, false,
       "missingCriticalField"},
      {"replace without its document", "replace", std::nullopt, std::nullopt, std::nullopt, false,
       "missingCriticalField"},
      {"update without its description", "update", std::nullopt, std::nullopt, std::nullopt, false,
       "missingCriticalField"},
      {"update with an empty description is complete", "update", std::nullopt, bson::D{},
       std::nullopt, false, "UNKNOWN"},
      {"delete with no entry", "delete", std::nullopt, std::nullopt, std::nullopt, false,
       "UNKNOWN"},
      {"insert at the entry's time", "insert", doc, std::nullopt, ts, false, "outOfOrder"},
      {"delete at the entry's time", "delete", std::nullopt, std::nullopt, ts, false, "outOfOrder"},
      {"update older than the entry", "update", std::nullopt, diff, bson::Timestamp{100, 6}, false,
       "outOfOrder"},
      {"replace one increment after the entry", "replace", doc, std::nullopt,
       bson::Timestamp{100, 4}, false, "UNKNOWN"},
      {"update later by seconds", "update", std::nullopt, diff, bson::Timestamp{99, 9}, false,
       "UNKNOWN"},
  };
  // Built up from the table as it runs: one prevTxnFailed, three missingCriticalField and three
  // outOfOrder. The four UNKNOWN cases add nothing.
  std::map<std::string, int64_t> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op =
        writeop::ParsedEventToWriteOp(CRUDEvent(c.op, "app", "c", u, key, c.full, c.diff, ts));
    std::optional<LastWriteEntry> entry;
    if (c.entry) entry = EntryAt(u, *c.entry);
    auto [refetch, reason] =
        applier_->shouldRefetch(ctx_, *op, entry ? &*entry : nullptr, c.prev_failed);
    EXPECT_EQ(reason, c.reason);
    // UNKNOWN is the reason that goes with no refetch, so the flag can be derived from the reason
    // column.
    EXPECT_EQ(refetch, c.reason != "UNKNOWN");
    if (refetch) ++want[c.reason];
  }
  // Whole maps are compared, so a count kept under UNKNOWN would fail here too.
  EXPECT_EQ(applier_->CurrentBatchRefetchStats(), want);
  EXPECT_EQ(log_->WithMessage("Refetching document from the source because the applier previously "
                              "failed to apply this event.")
                .size(),
            1u);
  // Of the three outOfOrder cases only "update older than the entry" has an entry at I:6. The
  // other two have theirs at I:5 and log a different text, hence exactly one match.
  const std::vector<Json> ooo = log_->WithMessage(
      "Refetching document from the source because the event's timestamp ({T:100 I:5}) is older "
      "than (or equal to) the timestamp of the last event applied for the document ({T:100 "
      "I:6}).");
  ASSERT_EQ(ooo.size(), 1u);
  EXPECT_EQ(ooo[0]["applier"], "Change Event Applier 0 (CRUD)");
  EXPECT_TRUE(ooo[0].contains("eventTs"));
  EXPECT_TRUE(ooo[0].contains("maybeTruncatedDocID"));
}

// A sharded document whose shard key changed is not found by its old key: the read by _id finds
// it, the key becomes the _id filter, and the write replaces the destination's document by delete
// and insert.
TEST_F(DocumentRefetch, ChangedShardKeyIsFoundByID) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Created before the refetch so that the duration recorded by it is there to collect at the end.
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  const UUID src = Source("c", {{{"_id", 1}, {"sk", "new"}, {"v", 2}}});
  const UUID dst = Destination("c", {{{"_id", 1}, {"sk", "old"}, {"v", 1}}});
  // The event's key still has the old shard key value, while the source document already has the
  // new one, so a filter on the full key matches nothing.
  auto ev = CRUDEvent("update", "app", "c", src, {{"_id", 1}, {"sk", "old"}}, std::nullopt,
                      bson::D{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}}, {100, 1});
  auto op = writeop::ParsedEventToWriteOp(ev);
  // The last argument says that an earlier attempt failed. The description is complete and there
  // is no stored entry, so this alone causes the refetch.
  auto [got, err] = applier_->MaybeRefetchAndUpdateWriteOp(ctx_, *op, nullptr, true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(got.has_value());
  // With no stored entry, the event's own time is the time of the read.
  EXPECT_EQ(got->RefetchTs(), (bson::Timestamp{100, 1}));
  EXPECT_EQ(got->refetchedSrcCollName, "c");
  // The read returns a whole document, so the update becomes a replace and its description is
  // emptied; applying the old diff on top would make no sense.
  EXPECT_EQ(ev->OpType, "replace");
  EXPECT_EQ(op->ApplyAsUpsert, std::optional<bool>(false));
  EXPECT_TRUE(op->UpdateDiff.empty());
  EXPECT_EQ(testing::ToJson(ev->DocKey.bytes()), JD({{"_id", 1}}));
  EXPECT_EQ(testing::ToJson(ev->FullDoc.bytes()), JD({{"_id", 1}, {"sk", "new"}, {"v", 2}}));

  const std::vector<Json> finds = Sent(src_, "find");
  ASSERT_EQ(finds.size(), 2u);
  std::vector<std::string> fields;
  for (auto it = finds[0].begin(); it != finds[0].end(); ++it) fields.push_back(it.key());
  // Guards the range below, which would run past the end of a shorter command.
  ASSERT_GE(fields.size(), 5u);
  // The order of the names counts here, not just their presence.
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 5),
            (std::vector<std::string>{"find", "filter", "readConcern", "limit", "collation"}));
  EXPECT_EQ(finds[0]["filter"], JD({{"_id", 1}, {"sk", "old"}}));
  EXPECT_EQ(finds[0]["readConcern"]["level"], "majority");
  EXPECT_EQ(finds[0]["readConcern"]["afterClusterTime"],
            Json::parse(R"({"$timestamp":{"t":100,"i":1}})"));
  EXPECT_TRUE(finds[0].contains("collectionUUID"));
  // The second read drops both the shard key and the collation.
  EXPECT_EQ(finds[1]["filter"], JD({{"_id", 1}}));
  EXPECT_FALSE(finds[1].contains("collation"));
  EXPECT_EQ(log_->WithMessage("Optimized refetch returned no documents. Tandry will retry using "
                              "just the document ID.")
                .size(),
            1u);

  // The true tells doApplyWriteOp that the op was refetched, which selects delete and insert in
  // place of an update command.
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *op, "c", true, dst));
  EXPECT_TRUE(Sent(dst_, "update").empty());
  EXPECT_EQ(Docs(dst_, "app", "c"), std::vector<Json>{JD({{"_id", 1}, {"sk", "new"}, {"v", 2}})});

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  bool recorded = false;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name != "tandry_cea_crud_applier_refetch_duration") continue;
      for (const auto& p : m.histogram_points) {
        const std::string a = p.attributes.ToString();
        // Points of other applier groups may be in the same histogram, so only those of crud_2 are
        // checked.
        if (a.find("cea_group_id=crud_2") == std::string::npos) continue;
        EXPECT_NE(a.find("op=update"), std::string::npos) << a;  // the type before revision
        EXPECT_NE(a.find("reason=prevTxnFailed"), std::string::npos) << a;
        recorded = true;
      }
    }
  }
  // Without this flag the test would pass when no point matched and the checks in the loop never
  // ran.
  EXPECT_TRUE(recorded);
}

// A document gone from the source turns even an insert into a delete.
TEST_F(DocumentRefetch, NothingFoundMakesADelete) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID src = Source("c", {});
  // The second document shows that the delete made from the insert removes _id 1 only.
  const UUID dst = Destination("c", {{{"_id", 1}, {"v", 1}}, {{"_id", 2}}});
  // An insert without its full document is what triggers the refetch, under missingCriticalField.
  auto ev = CRUDEvent("insert", "app", "c", src, {{"_id", 1}}, std::nullopt, std::nullopt);
  auto op = writeop::ParsedEventToWriteOp(ev);
  auto [got, err] = applier_->MaybeRefetchAndUpdateWriteOp(ctx_, *op, nullptr, false);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ev->OpType, "delete");
  EXPECT_FALSE(op->ApplyAsUpsert.has_value());
  EXPECT_EQ(applier_->CurrentBatchRefetchStats().at("missingCriticalField"), 1);
  EXPECT_EQ(log_->WithMessage("No document was returned by the refetch. Converting the event to a "
                              "`delete` event.")
                .size(),
            1u);
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *op, "c", true, dst));
  EXPECT_EQ(Docs(dst_, "app", "c"), std::vector<Json>{JD({{"_id", 2}})});
}

// A stored time later than the event's is the read's time, and the refetch entry takes it; an
// entry later than the refetch time is refused, an equal one passes.
TEST_F(DocumentRefetch, LaterStoredTimeIsTheReadTime) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID src = Source("c", {{{"_id", 1}, {"v", 3}}});
  auto ev = CRUDEvent("update", "app", "c", src, {{"_id", 1}}, std::nullopt,
                      bson::D{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}}, {100, 1});
  auto op = writeop::ParsedEventToWriteOp(ev);
  // Later than the event's {100,1}, so the event counts as outOfOrder and the source must be read
  // at {200,5} or later. A read at {100,1} could return a state older than the one already
  // applied.
  const LastWriteEntry stored = EntryAt(src, {200, 5});
  auto [got, err] = applier_->MaybeRefetchAndUpdateWriteOp(ctx_, *op, &stored, false);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->RefetchTs(), (bson::Timestamp{200, 5}));
  EXPECT_EQ(applier_->CurrentBatchRefetchStats().at("outOfOrder"), 1);
  const std::vector<Json> finds = Sent(src_, "find");
  // One read is enough, because the filter on the full key already finds the document.
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["readConcern"]["afterClusterTime"],
            Json::parse(R"({"$timestamp":{"t":200,"i":5}})"));

  // The read time equals the stored time, {200,5} against {200,5}, which is the boundary that must
  // pass.
  auto [entry, eerr] = applier_->newLastWriteEntryFromRefetch(*ev, &stored, got->RefetchTs());
  ASSERT_FALSE(eerr);
  EXPECT_EQ(entry.TsOfLastApply, (bson::Timestamp{200, 5}));
  EXPECT_TRUE(entry.LastApplyWasRefetch);
  ASSERT_NE(entry.Key, nullptr);
  EXPECT_EQ(entry.Key->CollUUID, src);
  EXPECT_TRUE(entry.Key->DocID.Equal(ev->GetDocumentID()));

  // Switched off before the error is made, since the text is redacted when it is built.
  shared::logger::SetCanLogUserDataForTest(false);
  // One increment before the stored {200,5}, the nearest time that must be refused.
  auto [none, later] = applier_->newLastWriteEntryFromRefetch(*ev, &stored, {200, 4});
  ASSERT_TRUE(later);
  // Matched in two pieces, because the entry's text between them holds a UUID that differs from
  // run to run.
  EXPECT_NE(later.Message().find("Change Event Applier 0 (CRUD) cannot update the "
                                 "lastWriteEntry's ("),
            std::string::npos)
      << later.Message();
  EXPECT_NE(later.Message().find(") last applied timestamp ({T:200 I:5}) to an older refetch "
                                 "timestamp ({T:200 I:4})"),
            std::string::npos)
      << later.Message();
  EXPECT_NE(later.Message().find("<redacted>"), std::string::npos) << later.Message();
}

// The read follows a source collection renamed since the event; a dropped one gives no document
// and an empty name, and the op becomes a delete.
TEST_F(DocumentRefetch, RenamedAndDroppedSources) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID renamed = Source("before", {{{"_id", 1}, {"v", 9}}});
  Run(src_, "admin", bson::D{{"renameCollection", "app.before"}, {"to", "app.after"}});
  auto ev =
      CRUDEvent("replace", "app", "before", renamed, {{"_id", 1}}, std::nullopt, std::nullopt);
  // Calls the read directly, without the decision. The event still names "before", so only its
  // UUID can lead to the renamed collection.
  auto [doc, name, err] = applier_->RefetchDocument(ctx_, *ev, {100, 1});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(name, "after");
  EXPECT_EQ(testing::ToJson(doc->bytes()), JD({{"_id", 1}, {"v", 9}}));

  const UUID dropped = Source("gone", {{{"_id", 1}}});
  Run(src_, "app", bson::D{{"drop", "gone"}});
  auto gone = CRUDEvent("insert", "app", "gone", dropped, {{"_id", 1}}, std::nullopt, std::nullopt);
  auto op = writeop::ParsedEventToWriteOp(gone);
  auto [got, gerr] = applier_->MaybeRefetchAndUpdateWriteOp(ctx_, *op, nullptr, false);
  ASSERT_FALSE(gerr) << gerr.Message();
  ASSERT_TRUE(got.has_value());
  // applyWriteOp hands this name to the UUID map, and getUUIDEntryForEvent takes an empty source
  // name to mean a dropped collection.
  EXPECT_EQ(got->refetchedSrcCollName, "");
  EXPECT_EQ(gone->OpType, "delete");
}

// A source read that keeps failing is returned wrapped with the id (redacted without user data),
// the database and the collection; the op keeps its type.
TEST_F(DocumentRefetch, FailedReadLeavesTheOp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID src = Source("c", {{{"_id", 1}}});
  FailCommand(src_, "find", 0, {{"errorCode", int32_t{2}}});
  shared::logger::SetCanLogUserDataForTest(false);
  auto ev = CRUDEvent("insert", "app", "c", src, {{"_id", 1}}, std::nullopt, std::nullopt);
  auto op = writeop::ParsedEventToWriteOp(ev);
  auto [got, err] = applier_->MaybeRefetchAndUpdateWriteOp(ctx_, *op, nullptr, false);
  ASSERT_TRUE(err);
  EXPECT_FALSE(got.has_value());
  EXPECT_NE(err.Message().find("failed to refetch document from the source using _id (<redacted>)"),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("failed to execute find command for refetch"), std::string::npos);
  EXPECT_EQ(err.Database(), "app");
  // An unchanged type lets a later attempt decide again on the event as it came.
  EXPECT_EQ(ev->OpType, "insert");
  // Ends the failure set up by FailCommand, so that later finds on this source can succeed.
  Run(src_, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
}

}  // namespace crud_refetch_test
}  // namespace tandry::cea
