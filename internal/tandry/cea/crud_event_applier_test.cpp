/*
 * Checks the CRUD applier against the source and destination test clusters that the fixture
 * starts. Each test calls Start() first, because that creates the clients Opts() passes on and the
 * default applier_ the last two tests use. Results are read back from three places: log lines from
 * log_, sent commands from the recorder of dst_, and measurements from a reader on the global
 * meter provider. The fatal hook is state outside the fixture, so a test that sets it depends on
 * TearDown() to replace it.
 */
#include "internal/tandry/cea/crud_event_applier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/cea/crud_fixture_for_test.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/instrument_core.h"
#include "internal/tandry/metricsdk/meter_provider.h"

// Tables and option records name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace crud_event_applier_test {

namespace bson = quarro::bson;
using quarrogo::uuid::UUID;
using testing::CRUDApplierFixture;
using testing::CRUDEvent;
using testing::Json;

// Within this namespace the name means the test class and hides the applier of the same name in
// tandry::cea, so the tests get their appliers from NewCRUDEventApplier or applier_ and don't
// spell the type.
class CRUDEventApplier : public CRUDApplierFixture {
 protected:
  void TearDown() override {
    // The hook set in MissingStatsGuardIsFatal captures a local string by reference. Left in
    // place, it would write to a destroyed string at the next failed invariant. TearDown runs even
    // when an assertion ends the test early.
    invariant::SetFatalFuncForTest(nullptr);
    CRUDApplierFixture::TearDown();
  }
};

// The budget is floor(0.75 × limit) whole seconds, never below 2 s; only a raised budget warns.
TEST_F(CRUDEventApplier, TransactionBudget) {
  // A failed ASSERT inside Start() returns only from Start(). This wrapper ends the test too, so
  // nothing below runs with a null client.
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    int64_t limit;
    base::Duration want;
    bool warns;
  };
  // Limit 3 gives 2.25, cut to 2, which already meets the minimum and so stays quiet. Limit 2
  // gives 1.5, cut to 1, then raised to 2 with a warning. The two rows share a result and differ
  // only in whether it was raised.
  const std::vector<Case> cases = {{60, std::chrono::seconds(45), false},
                                   {3, std::chrono::seconds(2), false},
                                   {2, std::chrono::seconds(2), true},
                                   {6000, std::chrono::seconds(4500), false}};
  const std::string setting = "Setting max length of CRUD event application transaction.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // log_ keeps growing over the cases and already holds what Start() logged for its own applier,
    // so only lines after this count belong to the case.
    const size_t warned_before = log_->Lines().size();
    auto applier = NewCRUDEventApplier(ctx_, Opts(1, 2, c.limit));
    EXPECT_EQ(applier->ApplyTransactionMaxDuration(), c.want);
    std::vector<Json> lines;
    const std::vector<std::string> all = log_->Lines();
    for (size_t i = warned_before; i < all.size(); ++i) {
      Json j = Json::parse(all[i]);
      // A prefix match is needed because the warning begins with the same sentence as the debug
      // line. The default value lets lines without a message pass by unmatched.
      if (j.value("message", "").starts_with(setting)) lines.push_back(std::move(j));
    }
    // Exactly one line also shows that a raised budget replaces the debug line and does not add to
    // it. The check must stop the case here because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["applier"], "Change Event Applier 1 (CRUD)");
    EXPECT_TRUE(lines[0].contains("applyTransactionMaxDuration"));
    if (c.warns) {
      EXPECT_EQ(lines[0]["level"], "warn");
      EXPECT_TRUE(lines[0].contains("transactionLifetimeLimit"));
      // The "1s" in the text is the budget before it was raised, floor(0.75 × 2), while the
      // duration checked above is the raised 2 s.
      EXPECT_EQ(lines[0]["message"],
                setting +
                    "The --transactionLifetimeLimitSeconds value passed to tandry is very low. The "
                    "maximum time tandry would let transactions run before committing (1s) is "
                    "lower than 2s. Increasing the maximum time limit to 2s. Please consider "
                    "increasing the --transactionLifetimeLimitSeconds tandry flag.");
    } else {
      EXPECT_EQ(lines[0]["level"], "debug");
      EXPECT_EQ(lines[0]["message"], setting);
    }
  }
}

TEST_F(CRUDEventApplier, MissingStatsGuardIsFatal) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string fatal;
  // The hook only stores the message and returns, so construction carries on and the test can
  // inspect the text afterwards.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal = std::string(msg); });
  Options o = Opts();
  // Opts() leaves Stats and HotDocStates null as well, and the other tests construct appliers that
  // way, so the guard is the one null that matters here.
  o.CRUDStatsGuard = nullptr;
  (void)NewCRUDEventApplier(ctx_, std::move(o));
  // If the hook was never called, the string is still empty and this fails too.
  EXPECT_NE(fatal.find("need CRUDStatsGuard"), std::string::npos) << fatal;
}

TEST_F(CRUDEventApplier, NamesAndAnEmptyBatch) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Thread 3 and group 1 differ from each other and from the defaults, so swapped or ignored
  // arguments would show in the names below.
  auto applier = NewCRUDEventApplier(ctx_, Opts(3, 1));
  EXPECT_EQ(applier->String(), "Change Event Applier 3 (CRUD)");
  EXPECT_EQ(applier->ApplierID(), "group1_applier3");
  // Comparing pointers proves the applier shares the caller's guard and did not make its own.
  EXPECT_EQ(applier->CRUDStats().get(), guard_.get());
  EXPECT_TRUE(applier->CurrentBatchRefetchStats().empty());
  EXPECT_EQ(applier->GetAndResetLockTimeoutCount(), 0);

  // An empty batch starts no transaction.
  dst_.recorder.Clear();
  // The call returns an error value, so false means success. The recorder was cleared just before,
  // which keeps commands from Start() out of the two checks that follow.
  ASSERT_FALSE(applier->ApplyEventsBatch(ctx_, {}));
  EXPECT_TRUE(Sent(dst_, "find").empty());
  EXPECT_TRUE(Sent(dst_, "commitTransaction").empty());
}

// Every instrument as declared: name, kind, unit, description and buckets.
TEST_F(CRUDEventApplier, InstrumentsAsDeclared) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const crudEventApplierMetrics& m = applier_->Metrics();
  using metricsdk::InstrumentKind;
  // Both lists end at 600000 ms, ten minutes. The finer one only adds 1, 2 and 5 below 10, for the
  // refetch and single-event durations.
  const std::vector<double> dur = {10, 30, 60, 120, 250, 500, 1000, 6000, 10000, 60000, 600000};
  const std::vector<double> fine = {1,   2,   5,    10,   30,    60,    120,
                                    250, 500, 1000, 6000, 10000, 60000, 600000};
  struct Case {
    // A pointer to the common handle type lets counters and histograms share one table. It points
    // into the metrics of applier_, which outlives the loop.
    const metricsdk::internal_metricsdk::InstrumentHandle* handle;
    std::string name;
    InstrumentKind kind;
    bool is_float;
    std::string unit;
    std::string description;
    std::vector<double> buckets;
  };
  // Strings are compared character for character, so a changed name, unit or description in the
  // applier has to be changed here too. Counters carry no unit and no buckets, and only the
  // percentage histogram is a float.
  const std::vector<Case> cases = {
      {&m.txnAppliedEventCountHist,
       "tandry_cea_crud_applier_txn_size",
       InstrumentKind::kHistogram,
       false,
       "",
       "The number of events applied within a transaction",
       {10, 100, 1000, 10000, 100000, 1000000, 10000000}},
      {&m.txnWriteDurHist, "tandry_cea_crud_applier_txn_duration", InstrumentKind::kHistogram,
       false, "ms", "", dur},
      {&m.txnCommitDurHist, "tandry_cea_crud_applier_txn_commit_duration",
       InstrumentKind::kHistogram, false, "ms", "", dur},
      {&m.singleApplyEventCount,
       "tandry_cea_crud_applier_single_count",
       InstrumentKind::kCounter,
       false,
       "",
       "",
       {}},
      {&m.singleApplyWriteDurHist, "tandry_cea_crud_applier_single_write_duration",
       InstrumentKind::kHistogram, false, "ms", "", dur},
      {&m.dupeKeyErrorCounter,
       "tandry_cea_crud_applier_duplicate_key_errors_count",
       InstrumentKind::kCounter,
       false,
       "",
       "",
       {}},
      {&m.oneByOneEventsCounter,
       "tandry_cea_crud_applier_one_by_one_events_count",
       InstrumentKind::kCounter,
       false,
       "",
       "",
       {}},
      {&m.defaultErrorCounter,
       "tandry_cea_crud_applier_default_error_count",
       InstrumentKind::kCounter,
       false,
       "",
       "",
       {}},
      {&m.refetchDurHist, "tandry_cea_crud_applier_refetch_duration", InstrumentKind::kHistogram,
       false, "ms", "", fine},
      {&m.applyEventDurHist, "tandry_cea_crud_applier_apply_event_duration",
       InstrumentKind::kHistogram, false, "ms", "", fine},
      {&m.totalEventsAppliedCounter,
       "tandry_cea_total_crud_events_applied",
       InstrumentKind::kCounter,
       false,
       "",
       "",
       {}},
      {&m.totalHotDocEvensSkippedCounter,
       "tandry_cea_total_hot_doc_crud_events_skipped",
       InstrumentKind::kCounter,
       false,
       "",
       "",
       {}},
      {&m.coalesceInputOpsCounter,
       "tandry_cea_crud_applier_coalesce_input_ops",
       InstrumentKind::kCounter,
       false,
       "",
       "The number of write ops entering coalescing. Excludes capped-collection and hot-document "
       "ops, which are never coalesced.",
       {}},
      {&m.coalesceOutputOpsCounter,
       "tandry_cea_crud_applier_coalesce_output_ops",
       InstrumentKind::kCounter,
       false,
       "",
       "The number of write ops remaining after coalescing,+ which takes in all write ops except "
       "capped-collection and hot-document ops.",
       {}},
      {&m.coalesceEliminatedCounter,
       "tandry_cea_crud_applier_coalesce_eliminated_count",
       InstrumentKind::kCounter,
       false,
       "",
       "The number of write ops eliminated by coalescing, by rule",
       {}},
      {&m.coalesceReductionPctHist,
       "tandry_cea_crud_applier_coalesce_reduction_pct",
       InstrumentKind::kHistogram,
       true,
       "",
       "The per-batch percentage of write ops eliminated by coalescing. This is an unweighted "
       "per-batch distribution; compute the overall coalescing ratio from the input/output ops "
       "counters instead.",
       {0, 10, 20, 35, 50, 65, 80, 90, 99}},
  };
  // Catches a row lost from the table. An added instrument needs both a new row and a higher
  // count.
  ASSERT_EQ(cases.size(), 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.handle->core(), nullptr);
    const auto& d = c.handle->core()->descriptor();
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.is_float, c.is_float);
    EXPECT_EQ(d.unit, c.unit);
    EXPECT_EQ(d.description, c.description);
    EXPECT_EQ(d.boundaries, c.buckets);
  }
}

// A measurement carries the process-wide attributes, cea_group_id and its own attributes.
TEST_F(CRUDEventApplier, MeasurementsCarryTheGroupAttribute) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Opened before the two writes so that both measurements fall within its collection.
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  Run(dst_, "app", bson::D{{"create", "c"}});
  // The collection exists only on the destination, so its UUID serves both as the event's UUID and
  // as the write's target.
  const UUID dst = CRUDApplierFixture::UUIDOf(dst_, "app", "c");
  auto ev = CRUDEvent("insert", "app", "c", dst, {{"_id", 1}}, bson::D{{"_id", 1}}, std::nullopt);
  auto op = writeop::ParsedEventToWriteOp(ev);
  ASSERT_FALSE(applier_->doApplyWriteOp(ctx_, DstDB(), *op, "c", false, dst));
  // The same document again: a duplicate key on a collection that is not capped.
  ASSERT_TRUE(applier_->doApplyWriteOp(ctx_, DstDB(), *op, "c", false, dst));

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  std::vector<std::string> seen;
  for (const auto& scope : rm.scopes) {
    for (const auto& metric : scope.metrics) {
      if (metric.name != "tandry_cea_crud_applier_apply_event_duration") continue;
      for (const auto& p : metric.histogram_points) {
        const std::string attrs = p.attributes.ToString();
        // The provider is global, so points from appliers of other groups may turn up as well.
        // Start() uses group 2, hence crud_2.
        if (attrs.find("cea_group_id=crud_2") == std::string::npos) continue;
        EXPECT_NE(attrs.find("tandry.session_uuid="), std::string::npos) << attrs;
        EXPECT_NE(attrs.find("tandry.id="), std::string::npos) << attrs;
        // Success and failure differ in is_error and so form separate points, each with one
        // measurement, not one point with two.
        EXPECT_EQ(p.count, 1u) << attrs;
        seen.push_back(attrs);
      }
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  bool ok = false, failed = false;
  // The order of the points is not relied on; the flags only require that each outcome was seen.
  for (const std::string& a : seen) {
    EXPECT_NE(a.find("op=insert"), std::string::npos) << a;
    ok = ok || a.find("is_error=false") != std::string::npos;
    failed = failed || a.find("is_error=true") != std::string::npos;
  }
  EXPECT_TRUE(ok && failed);
}

}  // namespace crud_event_applier_test
}  // namespace tandry::cea
