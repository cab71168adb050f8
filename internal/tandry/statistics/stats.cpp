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
  base::WriterLock lock(collectionStatsLock_);
  const UUID uuid = cs->GetUUID();
  collectionStats_.insert_or_assign(uuid, std::move(cs));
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

void Stats::InitLastAppliedCrudTs(int n, Timestamp ts) {
  std::vector<Timestamp> slots(static_cast<size_t>(std::max(n, 0)), ts);
  lastAppliedCrudTsPerDispatcher_.Store([&](const auto&) { return std::move(slots); });
}

void Stats::SetLastAppliedCrudTs(const tdcontext::C& ctx, int dispatcher_id, Timestamp ts) {
  bool in_range = true;
  size_t len = 0;
  lastAppliedCrudTsPerDispatcher_.Store([&](const std::vector<Timestamp>& slots) {
    len = slots.size();
    in_range = dispatcher_id >= 0 && static_cast<size_t>(dispatcher_id) < len;
    std::vector<Timestamp> next = slots;
    if (in_range) next[static_cast<size_t>(dispatcher_id)] = ts;
    return next;
  });
  // Reported after the slots' lock is released: the failure's line must not wait on it.
  invariant::Assert(&ctx, in_range, "dispatcher ID %d out of range (len=%d)", dispatcher_id, len);
}

Option<Timestamp> Stats::GetMinimumLastAppliedCrudTs() const {
  Option<Timestamp> out;
  lastAppliedCrudTsPerDispatcher_.Load([&](const std::vector<Timestamp>& slots) {
    if (slots.empty()) return;
    Timestamp min = slots.front();
    for (const Timestamp& ts : slots) {
      if (ts.Before(min)) min = ts;
    }
    out = Some(min);
  });
  return out;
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
  base::WriterLock lock(eventCoalescingStatsLock_);
  eventCoalescingStats_.inputEvents += input;
  eventCoalescingStats_.outputEvents += output;
}

std::pair<uint64_t, uint64_t> Stats::GetEventCoalescingStats() const {
  base::ReaderLock lock(eventCoalescingStatsLock_);
  return {eventCoalescingStats_.inputEvents, eventCoalescingStats_.outputEvents};
}

void Stats::SetEventCoalescingStats(uint64_t input, uint64_t output) {
  base::WriterLock lock(eventCoalescingStatsLock_);
  eventCoalescingStats_ = {input, output};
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
  base::WriterLock lock(collectionStatsLock_);
  resetLocked();
}

void Stats::resetLocked() {
  collectionStats_ = CollectionMap();
  lastAppliedCrudTsPerDispatcher_.Store([](const auto&) { return std::vector<Timestamp>(); });
  lastAppliedDDLTs_.Store([](const auto&) { return Option<Timestamp>(); });
  totalEventsApplied_ = 0;
  ResetEventCoalescingStats();
  TotalEmptyCollections = 0;
}

}  // namespace tandry::statistics
