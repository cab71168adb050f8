// The resume document: its stored form against hand-written BSON, the counters, and the writes,
// the no-match diagnosis and the poll against the in-process test cluster.

#include "internal/tandry/resumedata/resume_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/manual_clock.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/errors.h"

namespace tandry::resumedata {
namespace resume_data_test {

using quarro::bson::Timestamp;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;
namespace tc = testcluster;

// Canonical extended JSON spells out the BSON type of 64-bit integers and timestamps, so a changed
// number type shows up as a text difference. A failed write is recorded as a test failure and
// yields an empty string, and the calling test carries on.
std::string Canonical(const ResumeData& rd) {
  base::Result<std::string> text = quarro::bson::MarshalExtJSON(rd, true, false);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The text is first turned into raw BSON and then decoded from those bytes, so the tests exercise
// the decoder that reads stored documents. Errors convert to true, hence EXPECT_FALSE for success.
ResumeData FromJson(const std::string& json) {
  std::vector<uint8_t> bytes;
  quarro::bson::Raw raw;
  EXPECT_FALSE(quarro::bson::UnmarshalExtJSON(json, true, raw));
  ResumeData rd;
  EXPECT_FALSE(quarro::bson::Unmarshal(raw.bytes(), rd));
  return rd;
}

TEST(ResumeDataDocument, StoredFormHasEveryKeyInOrderAndOmitsOnlyAnEmptyToken) {
  ResumeData rd = NewResumeData("coordinator", 2);
  // The comparison is on the whole text, so it pins key order as well as content. Counters that
  // were never created must come out as null and not as an empty document, while the empty phase
  // history is an empty array.
  EXPECT_EQ(Canonical(rd),
            R"({"resumeDataReversalCount":{"$numberLong":"1"},"_id":"coordinator",)"
            R"("syncPhase":"uninitialized","crudChangeStreamResumeInfo":[)"
            R"({"lastEventTs":null},{"lastEventTs":null}],)"
            R"("ddlChangeStreamResumeInfo":{"lastEventTs":null},"state":"IDLE",)"
            R"("directionMapping":{"source":"","destination":""},)"
            R"("crudEventsReceivedPerOpType":null,"ddlEventsReceivedPerOpType":null,)"
            R"("eventsReceivedPerCollAttrAndOpType":null,"phaseTransitions":[]})");

  // The insert count of 5,000,000,000 is above 2^32 (4,294,967,296), so it survives only if the
  // decoder keeps all 64 bits.
  ResumeData full = FromJson(
      R"({"resumeDataReversalCount":{"$numberLong":"3"},"_id":"shard0",)"
      R"("syncPhase":"collection copy","crudChangeStreamResumeInfo":[)"
      R"({"changeStreamResumeToken":{"_data":"82AB"},"lastEventTs":{"$timestamp":{"t":5,"i":2}}}],)"
      R"("ddlChangeStreamResumeInfo":{"lastEventTs":null},"state":"RUNNING",)"
      R"("directionMapping":{"source":"cluster1","destination":"cluster0"},)"
      R"("crudEventsReceivedPerOpType":{"insert":{"$numberLong":"5000000000"}},)"
      R"("ddlEventsReceivedPerOpType":null,)"
      R"("eventsReceivedPerCollAttrAndOpType":{"any":{"insert":{"$numberLong":"7"}}},)"
      R"("phaseTransitions":[{"phase":"collection copy","ts":{"$timestamp":{"t":9,"i":0}}}]})");
  EXPECT_EQ(full.ResumeDataReversalCount, 3);
  EXPECT_EQ(full.SyncPhase, phase::CollectionCopy);
  EXPECT_EQ(full.CurrentState, StateRunning);
  ASSERT_EQ(full.CRUDResumeInfo.size(), 1u);
  EXPECT_EQ(full.CRUDResumeInfo[0].LastEventTs, (Timestamp{5, 2}));
  EXPECT_EQ(full.DirectionMapping.String(), "source: cluster1, destination: cluster0");
  EXPECT_EQ(full.CRUDEventsReceivedPerOpType->at("insert"), 5'000'000'000);
  EXPECT_FALSE(full.DDLEventsReceivedPerOpType.has_value());
  ASSERT_EQ(full.PhaseTransitions.size(), 1u);
  EXPECT_EQ(full.PhaseTransitions[0].Ts, (Timestamp{9, 0}));
  // Written back byte for byte, the token included.
  quarro::bson::Raw raw;
  ASSERT_FALSE(quarro::bson::UnmarshalExtJSON(Canonical(full), true, raw));
  EXPECT_EQ(Canonical(FromJson(raw.String())), Canonical(full));
  // Both sides of the comparison above derive from the decoded document, so a token lost in
  // decoding would be missing from both and go unnoticed. Looking for it in the text closes that
  // gap.
  EXPECT_NE(Canonical(full).find(R"("changeStreamResumeToken":{"_data":"82AB"})"),
            std::string::npos);

  // Keys missing: their zero values, maps unset.
  ResumeData sparse = FromJson(R"({"_id":"x","state":"PAUSED"})");
  EXPECT_EQ(sparse.TandryID, "x");
  EXPECT_EQ(sparse.CurrentState, StatePaused);
  EXPECT_EQ(sparse.PhaseTransitions.size(), 0u);
  EXPECT_TRUE(sparse.CRUDResumeInfo.empty());
  EXPECT_FALSE(sparse.EventsReceivedPerCollAttrAndOpType.has_value());
  // The getter has to pass absence on rather than return an empty map, so that a caller can tell
  // "never counted" from "counted nothing".
  EXPECT_FALSE(sparse.GetEventsReceivedPerCollAttrAndOpType().has_value());
}

TEST(ResumeDataDocument, OldestAppliedTsIgnoresAbsentTimes) {
  struct Case {
    const char* name;
    std::optional<Timestamp> ddl;
    std::vector<std::optional<Timestamp>> crud;
    std::optional<Timestamp> want;
  };
  // In "seconds first", {6, 9} beats {7, 1} because 6 < 7, although its increment is larger. In
  // "then increment" all seconds are 7, so the increments 3, 2 and 4 decide and a CRUD stream wins
  // over the DDL one.
  const Case cases[] = {
      {"none", std::nullopt, {std::nullopt, std::nullopt}, std::nullopt},
      {"only ddl", Timestamp{7, 1}, {std::nullopt}, Timestamp{7, 1}},
      {"seconds first", Timestamp{7, 1}, {Timestamp{6, 9}, std::nullopt}, Timestamp{6, 9}},
      {"then increment", Timestamp{7, 3}, {Timestamp{7, 2}, Timestamp{7, 4}}, Timestamp{7, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with zero streams makes the pushed entries the only CRUD resume infos; any created
    // here would add absent times that the case doesn't list.
    ResumeData rd = NewResumeData("i", 0);
    rd.DDLResumeInfo.LastEventTs = c.ddl;
    for (const auto& ts : c.crud) rd.CRUDResumeInfo.push_back({{}, ts});
    EXPECT_EQ(rd.OldestAppliedTs(), c.want);
  }
}

TEST(ResumeDataDocument, CountersAccumulatePast32Bits) {
  ResumeData rd = NewResumeData("i", 1);
  // Each batch of 4,000,000,000 fits in an unsigned 32-bit integer but their sum does not: it
  // would wrap to 3,705,032,704 instead of 8,000,000,000.
  rd.AugmentCRUDEventsPerOpType({{"insert", 4'000'000'000}, {"update", 1}});
  rd.AugmentCRUDEventsPerOpType({{"insert", 4'000'000'000}});
  // "update" is counted on both sides, 1 as CRUD and 9 as DDL, so the merged result tells
  // replacing (9) from adding (10).
  rd.AugmentDDLEventsPerOpType({{"update", 9}, {"drop", 2}});
  EXPECT_EQ(rd.CRUDEventsReceivedPerOpType->at("insert"), 8'000'000'000);
  // DDL entries replace CRUD entries of the same type.
  EXPECT_EQ(rd.GetEventsReceivedPerOpType(),
            (OpTypeCounts{{"insert", 8'000'000'000}, {"update", 9}, {"drop", 2}}));

  tdcontext::C ctx = tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<util::dbtypes::testing::LinesWriter>(),
                                eventlog::InfoLevel),
      std::make_shared<const tdcontext::HiddenFlagValues>());
  // An empty batch is allowed without "any" and must not create the map, so the stored field stays
  // null.
  rd.AugmentEventsPerCollAttrAndOpType(ctx, {});
  EXPECT_FALSE(rd.EventsReceivedPerCollAttrAndOpType.has_value());
  rd.AugmentEventsPerCollAttrAndOpType(
      ctx, {{"any", {{"insert", 3'000'000'000}}}, {"capped", {{"insert", 1}}}});
  // An attribute missing from a later batch keeps its count: "any" grows to 6,000,000,000 while
  // "capped" stays at 1.
  rd.AugmentEventsPerCollAttrAndOpType(ctx, {{"any", {{"insert", 3'000'000'000}}}});
  EXPECT_EQ(rd.EventsReceivedPerCollAttrAndOpType,
            (CollAttrCounts{{"any", {{"insert", 6'000'000'000}}}, {"capped", {{"insert", 1}}}}));

  std::vector<std::string> fatal;
  // The replacement handler records the message and returns, so execution continues past the
  // invariant failure. It holds a reference to the local vector and therefore has to be removed
  // before this test ends.
  invariant::SetFatalFuncForTest([&](std::string_view m) { fatal.emplace_back(m); });
  rd.AugmentEventsPerCollAttrAndOpType(ctx, {{"capped", {{"insert", 1}}}});
  invariant::SetFatalFuncForTest(nullptr);
  EXPECT_EQ(fatal.size(), 1u);
  // The batch without "any" is dropped as a whole: "capped" would be 2 had it been added before or
  // after the check.
  EXPECT_EQ(rd.EventsReceivedPerCollAttrAndOpType->at("capped").at("insert"), 1);
}

class ResumeDataStore : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override {
    StartHandles("rs");
    // Reads take the settings and start their own retry run, while writes take the retryer, so the
    // quick setting has to reach both. The retryer built with the member has default settings and
    // is replaced here.
    settings_.useQuickRetryingForTest = true;
    retryer_ = retry::New(settings_);
  }
  // The stored document of id, or null JSON.
  Json Stored(const std::string& id) {
    // A zero time-out means a single look, and without a default an absent document comes back as
    // an error. A failed read gives the same null JSON as a missing document.
    auto [doc, err] = GetResumeDataByTandryID(ctx_, settings_, dst_, id, {}, std::nullopt);
    if (err) return Json();
    // The document passes through ResumeData on its way to JSON, so a key absent from the store
    // appears here with its zero value.
    return Json::parse(Canonical(*doc));
  }
  // Goes around the resumedata writes with a plain insert, which also creates the database and
  // collection if needed. The document holds nothing but its _id. A failed ASSERT leaves only this
  // helper, not the calling test.
  void Insert(const std::string& db, const std::string& coll, const std::string& id) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    auto r = raw->Command(db, tc::D({{"insert", tc::S(coll)},
                                     {"documents", tc::Arr({tc::Obj({{"_id", tc::S(id)}})})}}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  retry::Settings settings_;
  retry::Retryer<> retryer_ = retry::New(retry::Settings{});
};

TEST_F(ResumeDataStore, WritesReachTheStoredDocument) {
  ASSERT_FALSE(CreateResumeDataColl(ctx_, dst_, retryer_));
  ASSERT_FALSE(CreateResumeDataColl(ctx_, dst_, retryer_));  // exists: still success
  ResumeData rd = NewResumeData("coordinator", 2);
  ASSERT_FALSE(rd.Persist(ctx_, dst_, retryer_, false));
  EXPECT_EQ(Stored("coordinator")["state"], "IDLE");

  // These two calls change only the copy in memory; the store still says "IDLE" until the persist
  // calls below run.
  rd.TransitionState(&ctx_, StateRunning);
  rd.UpdatePhase(&ctx_, phase::CollectionCopy);
  ASSERT_FALSE(rd.PersistStateUpdate(ctx_, dst_, retryer_, false));
  ASSERT_FALSE(rd.PersistPhaseUpdate(ctx_, dst_, retryer_, false));
  rd.CRUDResumeInfo[1].LastEventTs = Timestamp{40, 1};
  rd.DDLResumeInfo.ChangeStreamResumeToken =
      quarro::bson::Raw(quarro::bson::SharedBytes(*quarro::bson::Marshal(
          quarro::bson::D{{"_data", quarro::bson::Value(std::string("8201"))}})));
  ASSERT_FALSE(rd.PersistResumeStreamInfo(ctx_, dst_, retryer_, false));
  EXPECT_FALSE(rd.PersistResumeStreamInfo(ctx_, nullptr, retryer_, false));  // logs only

  Json stored = Stored("coordinator");
  EXPECT_EQ(stored["state"], "RUNNING");
  EXPECT_EQ(stored["syncPhase"], "collection copy");
  EXPECT_EQ(stored["phaseTransitions"][0]["phase"], "collection copy");
  EXPECT_EQ(stored["crudChangeStreamResumeInfo"][1]["lastEventTs"]["$timestamp"]["t"], 40);
  EXPECT_EQ(stored["ddlChangeStreamResumeInfo"]["changeStreamResumeToken"]["_data"], "8201");
  // Comparing whole documents shows that the separate field updates add up to the state in memory
  // and that none of them disturbed a field it doesn't own.
  EXPECT_EQ(Json::parse(Canonical(rd)), stored);

  auto [boot, err] = GetPersistedBootstrapData(ctx_, settings_, dst_, "coordinator");
  ASSERT_FALSE(err);
  EXPECT_EQ(boot.ResumeDataReversalCount, 1);
  auto [missing, err2] = GetPersistedBootstrapData(ctx_, settings_, dst_, "nobody");
  ASSERT_FALSE(err2);
  // A missing document is no error here. Count 0 stays distinct from a new document, whose count
  // starts at 1.
  EXPECT_EQ(missing.ResumeDataReversalCount, 0);
  // The document was written through the destination client, yet the source client finds it: in
  // this fixture both reach the same metadata. A miss would give 0, not 1.
  auto [count, err3] = GetResumeDataReversalCount(ctx_, settings_, src_, "coordinator");
  ASSERT_FALSE(err3);
  EXPECT_EQ(count, 1);
}

TEST_F(ResumeDataStore, APhaseUpdateThatFailsLeavesTheHistoryAlone) {
  ResumeData rd = NewResumeData("coordinator", 1);
  ASSERT_FALSE(rd.Persist(ctx_, dst_, retryer_, false));
  rd.UpdatePhase(&ctx_, phase::CollectionCopy);
  // Drops what the initial Persist recorded, so that the count below covers the phase update
  // alone.
  recorder_.Clear();
  FailCommandWithCode("findAndModify", 2);  // BadValue: not retried
  LabeledError err = rd.PersistPhaseUpdate(ctx_, dst_, retryer_, false);
  ASSERT_TRUE(err);
  // One command means two things: the "syncPhase" update was not retried, and the
  // "phaseTransitions" update that follows it was never sent.
  EXPECT_EQ(recorder_.Named("findAndModify").size(), 1u);
  EXPECT_EQ(Stored("coordinator")["phaseTransitions"], Json::array());
}

// The cases build on each other and must keep their order: no database, then a database with
// another collection, then an empty `resumeData`, then one holding a different instance's
// document. Each injected failure hits the lookup that the current stage reaches.
TEST_F(ResumeDataStore, ANoMatchNamesWhatIsMissing) {
  const std::string prefix = "failed to find and update the resumeData doc; ";
  const quarro::bson::D filter{{"_id", quarro::bson::Value(std::string("ghost"))}};
  const quarro::bson::D update{{"$set", quarro::bson::Value(quarro::bson::D{
                                            {"state", quarro::bson::Value(std::string("X"))}})}};
  // Only the start of the message is compared, which leaves the server's own text after "err: "
  // free to vary. The wrapped error must still be recognizable as the no-document error.
  auto expect = [&](const std::string& want) {
    LabeledError err = UpdateDoc(ctx_, dst_, filter, update);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err.ToError(), quarro::ErrNoDocuments));
    EXPECT_EQ(err.Message().substr(0, prefix.size() + want.size()), prefix + want) << err.Message();
  };
  {
    SCOPED_TRACE("listing databases fails");
    FailCommandWithCode("listDatabases", 2);
    expect("failed to find tandry metadata db `__qdb_internal_tandry`, err: ");
  }
  {
    SCOPED_TRACE("no database");
    expect("tandry metadata db `__qdb_internal_tandry` does not exist.");
  }
  Insert(std::string(kMetadataDBName), "other", "x");
  {
    SCOPED_TRACE("listing collections fails");
    FailCommandWithCode("listCollections", 2);
    expect("failed to find collection `resumeData`, err: ");
  }
  {
    SCOPED_TRACE("no collection");
    expect("collection resumeData does not exist.");
  }
  ASSERT_FALSE(CreateResumeDataColl(ctx_, dst_, retryer_));
  {
    SCOPED_TRACE("empty collection");
    expect("no resumeData doc found");
  }
  {
    SCOPED_TRACE("reading the documents fails");
    FailCommandWithCode("find", 2);
    expect("failed to find any docs in collection resumeData, err: ");
  }
  Insert(std::string(kMetadataDBName), std::string(kResumeDataCollName), "shard7");
  {
    SCOPED_TRACE("another instance's document");
    expect(R"(resumeData doc has _id `shard7` which did not match the filter {"_id":"ghost"})");
  }
  // A match updates and reports nothing.
  const quarro::bson::D match{{"_id", quarro::bson::Value(std::string("shard7"))}};
  EXPECT_FALSE(UpdateDoc(ctx_, dst_, match, update));
}

TEST_F(ResumeDataStore, ThePollWaitsOnTheContextsClockAndEndsWithIt) {
  ASSERT_FALSE(CreateResumeDataColl(ctx_, dst_, retryer_));
  const ResumeData def = NewResumeData("late", 3);
  {
    SCOPED_TRACE("time-out 0: one look");
    recorder_.Clear();
    auto [doc, err] = GetResumeDataByTandryID(ctx_, settings_, dst_, "late", {}, def);
    ASSERT_FALSE(err);
    // Three streams identify the result as the given default, since nothing is stored under this
    // identifier.
    EXPECT_EQ(doc->CRUDResumeInfo.size(), 3u);
    EXPECT_EQ(recorder_.Named("find").size(), 1u);
    auto [none, err2] = GetResumeDataByTandryID(ctx_, settings_, dst_, "late", {}, std::nullopt);
    ASSERT_TRUE(err2);
    EXPECT_EQ(err2.Message().rfind("timed out while trying to find the resume data doc for "
                                   "tandry with id 'late'; this may be because tandry with id "
                                   "'late' was never started",
                                   0),
              0u);
  }

  base::ManualClock clock;
  // The poll takes its time from the context, so the 200 ms waits pass only when the test advances
  // this clock. The cancel function is kept for the second half of the test.
  auto cancel = base::WithCancel(base::WithClock(ctx_, clock));
  tdcontext::C ctx = ctx_.WithNewWrappedCtx(cancel.ctx);
  // Lets the spinning waits below give up if the poll returns early. The result and error are
  // plain variables, so they are read only after the join.
  std::atomic<bool> done{false};
  std::optional<ResumeData> got;
  LabeledError got_err;
  recorder_.Clear();
  std::thread poller([&] {
    auto [doc, err] = GetResumeDataByTandryID(ctx, settings_, dst_, "late",
                                              std::chrono::seconds(10), std::nullopt);
    got = std::move(doc);
    got_err = err;
    done = true;
  });
  // The poller is asleep once it has logged its n-th miss and its one timer is set (the retry
  // run's own ticker is stopped by then).
  auto wait_for_sleep = [&](size_t n) {
    const std::string miss =
        "Did not find any documents when looking for resume data. Will sleep for 200ms and try "
        "again.";
    while (writer_->WithMessage(miss).size() < n && !done) std::this_thread::yield();
    while (clock.PendingTimers() == 0 && !done) std::this_thread::yield();
  };
  wait_for_sleep(1);
  clock.Advance(kResumeDataPollInterval);  // second look, still nothing
  wait_for_sleep(2);
  // Written while the poller is asleep, so the document can only be found by the third look. The
  // write uses the fixture's context, not the one bound to the manual clock.
  ASSERT_FALSE(NewResumeData("late", 1).Persist(ctx_, dst_, retryer_, false));
  clock.Advance(kResumeDataPollInterval);
  poller.join();
  ASSERT_FALSE(got_err);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CRUDResumeInfo.size(), 1u);
  // Two misses and one hit, which also shows that no look happened without an advance of the
  // clock.
  EXPECT_EQ(recorder_.Named("find").size(), 3u);

  // An ended context ends the wait.
  done = false;
  // The log keeps the misses of the first poll, so the second one is awaited relative to this
  // count.
  const size_t misses = writer_
                            ->WithMessage(
                                "Did not find any documents when looking for resume data. Will "
                                "sleep for 200ms and try "
                                "again.")
                            .size();
  // The clock is not advanced again, so neither the next look nor the one-hour limit can end this
  // poll; only cancelling can.
  std::thread waiter([&] {
    auto [doc, err] =
        GetResumeDataByTandryID(ctx, settings_, dst_, "never", std::chrono::hours(1), std::nullopt);
    got_err = err;
    done = true;
  });
  wait_for_sleep(misses + 1);
  // Cancelled only once the poller sleeps, so the test covers interrupting the wait itself and not
  // a context that had ended before the first look.
  cancel.cancel();
  waiter.join();
  EXPECT_TRUE(got_err);
}

}  // namespace resume_data_test
}  // namespace tandry::resumedata
