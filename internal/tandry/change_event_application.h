// The change event application driver's types: the stream group record, the shapes of the groups
// and the interfaces through which the components built elsewhere are plugged in (the CRUD and
// DDL appliers, the index checker service, the search-index namespace set and the hot-document
// check). The driver itself is a set of operations of the coordinator object (tandry.h), in
// change_event_application.cpp.
//
//   auto factories = std::make_shared<CEAComponentFactories>();
//   factories->NewCRUDApplier = [](const tdcontext::C& ctx, const CRUDApplierArgs& a) {
//     return std::make_shared<MyCRUDApplier>(a);
//   };
//   td->CEAFactories = factories;   // before the phase "change event application" starts
//
// Thread-safety: a group record is built by the driver and then only read (by the routines, the
// periodic tasks and the metrics callback); the factories are called from the driver's thread.

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/change_stream_reader.h"
#include "internal/tandry/cea/dispatcher.h"
#include "internal/tandry/cea/memory_limiter.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/cea/stats/aggregated_log.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/indexcatalog/index_checker_service.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"

namespace tandry {

// --- Group shapes --------------------------------------------------------------------------------

inline constexpr size_t kTotalReaderQueueCapacity = 1000000;
inline constexpr size_t kTotalProcessorQueueCapacity = 8000000;
// Destinations with at most this many CPUs read a single CRUD stream.
inline constexpr int kNumCPUThresholdToDescale = 4;
inline constexpr int kNumDescaledCRUDStreams = 1;
inline constexpr base::Duration kLagStorageInterval = std::chrono::minutes(30);
inline constexpr base::Duration kLockTimeoutSummaryInterval = std::chrono::seconds(10);

struct CEAGroupShape {
  size_t readerQueueCapacity = 0;
  int numProcessors = 0;
  size_t processorQueueCapacity = 0;
  friend bool operator==(const CEAGroupShape&, const CEAGroupShape&) = default;
};

// CRUD group g of n_streams with t_appliers applier threads in all: a reader queue of 1,000,000 /
// N, T / N processors (one more for g < T mod N, at least one), processor queues of 8,000,000 / T.
// REQUIRES: n_streams >= 1, t_appliers >= 1, 0 <= g < n_streams.
CEAGroupShape CRUDGroupShape(int t_appliers, int n_streams, int g);
// The DDL group: queues of 1,000,000 and 8,000,000 and one processor.
CEAGroupShape DDLGroupShape();

// --- What the factories are given ----------------------------------------------------------------

// The namespaces ("<db>.<coll>") that carry a migrated search index.
using SearchIndexNamespaceSet = std::set<std::string>;

// The CRUD applier of processor threadID of CRUD group groupID.
struct CRUDApplierArgs {
  int threadID = 0;
  int groupID = 0;
  std::string instanceID;  // the applier's instance id
  SrcClientPtr srcClient;
  DstClientPtr dstClient;
  std::shared_ptr<statistics::Stats> stats;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap;
  int transactionLifetimeLimitSeconds = 60;
  retry::Settings retrySettings;
  std::shared_ptr<hotdocs::HotDocStates> hotDocStates;  // may be null
  // The group's statistics, shared by the group's appliers.
  std::shared_ptr<cea::stats::CRUDStatsGuard> crudStatsGuard;
  bool cappedCollectionHandling = false;
  metricsdk::KeyValue ceaGroupIDAttr;
};

// The one DDL applier of the coordinator's DDL group.
struct DDLApplierArgs {
  retry::Settings retrySettings;
  SrcClientPtr srcClient;
  DstClientPtr dstClient;
  std::shared_ptr<statistics::Stats> stats;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap;
  std::optional<std::string> buildIndexes;  // the global state's mode
  bool ignorePreExistingNamespaces = false;
  bool cappedCollectionHandling = false;
  metricsdk::KeyValue ceaGroupIDAttr;
  std::shared_ptr<const SearchIndexNamespaceSet> searchIndexMigratedNamespaces;  // never null
};

// What the index checker service is built from, on its routine's context.
struct IndexCheckerServiceArgs {
  retry::Settings retrySettings;
  SrcClientPtr srcClient;
  DstClientPtr dstClient;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap;
  // The coordinator's flag, cleared by the service once a cycle leaves no index to check; lives as
  // long as the coordinator object.
  std::atomic<bool>* buildingIndexes = nullptr;
  int createIndexesBatchSize = 0;
  std::shared_ptr<statistics::Stats> stats;  // its collection sizes
  int createIndexesDegreeOfParallelism = 0;
  bool runsDuringCommit = false;
  // The build mode is "afterDataCopy" or "excludeHashedAfterCopy": the service keeps an index
  // creation tracker, and buildingIndexes was set before it started.
  bool trackIndexCreation = false;
  // Set exactly when trackIndexCreation is: the tracker the coordinator also keeps for the
  // progress report.
  std::shared_ptr<indexcatalog::IndexCreationTracker> tracker = nullptr;
};

// The service's parameters from args: an index correction catalog over the destination client
// and a snapshot of the statistics' collection sizes (none without statistics).
indexcatalog::IndexCheckerServiceParameters IndexCheckerParameters(
    const IndexCheckerServiceArgs& args);

// The components that other parts of the system supply, injected into the driver. Each may be
// left unset: then the CRUD or DDL applier is "not built" (the phase fails before any routine
// starts), the index checker service waits for its context to end, the search-index set is read
// from the baseline (setSearchIndexMigratedNamespaceSet)
// and the hot-document check is the hot document states' own.
struct CEAComponentFactories {
  std::function<std::shared_ptr<cea::ChangeEventApplier>(const tdcontext::C&,
                                                         const CRUDApplierArgs&)>
      NewCRUDApplier;
  std::function<std::shared_ptr<cea::ChangeEventApplier>(const tdcontext::C&,
                                                         const DDLApplierArgs&)>
      NewDDLApplier;
  // Builds the service on the routine's context and runs it; returns nothing when its context is
  // cancelled.
  std::function<LabeledError(const tdcontext::C&, const IndexCheckerServiceArgs&)>
      RunIndexCheckerService;
  std::function<std::pair<std::shared_ptr<const SearchIndexNamespaceSet>, LabeledError>(
      const tdcontext::C&)>
      SearchIndexMigratedNamespaceSet;
  // The check of the user-named hot documents at lookup_ts: a running group to wait for at the
  // end, or none.
  std::function<std::pair<std::optional<tdroutinegroup::Group>, LabeledError>(
      const tdcontext::C&, quarro::bson::Timestamp lookup_ts)>
      FlagNonExistentHotDocs;
};

// The factories of a running sync: the CRUD and DDL event appliers of cea/ and the index checker
// service of indexcatalog/; the other members are left unset.
std::shared_ptr<CEAComponentFactories> NewCEAApplierFactories();

// --- The stream group record ---------------------------------------------------------------------

class ceaComponentsObject final : public cea::stats::CRUDGroupReadings {
 public:
  ceaComponentsObject() = default;
  ceaComponentsObject(const ceaComponentsObject&) = delete;
  ceaComponentsObject& operator=(const ceaComponentsObject&) = delete;

  // Null in the DDL record of an instance without a DDL group.
  std::shared_ptr<cea::ChangeStreamReader> reader;
  std::shared_ptr<cea::ChangeStreamDispatcher> dispatcher;
  // Position = thread number = the dispatcher's processor index.
  std::vector<std::shared_ptr<cea::ChangeEventProcessor>> processors;
  // Set in CRUD groups; total appliers T.
  std::shared_ptr<cea::stats::CRUDStatsGuard> crudStatsGuard;
  int groupID = 0;
  bool forDDL = false;
  CEAGroupShape shape;

  cea::stats::CRUDStatsGuard* StatsGuard() const override { return crudStatsGuard.get(); }
  std::pair<size_t, size_t> ReaderQueue() const override;
  std::pair<std::vector<size_t>, std::optional<size_t>> ProcessorQueues() const override;
};

using CEAComponentsPtr = std::shared_ptr<ceaComponentsObject>;

// What makeAllCEAComponents builds.
struct CEAComponents {
  std::vector<CEAComponentsPtr> crud;  // groups 0 .. N-1
  CEAComponentsPtr ddl;                // null without a DDL group
  std::shared_ptr<cea::CEAMemoryLimiter> memoryLimiter;
};

// The end-of-phase hint for a lost change stream history (server code 286).
using constants::kOplogSizingDocPath;

}  // namespace tandry
