// The verifier facade: settings from the options, construction, the run of both auditors,
// progress and commit readiness, the forced phase, the reverse swap and the phase gauge.

#include "verifier/verifier.h"

#include <utility>

#include "base/format.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/limiter.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/watcher/client.h"

namespace verifier {

namespace lbl = shared::labelederror;
using quarrogo::clienttype::ClientType;

// --- Options and settings --------------------------------------------------------------------

Options FromCoordinatorOptions(tandry::VerifierOptions o) {
  // The options arrive by value, so strings, lists and shared handles can be moved out of them
  // instead of copied.
  Options out;
  out.Logger = std::move(o.Logger);
  out.LogLevel = o.LogLevel;
  out.Telemetry = std::move(o.Telemetry);
  out.SrcClusterURI = std::move(o.SrcClusterURI);
  out.DstClusterURI = std::move(o.DstClusterURI);
  out.MaxNumInitialHashers = o.MaxNumInitialHashers;
  out.MaxNumParallelWriters = o.MaxNumParallelWriters;
  out.NumWritersPerCollection = o.NumWritersPerCollection;
  out.WriteBatchSize = o.WriteBatchSize;
  // An absent list leaves the field as a default Options has it; the same goes for the exclusions
  // below.
  if (o.IncludeNamespaces) out.IncludeNamespaces = std::move(*o.IncludeNamespaces);
  if (o.ExcludeNamespaces) out.ExcludeNamespaces = std::move(*o.ExcludeNamespaces);
  out.ShardingEntries = std::move(o.ShardingEntries);
  out.CheckRsToScIndexes = o.CheckRsToScIndexes;
  out.FailOnTTLIndex = o.FailOnTTLIndex;
  out.SkipIndexChecks = o.SkipIndexChecks;
  out.ExcludeSrcHashedIndexes = o.ExcludeSrcHashedIndexes;
  out.EnablePersistence = o.EnablePersistence;
  out.EnableTTLIndexVerification = o.EnableTTLIndexVerification;
  out.IgnorePreExistingData = o.IgnorePreExistingData;
  out.RetryDurationLimit = o.RetryDurationLimit;
  out.LongRetryDurationLimit = o.LongRetryDurationLimit;
  out.Failpoints = std::move(o.Failpoints);
  return out;
}

vsettings::Settings SettingsFromOptions(const Options& o) {
  // Starts from the defaults and lays the options over them. Flags and namespace lists are taken
  // as they are, while numbers and durations replace a default only when they are not zero.
  vsettings::Settings s = vsettings::Default();
  s.IncludeNamespaces = o.IncludeNamespaces;
  s.ExcludeNamespaces = o.ExcludeNamespaces;
  s.CheckRsToScIndexes = o.CheckRsToScIndexes;
  s.FailOnTTLIndex = o.FailOnTTLIndex;
  s.SkipIndexChecks = o.SkipIndexChecks;
  s.ExcludeSrcHashedIndexes = o.ExcludeSrcHashedIndexes;
  s.EnablePersistence = o.EnablePersistence;
  s.EnableTTLIndexVerification = o.EnableTTLIndexVerification;
  s.IgnorePreExistingData = o.IgnorePreExistingData;
  s.Telemetry = o.Telemetry;
  // Zero means not set: a WriteBatchSize of 0 keeps the default of 100, while 500 replaces it.
  // Negative numbers pass these tests and are left to vsettings::New at the end.
  if (o.MaxNumInitialHashers != 0) s.MaxNumInitialHashers = o.MaxNumInitialHashers;
  if (o.MaxNumParallelWriters != 0) s.MaxNumParallelWriters = o.MaxNumParallelWriters;
  if (o.NumWritersPerCollection != 0) s.NumWritersPerCollection = o.NumWritersPerCollection;
  if (o.WriteBatchSize != 0) s.WriteBatchSize = o.WriteBatchSize;
  if (o.RetryDurationLimit != base::Duration::zero()) s.RetryDurationLimit = o.RetryDurationLimit;
  if (o.LongRetryDurationLimit != base::Duration::zero()) {
    s.LongRetryDurationLimit = o.LongRetryDurationLimit;
  }
  if (o.PeriodicCheckpointInterval != base::Duration::zero()) {
    s.PeriodicCheckpointInterval = o.PeriodicCheckpointInterval;
  }
  s.Failpoints = o.Failpoints;
  // Absent entries leave ShardingEntrySpecs at its default, whereas a present but empty list
  // stores an empty map, so the two cases stay distinct.
  if (o.ShardingEntries) {
    std::map<shared::ns::Namespace, quarro::bson::D> specs;
    for (const tandry::globalstate::ShardingEntry& e : *o.ShardingEntries) {
      quarro::bson::D key;
      // The shard key comes as a list of documents and is flattened into one, in order: {a: 1} and
      // {b: 1} become {a: 1, b: 1}. The order must be kept, since the order of fields is part of a
      // compound shard key.
      for (const quarro::bson::D& element : e.ShardCollection.Key) {
        for (const auto& field : element) key.push_back(field);
      }
      // If a namespace is listed twice, the later entry replaces the earlier one.
      specs.insert_or_assign(shared::ns::Namespace{e.Database, e.Collection}, std::move(key));
    }
    s.ShardingEntrySpecs = std::move(specs);
  }
  // A negative number would ask for no writers or no time at all: the default instead, and the
  // no-op failpoint manager without one.
  return vsettings::New(std::move(s));
}

// --- Small parts -----------------------------------------------------------------------------

std::shared_ptr<const Sides> SidesCell::Load() const {
  // The lock covers just the copy of the pointer. The caller then works on an immutable pair that
  // stays alive while it is held, even if Store puts another in its place meanwhile.
  base::MutexLock lock(mu_);
  return sides_;
}

void SidesCell::Store(std::shared_ptr<const Sides> sides) {
  base::MutexLock lock(mu_);
  sides_ = std::move(sides);
}

std::optional<RunGroup> Verifier::GetRunGroup() const {
  // Returns a copy made under the lock; it is empty until Run has published its group.
  base::MutexLock lock(runGroupMu_);
  return runGroup_;
}

// --- Construction ----------------------------------------------------------------------------

namespace {

// What New has connected so far; whatever is still held when New fails is disconnected (on a
// context of its own: New may fail because its context ended).
struct Connections {
  std::vector<watcher::Client> clients;
  // Set once construction can no longer fail; until then the destructor disconnects what was
  // collected.
  bool keep = false;

  ~Connections() {
    if (keep) return;
    for (watcher::Client& c : clients) {
      // A destructor has no one to report to, so the error is dropped. Empty clients are skipped,
      // as there is no connection behind them.
      if (!c.IsEmpty()) (void)c->Disconnect(base::Context());
    }
  }
};

}  // namespace

// Builds in dependency order: settings, source client and auditor, destination client and auditor,
// then the checker and the verifier over all of them. Each early return relies on the connections'
// destructor for the cleanup.
base::Result<std::shared_ptr<Verifier>> New(const base::Context& ctx, Options opts) {
  shared::logger::Logger logger = opts.Logger;
  // Without a level in the options the logger keeps its own.
  if (opts.LogLevel) logger = logger.WithLoggerLevel(*opts.LogLevel);
  const vsettings::Settings settings = SettingsFromOptions(opts);
  const namespacefilter::Filter src_filter(settings.IncludeNamespaces, settings.ExcludeNamespaces);
  const vcontext::Context vctx = vcontext::Wrap(ctx).WithSettings(settings);
  // A single limiter is handed to both auditors, so they draw on one budget of
  // MaxNumParallelWriters and do not get one each.
  auto limiter = std::make_shared<quarrogo::qsync::Limiter>(settings.MaxNumParallelWriters);
  Connections connected;
  // Declared after the connections: on a failure the auditors go before the clients are
  // disconnected.
  std::shared_ptr<auditor::ClusterAuditor> src_auditor;
  std::shared_ptr<auditor::ClusterAuditor> dst_auditor;

  auto [src_client, src_err] =
      watcher::NewClient(vctx, logger, opts.SrcClusterURI, quarrogo::clienttype::Source);
  if (src_err) {
    return base::Unexpected(base::Wrap(src_err.ToError(), "failed to connect to source cluster"));
  }
  // Recorded before the auditor is built, so that a failure there or later still disconnects this
  // client.
  connected.clients.push_back(src_client);

  // MetadataConnString is the destination's URI here as well as for the other auditor; only the
  // watched client, the client type and the filter follow the side.
  auto src =
      auditor::ClusterAuditor::New(vctx, {.Logger = logger,
                                          .WatcherClient = src_client,
                                          .MetadataConnString = opts.DstClusterURI,
                                          .ClientType = quarrogo::clienttype::Source,
                                          .NamespaceFilter = quarrogo::option::Some(src_filter),
                                          .Settings = settings,
                                          .BatchLimiter = limiter});
  if (!src) return base::Unexpected(src.error());
  src_auditor = std::move(*src);

  auto [dst_client, dst_err] =
      watcher::NewClient(vctx, logger, opts.DstClusterURI, quarrogo::clienttype::Destination);
  if (dst_err) {
    return base::Unexpected(
        base::Wrap(dst_err.ToError(), "failed to connect to destination cluster"));
  }
  connected.clients.push_back(dst_client);

  quarrogo::option::Option<namespacefilter::Filter> dst_filter;
  // The destination is filtered only when pre-existing data is to be ignored; otherwise the option
  // stays empty. The filter derives from the source's, so both sides use the same include and
  // exclude lists, with temporary collections added on this side.
  if (settings.IgnorePreExistingData) {
    dst_filter = quarrogo::option::Some(src_filter.WithIncludedTempCollections());
  }
  auto dst = auditor::ClusterAuditor::New(vctx, {.Logger = logger,
                                                 .WatcherClient = dst_client,
                                                 .MetadataConnString = opts.DstClusterURI,
                                                 .ClientType = quarrogo::clienttype::Destination,
                                                 .NamespaceFilter = dst_filter,
                                                 .Settings = settings,
                                                 .BatchLimiter = limiter});
  if (!dst) return base::Unexpected(dst.error());
  dst_auditor = std::move(*dst);

  auto checker = std::make_shared<metadatachecks::Checker>(settings, logger, src_client, dst_client,
                                                           src_filter);
  std::shared_ptr<Verifier> v(new Verifier());
  v->fieldOrderComparer_ = std::make_unique<fieldorder::Comparer>(src_client, dst_client, logger,
                                                                  fieldorder::IDMap{}, settings);
  // The plain logger is kept beside the component one because PrepareForReverse builds a new
  // checker with it, as the first checker was built here.
  v->baseLogger_ = logger;
  v->logger_ = logger.WithComponent("verifier");
  // Stored before the gauge is registered, so its callback finds both auditors from the first
  // collection on.
  v->sides_->Store(std::make_shared<const Sides>(Sides{.src = src_auditor,
                                                       .srcVersion = src_client.Version(),
                                                       .dst = dst_auditor,
                                                       .dstVersion = dst_client.Version(),
                                                       .metadataChecker = std::move(checker)}));
  v->settings_ = settings;
  v->registerPhaseGauge();
  // Nothing below can fail, so the clients now stay connected for the auditors and the checker.
  connected.keep = true;
  return v;
}

std::pair<std::shared_ptr<tandry::Verifier>, lbl::LabeledError> Build(
    const tandry::tdcontext::C& ctx, tandry::VerifierOptions opts) {
  // Adapts New to the coordinator's types: a failure becomes a null verifier with a labeled error,
  // a success the verifier with a null error.
  auto v = New(ctx, FromCoordinatorOptions(std::move(opts)));
  if (!v) return {nullptr, lbl::NewFromError(v.error())};
  return {std::move(*v), nullptr};
}

Verifier::~Verifier() { phaseGauge_.Unregister(); }

void Verifier::registerPhaseGauge() {
  const tandry::metricsdk::Int64ObservableGauge gauge =
      tandry::tdotel::Int64ObservableGauge(logger_, "verifier_phase");
  // The callback holds the cell, not the verifier: a collection already under way when the
  // verifier goes may still call it once.
  phaseGauge_ = tandry::tdotel::RegisterCallback(
      logger_,
      [cell = sides_, gauge](tandry::metricsdk::Observer& o) -> base::Error {
        // One load serves the whole collection, so both observations come from the same pair even
        // if a reverse swaps the sides in between.
        const std::shared_ptr<const Sides> sides = cell->Load();
        if (!sides) return nullptr;
        for (const auditor::ClusterAuditor* a : {sides->src.get(), sides->dst.get()}) {
          // The number is 1 for either auditor; the information is in the attributes, one point
          // per client type with its current phase as text.
          o.ObserveInt64(gauge, 1,
                         tandry::tdotel::WithGlobalAttributes(
                             {tandry::metricsdk::String("clientType", a->ClientType().String()),
                              tandry::metricsdk::String("phase", a->CachedPhaseForMetrics())}));
        }
        return nullptr;
      },
      {gauge});
}

// --- Run, progress, readiness ----------------------------------------------------------------

lbl::LabeledError Verifier::Run(const tandry::tdcontext::C& ctx) {
  // Triggered before a group exists, so an error here leaves no routine to wait for and no run
  // group published.
  if (base::Error err = settings_.Failpoints->TriggerFailpoint(ctx, "BeforeRun")) {
    return lbl::NewFromError(err);
  }
  // The verifier's own settings replace those that ctx may already carry.
  const vcontext::Context vctx = vcontext::Wrap(ctx).WithSettings(settings_);
  auto made = vcontext::NewErrgroup(vctx, logger_.CoreLogger());
  const std::shared_ptr<quarrogo::errgroup::Group> group = std::move(made.group);
  {
    // The group is published before its routines start, and the lock is released at the end of
    // this block. Holding it any longer would block GetRunGroup for the whole run, because Wait
    // below returns only when both auditors have finished.
    base::MutexLock lock(runGroupMu_);
    runGroup_ = RunGroup{.group = group, .ctx = made.ctx};
  }
  // The run stays with the pair loaded here; a later swap of the sides does not redirect routines
  // already started.
  const std::shared_ptr<const Sides> sides = CurrentSides();
  // The lambda holds its own reference to the auditor and its own copy of the group context, so
  // neither depends on this function's locals.
  group->GoWithLogLevel("srcAuditor.Run", eventlog::DebugLevel,
                        [a = sides->src, c = made.ctx]() -> base::Error {
                          // The prefix tells which cluster failed. Returning the error also ends
                          // the group context, which signals the other auditor to stop.
                          if (base::Error err = a->Run(c)) {
                            return base::Wrap(err, "source cluster auditor failed");
                          }
                          return nullptr;
                        });
  group->GoWithLogLevel("dstAuditor.Run", eventlog::DebugLevel,
                        [a = sides->dst, c = made.ctx]() -> base::Error {
                          if (base::Error err = a->Run(c)) {
                            return base::Wrap(err, "destination cluster auditor failed");
                          }
                          return nullptr;
                        });
  // Blocks until both routines have returned, then reports the group's error.
  return lbl::NewFromError(group->Wait());
}

namespace {

template <class T>
std::optional<T> Opt(const quarrogo::option::Option<T>& o) {
  // Translates the library's option into a standard optional; the test must come first, since
  // MustGet needs a value.
  if (o.IsNone()) return std::nullopt;
  return o.MustGet();
}

tandry::VerifierClusterProgress ClusterProgressOf(const auditor::ClusterAuditor& a) {
  // Progress is read once, so all fields below describe the same reading.
  const auditor::Progress p = a.GetProgress();
  return tandry::VerifierClusterProgress{
      .EstimatedDocumentCount = Opt(p.EstimatedDocumentCount()),
      .HashedDocumentCount = Opt(p.HashedDocumentCount()),
      .LagTimeSeconds = Opt(p.LagTimeSeconds()),
      .Phase = auditor::PhaseText(p.Phase()),
      .ScannedCollectionCount = Opt(p.ScannedCollectionCount()),
      .TotalCollectionCount = Opt(p.TotalCollectionCount()),
  };
}

// The analysis counters once an analysis has started; absent before.
std::optional<tandry::VerifierAnalysisProgress> AnalysisProgressOf(const AnalysisStats& stats) {
  // Counters are copied from one snapshot, not read one by one while an analysis runs.
  const std::optional<AnalysisStats::Snapshot> s = stats.Progress();
  if (!s) return std::nullopt;
  return tandry::VerifierAnalysisProgress{.CollectionsScanned = s->CollectionsScanned,
                                          .CollectionsToScan = s->CollectionsToScan,
                                          .DocumentsScanned = s->DocumentsScanned,
                                          .DocumentsToScan = s->DocumentsToScan};
}

}  // namespace

tandry::VerifierProgress Verifier::Progress() {
  // A single load keeps source and destination from the same pair, even during a reverse.
  const std::shared_ptr<const Sides> sides = CurrentSides();
  return tandry::VerifierProgress{.Src = ClusterProgressOf(*sides->src),
                                  .Dst = ClusterProgressOf(*sides->dst),
                                  .Analysis = AnalysisProgressOf(analysisStats_)};
}

lbl::LabeledError Verifier::IsReadyForTandryCommit() {
  const std::shared_ptr<const Sides> sides = CurrentSides();
  // The source is asked first, so when neither side can commit the error names the source. A null
  // error means that both can.
  for (const auditor::ClusterAuditor* a : {sides->src.get(), sides->dst.get()}) {
    if (!a->CanCommit()) {
      return lbl::NewFromError(
          base::MakeError<tandry::NotReadyForCommitError>(a->ClientType().String()));
    }
  }
  return nullptr;
}

void Verifier::ForceVerifierPhase(const phase::Verifier& p) {
  // Both auditors are taken from one load, so the phase cannot reach one side from before a swap
  // and the other from after it.
  const std::shared_ptr<const Sides> sides = CurrentSides();
  sides->src->ForcePhase(p);
  sides->dst->ForcePhase(p);
}

// --- Reverse ---------------------------------------------------------------------------------

void Verifier::PrepareForReverse() {
  // The coordinator refuses reversible syncs with either at start.
  if (!settings_.IncludeNamespaces.empty() || !settings_.ExcludeNamespaces.empty()) {
    logger_.Fatal().Msg("reverse is not supported with namespace filtering");
    // Leaves the current sides in place if the fatal message returns; the same holds for the
    // persistence check below.
    return;
  }
  if (settings_.EnablePersistence) {
    logger_.Fatal().Msg("reverse is not supported with persistence");
    return;
  }
  const std::shared_ptr<const Sides> old = CurrentSides();
  // The roles cross: the new source is cloned from the old destination and the new destination
  // from the old source. Each clone comes with the client that the new checker needs.
  auto [new_src, new_src_client] = old->dst->CloneForReverse();
  auto [new_dst, new_dst_client] = old->src->CloneForReverse();
  // An empty filter matches the settings here, because a verifier with included or excluded
  // namespaces was turned away above.
  auto checker = std::make_shared<metadatachecks::Checker>(
      settings_, baseLogger_, new_src_client, new_dst_client, namespacefilter::Filter());
  // Publishes auditors, versions and checker in one store, so readers see either the old set or
  // the new one, never a mixture. The versions cross over with their clusters: srcVersion takes
  // the old dstVersion. Readers still holding the old set keep it alive until they let go.
  sides_->Store(std::make_shared<const Sides>(Sides{.src = std::move(new_src),
                                                    .srcVersion = old->dstVersion,
                                                    .dst = std::move(new_dst),
                                                    .dstVersion = old->srcVersion,
                                                    .metadataChecker = std::move(checker)}));
  logger_.Info().Msg("Swapped the verifier's source and destination for the reverse.");
}

}  // namespace verifier
