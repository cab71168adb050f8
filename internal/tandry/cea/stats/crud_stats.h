// The CRUD event statistics of one change event application group: what its appliers applied
// (per operation type, applier and collection, with an estimate of the distinct documents) and
// what batch coalescing removed, and the reports built from them. The group's appliers count
// into a PerGroupCRUDStats; the periodic statistics log and the metrics callback turn it into a
// CRUDStatsReport and merge the reports of all groups with AggregateReports.
//
//   CRUDStatsGuard guard(PerGroupCRUDStats(total_appliers, logger));
//   guard.Update([&](PerGroupCRUDStats& s) { s.AddParsedEvent("group0_applier3", event); });
//   CRUDStatsReport report = AggregateReports({group_report}, /*coalescing_enabled=*/false);
//
// Thread-safety: a PerGroupCRUDStats is not synchronised; it lives in a CRUDStatsGuard and is
// touched only through it. Reports are plain values. The hot document counter is atomic.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/thread_annotations.h"
#include "internal/tandry/cea/coalesce/coalesce.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"

namespace tandry::cea::stats {

// Counts by text key (operation type, applier identifier, coalescing rule).
using CountMap = std::map<std::string, uint64_t>;
// Appliers with their counts, busiest first (the JSON object keeps this order).
using OrderedCounts = std::vector<std::pair<std::string, uint64_t>>;

inline constexpr base::Duration AggregatedCRUDStatsLoggingInterval = std::chrono::seconds(10);
inline constexpr base::Duration SustainedHighDisparityDurationThreshold = std::chrono::seconds(60);
inline constexpr double kSustainedHighDisparityThreshold = 5.0;
inline constexpr size_t kNumBusiestAppliers = 20;
inline constexpr size_t kNumBusiestCollections = 20;
inline constexpr size_t kNumTopCoalescingAppliers = 10;
inline constexpr double kLowParallelismDisparity = 10.0;
inline constexpr uint64_t kLowParallelismMinEvents = 1000;

struct PerApplierCoalescingStats {
  uint64_t InputEvents = 0;
  uint64_t OutputEvents = 0;
  uint64_t EliminatedEvents = 0;
  double ReductionPct = 0;  // filled only in TopCoalescingAppliers

  bool operator==(const PerApplierCoalescingStats&) const = default;
};
using CoalescingByApplier = std::map<std::string, PerApplierCoalescingStats>;

// The fields every report starts with.
struct CRUDStatsReportBase {
  uint64_t TotalEvents = 0;
  std::optional<CountMap> TotalEventsPerType;  // absent before the first event (JSON null)
  OrderedCounts BusiestAppliers;
  int TotalAppliers = 0;
  double SpreadDisparity = 0;
  int EstimatedUniqueDocuments = 0;
};

struct CollectionCRUDStatsReport : CRUDStatsReportBase {
  std::string Namespace;  // "<db>.<coll>" of the latest event
  std::string UUID;       // canonical text

  // The JSON object: the base fields, then namespace and uuid.
  std::string JSON() const;
  // Warns when the collection is a temporary $out collection, and when its events are spread
  // over too few appliers (disparity above 10.0 with at least 1000 events); interval is the time
  // the report covers.
  void MaybeLogWarnings(const tdcontext::C& ctx, base::Duration interval) const;
};

struct CRUDStatsReport : CRUDStatsReportBase {
  // The group's raw per-applier coalescing counts, for merging; not serialised.
  std::optional<CoalescingByApplier> coalescingByApplier;
  std::vector<CollectionCRUDStatsReport> BusiestCollections;
  uint64_t TotalHotDocEvents = 0;
  bool CoalescingEnabled = false;
  uint64_t CoalescingInputEvents = 0;         // left out of the JSON when 0
  uint64_t CoalescingOutputEvents = 0;        // left out when 0
  uint64_t TotalEventsCoalesced = 0;          // left out when 0
  CountMap TotalEventsCoalescedByRule;        // left out when empty
  CoalescingByApplier TopCoalescingAppliers;  // left out when empty

  std::string JSON() const;
};

// The statistics of one CRUD group since the last Reset.
class PerGroupCRUDStats {
 public:
  // total_appliers: the appliers the events can be spread over (the run's applier thread count,
  // the same for every group). logger: where the one warning about an event without a document
  // identifier goes.
  explicit PerGroupCRUDStats(int total_appliers = 0,
                             shared::logger::Logger logger = shared::logger::Logger());

  // Counts one applied CRUD event, whose namespace and collection UUID are set, for the applier.
  // An event without a document identifier is counted without a document hash (and warned about
  // once per group).
  void AddParsedEvent(const std::string& applier_id, const types::ParsedEvent& event);
  // Adds one batch's coalescing counts for the applier.
  void AddCoalescingStats(const std::string& applier_id, const coalesce::Stats& stats);
  // The group's report; TotalHotDocEvents and CoalescingEnabled are left to the caller.
  CRUDStatsReport GetReport() const;
  // Empties everything but the applier count.
  void Reset();

  int TotalAppliers() const { return totalAppliers_; }

 private:
  struct Base {
    uint64_t totalEvents = 0;
    std::optional<CountMap> totalEventsPerType;
    CountMap eventsPerApplier;
    void Add(const std::string& applier_id, const std::string& op_type);
  };
  // The distinct values among 64-bit hashes, in one open-addressed table that grows by doubling:
  // the estimate of a collection's distinct documents needs their number alone, and a value costs
  // no allocation of its own.
  class DistinctHashes {
   public:
    void Insert(uint64_t h);
    size_t size() const { return size_; }

   private:
    std::vector<uint64_t> slots_;  // 0 marks a free slot; the value 0 itself is hasZero_
    size_t size_ = 0;
    bool hasZero_ = false;
  };
  struct PerCollection {
    std::string lastNamespace;
    std::string uuid;
    Base base;
    DistinctHashes docIDHashes;
  };

  int totalAppliers_;
  shared::logger::Logger logger_;
  bool warnedMissingDocID_ = false;
  Base base_;
  std::map<std::string, PerCollection> eventsPerCollection_;
  // The entry of the collection the last event named, found again without its text while the
  // events name the same one (map entries stay where they are until Reset). A copy starts empty:
  // it points into the copied map.
  struct LastCollection {
    PerCollection* coll = nullptr;
    std::optional<quarrogo::uuid::UUID> uuid;
    LastCollection() = default;
    LastCollection(const LastCollection&) {}
    LastCollection& operator=(const LastCollection&) {
      coll = nullptr;
      uuid.reset();
      return *this;
    }
  };
  LastCollection lastColl_;
  uint64_t coalescingInputEvents_ = 0;
  uint64_t coalescingOutputEvents_ = 0;
  uint64_t totalEventsCoalesced_ = 0;
  CountMap coalescedByRule_;
  CoalescingByApplier coalescingByApplier_;
};

// A group's statistics under a reader-writer lock: the appliers and the periodic log's collect
// step write, the metrics callback reads. Callbacks run under the lock; keep them short and never
// re-enter the guard.
class CRUDStatsGuard {
 public:
  explicit CRUDStatsGuard(PerGroupCRUDStats stats) : stats_(std::move(stats)) {}
  CRUDStatsGuard(const CRUDStatsGuard&) = delete;
  CRUDStatsGuard& operator=(const CRUDStatsGuard&) = delete;

  // Calls fn with the statistics under the write lock.
  template <class F>
  void Update(F&& fn) {
    base::WriterLock lock(mu_);
    std::forward<F>(fn)(stats_);
  }
  // Calls fn with the statistics under the read lock.
  template <class F>
  void Load(F&& fn) const {
    base::ReaderLock lock(mu_);
    std::forward<F>(fn)(std::as_const(stats_));
  }

 private:
  mutable base::SharedMutex mu_;
  PerGroupCRUDStats stats_ GUARDED_BY(mu_);
};

// The merged report of several groups; CoalescingEnabled is set to the flag and TotalHotDocEvents
// left 0 (a single report is returned as it is but for CoalescingEnabled).
CRUDStatsReport AggregateReports(const std::vector<CRUDStatsReport>& reports,
                                 bool coalescing_enabled);

// The busiest appliers of counts: the n largest counts, with every applier tied at the cut-off,
// busiest first, then by identifier.
OrderedCounts BusiestAppliers(const CountMap& counts, size_t n = kNumBusiestAppliers);
// How unevenly the events of counts fell on num_appliers appliers: the coefficient of variation
// (sample standard deviation over the mean) of the min(num_appliers, total) largest counts,
// zeros included. 0 with fewer than 2 events or a single applier.
double SpreadDisparity(const CountMap& counts, int num_appliers);
// The appliers (at most 10) that coalescing reduced most, restricted to busiest when it is not
// empty, each with its ReductionPct.
CoalescingByApplier TopCoalescingAppliers(const CoalescingByApplier& by_applier,
                                          const OrderedCounts& busiest);
// 64-bit FNV-1a over the identifier's BSON type byte and value bytes.
uint64_t HashDocumentID(const quarro::bson::RawValue& id);

// Events of user-named hot documents that the appliers skipped, process-wide.
void AddHotDocEvent();
uint64_t GetHotDocEventCount();

}  // namespace tandry::cea::stats
