/*
 * Exercises the creation path end to end against test clusters: source indexes are set up that the
 * destination lacks, passes of a service are run, and the result is read from the recorded
 * commands, the log lines, the tracker and the metrics. A pass that sends builds reports that
 * something is left, and a later pass finishes those indexes, which is why Pass is expected to
 * give false first and true on a second call. Failures, renames and drops are made on the
 * destination before the pass that should meet them. Where timing matters, a failpoint or a manual
 * clock controls it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/indexcatalog/checker_fixture_for_test.h"
#include "internal/tandry/indexcatalog/index_checker_service.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/metricdata.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::indexcatalog {
namespace batched_index_creation_test {

using quarrogo::uuid::UUID;
using testing::A;
using testing::D;
using util::dbtypes::testing::Json;

constexpr int64_t kGiB = int64_t{1024} * 1024 * 1024;
// Must equal the name createIndexesBatch triggers, or the waits below time out.
constexpr char kBatchFailpoint[] = "IndexCheckerCreateIndexesBatch";

class BatchedIndexCreation : public testing::CheckerFixture {
 protected:
  // db.coll migrated with the source indexes named, each on its own field, all to check.
  UUID WithSourceIndexes(const std::string& coll, const std::vector<std::string>& names) {
    // Migrated makes the collection on both sides, and the indexes are then added to the source
    // alone, so each one is decided Create.
    const UUID src = Migrated("app", coll);
    A specs;
    for (const std::string& n : names) specs.emplace_back(D{{"key", D{{n, 1}}}, {"name", n}});
    src_.CreateIndexes("app", coll, specs);
    for (const std::string& n : names) ToCheck("app", src, n);
    return src;
  }
  // The index names of each createIndexes command the destination got.
  std::vector<std::vector<std::string>> SentBatches() {
    // Reads commands as they were started, so a failed or repeated attempt counts as well. The
    // order between concurrent batches is not fixed.
    std::vector<std::vector<std::string>> out;
    for (const Json& cmd : dst_.log.Named("createIndexes")) {
      std::vector<std::string> names;
      for (const Json& spec : cmd["indexes"]) names.push_back(spec["name"]);
      out.push_back(names);
    }
    return out;
  }
  bool LoggedSomewhere(const std::string& text) {
    for (const std::string& l : writer_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(BatchedIndexCreation, FiveIndexesGoInBatchesOfTwoInDecisionOrder) {
  const UUID src = Migrated("app", "c");
  src_.CreateIndexes(
      "app", "c",
      A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}, {"unique", true}},
        D{{"key", D{{"b", 1}}}, {"name", "b_1"}, {"expireAfterSeconds", int32_t{60}}},
        D{{"key", D{{"c", 1}}}, {"name", "c_1"}, {"hidden", true}},
        D{{"key", D{{"d", 1}}}, {"name", "d_1"}}, D{{"key", D{{"e", 1}}}, {"name", "e_1"}}});
  for (const char* n : {"a_1", "b_1", "c_1", "d_1", "e_1"}) ToCheck("app", src, n);
  const UUID dst = *dst_.UUIDOf("app", "c");
  auto svc = Service(Params());
  EXPECT_FALSE(Pass(*svc));

  std::vector<std::vector<std::string>> batches = SentBatches();
  // Up to four batches run at once and may arrive in any order, so the outer list is sorted. Names
  // within a batch are left as sent, which is what proves the decision order.
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches,
            (std::vector<std::vector<std::string>>{{"a_1", "b_1"}, {"c_1", "d_1"}, {"e_1"}}));
  for (const Json& cmd : dst_.log.Named("createIndexes")) {
    EXPECT_EQ(cmd["createIndexes"], "c");
    EXPECT_EQ(cmd["commitQuorum"], "majority");
    EXPECT_EQ(cmd["ignoreUnknownIndexOptions"], true);
    EXPECT_TRUE(cmd.contains("collectionUUID"));
    for (const Json& spec : cmd["indexes"]) {
      // Built with the deferred options set aside.
      EXPECT_FALSE(spec.contains("unique"));
      EXPECT_FALSE(spec.contains("hidden"));
      if (spec["name"] == "b_1") {
        // The source's 60 seconds must not reach the destination at this stage; the largest int32
        // value goes out in its place.
        EXPECT_EQ(spec["expireAfterSeconds"].dump(), R"({"$numberInt":"2147483647"})");
      }
    }
  }
  const std::string prefix = "createIndexes for app.c, " + dst.String() + ": ";
  EXPECT_TRUE(LoggedSomewhere(prefix + "[a_1,b_1]"));
  EXPECT_TRUE(LoggedSomewhere(prefix + "[e_1]"));
  EXPECT_TRUE(LoggedSomewhere("Creating indexes: [c_1, d_1]."));
  // Built now, finished by the next pass.
  EXPECT_TRUE(Pass(*svc));
  // Still three: the second pass sent no builds.
  EXPECT_EQ(dst_.log.Named("createIndexes").size(), 3u);
}

TEST_F(BatchedIndexCreation, ABatchFollowsADestinationCollectionRenamedUnderIt) {
  WithSourceIndexes("c", {"a_1"});
  // The UUID map still names the destination collection c.
  dst_.Run("admin", D{{"renameCollection", "app.c"}, {"to", "app.d"}});
  auto svc = Service(Params());
  EXPECT_FALSE(Pass(*svc));
  // Found under d after a single pass, so the rename was followed by a retry within the batch and
  // not by a later pass.
  EXPECT_EQ(dst_.IndexNames("app", "d"), (std::vector<std::string>{"_id_", "a_1"}));
  const std::vector<Json> sent = dst_.log.Named("createIndexes");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["createIndexes"], "c");  // answered 361 with the current name
  EXPECT_EQ(sent[1]["createIndexes"], "d");
}

// The destination collection is dropped (its source drop on the way) while the source still
// lists the index: the batch builds nothing and counts nothing as built, and once the source drop
// has happened too the next pass finishes the index as dropped instead of sending it again.
TEST_F(BatchedIndexCreation,
       ABatchOnADroppedDestinationCollectionCountsNothingAndTheSourceDropEndsIt) {
  const UUID src = WithSourceIndexes("c", {"a_1"});
  dst_.Run("app", D{{"drop", "c"}});
  auto tracker = std::make_shared<indexcatalog::IndexCreationTracker>();
  IndexCheckerServiceParameters p = Params();
  p.CreationTrackerOpt = tracker;
  auto svc = Service(p);
  EXPECT_FALSE(Pass(*svc));
  // A single command: with the collection gone there is no new name to try, so the batch ends
  // without an error.
  EXPECT_EQ(dst_.log.Named("createIndexes").size(), 1u);
  EXPECT_EQ(tracker->GetProgress().IndexesBuilt, 0);
  EXPECT_TRUE(
      Lines("Index Checker Service finished building index(es) on a majority of data bearing "
            "members.")
          .empty());
  EXPECT_TRUE(LoggedSomewhere("built no index: the destination collection was dropped"));
  // The source still lists a_1, so the entry has to stay open until the source drop below.
  EXPECT_TRUE(StillToCheck("app", src, "a_1"));

  src_.Run("app", D{{"drop", "c"}});
  EXPECT_TRUE(Pass(*svc));
  EXPECT_FALSE(StillToCheck("app", src, "a_1"));
  EXPECT_EQ(dst_.log.Named("createIndexes").size(), 1u);
  EXPECT_EQ(tracker->GetProgress().IndexesBuilt, 0);
}

TEST_F(BatchedIndexCreation, BatchSizeZeroBuildsNothingAndLeavesTheIndexesToCheck) {
  const UUID src = WithSourceIndexes("c", {"a_1"});
  IndexCheckerServiceParameters p = Params();
  p.CreateBatchSize = 0;
  auto svc = Service(p);
  for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(Pass(*svc));
  EXPECT_TRUE(dst_.log.Named("createIndexes").empty());
  // The early return for a size of 0 comes before the flag is set.
  EXPECT_FALSE(building_.load());
  EXPECT_TRUE(StillToCheck("app", src, "a_1"));
}

TEST_F(BatchedIndexCreation, NoMoreBuildsRunAtOnceThanTheParallelism) {
  // One index in each of three collections gives three batches, more than either parallelism
  // allows at once.
  for (const char* coll : {"c1", "c2", "c3"}) WithSourceIndexes(coll, {"a_1"});
  for (int parallelism : {1, 2}) {
    SCOPED_TRACE(parallelism);
    IndexCheckerServiceParameters p = Params();
    p.CreateIndexesDegreeOfParallelism = parallelism;
    auto svc = Service(p);
    ctx_.EnableHangFailpoint(kBatchFailpoint);
    // On its own thread, because the pass cannot end while its batches are held.
    std::thread pass([&] { (void)Pass(*svc); });
    std::vector<std::shared_ptr<quarrogo::failpoints::Failpoint>> held;
    for (int i = 0; i < parallelism; ++i) {
      auto fp = ctx_.Failpoints()->WaitForFailpoint(ctx_, kBatchFailpoint, std::chrono::seconds(10),
                                                    nullptr);
      EXPECT_TRUE(fp.has_value());
      if (fp) held.push_back(*fp);
    }
    // The pass waits for a free slot: no further batch starts while these are held.
    auto extra = ctx_.Failpoints()->WaitForFailpoint(ctx_, kBatchFailpoint,
                                                     std::chrono::milliseconds(300), nullptr);
    EXPECT_FALSE(extra.has_value());
    // Disabled before the held batches are released, so the ones still waiting for a slot do not
    // stop at it in turn.
    ctx_.DisableFailpoint(kBatchFailpoint);
    for (auto& fp : held) (void)fp->Signal();
    pass.join();
    EXPECT_EQ(SentBatches().size(), 3u);
    // Resets for the next round: the log must count only that round's three batches, and the
    // indexes must be missing again. The entries are still open, since no second pass finished
    // them.
    dst_.log.Clear();
    for (const char* coll : {"c1", "c2", "c3"})
      dst_.Run("app", D{{"dropIndexes", coll}, {"index", "a_1"}});
  }
}

TEST_F(BatchedIndexCreation, DuringCommitTheEleventhSchedulingOfAnIndexFailsThePass) {
  WithSourceIndexes("c", {"a_1"});
  const UUID dst = *dst_.UUIDOf("app", "c");
  // Code 2 is not among the codes that end a pass, so each failure is swallowed and only the
  // attempt counter grows.
  dst_.FailCommands(A{"createIndexes"}, std::nullopt, D{{"errorCode", 2}});
  IndexCheckerServiceParameters p = Params();
  p.IsDuringCommit = true;
  p.BuildingIndexes = nullptr;
  auto svc = Service(p);
  for (int pass = 0; pass < 10; ++pass) EXPECT_FALSE(Pass(*svc)) << pass;
  EXPECT_EQ(dst_.log.Named("createIndexes").size(), 10u);
  // Called directly, as Pass would fail the test on the expected error.
  auto [nothing_left, err] = svc->CheckIndexesForCollections(ctx_);
  ASSERT_TRUE(err);
  EXPECT_FALSE(nothing_left);
  EXPECT_EQ(err.Message(),
            "Index Checker Service exceeded the maximum number of index creation attempts (10) for "
            "index a_1 on app.c (UUID: " +
                dst.String() + ")");
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  EXPECT_EQ(err.ClientType(), "destination");
  // Still ten: the eleventh was refused before a routine was started.
  EXPECT_EQ(dst_.log.Named("createIndexes").size(), 10u);
  dst_.FailCommandsOff();
}

TEST_F(BatchedIndexCreation, AConflictEndsRunWhileOtherBuildFailuresAreRetried) {
  WithSourceIndexes("c", {"a_1"});
  base::ManualClock clock;
  auto [rctx, cancel] = ManualCtx(clock).WithCancel();
  std::atomic<int> cycles{0};
  rctx.EnableCallbackFailpoint("IndexCheckerAfterCycle", [&](auto&) { ++cycles; });
  // Fails one command only, so the first cycle meets the failure and Run carries on.
  dst_.FailCommands(A{"createIndexes"}, 1, D{{"errorCode", 2}});
  auto svc = Service(Params());
  shared::labelederror::LabeledError run_err;
  std::thread run([&] { run_err = svc->Run(rctx); });
  // Run must be waiting on its timer before the clock moves; an advance made earlier would not
  // fire a timer that is not set yet.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(5));
  // Bounded at 2000 waits of 5 ms, about 10 seconds of real time, so a cycle that never comes is
  // caught by the check below.
  for (int i = 0; i < 2000 && cycles.load() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(cycles.load(), 1);
  EXPECT_TRUE(LoggedSomewhere("Index Checker Service failed to create batch of indexes ("));
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Set while Run is parked on its next timer, so the second cycle is the first to see it.
  dst_.FailCommands(A{"createIndexes"}, std::nullopt, D{{"errorCode", 86}});
  clock.Advance(std::chrono::seconds(5));
  // Joins before cancel, so Run must have ended by itself on the conflict. run_err is written by
  // that thread and may be read only after this.
  run.join();
  cancel();
  ASSERT_TRUE(run_err);
  EXPECT_TRUE(quarrogo::quarroext::ErrorHasAnyCode(run_err, {quarrogo::quarroext::ErrorCode(86)}));
  EXPECT_TRUE(LoggedSomewhere(
      "Index Checker Service encountered index options conflict. Index Checker Service will not "
      "retry and will exit."));
  dst_.FailCommandsOff();
}

TEST_F(BatchedIndexCreation, MetricsRecordTheBuildTimeTierPhaseAndCreatedCount) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  const UUID src = WithSourceIndexes("c", {"a_1", "b_1"});
  base::ManualClock clock;
  tdcontext::C mctx = ManualCtx(clock);
  // The build takes 90 s on the manual clock.
  dst_.log.hook = [&](const std::string& command) {
    // Runs as the command starts, between the two clock readings of createIndexesBatch, so the
    // measured time is exactly 90 s, or 90000 ms.
    if (command == "createIndexes") clock.Advance(std::chrono::seconds(90));
  };
  auto tracker = std::make_shared<indexcatalog::IndexCreationTracker>();
  IndexCheckerServiceParameters p = Params();
  // 200 GiB lies between 100 GiB and 1 TiB, hence the tier expected below; the map is keyed by the
  // source UUID.
  p.CollSizes = std::make_shared<const CollSizesMap>(CollSizesMap{{src, 200 * kGiB}});
  p.CreationTrackerOpt = tracker;
  auto svc = Service(p);
  EXPECT_FALSE(Pass(*svc, &mctx));
  EXPECT_TRUE(Pass(*svc, &mctx));  // DoneCreate of both counts nothing twice
  dst_.log.hook = nullptr;
  EXPECT_EQ(tracker->GetProgress().IndexesBuilt, 2);

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  int histograms = 0;
  int counters = 0;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == kCreateIndexesDurationMetricName) {
        EXPECT_EQ(m.unit, "ms");
        for (const auto& pt : m.histogram_points) {
          ++histograms;
          // Both indexes fit in one batch, so there is one recording with batchSize=2.
          EXPECT_EQ(pt.count, 1u);
          EXPECT_EQ(std::get<int64_t>(pt.sum), 90000);
          EXPECT_EQ(pt.bounds, (std::vector<double>{1000, 60000, 900000, 3600000, 18000000,
                                                    54000000, 108000000}));
          const std::string attrs = pt.attributes.ToString();
          EXPECT_NE(attrs.find("batchSize=2"), std::string::npos) << attrs;
          EXPECT_NE(attrs.find("collection_size_tier=100gb_to_1tb"), std::string::npos) << attrs;
          EXPECT_NE(attrs.find("phase=change event application"), std::string::npos) << attrs;
        }
      }
      if (m.name == kIndexesCreatedCountMetricName) {
        for (const auto& pt : m.points) {
          ++counters;
          EXPECT_EQ(std::get<int64_t>(pt.value), 2);
          EXPECT_NE(pt.attributes.ToString().find("collection_size_tier=100gb_to_1tb"),
                    std::string::npos);
        }
      }
    }
  }
  // Guards the loops above: without a matching metric their checks would not run at all.
  EXPECT_EQ(histograms, 1);
  EXPECT_EQ(counters, 1);
}

TEST_F(BatchedIndexCreation, SizeTiers) {
  struct Case {
    int64_t bytes;
    const char* tier;
  };
  // Pairs such as kGiB - 1 and kGiB sit on both sides of a bound, where < and <= would give
  // different tiers.
  for (const Case& c : std::vector<Case>{{0, "0gb_to_1gb"},
                                         {kGiB - 1, "0gb_to_1gb"},
                                         {kGiB, "1gb_to_100gb"},
                                         {200 * kGiB, "100gb_to_1tb"},
                                         {1024 * kGiB, "1tb_to_10tb"},
                                         {10 * 1024 * kGiB - 1, "1tb_to_10tb"},
                                         {10 * 1024 * kGiB, "over_10tb"}}) {
    EXPECT_EQ(getCollectionSizeTier(c.bytes), c.tier) << c.bytes;
  }
}

}  // namespace batched_index_creation_test
}  // namespace tandry::indexcatalog
