// The change event application driver: the stream count decision, the stream groups with their
// routines, the index checker service beside them, the side tasks and the end-of-phase report.

#include "internal/tandry/change_event_application.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/ticker.h"
#include "eventlog/json/encoder.h"
#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/change_event_application_metrics.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/eventutil/hash.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/indexcatalog/index_creation_tracker.h"
#include "internal/tandry/lag.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/telemetry_events.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace bson = quarro::bson;
using tdcontext::GlobalVersionFlag;

namespace {

// Two checks in the run return this one text: a group count that differs from the persisted one,
// and capped collection handling with more than one group. The wording therefore has to cover both
// cases.
constexpr char kUnsupportedStreamCountChange[] =
    "changing the number of CRUD Change Streams or enabling capped collection handling after "
    "tandry has already started Change Event Application is not supported; please cleanup the "
    "previous migration on destination and restart if you want to set "
    "--enableCappedCollectionHandling.";

// Runs fn on every tick of period on ctx's clock until ctx ends.
void RunEvery(const tdcontext::C& ctx, base::Duration period, const std::function<void()>& fn) {
  // The first call of fn comes one period after the start, not at once. fn runs on this same
  // routine, so it may capture the caller's locals by reference.
  base::Ticker ticker(ctx.clock(), period);
  while (true) {
    auto tick = ticker.C().Recv(ctx);
    // The wait ends with no tick or with a false one when there is nothing more to receive. The
    // extra Done check covers a tick that arrives together with the cancellation, so fn is not
    // started on a context that has already ended.
    if (!tick || !*tick || ctx.Done()) break;
    fn();
  }
  ticker.Stop();
}

// Runs fn on every way out of the scope it is declared in.
class Deferred {
 public:
  // Guards declared later in a scope run first, because C++ destroys locals in reverse order. The
  // run relies on this. fn runs inside a destructor, so it must not throw: an exception leaving it
  // would terminate the process.
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() {
    // An empty function is accepted and skipped. Calling an empty std::function throws, and here
    // that would end the process.
    if (fn_) fn_();
  }
  // A copy would run fn a second time. Deleting the copy operations also keeps the compiler from
  // adding move operations, so a guard stays in the scope that declared it.
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> fn_;
};

// Missing settings and a value of zero or below both give the default, so callers never get a
// non-positive count from the settings.
int64_t NumEventApplierThreads(const std::optional<clusterload::Settings>& load) {
  if (load && load->NumEventApplierThreads > 0) return load->NumEventApplierThreads;
  return clusterload::defaultNumEventApplierThreads;
}

// The result is a complete JSON object, since the log line embeds it raw and unescaped. Counts of
// 3 inserts and 1 delete give an object with those two integer members, and no counts give an
// empty object rather than an empty string.
std::string OpTypeCountsJSON(const resumedata::OpTypeCounts& counts) {
  std::string out;
  eventlog::json::AppendBeginMarker(out);
  for (const auto& [k, v] : counts) {
    eventlog::json::AppendKey(out, k);
    eventlog::json::AppendInt(out, v);
  }
  eventlog::json::AppendEndMarker(out);
  return out;
}

}  // namespace

// --- Shapes and the group record -----------------------------------------------------------------

CEAGroupShape CRUDGroupShape(int t_appliers, int n_streams, int g) {
  // Both counts are divisors below, so they are raised to at least 1 first.
  const int t = std::max(t_appliers, 1);
  const int n = std::max(n_streams, 1);
  CEAGroupShape s;
  s.readerQueueCapacity = kTotalReaderQueueCapacity / static_cast<size_t>(n);
  // The appliers are shared out as evenly as possible, with the remainder going to the lowest
  // group numbers. With t = 10 and n = 4, groups 0 and 1 get 3 and groups 2 and 3 get 2. With t =
  // 2 and n = 4 the plain shares would be 1, 1, 0, 0; the lower bound lifts the last two to 1, so
  // the groups then have 4 processors together, more than t.
  s.numProcessors = std::max(1, t / n + (g < t % n ? 1 : 0));
  // The processor capacity is divided by the applier total t and not by this group's own share, so
  // a queue has the same size in whichever group it sits. The reader capacity above is divided by
  // the number of groups, as a group has one reader queue.
  s.processorQueueCapacity = kTotalProcessorQueueCapacity / static_cast<size_t>(t);
  return s;
}

CEAGroupShape DDLGroupShape() {
  // The DDL group has one reader queue and one processor, so nothing is divided and both queues
  // get the full capacity. This comes on top of what the CRUD groups share.
  return {kTotalReaderQueueCapacity, 1, kTotalProcessorQueueCapacity};
}

std::pair<size_t, size_t> ceaComponentsObject::ReaderQueue() const {
  // The dispatcher is the last part to be built. Until it exists the queue is reported as empty
  // with its planned capacity, so a reader of these numbers needs no special case.
  if (!dispatcher) return {0, shape.readerQueueCapacity};
  return dispatcher->GetBufferedPayloadChannelStats();
}

std::pair<std::vector<size_t>, std::optional<size_t>> ceaComponentsObject::ProcessorQueues() const {
  // Without a dispatcher the answer is an empty list and no capacity, which differs from a list of
  // empty queues.
  if (!dispatcher) return {};
  return dispatcher->GetProcessorChannelStats();
}

// --- The run -------------------------------------------------------------------------------------

LabeledError Tandry::RunChangeEventApplication(const tdcontext::C& phase_ctx,
                                               const cea::ChangeStreamFilter* filter) {
  // 1. The balancers must not move migrated data from the start time on.
  const std::shared_ptr<namespacefilter::Filter> ns_filter = NamespaceFilter();
  // The start time is read before the balancer check and handed to it, because the check is about
  // chunk movement from that time on.
  const bson::Timestamp start_at = ChangeStreamStartAtTs();
  if (LabeledError err = EnsureBothBalancersAreOffForShardedClusters(
          phase_ctx, ns_filter.get(), IgnorePreExistingData(), start_at)) {
    return err;
  }
  // 2.
  const tdcontext::C ctx = phase_ctx.WithLoggerComponent("Change Event Application");
  // 3.
  if (LabeledError err = maybeReconfigureCSRParallelism(ctx)) return err;

  // 4. The groups run under a context of their own, cancelled on every way out: an early return
  // then never leaves the index checker service or the statistics log behind.
  auto [groups_ctx, cancel_groups] = ctx.WithCancel();
  // Both groups hang off groups_ctx, so one cancel reaches them both. The pair is created together
  // because the two are tied to each other; they still have to be waited for separately.
  auto [cea_group, ic_group] = tdroutinegroup::NewCrossDependentGroups(
      groups_ctx, "Change Event Application", "Index Checker Service");
  // This flag tells the guard below that the normal path has already waited for both groups. It is
  // declared before the guard because the guard reads it by reference from its destructor.
  bool waited = false;
  Deferred stop_groups([&, cancel = cancel_groups, cg = cea_group, ig = ic_group] {
    if (waited) return;
    // The cancel must come before the waits. On an early return the index checker routine may
    // already be running and may be standing by until its context ends, so waiting first would
    // hang.
    cancel(base::New("change event application stopped before its routines ran"));
    (void)cg.Wait();
    (void)ig.Wait();
  });

  // 5.
  if (LabeledError err = MaybeStartIndexCheckerService(ic_group)) return err;
  // From here on an early return has a live routine to stop, which is the work of the guard above.
  // Each error return in the steps that follow depends on it.
  ctx.GetLogger().Debug().Msg("Started Index Checker Service during Change Event Application.");
  // 6.
  if (base::Error fp = ctx.TriggerFailpoint("BeforeMakeAllCEAComponentsFailpoint")) {
    return lbl::NewFromError(fp);
  }
  // 7.
  if (CEAFactories && CEAFactories->SearchIndexMigratedNamespaceSet) {
    // The set has to be in place before the groups are built, since the DDL applier receives it in
    // its arguments. A factory hook, when present, replaces the built-in lookup completely.
    auto [set, err] = CEAFactories->SearchIndexMigratedNamespaceSet(ctx);
    if (err) return err;
    SearchIndexMigratedNamespaces = std::move(set);
  } else if (LabeledError err = setSearchIndexMigratedNamespaceSet(ctx)) {
    return err;
  }
  // A lookup may succeed and still leave no set. An empty set takes its place, so later users can
  // read it without a null check.
  if (!SearchIndexMigratedNamespaces) {
    SearchIndexMigratedNamespaces = std::make_shared<const SearchIndexNamespaceSet>();
  }
  // 8.
  auto [comps, make_err] = makeAllCEAComponents(cea_group.Ctx());
  if (make_err) return make_err;
  // 9.
  size_t persisted_streams = 0;
  // The count is read again here rather than carried over from step 3, because that step may have
  // persisted a new number of streams. What counts is the persisted state the groups would resume
  // from.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd != nullptr) persisted_streams = rd->CRUDResumeInfo.size();
      });
  // 10.
  const ceaMetrics metrics = newCEAMetrics(ctx);
  // The guard is declared after comps and so runs before comps is destroyed: the metrics callback
  // is withdrawn while the groups it reports on still exist.
  Deferred unregister(registerCEAMetricsCallback(ctx, comps.crud, comps.memoryLimiter, metrics));
  // 11. Nothing of the groups runs yet.
  if (comps.crud.size() != persisted_streams) {
    // Each group resumes from the persisted entry with its own number. If 4 entries are stored and
    // 2 groups were built, entries 2 and 3 would have no reader; in the opposite case groups 2 and
    // 3 would have no resume entry. The run therefore stops here, before a reader has started.
    ctx.GetLogger()
        .Warn()
        .Int64("prevNumCRUDStreams", static_cast<int64_t>(persisted_streams))
        .Int64("newNumCRUDStreams", static_cast<int64_t>(comps.crud.size()))
        .Msg("Detected a change in the number of CRUD Change Streams.");
    LabeledError err = lbl::Newf("%s", kUnsupportedStreamCountChange);
    err.WithLabels(lbl::kUnsupportedTandryOperationError);
    return err;
  }
  // Capped collection handling needs a single stream. This is where a run ends up when the option
  // was switched on automatically although several streams already had progress.
  if (Options.EnableCappedCollectionHandling.value_or(false) && comps.crud.size() > 1) {
    LabeledError err = lbl::Newf("%s", kUnsupportedStreamCountChange);
    err.WithLabels(lbl::kUnsupportedTandryOperationError);
    return err;
  }
  // 12.
  auto [hot_docs, hot_err] = flagNonExistentHotDocs(ctx);
  if (hot_err) return hot_err;
  // The check runs beside the application and is waited for on the way out of this function. A
  // failure in it is logged as a warning and does not change the result of the run. There may be
  // no group at all, when neither a factory hook nor the hot document states exist.
  Deferred wait_hot_docs([&ctx, hot = hot_docs] {
    if (!hot) return;
    if (LabeledError err = hot->Wait()) {
      ctx.GetLogger().Warn().Err(err).Msg("Hot doc id validation failed");
    }
  });
  // 13.
  ctx.GetLogger().Info().Msg("Starting CRUD Change Event Application components.");
  // The raw filter pointer goes into the reader routines. It stays valid because this function
  // waits for the groups before it returns, so the caller has to keep the filter alive just for
  // the length of this call.
  for (const CEAComponentsPtr& g : comps.crud) startCEAComponents(cea_group, filter, g);
  // The DDL group is absent on instances that are not the coordinator and when the version flag
  // turns the DDL applier off. The CRUD groups run either way.
  if (comps.ddl && comps.ddl->reader) {
    ctx.GetLogger().Info().Msg("Starting DDL Change Event Application components.");
    startCEAComponents(cea_group, filter, comps.ddl);
  } else {
    ctx.GetLogger().Info().Msg("Not starting DDL Change Event Application components.");
  }
  ctx.GetLogger().Info().Msg(
      "Started all Change Event Application components. Processing change events.");
  // 14. On the phase context: these outlive the driver.
  periodicallyStoreLagTimesAndTimestamps(phase_ctx);
  periodicallyUpdateOplogMonitor(phase_ctx);
  // The task gets its own copy of the group list. Those shared pointers keep the processors alive
  // after comps is gone at the end of this function.
  periodicallyLogLockTimeoutSummary(phase_ctx, comps.crud);
  // 15.
  const LabeledError cea_err = cea_group.Wait();
  // Both waits finish before the errors are looked at, so no routine of either group is still
  // running when the totals are read below.
  const LabeledError ic_err = ic_group.Wait();
  waited = true;
  // The routines have ended, but side tasks started on the groups' context, such as the aggregated
  // CRUD statistics log, still run. This cancel stops them.
  cancel_groups(base::New("change event application ended"));
  if (ic_err) {
    ctx.GetLogger().Debug().Err(ic_err).Msg("indexCheckerServiceErrGroup error message");
  }
  // 16.
  resumedata::OpTypeCounts received;
  // The received counts come from the resume data and the applied total from the statistics. They
  // have separate sources and need not match, for example after a run that ended with an error.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd != nullptr) received = rd->GetEventsReceivedPerOpType();
      });
  int64_t received_total = 0;
  for (const auto& [op, n] : received) received_total += n;
  {
    shared::logger::Event line = ctx.GetLogger().Info();
    if (cea_err) {
      line.Err(cea_err);
      // A lost change stream history gets an extra note because the error alone does not tell the
      // operator that the source's oplog may be too small for the lag.
      if (quarrogo::quarroext::ErrorHasCode(cea_err,
                                            quarrogo::quarroext::ChangeStreamHistoryLost)) {
        line.Str("errorNotes",
                 base::Sprintf("This error (%#q) sometimes happens if the source cluster discards "
                               "old change events that tandry still needs. See this document for "
                               "more information: %s",
                               quarrogo::quarroext::ChangeStreamHistoryLost.String(),
                               std::string(kOplogSizingDocPath)));
      }
    }
    line.Uint64("eventsApplied", Stats ? Stats->GetTotalEventsApplied() : 0)
        .Int64("eventsReceived", received_total)
        .RawJSON("eventsReceivedPerOpType", OpTypeCountsJSON(received))
        .Msg(base::Sprintf("Finished %s phase.", "change event application"));
  }
  // 17.
  if (!ic_err || base::Is(ic_err, base::ErrCanceled)) return cea_err;
  return ic_err;
}

// --- The stream count decision -------------------------------------------------------------------

LabeledError Tandry::maybeReconfigureCSRParallelism(const tdcontext::C& ctx,
                                                    std::optional<int> dst_cpus) {
  // These two values drive the decision below. A stream has progress once it holds a resume token
  // or a last event time, and one such stream is enough to fix the count for the whole migration.
  size_t persisted_streams = 0;
  bool progress = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd == nullptr) return;
        persisted_streams = rd->CRUDResumeInfo.size();
        for (const resumedata::ChangeStreamResumeInfo& info : rd->CRUDResumeInfo) {
          if (!info.ChangeStreamResumeToken.empty() || info.LastEventTs.has_value())
            progress = true;
        }
      });

  // 1. The automatic switch to capped-collection handling. Once more than one stream has
  // persisted progress the count cannot become 1; the option is turned on without persisting,
  // and the run reports the unsupported change (rather than failing an invariant on the
  // persisted resume information).
  if (!Options.EnableCappedCollectionHandling.has_value() && progress && persisted_streams > 1) {
    // For example, with 4 streams persisted, one of them with progress, and a capped collection in
    // the map, the option is set in memory and the count stays at 4. The run then builds its
    // groups and rejects the combination with the unsupported change error.
    bool any_capped = false;
    if (uuidMap_) {
      for (const auto& e : uuidMap_->GetAllCachedEntries()) {
        if (e->GetCappedSpec().has_value()) any_capped = true;
      }
    }
    if (any_capped) {
      ctx.GetLogger().Info().Msg("Capped collection handling is enabled automatically.");
      Options.EnableCappedCollectionHandling = true;
    }
  } else if (LabeledError err = maybeEnableCappedCollectionHandlingAndPersist(ctx)) {
    return err;
  }

  // 2. Progress fixes the count.
  if (progress) {
    // The persisted count wins over the configured one, and the processor count of the destination
    // is not looked at. A restart thus keeps the split of events between streams that the stored
    // resume tokens belong to.
    return updateNumCRUDStreamsAndPersist(ctx, static_cast<int>(persisted_streams));
  }

  // 3.
  int cpus = 1;
  // A caller can pass the processor count and so avoid the query to the destination. Otherwise a
  // failed query ends the decision with an error instead of falling back to a guess.
  if (dst_cpus) {
    cpus = *dst_cpus;
  } else {
    auto [host, err] = util::topologyutil::FetchHostInfo(ctx, retrySettings_, dstClient_);
    if (err) return lbl::Wrap(err, "fetching dest cpu count to adjust number of CRUD streams");
    cpus = host.EffectiveNumCores();
  }
  // 4.
  if (cpus <= kNumCPUThresholdToDescale) {
    ctx.GetLogger()
        .Info()
        .Int("dstCPUCount", cpus)
        .Int("numCPUThresholdToDescale", kNumCPUThresholdToDescale)
        .Int("numDescaledCRUDStreams", kNumDescaledCRUDStreams)
        .Msg(
            "Automatically scaling down the number of CRUD streams for a small destination "
            "cluster.");
    // The threshold itself counts as small, as the comparison includes it. Above it nothing is
    // written and the configured number of streams stays as it is.
    if (LabeledError err = updateNumCRUDStreamsAndPersist(ctx, kNumDescaledCRUDStreams)) {
      return lbl::Wrap(err, "resetting number of CRUD streams");
    }
  }
  return nullptr;
}

// --- Building the groups -------------------------------------------------------------------------

std::pair<CEAComponents, LabeledError> Tandry::makeAllCEAComponents(const tdcontext::C& ctx) {
  CEAComponents out;
  // One limiter is shared by the CRUD groups and the DDL group, so the limit holds for them
  // together. The shift turns gigabytes into bytes: 2 becomes 2147483648. The cast has to come
  // before the shift, because that result does not fit in a 32-bit int.
  out.memoryLimiter = std::make_shared<cea::CEAMemoryLimiter>(
      static_cast<int64_t>(ctx.HiddenFlags()->CEAMaxMemoryGB) << 30);
  const int n = std::max(1, ctx.HiddenFlags()->NumCRUDChangeStreams.Load());
  for (int g = 0; g < n; ++g) {
    auto [comp, err] = makeCEAComponents(ctx, false, out.memoryLimiter, g);
    // One failed group discards those built before it. None of their routines has started yet, so
    // dropping the pointers is enough.
    if (err) return {CEAComponents{}, err};
    out.crud.push_back(std::move(comp));
  }
  const bool coordinator = syncedMetaData_->IsCoordinator();
  if (coordinator && !ctx.VersionFlags().IsEnabled(GlobalVersionFlag::DoNotRunDDLEventApplier)) {
    auto [comp, err] = makeCEAComponents(ctx, true, out.memoryLimiter, 0);
    if (err) return {CEAComponents{}, err};
    out.ddl = std::move(comp);
  } else {
    ctx.GetLogger().Info().Msg("Tandry will not support DDL events.");
  }
  // This follows the last possible error return, so the log task is not started for groups that
  // are then thrown away. It runs on the groups' context and ends with it.
  periodicallyLogAggregatedCRUDStats(ctx, out.memoryLimiter, out.crud);
  if (coordinator && Stats && dstClient_) {
    Stats->PeriodicallyPersistEventCoalescingStats(ctx, instanceID(), dstClient_);
  }
  return {std::move(out), nullptr};
}

std::pair<std::shared_ptr<ceaComponentsObject>, LabeledError> Tandry::makeCEAComponents(
    const tdcontext::C& ctx, bool for_ddl, const std::shared_ptr<cea::CEAMemoryLimiter>& limiter,
    int g) {
  const hiddenflags::HiddenFlagValues& hidden = *ctx.HiddenFlags();
  // 1.
  std::string src_cluster;
  std::optional<std::string> build_indexes;
  // Either pointer can be null, and both are used just inside the callback. The values needed
  // later are copied out, so building the group does not hold on to the shared state.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (rd != nullptr) src_cluster = rd->DirectionMapping.Source;
        if (gs != nullptr) build_indexes = gs->BuildIndexes;
      });
  const int t = static_cast<int>(NumEventApplierThreads(LoadSettings));
  // This must be the same number the caller loops over. The reader's partition filter selects part
  // g of n, so groups built with different values of n would overlap or leave events unread.
  const int n = std::max(1, hidden.NumCRUDChangeStreams.Load());
  const bool no_ddl = ctx.VersionFlags().IsEnabled(GlobalVersionFlag::DoNotRunDDLEventApplier);
  const bool capped = Options.EnableCappedCollectionHandling.value_or(false);

  auto comp = std::make_shared<ceaComponentsObject>();
  comp->groupID = g;
  comp->forDDL = for_ddl;
  comp->shape = for_ddl ? DDLGroupShape() : CRUDGroupShape(t, n, g);
  // 2.
  if (!for_ddl) {
    comp->crudStatsGuard = std::make_shared<cea::stats::CRUDStatsGuard>(
        cea::stats::PerGroupCRUDStats(t, ctx.GetLogger()));
  }
  // 3.
  const metricsdk::KeyValue attr = cea::CreateCEAGroupIDAttribute(for_ddl ? "ddl" : "crud", g);
  // 4.
  std::optional<cea::OpTypeFilter> optypes;
  // The two filters split the work: the DDL stream takes whatever is not a CRUD event, and the
  // CRUD streams take the types their applier handles. With the DDL applier turned off, the CRUD
  // readers get no type filter at all.
  if (for_ddl) {
    optypes = cea::OpTypeFilter::NewOpTypeExcludeFilter(&cea::types::CRUDEvents);
  } else if (!no_ddl) {
    optypes = cea::OpTypeFilter::NewOpTypeIncludeFilter(&cea::types::CRUDApplierEvents);
  }
  // The applier factory is checked before a queue or reader is made. The check looks at the kind
  // being built, so a setup without a DDL factory can still run CRUD groups.
  if (for_ddl ? !(CEAFactories && CEAFactories->NewDDLApplier)
              : !(CEAFactories && CEAFactories->NewCRUDApplier)) {
    return {nullptr, lbl::Newf("the %s change event applier is not built into this tandry",
                               for_ddl ? "DDL" : "CRUD")};
  }
  // 5.
  auto reader_queue = std::make_shared<cea::ReaderQueue>(comp->shape.readerQueueCapacity);
  comp->reader = std::make_shared<cea::ChangeStreamReader>(
      ctx, cea::ChangeStreamReaderParams{
               .tandryID = instanceID(),
               .srcClient =
                   for_ddl && extraLongTimeoutSrcClient_ ? extraLongTimeoutSrcClient_ : srcClient_,
               .srcClusterName = src_cluster,
               .bufferedPayloadCh = reader_queue,
               .optypeFilter = optypes,
               .crudPartitionFilterOpt =
                   for_ddl ? std::nullopt
                           : std::optional<cea::CRUDPartitionFilter>(cea::CRUDPartitionFilter{
                                 .ReaderID = g, .NumCRUDChangeStreams = n}),
               .syncedMetadata = syncedMetaData_,
               .isPerShardCS = !for_ddl && Options.IsMultipleReplicatorConfiguration,
               .forDDL = for_ddl,
               .uuidMap = uuidMap_,
               .retrySettings = retrySettings_,
               .ceaMemoryLimiter = limiter,
               .ceaGroupIDAttr = attr});
  // 6.
  std::vector<std::shared_ptr<cea::ProcessorQueue>> processor_queues;
  // The processors and the dispatcher share this map. It is how the two sides agree on batch and
  // checkpoint boundaries, so a group must have exactly one.
  auto barriers = std::make_shared<cea::BarrierMap>();
  for (int i = 0; i < comp->shape.numProcessors; ++i) {
    auto queue = std::make_shared<cea::ProcessorQueue>(comp->shape.processorQueueCapacity);
    std::shared_ptr<cea::ChangeEventApplier> applier;
    if (for_ddl) {
      applier = CEAFactories->NewDDLApplier(
          ctx, DDLApplierArgs{.retrySettings = retrySettings_,
                              .srcClient = srcClient_,
                              .dstClient = dstClient_,
                              .stats = Stats,
                              .uuidMap = uuidMap_,
                              .buildIndexes = build_indexes,
                              .ignorePreExistingNamespaces = IgnorePreExistingData(),
                              .cappedCollectionHandling = capped,
                              .ceaGroupIDAttr = attr,
                              .searchIndexMigratedNamespaces =
                                  SearchIndexMigratedNamespaces
                                      ? SearchIndexMigratedNamespaces
                                      : std::make_shared<const SearchIndexNamespaceSet>()});
    } else {
      applier = CEAFactories->NewCRUDApplier(
          ctx,
          CRUDApplierArgs{.threadID = i,
                          .groupID = g,
                          .instanceID = instanceID(),
                          .srcClient = srcClient_,
                          .dstClient = dstClient_,
                          .stats = Stats,
                          .uuidMap = uuidMap_,
                          .transactionLifetimeLimitSeconds = hidden.TransactionLifetimeLimitSeconds,
                          .retrySettings = retrySettings_,
                          .hotDocStates = hotDocStates_,
                          .crudStatsGuard = comp->crudStatsGuard,
                          .cappedCollectionHandling = capped,
                          .ceaGroupIDAttr = attr});
    }
    if (!applier) {
      return {nullptr, lbl::Newf("the %s change event applier factory made no applier",
                                 for_ddl ? "DDL" : "CRUD")};
    }
    // The processor takes a copy of the queue pointer before the queue is moved into the list
    // below. The position in that list equals the processor's threadID, which keeps the
    // dispatcher's queues and the processors in the same order.
    comp->processors.push_back(std::make_shared<cea::ChangeEventProcessor>(
        ctx, cea::ProcessorParams{.stats = Stats,
                                  .payloadCh = queue,
                                  .threadID = i,
                                  .applier = std::move(applier),
                                  .batchBoundaryBarriers = barriers,
                                  .ceaMemoryLimiter = limiter,
                                  .maxFlushInterval = hidden.CRUDEventBatchFlushInterval,
                                  .maxCRUDTransactionSize = hidden.MaxCRUDTransactionSize,
                                  .ceaGroupIDAttr = attr}));
    processor_queues.push_back(std::move(queue));
  }
  // 7.
  comp->dispatcher = std::make_shared<cea::ChangeStreamDispatcher>(
      ctx, cea::DispatcherParams{.checkpointIntervalSec = hidden.DispatcherCheckpointIntervalSecs,
                                 .bufferedPayloadCh = reader_queue,
                                 .processorChs = std::move(processor_queues),
                                 .checkpointBoundaryBarriers = barriers,
                                 .hashFunc = std::make_shared<eventutil::HashFunc>(),
                                 .syncedMetadata = syncedMetaData_,
                                 .stats = Stats,
                                 .client = dstClient_,
                                 .uuidMap = uuidMap_,
                                 .forDDLEvents = for_ddl,
                                 .id = for_ddl ? 0 : g,
                                 .retrySettings = retrySettings_});
  return {std::move(comp), nullptr};
}

// --- Starting one group --------------------------------------------------------------------------

void Tandry::startCEAComponents(const tdroutinegroup::Group& group,
                                const cea::ChangeStreamFilter* filter,
                                const std::shared_ptr<ceaComponentsObject>& comp) {
  // The resume position is read inside the routine, when the reader starts, and not while the
  // group is being built. The routines hold comp by shared pointer, but they also use this object,
  // which therefore has to outlive them.
  group.NewRoutine(comp->reader->String(), [this, comp, filter](const tdcontext::C& rctx) {
    bson::Raw token;
    bson::Timestamp start_at{};
    syncedMetaData_->CallWithReadData([&](const resumedata::ResumeData* rd,
                                          const globalstate::GlobalState* gs) {
      if (rd != nullptr) {
        if (comp->forDDL) {
          token = rd->DDLResumeInfo.ChangeStreamResumeToken;
        } else if (static_cast<size_t>(comp->groupID) < rd->CRUDResumeInfo.size()) {
          token = rd->CRUDResumeInfo[static_cast<size_t>(comp->groupID)].ChangeStreamResumeToken;
        }
      }
      if (gs != nullptr) start_at = gs->ChangeStreamStartAtTs;
    });
    std::shared_ptr<const namespacefilter::Filter> ns_filter;
    if (filter != nullptr) ns_filter = NamespaceFilter();
    // The filter is passed on only together with a namespace filter. If either is missing, the
    // reader gets null for both.
    return comp->reader->Run(rctx, ns_filter ? filter : nullptr, ns_filter, start_at,
                             quarrogo::resumetoken::ResumeToken(token));
  });
  const std::string dispatcher_name =
      comp->forDDL ? std::string("Change Stream Dispatcher (DDL)")
                   : base::Sprintf("Change Stream Dispatcher %d (CRUD)", comp->groupID);
  group.NewRoutine(dispatcher_name,
                   [comp](const tdcontext::C& rctx) { return comp->dispatcher->Run(rctx); });
  const std::string processors_name =
      base::Sprintf("%s Processors%s", comp->forDDL ? "DDL" : "CRUD",
                    comp->forDDL ? std::string() : base::Sprintf(" %d", comp->groupID));
  group.NewRoutine(processors_name, [comp, processors_name](const tdcontext::C& rctx) {
    // The processors run in a group of their own, so the outer group sees them as one routine. Its
    // result is the error of that inner group, and returning it is what makes a failed processor
    // visible to the reader and the dispatcher's group.
    tdroutinegroup::Group inner = tdroutinegroup::New(rctx, processors_name);
    for (const std::shared_ptr<cea::ChangeEventProcessor>& p : comp->processors) {
      inner.NewRoutine(p->String(), [p](const tdcontext::C& pctx) { return p->Run(pctx); });
    }
    LabeledError err = inner.Wait();
    if (err) {
      rctx.GetLogger().Info().Err(err).Msg("Processors have stopped with an error.");
    } else {
      rctx.GetLogger().Info().Msg("All Processors have stopped.");
    }
    return err;
  });
}

// --- The index checker service -------------------------------------------------------------------

IndexCheckerServiceArgs Tandry::indexCheckerServiceArgs(const tdcontext::C& ctx,
                                                        bool runs_during_commit,
                                                        bool track_index_creation) {
  // buildingIndexes is a pointer into this object and not a copy, so the service shares the flag
  // with the rest of the program and must end before this object does.
  return IndexCheckerServiceArgs{
      .retrySettings = retrySettings_,
      .srcClient = srcClient_,
      .dstClient = dstClient_,
      .uuidMap = uuidMap_,
      .buildingIndexes = &BuildingIndexes,
      .createIndexesBatchSize = ResolveCreateIndexesBatchSize(ctx),
      .stats = Stats,
      .createIndexesDegreeOfParallelism = resolveCreateIndexesDegreeOfParallelism(ctx),
      .runsDuringCommit = runs_during_commit,
      .trackIndexCreation = track_index_creation};
}

std::optional<std::string> Tandry::buildIndexesMode() const {
  std::optional<std::string> mode;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) mode = gs->BuildIndexes;
      });
  return mode;
}

bool Tandry::indexCheckerRuns(const tdcontext::C& ctx,
                              const std::optional<std::string>& mode) const {
  // A missing mode is not equal to the "never" value, so the service runs when no mode is stored.
  // Just an explicit "never" or the version flag turns it off.
  return !ctx.VersionFlags().IsEnabled(GlobalVersionFlag::DoNotRunDDLEventApplier) &&
         mode != constants::BuildIndexesNever.value;
}

std::shared_ptr<indexcatalog::IndexCreationTracker> Tandry::GetIndexCreationTracker() const {
  // The shared pointer is copied under the lock. A caller can go on using the tracker it got even
  // if a new start replaces it in the meantime.
  base::ReaderLock lock(indexCreationTrackerMu_);
  return indexCreationTracker_;
}

void Tandry::SetIndexCreationTracker(std::shared_ptr<indexcatalog::IndexCreationTracker> tracker) {
  base::WriterLock lock(indexCreationTrackerMu_);
  indexCreationTracker_ = std::move(tracker);
}

LabeledError Tandry::MaybeStartIndexCheckerService(const tdroutinegroup::Group& group) {
  const tdcontext::C& ctx = group.Ctx();
  const std::optional<std::string> mode = buildIndexesMode();
  if (!syncedMetaData_->IsCoordinator() || !indexCheckerRuns(ctx, mode)) {
    ctx.GetLogger().Info().Msg("Not starting the Index Checker Service.");
    return nullptr;
  }
  const indexcatalog::IndexCorrection correction{.Client = dstClient_,
                                                 .RetrySettings = retrySettings_};
  // The collection is created before the routine is started, so the service can count on it. A
  // failure here ends the run instead of leaving a service without its collection.
  if (LabeledError err = correction.CreateIndexCorrectionCollection(ctx, *dstClient_)) {
    return lbl::Wrap(err, "failed to create index correction collection");
  }
  const bool track = mode && constants::BuildIndexesEnum{*mode}.isAfterCopyOption();
  IndexCheckerServiceArgs args = indexCheckerServiceArgs(ctx, /*runs_during_commit=*/false, track);
  // Every start gets a new tracker, which the service fills again from the catalog (and none
  // outside the after-copy modes); the flag is up before application starts.
  if (track) args.tracker = std::make_shared<indexcatalog::IndexCreationTracker>();
  // The tracker is also published when tracking is off. A tracker left from an earlier start is
  // then replaced and cannot be mistaken for a current one.
  SetIndexCreationTracker(args.tracker);
  if (track) BuildingIndexes.store(true);
  std::function<LabeledError(const tdcontext::C&, const IndexCheckerServiceArgs&)> run;
  if (CEAFactories && CEAFactories->RunIndexCheckerService) {
    run = CEAFactories->RunIndexCheckerService;
  } else {
    // No service is built in: stand by until the groups end.
    run = [](const tdcontext::C& rctx, const IndexCheckerServiceArgs&) -> LabeledError {
      rctx.Wait();
      return nullptr;
    };
  }
  // The function and its arguments are captured by value, because the routine goes on after this
  // method has returned.
  group.NewRoutine("Index Checker Service",
                   [run, args](const tdcontext::C& rctx) { return run(rctx, args); });
  return nullptr;
}

// --- The hot-document check ----------------------------------------------------------------------

std::pair<std::optional<tdroutinegroup::Group>, LabeledError> Tandry::flagNonExistentHotDocs(
    const tdcontext::C& ctx) {
  std::optional<bson::Timestamp> lookup;
  if (LastOpFetchingService) lookup = LastOpFetchingService->GetLastOpTime();
  // The last operation time is preferred. Without the service, or before it has a value, the
  // change stream start time is used, so the lookup below always has a time.
  if (!lookup) lookup = ChangeStreamStartAtTs();
  std::pair<std::optional<tdroutinegroup::Group>, LabeledError> r;
  if (CEAFactories && CEAFactories->FlagNonExistentHotDocs) {
    r = CEAFactories->FlagNonExistentHotDocs(ctx, *lookup);
  } else if (hotDocStates_) {
    r = hotDocStates_->FlagNonExistentHotDocs(ctx, *lookup, uuidMap_);
  }
  if (r.second) return {std::nullopt, lbl::Wrap(r.second, "starting CEA components")};
  return r;
}

// --- Side tasks ----------------------------------------------------------------------------------

void Tandry::periodicallyLogAggregatedCRUDStats(const tdcontext::C& ctx,
                                                std::shared_ptr<cea::CEAMemoryLimiter> limiter,
                                                std::vector<CEAComponentsPtr> crud) {
  StartTask([ctx, limiter = std::move(limiter), crud = std::move(crud), telemetry = telemetry_,
             stats = Stats] {
    std::vector<const cea::stats::CRUDGroupReadings*> groups;
    // The log works on raw pointers. They stay valid because the task owns the shared pointers in
    // crud for as long as it runs.
    for (const CEAComponentsPtr& g : crud) groups.push_back(g.get());
    cea::stats::RunAggregatedCRUDStatsLog(
        ctx,
        [limiter] {
          return cea::stats::MemoryUsage{limiter->BytesInUse(), limiter->ByteLimit()};
        },
        groups,
        [ctx, telemetry, stats](base::Duration sustained) {
          sendSustainedHighSpreadDisparity(ctx, telemetry, stats, sustained);
        });
  });
}

void Tandry::periodicallyStoreLagTimesAndTimestamps(const tdcontext::C& ctx) {
  std::shared_ptr<statistics::Stats> stats = Stats;
  // The task keeps the service and the statistics, not the coordinator, which it may outlive.
  std::shared_ptr<lastop::LastOperationService> last_op = LastOpFetchingService;
  StartTask([ctx, stats, last_op] {
    RunEvery(ctx, kLagStorageInterval, [&] {
      const std::optional<uint32_t> lag =
          overallLagFrom(last_op ? last_op->GetLastOpTime() : std::nullopt, stats.get());
      if (!lag) return;  // unknown lag: nothing to store
      // BSON timestamps hold their seconds in 32 bits, hence the cast. The time comes from the
      // context's clock, the same one that drives the ticks.
      const auto now = static_cast<uint32_t>(ctx.clock().Now().Unix());
      stats->UpdateLagTimeSecondsAndTimestamps(*lag, bson::Timestamp{now, 0});
    });
  });
}

void Tandry::periodicallyLogLockTimeoutSummary(const tdcontext::C& ctx,
                                               std::vector<CEAComponentsPtr> crud) {
  StartTask([ctx, crud = std::move(crud)] {
    RunEvery(ctx, kLockTimeoutSummaryInterval, [&] {
      int64_t sum = 0;
      for (const CEAComponentsPtr& g : crud) {
        // Reading a counter also sets it to zero, so a summary covers the time since the previous
        // tick. If two processors report 2 and 3, the line says 5, and a quiet interval after it
        // logs nothing. Another reader that resets these counters would take its share out of this
        // sum.
        for (const auto& p : g->processors) sum += p->GetAndResetLockTimeoutCount();
      }
      if (sum <= 0) return;
      ctx.GetLogger().Info().Msg(base::Sprintf(
          "Encountered %d LockTimeout errors in the last %s of change event application. This is "
          "expected during index builds on the destination cluster and does not indicate a "
          "problem.",
          sum, base::FormatDuration(kLockTimeoutSummaryInterval)));
    });
  });
}

}  // namespace tandry
