// Stats in memory: the last applied timestamps, lag samples, the collection map, the coalescing
// totals and what a reset clears.

#include "internal/tandry/statistics/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/panic_for_test.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/statistics/test_support_test.h"

namespace tandry::statistics {
namespace stats_test {

using quarrogo::option::Some;
using testing::Quick;
using testing::Root;

Option<Timestamp> None() { return Option<Timestamp>(); }
Option<Timestamp> At(uint32_t t, uint32_t i) { return Some(Timestamp{t, i}); }

TEST(Stats, LastAppliedTs) {
  struct Case {
    std::string name;
    std::vector<Timestamp> slots;  // empty: InitLastAppliedCrudTs with n = 0
    Option<Timestamp> ddl;
    Option<Timestamp> min;
    Option<Timestamp> last;
  };
  const Case cases[] = {
      {"nothing", {}, None(), None(), None()},
      {"slots and a later DDL time", {{5, 1}, {3, 2}}, At(4, 0), At(3, 2), At(3, 2)},
      {"a DDL time before every slot", {{7, 0}}, At(6, 9), At(7, 0), At(6, 9)},
      {"equal values", {{8, 1}, {8, 1}}, At(8, 1), At(8, 1), At(8, 1)},
      {"the increment decides within one second", {{9, 3}, {9, 2}}, None(), At(9, 2), At(9, 2)},
      {"no slots: the DDL time alone", {}, At(2, 0), None(), At(2, 0)},
  };
  Root root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats(Quick());
    stats.InitLastAppliedCrudTs(static_cast<int>(c.slots.size()), Timestamp{});
    for (size_t i = 0; i < c.slots.size(); ++i) {
      stats.SetLastAppliedCrudTs(root.ctx, static_cast<int>(i), c.slots[i]);
    }
    if (c.ddl.IsSome()) stats.SetLastAppliedDDLTs(root.ctx, c.ddl.MustGet());
    EXPECT_EQ(stats.GetMinimumLastAppliedCrudTs(), c.min);
    EXPECT_EQ(stats.GetLastAppliedTs(), c.last);
  }
}

TEST(Stats, CrudSlots) {
  Root root;
  Stats stats(Quick());
  stats.InitLastAppliedCrudTs(3, {10, 0});
  EXPECT_EQ(stats.GetMinimumLastAppliedCrudTs(), At(10, 0));
  // A slot may move backwards.
  stats.SetLastAppliedCrudTs(root.ctx, 1, {12, 0});
  stats.SetLastAppliedCrudTs(root.ctx, 0, {11, 0});
  stats.SetLastAppliedCrudTs(root.ctx, 2, {11, 5});
  EXPECT_EQ(stats.GetMinimumLastAppliedCrudTs(), At(11, 0));
  stats.SetLastAppliedCrudTs(root.ctx, 1, {4, 4});
  EXPECT_EQ(stats.GetMinimumLastAppliedCrudTs(), At(4, 4));

  // An id outside the slots is a programming error that ends the process; the slots stay.
  std::vector<std::string> fatal;
  invariant::SetFatalFuncForTest([&](std::string_view m) { fatal.emplace_back(m); });
  stats.SetLastAppliedCrudTs(root.ctx, 3, {1, 0});
  stats.SetLastAppliedCrudTs(root.ctx, -1, {1, 0});
  invariant::SetFatalFuncForTest(nullptr);
  ASSERT_EQ(fatal.size(), 2u);
  EXPECT_EQ(fatal[0], "dispatcher ID 3 out of range (len=3)");
  EXPECT_EQ(fatal[1], "dispatcher ID -1 out of range (len=3)");
  EXPECT_EQ(stats.GetMinimumLastAppliedCrudTs(), At(4, 4));

  // A new fill replaces the slots whatever they held.
  stats.InitLastAppliedCrudTs(2, {20, 0});
  EXPECT_EQ(stats.GetMinimumLastAppliedCrudTs(), At(20, 0));
}

// A restart's restored times (10:0 in every slot, the DDL time 10:0) moved to the persisted
// resume points.
TEST(Stats, AppliedTimesAdvanceToTheResumePoints) {
  using Points = std::vector<std::optional<Timestamp>>;
  const std::optional<Timestamp> none;
  struct Case {
    std::string name;
    Points crud;
    std::optional<Timestamp> ddl;
    bool hold_ddl = true;
    std::vector<Timestamp> slots;
    Option<Timestamp> want_ddl;
  };
  const Case cases[] = {
      {"one point per slot",
       {Timestamp{30, 0}, Timestamp{25, 1}, none},
       Timestamp{28, 0},
       true,
       {{30, 0}, {25, 1}, {10, 0}},
       At(28, 0)},
      {"never back",
       {Timestamp{9, 0}, Timestamp{10, 0}, Timestamp{10, 1}},
       Timestamp{9, 9},
       true,
       {{10, 0}, {10, 0}, {10, 1}},
       At(10, 0)},
      {"another stream count: the earliest point",
       {Timestamp{30, 0}, Timestamp{20, 0}},
       none,
       true,
       {{20, 0}, {20, 0}, {20, 0}},
       At(10, 0)},
      {"another stream count with an unknown point",
       {Timestamp{30, 0}, none},
       none,
       true,
       {{10, 0}, {10, 0}, {10, 0}},
       At(10, 0)},
      {"no DDL time held (a follower)",
       {},
       Timestamp{40, 0},
       false,
       {{10, 0}, {10, 0}, {10, 0}},
       None()},
  };
  Root root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats(Quick());
    stats.InitLastAppliedCrudTs(3, {10, 0});
    if (c.hold_ddl) stats.SetLastAppliedDDLTs(root.ctx, {10, 0});
    stats.AdvanceLastAppliedTs(root.ctx, c.crud, c.ddl);
    EXPECT_EQ(stats.GetAllLastAppliedCrudTs(), c.slots);
    EXPECT_EQ(stats.GetLastAppliedDDLTs(), c.want_ddl);
  }
}

TEST(Stats, DDLTimeWithoutADDLApplier) {
  Root plain;
  Root old_source(base::Context(), tdcontext::GlobalVersionFlags(
                                       {tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier}));
  Stats stats(Quick());
  stats.SetLastAppliedDDLTs(old_source.ctx, {5, 0});
  EXPECT_EQ(stats.GetLastAppliedDDLTs(), None());
  stats.SetLastAppliedDDLTs(plain.ctx, {6, 0});
  stats.SetLastAppliedDDLTs(old_source.ctx, {9, 0});
  EXPECT_EQ(stats.GetLastAppliedDDLTs(), At(6, 0));
}

TEST(Stats, LagSamples) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, Timestamp>> samples;
    uint32_t seconds;
    Option<Timestamp> at;
  };
  const Case cases[] = {
      {"none", {}, 0, None()},
      {"one: that one", {{30, {100, 0}}}, 30, At(100, 0)},
      {"two: the earlier", {{30, {100, 0}}, {40, {1900, 0}}}, 30, At(100, 0)},
      {"three: the one before the most recent",
       {{30, {100, 0}}, {40, {1900, 0}}, {50, {3700, 0}}},
       40,
       At(1900, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats(Quick());
    for (const auto& [s, ts] : c.samples) stats.UpdateLagTimeSecondsAndTimestamps(s, ts);
    EXPECT_EQ(stats.GetEarliestStoredLagTimeSecondsAndTs(), std::make_pair(c.seconds, c.at));
  }
}

TEST(Stats, CollectionMap) {
  Stats stats(Quick());
  EXPECT_TRUE(stats.GetNLargestCollectionStats(10).empty());
  EXPECT_EQ(stats.GetCollectionStats(UUID::New()).second, false);

  const UUID a = UUID::New(), b = UUID::New(), c = UUID::New();
  stats.AddCollectionStats(NewCollectionStats(Quick(), "i", 300, 3, a, 2, 1, 0, 0, 0));
  stats.AddCollectionStats(NewCollectionStats(Quick(), "i", 100, 1, b, 1, 0, 1, 0, 0));
  stats.AddCollectionStats(NewCollectionStats(Quick(), "i", 200, 2, c, 3, 0, 0, 1, 1));

  auto largest = stats.GetNLargestCollectionStats(10);
  ASSERT_EQ(largest.size(), 3u);
  EXPECT_EQ(largest[0]->GetUUID(), a);
  EXPECT_EQ(largest[1]->GetUUID(), c);
  EXPECT_EQ(largest[2]->GetUUID(), b);
  auto top = stats.GetNLargestCollectionStats(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[1]->GetUUID(), c);

  EXPECT_EQ(stats.GetTotalCollectionsSizeBytes(), 600);
  EXPECT_EQ(stats.GetCollectionSizesMap(),
            (std::unordered_map<UUID, int64_t>{{a, 300}, {b, 100}, {c, 200}}));
  EXPECT_EQ(stats.GetNumSrcIndexes(), 6);
  EXPECT_EQ(stats.GetNumHashedSrcIndexes(), 1);
  EXPECT_EQ(stats.GetNumUniqueSrcIndexes(), 1);
  EXPECT_EQ(stats.GetNumTTLSrcIndexes(), 1);
  EXPECT_EQ(stats.GetNumHiddenSrcIndexes(), 1);

  // The same UUID replaces the entry; the entries handed out are the shared objects.
  auto replacement = NewCollectionStats(Quick(), "i", 50, 5, b, 0, 0, 0, 0, 0);
  stats.AddCollectionStats(replacement);
  EXPECT_EQ(stats.GetNumCollections(), 3);
  auto [found, ok] = stats.GetCollectionStats(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(found, replacement);
  found->UpdateStats(7);
  EXPECT_EQ(stats.GetCollectionStats(b).first->GetEstimatedCopiedBytes(), 7);
  EXPECT_EQ(stats.GetTotalCollectionsSizeBytes(), 550);
}

TEST(Stats, CoalescingTotals) {
  Stats stats(Quick());
  stats.AddEventCoalescingStats(10, 10);
  stats.AddEventCoalescingStats(10, 0);
  EXPECT_EQ(stats.GetEventCoalescingStats(), std::make_pair(uint64_t{20}, uint64_t{10}));

  auto fatal = base::CatchFatalForTest([&] { stats.AddEventCoalescingStats(3, 4); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->message(), "event coalescing output count exceeds input count");
  EXPECT_EQ(stats.GetEventCoalescingStats(), std::make_pair(uint64_t{20}, uint64_t{10}));

  stats.SetEventCoalescingStats(100, 60);
  EXPECT_EQ(stats.GetEventCoalescingStats(), std::make_pair(uint64_t{100}, uint64_t{60}));
  stats.ResetEventCoalescingStats();
  EXPECT_EQ(stats.GetEventCoalescingStats(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

// Appliers that come and go in waves, more of them in all than there are shards: each wave's
// threads hold shards of their own while they live and give them back when they end, so the next
// wave finds them free, and every add of every wave is counted once.
TEST(Stats, CoalescingShardsOfEndedThreadsAreTakenAgain) {
  constexpr int kWaves = 6;
  constexpr int kPerWave = 8;
  constexpr uint64_t kAdds = 1000;
  Stats stats(Quick());
  const int before = Stats::HeldCoalescingShardsForTest();
  ASSERT_LE(before + kPerWave, 16) << "threads of earlier tests still hold shards";
  for (int wave = 0; wave < kWaves; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    std::latch added(kPerWave);
    std::latch counted(1);
    std::vector<std::thread> appliers;
    for (int a = 0; a < kPerWave; ++a) {
      appliers.emplace_back([&] {
        for (uint64_t i = 0; i < kAdds; ++i) stats.AddEventCoalescingStats(3, 2);
        added.count_down();
        counted.wait();
      });
    }
    added.wait();
    EXPECT_EQ(Stats::HeldCoalescingShardsForTest(), before + kPerWave);
    counted.count_down();
    for (std::thread& t : appliers) t.join();
    EXPECT_EQ(Stats::HeldCoalescingShardsForTest(), before);
  }
  EXPECT_EQ(stats.GetEventCoalescingStats(),
            std::make_pair(uint64_t{3} * kWaves * kPerWave * kAdds,
                           uint64_t{2} * kWaves * kPerWave * kAdds));
}

// Appliers update the totals and their own slots at once, as the change event appliers do, while
// a reader reads them: no add is lost or seen in half, and every slot ends at its applier's last
// timestamp, never moving back on the way.
TEST(Stats, AppliersUpdateTotalsAndTheirSlotsTogether) {
  constexpr int kAppliers = 8;
  constexpr uint32_t kBatches = 5000;
  Root root;
  Stats stats(Quick());
  stats.InitLastAppliedCrudTs(kAppliers, {1, 0});
  stats.AddEventCoalescingStats(7, 7);  // before the appliers: a total they add to
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    std::vector<Timestamp> last(kAppliers, Timestamp{1, 0});
    while (!done.load()) {
      auto [input, output] = stats.GetEventCoalescingStats();
      if (output > input || (input - 7) % 3 != 0 || (output - 7) % 2 != 0 ||
          (input - 7) / 3 != (output - 7) / 2) {
        // Appliers add (3, 2) at once: totals of another shape are half an add.
        ++bad_reads;
      }
      std::vector<Timestamp> now = stats.GetAllLastAppliedCrudTs();
      if (now.size() != static_cast<size_t>(kAppliers)) ++bad_reads;
      for (size_t i = 0; i < now.size() && i < last.size(); ++i) {
        if (now[i].Before(last[i])) ++bad_reads;
        last[i] = now[i];
      }
    }
  });
  std::vector<std::thread> appliers;
  for (int a = 0; a < kAppliers; ++a) {
    appliers.emplace_back([&, a] {
      for (uint32_t b = 1; b <= kBatches; ++b) {
        stats.AddEventCoalescingStats(3, 2);
        stats.SetLastAppliedCrudTs(root.ctx, a, {b + 1, static_cast<uint32_t>(a)});
      }
    });
  }
  for (std::thread& t : appliers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(stats.GetEventCoalescingStats(),
            std::make_pair(uint64_t{7} + 3 * kAppliers * kBatches,
                           uint64_t{7} + 2 * kAppliers * kBatches));
  std::vector<Timestamp> slots = stats.GetAllLastAppliedCrudTs();
  ASSERT_EQ(slots.size(), static_cast<size_t>(kAppliers));
  for (int a = 0; a < kAppliers; ++a) {
    EXPECT_EQ(slots[a], (Timestamp{kBatches + 1, static_cast<uint32_t>(a)})) << "slot " << a;
  }
  EXPECT_EQ(stats.GetMinimumLastAppliedCrudTs(), At(kBatches + 1, 0));
}

// Appliers look collections up and add copied bytes while the map changes under them: it grows
// past its table several times, entries are replaced, or it is reset and filled again. A lookup of
// an entry that stays in the map always finds it, every entry found is a live object (the table it
// came from is freed only after the lookup ends), and no added byte is lost: the objects the
// appliers were handed hold exactly the bytes they added.
TEST(Stats, LookupsWhileTheMapChanges) {
  constexpr int kAppliers = 4;
  constexpr size_t kKept = 64;
  struct Case {
    std::string name;
    // Changes the map; `made` collects every entry it adds. Lookups of kept[i] must succeed
    // throughout when `always_found`.
    std::function<void(Stats&, const std::vector<UUID>& kept,
                       std::vector<Stats::CollectionStatsPtr>& made)>
        change;
    bool always_found;
  };
  auto entry = [](const UUID& uuid) {
    return NewCollectionStats(Quick(), "i", 10, 1, uuid, 1, 0, 0, 0, 0);
  };
  const Case cases[] = {
      {"growth",
       [&](Stats& stats, const std::vector<UUID>&, std::vector<Stats::CollectionStatsPtr>& made) {
         for (int i = 0; i < 3000; ++i) {
           made.push_back(entry(UUID::New()));
           stats.AddCollectionStats(made.back());
         }
       },
       true},
      {"replacement",
       [&](Stats& stats, const std::vector<UUID>& kept,
           std::vector<Stats::CollectionStatsPtr>& made) {
         for (int round = 0; round < 20; ++round) {
           for (const UUID& uuid : kept) {
             made.push_back(entry(uuid));
             stats.AddCollectionStats(made.back());
           }
         }
       },
       true},
      {"reset and refill",
       [&](Stats& stats, const std::vector<UUID>& kept,
           std::vector<Stats::CollectionStatsPtr>& made) {
         for (int round = 0; round < 50; ++round) {
           stats.ResetForTest();
           for (const UUID& uuid : kept) {
             made.push_back(entry(uuid));
             stats.AddCollectionStats(made.back());
           }
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats(Quick());
    std::vector<UUID> kept;
    std::vector<Stats::CollectionStatsPtr> made;
    for (size_t i = 0; i < kKept; ++i) {
      kept.push_back(UUID::New());
      made.push_back(entry(kept.back()));
      stats.AddCollectionStats(made.back());
    }
    std::atomic<bool> done{false};
    std::atomic<int64_t> added{0};
    std::atomic<int> misses{0};
    std::vector<std::thread> appliers;
    for (int a = 0; a < kAppliers; ++a) {
      appliers.emplace_back([&, a] {
        std::mt19937 rng(static_cast<uint32_t>(a));
        int64_t mine = 0;
        // At least one pass after the change ended, so every case sees its final map too.
        for (bool last = false; !last;) {
          last = done.load();
          for (int i = 0; i < 200; ++i) {
            auto [cs, ok] = stats.GetCollectionStats(kept[rng() % kKept]);
            if (!ok) {
              ++misses;
              continue;
            }
            cs->UpdateStats(1);
            ++mine;
          }
        }
        added += mine;
      });
    }
    c.change(stats, kept, made);
    done = true;
    for (std::thread& t : appliers) t.join();

    if (c.always_found) {
      EXPECT_EQ(misses.load(), 0);
    }
    int64_t copied = 0;
    for (const Stats::CollectionStatsPtr& cs : made) copied += cs->GetEstimatedCopiedBytes();
    EXPECT_EQ(copied, added.load());
    EXPECT_GT(added.load(), 0);
    // The map ends with each kept UUID's last entry, and with every entry added since.
    for (const UUID& uuid : kept) {
      auto [cs, ok] = stats.GetCollectionStats(uuid);
      ASSERT_TRUE(ok);
      const Stats::CollectionStatsPtr* last = nullptr;
      for (const Stats::CollectionStatsPtr& m : made) {
        if (m->GetUUID() == uuid) last = &m;
      }
      EXPECT_EQ(cs, *last);
    }
    const size_t expected_size = c.name == "growth" ? made.size() : kKept;
    EXPECT_EQ(stats.GetNumCollections(), static_cast<int>(expected_size));
    EXPECT_EQ(stats.GetAllCollectionStatsForTest().size(), expected_size);
    EXPECT_EQ(stats.GetTotalCollectionsSizeBytes(), 10 * static_cast<int64_t>(expected_size));
  }
}

// Settings of the coalescing totals (a restore, a reset) while more appliers than there are shards
// add: readings never show half an add, and each add is either undone by a setting (it came
// first) or counted once after it. Adds that start after the last setting has returned are all
// counted.
TEST(Stats, CoalescingSettingsWhileAppliersAdd) {
  constexpr int kAppliers = 20;  // more than the shards: some appliers share one
  Stats stats(Quick());
  std::atomic<bool> set_done{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> after_set{0};
  std::atomic<int64_t> all_adds{0};
  std::vector<std::thread> appliers;
  for (int a = 0; a < kAppliers; ++a) {
    appliers.emplace_back([&] {
      int64_t after = 0;
      int64_t all = 0;
      // At least a thousand adds after the last setting, so the end state holds some.
      while (!stop.load() || after < 1000) {
        const bool seen = set_done.load();
        stats.AddEventCoalescingStats(3, 2);
        ++all;
        if (seen) ++after;
      }
      after_set += after;
      all_adds += all;
    });
  }
  int bad_reads = 0;
  for (int round = 0; round < 200; ++round) {
    // Values of the adds' shape, so any reading that is whole keeps input/3 == output/2.
    if (round % 2 == 0) {
      stats.SetEventCoalescingStats(3000, 2000);
    } else {
      stats.ResetEventCoalescingStats();
    }
    for (int r = 0; r < 10; ++r) {
      auto [input, output] = stats.GetEventCoalescingStats();
      if (input % 3 != 0 || output % 2 != 0 || input / 3 != output / 2) ++bad_reads;
    }
  }
  stats.SetEventCoalescingStats(3000, 2000);
  set_done = true;
  stop = true;
  for (std::thread& t : appliers) t.join();
  EXPECT_EQ(bad_reads, 0);
  auto [input, output] = stats.GetEventCoalescingStats();
  ASSERT_EQ(input % 3, 0u);
  const uint64_t counted = input / 3 - 1000;
  EXPECT_EQ(output, 2000 + 2 * counted);
  EXPECT_GE(counted, static_cast<uint64_t>(after_set.load()));
  EXPECT_LE(counted, static_cast<uint64_t>(all_adds.load()));
}

// Appliers store into their slots while the slots are replaced again and again (a restore's
// InitLastAppliedCrudTs, a reset): a store never touches freed slots, readers always see whole
// arrays, and stores made after the last replacement are all kept.
TEST(Stats, SlotStoresWhileTheSlotsAreReplaced) {
  constexpr int kAppliers = 4;
  Root root;
  Stats stats(Quick());
  stats.InitLastAppliedCrudTs(kAppliers, {1, 0});
  std::atomic<bool> replacing_done{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> appliers;
  for (int a = 0; a < kAppliers; ++a) {
    appliers.emplace_back([&, a] {
      for (uint32_t t = 2; !replacing_done.load(); ++t) {
        const std::vector<Timestamp> now = stats.GetAllLastAppliedCrudTs();
        if (now.size() != static_cast<size_t>(kAppliers)) ++bad_reads;
        stats.SetLastAppliedCrudTs(root.ctx, a, {t, static_cast<uint32_t>(a)});
      }
      stats.SetLastAppliedCrudTs(root.ctx, a, {1000, static_cast<uint32_t>(a)});
    });
  }
  for (int round = 0; round < 500; ++round) {
    stats.InitLastAppliedCrudTs(kAppliers, {1, 0});
    if (stats.GetMinimumLastAppliedCrudTs().IsNone()) ++bad_reads;
  }
  replacing_done = true;
  for (std::thread& t : appliers) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  std::vector<Timestamp> slots = stats.GetAllLastAppliedCrudTs();
  ASSERT_EQ(slots.size(), static_cast<size_t>(kAppliers));
  for (int a = 0; a < kAppliers; ++a) {
    EXPECT_EQ(slots[a], (Timestamp{1000, static_cast<uint32_t>(a)})) << "slot " << a;
  }
}

// Everything a restart or a take-over reloads is cleared; everything else keeps its value.
TEST(Stats, ResetClearsOnlyWhatIsReloaded) {
  Root root;
  Stats stats(Quick());
  stats.AddCollectionStats(NewCollectionStats(Quick(), "i", 1, 1, UUID::New(), 1, 0, 0, 0, 0));
  stats.InitLastAppliedCrudTs(2, {5, 0});
  stats.SetLastAppliedDDLTs(root.ctx, {6, 0});
  stats.AddTotalEventsApplied(7);
  stats.SetPrevTotalEventsApplied(3);
  stats.AddTotalCRUDEventsApplied(4);
  stats.IncrementTotalDDLEventsApplied();
  stats.AddEventCoalescingStats(9, 2);
  stats.TotalEmptyCollections = 5;
  stats.UpdateLagTimeSecondsAndTimestamps(12, {100, 0});
  stats.AddSlowPartitionSamplingStats(std::make_shared<const PartitionSamplingStats>());
  stats.TotalCollectionCountCopiedInNaturalOrder = 2;
  stats.SrcPingLatencyMs = 8;
  stats.SetVerifierResultGenerationSuccess(true);
  stats.SetVerifierResultGenerationExecutionTime(std::chrono::seconds(3));

  stats.ResetForTest();

  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"map emptied", stats.GetNumCollections() == 0},
      {"CRUD slots emptied", stats.GetMinimumLastAppliedCrudTs().IsNone()},
      {"DDL time absent", stats.GetLastAppliedDDLTs().IsNone()},
      {"totalEventsApplied 0", stats.GetTotalEventsApplied() == 0},
      {"coalescing totals 0",
       stats.GetEventCoalescingStats() == std::make_pair(uint64_t{0}, uint64_t{0})},
      {"TotalEmptyCollections 0", stats.TotalEmptyCollections == 0},
      {"prevTotalEventsApplied kept", stats.GetPrevTotalEventsApplied() == 3},
      {"CRUD total kept", stats.GetTotalCRUDEventsApplied() == 4},
      {"DDL total kept", stats.GetTotalDDLEventsApplied() == 1},
      {"lag samples kept",
       stats.GetEarliestStoredLagTimeSecondsAndTs() == std::make_pair(uint32_t{12}, At(100, 0))},
      {"sampling list kept", !stats.SlowPartitionSamplingStatsIsEmpty()},
      {"natural-order counts kept", stats.TotalCollectionCountCopiedInNaturalOrder == 2},
      {"ping kept", stats.SrcPingLatencyMs == 8},
      {"verifier result kept", stats.GetVerifierResultGenerationSuccess() == Some(true) &&
                                   stats.GetVerifierResultGenerationExecutionTime() ==
                                       Some(base::Duration(std::chrono::seconds(3)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ok);
  }
}

}  // namespace stats_test
}  // namespace tandry::statistics
