#include "internal/tandry/statistics/stats.h"

#include <algorithm>

#include "base/panic.h"
#include "internal/tandry/invariant/invariant.h"

namespace tandry::statistics {
using quarrogo::option::Some;

namespace {

// The smaller of two present timestamps; a tie gives b.
Timestamp Earlier(const Timestamp& a, const Timestamp& b) { return a.Before(b) ? a : b; }

// The sum of one index count over the map's entries.
template <class Map>
int32_t SumOf(const Map& map, int32_t (CollectionStats::*count)() const) {
  int32_t sum = 0;
  for (const auto& [uuid, cs] : map) sum += (*cs.*count)();
  return sum;
}

}  // namespace

Stats::Stats(retry::Settings settings) : retrySettings_(std::move(settings)) {}

std::shared_ptr<Stats> NewStats(retry::Settings settings) {
  return std::make_shared<Stats>(std::move(settings));
}

// --- The collection map ---------------------------------------------------------------------

void Stats::AddCollectionStats(CollectionStatsPtr cs) {
  const UUID uuid = cs->GetUUID();
  base::WriterLock lock(collectionStatsLock_);
  // A replaced entry is swapped into `cs` and freed after the lock is released.
  auto [it, inserted] = collectionStats_.try_emplace(uuid, nullptr);
  it->second.swap(cs);
}

std::pair<Stats::CollectionStatsPtr, bool> Stats::GetCollectionStats(const UUID& uuid) const {
  base::ReaderLock lock(collectionStatsLock_);
  auto it = collectionStats_.find(uuid);
  if (it == collectionStats_.end()) return {nullptr, false};
  return {it->second, true};
}

int Stats::GetNumCollections() const {
  base::ReaderLock lock(collectionStatsLock_);
  return static_cast<int>(collectionStats_.size());
}

int64_t Stats::GetTotalCollectionsSizeBytes() const {
  base::ReaderLock lock(collectionStatsLock_);
  int64_t total = 0;
  for (const auto& [uuid, cs] : collectionStats_) total += cs->GetEstimatedTotalBytes();
  return total;
}

std::vector<Stats::CollectionStatsPtr> Stats::GetNLargestCollectionStats(int n) const {
  std::vector<CollectionStatsPtr> out;
  {
    base::ReaderLock lock(collectionStatsLock_);
    out.reserve(collectionStats_.size());
    for (const auto& [uuid, cs] : collectionStats_) out.push_back(cs);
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
  base::ReaderLock lock(collectionStatsLock_);
  std::unordered_map<UUID, int64_t> out;
  out.reserve(collectionStats_.size());
  for (const auto& [uuid, cs] : collectionStats_) out.emplace(uuid, cs->GetEstimatedTotalBytes());
  return out;
}

int32_t Stats::GetNumSrcIndexes() const {
  base::ReaderLock lock(collectionStatsLock_);
  return SumOf(collectionStats_, &CollectionStats::GetNumSrcIndexes);
}
int32_t Stats::GetNumHashedSrcIndexes() const {
  base::ReaderLock lock(collectionStatsLock_);
  return SumOf(collectionStats_, &CollectionStats::GetNumHashedSrcIndexes);
}
int32_t Stats::GetNumUniqueSrcIndexes() const {
  base::ReaderLock lock(collectionStatsLock_);
  return SumOf(collectionStats_, &CollectionStats::GetNumUniqueSrcIndexes);
}
int32_t Stats::GetNumTTLSrcIndexes() const {
  base::ReaderLock lock(collectionStatsLock_);
  return SumOf(collectionStats_, &CollectionStats::GetNumTTLSrcIndexes);
}
int32_t Stats::GetNumHiddenSrcIndexes() const {
  base::ReaderLock lock(collectionStatsLock_);
  return SumOf(collectionStats_, &CollectionStats::GetNumHiddenSrcIndexes);
}

std::vector<Stats::CollectionStatsPtr> Stats::GetAllCollectionStatsForTest() const {
  base::ReaderLock lock(collectionStatsLock_);
  std::vector<CollectionStatsPtr> out;
  for (const auto& [uuid, cs] : collectionStats_) out.push_back(cs);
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
  const size_t count = static_cast<size_t>(std::max(n, 0));
  auto slots = std::make_unique<crudSlot[]>(count);
  for (size_t i = 0; i < count; ++i) slots[i].packed.store(PackTimestamp(ts));
  // The old slots are freed by `slots` after the lock is released.
  base::WriterLock lock(crudSlotsLock_);
  crudSlots_.swap(slots);
  numCrudSlots_ = count;
}

void Stats::SetLastAppliedCrudTs(const tdcontext::C& ctx, int dispatcher_id, Timestamp ts) {
  bool in_range = true;
  size_t len = 0;
  {
    // Shared: each applier writes its own slot, so none waits for another.
    base::ReaderLock lock(crudSlotsLock_);
    len = numCrudSlots_;
    in_range = dispatcher_id >= 0 && static_cast<size_t>(dispatcher_id) < len;
    if (in_range) {
      crudSlots_[static_cast<size_t>(dispatcher_id)].packed.store(PackTimestamp(ts),
                                                                  std::memory_order_release);
    }
  }
  // Reported after the slots' lock is released: the failure's line must not wait on it.
  invariant::Assert(&ctx, in_range, "dispatcher ID %d out of range (len=%d)", dispatcher_id, len);
}

std::vector<Timestamp> Stats::GetAllLastAppliedCrudTs() const {
  base::ReaderLock lock(crudSlotsLock_);
  std::vector<Timestamp> out;
  out.reserve(numCrudSlots_);
  for (size_t i = 0; i < numCrudSlots_; ++i) {
    out.push_back(UnpackTimestamp(crudSlots_[i].packed.load(std::memory_order_acquire)));
  }
  return out;
}

Option<Timestamp> Stats::GetMinimumLastAppliedCrudTs() const {
  base::ReaderLock lock(crudSlotsLock_);
  if (numCrudSlots_ == 0) return Option<Timestamp>();
  Timestamp min = UnpackTimestamp(crudSlots_[0].packed.load(std::memory_order_acquire));
  for (size_t i = 1; i < numCrudSlots_; ++i) {
    const Timestamp ts = UnpackTimestamp(crudSlots_[i].packed.load(std::memory_order_acquire));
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

// --- Coalescing totals ------------------------------------------------------------------------

void Stats::AddEventCoalescingStats(uint64_t input, uint64_t output) {
  if (output > input) base::Panic("event coalescing output count exceeds input count");
  // Threads take shards in turn at their first add and keep theirs.
  static std::atomic<size_t> next_shard{0};
  thread_local const size_t shard = next_shard.fetch_add(1) % kEventCoalescingShards;
  eventCoalescingShard& s = eventCoalescingShards_[shard];
  base::MutexLock lock(s.mu);
  s.inputEvents += input;
  s.outputEvents += output;
}

std::pair<uint64_t, uint64_t> Stats::GetEventCoalescingStats() const {
  base::MutexLock sum(eventCoalescingSumLock_);
  uint64_t input = 0;
  uint64_t output = 0;
  for (const eventCoalescingShard& s : eventCoalescingShards_) {
    base::MutexLock lock(s.mu);
    input += s.inputEvents;
    output += s.outputEvents;
  }
  return {input, output};
}

void Stats::SetEventCoalescingStats(uint64_t input, uint64_t output) {
  base::MutexLock sum(eventCoalescingSumLock_);
  for (size_t i = 0; i < kEventCoalescingShards; ++i) {
    eventCoalescingShard& s = eventCoalescingShards_[i];
    base::MutexLock lock(s.mu);
    s.inputEvents = i == 0 ? input : 0;
    s.outputEvents = i == 0 ? output : 0;
  }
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
  resetLeftovers old;
  base::WriterLock lock(collectionStatsLock_);
  resetLocked(old);
}

void Stats::resetLocked(resetLeftovers& out) {
  out.map.swap(collectionStats_);
  {
    base::WriterLock slots(crudSlotsLock_);
    out.slots.swap(crudSlots_);
    numCrudSlots_ = 0;
  }
  lastAppliedDDLTs_.Store([](const auto&) { return Option<Timestamp>(); });
  totalEventsApplied_ = 0;
  ResetEventCoalescingStats();
  TotalEmptyCollections = 0;
}

}  // namespace tandry::statistics
