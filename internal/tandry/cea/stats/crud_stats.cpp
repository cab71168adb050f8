/*
 * Counts applied change events and coalescing results, and turns the counters into reports that
 * can be merged, written as JSON or checked for warnings. AddParsedEvent feeds the group totals,
 * the totals of the event's collection and that collection's set of document hashes, while
 * AddCoalescingStats keeps separate sums. GetReport reads both without changing them and derives
 * rankings and disparity through the free functions, with the top coalescing list built last
 * because it depends on the busiest appliers. AggregateReports runs the same functions again on
 * finished reports, so it sees only what those reports kept. The hot document counter stands
 * apart: neither GetReport nor Reset touches it.
 */
#include "internal/tandry/cea/stats/crud_stats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "eventlog/json/encoder.h"

namespace tandry::cea::stats {

namespace json = eventlog::json;

namespace {

// Shared by the whole process and never set back here, so readers that want a rate have to take
// differences between two readings.
std::atomic<uint64_t> totalHotDocEvents{0};

// The standard 64-bit FNV parameters. Changing either one changes the hashes, and the test
// recomputes one from the same two numbers.
constexpr uint64_t kFNVOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFNVPrime = 1099511628211ULL;

// CountMap is a sorted map, so keys come out in ascending order and equal counts give equal text.
// An empty map gives an empty object, not null.
void AppendCounts(std::string& dst, const CountMap& m) {
  json::AppendBeginMarker(dst);
  for (const auto& [k, v] : m) {
    json::AppendKey(dst, k);
    json::AppendUint(dst, v);
  }
  json::AppendEndMarker(dst);
}

// Writes members only: the caller opens the object before the call and closes it afterwards, which
// lets it add its own members behind these. The order of the keys is part of the output and is
// compared literally in the tests.
void AppendBaseFields(std::string& dst, const CRUDStatsReportBase& b) {
  json::AppendKey(dst, "totalEvents");
  json::AppendUint(dst, b.TotalEvents);
  json::AppendKey(dst, "totalEventsPerType");
  // Null tells "no event yet" apart from a map with entries; Base::Add creates the map with the
  // first event.
  if (b.TotalEventsPerType) {
    AppendCounts(dst, *b.TotalEventsPerType);
  } else {
    json::AppendNil(dst);
  }
  // Written pair by pair from the vector. Going through AppendCounts would need a CountMap, which
  // would order the appliers by identifier and lose the busiest-first order.
  json::AppendKey(dst, "busiestAppliers");
  json::AppendBeginMarker(dst);
  for (const auto& [k, v] : b.BusiestAppliers) {
    json::AppendKey(dst, k);
    json::AppendUint(dst, v);
  }
  json::AppendEndMarker(dst);
  json::AppendKey(dst, "totalAppliers");
  json::AppendInt(dst, b.TotalAppliers);
  json::AppendKey(dst, "spreadDisparity");
  json::AppendFloat64(dst, b.SpreadDisparity, -1);
  json::AppendKey(dst, "estimatedUniqueDocuments");
  json::AppendInt(dst, b.EstimatedUniqueDocuments);
}

// Used both for a lone collection report and for the elements of busiestCollections, so the two
// have the same shape.
void AppendCollection(std::string& dst, const CollectionCRUDStatsReport& c) {
  json::AppendBeginMarker(dst);
  AppendBaseFields(dst, c);
  json::AppendKey(dst, "namespace");
  json::AppendString(dst, c.Namespace);
  json::AppendKey(dst, "uuid");
  json::AppendString(dst, c.UUID);
  json::AppendEndMarker(dst);
}

// Merges n bases: sums, and appliers recomputed from the busiest lists.
CRUDStatsReportBase MergeBases(const std::vector<const CRUDStatsReportBase*>& bases) {
  if (bases.empty()) return {};
  // A single base is copied whole. Its disparity was computed from the full applier counts and
  // would lose precision if it were derived again from the busiest list.
  if (bases.size() == 1) return *bases[0];
  CRUDStatsReportBase out;
  CountMap per_applier;
  for (const CRUDStatsReportBase* b : bases) {
    out.TotalEvents += b->TotalEvents;
    // Appliers of different bases count as different ones, so two groups of 4 appliers give 8.
    out.TotalAppliers += b->TotalAppliers;
    // Bases carry the number of distinct documents but not their hashes, so adding the numbers is
    // the only merge possible here.
    out.EstimatedUniqueDocuments += b->EstimatedUniqueDocuments;
    if (b->TotalEventsPerType) {
      // The map is created only when some base has one, so merging bases without events still
      // yields null in the JSON.
      if (!out.TotalEventsPerType) out.TotalEventsPerType.emplace();
      for (const auto& [k, v] : *b->TotalEventsPerType) (*out.TotalEventsPerType)[k] += v;
    }
    for (const auto& [k, v] : b->BusiestAppliers) per_applier[k] += v;
  }
  out.BusiestAppliers = BusiestAppliers(per_applier);
  // Needs the finished sum of TotalAppliers from the loop above. Appliers missing from the busiest
  // lists enter the calculation as zeros, if at all.
  out.SpreadDisparity = SpreadDisparity(per_applier, out.TotalAppliers);
  return out;
}

// The sort is stable, so collections with equal totals keep the order they came in: ascending UUID
// text from GetReport, first-met order from AggregateReports.
void SortAndCutCollections(std::vector<CollectionCRUDStatsReport>& colls) {
  std::stable_sort(colls.begin(), colls.end(),
                   [](const CollectionCRUDStatsReport& a, const CollectionCRUDStatsReport& b) {
                     return a.TotalEvents > b.TotalEvents;
                   });
  if (colls.size() > kNumBusiestCollections) colls.resize(kNumBusiestCollections);
}

}  // namespace

// XOR before multiplication is what makes this the 1a variant; the product wraps modulo 2^64 by
// design of unsigned arithmetic.
uint64_t HashDocumentID(const quarro::bson::RawValue& id) {
  uint64_t h = kFNVOffsetBasis;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= kFNVPrime;
  };
  // The type goes in first so that equal value bytes of different BSON types hash differently.
  mix(static_cast<uint8_t>(id.Type()));
  for (uint8_t b : id.Value()) mix(b);
  return h;
}

// Relaxed order is enough because the counter stands alone: no other data is published through it.
void AddHotDocEvent() { totalHotDocEvents.fetch_add(1, std::memory_order_relaxed); }
uint64_t GetHotDocEventCount() { return totalHotDocEvents.load(std::memory_order_relaxed); }

// Finds the cut-off count on a sorted copy of the values, then filters the map by it. Filtering by
// value instead of taking n entries keeps ties together, so the result can be longer than n: 25
// appliers with 7 events each all stay for n = 20.
OrderedCounts BusiestAppliers(const CountMap& counts, size_t n) {
  if (counts.empty() || n == 0) return {};
  std::vector<uint64_t> sorted;
  sorted.reserve(counts.size());
  for (const auto& [k, v] : counts) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  const size_t k = std::min(n, sorted.size());
  // With 25 values and n = 20 this reads index 5 of the ascending list, the 20th largest. The
  // lower bound of 1 drops idle appliers: for counts 0, 0, 5 the cut-off would otherwise be 0 and
  // let the zeros in.
  const uint64_t cutoff = std::max<uint64_t>(sorted[sorted.size() - k], 1);
  OrderedCounts out;
  for (const auto& [id, v] : counts) {
    if (v >= cutoff) out.emplace_back(id, v);
  }
  // counts is ordered by identifier, so a stable sort by count keeps identifiers ascending.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Example: counts {8} over 4 appliers give m = 4 and the values 0, 0, 0, 8 with mean 2. The
// squared deviations add up to 48, divided by 3 that is 16, the root is 4, and 4 / 2 gives 2.
double SpreadDisparity(const CountMap& counts, int num_appliers) {
  uint64_t total = 0;
  for (const auto& [k, v] : counts) total += v;
  // Together with the next check this guarantees m >= 2 below, so the division by m - 1 is
  // defined.
  if (total < 2 || num_appliers == 1) return 0;
  if (num_appliers < 2) return 0;  // no applier count to spread over
  // A few events cannot reach more appliers than there are events. With 3 events on 8 appliers m
  // is 3, so one event on each of three appliers counts as perfectly even.
  const size_t m = std::min<uint64_t>(static_cast<uint64_t>(num_appliers), total);
  std::vector<uint64_t> values;
  values.reserve(std::max(m, counts.size()));
  for (const auto& [k, v] : counts) values.push_back(v);
  // Ascending order serves both steps that follow: the missing zeros go in at the front without
  // breaking the order, and the erase then drops the smallest values, leaving the m largest.
  std::sort(values.begin(), values.end());
  if (values.size() < m) values.insert(values.begin(), m - values.size(), 0);
  values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(m));
  double sum = 0;
  for (uint64_t v : values) sum += static_cast<double>(v);
  const double mean = sum / static_cast<double>(m);
  if (mean == 0) return 0;
  double sq = 0;
  for (uint64_t v : values) {
    const double d = static_cast<double>(v) - mean;
    sq += d * d;
  }
  // Sample deviation over mean. With everything on one applier the result is the square root of m,
  // which is also the largest value it can reach.
  return std::sqrt(sq / static_cast<double>(m - 1)) / mean;
}

// Filters, ranks and cuts the candidates, then returns them in a map. The ranking therefore
// decides only who is in the result; the map itself is ordered by identifier.
CoalescingByApplier TopCoalescingAppliers(const CoalescingByApplier& by_applier,
                                          const OrderedCounts& busiest) {
  std::vector<std::pair<std::string, PerApplierCoalescingStats>> candidates;
  for (const auto& [id, s] : by_applier) {
    if (s.EliminatedEvents == 0) continue;
    // An empty busiest list means no restriction rather than no match, so appliers can still be
    // listed when only coalescing was counted.
    if (!busiest.empty() &&
        std::none_of(busiest.begin(), busiest.end(), [&](const auto& b) { return b.first == id; }))
      continue;
    // Works on a copy because the percentage belongs to the top list only; the raw counts passed
    // in stay without it.
    PerApplierCoalescingStats c = s;
    // For example, 3 eliminated of 4 input events give 75. The zero check avoids a division by
    // zero.
    c.ReductionPct = s.InputEvents == 0 ? 0
                                        : static_cast<double>(s.EliminatedEvents) /
                                              static_cast<double>(s.InputEvents) * 100;
    candidates.emplace_back(id, c);
  }
  // The first three fields compare b with a, which sorts them descending, while the identifier
  // compares a with b and sorts ascending. As identifiers are unique, no two candidates are equal
  // and an unstable sort still gives a fixed result.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tuple(b.second.EliminatedEvents, b.second.ReductionPct, b.second.InputEvents,
                      a.first) < std::tuple(a.second.EliminatedEvents, a.second.ReductionPct,
                                            a.second.InputEvents, b.first);
  });
  CoalescingByApplier out;
  for (size_t i = 0; i < candidates.size() && i < kNumTopCoalescingAppliers; ++i) {
    out.insert(candidates[i]);
  }
  return out;
}

// --- PerGroupCRUDStats ---------------------------------------------------------------------------

PerGroupCRUDStats::PerGroupCRUDStats(int total_appliers, shared::logger::Logger logger)
    : totalAppliers_(total_appliers), logger_(std::move(logger)) {}

// Used for the group and again for the event's collection, so the totals of the collections add up
// to the group's total.
void PerGroupCRUDStats::Base::Add(const std::string& applier_id, const std::string& op_type) {
  eventsPerApplier[applier_id] += 1;
  totalEvents += 1;
  if (!totalEventsPerType) totalEventsPerType.emplace();
  (*totalEventsPerType)[op_type] += 1;
}

void PerGroupCRUDStats::DistinctHashes::Insert(uint64_t h) {
  // Zero marks a free slot and cannot be stored in the table, so it is kept as a flag and still
  // counted in size_.
  if (h == 0) {
    if (!hasZero_) {
      hasZero_ = true;
      ++size_;
    }
    return;
  }
  // At most three quarters full, so every probe ends at a free slot.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    // With 64 slots this happens when size_ is 48, since 49 * 4 exceeds 64 * 3. The check comes
    // before the lookup, so a hash that is already present can trigger the growth too.
    std::vector<uint64_t> old = std::move(slots_);
    // The slot count has to stay a power of two, because the index is taken with a mask instead of
    // a remainder.
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    // The inserts below count the stored values again. The zero is not among them, so it has to be
    // carried over here.
    size_ = hasZero_ ? 1 : 0;
    for (uint64_t v : old) {
      // This recursion goes one level deep: the old values fill less than half of the doubled
      // table and cannot make it grow again.
      if (v != 0) Insert(v);
    }
  }
  const size_t mask = slots_.size() - 1;
  // The multiplication spreads every bit of the hash over the slot's index.
  for (size_t i = static_cast<size_t>((h * 0x9E3779B97F4A7C15ULL) >> 32) & mask;;
       i = (i + 1) & mask) {
    if (slots_[i] == h) return;
    if (slots_[i] == 0) {
      slots_[i] = h;
      ++size_;
      return;
    }
  }
}

void PerGroupCRUDStats::AddParsedEvent(const std::string& applier_id,
                                       const types::ParsedEvent& event) {
  // Counted before anything can return early, so an event without a document identifier is still
  // in the totals.
  base_.Add(applier_id, event.OpType);
  // The null check is needed besides the UUID comparison: after construction or Reset the
  // remembered UUID is empty, and an event without a UUID would compare equal to it while coll
  // points nowhere.
  if (lastColl_.coll == nullptr || lastColl_.uuid != event.CollUUID) {
    std::string uuid = event.CollUUID ? event.CollUUID->String() : std::string();
    lastColl_.coll = &eventsPerCollection_[uuid];
    // Moving the text is possible only now that the lookup above has used it as the key.
    lastColl_.coll->uuid = std::move(uuid);
    lastColl_.uuid = event.CollUUID;
  }
  PerCollection& coll = *lastColl_.coll;
  // "<db>.<coll>" of the latest event, written only when it differs from the one kept.
  if (!event.Ns) {
    // Without a namespace the older name is dropped, so the report does not show a name the latest
    // event did not have.
    coll.lastNamespace.clear();
  } else if (const std::string& db = event.Ns->DB, &name = event.Ns->Coll;
             coll.lastNamespace.size() != db.size() + 1 + name.size() ||
             !coll.lastNamespace.starts_with(db) || coll.lastNamespace[db.size()] != '.' ||
             !coll.lastNamespace.ends_with(name)) {
    // The condition compares sizes first, which also keeps the index db.size() within the kept
    // text when the separator is checked.
    coll.lastNamespace.assign(db).append(".").append(name);
  }
  coll.base.Add(applier_id, event.OpType);
  const quarro::bson::RawValue id = event.GetDocumentID();
  if (id.IsZero()) {
    // Only a diagnostic: count the event, skip the distinct-document estimate.
    if (!warnedMissingDocID_) {
      // Reset leaves this flag alone, so the warning appears once in the life of the object, not
      // once per reporting interval.
      warnedMissingDocID_ = true;
      logger_.Warn()
          .Str("event", event.String())
          .Msg("A CRUD change event has no document ID; it is counted without its document.");
    }
    return;
  }
  coll.docIDHashes.Insert(HashDocumentID(id));
}

void PerGroupCRUDStats::AddCoalescingStats(const std::string& applier_id,
                                           const coalesce::Stats& stats) {
  // Negative counts are raised to 0 before the cast; a -1 would otherwise become a huge unsigned
  // number.
  const auto in = static_cast<uint64_t>(std::max<int64_t>(stats.InputOps, 0));
  const auto out = static_cast<uint64_t>(std::max<int64_t>(stats.OutputOps, 0));
  // Guards against wrapping below zero when a batch reports more output than input; such a batch
  // adds nothing to the eliminated total.
  const uint64_t eliminated = in >= out ? in - out : 0;
  coalescingInputEvents_ += in;
  coalescingOutputEvents_ += out;
  totalEventsCoalesced_ += eliminated;
  // The entry is created even when nothing was eliminated, so the raw map also lists appliers
  // whose batches did not shrink.
  PerApplierCoalescingStats& a = coalescingByApplier_[applier_id];
  a.InputEvents += in;
  a.OutputEvents += out;
  a.EliminatedEvents += eliminated;
  for (const auto& [rule, n] : stats.EliminatedByRule) {
    coalescedByRule_[rule] += static_cast<uint64_t>(std::max<int64_t>(n, 0));
  }
}

// Copies the counters and leaves them running; starting a new period takes a separate call to
// Reset.
CRUDStatsReport PerGroupCRUDStats::GetReport() const {
  CRUDStatsReport r;
  r.BusiestAppliers = BusiestAppliers(base_.eventsPerApplier);
  // Computed from the full applier counts, not from the busiest list, which may have been cut.
  r.SpreadDisparity = SpreadDisparity(base_.eventsPerApplier, totalAppliers_);
  r.TotalAppliers = totalAppliers_;
  r.TotalEvents = base_.totalEvents;
  r.TotalEventsPerType = base_.totalEventsPerType;
  std::vector<CollectionCRUDStatsReport> colls;
  colls.reserve(eventsPerCollection_.size());
  for (const auto& [key, c] : eventsPerCollection_) {
    // Summed over the collections before the list is cut, so the group's estimate includes
    // collections that do not make it into BusiestCollections. The same identifier in two
    // collections counts as two documents.
    r.EstimatedUniqueDocuments += static_cast<int>(c.docIDHashes.size());
    CollectionCRUDStatsReport cr;
    cr.TotalEvents = c.base.totalEvents;
    cr.TotalEventsPerType = c.base.totalEventsPerType;
    cr.BusiestAppliers = BusiestAppliers(c.base.eventsPerApplier);
    cr.TotalAppliers = totalAppliers_;
    cr.SpreadDisparity = SpreadDisparity(c.base.eventsPerApplier, totalAppliers_);
    cr.EstimatedUniqueDocuments = static_cast<int>(c.docIDHashes.size());
    cr.Namespace = c.lastNamespace;
    cr.UUID = c.uuid;
    colls.push_back(std::move(cr));
  }
  SortAndCutCollections(colls);
  r.BusiestCollections = std::move(colls);
  r.CoalescingInputEvents = coalescingInputEvents_;
  r.CoalescingOutputEvents = coalescingOutputEvents_;
  r.TotalEventsCoalesced = totalEventsCoalesced_;
  r.TotalEventsCoalescedByRule = coalescedByRule_;
  // Left absent when no coalescing was counted, in which case AggregateReports falls back to the
  // top list.
  if (!coalescingByApplier_.empty()) r.coalescingByApplier = coalescingByApplier_;
  // Has to come after r.BusiestAppliers is filled, since an empty list would lift the restriction.
  r.TopCoalescingAppliers = TopCoalescingAppliers(coalescingByApplier_, r.BusiestAppliers);
  return r;
}

void PerGroupCRUDStats::Reset() {
  base_ = Base{};
  eventsPerCollection_.clear();
  // Must go together with the clear above: the remembered pointer leads into an entry that has
  // just been destroyed.
  lastColl_ = LastCollection();
  coalescingInputEvents_ = coalescingOutputEvents_ = totalEventsCoalesced_ = 0;
  coalescedByRule_.clear();
  coalescingByApplier_.clear();
}

// --- Merging -------------------------------------------------------------------------------------

CRUDStatsReport AggregateReports(const std::vector<CRUDStatsReport>& reports,
                                 bool coalescing_enabled) {
  if (reports.empty()) {
    CRUDStatsReport r;
    r.CoalescingEnabled = coalescing_enabled;
    return r;
  }
  if (reports.size() == 1) {
    // Copied without recomputing, so everything but the flag, the hot document count included,
    // stays as it was.
    CRUDStatsReport r = reports[0];
    r.CoalescingEnabled = coalescing_enabled;
    return r;
  }
  CRUDStatsReport out;
  std::vector<const CRUDStatsReportBase*> bases;
  for (const CRUDStatsReport& r : reports) bases.push_back(&r);
  // Assigns only the base part of the report; the fields of the derived type are filled in below.
  static_cast<CRUDStatsReportBase&>(out) = MergeBases(bases);

  // Collections grouped by UUID, in the order they are first met.
  std::vector<std::string> order;
  // Holds pointers into the reports argument, which outlives the map. The separate order list is
  // needed because an unordered map has no stable iteration order.
  std::unordered_map<std::string, std::vector<const CollectionCRUDStatsReport*>> by_uuid;
  for (const CRUDStatsReport& r : reports) {
    for (const CollectionCRUDStatsReport& c : r.BusiestCollections) {
      auto& group = by_uuid[c.UUID];
      // Has to be tested before the push: an empty group means this UUID is met for the first
      // time.
      if (group.empty()) order.push_back(c.UUID);
      group.push_back(&c);
    }
  }
  for (const std::string& uuid : order) {
    const auto& group = by_uuid[uuid];
    if (group.size() == 1) {
      // A collection met in one report only keeps its own applier count and disparity instead of
      // the merged group's.
      out.BusiestCollections.push_back(*group[0]);
      continue;
    }
    std::vector<const CRUDStatsReportBase*> cb(group.begin(), group.end());
    CollectionCRUDStatsReport merged;
    static_cast<CRUDStatsReportBase&>(merged) = MergeBases(cb);
    // When a rename reached the groups at different times, the name from the first report holding
    // the collection is used.
    merged.Namespace = group[0]->Namespace;
    merged.UUID = group[0]->UUID;
    out.BusiestCollections.push_back(std::move(merged));
  }
  // The sums can change the ranking, and several lists together can exceed the limit, so both
  // steps are repeated here.
  SortAndCutCollections(out.BusiestCollections);

  CoalescingByApplier per_applier;
  for (const CRUDStatsReport& r : reports) {
    out.CoalescingInputEvents += r.CoalescingInputEvents;
    out.CoalescingOutputEvents += r.CoalescingOutputEvents;
    out.TotalEventsCoalesced += r.TotalEventsCoalesced;
    for (const auto& [rule, n] : r.TotalEventsCoalescedByRule) {
      out.TotalEventsCoalescedByRule[rule] += n;
    }
    // The raw map is preferred because the top list leaves out appliers. Percentages are not added
    // up; they are derived again from the summed counts.
    const CoalescingByApplier& src =
        r.coalescingByApplier ? *r.coalescingByApplier : r.TopCoalescingAppliers;
    for (const auto& [id, s] : src) {
      PerApplierCoalescingStats& a = per_applier[id];
      a.InputEvents += s.InputEvents;
      a.OutputEvents += s.OutputEvents;
      a.EliminatedEvents += s.EliminatedEvents;
    }
  }
  // Keeping the raw counts lets a merged report be merged again without losing appliers.
  if (!per_applier.empty()) out.coalescingByApplier = per_applier;
  out.TopCoalescingAppliers = TopCoalescingAppliers(per_applier, out.BusiestAppliers);
  out.CoalescingEnabled = coalescing_enabled;
  out.TotalHotDocEvents = 0;
  return out;
}

// --- JSON and warnings ---------------------------------------------------------------------------

std::string CollectionCRUDStatsReport::JSON() const {
  std::string out;
  AppendCollection(out, *this);
  return out;
}

std::string CRUDStatsReport::JSON() const {
  std::string out;
  json::AppendBeginMarker(out);
  AppendBaseFields(out, *this);
  json::AppendKey(out, "busiestCollections");
  json::AppendArrayStart(out);
  for (size_t i = 0; i < BusiestCollections.size(); ++i) {
    // Array elements need their commas placed here, unlike object members, where no call in this
    // code adds one.
    if (i > 0) out.push_back(',');
    AppendCollection(out, BusiestCollections[i]);
  }
  json::AppendArrayEnd(out);
  json::AppendKey(out, "totalHotDocEvents");
  json::AppendUint(out, TotalHotDocEvents);
  json::AppendKey(out, "coalescingEnabled");
  json::AppendBool(out, CoalescingEnabled);
  // These counts are left out when 0, so without coalescing the object ends after
  // coalescingEnabled.
  const std::pair<const char*, uint64_t> optional_counts[] = {
      {"coalescingInputEvents", CoalescingInputEvents},
      {"coalescingOutputEvents", CoalescingOutputEvents},
      {"totalEventsCoalesced", TotalEventsCoalesced}};
  for (const auto& [key, v] : optional_counts) {
    if (v == 0) continue;
    json::AppendKey(out, key);
    json::AppendUint(out, v);
  }
  if (!TotalEventsCoalescedByRule.empty()) {
    json::AppendKey(out, "totalEventsCoalescedByRule");
    AppendCounts(out, TotalEventsCoalescedByRule);
  }
  if (!TopCoalescingAppliers.empty()) {
    json::AppendKey(out, "topCoalescingAppliers");
    json::AppendBeginMarker(out);
    for (const auto& [id, s] : TopCoalescingAppliers) {
      json::AppendKey(out, id);
      json::AppendBeginMarker(out);
      json::AppendKey(out, "inputEvents");
      json::AppendUint(out, s.InputEvents);
      json::AppendKey(out, "outputEvents");
      json::AppendUint(out, s.OutputEvents);
      json::AppendKey(out, "eliminatedEvents");
      json::AppendUint(out, s.EliminatedEvents);
      json::AppendKey(out, "reductionPct");
      json::AppendFloat64(out, s.ReductionPct, -1);
      json::AppendEndMarker(out);
    }
    json::AppendEndMarker(out);
  }
  json::AppendEndMarker(out);
  return out;
}

void CollectionCRUDStatsReport::MaybeLogWarnings(const tdcontext::C& ctx,
                                                 base::Duration interval) const {
  // Splits at the first dot because the collection part can contain dots itself:
  // "db.tmp.agg_out.123" gives "tmp.agg_out.123". Without a dot the part is empty and matches
  // nothing.
  const size_t dot = Namespace.find('.');
  const std::string_view coll =
      dot == std::string::npos ? std::string_view() : std::string_view(Namespace).substr(dot + 1);
  const bool out_warning = coll.starts_with("tmp.agg_out.");
  // A disparity of exactly 10.0 is not enough, while exactly 1000 events are. As the disparity
  // cannot exceed the square root of the number of appliers compared, this needs more than 100 of
  // them.
  const bool low_parallelism =
      SpreadDisparity > kLowParallelismDisparity && TotalEvents >= kLowParallelismMinEvents;
  // Returns before the JSON is built, so an unremarkable collection costs only the checks above.
  if (!out_warning && !low_parallelism) return;
  // The hand-written encoder cannot fail, so the marshalling warning of a failed encoding has no
  // way to happen here.
  const std::string report = JSON();
  const std::string interval_text = base::FormatDuration(interval);
  // The two warnings are independent; a collection that meets both conditions logs both, this one
  // first.
  if (out_warning) {
    ctx.GetLogger()
        .Warn()
        .Str("timeInterval", interval_text)
        .RawJSON("recentCRUDStatistics", report)
        .Msg(
            "Most source writes appear to be from $out aggregations. If replication lag "
            "consistently increases, consider pausing workloads that run $out aggregations.");
  }
  if (low_parallelism) {
    ctx.GetLogger()
        .Warn()
        .Str("timeInterval", interval_text)
        .RawJSON("recentCRUDStatistics", report)
        .Msg(
            "The level of CEA parallelization for this collection is low. This might mean that "
            "relatively few documents are being constantly updated. Tandry may not be able to "
            "keep pace with the source's workload.");
  }
}

}  // namespace tandry::cea::stats
