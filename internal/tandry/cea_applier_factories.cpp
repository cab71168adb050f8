// The components a running sync hands to change event application: one CRUD event applier per
// CRUD processor thread, the DDL event applier of the coordinator's DDL group, and the index
// checker service beside them.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/ddl_event_applier.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/indexcatalog/index_checker_service.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"

namespace tandry {

namespace {

// The driver's "db.coll" names as the DDL applier's set; a name without a dot cannot name a
// collection and is left out.
std::shared_ptr<const util::namespaceset::NamespaceSet> toNamespaceSet(
    const std::shared_ptr<const SearchIndexNamespaceSet>& names) {
  // Null names and an empty list both give an empty set, so the result is not null and the DDL
  // applier receives a set either way.
  auto set = std::make_shared<util::namespaceset::NamespaceSet>();
  if (!names) return set;
  for (const std::string& name : *names) {
    // A name that does not parse is dropped without an error or a log entry, and the remaining
    // names are still added.
    base::Result<std::pair<std::string, std::string>> ns = util::namespaceset::FromString(name);
    if (ns) set->Add(ns->first, ns->second);
  }
  return set;
}

}  // namespace

// Translates the driver's arguments into the index checker's parameters. The destination client
// and the retry settings are each passed twice, once for the service itself and once for its index
// correction.
indexcatalog::IndexCheckerServiceParameters IndexCheckerParameters(
    const IndexCheckerServiceArgs& a) {
  // Stays null when there are no statistics, which differs from a map without entries.
  std::shared_ptr<const indexcatalog::CollSizesMap> sizes;
  if (a.stats) {
    // The map is built once, here, so collections that the statistics learn of later are not added
    // to it.
    sizes = std::make_shared<const indexcatalog::CollSizesMap>(a.stats->GetCollectionSizesMap());
  }
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // new field has to go in at its declared place.
  return indexcatalog::IndexCheckerServiceParameters{
      .RetrySettings = a.retrySettings,
      .SrcClient = a.srcClient,
      .DstClient = a.dstClient,
      .UuidMap = a.uuidMap,
      .IndexCorrection = {.Client = a.dstClient, .RetrySettings = a.retrySettings},
      .IsDuringCommit = a.runsDuringCommit,
      .BuildingIndexes = a.buildingIndexes,
      .CreateBatchSize = a.createIndexesBatchSize,
      .CollSizes = std::move(sizes),
      .CreateIndexesDegreeOfParallelism = a.createIndexesDegreeOfParallelism,
      .CreationTrackerOpt = a.tracker};
}

// The lambdas capture nothing: what a component needs arrives through the context and the
// arguments of each call. The returned object therefore holds no state of a particular sync.
std::shared_ptr<CEAComponentFactories> NewCEAApplierFactories() {
  auto f = std::make_shared<CEAComponentFactories>();
  f->NewCRUDApplier = [](const tdcontext::C& ctx,
                         const CRUDApplierArgs& a) -> std::shared_ptr<cea::ChangeEventApplier> {
    return cea::NewCRUDEventApplier(
        ctx, cea::Options{.ThreadNum = a.threadID,
                          .GroupID = a.groupID,
                          .SrcClient = a.srcClient,
                          .DstClient = a.dstClient,
                          .Stats = a.stats,
                          .UuidMap = a.uuidMap,
                          .TransactionLifetimeLimitSeconds = a.transactionLifetimeLimitSeconds,
                          .RetrySettings = a.retrySettings,
                          .HotDocStates = a.hotDocStates,
                          .CRUDStatsGuard = a.crudStatsGuard,
                          .HandleCappedCollections = a.cappedCollectionHandling,
                          .CEAGroupIDAttr = a.ceaGroupIDAttr});
  };
  f->NewDDLApplier = [](const tdcontext::C& ctx,
                        const DDLApplierArgs& a) -> std::shared_ptr<cea::ChangeEventApplier> {
    std::optional<constants::BuildIndexesEnum> build_indexes;
    // An unset choice is handed on as unset and not replaced by a default here.
    if (a.buildIndexes) build_indexes = constants::BuildIndexesEnum{*a.buildIndexes};
    // These arguments go by position, unlike the named CRUD options above, so their order alone
    // tells the source client from the destination client.
    return cea::NewDDLEventApplier(ctx, a.retrySettings, a.srcClient, a.dstClient, a.stats,
                                   a.uuidMap, build_indexes, a.ignorePreExistingNamespaces,
                                   a.cappedCollectionHandling, a.ceaGroupIDAttr,
                                   toNamespaceSet(a.searchIndexMigratedNamespaces));
  };
  f->RunIndexCheckerService = [](const tdcontext::C& ctx,
                                 const IndexCheckerServiceArgs& a) -> LabeledError {
    // Only a temporary holds the new service. It lives until Run returns, and the result of Run
    // becomes the result of the call. The same context serves both construction and the run.
    return indexcatalog::NewIndexCheckerService(ctx, IndexCheckerParameters(a))->Run(ctx);
  };
  return f;
}

}  // namespace tandry
