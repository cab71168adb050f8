// Start: from an idle instance to a running sync. The preparation connects and checks both
// clusters and fixes the start time without persisting anything but the statistics; the instance
// then becomes RUNNING in memory, and the election's write is the first to persist it. A refusal
// before that point leaves the instance idle and takes back the clients the request connected;
// any error after it ends the process, and a restart continues from what was persisted.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lastop/lastop.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/naturalscanfilter/filter.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/shardingoption/shardingoption.h"
#include "internal/tandry/start_checks.h"
#include "internal/tandry/start_options.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "internal/tandry/verifier_orchestration.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/quarroext/redact.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace api = webserver::api;
namespace smd = syncedmetadata;

namespace {

// Where the two messages about --id send the operator.
constexpr std::string_view kIDOptionDocs =
    "https://www.quarrodb.com/docs/tandry/reference/tandry-parameters/#id";
constexpr std::string_view kStartEndpointDocs =
    "https://www.quarrodb.com/docs/tandry/reference/api/start/";

using internal_tandry::APIError;

// The persisted form of a filter: its own BSON document.
std::optional<quarro::bson::Raw> ToRaw(base::Result<std::vector<uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  return quarro::bson::Raw{quarro::bson::SharedBytes(std::move(*bytes))};
}

// Copies the request's entries in their order, with each key item as a document of its own, for
// the global state to keep beside the parsed ShardingData. An absent option or entry list gives an
// empty result. Nothing is checked here: the caller runs after checkShardsAndGetShardingData has
// accepted the option.
std::vector<globalstate::ShardingEntry> ShardingEntriesAsGiven(const api::StartRequest& request) {
  std::vector<globalstate::ShardingEntry> out;
  if (!request.Sharding || !request.Sharding->ShardingEntries) return out;
  for (const api::ShardingEntry& e : *request.Sharding->ShardingEntries) {
    globalstate::ShardingEntry entry;
    entry.Database = e.Database;
    entry.Collection = e.Collection;
    for (const quarro::bson::M& field : e.ShardCollection.Key) {
      quarro::bson::D d;
      // A map yields its fields sorted by name. An accepted key item has exactly one field, so no
      // order the user gave is lost.
      for (const auto& [k, v] : field) d.push_back({k, v});
      entry.ShardCollection.Key.push_back(std::move(d));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The codes a server gives a pattern or options it cannot compile in an expression: the pattern,
// and an unknown option letter.
constexpr quarrogo::quarroext::ErrorCode kInvalidRegexExpression{51111};
constexpr quarrogo::quarroext::ErrorCode kInvalidRegexOptions{51108};

// Makes the source compile every pattern of the filter: one aggregation over one document that
// evaluates each pattern on an empty text. The filter's fragments hand patterns to the server
// as they were typed, so without this a typo would first fail a catalog read or a change stream
// deep inside the sync. A refused pattern is the request's fault and is answered InvalidInput
// with the source's message; any other failure (a server without $documents) is logged and the
// check passes, as the filter's other compatibility check does.
LabeledError CheckFilterPatternsOnSource(const tdcontext::C& ctx, const retry::Settings& settings,
                                         const util::dbtypes::SourceClient& src,
                                         const namespacefilter::Filter& filter) {
  // Without a stage there is nothing to send, and the filter passes without a call to the source.
  std::optional<quarro::bson::D> stage = filter.CreatePatternCheckStage();
  if (!stage) return nullptr;
  // $documents supplies the single empty document, so the aggregation reads no collection.
  const quarro::bson::A pipeline{
      quarro::bson::D{{"$documents", quarro::bson::A{quarro::bson::D{}}}}, std::move(*stage)};
  LabeledError err = retry::New(settings)
                         .WithClientTypeLogField(quarrogo::clienttype::Source)
                         .RunForTransientErrorsOnly(
                             ctx, "Checking the namespace filter's patterns on the source cluster.",
                             [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                               auto [cursor, aerr] = src.Database("admin").Aggregate(
                                   c, base::reflect::Value::OfConst(pipeline));
                               // Handing the error back to the retryer lets it repeat the
                               // aggregation on a transient failure; a refused pattern comes out
                               // as err below.
                               if (aerr) return aerr;
                               // Only success or failure matters, so the result is not read and
                               // the cursor is closed at once.
                               if (cursor) (void)cursor->Close(c);
                               return nullptr;
                             });
  if (!err) return nullptr;
  const base::Error cause = err.ToError();
  // Only these two codes blame the request. An error without them, including one the retryer gave
  // up on, ends in the warning below and does not stop the start.
  if (quarrogo::quarroext::ErrorHasAnyCode(cause,
                                           {kInvalidRegexExpression, kInvalidRegexOptions})) {
    // The server's own message is preferred because the full error text also carries whatever was
    // wrapped around it.
    const auto* server = base::As<quarro::CommandError>(cause);
    return APIError(base::MakeError<InvalidInputError>(InvalidInputError::Refused{
        "the source cluster refused a pattern of the namespace filter: " +
        (server != nullptr ? server->Message() : cause.Message())}));
  }
  ctx.GetLogger().Warn().Err(err).Msg(
      "Could not check the namespace filter's patterns on the source cluster; continuing.");
  return nullptr;
}

// The first error kind the REST layer answers by name along err's chain, or null.
const api::WebAPIError* NamedKind(const base::Error& err) {
  return base::As<api::WebAPIError>(err);
}

}  // namespace

// Runs in two halves around transitionToRunningState. Before it, an error is a refusal: the
// instance stays idle and clients connected by this call are dropped. After it, an error must not
// be a named kind that is non-fatal, and nothing is disconnected. The request is taken by value
// because the default steps in between change it, and the later steps must see the changed copy.
LabeledError Tandry::Start(const tdcontext::C& ctx, api::StartRequest request) {
  {
    // The request should name clusters, not carry connection strings or secrets; should an
    // operator's mistake put one in, the line shows it redacted, read from the decoded values.
    // The request's own keys name no secret and are shown as they are (a shard key's fields
    // are the user's names). A request too long to read on one line (thousands of namespaces)
    // is shown cut, as text, with its whole length.
    namespace quarroext = quarrogo::quarroext;
    auto text = quarro::bson::MarshalExtJSON(request, false, false);
    std::optional<std::string> redacted;
    if (text) redacted = quarroext::RedactSecretsInJSON(*text, &api::StartRequestKnownKeys());
    // When either the marshalling or the redaction fails, the line shows null; the unredacted text
    // is never logged in its place.
    const std::string parameters = redacted ? std::move(*redacted) : "null";
    shared::logger::Event line = ctx.GetLogger().Info();
    // RawJSON needs a complete JSON value. A cut text is no longer one, so the long form goes in
    // as a string.
    if (parameters.size() <= quarroext::kMaxLoggedTextBytes) {
      line.RawJSON("parameters", parameters);
    } else {
      line.Str("parameters", quarroext::CutForLog(parameters))
          .Uint64("parametersBytes", parameters.size());
    }
    line.Msg("Start handler called.");
  }
  // Read before prepareStart, which creates the clients. Read afterwards, it could not tell
  // clients this request connected from ones that were there already, and a refusal might drop the
  // latter.
  const bool had_clients = srcClient_ != nullptr || dstClient_ != nullptr;
  // Starts as a copy of ctx; prepareStart replaces it with a context that carries the version
  // flags. The steps from here on use next, not ctx.
  tdcontext::C next = ctx;
  StartOptions opts;
  if (LabeledError err = prepareStart(ctx, request, &next, &opts)) {
    // A refused start takes back what it connected, so that repeated refusals leave no
    // monitors, pools or threads behind; the next start connects afresh.
    if (!had_clients) disconnectAllClients(ctx);
    return err;
  }
  // These steps get the request by pointer and may fill in settings it left open. They have to
  // precede executeStart, which copies BuildIndexes, DetectRandomId and the verification mode into
  // the global state.
  maybeEnableVerificationByDefault(next, &request);
  maybeBuildIndexesAfterDataCopyByDefault(next, &request);
  maybeDetectRandomId(next, &request);
  const writeblocking::Mode mode = WriteBlockingMode(next, request);
  // The last check that can still refuse. It precedes the transition so that a missing permission
  // leaves the instance idle, as a refusal in prepareStart does.
  if (LabeledError err = maybeCheckWriteBlockingPermissions(next, mode)) {
    if (!had_clients) disconnectAllClients(ctx);
    return err;
  }

  // From here on no error path goes back to IDLE.
  transitionToRunningState(next, request);
  LabeledError err = executeStart(next, opts, mode, request);
  if (!err) {
    maybeEmitSrcWritesBlockedWarningOnStdout(next);
    return nullptr;
  }
  // An error with no named kind passes the assertion. A named one must be fatal: a
  // ShardingOptionParsingError, whose Fatal() is false, would trip it if executeStart returned
  // one.
  const api::WebAPIError* kind = NamedKind(err);
  invariant::Assert(&next, kind == nullptr || kind->Fatal(),
                    "error after transitioning tandry to RUNNING state has to be fatal");
  return err;
}

// Disconnects while the pointers are still set, then clears them. The null srcClient_ and
// dstClient_ are what make had_clients false in the next Start, and the source's topology cache
// goes with the clients.
void Tandry::disconnectAllClients(const tdcontext::C& ctx) {
  DisconnectSrcClients(ctx);
  DisconnectDstClients(ctx);
  srcClient_ = longTimeoutSrcClient_ = extraLongTimeoutSrcClient_ = nullptr;
  dstClient_ = longTimeoutDstClient_ = extraLongTimeoutDstClient_ = nullptr;
  srcTopologyCache_ = nullptr;
}

// Sets the state and the direction in a single write call, so a reader of the resume data does not
// find one without the other. It dereferences the resume data and relies on prepareStart having
// created it.
void Tandry::transitionToRunningState(const tdcontext::C& ctx, const api::StartRequest& request) {
  syncedMetaData_->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
    rd->TransitionState(&ctx, resumedata::StateRunning);
    rd->DirectionMapping = {request.Source, request.Destination};
  });
}

// Orders the checks from cheap to costly: the instance's state, settings and the request itself,
// then the connections, then what needs answers from the clusters. It fills opts step by step and
// next_ctx once the version flags exist, so both are complete only when it returns null; after a
// refusal the caller must not use them.
LabeledError Tandry::prepareStart(const tdcontext::C& ctx, const api::StartRequest& request,
                                  tdcontext::C* next_ctx, StartOptions* opts) {
  if (!isInitialized_.load()) return APIError(base::MakeError<StartWhileInitializingError>());

  // An instance that has never run has no resume data yet: it is IDLE.
  bool has_resume_data = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        has_resume_data = rd != nullptr;
      });
  if (!has_resume_data) {
    // Must come before the transition check, which dereferences the resume data. It also stays in
    // place after a refusal, so a later attempt finds it and skips this step.
    syncedMetaData_->ReplaceResumedata(std::make_shared<resumedata::ResumeData>(
        resumedata::NewResumeData(instanceID(), ctx.HiddenFlags()->NumCRUDChangeStreams)));
  }
  LabeledError transition;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        transition = rd->ValidateStateTransition(resumedata::StateIdle, resumedata::StateRunning);
      });
  if (transition) return transition;

  // Changes the shared load settings, so it runs before the log line that prints them.
  if (LabeledError err =
          LoadSettings->SetIgnorePreExistingData(request.PreExistingDestinationData)) {
    return lbl::Wrapf(err, "load settings for level %v are not valid", LoadSettings->LoadLevel());
  }
  ctx.GetLogger()
      .Info()
      .Int("loadLevel", LoadSettings->LoadLevel())
      .EmbedObject(*LoadSettings)
      .Msg(base::Sprintf("Using load level %v.", LoadSettings->LoadLevel()));

  auto [uris, perr] = performPreConnectChecks(ctx, request);
  if (perr) return perr;
  retry::Settings connect_settings;
  // Connecting gets its own retry limits of 10 seconds instead of those in retrySettings_, so that
  // a cluster that cannot be reached is answered to the operator instead of being retried under
  // the general settings.
  connect_settings.RetryDurationLimit = std::chrono::seconds(10);
  connect_settings.LongRetryDurationLimit = std::chrono::seconds(10);
  connect_settings.RetryRandomly = false;
  connect_settings.useQuickRetryingForTest = retrySettings_.useQuickRetryingForTest;
  if (LabeledError err = createClientsAndConnectToClusters(ctx, connect_settings, uris.first,
                                                           uris.second, instanceID())) {
    // Gives the connection failure a named kind the REST layer can answer, with the original error
    // kept as its cause.
    return APIError(base::MakeError<ClusterValidationError>("", err.ToError()));
  }
  if (LabeledError err = checkStartRequestAfterConnect(ctx, request)) return err;
  if (LabeledError err = validateTandryId(ctx)) return err;

  opts->telemInfo.clients = reportClientInfoInLog(ctx, srcClient_->GetVersion().String(),
                                                  dstClient_->GetVersion().String());
  opts->telemInfo.srcAuth = srcAuthInfo_;
  opts->telemInfo.dstAuth = dstAuthInfo_;
  if (request.PreExistingDestinationData) {
    ctx.GetLogger().Info().Msg(base::Sprintf(
        "ATTENTION! Data migration to a non-empty cluster is allowed with the "
        "preExistingDestinationData set to true in the request to start migration. This feature is "
        "currently in preview. Please see %s for important requirements and limitations.",
        kStartEndpointDocs));
  }

  // Taken before the catalog is examined. The same timestamp goes to the unused-entry,
  // index-version and disk-space checks, to the statistics and, through opts, to the global state
  // as the start of the change streams.
  auto [start_at_ts, terr] = getInitialStartTimestamp(ctx);
  if (terr) return terr;
  opts->startAtTs = start_at_ts;

  // A null filter without an error means that nothing is filtered; the checks below then receive a
  // null pointer.
  auto [filter, ferr] = createAndValidateNamespaceFilter(ctx, request);
  if (ferr) return ferr;
  opts->namespaceFilter = filter;

  auto [natural, nerr] = naturalscanfilter::NewFilter(request);
  if (nerr) return lbl::Wrap(nerr, "failed to create copyInNaturalOrderFilte from start request");
  opts->copyInNaturalOrderFilter = std::move(natural);

  // Needs the source's version, so it can only follow the connection. The calls below take c,
  // which carries the flags.
  const tdcontext::C c = createAndSetVersionFlags(ctx);
  *next_ctx = c;

  ShardLayout layout;
  if (LabeledError err = checkShardsAndGetShardingData(c, request, &layout)) return err;
  opts->shardingData = layout.shardingData;
  opts->srcShards = layout.srcShards;
  opts->dstShards = layout.dstShards;

  // Tells whether a sync is already recorded on the destination. The answer relaxes the check for
  // existing collections and later decides between coordinator and follower.
  auto [gs, gerr] = globalstate::GetPersistedGlobalState(c, retrySettings_, dstClient_);
  if (gerr) return gerr;
  opts->gs = std::move(gs);
  // Points into opts->gs, so that optional must not be reassigned while the checks below use it.
  const globalstate::GlobalState* persisted = opts->gs ? &*opts->gs : nullptr;

  if (LabeledError err = checkForDestinationCollections(c, persisted, filter.get(), request)) {
    return err;
  }
  // Only a replica set going to a sharded cluster has sharding data. With
  // ignoreUnusedShardingEntries set, entries without a source collection are accepted and the
  // source's catalog is not listed for them.
  if (layout.rsToSc && layout.shardingData && !layout.shardingData->IgnoreUnusedShardingEntries) {
    if (LabeledError err =
            CheckUnusedShardingEntries(c, *layout.shardingData, start_at_ts, filter.get())) {
      return err;
    }
  }
  if (request.Reversible) {
    if (LabeledError err = checkIndexVersion(c, start_at_ts, filter.get())) return err;
  }
  if (LabeledError err =
          checkSufficientDestinationDiskSpace(c, persisted, start_at_ts, filter.get(), request)) {
    return err;
  }

  // The in-memory timestamps are set first because PersistLastAppliedTs stores them. This block
  // stays behind the checks above since it writes to the destination: a refusal before it leaves
  // no statistics there, and the search for existing collections has already run.
  Stats->InitLastAppliedCrudTs(c.HiddenFlags()->NumCRUDChangeStreams, start_at_ts);
  Stats->SetLastAppliedDDLTs(c, start_at_ts);
  if (LabeledError err = Stats->CreateStatsColl(c, *dstClient_)) return err;
  if (LabeledError err = Stats->PersistLastAppliedTs(c, instanceID(), *dstClient_)) return err;
  return nullptr;
}

// Returns the source's connection string first and the destination's second, the order
// createClientsAndConnectToClusters is given them in. The request is checked before its names are
// resolved; on an error both strings are empty.
std::pair<std::pair<std::string, std::string>, LabeledError> Tandry::performPreConnectChecks(
    const tdcontext::C& ctx, const api::StartRequest& request) {
  if (LabeledError err = checkStartRequest(ctx, request)) return {{}, err};
  auto [src, serr] = getURIWithIdentifier(request.Source);
  if (serr) return {{}, serr};
  auto [dst, derr] = getURIWithIdentifier(request.Destination);
  if (derr) return {{}, derr};
  return {{std::move(src), std::move(dst)}, nullptr};
}

// Applies only when several replicators share the sync: each one's ID must then equal the ID of a
// source shard, compared exactly. A replica set has no shard IDs to match, so it is refused before
// the list is fetched.
LabeledError Tandry::validateTandryId(const tdcontext::C& ctx) {
  if (!Options.IsMultipleReplicatorConfiguration) return nullptr;
  auto [sharded, err] = util::topologyutil::IsShardedCluster(ctx, retrySettings_, srcClient_);
  if (err) return err;
  if (!sharded) {
    return lbl::LabeledErrorBuilder(
               base::Sprintf("No shards were found on the source clusters. The --id flag cannot be "
                             "used if the source cluster is a replica set.Please refer to the "
                             "documentation at %s",
                             kIDOptionDocs))
        .WithLabels(lbl::kInvalidSourceMetadata)
        .Build();
  }
  auto [ids, ierr] = util::sharding::GetShardIDs(ctx, srcClient_, retrySettings_);
  if (ierr) return ierr;
  for (const std::string& id : ids) {
    if (id == Options.ID) return nullptr;
  }
  return lbl::Newf(
      "No shard found with the specified Tandry id '%s' on the source cluster.Please refer to the "
      "documentation at %s",
      Options.ID, kIDOptionDocs);
}

// Returns one of three results: a filter, an error, or neither when the request's two lists
// produce no filter. The patterns are tried on the source before the size check.
std::pair<std::shared_ptr<namespacefilter::Filter>, LabeledError>
Tandry::createAndValidateNamespaceFilter(const tdcontext::C& ctx,
                                         const api::StartRequest& request) {
  auto [filter, err] =
      namespacefilter::NewFilter(request.IncludeNamespaces, request.ExcludeNamespaces);
  if (err) return {nullptr, err};
  if (!filter) return {nullptr, nullptr};
  if (LabeledError perr = CheckFilterPatternsOnSource(ctx, retrySettings_, *srcClient_, *filter)) {
    return {nullptr, perr};
  }
  // Built only to measure it against the size limit and dropped on return; what the caller gets is
  // the namespace filter itself.
  std::optional<cea::ChangeStreamFilter> stream_filter =
      cea::NewChangeStreamFilter(retrySettings_, filter);
  if (LabeledError serr = cea::CheckSizeLimit(stream_filter ? &*stream_filter : nullptr, ctx,
                                              *srcClient_, filter)) {
    return {nullptr, serr};
  }
  return {filter, nullptr};
}

// Stores the flags in the member and also returns a context holding them. The given ctx is not
// changed, so the caller must go on with the returned one. Only the source's version counts.
tdcontext::C Tandry::createAndSetVersionFlags(const tdcontext::C& ctx) {
  versionFlags_ = versionflags::CreateGlobalVersionFlags(srcClient_->GetVersion());
  return ctx.WithVersionFlags(versionFlags_);
}

// Compares the two shard counts, where 0 stands for a replica set, and holds the sharding option
// against them. 0 to 3 needs the option, and 3 to 0 is refused. 2 to 3 and 0 to 0 pass without the
// option and are refused with it. On an error, out may be partly filled.
LabeledError Tandry::checkShardsAndGetShardingData(const tdcontext::C& ctx,
                                                   const api::StartRequest& request,
                                                   ShardLayout* out) {
  auto [src_shards, serr] = GetShardCount(ctx, srcClient_);
  if (serr) return lbl::Wrap(serr, "failed to get shard count from source cluster");
  auto [dst_shards, derr] = GetShardCount(ctx, dstClient_);
  if (derr) return lbl::Wrap(derr, "failed to get shard count from destination cluster");
  out->srcShards = src_shards;
  out->dstShards = dst_shards;
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Number of shards on source: %d. Number of shards on destination: %d",
                    src_shards, dst_shards));
  // Comes before the topology checks, so a reversible request from 2 shards to 0 gets this answer.
  // Equal counts pass, including 0 and 0.
  if (request.Reversible && src_shards != dst_shards) {
    return APIError(base::MakeError<InvalidRsToScOptionsError>(
        "Reversible can only be enabled if the source and destination clusters have the same "
        "number of shards"));
  }
  if (src_shards > 0 && dst_shards == 0) {
    return APIError(base::MakeError<UnsupportedClusterTopologiesError>(
        "Sharded Cluster to Replica Set migration is not supported"));
  }
  // From here on the source is either a replica set or going to a sharded destination, and rsToSc
  // alone decides whether the option is required or forbidden.
  out->rsToSc = src_shards == 0 && dst_shards > 0;
  if (request.Sharding) {
    // Entries are expected to be present whenever the option is, even if the list is empty;
    // ShardingEntriesAsGiven would quietly turn an absent list into no entries.
    invariant::Assert(&ctx, request.Sharding->ShardingEntries.has_value(),
                      "sharding.ShardingEntries should never be null");
    if (!out->rsToSc) {
      return APIError(base::MakeError<InvalidRsToScOptionsError>(
          "`sharding` option can only be provided for Replica Set to Sharded Cluster migration"));
    }
    // Parsed after the topology check, so a faulty key in an option that does not belong there is
    // answered with the topology message.
    auto data = shardingoption::ValidateAndParseSharding(*request.Sharding);
    if (!data) return data.error();
    out->shardingData = std::move(*data);
    return nullptr;
  }
  if (out->rsToSc) {
    return APIError(base::MakeError<InvalidRsToScOptionsError>(
        "Must provide `sharding` option for Replica Set to Sharded Cluster migration"));
  }
  return nullptr;
}

// Asks the source for its last operation time through the general Retryer. On an error the
// returned timestamp is only a default value and must not be used.
std::pair<quarro::bson::Timestamp, LabeledError> Tandry::getInitialStartTimestamp(
    const tdcontext::C& ctx) {
  auto [ts, err] = lastop::GetLastOpTimeAndSyncShardClusterTime(
      ctx, srcClient_, std::nullopt, true, "getInitialStartTimestamp", Retryer());
  if (err) return {{}, err};
  ctx.GetLogger().Debug().Timestamp("startAtTs", ts).Msg("Initial startAtTs fetched");
  return {ts, nullptr};
}

// Refuses a destination that already holds namespaces, with three ways past it. A recorded global
// state means a sync has begun and may have created them; "dropAllNamespaces" accepts them; and
// preExistingDestinationData narrows the check to namespaces the filter lets through, leaving out
// views.
LabeledError Tandry::checkForDestinationCollections(const tdcontext::C& ctx,
                                                    const globalstate::GlobalState* gs,
                                                    const namespacefilter::Filter* filter,
                                                    const api::StartRequest& request) {
  if (gs != nullptr) return nullptr;
  if (request.DestinationDataHandling && *request.DestinationDataHandling == "dropAllNamespaces") {
    return nullptr;
  }
  const bool pre_existing = request.PreExistingDestinationData;
  // Without preExistingDestinationData the filter is withheld, so a namespace outside the planned
  // sync also counts as found.
  auto [specs, err] = listcatalogspec::GetAdminListCatalogResults(
      ctx, retrySettings_, *dstClient_, std::nullopt, pre_existing ? filter : nullptr);
  if (err) return lbl::Wrap(err, "failed to get pre-existing destination namespaces");
  std::vector<std::string> found;
  for (const listcatalogspec::SpecPtr& spec : specs) {
    // A view is passed over only when existing data is allowed; otherwise it makes the destination
    // non-empty like a collection does.
    if (pre_existing && spec->Type == "view") continue;
    found.push_back(spec->Ns);
  }
  if (found.empty()) return nullptr;
  // The first kind only says that the destination is not empty. The second carries the conflicting
  // names, which matter once existing data is allowed and only some of it is in the way.
  if (!pre_existing) return APIError(base::MakeError<NonEmptyDestinationClusterError>());
  return APIError(base::MakeError<NamespaceConflictError>(std::move(found)));
}

// Starts from all the sharding entries and crosses off those with a matching source collection;
// what remains is unused. With entries for db.a and db.b and only db.a on the source, the message
// lists [db.b].
LabeledError Tandry::CheckUnusedShardingEntries(const tdcontext::C& ctx,
                                                const globalstate::ShardingData& data,
                                                const quarro::bson::Timestamp& start_at_ts,
                                                const namespacefilter::Filter* filter) {
  util::sharding::SpecChecker checker = util::sharding::NewSpecChecker(data.ShardingEntries);
  // The listing is filtered, so an entry for a collection the filter excludes also counts as
  // unused. That is why the message names includeNamespaces as a possible cause.
  auto [dbs, specs, err] =
      listcatalogspec::GetDBNamesAndSpecs(ctx, retrySettings_, *srcClient_, start_at_ts, filter);
  if (err) return err;
  for (const auto& [db, list] : specs) {
    for (const listcatalogspec::SpecPtr& spec : list) {
      // A view or another non-collection type under the same name does not use up an entry.
      if (spec->Type == "collection") checker.Remove(db, spec->CollName);
    }
  }
  std::vector<std::string> remaining = checker.GetNamespaces();
  if (remaining.empty()) return nullptr;
  std::string list = "[";
  for (size_t i = 0; i < remaining.size(); ++i) {
    if (i > 0) list += " ";
    list += remaining[i];
  }
  list += "]";
  return APIError(base::MakeError<InvalidRsToScOptionsError>(base::Sprintf(
      "{\"ignoreUnusedShardingEntries\": false} was specified but we found unused entries: %s. "
      "Please fix \"sharding\" or \"includeNamespaces\" in /start and re-run /start.",
      list)));
}

// preExistingDestinationData is looked at first, so it wins if both options are given. No value
// means that neither was asked for.
std::optional<std::string> Tandry::decideDestDataHandlingAtStart(const api::StartRequest& request) {
  if (request.PreExistingDestinationData) return "ignorePreExistingNamespaces";
  if (request.DestinationDataHandling && *request.DestinationDataHandling == "dropAllNamespaces") {
    return "dropAllNamespaces";
  }
  return std::nullopt;
}

// Runs the steps that need a RUNNING instance. The role comes first, since it puts the global
// state in place; balancers and the verifier are settled before the replication routines launch;
// telemetry comes last because it needs the session's identifier. An error at any step returns at
// once, without undoing the earlier ones.
LabeledError Tandry::executeStart(const tdcontext::C& ctx, const StartOptions& opts,
                                  const writeblocking::Mode& mode,
                                  const api::StartRequest& request) {
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        invariant::Assert(&ctx, rd != nullptr && rd->CurrentState == resumedata::StateRunning,
                          "tandry state has to be RUNNING");
      });
  if (LabeledError err = becomeCoordinatorOrFollower(ctx, opts, mode, request)) return err;
  if (LabeledError err = maybeDisableBalancers(
          ctx, opts.namespaceFilter.get(), request.PreExistingDestinationData, opts.startAtTs)) {
    return err;
  }
  if (LabeledError err = EnsureNoBalancingWindowsConfigured(ctx)) return err;
  if (LabeledError err = maybePrepareVerifierAtStart(ctx, request, opts.namespaceFilter.get())) {
    return err;
  }
  // Follows the balancer and verifier steps, so an error in those returns before replication has
  // begun.
  launchReplicationRoutines(ctx);

  quarrogo::uuid::UUID session;
  // Read back from the global state instead of being passed along, so a follower reports the
  // session it adopted and not one of its own.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) session = gs->SessionUUID;
      });
  // An error injected at this failpoint ends the start after replication has been launched; the
  // one named "Started" does so after the event is sent.
  if (base::Error err = ctx.TriggerFailpoint("UpdateMigrationPropertiesDuringStart")) {
    return lbl::NewFromError(err);
  }
  telemetry_->UpdateMigrationProperties(SrcClusterID.Hex(), DstClusterID.Hex(), session.String());
  tdotel::SetOTelGlobalAttributes(session.String(), instanceID());
  sendStartedEvent(ctx, opts, request);
  if (base::Error err = ctx.TriggerFailpoint("Started")) return lbl::NewFromError(err);
  return nullptr;
}

// A global state found during preparation makes this instance a follower, which adopts it.
// Otherwise the instance builds the options for a new one from the request and the prepared
// values, and initializes it. Only the follower path depends on the multiple-replicator setting.
LabeledError Tandry::becomeCoordinatorOrFollower(const tdcontext::C& ctx, const StartOptions& opts,
                                                 const writeblocking::Mode& mode,
                                                 const api::StartRequest& request) {
  if (opts.gs) {
    // With a single replicator nobody else should have recorded a state, so finding one is an
    // error and not something to join.
    if (!Options.IsMultipleReplicatorConfiguration) return ErrGlobalStateHasUnexpectedCoordinator();
    // The follower's in-memory state becomes a copy of the persisted one before
    // adoptGlobalStateAsFollower is called.
    syncedMetaData_->ReplaceGlobalState(std::make_shared<globalstate::GlobalState>(*opts.gs));
    return adoptGlobalStateAsFollower(ctx, *opts.gs, request.Reversible, mode, /*set_phase=*/true);
  }
  globalstate::Options o;
  o.ChangeStreamStartAtTs = opts.startAtTs;
  o.Reversible = request.Reversible;
  o.WriteBlockingMode = mode.value;
  o.ShardingData = opts.shardingData;
  // Kept beside the parsed ShardingData, which is grouped by database and collection and no longer
  // shows the order of the request's entries.
  o.StartRequestShardingEntries = ShardingEntriesAsGiven(request);
  if (opts.namespaceFilter) o.NamespaceFilter = ToRaw(opts.namespaceFilter->MarshalBSON());
  if (opts.copyInNaturalOrderFilter) {
    o.CopyInNaturalOrderFilter = ToRaw(opts.copyInNaturalOrderFilter->MarshalBSON());
  }
  o.DetectRandomId = request.DetectRandomId.value_or(false);
  o.BuildIndexes = request.BuildIndexes;
  o.DestinationDataHandling = decideDestDataHandlingAtStart(request);
  // A new identifier for each newly initialized sync. Followers do not get here and use the one in
  // the state they adopted.
  o.SessionUUID = quarrogo::uuid::UUID::New();
  o.SourceClusterID = SrcClusterID;
  o.DestinationClusterID = DstClusterID;
  // Goes through the redaction because a connection string can hold a user name and password, and
  // this value is part of the global state.
  o.Cluster0Hosts = RedactConnString(Options.Cluster0);
  o.Cluster1Hosts = RedactConnString(Options.Cluster1);
  o.VerificationMode = getModeFromVerificationStartOptions(request.Verification);
  if (LabeledError err = InitializeGlobalStateAndResumeData(ctx, std::move(o))) return err;
  // Set only once the initialization has succeeded, and only by the instance that created the
  // global state; it holds the redacted form of the request.
  StartRequestForTelemetry = request.RedactedStartRequestForTelemetry();
  return nullptr;
}

}  // namespace tandry
