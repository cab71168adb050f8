#include "internal/tandry/statistics/stats.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <utility>

#include "base/panic.h"
#include "base/reader_slots.h"
#include "base/thread_exit.h"
#include "internal/tandry/invariant/invariant.h"

namespace tandry::statistics {
using quarrogo::option::Some;

namespace {

// The smaller of two present timestamps; a tie gives b.
Timestamp Earlier(const Timestamp& a, const Timestamp& b) { return a.Before(b) ? a : b; }

using internal_statistics::CollectionTable;
using TablePin = base::ReadPin<CollectionTable>;

// The sum of one index count over the table's entries.
int32_t SumOf(const CollectionTable& table, int32_t (CollectionStats::*count)() const) {
  int32_t sum = 0;
  table.ForEach([&](const UUID&, const Stats::CollectionStatsPtr& cs) { sum += (*cs.*count)(); });
  return sum;
}

}  // namespace

Stats::Stats(retry::Settings settings)
    : retrySettings_(std::move(settings)),
      table_(new CollectionTable(0)),
      collectionStats_(table_),
      crudSlots_(new crudSlotArray()) {}

// No reader or writer is left, so the table and the slots are freed without waiting.
Stats::~Stats() {
  delete collectionStats_.load(std::memory_order_relaxed);
  delete crudSlots_.load(std::memory_order_relaxed);
}

std::shared_ptr<Stats> NewStats(retry::Settings settings) {
  return std::make_shared<Stats>(std::move(settings));
}

// --- The collection map ---------------------------------------------------------------------

void Stats::AddCollectionStats(CollectionStatsPtr cs) {
  const UUID uuid = cs->GetUUID();
  // Declared first, so a table this replaces is freed after the lock is released.
  base::Retired<CollectionTable> old;
  base::MutexLock lock(collectionStatsLock_);
  if (table_->HasRoom() && table_->Find(uuid) == nullptr) {
    table_->Link(uuid, std::move(cs));
    return;
  }
  publishLocked(table_->CopyWith(uuid, std::move(cs)), old);
}

void Stats::publishLocked(std::unique_ptr<CollectionTable> next,
                          base::Retired<CollectionTable>& out) {
  // Sequentially consistent, as the readers' pins and the waits for them require.
  out = std::exchange(table_, next.release());
  collectionStats_.store(table_, std::memory_order_seq_cst);
}

std::pair<Stats::CollectionStatsPtr, bool> Stats::GetCollectionStats(const UUID& uuid) const {
  const TablePin pin(collectionStats_);
  if (const CollectionStatsPtr* cs = pin.get()->Find(uuid)) return {*cs, true};
  return {nullptr, false};
}

int Stats::GetNumCollections() const {
  const TablePin pin(collectionStats_);
  return static_cast<int>(pin.get()->Size());
}

int64_t Stats::GetTotalCollectionsSizeBytes() const {
  const TablePin pin(collectionStats_);
  int64_t total = 0;
  pin.get()->ForEach(
      [&](const UUID&, const CollectionStatsPtr& cs) { total += cs->GetEstimatedTotalBytes(); });
  return total;
}

std::vector<Stats::CollectionStatsPtr> Stats::GetNLargestCollectionStats(int n) const {
  std::vector<CollectionStatsPtr> out;
  {
    const TablePin pin(collectionStats_);
    out.reserve(pin.get()->Size());
    pin.get()->ForEach([&](const UUID&, const CollectionStatsPtr& cs) { out.push_back(cs); });
  }
  // Each size is read once, so an entry growing during the sort cannot break its ordering.
  std::vector<std::pair<int64_t, CollectionStatsPtr>> sized;
  sized.reserve(out.size());
  for (CollectionStatsPtr& cs : out) sized.emplace_back(cs->GetEstimatedTotalBytes(), cs);
  std::sort(sized.begin(), sized.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (n >= 0 && static_cast<size_t>(n) < sized.size()) sized.resize(static_cast<size_t>(n));
  out.clear();
  for (auto& [size, cs] : sized) out.push_back(std::move(cs));
  return out;
}

std::unordered_map<UUID, int64_t> Stats::GetCollectionSizesMap() const {
  const TablePin pin(collectionStats_);
  std::unordered_map<UUID, int64_t> out;
  out.reserve(pin.get()->Size());
  pin.get()->ForEach([&](const UUID& uuid, const CollectionStatsPtr& cs) {
    out.emplace(uuid, cs->GetEstimatedTotalBytes());
  });
  return out;
}

int32_t Stats::GetNumSrcIndexes() const {
  const TablePin pin(collectionStats_);
  return SumOf(*pin.get(), &CollectionStats::GetNumSrcIndexes);
}
int32_t Stats::GetNumHashedSrcIndexes() const {
  const TablePin pin(collectionStats_);
  return SumOf(*pin.get(), &CollectionStats::GetNumHashedSrcIndexes);
}
int32_t Stats::GetNumUniqueSrcIndexes() const {
  const TablePin pin(collectionStats_);
  return SumOf(*pin.get(), &CollectionStats::GetNumUniqueSrcIndexes);
}
int32_t Stats::GetNumTTLSrcIndexes() const {
  const TablePin pin(collectionStats_);
  return SumOf(*pin.get(), &CollectionStats::GetNumTTLSrcIndexes);
}
int32_t Stats::GetNumHiddenSrcIndexes() const {
  const TablePin pin(collectionStats_);
  return SumOf(*pin.get(), &CollectionStats::GetNumHiddenSrcIndexes);
}

std::vector<Stats::CollectionStatsPtr> Stats::GetAllCollectionStatsForTest() const {
  const TablePin pin(collectionStats_);
  std::vector<CollectionStatsPtr> out;
  out.reserve(pin.get()->Size());
  pin.get()->ForEach([&](const UUID&, const CollectionStatsPtr& cs) { out.push_back(cs); });
  return out;
}

// --- Lag samples ------------------------------------------------------------------------------

void Stats::UpdateLagTimeSecondsAndTimestamps(uint32_t lag_seconds, Timestamp ts) {
  const Option<Timestamp> recent = lagTimeTsMostRecent_.GetValue();
  if (recent.IsSome()) {
    lagTimeSecondsPrevious_ = lagTimeSecondsMostRecent_.load();
    lagTimeTsPrevious_.Store([&](const auto&) { return recent; });
  }
  lagTimeSecondsMostRecent_ = lag_seconds;
  lagTimeTsMostRecent_.Store([&](const auto&) { return Some(ts); });
}

std::pair<uint32_t, Option<Timestamp>> Stats::GetEarliestStoredLagTimeSecondsAndTs() const {
  if (Option<Timestamp> prev = lagTimeTsPrevious_.GetValue(); prev.IsSome()) {
    return {lagTimeSecondsPrevious_.load(), prev};
  }
  if (Option<Timestamp> recent = lagTimeTsMostRecent_.GetValue(); recent.IsSome()) {
    return {lagTimeSecondsMostRecent_.load(), recent};
  }
  return {0, Option<Timestamp>()};
}

void Stats::SetLagTimeTsPrevious(Timestamp ts) {
  lagTimeTsPrevious_.Store([&](const auto&) { return Some(ts); });
}

// --- Last applied timestamps --------------------------------------------------------------------

namespace {

uint64_t PackTimestamp(Timestamp ts) { return (uint64_t{ts.T} << 32) | ts.I; }

Timestamp UnpackTimestamp(uint64_t packed) {
  return Timestamp{static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
}

}  // namespace

void Stats::InitLastAppliedCrudTs(int n, Timestamp ts) {
  auto next = std::make_unique<crudSlotArray>();
  next->size = static_cast<size_t>(std::max(n, 0));
  next->slots = std::make_unique<crudSlot[]>(next->size);
  for (size_t i = 0; i < next->size; ++i) next->slots[i].packed.store(PackTimestamp(ts));
  // The old slots are freed after the lock is released, once no store into them is left.
  base::Retired<crudSlotArray> old;
  base::MutexLock lock(crudSlotsLock_);
  old = crudSlots_.exchange(next.release(), std::memory_order_seq_cst);
}

void Stats::SetLastAppliedCrudTs(const tdcontext::C& ctx, int dispatcher_id, Timestamp ts) {
  bool in_range = true;
  size_t len = 0;
  {
    // Each applier writes its own slot, so none waits for another. A store into slots a
    // replacement has just unpublished is lost as one made before the replacement would be.
    const base::ReadPin<crudSlotArray> pin(crudSlots_);
    len = pin.get()->size;
    in_range = dispatcher_id >= 0 && static_cast<size_t>(dispatcher_id) < len;
    if (in_range) {
      pin.get()->slots[static_cast<size_t>(dispatcher_id)].packed.store(PackTimestamp(ts),
                                                                        std::memory_order_release);
    }
  }
  // Reported after the pin ends: a replacement must not wait for the failure's line.
  invariant::Assert(&ctx, in_range, "dispatcher ID %d out of range (len=%d)", dispatcher_id, len);
}

std::vector<Timestamp> Stats::GetAllLastAppliedCrudTs() const {
  const base::ReadPin<crudSlotArray> pin(crudSlots_);
  const crudSlotArray& a = *pin.get();
  std::vector<Timestamp> out;
  out.reserve(a.size);
  for (size_t i = 0; i < a.size; ++i) {
    out.push_back(UnpackTimestamp(a.slots[i].packed.load(std::memory_order_acquire)));
  }
  return out;
}

Option<Timestamp> Stats::GetMinimumLastAppliedCrudTs() const {
  const base::ReadPin<crudSlotArray> pin(crudSlots_);
  const crudSlotArray& a = *pin.get();
  if (a.size == 0) return Option<Timestamp>();
  Timestamp min = UnpackTimestamp(a.slots[0].packed.load(std::memory_order_acquire));
  for (size_t i = 1; i < a.size; ++i) {
    const Timestamp ts = UnpackTimestamp(a.slots[i].packed.load(std::memory_order_acquire));
    if (ts.Before(min)) min = ts;
  }
  return Some(min);
}

void Stats::SetLastAppliedDDLTs(const tdcontext::C& ctx, Timestamp ts) {
  if (ctx.VersionFlags().IsEnabled(tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier)) return;
  lastAppliedDDLTs_.Store([&](const auto&) { return Some(ts); });
}

Option<Timestamp> Stats::GetLastAppliedDDLTs() const { return lastAppliedDDLTs_.GetValue(); }

Option<Timestamp> Stats::GetLastAppliedTs() const {
  const Option<Timestamp> crud = GetMinimumLastAppliedCrudTs();
  const Option<Timestamp> ddl = GetLastAppliedDDLTs();
  if (crud.IsNone()) return ddl;
  if (ddl.IsNone()) return crud;
  return Some(Earlier(crud.MustGet(), ddl.MustGet()));
}

void Stats::AdvanceLastAppliedTs(const tdcontext::C& ctx,
                                 const std::vector<std::optional<Timestamp>>& crud_points,
                                 std::optional<Timestamp> ddl_point) {
  const std::vector<Timestamp> slots = GetAllLastAppliedCrudTs();
  std::vector<std::optional<Timestamp>> points = crud_points;
  if (points.size() != slots.size()) {
    // The stream count changed since the points were persisted: only their earliest is safe.
    std::optional<Timestamp> earliest;
    for (const std::optional<Timestamp>& p : crud_points) {
      if (!p) {
        earliest.reset();
        break;
      }
      earliest = earliest ? Earlier(*earliest, *p) : *p;
    }
    points.assign(slots.size(), earliest);
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (points[i] && slots[i].Before(*points[i])) {
      SetLastAppliedCrudTs(ctx, static_cast<int>(i), *points[i]);
    }
  }
  const Option<Timestamp> ddl = GetLastAppliedDDLTs();
  if (ddl_point && ddl.IsSome() && ddl.MustGet().Before(*ddl_point)) {
    SetLastAppliedDDLTs(ctx, *ddl_point);
  }
}

// --- Coalescing totals ------------------------------------------------------------------------

void Stats::AddEventCoalescingStats(uint64_t input, uint64_t output) {
  if (output > input) base::Panic("event coalescing output count exceeds input count");
  eventCoalescingShard& s = eventCoalescingShards_[thisThreadShard()];
  base::MutexLock lock(s.mu);
  // The writer's half of the sequence count: the odd count is ordered before the totals' stores
  // (the fence), the even one after them (release), so a reading that sees any store of this add
  // also sees the count moved.
  const uint64_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  s.inputEvents.store(s.inputEvents.load(std::memory_order_relaxed) + input,
                      std::memory_order_relaxed);
  s.outputEvents.store(s.outputEvents.load(std::memory_order_relaxed) + output,
                       std::memory_order_relaxed);
  s.seq.store(seq + 2, std::memory_order_release);
}

namespace {

// The coalescing shard indexes threads hold, one bit each, and the turn of the next thread that
// finds none free. A thread claims a free index at its first add and gives it back when it ends,
// so threads that come and go (a benchmark's, a restarted applier pool) do not end up sharing an
// index while a free one is left; past the shard count they share in turn.
std::atomic<uint32_t> g_claimedShards{0};
std::atomic<size_t> g_nextSharedShard{0};

// This thread's shard index plus one, with kOwnedShard set when the thread holds the index's bit;
// 0 before its first add. A plain value: reading it on every add costs a load, and it registers
// nothing at the thread's exit (ReleaseShard does, through the key below).
constexpr uint32_t kOwnedShard = uint32_t{1} << 31;
thread_local uint32_t t_shard = 0;

// The key's destructor, run when a thread that holds a bit ends: gives the bit back. A later add on
// the same thread (from another key's destructor) claims again.
void ReleaseShard(void*) {
  const uint32_t mine = std::exchange(t_shard, 0);
  if ((mine & kOwnedShard) == 0) return;
  const uint32_t index = (mine & ~kOwnedShard) - 1;
  g_claimedShards.fetch_and(~(uint32_t{1} << index), std::memory_order_relaxed);
}

// The release at thread exit is a pthread key's destructor (base/thread_exit.h), so the first add
// on a thread registers nothing with the C++ runtime. The bits carry no data, so relaxed operations
// do: the adds to a shard are ordered by its mutex, also between a thread that gave an index back
// and the next one to take it.
pthread_key_t ShardReleaseKey() {
  static const pthread_key_t key =
      base::NewThreadExitKey(&ReleaseShard, "statistics' coalescing shards");
  return key;
}

}  // namespace

size_t Stats::thisThreadShard() {
  static_assert(kEventCoalescingShards <= 31, "the claims are one bit each below kOwnedShard");
  if (const uint32_t mine = t_shard; mine != 0) [[likely]] {
    return (mine & ~kOwnedShard) - 1;
  }
  return claimShard();
}

size_t Stats::claimShard() {
  const pthread_key_t key = ShardReleaseKey();
  uint32_t now = g_claimedShards.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t open = ~now & static_cast<uint32_t>((uint64_t{1} << kEventCoalescingShards) - 1);
    if (open == 0) break;
    const auto i = static_cast<uint32_t>(std::countr_zero(open));
    if (!g_claimedShards.compare_exchange_weak(now, now | (uint32_t{1} << i),
                                               std::memory_order_relaxed)) {
      continue;
    }
    // Any non-null value makes the key's destructor run at the thread's exit.
    if (pthread_setspecific(key, &t_shard) == 0) {
      t_shard = (i + 1) | kOwnedShard;
      return i;
    }
    // No release at exit could be arranged: give the bit back now and share.
    g_claimedShards.fetch_and(~(uint32_t{1} << i), std::memory_order_relaxed);
    break;
  }
  const auto i = static_cast<uint32_t>(g_nextSharedShard.fetch_add(1, std::memory_order_relaxed) %
                                       kEventCoalescingShards);
  t_shard = i + 1;
  return i;
}

int Stats::HeldCoalescingShardsForTest() {
  return std::popcount(g_claimedShards.load(std::memory_order_relaxed));
}

std::pair<uint64_t, uint64_t> Stats::sumEventCoalescingShards() const {
  uint64_t input = 0;
  uint64_t output = 0;
  for (const eventCoalescingShard& s : eventCoalescingShards_) {
    for (int round = 0;; ++round) {
      // An even count read (acquire) before the totals and found again after them (the acquire
      // fence orders the totals' loads before the second read): no add ran in between.
      const uint64_t before = s.seq.load(std::memory_order_acquire);
      const uint64_t in = s.inputEvents.load(std::memory_order_relaxed);
      const uint64_t out = s.outputEvents.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) == 0 && s.seq.load(std::memory_order_relaxed) == before) {
        input += in;
        output += out;
        break;
      }
      // An add is half done; its adder may have been preempted, so the reader soon lets it run.
      if (round >= 64) std::this_thread::yield();
    }
  }
  return {input, output};
}

std::pair<uint64_t, uint64_t> Stats::GetEventCoalescingStats() const {
  base::MutexLock sum(eventCoalescingSumLock_);
  const auto [input, output] = sumEventCoalescingShards();
  return {input + eventCoalescingInputBase_, output + eventCoalescingOutputBase_};
}

void Stats::SetEventCoalescingStats(uint64_t input, uint64_t output) {
  base::MutexLock sum(eventCoalescingSumLock_);
  const auto [in_sum, out_sum] = sumEventCoalescingShards();
  eventCoalescingInputBase_ = input - in_sum;
  eventCoalescingOutputBase_ = output - out_sum;
}

void Stats::ResetEventCoalescingStats() { SetEventCoalescingStats(0, 0); }

// --- Slow partition sampling --------------------------------------------------------------------

void Stats::AddSlowPartitionSamplingStats(std::shared_ptr<const PartitionSamplingStats> s) {
  slowPartitionSamplingStatsGuard_.Store([&](const auto& list) {
    auto next = list;
    next.push_back(std::move(s));
    return next;
  });
}

std::vector<std::shared_ptr<const PartitionSamplingStats>> Stats::GetAllSlowPartitionSamplingStats()
    const {
  return slowPartitionSamplingStatsGuard_.GetValue();
}

bool Stats::SlowPartitionSamplingStatsIsEmpty() const {
  bool empty = true;
  slowPartitionSamplingStatsGuard_.Load([&](const auto& list) { empty = list.empty(); });
  return empty;
}

// --- Reset
// ----------------------------------------------------------------------------------------

void Stats::reset() {
  auto empty = std::make_unique<CollectionTable>(0);
  resetLeftovers old;
  base::MutexLock lock(collectionStatsLock_);
  resetLocked(old, std::move(empty));
}

void Stats::resetLocked(resetLeftovers& out, std::unique_ptr<CollectionTable> next) {
  publishLocked(std::move(next), out.map);
  {
    base::MutexLock slots(crudSlotsLock_);
    out.slots = crudSlots_.exchange(new crudSlotArray(), std::memory_order_seq_cst);
  }
  lastAppliedDDLTs_.Store([](const auto&) { return Option<Timestamp>(); });
  totalEventsApplied_ = 0;
  ResetEventCoalescingStats();
  TotalEmptyCollections = 0;
}

}  // namespace tandry::statistics
