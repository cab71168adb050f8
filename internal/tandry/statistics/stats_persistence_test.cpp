// The statistics' documents on a three-member replica set of the in-process test cluster: what is
// written, what a restart reads back, the follower's take-over, creating and dropping the
// collection, and the periodic coalescing write on a manual clock. Retry waits are the 5 ms test
// waits; failures are injected with failCommand.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/statistics/stats_documents.h"
#include "internal/tandry/statistics/test_support_test.h"

namespace tandry::statistics {
namespace stats_persistence_test {

using quarrogo::option::Some;
using testing::Json;
using testing::Quick;
using testing::Root;
namespace tc = testcluster;

Json TsJson(uint32_t t, uint32_t i) { return Json{{"$timestamp", {{"t", t}, {"i", i}}}}; }
Json Int64Json(int64_t n) { return Json{{"$numberLong", std::to_string(n)}}; }

class StatsPersistence : public testing::ClusterFixture {
 protected:
  void SetUp() override { StartCluster(); }

  std::shared_ptr<Stats> Restored(const std::string& id, int streams, bool coordinator,
                                  const tdcontext::C& ctx) {
    auto s = NewStats(Quick());
    LabeledError err = s->Restore(ctx, *dst_, id, streams, coordinator);
    EXPECT_FALSE(err) << err.Message();
    return s;
  }

  Root root_;
};

TEST_F(StatsPersistence, RestoreOfNothing) {
  auto stats = NewStats(Quick());
  stats->InitLastAppliedCrudTs(2, {1, 0});
  stats->SetLastAppliedDDLTs(root_.ctx, {1, 0});
  stats->AddEventCoalescingStats(5, 1);
  stats->TotalEmptyCollections = 4;
  stats->AddCollectionStats(NewCollectionStats(Quick(), "c", 1, 1, UUID::New(), 0, 0, 0, 0, 0));
  ASSERT_FALSE(stats->Restore(root_.ctx, *dst_, "c", 3, true));
  EXPECT_EQ(stats->GetNumCollections(), 0);
  EXPECT_TRUE(stats->GetMinimumLastAppliedCrudTs().IsNone());
  EXPECT_TRUE(stats->GetLastAppliedDDLTs().IsNone());
  EXPECT_EQ(stats->GetEventCoalescingStats(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(stats->TotalEmptyCollections, 0);
}

TEST_F(StatsPersistence, LastAppliedTimestamps) {
  auto stats = NewStats(Quick());
  stats->InitLastAppliedCrudTs(2, {12, 0});
  stats->SetLastAppliedCrudTs(root_.ctx, 1, {10, 5});
  stats->SetLastAppliedDDLTs(root_.ctx, {11, 0});
  ASSERT_FALSE(stats->PersistLastAppliedTs(root_.ctx, "c", *dst_));

  // Only the smallest slot is stored; both documents carry the zero UUID.
  EXPECT_EQ(StoredDoc("c", UUID(), "lastAppliedCrudTsPerDispatcher")["ts"], TsJson(10, 5));
  EXPECT_EQ(StoredDoc("c", UUID(), "lastAppliedDDLTs")["ts"], TsJson(11, 0));
  EXPECT_EQ(StoredDoc("c", UUID(), "lastAppliedDDLTs")["_id"]["uuid"]["$binary"]["base64"],
            "AAAAAAAAAAAAAAAAAAAAAA==");

  // Every one of the configured streams starts from the stored minimum.
  auto back = Restored("c", 3, true, root_.ctx);
  EXPECT_EQ(back->GetMinimumLastAppliedCrudTs(), Some(Timestamp{10, 5}));
  EXPECT_EQ(back->GetLastAppliedDDLTs(), Some(Timestamp{11, 0}));
  for (int id = 0; id < 3; ++id) back->SetLastAppliedCrudTs(root_.ctx, id, {20, 0});
  EXPECT_EQ(back->GetMinimumLastAppliedCrudTs(), Some(Timestamp{20, 0}));

  // Under DoNotRunDDLEventApplier the stored DDL time is not restored.
  Root old_source(base::Context(), tdcontext::GlobalVersionFlags(
                                       {tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier}));
  auto old = Restored("c", 1, true, old_source.ctx);
  EXPECT_TRUE(old->GetLastAppliedDDLTs().IsNone());
  EXPECT_EQ(old->GetMinimumLastAppliedCrudTs(), Some(Timestamp{10, 5}));

  // Nothing to store: null, and a restore of null leaves no slots and no DDL time.
  auto empty = NewStats(Quick());
  ASSERT_FALSE(empty->PersistLastAppliedTs(root_.ctx, "c", *dst_));
  EXPECT_TRUE(StoredDoc("c", UUID(), "lastAppliedCrudTsPerDispatcher")["ts"].is_null());
  EXPECT_TRUE(StoredDoc("c", UUID(), "lastAppliedDDLTs")["ts"].is_null());
  auto none = Restored("c", 3, true, root_.ctx);
  EXPECT_TRUE(none->GetMinimumLastAppliedCrudTs().IsNone());
  EXPECT_TRUE(none->GetLastAppliedDDLTs().IsNone());
}

// The two timestamp documents are written by one retried callback: when the second write fails,
// the retry writes both again, so they never drift apart.
TEST_F(StatsPersistence, LastAppliedTimestampsAreRetriedTogether) {
  auto stats = NewStats(Quick());
  stats->InitLastAppliedCrudTs(1, {7, 0});
  stats->SetLastAppliedDDLTs(root_.ctx, {8, 0});
  // The second write fails twice: the client library retries a write once itself.
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"skip", tc::I(1)}, {"times", tc::I(2)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("update")})},
                                 {"errorCode", tc::I(91)}})}}));
  recorder_.Clear();
  ASSERT_FALSE(stats->PersistLastAppliedTs(root_.ctx, "c", *dst_));
  std::vector<std::string> written;
  for (const quarro::testing::Sent& s : recorder_.Named("update")) {
    written.push_back(
        testing::ToJson(s.command)["updates"][0]["q"]["_id"]["fieldName"].get<std::string>());
  }
  const std::string crud = "lastAppliedCrudTsPerDispatcher", ddl = "lastAppliedDDLTs";
  EXPECT_EQ(written, (std::vector<std::string>{crud, ddl, ddl, crud, ddl}));
  EXPECT_EQ(StoredDoc("c", UUID(), "lastAppliedDDLTs")["ts"], TsJson(8, 0));
}

TEST_F(StatsPersistence, CountsAndCoalescingTotals) {
  auto stats = NewStats(Quick());
  stats->AddEventCoalescingStats(100, 60);
  stats->TotalEmptyCollections = 3;
  ASSERT_FALSE(stats->PersistEventCoalescingStats(root_.ctx, "c", *dst_));
  ASSERT_FALSE(stats->PersistTotalEmptyCollections(root_.ctx, "c", *dst_));

  Json doc = StoredDoc("c", UUID(), "eventCoalescingStats");
  EXPECT_EQ(doc["inputEvents"], Int64Json(100));
  EXPECT_EQ(doc["outputEvents"], Int64Json(60));
  EXPECT_EQ(doc["eliminatedEvents"], Int64Json(40));
  EXPECT_EQ(StoredDoc("c", UUID(), "totalEmptyCollections")["count"], Int64Json(3));

  auto coordinator = Restored("c", 1, true, root_.ctx);
  EXPECT_EQ(coordinator->GetEventCoalescingStats(), std::make_pair(uint64_t{100}, uint64_t{60}));
  EXPECT_EQ(coordinator->TotalEmptyCollections, 3);
  // A follower restoring the same id leaves its coalescing totals 0.
  auto follower = Restored("c", 1, false, root_.ctx);
  EXPECT_EQ(follower->GetEventCoalescingStats(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(follower->TotalEmptyCollections, 3);

  // A total too large for the document is refused before anything is written.
  stats->SetEventCoalescingStats(uint64_t{1} << 63, 0);
  LabeledError err = stats->PersistEventCoalescingStats(root_.ctx, "c", *dst_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to marshal event coalescing stats: 9223372036854775808 "
            "overflows int64");
  EXPECT_TRUE(err.Labels().Empty());
  EXPECT_EQ(StoredDoc("c", UUID(), "eventCoalescingStats")["inputEvents"], Int64Json(100));
}

TEST_F(StatsPersistence, CollectionDocuments) {
  const UUID a = UUID::New(), b = UUID::New();
  auto stats = NewStats(Quick());
  auto cs = NewCollectionStats(Quick(), "c", 4096, 40, a, 2, 1, 0, 0, 0);
  stats->AddCollectionStats(cs);
  stats->AddCollectionStats(NewCollectionStats(Quick(), "c", 10, 1, b, 1, 0, 0, 0, 0));
  for (const auto& e : stats->GetAllCollectionStatsForTest())
    ASSERT_FALSE(e->Persist(root_.ctx, *dst_));
  // A second write replaces the first whole.
  cs->UpdateStats(1000);
  ASSERT_FALSE(cs->Persist(root_.ctx, *dst_));
  // Another instance's document of the same collection differs only in its id and counters.
  ASSERT_FALSE(
      NewCollectionStats(Quick(), "other", 4096, 40, a, 2, 1, 0, 0, 0)->Persist(root_.ctx, *dst_));
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_EQ(StoredDoc("c", a, "collectionStats")["estimatedCopiedBytes"], Int64Json(1000));
  EXPECT_EQ(StoredDoc("other", a, "collectionStats")["estimatedCopiedBytes"], Int64Json(0));

  // A restart reads back its own instance's documents only.
  auto back = Restored("c", 1, true, root_.ctx);
  ASSERT_EQ(back->GetNumCollections(), 2);
  auto [restored, ok] = back->GetCollectionStats(a);
  ASSERT_TRUE(ok);
  EXPECT_EQ(restored->GetTandryID(), "c");
  EXPECT_EQ(restored->GetStats(), std::make_pair(int64_t{4096}, int64_t{1000}));
  EXPECT_EQ(restored->GetNumHashedSrcIndexes(), 1);

  // A write the server refuses for good is wrapped once, with the server's error inside.
  FailCommand("update", 1, tc::D({{"errorCode", tc::I(2)}}));
  LabeledError err = cs->Persist(root_.ctx, *dst_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to persist collection statistics: ", 0), 0u)
      << err.Message();
  // A transient failure is retried and the write lands.
  FailCommand("update", 2, tc::D({{"errorCode", tc::I(91)}}));
  cs->UpdateStats(1);
  EXPECT_FALSE(cs->Persist(root_.ctx, *dst_));
  EXPECT_EQ(StoredDoc("c", a, "collectionStats")["estimatedCopiedBytes"], Int64Json(1001));
}

TEST_F(StatsPersistence, WriteFailuresNameTheOperation) {
  auto stats = NewStats(Quick());
  struct Case {
    std::string name;
    std::function<LabeledError()> run;
    std::string message;
  };
  const Case cases[] = {
      {"last applied timestamps",
       [&] { return stats->PersistLastAppliedTs(root_.ctx, "c", *dst_); },
       "failed to persist last applied CRUD and DDL timestamps: "},
      {"empty collections",
       [&] { return stats->PersistTotalEmptyCollections(root_.ctx, "c", *dst_); },
       "failed to persist total empty collections count: "},
      {"coalescing totals",
       [&] { return stats->PersistEventCoalescingStats(root_.ctx, "c", *dst_); },
       "failed to persist event coalescing stats: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailCommand("update", 1, tc::D({{"errorCode", tc::I(2)}}));
    LabeledError err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
  }
}

TEST_F(StatsPersistence, FollowerTakesOverTheCoordinatorsEstimates) {
  const UUID a = UUID::New(), b = UUID::New();
  for (auto [uuid, bytes] : {std::pair{a, int64_t{500}}, std::pair{b, int64_t{700}}}) {
    auto cs = NewCollectionStats(Quick(), "coord", bytes, 5, uuid, 3, 1, 1, 1, 1);
    cs->UpdateStats(bytes / 2);
    ASSERT_FALSE(cs->Persist(root_.ctx, *dst_));
  }

  auto follower = NewStats(Quick());
  follower->InitLastAppliedCrudTs(1, {3, 0});
  follower->AddEventCoalescingStats(4, 4);
  follower->AddCollectionStats(NewCollectionStats(Quick(), "f", 1, 1, UUID::New(), 0, 0, 0, 0, 0));
  ASSERT_FALSE(follower->PopulateCollectionStatsFromCoordinator(root_.ctx, *dst_, "coord", "f"));
  // The take-over starts from a reset.
  EXPECT_TRUE(follower->GetMinimumLastAppliedCrudTs().IsNone());
  EXPECT_EQ(follower->GetEventCoalescingStats(), std::make_pair(uint64_t{0}, uint64_t{0}));
  ASSERT_EQ(follower->GetNumCollections(), 2);
  auto [adopted, ok] = follower->GetCollectionStats(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(adopted->GetTandryID(), "f");
  EXPECT_EQ(adopted->GetStats(), std::make_pair(int64_t{700}, int64_t{0}));
  EXPECT_EQ(adopted->GetNumHiddenSrcIndexes(), 1);
  Json doc = StoredDoc("f", b, "collectionStats");
  EXPECT_EQ(doc["estimatedTotalBytes"], Int64Json(700));
  EXPECT_EQ(doc["estimatedCopiedBytes"], Int64Json(0));
  // The coordinator's own documents are untouched.
  EXPECT_EQ(StoredDoc("coord", b, "collectionStats")["estimatedCopiedBytes"], Int64Json(350));

  // A coordinator with no documents leaves the follower with an empty map.
  ASSERT_FALSE(follower->PopulateCollectionStatsFromCoordinator(root_.ctx, *dst_, "nobody", "f"));
  EXPECT_EQ(follower->GetNumCollections(), 0);

  // A failed write of an adopted entry is returned as Persist gave it, and the map keeps every
  // adopted entry.
  FailCommand("update", 1, tc::D({{"errorCode", tc::I(2)}}));
  LabeledError err =
      follower->PopulateCollectionStatsFromCoordinator(root_.ctx, *dst_, "coord", "f2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to persist collection statistics: ", 0), 0u)
      << err.Message();
  EXPECT_EQ(follower->GetNumCollections(), 2);
}

// Appliers go on while the coalescing totals are persisted and the follower takes over again and
// again: a lookup never misses (the adopted map replaces the old one whole), each entry found is
// the follower's own, no copied byte added to a handed-out entry is lost, and once the appliers
// stop the persisted totals are exactly theirs.
TEST_F(StatsPersistence, AppliersGoOnThroughPersistsAndTakeOvers) {
  constexpr int kAppliers = 4;
  std::vector<UUID> uuids;
  for (int i = 0; i < 20; ++i) {
    uuids.push_back(UUID::New());
    ASSERT_FALSE(NewCollectionStats(Quick(), "coord", 100, 1, uuids.back(), 1, 0, 0, 0, 0)
                     ->Persist(root_.ctx, *dst_));
  }
  auto follower = NewStats(Quick());
  ASSERT_FALSE(follower->PopulateCollectionStatsFromCoordinator(root_.ctx, *dst_, "coord", "f"));
  auto applied = NewStats(Quick());

  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::atomic<int> foreign{0};
  std::vector<std::unordered_map<const CollectionStats*, std::shared_ptr<CollectionStats>>> seen(
      kAppliers);
  std::vector<int64_t> added(kAppliers, 0);
  std::vector<uint64_t> batches(kAppliers, 0);
  std::vector<std::thread> appliers;
  for (int a = 0; a < kAppliers; ++a) {
    appliers.emplace_back([&, a] {
      for (size_t k = static_cast<size_t>(a); !stop.load(); ++k) {
        applied->AddEventCoalescingStats(5, 3);
        ++batches[a];
        auto [cs, ok] = follower->GetCollectionStats(uuids[k % uuids.size()]);
        if (!ok) {
          ++misses;
          continue;
        }
        if (cs->GetTandryID() != "f") ++foreign;
        cs->UpdateStats(1);
        ++added[a];
        seen[a].try_emplace(cs.get(), cs);
      }
    });
  }
  std::thread persister([&] {
    while (!stop.load()) {
      EXPECT_FALSE(applied->PersistEventCoalescingStats(root_.ctx, "c", *dst_));
    }
  });
  for (int round = 0; round < 5; ++round) {
    ASSERT_FALSE(follower->PopulateCollectionStatsFromCoordinator(root_.ctx, *dst_, "coord", "f"));
  }
  stop = true;
  for (std::thread& t : appliers) t.join();
  persister.join();

  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
  std::unordered_map<const CollectionStats*, std::shared_ptr<CollectionStats>> all;
  int64_t total_added = 0;
  uint64_t total_batches = 0;
  for (int a = 0; a < kAppliers; ++a) {
    all.insert(seen[a].begin(), seen[a].end());
    total_added += added[a];
    total_batches += batches[a];
  }
  int64_t copied = 0;
  for (const auto& [p, cs] : all) copied += cs->GetEstimatedCopiedBytes();
  EXPECT_EQ(copied, total_added);

  ASSERT_FALSE(applied->PersistEventCoalescingStats(root_.ctx, "c", *dst_));
  const auto [input, output] = applied->GetEventCoalescingStats();
  EXPECT_EQ(input, 5 * total_batches);
  EXPECT_EQ(output, 3 * total_batches);
  Json doc = StoredDoc("c", UUID(), "eventCoalescingStats");
  EXPECT_EQ(doc["inputEvents"], Int64Json(static_cast<int64_t>(input)));
  EXPECT_EQ(doc["outputEvents"], Int64Json(static_cast<int64_t>(output)));
  EXPECT_EQ(doc["eliminatedEvents"], Int64Json(static_cast<int64_t>(input - output)));
}

TEST_F(StatsPersistence, CreateAndDrop) {
  auto stats = NewStats(Quick());
  ASSERT_FALSE(stats->CreateStatsColl(root_.ctx, *dst_));
  ASSERT_FALSE(stats->CreateStatsColl(root_.ctx, *dst_));  // exists: success
  // NamespaceNotFound is retried like a transient error; another failure ends the run.
  FailCommand("create", 2, tc::D({{"errorCode", tc::I(26)}}));
  EXPECT_FALSE(stats->CreateStatsColl(root_.ctx, *dst_));
  FailCommand("create", 1, tc::D({{"errorCode", tc::I(13)}}));
  LabeledError refused = stats->CreateStatsColl(root_.ctx, *dst_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.FailedCommand(), "CreateCollection");

  stats->TotalEmptyCollections = 2;
  ASSERT_FALSE(stats->PersistTotalEmptyCollections(root_.ctx, "c", *dst_));
  ASSERT_FALSE(NewStats(Quick())->PersistTotalEmptyCollections(root_.ctx, "other", *dst_));
  stats->AddCollectionStats(NewCollectionStats(Quick(), "c", 1, 1, UUID::New(), 0, 0, 0, 0, 0));
  ASSERT_FALSE(stats->ClearPersistence(root_.ctx, *dst_));
  EXPECT_TRUE(Stored().empty());  // every instance's documents
  EXPECT_EQ(stats->GetNumCollections(), 0);
  EXPECT_EQ(stats->TotalEmptyCollections, 0);
  EXPECT_EQ(LastSentWriteConcern("drop"), Json::parse(R"({"w":"majority"})"));

  // Dropping a missing collection succeeds and still resets.
  stats->TotalEmptyCollections = 9;
  ASSERT_FALSE(stats->ClearPersistence(root_.ctx, *dst_));
  EXPECT_EQ(stats->TotalEmptyCollections, 0);

  EXPECT_FALSE(UpgradeMetadata(root_.ctx, retry::New(Quick()), *dst_, 15, {}));
}

// The periodic writer on a manual clock: nothing before the first period, a write at each tick,
// a warning for a failed write, nothing once its context ends.
TEST_F(StatsPersistence, PeriodicCoalescingWrites) {
  // The first operation waits for the topology on the real clock.
  auto stats = NewStats(Quick());
  ASSERT_FALSE(stats->PersistTotalEmptyCollections(root_.ctx, "warm-up", *dst_));

  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context(), clock));
  Root root(ctx);
  stats->AddEventCoalescingStats(8, 5);
  recorder_.Clear();
  stats->PeriodicallyPersistEventCoalescingStats(root.ctx, "c", dst_);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(recorder_.Named("update").empty());
  clock.Advance(std::chrono::seconds(1));
  WaitFor([&] { return recorder_.Named("update").size() == 1; });
  WaitFor([&] { return !StoredDoc("c", UUID(), "eventCoalescingStats").is_null(); });
  EXPECT_EQ(StoredDoc("c", UUID(), "eventCoalescingStats")["eliminatedEvents"], Int64Json(3));

  FailCommand("update", 1, tc::D({{"errorCode", tc::I(2)}}));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(30));
  WaitFor([&] {
    return !root.writer->WithMessage("Failed to persist event coalescing stats").empty();
  });
  auto warned = root.writer->WithMessage("Failed to persist event coalescing stats");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");

  // Still going after the failure.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(30));
  WaitFor([&] { return recorder_.Named("update").size() == 3; });

  cancel(base::New("application ended"));
  stats->WaitForPeriodicPersistersForTest();
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(recorder_.Named("update").size(), 3u);
}

TEST_F(StatsPersistence, PeriodicWriterEndingBeforeItsFirstPeriodWritesNothing) {
  auto stats = NewStats(Quick());
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context(), clock));
  Root root(ctx);
  recorder_.Clear();
  stats->PeriodicallyPersistEventCoalescingStats(root.ctx, "c", dst_);
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel(base::New("application ended"));
  // The caller lets go of its statistics at once; the routine still owns what it uses.
  std::weak_ptr<Stats> weak = stats;
  stats->WaitForPeriodicPersistersForTest();
  stats.reset();
  EXPECT_TRUE(weak.expired());
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(recorder_.Named("update").empty());
}

// Appliers add to the totals on 8 threads while the routine writes on every tick: each stored
// pair was read together, so no write ever holds more output than input.
TEST_F(StatsPersistence, PeriodicWritesHoldPairsReadTogether) {
  auto stats = NewStats(Quick());
  ASSERT_FALSE(stats->PersistTotalEmptyCollections(root_.ctx, "warm-up", *dst_));
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context(), clock));
  Root root(ctx);
  recorder_.Clear();
  stats->PeriodicallyPersistEventCoalescingStats(root.ctx, "c", dst_);

  std::atomic<bool> stop{false};
  std::vector<std::thread> appliers;
  for (int t = 0; t < 8; ++t) {
    appliers.emplace_back([&, t] {
      // Batches that coalesce to nothing and batches that coalesce to themselves: a torn read
      // of the two totals would show more output than input.
      while (!stop) stats->AddEventCoalescingStats(t % 2 == 0 ? 1 : 3, t % 2 == 0 ? 1 : 0);
    });
  }
  constexpr size_t kTicks = 10;
  for (size_t i = 1; i <= kTicks; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(30));
    WaitFor([&] { return recorder_.Named("update").size() >= i; });
  }
  stop = true;
  for (auto& a : appliers) a.join();
  cancel(base::New("done"));
  stats->WaitForPeriodicPersistersForTest();

  std::vector<quarro::testing::Sent> sent = recorder_.Named("update");
  ASSERT_GE(sent.size(), kTicks);
  for (const quarro::testing::Sent& s : sent) {
    Json u = testing::ToJson(s.command)["updates"][0]["u"];
    const int64_t in = std::stoll(u["inputEvents"]["$numberLong"].get<std::string>());
    const int64_t out = std::stoll(u["outputEvents"]["$numberLong"].get<std::string>());
    const int64_t gone = std::stoll(u["eliminatedEvents"]["$numberLong"].get<std::string>());
    EXPECT_LE(out, in);
    EXPECT_EQ(gone, in - out);
  }
}

}  // namespace stats_persistence_test
}  // namespace tandry::statistics
