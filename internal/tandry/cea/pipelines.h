// The aggregation pipelines of every change stream the sync opens on the source (the readers' and
// the post-commit monitor's), and the three filter values they are built from: the namespace part
// (ChangeStreamFilter), the operation-type condition (OpTypeFilter) and a CRUD reader's slice of
// the events by document hash (CRUDPartitionFilter). Building a pipeline never fails and never
// reaches the server; CheckSizeLimit opens a dummy stream to see whether the server takes the
// user's namespace filter. Plain values, read from any number of threads.
//
//   auto pipeline = CreatePipelineForChangeStreamReader(filter,
//   OpTypeFilter::NewOpTypeIncludeFilter(
//       &types::CRUDApplierEvents), CRUDPartitionFilter{2, 4}, false, ns_filter, true);

#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class SourceClient;
}  // namespace tandry::util::dbtypes

namespace tandry::cea {

using shared::labelederror::LabeledError;

// One stage document per aggregation stage, in order.
using Pipeline = std::vector<quarro::bson::D>;

// Always projected out of every event.
inline constexpr std::string_view unneededChangeStreamFields[] = {"lsid", "txnNumber", "wallTime",
                                                                  "updateDescription"};
// Projected out in a stream that hides large fields.
inline constexpr std::string_view largeFields[] = {"fullDocument", "rawUpdateDescription"};

// The events one CRUD reader takes: those whose document hash modulo NumCRUDChangeStreams is
// ReaderID (and every create).
struct CRUDPartitionFilter {
  int ReaderID = 0;              // 0 to NumCRUDChangeStreams - 1
  int NumCRUDChangeStreams = 1;  // the number of CRUD readers
};

// Keeps (include) or drops (exclude) the events of the listed operation types.
class OpTypeFilter {
 public:
  // A copy of *optypes. A null or empty set ends the process ("optypes must be non-nil!",
  // "optypes set must be nonempty!").
  static OpTypeFilter NewOpTypeIncludeFilter(const types::OpTypeSet* optypes);
  static OpTypeFilter NewOpTypeExcludeFilter(const types::OpTypeSet* optypes);

  // {$in: [types]} or {$nin: [types]}.
  quarro::bson::D GetMatchExpression() const;

  const types::OpTypeSet& optypes() const { return optypes_; }
  bool isExclude() const { return isExclude_; }

 private:
  OpTypeFilter(types::OpTypeSet optypes, bool is_exclude)
      : optypes_(std::move(optypes)), isExclude_(is_exclude) {}

  types::OpTypeSet optypes_;
  bool isExclude_ = false;
};

// The namespace part of every change-stream match. Exists only when the user gave a namespace
// filter (no filter is its absence, never an empty value).
class ChangeStreamFilter {
 public:
  // {$and: [<the namespace filter's change-event match>]}
  quarro::bson::D Filter;

  const retry::Settings& retrySettings() const { return retrySettings_; }
  bool hasNamespaceFilter() const { return hasNamespaceFilter_; }

 private:
  friend std::optional<ChangeStreamFilter> NewChangeStreamFilter(
      const retry::Settings&, const std::shared_ptr<const namespacefilter::Filter>&);

  retry::Settings retrySettings_;
  bool hasNamespaceFilter_ = false;
};

// None without a namespace filter.
std::optional<ChangeStreamFilter> NewChangeStreamFilter(
    const retry::Settings& retry_settings,
    const std::shared_ptr<const namespacefilter::Filter>& namespace_filter);

// $project of the unneeded fields (and the large ones when hide_large_fields); $match {$and: [the
// partition condition, the user namespace condition, no reshardBlockingWrites, filter's document,
// the operation-type condition]} (the first, fourth and fifth only when given); $addFields _msh
// (the dispatch hash); with a namespace filter the two rename flags; $changeStreamSplitLargeEvent
// last when split_large_events.
Pipeline CreatePipelineForChangeStreamReader(
    const ChangeStreamFilter* filter, const std::optional<OpTypeFilter>& optype_filter,
    const std::optional<CRUDPartitionFilter>& crud_partition, bool hide_large_fields,
    const namespacefilter::Filter* namespace_filter, bool split_large_events);

// $project of all six fields; $match {$and: [the user namespace condition, filter's document when
// given]}.
Pipeline CreatePipelineForForChangeStreamMonitor(const ChangeStreamFilter* filter);

// Whether the source takes the namespace filter in a change stream: opens (and closes) a dummy
// stream with the pipeline of CRUD reader 0 of 4 that hides large fields. Fails ("namespace filter
// is too large: ...") only for errors that may come from the BSON size limit; any other failure is
// logged as a warning and the check passes. None at once for a null filter.
[[nodiscard]] LabeledError CheckSizeLimit(
    const ChangeStreamFilter* filter, const tdcontext::C& ctx,
    const util::dbtypes::SourceClient& src,
    const std::shared_ptr<const namespacefilter::Filter>& namespace_filter);

}  // namespace tandry::cea
