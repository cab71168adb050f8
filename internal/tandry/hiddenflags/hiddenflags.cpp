/*
 * Turns hidden command-line flags into typed settings and into a structured log record.
 * HiddenFlagCLIDefinitions gives the parser names, defaults and checks; once the command line is
 * parsed and checked, NewHiddenFlagValues reads the context into a record, from which CLILoadArgs
 * and MarshalEventObject take their copies. Some checks also read other flags through the context,
 * so those flags must be parsed by the time the checks run. A setting is tied together only by its
 * name string and a repeated default: the table, the reader, the member initializers in the header
 * and often a log key must change together.
 */
#include "internal/tandry/hiddenflags/hiddenflags.h"

// g++ 12 reports the move of a flag value holding a list as a read of uninitialized memory (a
// known false positive of its variant move constructor).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <iterator>

#include "base/format.h"
#include "eventlog/event.h"
#include "internal/tandry/validateflags/validateflags.h"
#include "quarro-go/quarroext/catalog.h"

namespace tandry::hiddenflags {
namespace {

using quarrogo::cliapp::Context;
using quarrogo::cliapp::Flag;
using quarrogo::cliapp::FlagCheck;
using quarrogo::cliapp::FlagKind;
using quarrogo::cliapp::FlagValue;
using validateflags::IntInRange;
using validateflags::LogLevel;
using validateflags::NonNegativeDuration;
using validateflags::NonNegativeFloat64;
using validateflags::NonNegativeInt;
using validateflags::PositiveInt;

// The flags whose namespace lists must not overlap. Each entry has to equal a name given to
// ListFlag in the table, since the check both skips its own flag and looks up the other two by
// these strings.
constexpr std::string_view kPresplitLists[] = {
    "skipPresplittingAndPauseAfterInitializingCollections",
    "useTessitorSamplingForPresplitting",
    "useIndexSamplingForPresplitting",
};

// Accepts just the two orchestrator constants, compared exactly, so a different letter case is
// refused. The default, kNoOrchestrator, passes as well.
FlagCheck EnsureValidOrchestratorEnum() {
  return [](const Context&, std::string_view, const FlagValue& v) -> base::Error {
    // std::get throws std::bad_variant_access when the value holds another type, so this check
    // belongs only on flags of kind kString. The bool and list checks below depend on their flag's
    // kind in the same way.
    const std::string& s = std::get<std::string>(v);
    if (s == kNoOrchestrator || s == kVantorLiveMigrate) return nullptr;
    return base::Errorf("invalid orchestrator option: %s (use one of: %s)", s, kVantorLiveMigrate);
  };
}

// Ties a bool flag to the value of another flag, "orchestrator". The lambda takes the flag's name
// at call time, so one definition serves both acceptRemoteAPIRequest and
// dropMetadataInternalUseOnly with a fitting message.
FlagCheck EnsureVantorLiveMigrateAsOrchestrator() {
  return [](const Context& ctx, std::string_view name, const FlagValue& v) -> base::Error {
    // Only true is restricted: a flag explicitly set to false passes under either orchestrator.
    // The orchestrator is read from the context rather than from the record, because the record is
    // not built until after the checks.
    if (!std::get<bool>(v) || ctx.String("orchestrator") == kVantorLiveMigrate) return nullptr;
    return base::Errorf("--%s is only available in Vantor Live Migrate", name);
  };
}

// Exactly one "*" (all namespaces), or entries "db.coll" with a valid database name.
base::Error EnsureAllOrSpecificNamespaces(std::string_view name,
                                          const std::vector<std::string>& list) {
  // The wildcard counts only when it stands alone. An empty list passes too, because the loop
  // below then has nothing to look at.
  if (list.size() == 1 && list[0] == "*") return nullptr;
  for (const std::string& ns : list) {
    // The database name ends at the first dot, because collection names may contain dots
    // themselves: "shop.orders.2024" gives "shop". A "*" next to other entries has no dot, so {
    // "*", "shop.orders" } is refused here with the message about a list or a wildcard.
    size_t dot = ns.find('.');
    if (dot == std::string::npos) {
      return base::Errorf("%s can accept either a list of namespaces or %#q", name, "*");
    }
    // Only the database part is examined; what follows the dot is taken as given. The underlying
    // error is wrapped, so the message names both the flag and the reason.
    if (base::Error err = quarrogo::quarroext::CheckDBNameValidity(ns.substr(0, dot))) {
      return base::Errorf("%s has invalid db name: %w", name, err);
    }
  }
  return nullptr;
}

// Checks one list on its own first, then against each of the other two. A wildcard conflicts with
// a non-empty list; two specific lists conflict when they share an entry. For example, { "a.x",
// "b.y" } against { "b.y", "c.z" } fails and names "b.y". The first conflict in the order of
// kPresplitLists is the one reported.
FlagCheck EnsureNoConflictInPresplittingOptions() {
  return [](const Context& ctx, std::string_view name, const FlagValue& v) -> base::Error {
    const auto& mine = std::get<std::vector<std::string>>(v);
    if (base::Error err = EnsureAllOrSpecificNamespaces(name, mine)) return err;
    // After the format check above, finding "*" means the list is exactly { "*" }. The opposite
    // case, a specific list here and "*" in the other flag, shares no string and passes this call;
    // it is refused when the other flag's own check runs, where this variable is true.
    const bool all = std::find(mine.begin(), mine.end(), "*") != mine.end();
    // The flag's value is const and std::set_intersection needs both inputs sorted, so a copy is
    // sorted. This is done once, outside the loop, as the same copy is compared with each other
    // list.
    std::vector<std::string> sorted_mine = mine;
    std::sort(sorted_mine.begin(), sorted_mine.end());
    for (std::string_view other : kPresplitLists) {
      // Without this skip a non-empty list would be compared with itself and always conflict.
      if (other == name) continue;
      std::vector<std::string> theirs = ctx.StringSlice(other);
      // Two wildcards also end here, since a list holding "*" is not empty. An empty list on the
      // other side conflicts with nothing, so a lone wildcard is accepted.
      if (all && !theirs.empty()) {
        return base::Errorf("%s cannot be %#q if %s is set", name, "*", other);
      }
      std::sort(theirs.begin(), theirs.end());
      std::vector<std::string> shared;
      std::set_intersection(sorted_mine.begin(), sorted_mine.end(), theirs.begin(), theirs.end(),
                            std::back_inserter(shared));
      // std::set_intersection keeps repeats that occur in both inputs: "a.x" given twice in each
      // list comes out twice. Its output is sorted, so equal entries are neighbours and
      // std::unique reduces them to one for the message.
      shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
      if (!shared.empty()) {
        return base::Errorf("%s and %s have conflicting namespaces: %#q", name, other, shared);
      }
    }
    return nullptr;
  };
}

// Has no default for the check, so each int flag must state its range. The flag's own default may
// lie outside that range: verifierNumInitialHashers defaults to 0 against limits of 1 and 64,
// which lets 0 in the record stand for a flag that was not given.
Flag IntFlag(std::string name, int def, std::string usage, FlagCheck check) {
  return Flag{.Name = std::move(name),
              .Kind = FlagKind::kInt,
              .Default = def,
              .Usage = std::move(usage),
              .Hidden = true,
              .Check = std::move(check)};
}

// The default is fixed at false. A behaviour that is on unless turned off therefore needs a
// negative name, as in disableOplogMonitor or disableWriteBlocking. Flags that pass no check keep
// a null Check.
Flag BoolFlag(std::string name, std::string usage, FlagCheck check = nullptr) {
  return Flag{.Name = std::move(name),
              .Kind = FlagKind::kBool,
              .Default = false,
              .Usage = std::move(usage),
              .Hidden = true,
              .Check = std::move(check)};
}

// The check is optional: fatalLogPath and vantorLiveMigrateID pass none, and their text reaches
// the record unchanged. A flag with a closed set of values should pass a check, as orchestrator
// and verifierVerbosity do.
Flag StringFlag(std::string name, std::string def, std::string usage, FlagCheck check = nullptr) {
  return Flag{.Name = std::move(name),
              .Kind = FlagKind::kString,
              .Default = std::move(def),
              .Usage = std::move(usage),
              .Hidden = true,
              .Check = std::move(check)};
}

// Attaches the same check to each float flag, so one that needs a different range has to be built
// as a Flag directly or given a check parameter here.
Flag FloatFlag(std::string name, double def, std::string usage) {
  return Flag{.Name = std::move(name),
              .Kind = FlagKind::kFloat64,
              .Default = def,
              .Usage = std::move(usage),
              .Hidden = true,
              .Check = NonNegativeFloat64()};
}

// Appends the wildcard hint to the usage text and attaches the overlap check. A new list flag made
// with this helper must also be added to kPresplitLists; otherwise its own check would look at the
// others, but theirs would never look at it.
Flag ListFlag(std::string name, std::string usage) {
  return Flag{.Name = std::move(name),
              .Kind = FlagKind::kStringSlice,
              .Usage = std::move(usage) + " (use '*' to specify all namespaces)",
              .Hidden = true,
              .Check = EnsureNoConflictInPresplittingOptions()};
}

// Shares one sentence between the two throttle flags; the argument is only the core range as it
// should be read, such as "1-3" or "4".
std::string ThrottleUsage(std::string_view cores) {
  return base::Sprintf(
      "collection copy parallelism for migrations to %s core destinations with total collection "
      "size (GiB) at or below this limit will be reduced",
      cores);
}

}  // namespace

// Builds a fresh table on each call. The defaults here are repeated as member initializers of
// HiddenFlagValues, so changing one means changing both, or a default-constructed record would
// differ from one parsed from an empty command line. Two flags differ on purpose of form:
// numParallelCreateIndexBatches defaults to 12 here but is an empty optional there, and
// reportVerificationDocumentMismatches is false here but true there, because the reader derives
// it.
std::vector<Flag> HiddenFlagCLIDefinitions() {
  // Sizes are plain byte counts: partitionSizeInBytes defaults to 100 * 1024 * 1024, and
  // docBufferFlushBytes to 15 * 1024 * 1024, one MiB below its upper limit of 16777216. Units are
  // otherwise part of the flag's name or usage text, and the reader applies them. The entry
  // retainAllMetadataAfterCommit is never read into the record. The last entry is written out
  // because it is the only flag of kind kDuration and has no helper.
  return {
      IntFlag("numParallelPartitions", 0,
              "number of partitions copied in parallel; overrides the load level", PositiveInt()),
      IntFlag("numTotalInserters", 0,
              "total number of inserters of collection copy; overrides the load level",
              PositiveInt()),
      IntFlag("numEventApplierThreads", 0,
              "number of change event applier threads; overrides the load level", PositiveInt()),
      IntFlag("maxSizeGiBForCCPhaseWritesThrottle1To3Cores", 64, ThrottleUsage("1-3"),
              PositiveInt()),
      IntFlag("maxSizeGiBForCCPhaseWritesThrottle4Cores", 1024, ThrottleUsage("4"), PositiveInt()),
      IntFlag("numCRUDChangeStreams", 4, "number of CRUD change streams", PositiveInt()),
      IntFlag("partitionSizeInBytes", 104857600, "average partition size in bytes", PositiveInt()),
      IntFlag("slowOperationWarningThresholdSeconds", 60,
              "operations slower than this many seconds are logged as slow", PositiveInt()),
      StringFlag(
          "orchestrator", std::string(kNoOrchestrator),
          "who runs tandry: noOrchestrator when self-managed, vantorLiveMigrate under Vantor "
          "Live Migrate",
          EnsureValidOrchestratorEnum()),
      BoolFlag("acceptRemoteAPIRequest",
               "if set, the HTTP API server accepts requests from other hosts",
               EnsureVantorLiveMigrateAsOrchestrator()),
      IntFlag("transactionLifetimeLimitSeconds", 60,
              "transaction lifetime limit in seconds; should match the destination's setting",
              IntInRange(2, 6000)),
      BoolFlag("enableCoalescing",
               "if set, CRUD events are coalesced during change event application"),
      IntFlag("crudEventBatchFlushIntervalMS", 100,
              "longest wait in milliseconds before a batch of CRUD events is flushed",
              IntInRange(25, 5000)),
      IntFlag("numParallelCreateIndexBatches", 12,
              "number of createIndexes batches the index checker service runs in parallel",
              IntInRange(1, 12)),
      IntFlag("docBufferMaxNumDocs", 10000,
              "number of documents a document buffer holds before it is flushed",
              IntInRange(1, 100000)),
      IntFlag("docBufferFlushBytes", 15728640,
              "number of bytes a document buffer holds before it is flushed",
              IntInRange(1, 16777216)),
      IntFlag("numDocBuffersPerInserter", 2, "number of 16 MB document buffers per inserter",
              PositiveInt()),
      IntFlag("partitionCursorBatchSize", 10000, "batch size of the partition cursor",
              IntInRange(1, 2147483647)),
      IntFlag("tandrySleepBeforeInitMS", 0, "milliseconds to sleep before initialization",
              NonNegativeInt()),
      IntFlag("ceaMaxMemoryGB", 4,
              "memory in GB that change event application may use to buffer events", PositiveInt()),
      BoolFlag("retainAllMetadataAfterCommit", "no longer has any effect"),
      BoolFlag("skipSrcAndDstVersionsCheck",
               "if set, the source and destination server version check is skipped"),
      StringFlag("fatalLogPath", "",
                 "if set, tandry will also write all fatal level (or higher) logs to a file called "
                 "tandry_fatal.log in the specified directory path; if the file already exists, it "
                 "will be removed first; if no fatal level (or higher) logs are outputted while "
                 "running tandry, the tandry_fatal.log file will not be created"),
      StringFlag("vantorLiveMigrateID", "", "identifier added to every telemetry event"),
      IntFlag("verifierNumInitialHashers", 0,
              "number of initial hashers the verifier runs in parallel", IntInRange(1, 64)),
      IntFlag("verifierMaxParallelWriters", 0, "most writers the verifier runs in parallel",
              IntInRange(2, 5000)),
      IntFlag("verifierNumWritersPerCollection", 0,
              "number of internal buffers each verifier aggregator holds before flushing",
              PositiveInt()),
      IntFlag("verifierWriteBatchSize", 0,
              "number of document hashes each verifier aggregator holds before flushing",
              PositiveInt()),
      IntFlag("syncStartDelay", 120,
              "seconds to wait before restarting or handling resume requests", NonNegativeInt()),
      IntFlag("dispatcherCheckpointIntervalSecs", 5,
              "The interval between each background periodic checkpoint. This should only be set "
              "in tests.",
              NonNegativeInt()),
      BoolFlag("dropMetadataInternalUseOnly",
               "if set, tandry will drop the `__qdb_internal_tandry` metadata database and exit",
               EnsureVantorLiveMigrateAsOrchestrator()),
      StringFlag("verifierVerbosity", "",
                 "the verifier's log level; empty means the level of the process", LogLevel()),
      IntFlag("baseMemoryRequirementGB", 10, "memory in GB required without the embedded verifier",
              NonNegativeInt()),
      FloatFlag("verifierMemoryRateGBPerMillionDocs", 0.5,
                "extra memory in GB per million documents for the verifier"),
      BoolFlag("enableVerifierPersistence", "if set, verification data is persisted"),
      BoolFlag("reportVerificationDocumentMismatches",
               "if set, document mismatches are still searched for after a collection checksum "
               "mismatch"),
      BoolFlag("enableTTLIndexVerification",
               "if set, the verifier handles collections with TTL indexes"),
      ListFlag("skipPresplittingAndPauseAfterInitializingCollections",
               "namespaces that are not presplit; the sync pauses after initializing collections"),
      ListFlag("useTessitorSamplingForPresplitting",
               "namespaces presplit with the storage engine's sampling"),
      ListFlag("useIndexSamplingForPresplitting",
               "namespaces presplit with a sample rate over an index scan"),
      IntFlag("copyInNaturalOrderRetryClientTimeoutHours", 240,
              "client timeout in hours for retrying a partition copy in natural order",
              PositiveInt()),
      FloatFlag("randomIdCorrelationCoefficient", 0.02,
                "correlation threshold that marks _id values as random"),
      IntFlag("randomIdChunkSize", 5000, "chunk size of the random _id test", PositiveInt()),
      IntFlag("randomIdNumChunks", 4, "number of chunks of the random _id test", PositiveInt()),
      IntFlag("randomIdSkip", 100000, "skip between the chunks of the random _id test",
              PositiveInt()),
      IntFlag("maxCRUDTransactionSize", 50,
              "the maximum number of CRUD events that will be applied as a batch in a single "
              "transaction; increase transactionLifetimeLimitSeconds too if this is set to a high "
              "value",
              PositiveInt()),
      IntFlag("fatalErrorDelayBeforeExitSecs", 0,
              "seconds to stay alive after a fatal error was logged", PositiveInt()),
      IntFlag("numParallelCollectionsDuringPartitionInitialization", 5,
              "number of collections the partition initializer works on at once", PositiveInt()),
      IntFlag("collectionCopyRateLimitMBPerSec", 0,
              "insertion rate limit of collection copy in MB per second", PositiveInt()),
      IntFlag("collectionCopyBurstSizeMB", 0,
              "burst size in MB of the collection copy rate limiter; five seconds at the rate "
              "limit when not set",
              IntInRange(32, 512)),
      IntFlag("presplitNumChunks", 90, "number of chunks created when presplitting a collection",
              PositiveInt()),
      IntFlag("presplitDocsSampledPerChunk", 10,
              "number of documents sampled per chunk when presplitting", PositiveInt()),
      BoolFlag("dropDstCollInNaturalOrderPartitionCopyRetry",
               "if set, a natural order partition copy retry drops the destination collection "
               "instead of deleting its documents"),
      BoolFlag("disableCommitChangeStreamMonitor",
               "if set, the source is not watched for unexpected changes during commit"),
      IntFlag("maxHotDocCount", 1000, "most hot document identifiers allowed", PositiveInt()),
      FloatFlag("oplogSizeWarningThresholdHours", 2.0,
                "oplog hours left below which the logs and the progress warn"),
      BoolFlag("disableOplogMonitor", "if set, the oplog monitor does not run"),
      BoolFlag("disableWriteBlocking",
               "if set, user write blocking is never set on either cluster"),
      BoolFlag("enableSearchIndexMigration",
               "if set, Vantor Search and Vector Search indexes are migrated"),
      BoolFlag("disableIndexConflictCheckAtInitialization",
               "if set, the index conflict check at initialization is skipped"),
      BoolFlag("skipClusterHostsCheckOnResume",
               "if set, cluster0 and cluster1 need not match those of the previous run"),
      BoolFlag("disableDSCClusterSizingCheck",
               "if set, the destination need not have at least the source's CPU cores and memory "
               "when either cluster uses disaggregated storage"),
      BoolFlag("disableDSCGuardrails",
               "if set, every disaggregated storage preflight guardrail is skipped"),
      BoolFlag("enableVantorInfiniteSupport",
               "if set, migrating to or from a Vantor Infinite cluster is permitted"),
      BoolFlag("disableClusterHealthTelemetry",
               "if set, no cluster health degraded telemetry events are sent"),
      Flag{.Name = "clusterHealthAlertCooldownPeriod",
           .Kind = FlagKind::kDuration,
           .Default = base::Duration(std::chrono::hours(3)),
           .Usage = "shortest time between two cluster health or connection degraded alerts",
           .Hidden = true,
           .Check = NonNegativeDuration()},
  };
}

// Copies flags one by one and validates nothing itself, so it relies on the checks having passed.
// The strings must match the table exactly; field names sometimes differ from them, as with
// verifierMaxParallelWriters and VerifierMaxNumParallelWriters.
base::Result<HiddenFlagValues> NewHiddenFlagValues(const Context& ctx) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Starts from the member defaults. They remain visible for the fields that are assigned only
  // under a condition below: LoadLevel, the three rate limit fields and
  // NumParallelCreateIndexBatches.
  HiddenFlagValues v;
  // loadLevel is not in the hidden table, so the context may not define it; Find guards the
  // lookup. When it is undefined or not set, LoadLevel stays 0.
  if (ctx.Find("loadLevel") != nullptr && ctx.IsSet("loadLevel"))
    v.LoadLevel = ctx.Int("loadLevel");
  v.NumParallelPartitions = ctx.Int("numParallelPartitions");
  v.NumTotalInserters = ctx.Int("numTotalInserters");
  v.NumEventApplierThreads = ctx.Int("numEventApplierThreads");
  // Assigns through AtomicInt::operator=(int). This is only the starting value:
  // SetNumCRUDChangeStreamsForCappedCollectionHandling may later lower the same field to 1.
  v.NumCRUDChangeStreams = ctx.Int("numCRUDChangeStreams");
  v.PartitionSizeInBytes = ctx.Int("partitionSizeInBytes");
  v.DocBufferMaxNumDocs = ctx.Int("docBufferMaxNumDocs");
  v.DocBufferFlushBytes = ctx.Int("docBufferFlushBytes");
  v.NumDocBuffersPerInserter = ctx.Int("numDocBuffersPerInserter");
  // int is 32 bits wide here, so the value always fits; its check keeps it positive.
  v.PartitionCursorBatchSize = static_cast<int32_t>(ctx.Int("partitionCursorBatchSize"));
  v.MaxSizeGiBForCCPhaseWritesThrottle1To3Cores =
      ctx.Int("maxSizeGiBForCCPhaseWritesThrottle1To3Cores");
  v.MaxSizeGiBForCCPhaseWritesThrottle4Cores = ctx.Int("maxSizeGiBForCCPhaseWritesThrottle4Cores");
  v.EnableCoalescing = ctx.Bool("enableCoalescing");
  // Bare integers get their unit here: 100 from a flag ending in MS becomes 100 milliseconds. The
  // wrapper must match the unit in the flag's name or usage. TransactionLifetimeLimitSeconds and
  // DispatcherCheckpointIntervalSecs stay plain ints and keep the unit in the field name.
  v.CRUDEventBatchFlushInterval = milliseconds(ctx.Int("crudEventBatchFlushIntervalMS"));
  v.CEAMaxMemoryGB = ctx.Int("ceaMaxMemoryGB");
  v.MaxCRUDTransactionSize = ctx.Int("maxCRUDTransactionSize");
  v.SlowOperationWarningThreshold = seconds(ctx.Int("slowOperationWarningThresholdSeconds"));
  v.Orchestrator = ctx.String("orchestrator");
  v.AcceptRemoteAPIRequest = ctx.Bool("acceptRemoteAPIRequest");
  v.TransactionLifetimeLimitSeconds = ctx.Int("transactionLifetimeLimitSeconds");
  v.TandrySleepBeforeInitDuration = milliseconds(ctx.Int("tandrySleepBeforeInitMS"));
  v.SkipSrcAndDstVersionsCheck = ctx.Bool("skipSrcAndDstVersionsCheck");
  v.FatalLogPath = ctx.String("fatalLogPath");
  v.VantorLiveMigrateID = ctx.String("vantorLiveMigrateID");
  v.VerifierNumInitialHashers = ctx.Int("verifierNumInitialHashers");
  v.VerifierMaxNumParallelWriters = ctx.Int("verifierMaxParallelWriters");
  v.VerifierNumWritersPerCollection = ctx.Int("verifierNumWritersPerCollection");
  v.VerifierWriteBatchSize = ctx.Int("verifierWriteBatchSize");
  v.SyncStartDelay = seconds(ctx.Int("syncStartDelay"));
  v.DispatcherCheckpointIntervalSecs = ctx.Int("dispatcherCheckpointIntervalSecs");
  v.DropMetadataInternalUseOnly = ctx.Bool("dropMetadataInternalUseOnly");
  v.VerifierVerbosity = ctx.String("verifierVerbosity");
  v.BaseMemoryRequirementGB = ctx.Int("baseMemoryRequirementGB");
  v.VerifierMemoryRateGBPerMillionDocs = ctx.Float64("verifierMemoryRateGBPerMillionDocs");
  // Must be assigned before the next field, which reads it. With persistence off the result is
  // true whatever the other flag says; with persistence on it is exactly that flag, so false
  // unless it was given.
  v.EnableVerifierPersistence = ctx.Bool("enableVerifierPersistence");
  // Without persistence the verifier always goes on to find the mismatching documents.
  v.ReportVerificationDocumentMismatches =
      !v.EnableVerifierPersistence || ctx.Bool("reportVerificationDocumentMismatches");
  v.EnableTTLIndexVerification = ctx.Bool("enableTTLIndexVerification");
  // The overlap checks leave these three sets without a common entry, and if one list is "*", the
  // other two are empty. Code that picks a presplitting method by set membership can thus match at
  // most one by the same entry.
  v.NssToSkipPresplitting =
      NamespaceSet(ctx.StringSlice("skipPresplittingAndPauseAfterInitializingCollections"));
  v.NssToUseTessitorSamplingForPresplitting =
      NamespaceSet(ctx.StringSlice("useTessitorSamplingForPresplitting"));
  v.NssToUseIndexSamplingForPresplitting =
      NamespaceSet(ctx.StringSlice("useIndexSamplingForPresplitting"));
  v.CopyInNaturalOrderClientTimeoutHours = ctx.Int("copyInNaturalOrderRetryClientTimeoutHours");
  v.RandomIdCorrelationCoefficient = ctx.Float64("randomIdCorrelationCoefficient");
  v.RandomIdChunkSize = ctx.Int("randomIdChunkSize");
  v.RandomIdNumChunks = ctx.Int("randomIdNumChunks");
  v.RandomIdSkip = ctx.Int("randomIdSkip");
  v.FatalErrorDelayBeforeExitSecs = ctx.Int("fatalErrorDelayBeforeExitSecs");
  v.NumParallelCollectionsDuringPartitionInitialization =
      ctx.Int("numParallelCollectionsDuringPartitionInitialization");
  // Giving the rate is what turns the limiter on. Without it all three fields keep their defaults,
  // and a collectionCopyBurstSizeMB given alone is not read. With a rate but no burst, the burst
  // is stored as 0, so a reader of the record must treat 0 as not set.
  if (ctx.IsSet("collectionCopyRateLimitMBPerSec")) {
    v.EnableCollectionCopyRateLimit = true;
    v.CollectionCopyRateLimitMBPerSec = ctx.Int("collectionCopyRateLimitMBPerSec");
    v.CollectionCopyBurstSizeMB = ctx.Int("collectionCopyBurstSizeMB");
  }
  v.PresplitNumChunks = ctx.Int("presplitNumChunks");
  v.PresplitDocsSampledPerChunk = ctx.Int("presplitDocsSampledPerChunk");
  v.DropDstCollInNaturalOrderPartitionCopyRetry =
      ctx.Bool("dropDstCollInNaturalOrderPartitionCopyRetry");
  v.DisableCommitChangeStreamMonitor = ctx.Bool("disableCommitChangeStreamMonitor");
  v.MaxHotDocCount = ctx.Int("maxHotDocCount");
  v.OplogSizeWarningThresholdHours = ctx.Float64("oplogSizeWarningThresholdHours");
  v.DisableOplogMonitor = ctx.Bool("disableOplogMonitor");
  v.DisableWriteBlocking = ctx.Bool("disableWriteBlocking");
  v.DisableIndexConflictCheckAtInitialization =
      ctx.Bool("disableIndexConflictCheckAtInitialization");
  v.EnableSearchIndexMigration = ctx.Bool("enableSearchIndexMigration");
  v.SkipClusterHostsCheckOnResume = ctx.Bool("skipClusterHostsCheckOnResume");
  v.DisableDSCClusterSizingCheck = ctx.Bool("disableDSCClusterSizingCheck");
  v.DisableDSCGuardrails = ctx.Bool("disableDSCGuardrails");
  v.EnableVantorInfiniteSupport = ctx.Bool("enableVantorInfiniteSupport");
  v.DisableClusterHealthTelemetry = ctx.Bool("disableClusterHealthTelemetry");
  v.ClusterHealthCooldownPeriod = ctx.Duration("clusterHealthAlertCooldownPeriod");
  // Keeps "not given" apart from "given as 12", the table's default: without this test the
  // optional would always hold a value and would always be logged.
  if (ctx.IsSet("numParallelCreateIndexBatches")) {
    v.NumParallelCreateIndexBatches = ctx.Int("numParallelCreateIndexBatches");
  }
  return v;
}

// Returns a snapshot by value, detached from the record. A 0 in the first four fields is their
// default, meaning no load level or override was given. Designated initializers must follow the
// declaration order of LoadArgs, so reordering that struct breaks the build here.
LoadArgs HiddenFlagValues::CLILoadArgs() const {
  return LoadArgs{
      .LoadLevel = LoadLevel,
      .NumParallelPartitions = NumParallelPartitions,
      .NumTotalInserters = NumTotalInserters,
      .NumEventApplierThreads = NumEventApplierThreads,
      .MaxSizeGiBForCCPhaseWritesThrottle1To3Cores = MaxSizeGiBForCCPhaseWritesThrottle1To3Cores,
      .MaxSizeGiBForCCPhaseWritesThrottle4Cores = MaxSizeGiBForCCPhaseWritesThrottle4Cores,
  };
}

// Fills each group completely before attaching it to the event. Several fields are not written at
// all, among them the load level and its overrides, the collection copy rate limit and
// EnableVantorInfiniteSupport, so a missing key does not prove that a flag had its default.
void HiddenFlagValues::MarshalEventObject(eventlog::Event& e) const {
  using base::FormatDuration;
  eventlog::Event copy = eventlog::Dict();
  copy.Int("docBufferMaxNumDocs", DocBufferMaxNumDocs)
      .Int("docBufferFlushBytes", DocBufferFlushBytes)
      .Int("numDocBuffersPerInserter", NumDocBuffersPerInserter)
      .Int("partitionCursorBatchSize", PartitionCursorBatchSize)
      .Int("partitionSizeInBytes", PartitionSizeInBytes)
      .Int("numParallelCollectionsDuringPartitionInitialization",
           NumParallelCollectionsDuringPartitionInitialization);
  e.Dict("collectionCopy", copy);

  eventlog::Event cea = eventlog::Dict();
  // NumCRUDChangeStreams is loaded at the time of logging, so a record logged after the change for
  // capped collections shows 1 and not the flag's value. Durations are written as formatted text,
  // which is why the flush interval's key drops the MS suffix.
  cea.Int("ceaMaxMemoryGB", CEAMaxMemoryGB)
      .Bool("enableCoalescing", EnableCoalescing)
      .Int("maxCRUDTransactionSize", MaxCRUDTransactionSize)
      .Str("crudEventBatchFlushInterval", FormatDuration(CRUDEventBatchFlushInterval))
      .Int("numCRUDChangeStreams", NumCRUDChangeStreams.Load());
  // The 5 repeats the default from the table and the header. If that default changes, this must
  // too, or a missing key would stand for the wrong interval.
  if (DispatcherCheckpointIntervalSecs != 5) {
    cea.Int("dispatcherCheckpointIntervalSecs", DispatcherCheckpointIntervalSecs);
  }
  e.Dict("cea", cea);

  eventlog::Event other = eventlog::Dict();
  other.Bool("acceptRemoteAPIRequest", AcceptRemoteAPIRequest)
      .Str("vantorLiveMigrateID", VantorLiveMigrateID);
  // Written only when true, so the key appears just in runs asked to drop the metadata.
  if (DropMetadataInternalUseOnly) other.Bool("dropMetadataInternalUseOnly", true);
  // The transaction limit is wrapped in seconds only to be formatted like the other durations.
  // reportVerificationDocumentMismatches is the derived value, so it can show true when the flag
  // was never given.
  other.Str("fatalLogPath", FatalLogPath)
      .Str("tandrySleepBeforeInitDuration", FormatDuration(TandrySleepBeforeInitDuration))
      .Str("orchestrator", Orchestrator)
      .Bool("disableCommitChangeStreamMonitor", DisableCommitChangeStreamMonitor)
      .Bool("enableTTLIndexVerification", EnableTTLIndexVerification)
      .Bool("enableVerifierPersistence", EnableVerifierPersistence)
      .Str("slowOperationWarningThreshold", FormatDuration(SlowOperationWarningThreshold))
      .Bool("skipSrcAndDstVersionsCheck", SkipSrcAndDstVersionsCheck)
      .Str("syncStartDelay", FormatDuration(SyncStartDelay))
      .Str("transactionLifetimeLimit",
           FormatDuration(std::chrono::seconds(TransactionLifetimeLimitSeconds)))
      .Bool("reportVerificationDocumentMismatches", ReportVerificationDocumentMismatches);
  // 0 is the default and means not given, so it is left out instead of being logged as a real
  // count. The write batch size follows the same rule.
  if (VerifierNumInitialHashers != 0) {
    other.Int("verifierNumInitialHashers", VerifierNumInitialHashers);
  }
  if (VerifierWriteBatchSize != 0) other.Int("verifierWriteBatchSize", VerifierWriteBatchSize);
  // Empty sets are left out; each of the three is tested separately, although a wildcard in one
  // implies that the others are empty.
  if (NssToSkipPresplitting.Len() > 0) {
    other.Str("nssToSkipPresplitting", NssToSkipPresplitting.String());
  }
  if (NssToUseTessitorSamplingForPresplitting.Len() > 0) {
    other.Str("nssToUseTessitorSamplingForPresplitting",
              NssToUseTessitorSamplingForPresplitting.String());
  }
  if (NssToUseIndexSamplingForPresplitting.Len() > 0) {
    other.Str("nssToUseIndexSamplingForPresplitting",
              NssToUseIndexSamplingForPresplitting.String());
  }
  other.Int("copyInNaturalOrderRetryClientTimeoutHours", CopyInNaturalOrderClientTimeoutHours)
      .Float64("randomIdCorrelationCoefficient", RandomIdCorrelationCoefficient)
      .Int("randomIdChunkSize", RandomIdChunkSize)
      .Int("randomIdNumChunks", RandomIdNumChunks)
      .Int("randomIdSkip", RandomIdSkip)
      .Int("maxHotDocCount", MaxHotDocCount)
      .Int("maxSizeGiBForCCPhaseWritesThrottle1To3Cores",
           MaxSizeGiBForCCPhaseWritesThrottle1To3Cores)
      .Int("maxSizeGiBForCCPhaseWritesThrottle4Cores", MaxSizeGiBForCCPhaseWritesThrottle4Cores)
      .Bool("disableOplogMonitor", DisableOplogMonitor)
      .Bool("disableWriteBlocking", DisableWriteBlocking)
      .Bool("disableIndexConflictCheckAtInitialization", DisableIndexConflictCheckAtInitialization)
      .Bool("enableSearchIndexMigration", EnableSearchIndexMigration)
      .Bool("skipClusterHostsCheckOnResume", SkipClusterHostsCheckOnResume)
      .Bool("disableDSCClusterSizingCheck", DisableDSCClusterSizingCheck)
      .Bool("disableDSCGuardrails", DisableDSCGuardrails)
      .Bool("disableClusterHealthTelemetry", DisableClusterHealthTelemetry)
      .Str("clusterHealthAlertCooldownPeriod", FormatDuration(ClusterHealthCooldownPeriod));
  // Present only if the flag was given, even if it was given as 12. The test is also needed
  // because dereferencing an empty optional is undefined behaviour.
  if (NumParallelCreateIndexBatches.has_value()) {
    other.Int("numParallelCreateIndexBatches", *NumParallelCreateIndexBatches);
  }
  e.Dict("other", other);
}

}  // namespace tandry::hiddenflags
