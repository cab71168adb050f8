// The "Initialized" and "Started sync or migration" events, the cluster information the
// coordinator caches for later events, and the redacted start request rebuilt from the global
// state after a restart.

#include <sched.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "base/format.h"
#include "internal/tandry/clusterload/settings.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/naturalscanfilter/filter.h"
#include "internal/tandry/preflight_checks.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/start_options.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdoptions/telemetry_options.h"
#include "internal/tandry/telemetry/events.h"
#include "internal/tandry/telemetry_events.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/linuxdetect/linuxdetect.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace bson = quarro::bson;
namespace topo = util::topologyutil;

namespace {

// Counts the CPUs the process may actually run on, not those the machine has: pinned to 4 CPUs of
// a 16-CPU host, it returns 4. The fallback covers a failed affinity call, for example on a host
// whose CPU mask doesn't fit in cpu_set_t.
int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  // The standard lets hardware_concurrency() return 0 when the number can't be determined, so a
  // caller must not divide by this result without a check.
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Counted once, when the process starts.
const int kCPUsAtStart = usableCPUs();

// Multiplies the available physical pages by the page size, so 262144 pages of 4096 bytes give
// 1073741824 bytes. A result of 0 means "unknown" rather than "no memory left".
uint64_t hostFreeMemoryBytes() {
  long pages = ::sysconf(_SC_AVPHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1. This test has to come before the casts, because -1 converted to
  // uint64_t would turn into an enormous page count.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// Keeps "not set" apart from a real zero: an empty optional is written as BSON null, while 0 is
// written as the integer 0. Values are widened to int64_t like the other integers in these
// documents.
bson::Value optionalInt(const std::optional<int>& v) {
  if (!v) return bson::Null{};
  return static_cast<int64_t>(*v);
}

// Copies the namespaces of a set into a BSON array. An empty set gives an empty array, not null,
// so the field keeps one type in the event.
bson::A members(const hiddenflags::NamespaceSet& set) {
  bson::A out;
  for (const std::string& ns : set.Members()) out.push_back(ns);
  return out;
}

// The keys are written out by hand, so a flag added to HiddenFlagValues stays out of telemetry
// until it gets an entry here. Integers are cast to int64_t so that each has the same BSON type
// whatever its C++ width. Durations are sent as bare tick counts in the unit of their own C++
// type, so changing that type silently changes the scale of the reported number.
bson::D hiddenFlagsDocument(const hiddenflags::HiddenFlagValues& h) {
  return bson::D{
      {"LoadLevel", static_cast<int64_t>(h.LoadLevel)},
      {"NumParallelPartitions", static_cast<int64_t>(h.NumParallelPartitions)},
      {"NumTotalInserters", static_cast<int64_t>(h.NumTotalInserters)},
      {"NumEventApplierThreads", static_cast<int64_t>(h.NumEventApplierThreads)},
      {"NumCRUDChangeStreams", static_cast<int64_t>(h.NumCRUDChangeStreams)},
      {"PartitionSizeInBytes", static_cast<int64_t>(h.PartitionSizeInBytes)},
      {"DocBufferMaxNumDocs", static_cast<int64_t>(h.DocBufferMaxNumDocs)},
      {"DocBufferFlushBytes", static_cast<int64_t>(h.DocBufferFlushBytes)},
      {"NumDocBuffersPerInserter", static_cast<int64_t>(h.NumDocBuffersPerInserter)},
      {"PartitionCursorBatchSize", static_cast<int64_t>(h.PartitionCursorBatchSize)},
      {"MaxSizeGiBForCCPhaseWritesThrottle1To3Cores",
       static_cast<int64_t>(h.MaxSizeGiBForCCPhaseWritesThrottle1To3Cores)},
      {"MaxSizeGiBForCCPhaseWritesThrottle4Cores",
       static_cast<int64_t>(h.MaxSizeGiBForCCPhaseWritesThrottle4Cores)},
      {"EnableCoalescing", h.EnableCoalescing},
      {"CRUDEventBatchFlushInterval", static_cast<int64_t>(h.CRUDEventBatchFlushInterval.count())},
      {"CEAMaxMemoryGB", static_cast<int64_t>(h.CEAMaxMemoryGB)},
      {"MaxCRUDTransactionSize", static_cast<int64_t>(h.MaxCRUDTransactionSize)},
      {"SlowOperationWarningThreshold",
       static_cast<int64_t>(h.SlowOperationWarningThreshold.count())},
      {"Orchestrator", h.Orchestrator},
      {"AcceptRemoteAPIRequest", h.AcceptRemoteAPIRequest},
      {"TransactionLifetimeLimitSeconds", static_cast<int64_t>(h.TransactionLifetimeLimitSeconds)},
      {"TandrySleepBeforeInitDuration",
       static_cast<int64_t>(h.TandrySleepBeforeInitDuration.count())},
      {"SkipSrcAndDstVersionsCheck", h.SkipSrcAndDstVersionsCheck},
      {"FatalLogPath", h.FatalLogPath},
      {"VantorLiveMigrateID", h.VantorLiveMigrateID},
      {"VerifierNumInitialHashers", static_cast<int64_t>(h.VerifierNumInitialHashers)},
      {"VerifierMaxNumParallelWriters", static_cast<int64_t>(h.VerifierMaxNumParallelWriters)},
      {"VerifierNumWritersPerCollection", static_cast<int64_t>(h.VerifierNumWritersPerCollection)},
      {"VerifierWriteBatchSize", static_cast<int64_t>(h.VerifierWriteBatchSize)},
      {"SyncStartDelay", static_cast<int64_t>(h.SyncStartDelay.count())},
      {"DispatcherCheckpointIntervalSecs",
       static_cast<int64_t>(h.DispatcherCheckpointIntervalSecs)},
      {"DropMetadataInternalUseOnly", h.DropMetadataInternalUseOnly},
      {"VerifierVerbosity", h.VerifierVerbosity},
      {"BaseMemoryRequirementGB", static_cast<int64_t>(h.BaseMemoryRequirementGB)},
      {"VerifierMemoryRateGBPerMillionDocs", h.VerifierMemoryRateGBPerMillionDocs},
      {"EnableVerifierPersistence", h.EnableVerifierPersistence},
      {"ReportVerificationDocumentMismatches", h.ReportVerificationDocumentMismatches},
      {"EnableTTLIndexVerification", h.EnableTTLIndexVerification},
      {"NssToSkipPresplitting", members(h.NssToSkipPresplitting)},
      {"NssToUseTessitorSamplingForPresplitting",
       members(h.NssToUseTessitorSamplingForPresplitting)},
      {"NssToUseIndexSamplingForPresplitting", members(h.NssToUseIndexSamplingForPresplitting)},
      {"CopyInNaturalOrderClientTimeoutHours",
       static_cast<int64_t>(h.CopyInNaturalOrderClientTimeoutHours)},
      {"RandomIdCorrelationCoefficient", h.RandomIdCorrelationCoefficient},
      {"RandomIdChunkSize", static_cast<int64_t>(h.RandomIdChunkSize)},
      {"RandomIdNumChunks", static_cast<int64_t>(h.RandomIdNumChunks)},
      {"RandomIdSkip", static_cast<int64_t>(h.RandomIdSkip)},
      {"FatalErrorDelayBeforeExitSecs", static_cast<int64_t>(h.FatalErrorDelayBeforeExitSecs)},
      {"NumParallelCollectionsDuringPartitionInitialization",
       static_cast<int64_t>(h.NumParallelCollectionsDuringPartitionInitialization)},
      {"EnableCollectionCopyRateLimit", h.EnableCollectionCopyRateLimit},
      {"CollectionCopyRateLimitMBPerSec", static_cast<int64_t>(h.CollectionCopyRateLimitMBPerSec)},
      {"CollectionCopyBurstSizeMB", static_cast<int64_t>(h.CollectionCopyBurstSizeMB)},
      {"PresplitNumChunks", static_cast<int64_t>(h.PresplitNumChunks)},
      {"PresplitDocsSampledPerChunk", static_cast<int64_t>(h.PresplitDocsSampledPerChunk)},
      {"DropDstCollInNaturalOrderPartitionCopyRetry",
       h.DropDstCollInNaturalOrderPartitionCopyRetry},
      {"DisableCommitChangeStreamMonitor", h.DisableCommitChangeStreamMonitor},
      {"MaxHotDocCount", static_cast<int64_t>(h.MaxHotDocCount)},
      {"OplogSizeWarningThresholdHours", h.OplogSizeWarningThresholdHours},
      {"DisableOplogMonitor", h.DisableOplogMonitor},
      {"DisableWriteBlocking", h.DisableWriteBlocking},
      {"DisableIndexConflictCheckAtInitialization", h.DisableIndexConflictCheckAtInitialization},
      {"EnableSearchIndexMigration", h.EnableSearchIndexMigration},
      {"SkipClusterHostsCheckOnResume", h.SkipClusterHostsCheckOnResume},
      {"DisableDSCClusterSizingCheck", h.DisableDSCClusterSizingCheck},
      {"DisableDSCGuardrails", h.DisableDSCGuardrails},
      {"EnableVantorInfiniteSupport", h.EnableVantorInfiniteSupport},
      {"DisableClusterHealthTelemetry", h.DisableClusterHealthTelemetry},
      {"ClusterHealthCooldownPeriod", static_cast<int64_t>(h.ClusterHealthCooldownPeriod.count())},
      {"NumParallelCreateIndexBatches", optionalInt(h.NumParallelCreateIndexBatches)},
  };
}

// Puts the arguments and the resulting settings side by side. NumParallelPartitions,
// NumTotalInserters and NumEventApplierThreads appear at both levels: the nested ones come from
// CLIArgs, the outer ones from the settings themselves, and the two may differ.
bson::D loadSettingsDocument(const clusterload::Settings& s) {
  const clusterload::CLILoadArgs& a = s.CLIArgs;
  return bson::D{
      {"CLIArgs", bson::D{{"LoadLevel", a.LoadLevel},
                          {"NumParallelPartitions", a.NumParallelPartitions},
                          {"NumTotalInserters", a.NumTotalInserters},
                          {"NumEventApplierThreads", a.NumEventApplierThreads},
                          {"MaxSizeGiBForCCPhaseWritesThrottle1To3Cores",
                           a.MaxSizeGiBForCCPhaseWritesThrottle1To3Cores},
                          {"MaxSizeGiBForCCPhaseWritesThrottle4Cores",
                           a.MaxSizeGiBForCCPhaseWritesThrottle4Cores}}},
      {"NumParallelPartitions", s.NumParallelPartitions},
      {"NumInsertersPerPartition", s.NumInsertersPerPartition},
      {"NumTotalInserters", s.NumTotalInserters},
      {"NumEventApplierThreads", s.NumEventApplierThreads},
  };
}

}  // namespace

// Builds the options part of the Initialized event. The caller must pass options that have already
// been through GetRedactedOptionsForTelemetry, since strings such as Cluster0 and Cluster1 are
// copied here as they are. The hot document counts arrive separately and are matched to
// o.HotDocIDs by position.
bson::D telemetryOptionsDocument(const tdoptions::OptionsForTelemetry& o,
                                 const std::vector<size_t>& hot_doc_id_counts) {
  bson::A hot_docs;
  for (size_t i = 0; i < o.HotDocIDs.size(); ++i) {
    // Only the number of IDs per entry is written, never the IDs. Entries holding 3 and 0 IDs
    // become [{NumHotDocIDs: 3}, {NumHotDocIDs: 0}]. The bounds check gives 0 for an entry without
    // a matching count instead of reading past the end of the vector.
    const size_t n = i < hot_doc_id_counts.size() ? hot_doc_id_counts[i] : 0;
    hot_docs.push_back(bson::D{{"NumHotDocIDs", static_cast<int64_t>(n)}});
  }
  // Both arms are wrapped in bson::Value because the conditional operator needs a common type,
  // which a string and bson::Null don't offer by themselves. An unset path is thereby sent as null
  // rather than as an empty string. The next two values follow the same pattern.
  bson::Value log_path = o.LogPath ? bson::Value(*o.LogPath) : bson::Value(bson::Null{});
  bson::Value metrics_path =
      o.MetricsLogPath ? bson::Value(*o.MetricsLogPath) : bson::Value(bson::Null{});
  bson::Value capped = o.EnableCappedCollectionHandling
                           ? bson::Value(*o.EnableCappedCollectionHandling)
                           : bson::Value(bson::Null{});
  return bson::D{
      {"Cluster0", o.Cluster0},
      {"Cluster1", o.Cluster1},
      {"Verbosity", o.Verbosity},
      {"LogPath", std::move(log_path)},
      {"MetricsLogPath", std::move(metrics_path)},
      {"Port", static_cast<int64_t>(o.Port)},
      {"PprofPort", static_cast<int64_t>(o.PprofPort)},
      {"ID", o.ID},
      {"IsMultipleReplicatorConfiguration", o.IsMultipleReplicatorConfiguration},
      {"RetryDurationLimit", static_cast<int64_t>(o.RetryDurationLimit.count())},
      {"LongRetryDurationLimit", static_cast<int64_t>(o.LongRetryDurationLimit.count())},
      {"RetryRandomly", o.RetryRandomly},
      {"DisableTelemetry", o.DisableTelemetry},
      {"DisableMetricsLogging", o.DisableMetricsLogging},
      {"DisableVerification", o.DisableVerification},
      {"HotDocIDs", std::move(hot_docs)},
      {"EnableCappedCollectionHandling", std::move(capped)},
      {"CreateIndexesBatchSize", optionalInt(o.CreateIndexesBatchSize)},
      {"HiddenFlags", hiddenFlagsDocument(o.HiddenFlags)},
      {"LoadSettings", loadSettingsDocument(o.LoadSettings)},
  };
}

// Writes each role as name@database, so a role "readWrite" on "admin" becomes "readWrite@admin".
// Order and duplicates are kept as received.
std::vector<std::string> formatRoles(const std::vector<util::auth::Role>& roles) {
  std::vector<std::string> out;
  out.reserve(roles.size());
  for (const util::auth::Role& r : roles) out.push_back(base::Sprintf("%s@%s", r.RoleName, r.DB));
  return out;
}

// Turns a privilege's resource into one string, testing from the most specific form to the least.
// The cluster flag wins over names; then "shop" with "orders" gives "shop.orders", "shop" alone
// gives "shop", and no names at all gives "anyResource". An unset name and an empty one are
// treated alike. A collection without a database is written bare, so it reads the same as a
// database of that name.
std::string formatResource(const util::auth::Resource& r) {
  if (r.Cluster.value_or(false)) return "cluster";
  const std::string db = r.Database.value_or("");
  const std::string coll = r.Collection.value_or("");
  if (!db.empty() && !coll.empty()) return base::Sprintf("%s.%s", db, coll);
  if (!db.empty()) return db;
  if (!coll.empty()) return coll;
  return "anyResource";
}

// Flattens privileges into one "resource:action" string per action: a privilege on database "shop"
// with actions find and insert yields "shop:find" and "shop:insert".
std::optional<std::vector<std::string>> formatPrivileges(
    const std::vector<util::auth::Privilege>& privileges) {
  std::vector<std::string> out;
  for (const util::auth::Privilege& p : privileges) {
    const std::string resource = formatResource(p.Resource);
    for (const std::string& action : p.Actions) {
      out.push_back(base::Sprintf("%s:%s", resource, action));
    }
  }
  // The result is empty both when there are no privileges and when none of them lists an action.
  // Either way the caller gets nullopt, so the event never carries an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

// Divides by 1048576, so "MB" here means 2^20 bytes: 1572864 bytes are written as "1.50MB". The
// conversion to double comes first because integer division would drop the fraction.
std::string formatOplogSize(uint64_t bytes) {
  return base::Sprintf("%.2fMB", static_cast<double>(bytes) / 1048576.0);
}

// Copies host facts field by field into the telemetry type, so a field added to the topology
// struct doesn't reach an event until it is listed here. Both the Started event and the cluster
// information cache go through this function, which keeps their host data in the same form.
// Designated initializers must stay in the order in which the target struct declares its fields.
telemetry::HostInfo telemetryHostInfo(const topo::HostInfo& h) {
  telemetry::HostInfo out;
  out.System = {.MemSizeMB = h.System.MemSizeMB,
                .MemLimitMB = h.System.MemLimitMB,
                .NumCores = h.System.NumCores,
                .NumCoresAvailableToProcess = h.System.NumCoresAvailableToProcess,
                .NumPhysicalCores = h.System.NumPhysicalCores,
                .NumCPUSockets = h.System.NumCPUSockets,
                .CPUArch = h.System.CPUArch,
                .NumaEnabled = h.System.NumaEnabled,
                .NumNumaNodes = h.System.NumNumaNodes};
  out.Os = {.Name = h.Os.Name, .Type = h.Os.Type, .Version = h.Os.Version};
  return out;
}

// --- Initialized ----------------------------------------------------------------------------

telemetry::Platform Tandry::detectPlatform(const tdcontext::C& ctx) const {
  // Only the distribution name is looked up; architecture and OS are fixed strings. A failed
  // lookup is not an error for the caller: it leaves a debug line and a placeholder name, and the
  // event can still go out.
  telemetry::Platform p;
  p.Arch = "amd64";
  p.OS = "linux";
  base::Result<std::string> name = quarrogo::linuxdetect::Detect(PlatformReleaseFiles);
  if (name) {
    p.Name = *name;
  } else {
    ctx.GetLogger()
        .Debug()
        .HandledError(shared::labelederror::NewFromError(name.error()))
        .Msg("Could not detect the current platform for inclusion in telemetry events");
    p.Name = "unknown-linux-distro";
  }
  return p;
}

// Assembles the Initialized event and hands it to the telemetry client. It returns nothing, and
// the failures it detects end in logTelemetryError, so the caller can't tell whether the event was
// accepted.
void Tandry::sendInitializedEvent(const tdcontext::C& ctx) {
  telemetry::InitializedEvent e;
  e.TdPlatform = detectPlatform(ctx);
  // The flags are dereferenced below when the options are redacted, so without them the whole
  // event is given up instead of being sent with its options missing.
  if (ctx.HiddenFlags() == nullptr) {
    logTelemetryError(ctx, "initialized", base::New("the context's hidden flag values are nil"));
    return;
  }
  // Load settings may not have been set yet. In that case the event reports what NewSettings makes
  // of empty arguments.
  const clusterload::Settings load = LoadSettings ? *LoadSettings : clusterload::NewSettings({});
  // The counts are taken from the original Options, in the same order as its HotDocIDs entries,
  // because telemetryOptionsDocument pairs them with the redacted entries by index. Skipping or
  // reordering an entry here would attach counts to the wrong one.
  std::vector<size_t> hot_doc_id_counts;
  for (const auto& entry : Options.HotDocIDs) hot_doc_id_counts.push_back(entry.HotDocIDs.size());
  e.TdRedactedOptions = telemetryOptionsDocument(
      tdoptions::GetRedactedOptionsForTelemetry(Options, *ctx.HiddenFlags(), load),
      hot_doc_id_counts);
  // GetTotalMemoryBytes is a replaceable callable and may be empty; calling an empty std::function
  // would throw, so 0 is reported instead.
  e.TdTotalMemory = GetTotalMemoryBytes ? GetTotalMemoryBytes() : 0;
  e.TdFreeMemory = hostFreeMemoryBytes();
  e.TdNumCPUs = kCPUsAtStart;
  e.Cluster0ID = Cluster0ID.Hex();
  e.Cluster1ID = Cluster1ID.Hex();
  // These options are connection strings, which can carry credentials, so they go through
  // RedactConnString before being stored in the event.
  e.Cluster0Hostnames = RedactConnString(Options.Cluster0);
  e.Cluster1Hostnames = RedactConnString(Options.Cluster1);
  // The metadata object may not exist yet, and even when it does the callback can receive a null
  // global state. In both cases VerificationMode keeps its default. The value is copied into the
  // event inside the callback, so the pointer isn't used after the callback returns.
  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          if (gs != nullptr) e.VerificationMode = gs->VerificationMode;
        });
  }
  if (base::Error err = trackTelemetryEvent(telemetry_, e)) {
    logTelemetryError(ctx, "initialized", err);
  }
}

// --- Started --------------------------------------------------------------------------------

namespace {

// Adds up updates, inserts and deletes and leaves the other operation counters out: 5 updates, 10
// inserts and 2 deletes give 17.
int64_t numWrites(const topo::ServerStatus& s) {
  return s.Opcounters.Update + s.Opcounters.Insert + s.Opcounters.Delete;
}

}  // namespace

// Gathers the event from four sources: the request in its redacted form, the stored global state,
// live reads from both clusters, and facts already collected in opts. The live reads come first
// and their results are copied into the event further down, mostly behind a check of the matching
// error. Both clients must be set, which sendStartedEvent checks before calling.
telemetry::StartedEvent Tandry::createStartedEvent(const tdcontext::C& ctx,
                                                   const webserver::api::StartRequest& request,
                                                   const StartOptions& opts) {
  telemetry::StartedEvent e;
  e.StartRequest = request.RedactedStartRequestForTelemetry();

  // Only the raw filter document is picked up inside the callback; decoding it and logging a
  // failure happen afterwards, outside the metadata read.
  std::optional<bson::Raw> natural_doc;
  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          if (gs != nullptr) natural_doc = gs->CopyInNaturalOrderFilter;
        });
  }
  // This stays empty both when no filter is stored and when the stored one can't be decoded.
  // GetStats is then called with the empty optional, so the statistics are filled in through one
  // path in every case, and only the decoding failure leaves a log line.
  std::optional<naturalscanfilter::Filter> natural;
  if (natural_doc) {
    naturalscanfilter::Filter f;
    if (base::Error err = f.UnmarshalBSON(natural_doc->bytes())) {
      logValueCollectionError(ctx, "copyInNaturalOrderInternalStats", err);
    } else {
      natural = std::move(f);
    }
  }
  const naturalscanfilter::Stats ns = naturalscanfilter::GetStats(natural);
  e.CopyInNaturalOrderInternalStats = {.IsEverythingSelected = ns.IsEverythingSelected,
                                       .NumDatabaseFilters = ns.NumDatabaseFilters,
                                       .NumCollectionFilters = ns.NumCollectionFilters,
                                       .NumDBFiltersWithAllColls = ns.NumDBFiltersWithAllColls,
                                       .MaxCollectionFiltersPerDB = ns.MaxCollectionFiltersPerDB,
                                       .MinCollectionFiltersPerDB = ns.MinCollectionFiltersPerDB};

  const topo::ClientPtr src = srcClient_;
  const topo::ClientPtr dst = dstClient_;
  // Each read on its own: a failure is one debug line and leaves the value at its zero form.
  auto [src_status, src_status_err] = topo::FetchServerStatus(ctx, retrySettings_, src);
  if (src_status_err) logValueCollectionError(ctx, "srcServerStatus", src_status_err);
  auto [dst_status, dst_status_err] = topo::FetchServerStatus(ctx, retrySettings_, dst);
  if (dst_status_err) logValueCollectionError(ctx, "dstServerStatus", dst_status_err);
  auto [src_fcv, src_fcv_err] = FeatureCompatibilityVersion(ctx, src, retrySettings_);
  if (src_fcv_err) logValueCollectionError(ctx, "srcFCV", src_fcv_err);
  auto [dst_fcv, dst_fcv_err] = FeatureCompatibilityVersion(ctx, dst, retrySettings_);
  if (dst_fcv_err) logValueCollectionError(ctx, "dstFCV", dst_fcv_err);
  auto [src_host, src_host_err] = topo::FetchHostInfo(ctx, retrySettings_, src);
  if (src_host_err) logValueCollectionError(ctx, "srcHostInfo", src_host_err);
  auto [dst_host, dst_host_err] = topo::FetchHostInfo(ctx, retrySettings_, dst);
  if (dst_host_err) logValueCollectionError(ctx, "dstHostInfo", dst_host_err);

  // Node types and oplog sizes were collected before this call and may each be missing. They are
  // used as given here, with no new query to fill a gap.
  const ClientInfoForTelemetry& facts = opts.telemInfo.clients;
  // Returns nullopt in three cases: the node type is unknown, so no query is made; the query
  // fails, which is logged under value_name; or the query succeeds without a map. Otherwise the
  // entries are copied into the std::map<std::string, int64_t> that the event uses.
  auto members_map =
      [&](const std::optional<std::string>& node_type, const topo::ClientPtr& c,
          std::string_view value_name) -> std::optional<std::map<std::string, int64_t>> {
    if (!node_type) return std::nullopt;
    auto [m, err] =
        topo::FetchNumDataBearingMembersMap(ctx, topo::NodeType(*node_type), c, retrySettings_);
    if (err) {
      logValueCollectionError(ctx, value_name, err);
      return std::nullopt;
    }
    if (!m) return std::nullopt;
    return std::map<std::string, int64_t>(m->begin(), m->end());
  };
  e.SrcRSNumMembersMap = members_map(facts.srcNodeType, src, "srcRSNumMembersMap");
  e.DstRsNumMembersMap = members_map(facts.dstNodeType, dst, "dstRSNumMembersMap");

  auto [src_users, src_users_err] = userCount(ctx, src);
  if (src_users_err) logValueCollectionError(ctx, "srcUserCount", src_users_err);
  auto [dst_users, dst_users_err] = userCount(ctx, dst);
  if (dst_users_err) logValueCollectionError(ctx, "dstUserCount", dst_users_err);

  // An unknown oplog size leaves the field at its default instead of producing "0.00MB", which
  // would look like a measured value.
  if (facts.srcOplogSize) e.SrcOplogSize = formatOplogSize(*facts.srcOplogSize);
  if (facts.dstOplogSize) e.DstOplogSize = formatOplogSize(*facts.dstOplogSize);

  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          if (gs != nullptr) e.TdCoordinatorID = gs->Coordinator;
        });
  }
  // The write totals are set only after a successful status read. Summing the counters of a failed
  // read would report zero writes as if they had been measured.
  if (!src_status_err) e.SrcEstimatedNumWrites = numWrites(src_status);
  if (!dst_status_err) e.DstNumWrites = numWrites(dst_status);
  if (srcClient_) e.SrcVersion = srcClient_->GetVersion().String();
  if (dstClient_) e.DstVersion = dstClient_->GetVersion().String();
  if (!src_fcv_err) e.SrcFCV = src_fcv.version;
  if (!dst_fcv_err) e.DstFCV = dst_fcv.version;
  e.SrcIsVantor = util::dbtypes::IsConnectedToVantor(srcClient_.get());
  e.DstIsVantor = util::dbtypes::IsConnectedToVantor(dstClient_.get());
  if (!src_host_err) e.SrcRedactedHostInfo = telemetryHostInfo(src_host);
  if (!dst_host_err) e.DstRedactedHostInfo = telemetryHostInfo(dst_host);
  e.SrcNodeType = facts.srcNodeType.value_or("");
  e.DstNodeType = facts.dstNodeType.value_or("");
  e.SrcNumShards = opts.srcShards;
  e.DstNumShards = opts.dstShards;
  e.SrcClusterID = SrcClusterID.Hex();
  e.DstClusterID = DstClusterID.Hex();
  if (srcClient_) {
    e.SrcClientOptions =
        telemetry::NewClientOptionsFromClient(srcClient_->GetClientOptions().get());
  }
  if (dstClient_) {
    e.DstClientOptions =
        telemetry::NewClientOptionsFromClient(dstClient_->GetClientOptions().get());
  }
  e.SrcHasAuthz = src_users == 0;
  e.DstHasAuthz = dst_users == 0;
  e.SrcUserRoles = formatRoles(opts.telemInfo.srcAuth.AuthenticatedUserRoles);
  e.DstUserRoles = formatRoles(opts.telemInfo.dstAuth.AuthenticatedUserRoles);
  e.SrcUserPrivileges = formatPrivileges(opts.telemInfo.srcAuth.AuthenticatedUserPrivileges);
  e.DstUserPrivileges = formatPrivileges(opts.telemInfo.dstAuth.AuthenticatedUserPrivileges);
  // Missing hidden flags merely count as "coalescing off" here, whereas sendInitializedEvent gives
  // up its event in the same situation.
  e.EnableCoalescing = ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->EnableCoalescing;
  return e;
}

// Sends the Started event, with failures logged and not returned. The no-op test comes before the
// client test, so with telemetry off a missing client isn't reported either.
void Tandry::sendStartedEvent(const tdcontext::C& ctx, const StartOptions& opts,
                              const webserver::api::StartRequest& request) {
  // Nothing would be sent: the event costs a dozen round trips to the clusters.
  if (telemetryIsNoOp(telemetry_)) return;
  // createStartedEvent passes both clients to its cluster reads without testing them first, so
  // this check has to stay ahead of that call.
  if (!srcClient_ || !dstClient_) {
    logTelemetryError(ctx, "started",
                      base::New("cannot send a telemetry event if the clients are not set"));
    return;
  }
  telemetry::StartedEvent e = createStartedEvent(ctx, request, opts);
  if (base::Error err = trackTelemetryEvent(telemetry_, e)) logTelemetryError(ctx, "started", err);
}

// --- The cluster information cache ---------------------------------------------------------

void Tandry::cacheClusterInfoForTelemetry(const tdcontext::C& ctx, const retry::Settings& settings,
                                          const SrcClientPtr& src, const DstClientPtr& dst) {
  // The three helpers share one contract: a null client is skipped silently, a failed read is
  // logged under the given name, and in both cases the output is left unset. One failure therefore
  // doesn't stop the remaining reads.
  auto node_type = [&](const topo::ClientPtr& c, std::string_view name,
                       std::optional<std::string>& out) {
    if (!c) return;
    auto [t, err] = topo::FetchNodeTypeForCluster(ctx, settings, c);
    if (err) {
      logValueCollectionError(ctx, name, err);
      return;
    }
    out = t.String();
  };
  auto shard_count = [&](const topo::ClientPtr& c, std::string_view name,
                         std::optional<int64_t>& out) {
    if (!c) return;
    auto [n, err] = GetShardCount(ctx, c);
    if (err) {
      logValueCollectionError(ctx, name, err);
      return;
    }
    out = n;
  };
  auto host_info = [&](const topo::ClientPtr& c, std::string_view name,
                       std::shared_ptr<const telemetry::HostInfo>& out) {
    if (!c) return;
    auto [h, err] = topo::FetchHostInfo(ctx, settings, c);
    if (err) {
      logValueCollectionError(ctx, name, err);
      return;
    }
    // The host details are stored behind a shared pointer to const, so copies of the cached
    // information share one object that can't be modified through them.
    out = std::make_shared<const telemetry::HostInfo>(telemetryHostInfo(h));
  };
  // The values are collected in a local object and moved into TelemetryClusterInfo at the end,
  // replacing the previous contents as a whole. A read that fails this time thus clears an earlier
  // value instead of leaving it beside newer ones.
  ClusterInfoForTelemetry info;
  node_type(src, "srcNodeType", info.SrcNodeType);
  node_type(dst, "dstNodeType", info.DstNodeType);
  shard_count(src, "srcShardCount", info.SrcShardCount);
  shard_count(dst, "dstShardCount", info.DstShardCount);
  host_info(src, "srcRedactedHostInfo", info.SrcHostInfo);
  host_info(dst, "dstRedactedHostInfo", info.DstHostInfo);
  TelemetryClusterInfo = std::move(info);
}

// --- The start request after a restart -----------------------------------------------------

webserver::api::RedactedStartRequest Tandry::buildRedactedStartRequestFromGS(
    const globalstate::GlobalState& gs) const {
  webserver::api::RedactedStartRequest r;
  // The stored source URI is compared with the Cluster0 option as plain text. Anything that isn't
  // identical counts as cluster1, so srcURI_ must hold the option's exact spelling. Only the
  // labels "cluster0" and "cluster1" enter the request, never the URIs.
  const bool from_cluster0 = srcURI_ == Options.Cluster0;
  r.Source = from_cluster0 ? "cluster0" : "cluster1";
  r.Destination = from_cluster0 ? "cluster1" : "cluster0";
  r.Reversible = gs.Reversible;
  r.DetectRandomId = gs.DetectRandomId;
  // The single stored string feeds two request fields. "ignorePreExistingNamespaces" sets
  // PreExistingDestinationData and leaves DestinationDataHandling unset; "dropAllNamespaces" does
  // the reverse. Any other value, or none, gives false and unset.
  const std::string handling = gs.DestinationDataHandling.value_or("");
  r.PreExistingDestinationData = handling == "ignorePreExistingNamespaces";
  if (handling == "dropAllNamespaces") r.DestinationDataHandling = handling;
  // The request shows that sharding was configured but not how: one entry with placeholder names
  // is written however many entries the global state holds, and the shard key part stays empty.
  if (gs.ShardingData) {
    webserver::api::ShardingRequest redacted;
    redacted.ShardingEntries = std::vector<webserver::api::ShardingEntry>{{
        .Database = "<DB names are REDACTED>",
        .Collection = "<Collection names are REDACTED>",
        .ShardCollection = {},
    }};
    r.Sharding = std::move(redacted);
  }
  r.BuildIndexes = gs.BuildIndexes;
  if (gs.NamespaceFilter && !gs.NamespaceFilter->empty()) {
    namespacefilter::Filter filter;
    // UnmarshalBSON returns an error that tests true on failure, hence the negation. A filter that
    // can't be decoded is passed over without a log line, and both statistics fields stay unset,
    // just as when no filter is stored.
    if (!filter.UnmarshalBSON(gs.NamespaceFilter->bytes())) {
      auto [include, exclude] = filter.ConvertToNamespaceFilterEntries();
      // Include and exclude lists are each optional. A missing one is replaced by an empty list,
      // so once the filter has been decoded both statistics fields are filled in. Only these
      // statistics are kept, not the filter entries.
      r.IncludeNamespacesFilterStats = webserver::api::GetNamespaceFilterStatsForTelemetry(
          include.value_or(std::vector<webserver::api::NamespaceFilterEntry>{}));
      r.ExcludeNamespacesFilterStats = webserver::api::GetNamespaceFilterStatsForTelemetry(
          exclude.value_or(std::vector<webserver::api::NamespaceFilterEntry>{}));
    }
  }
  // Handled like the namespace filter: only statistics are kept, and a document that fails to
  // decode leaves them unset without a log line.
  if (gs.CopyInNaturalOrderFilter) {
    naturalscanfilter::Filter filter;
    if (!filter.UnmarshalBSON(gs.CopyInNaturalOrderFilter->bytes())) {
      const naturalscanfilter::Stats s = filter.GetStats();
      r.CopyInNaturalOrderFilterStats = webserver::api::NamespaceStringFilterStatsForTelemetry{
          .NumDatabaseFilters = s.NumDatabaseFilters,
          .NumCollectionFilters = s.NumCollectionFilters,
          .IsEverythingSelected = s.IsEverythingSelected};
    }
  }
  // Translates the stored mode back into request form: "v1" means enabled with no StartAt, and
  // "startAtCEA" means enabled with StartAt "cea". For any other mode Verification stays unset,
  // which is not the same as an explicit Enabled = false.
  if (gs.VerificationMode == "v1") {
    r.Verification = webserver::api::VerificationOptions{.Enabled = true, .StartAt = std::nullopt};
  } else if (gs.VerificationMode == "startAtCEA") {
    r.Verification = webserver::api::VerificationOptions{.Enabled = true, .StartAt = "cea"};
  }
  // These three are constants rather than values read from the global state, so a rebuilt request
  // can't be used to tell what the original start request asked for here.
  r.SkipDiskSpaceCheck = false;
  r.SupportOlderVersions = false;
  r.EnableUserWriteBlocking = false;
  return r;
}

}  // namespace tandry
