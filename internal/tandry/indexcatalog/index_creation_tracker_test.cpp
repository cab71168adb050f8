/*
 * Drives the creation tracker in two ways: alone, through direct calls and the JSON it logs, and
 * through an index checker service working against the fixture's source and destination clusters.
 * Every case expects exact counters, since a repeated mark, a drop or a late addition must move
 * them once or not at all. The cluster cases fill a tracker from the correction catalog, then
 * refresh it while a fail point holds one build open. The timer case replaces real time with a
 * manual clock, so the loop's waits are stepped by hand.
 */
#include "internal/tandry/indexcatalog/index_creation_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "eventlog/event.h"
#include "internal/tandry/indexcatalog/checker_fixture_for_test.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"

namespace tandry::indexcatalog {
namespace index_creation_tracker_test {

using quarrogo::uuid::UUID;
using testing::A;
using testing::D;
using util::dbtypes::testing::Json;

// Byte i is seed * 16 + i, so seed 1 gives 0x10, 0x11 and so on. Seeds 0 to 15 give distinct
// values; from 16 on the cast to uint8_t wraps and they repeat.
UUID SomeUUID(uint8_t seed) {
  UUID::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 16 + i);
  return UUID(b);
}

// All four arguments have the same type, so a swapped pair still compiles: the order is built, to
// build, finished collections, all collections.
IndexBuildingProgress P(int64_t built, int64_t total, int64_t finished, int64_t colls) {
  return IndexBuildingProgress{.IndexesBuilt = built,
                               .TotalIndexesToBuild = total,
                               .CollectionsFinished = finished,
                               .CollectionsTotal = colls};
}

// Holds only a reference and reads the tracker when it is marshaled, so the tracker must outlive
// it.
class LogForm final : public eventlog::LogObjectMarshaler {
 public:
  explicit LogForm(const indexcatalog::IndexCreationTracker& t) : t_(t) {}
  void MarshalEventObject(eventlog::Event& e) const override { t_.MarshalEventObject(e); }

 private:
  const indexcatalog::IndexCreationTracker& t_;
};

// Named after the API: inside, the tracker type is spelled indexcatalog::IndexCreationTracker.
// The clusters serve the filling and refresh cases; the others use the tracker alone.
class IndexCreationTracker : public testing::CheckerFixture {
 protected:
  // The tracker's log form as JSON.
  Json Logged() {
    ctx_.GetLogger().Info().Object("t", LogForm(tracker_)).Msg("form");
    std::vector<Json> lines = writer_->WithMessage("form");
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value; the next line therefore has to handle an empty list itself.
    EXPECT_FALSE(lines.empty());
    // The writer keeps earlier lines, so a test that logs twice needs the last one.
    return lines.empty() ? Json() : lines.back()["t"];
  }
  // Returns how many names were newly marked and fails the test on an error, so call it only with
  // a non-empty list and a collection already tracked.
  int64_t Mark(const std::vector<std::string>& names, const UUID& uuid) {
    auto [n, err] = tracker_.markIndexesCreated(ctx_, names, uuid);
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    return n;
  }

  // The test framework builds a new fixture for each test, so the counters start at zero every
  // time.
  indexcatalog::IndexCreationTracker tracker_;
  const UUID a_ = SomeUUID(1);
  const UUID b_ = SomeUUID(2);
};

TEST_F(IndexCreationTracker, TrackingMarkingAndDroppingKeepTheCountsExact) {
  ASSERT_FALSE(tracker_.trackIndexes("app", "a", {"x_1", "y_1"}, a_));
  ASSERT_FALSE(tracker_.trackIndexes("app", "a", {"x_1", "y_1"}, a_));  // a repeat adds nothing
  ASSERT_FALSE(tracker_.trackIndexes("app", "b", {"z_1"}, b_));
  EXPECT_EQ(tracker_.GetProgress(), P(0, 3, 0, 2));

  // A name that is not tracked only warns.
  EXPECT_EQ(Mark({"nope"}, a_), 0);
  EXPECT_EQ(writer_
                ->WithMessage(
                    "Attempted to mark index created that was not tracked for creation; ignoring")
                .size(),
            1u);
  EXPECT_EQ(tracker_.GetProgress(), P(0, 3, 0, 2));

  // Marking everything finishes the collection once, however often it is marked again; a
  // finished collection leaves the ongoing set.
  tracker_.markCollectionHasOngoingIndexBuilds(a_);
  EXPECT_EQ(Mark({"x_1"}, a_), 1);
  // y_1 is still unbuilt, so a stays in the ongoing set.
  EXPECT_TRUE(tracker_.HasOngoingIndexBuildsFor(a_));
  // x_1 was counted by the previous call; only y_1 is new, hence 1 and not 2.
  EXPECT_EQ(Mark({"x_1", "y_1"}, a_), 1);
  EXPECT_EQ(Mark({"x_1", "y_1"}, a_), 0);
  EXPECT_EQ(tracker_.GetProgress(), P(2, 3, 1, 2));
  EXPECT_FALSE(tracker_.HasOngoingIndexBuildsFor(a_));
  EXPECT_EQ(tracker_.GetTotalIndexesBuilt(), 2);

  // A new name unfinishes it; finishing it again counts once more.
  ASSERT_FALSE(tracker_.trackIndexes("app", "a", {"w_1"}, a_));
  // The total goes from 3 to 4 and the finished count from 1 back to 0, while the two built
  // indexes stay counted.
  EXPECT_EQ(tracker_.GetProgress(), P(2, 4, 0, 2));
  EXPECT_EQ(Mark({"w_1"}, a_), 1);
  EXPECT_EQ(tracker_.GetProgress(), P(3, 4, 1, 2));

  // Dropping a built index lowers both totals; dropping the only unbuilt one finishes b.
  tracker_.untrackDroppedIndex("w_1", a_);
  // Built falls from 3 to 2 and the total from 4 to 3; a stays finished because x_1 and y_1 are
  // both built.
  EXPECT_EQ(tracker_.GetProgress(), P(2, 3, 1, 2));
  tracker_.untrackDroppedIndex("z_1", b_);
  // With z_1 gone b has nothing left to build, which counts as finished even though none of its
  // indexes was ever built.
  EXPECT_EQ(tracker_.GetProgress(), P(2, 2, 2, 2));
  // Unknown names and collections change nothing.
  tracker_.untrackDroppedIndex("z_1", b_);
  // x_1 is tracked, but under a_; the lookup goes by collection UUID first, so the name alone
  // matches nothing.
  tracker_.untrackDroppedIndex("x_1", SomeUUID(9));
  EXPECT_EQ(tracker_.GetProgress(), P(2, 2, 2, 2));
}

TEST_F(IndexCreationTracker, RefusesEmptyListsAndUnknownCollections) {
  EXPECT_EQ(tracker_.trackIndexes("app", "a", {}, a_).Message(),
            "invalid names passed to track indexes: must have one or more index names");
  // a_ has no entry at this point either, so the message also shows that the empty list is checked
  // before the collection.
  EXPECT_EQ(tracker_.markIndexesCreated(ctx_, {}, a_).second.Message(),
            "invalid names passed to mark indexes created: must have one or more index names");
  EXPECT_EQ(tracker_.markIndexesCreated(ctx_, {"x_1"}, a_).second.Message(),
            "Attempted to mark indexes created for untracked collection");
  EXPECT_EQ(tracker_.updateActivelyBuildingIndexesForCollection({"x_1"}, a_).Message(),
            "collection " + a_.String() + " not initialized");
  // A refused trackIndexes must not leave an entry behind, or the collection total would be 1
  // here.
  EXPECT_EQ(tracker_.GetProgress(), P(0, 0, 0, 0));
}

TEST_F(IndexCreationTracker, LogFormPercentagesAndBuildsInFlight) {
  Json empty = Logged();
  // Comparing the dumped text pins the key order as well as the values, and shows that zero totals
  // give 0 percent and no inProgress key.
  EXPECT_EQ(empty.dump(),
            R"({"totalIndexesBuilt":0,"totalIndexesToBuild":0,"percentIndexesBuilt":0,)"
            R"("finishedCollections":0,"totalCollections":0,"percentCollectionsFinished":0})");

  ASSERT_FALSE(tracker_.trackIndexes("app", "a", {"x_1", "y_1", "z_1"}, a_));
  ASSERT_FALSE(tracker_.trackIndexes("app", "b", {"q_1"}, b_));
  EXPECT_EQ(Mark({"x_1", "y_1"}, a_), 2);
  EXPECT_EQ(Mark({"q_1"}, b_), 1);
  // Ongoing with nothing reported building: not in inProgress.
  tracker_.markCollectionHasOngoingIndexBuilds(a_);
  Json j = Logged();
  // Three of four indexes are built (x_1, y_1 and q_1), and one of two collections, b, is
  // finished.
  EXPECT_EQ(j["percentIndexesBuilt"], 75);
  EXPECT_EQ(j["percentCollectionsFinished"], 50);
  EXPECT_FALSE(j.contains("inProgress"));

  // b_1 was never tracked for a: the building list is stored as reported, without a check against
  // the tracked names, and leaves allIndexes at 3 below. The names go in unsorted and must come
  // out sorted.
  ASSERT_FALSE(tracker_.updateActivelyBuildingIndexesForCollection({"z_1", "b_1"}, a_));
  j = Logged();
  ASSERT_TRUE(j.contains("inProgress"));
  EXPECT_EQ(j["inProgress"].dump(),
            R"([{"dstCollUUID":")" + a_.String() +
                R"(","dbName":"app","dstCollName":"a","builtIndexes":2,"allIndexes":3,)"
                R"("indexesActivelyBuilding":["b_1","z_1"]}])");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalIndexesBuilt", "totalIndexesToBuild",
                                            "percentIndexesBuilt", "finishedCollections",
                                            "totalCollections", "percentCollectionsFinished",
                                            "inProgress"}));
}

TEST_F(IndexCreationTracker, PercentRoundsHalfAwayFromZeroAndIsCapped) {
  struct Case {
    int64_t part, total, want;
  };
  // The cases sit on the rounding edge: 1/8 is 12.5 and gives 13, 1/200 is exactly 0.5 and gives
  // 1, 1/201 is just below and gives 0. 4/3 would be 133 and is capped.
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {5, 0, 0},
                                         {2, 3, 67},
                                         {1, 3, 33},
                                         {1, 8, 13},
                                         {1, 200, 1},
                                         {1, 201, 0},
                                         {3, 3, 100},
                                         {4, 3, 100}}) {
    EXPECT_EQ(PercentOf(c.part, c.total), c.want) << c.part << "/" << c.total;
  }
}

TEST_F(IndexCreationTracker, ConcurrentTrackingMakesOneEntryPerCollection) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Thread t marks the name t places ahead of the one it just added, for example i2 for t = 3
    // and i = 49. That name may not be tracked yet and is then skipped with a warning, so the
    // result of the mark is ignored.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(tracker_.trackIndexes("app", "a", {"i" + std::to_string(i)}, a_));
        (void)tracker_.markIndexesCreated(ctx_, {"i" + std::to_string((i + t) % 50)}, a_);
      }
    });
  }
  for (auto& t : threads) t.join();
  const IndexBuildingProgress p = tracker_.GetProgress();
  EXPECT_EQ(p.CollectionsTotal, 1);
  EXPECT_EQ(p.TotalIndexesToBuild, 50);
  EXPECT_LE(p.IndexesBuilt, 50);
  // The collection may finish and unfinish many times while names are still arriving; the net
  // count must still agree with the final state.
  EXPECT_EQ(p.CollectionsFinished, p.IndexesBuilt == 50 ? 1 : 0);
}

// --- Against the clusters: the start-up filling and the refresh ---------------------------------

TEST_F(IndexCreationTracker, RestartRebuildsCountsFromTheCatalog) {
  const UUID src = Migrated("app", "c");
  // The catalog is keyed by the source UUID and the tracker by the destination's, so the test
  // needs both.
  const UUID dst = *dst_.UUIDOf("app", "c");
  // built: on both sides; todo: on the source only; gone: on neither (dropped).
  src_.CreateIndexes(
      "app", "c",
      A{D{{"key", D{{"b", 1}}}, {"name", "built"}}, D{{"key", D{{"t", 1}}}, {"name", "todo"}},
        D{{"key", D{{"h", 1}}}, {"name", "held"}}});
  dst_.CreateIndexes("app", "c", A{D{{"key", D{{"b", 1}}}, {"name", "built"}}});
  // held: a destination build that does not finish.
  dst_.Run("admin", D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "alwaysOn"}});
  // createIndexes does not return while the fail point holds the build, so it needs its own
  // thread.
  std::thread build([&] {
    dst_.Run("app",
             D{{"createIndexes", "c"}, {"indexes", A{D{{"key", D{{"h", 1}}}, {"name", "held"}}}}},
             false);
  });
  // Waits up to five seconds (1000 times 5 ms) for the held build to appear on the destination.
  // Checked earlier, held would look like an index that exists on the source only.
  for (int i = 0; i < 1000 && dst_.IndexNames("app", "c").size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const char* name : {"built", "todo", "gone", "held"}) ToCheck("app", src, name);

  auto tracker = std::make_shared<indexcatalog::IndexCreationTracker>();
  IndexCheckerServiceParameters params = Params();
  params.CreationTrackerOpt = tracker;
  auto svc = Service(params);
  // No ASSERT until the build thread is joined.
  EXPECT_FALSE(svc->initializeTrackerFromIndexCorrectionCollection(ctx_, *tracker));
  EXPECT_EQ(tracker->GetProgress(), P(1, 3, 0, 1));
  EXPECT_TRUE(tracker->HasOngoingIndexBuildsFor(dst));
  // The build in flight shows before any refresh.
  std::vector<Json> done = Lines("Index creation tracker initialization complete.");
  EXPECT_EQ(done.size(), 1u);
  // The EXPECT above does not stop the test, so an empty list must not be indexed.
  if (!done.empty()) {
    EXPECT_EQ(done[0]["indexCreationTracker"]["inProgress"][0]["indexesActivelyBuilding"].dump(),
              R"(["held"])");
  }

  // A refresh reads the destination's builds; a finished build empties the list.
  svc->refreshActiveIndexBuildsTrackingOnce(ctx_, *tracker);
  EXPECT_EQ(tracker->generateInProgressEntries().size(), 1u);
  // The fail point has to be lifted before the join, which would otherwise wait on a build that
  // cannot end.
  dst_.Run("admin", D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "off"}});
  build.join();
  svc->refreshActiveIndexBuildsTrackingOnce(ctx_, *tracker);
  EXPECT_TRUE(tracker->generateInProgressEntries().empty());
  // An empty building list does not end the tracking: the collection stays in the ongoing set and
  // is queried again at the next refresh.
  EXPECT_TRUE(tracker->HasOngoingIndexBuildsFor(dst));

  // A collection the destination reports gone (26) leaves the ongoing set and keeps its counts.
  dst_.FailCommands(A{"aggregate"}, 1, D{{"errorCode", 26}});
  svc->refreshActiveIndexBuildsTrackingOnce(ctx_, *tracker);
  EXPECT_FALSE(tracker->HasOngoingIndexBuildsFor(dst));
  EXPECT_EQ(tracker->GetProgress(), P(1, 3, 0, 1));
  EXPECT_EQ(Lines("Collection no longer exists (likely renamed or dropped); removing from active "
                  "index build tracking.")
                .size(),
            1u);
  std::vector<Json> sent = dst_.log.Named("aggregate");
  bool saw_stats = false;
  for (const Json& cmd : sent) {
    if (cmd["pipeline"].dump() ==
        R"([{"$indexStats":{}},{"$match":{"building":true}},{"$project":{"name":{"$numberInt":"1"}}}])") {
      saw_stats = true;
      EXPECT_FALSE(cmd.contains("collectionUUID"));
    }
  }
  EXPECT_TRUE(saw_stats);
}

TEST_F(IndexCreationTracker, RefreshRunsEveryThirtySecondsUntilCancelled) {
  base::ManualClock clock;
  tdcontext::C mctx = ManualCtx(clock);
  auto tracker = std::make_shared<indexcatalog::IndexCreationTracker>();
  const UUID src = Migrated("app", "c");
  (void)src;
  const UUID dst = *dst_.UUIDOf("app", "c");
  ASSERT_FALSE(tracker->trackIndexes("app", "c", {"x_1"}, dst));
  // Without this mark the refresh would find no collection to ask about and send no aggregate.
  tracker->markCollectionHasOngoingIndexBuilds(dst);
  auto svc = Service(Params());
  auto [cctx, cancel] = mctx.WithCancel();
  // Clears commands sent during setup, so that the count below covers the loop alone.
  dst_.log.Clear();
  std::thread loop([&, c = cctx] {
    svc->refreshActiveIndexBuildsTrackingPeriodically(c, *tracker, std::chrono::seconds(30));
  });
  // The loop must already be sleeping before the clock moves; otherwise its 30 seconds would start
  // from the later time and not end at the expected step.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(dst_.log.Named("aggregate").empty());
  clock.Advance(std::chrono::seconds(1));
  // The manual clock only releases the loop; the query then runs on the other thread in real time,
  // so it is polled for up to ten seconds.
  for (int i = 0; i < 2000 && dst_.log.Named("aggregate").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(dst_.log.Named("aggregate").size(), 1u);
  // After its pass the loop sleeps again, and only cancelling ends that sleep, so this must come
  // before the join.
  cancel();
  loop.join();
  EXPECT_EQ(Lines("Will no longer check status of ongoing index builds.").size(), 1u);
}

}  // namespace index_creation_tracker_test
}  // namespace tandry::indexcatalog
