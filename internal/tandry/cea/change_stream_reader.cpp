/*
 * Reads a change stream from the source and queues its events for the dispatcher until the commit
 * time is reached. Run retries attempt, which opens a stream and iterates it; when the server
 * reports a size limit, runReducedMode reads a limited number of events with their large fields
 * hidden. A reopened stream continues from changeStreamResumeToken_, which moves on only once the
 * payloads before it are queued. Event bytes are charged to the shared memory limiter before
 * queuing, and are given back here only for events that do not reach the queue.
 */
#include "internal/tandry/cea/change_stream_reader.h"

#include <utility>

#include "base/format.h"
#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/collmetadata/namespace.h"
#include "internal/tandry/eventutil/event_fields.h"
#include "internal/tandry/eventutil/split_events.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/tdcontext/timed_operation.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/builder.h"
#include "shared/marshalable/marshalable.h"
#include "shared/tderror/tderror.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::resumetoken::ResumeToken;
using quarrogo::resumetoken::TimestampText;
using versionflags::GlobalVersionFlag;
using versionflags::PerClientVersionFlag;

namespace {

// A quota at or past this doubles to the largest 32-bit value instead of overflowing.
constexpr int32_t kQuotaSaturationPoint = 1073741823;
constexpr int32_t kMaxQuota = 2147483647;

// An equal time counts as reached, so an event stamped exactly with the commit time is not
// dispatched.
bool AtOrAfter(const bson::Timestamp& t, const bson::Timestamp& limit) { return !t.Before(limit); }

// "{T I}", the plain form of a timestamp.
std::string PlainTimestamp(const bson::Timestamp& ts) {
  return base::Sprintf("{%d %d}", ts.T, ts.I);
}

// The fields of a change stream filter as one record, or <nil> without one.
std::string FilterFields(const ChangeStreamFilter* filter) {
  if (filter == nullptr) return "<nil>";
  return base::Sprintf("{Filter:%s}", filter->Filter.String());
}

// [`a` `b`]
std::string BackQuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += "`" + items[i] + "`";
  }
  return out + "]";
}

// The shard map of the global state: {id: {cluster: [shards]}}.
std::string ShardMapText(const globalstate::TandryIDToShardMap& m) {
  // With one id, one cluster and two shards the text is {tandryIDToShardMap: map[a:map[src:[s0
  // s1]]]}.
  std::string out = "{tandryIDToShardMap: map[";
  bool first_id = true;
  for (const auto& [id, clusters] : m) {
    if (!first_id) out += " ";
    first_id = false;
    out += id + ":map[";
    bool first_cluster = true;
    for (const auto& [cluster, shards] : clusters) {
      if (!first_cluster) out += " ";
      first_cluster = false;
      out += cluster + ":[";
      for (size_t i = 0; i < shards.size(); ++i) out += (i > 0 ? " " : "") + shards[i];
      out += "]";
    }
    out += "]";
  }
  return out + "]}";
}

// The result is a copy, so it has to be built again after the pipeline changes.
bson::A StagesOf(const Pipeline& p) {
  bson::A stages;
  stages.reserve(p.size());
  for (const bson::D& stage : p) stages.push_back(bson::Value(stage));
  return stages;
}

}  // namespace

// What one iteration of a stream holds beside the reader: the payloads built since the last
// hand-over and what they charged, and the counts the batch metrics are recorded from. Events of
// one local batch are handed over together; nothing is held across a getMore, across a wait on
// the memory limiter, or past the end of the iteration.
struct ChangeStreamReader::Iteration {
  std::vector<ReaderToDispatcherPtr> pending;
  // The stream's position after the last pass whose payloads are still pending: it becomes the
  // reader's token once they are queued, so a reopened stream never skips an event not handed on.
  std::optional<ResumeToken> deferredToken;
  // The recorded fields hold the totals at the last metrics report; subtracting them from the
  // running totals gives what is still to be reported.
  int64_t dispatched = 0;
  int64_t recordedDispatched = 0;
  int64_t bytesTaken = 0;
  int64_t bytesRecorded = 0;
};

// A CRUD reader without a partition filter is numbered 0 in its name, which begins its log lines
// and many of its errors.
ChangeStreamReader::ChangeStreamReader(const tdcontext::C& ctx, ChangeStreamReaderParams params)
    : p_(std::move(params)),
      name_(p_.forDDL ? std::string("Change Stream Reader (DDL)")
                      : base::Sprintf(
                            "Change Stream Reader %d (CRUD)",
                            p_.crudPartitionFilterOpt ? p_.crudPartitionFilterOpt->ReaderID : 0)),
      eventsReadCounter_(
          tdotel::Int64Counter(ctx.GetLogger(), "tandry_cea_change_stream_reader_events_read")),
      eventBytesReadCounter_(
          tdotel::Int64Counter(ctx.GetLogger(), "tandry_cea_change_stream_reader_bytes_read")),
      batchSizeHist_(tdotel::Int64Histogram(
          ctx.GetLogger(), "tandry_cea_change_stream_reader_batch_size",
          {.description = "The number of events returned by a single change stream getMore",
           .bucket_boundaries = {1, 10, 50, 100, 200, 300, 400, 450, 500, 5000}})) {}

ChangeStreamReader::~ChangeStreamReader() = default;

LabeledError ChangeStreamReader::Run(const tdcontext::C& ctx, const ChangeStreamFilter* filter,
                                     std::shared_ptr<const namespacefilter::Filter> ns_filter,
                                     bson::Timestamp start_at, ResumeToken token) {
  ctx.GetLogger().Info().Msg(base::Sprintf("%s is starting.", name_));
  // Closes the queue on every way out of Run, so that the consuming side learns that nothing more
  // will come. It stands outside the retry loop: a failed attempt leaves the queue open for the
  // next one.
  struct CloseQueue {
    ReaderQueue& q;
    ~CloseQueue() { q.Close(); }
  } close_queue{*p_.bufferedPayloadCh};
  filter_ = filter;
  nsFilter_ = std::move(ns_filter);
  changeStreamStartAtTs_ = start_at;
  changeStreamResumeToken_ = std::move(token);
  // The count and the quota below last across the attempts of one run: the count adds up over all
  // of them, and the quota starts at one event and grows with each reduced pass.
  numRealEventsReadAndSent_ = 0;
  incompleteStreamIterationQuota_ = 1;

  // Each new attempt starts from the token that the last one left behind, so a retry continues the
  // stream instead of starting it over.
  LabeledError err = retry::New(p_.retrySettings)
                         .WithClientTypeLogField(quarrogo::clienttype::Source)
                         .WithLongRunningOpTickerInterval(std::chrono::minutes(15))
                         .RunForTransientErrorsOnly(
                             ctx, base::Sprintf("%s is processing change stream.", name_),
                             [&](const tdcontext::C& c, retry::State& s) { return attempt(c, s); });
  ctx.GetLogger().Info().Msg(
      base::Sprintf("%s is stopping after reading and sending %d change events.", name_,
                    numRealEventsReadAndSent_));
  return err;
}

LabeledError ChangeStreamReader::attempt(const tdcontext::C& ctx, retry::State& state) {
  // Each attempt tries the normal stream first, even right after a reduced pass, so the reader
  // returns to full events as soon as the oversized one is behind it. The size limit can show up
  // here or later while iterating, and both cases lead to the reduced mode.
  auto [cs, err] = openStream(ctx, /*hide_large_fields=*/false, std::nullopt);
  if (err) {
    if (shared::tderror::IsPossiblyRelatedToBSONSizeLimit(err)) {
      return runReducedMode(ctx, state, err);
    }
    return le::Wrap(err, "failed to run change stream reader");
  }
  // Measured on the member counter because iterate can dispatch events and still end with an
  // error, and those events count as progress.
  const int64_t before = numRealEventsReadAndSent_;
  IterateResult r = iterate(ctx, state, *cs, std::nullopt);
  const int64_t read = numRealEventsReadAndSent_ - before;
  // Reading anything in normal mode means that the event that was too large has been passed, so
  // the next such event starts again from a quota of 1.
  if (read > 0 && incompleteStreamIterationQuota_ > 1) {
    ctx.GetLogger().Debug().Msg(
        base::Sprintf("Resetting incompleteStreamIterationQuota from %d to 1 after reading %d "
                      "events using the normal change stream.",
                      incompleteStreamIterationQuota_, read));
    incompleteStreamIterationQuota_ = 1;
  }
  // A failed stream is closed too, so that no retry leaves a server cursor behind.
  closeStream(ctx, cs);
  if (r.err) {
    if (shared::tderror::IsPossiblyRelatedToBSONSizeLimit(r.err)) {
      return runReducedMode(ctx, state, r.err);
    }
    return le::Wrap(r.err, "failed to iterate change stream");
  }
  // Without a read limit, iterate ends without an error only at the commit time, so this ends the
  // whole run.
  return nullptr;
}

// Reads up to the quota of events with large fields hidden, then asks for another attempt in
// normal mode. The quota doubles with each completed pass, 1, 2, 4 and so on, which keeps the
// number of reopened streams small when many oversized events follow each other.
LabeledError ChangeStreamReader::runReducedMode(const tdcontext::C& ctx, retry::State& state,
                                                const LabeledError& handled) {
  ctx.GetLogger()
      .Debug()
      .HandledError(handled)
      .Int("incompleteStreamIterationQuota", incompleteStreamIterationQuota_)
      .Msg(base::Sprintf("%s is handling the BSON size limit response from the server by opening "
                         "an incomplete change stream.",
                         name_));
  // The quota doubles as the batch size, so a getMore does not ask for more events than this pass
  // may dispatch.
  auto [cs, err] = openStream(ctx, /*hide_large_fields=*/true, incompleteStreamIterationQuota_);
  if (err) return le::Wrapf(err, "%s failed to watch the incomplete change stream", name_);
  IterateResult r = iterate(ctx, state, *cs, incompleteStreamIterationQuota_);
  closeStream(ctx, cs);
  if (r.err) return le::Wrapf(r.err, "%s failed to iterate the incomplete change stream", name_);
  // Tested before the quota grows, because at the commit time there must be no further attempt.
  if (r.commitReached) {
    ctx.GetLogger().Debug().Msg("The incomplete change stream has reached commitTs.");
    return nullptr;
  }
  // The test comes before the doubling because signed overflow is undefined: 536870912 becomes
  // 1073741824, and that one becomes 2147483647.
  incompleteStreamIterationQuota_ = incompleteStreamIterationQuota_ >= kQuotaSaturationPoint
                                        ? kMaxQuota
                                        : incompleteStreamIterationQuota_ * 2;
  // Returned although nothing failed: this error makes the retry loop run attempt again, which
  // goes back to the normal stream.
  return le::NewFromError(retry::ErrRetryImmediately);
}

// Sets *shard only when exactly one shard is assigned; otherwise it returns an error and leaves
// *shard untouched.
LabeledError ChangeStreamReader::perShardStreamFields(const tdcontext::C& ctx, std::string* shard) {
  std::vector<std::string> shards;
  std::string gs_text = "<nil>";
  // The callback copies out what is needed, so nothing refers to the metadata afterwards. A
  // missing global state, map, id or cluster leaves the list empty, and each ends in the error
  // below as 0 shards.
  p_.syncedMetadata->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs == nullptr) return;
        if (!gs->TandryIDToShardMap) return;
        gs_text = ShardMapText(*gs->TandryIDToShardMap);
        auto by_id = gs->TandryIDToShardMap->find(p_.tandryID);
        if (by_id == gs->TandryIDToShardMap->end()) return;
        auto by_cluster = by_id->second.find(p_.srcClusterName);
        if (by_cluster != by_id->second.end()) shards = by_cluster->second;
      });
  if (shards.size() == 1) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("%s will watch change stream on shard %s.", name_, shards[0]));
    *shard = shards[0];
    return nullptr;
  }
  ctx.GetLogger()
      .Debug()
      .ClientType(quarrogo::clienttype::Source)
      .Str("tandryID", p_.tandryID)
      .Str("globalState", gs_text)
      .Str("srcClusterName", p_.srcClusterName)
      .Msg(base::Sprintf("%s could not open a per-shard change stream.", name_));
  // The non-transient label keeps the retry loop from trying again with the same assignment.
  return le::NewBuilder(base::Sprintf("tandry with id: %s can only be assigned 1 shard to open a "
                                      "change stream for, but it was assigned %d shards: %s",
                                      p_.tandryID, shards.size(), BackQuotedList(shards)))
      .WithClientType(quarrogo::clienttype::Source)
      .WithLabels(le::kNonTransientError, le::kInvalidUserInputError)
      .Build();
}

// Returns either an open stream or an error with a null stream. A batch size is passed only in
// reduced mode.
std::pair<std::unique_ptr<quarro::ChangeStream>, LabeledError> ChangeStreamReader::openStream(
    const tdcontext::C& ctx, bool hide_large_fields, std::optional<int32_t> batch_size) {
  const util::dbtypes::SourceClient& src = *p_.srcClient;
  auto stage_fields = std::make_shared<bson::M>();
  (*stage_fields)["showRawUpdateDescription"] = bson::Value(true);
  // Expanded and system events are requested only when the flag does not rule them out; the raw
  // update description is requested in either case.
  if (!ctx.VersionFlags().IsEnabled(GlobalVersionFlag::ChangeStreamOptionsNotSupported)) {
    (*stage_fields)["showExpandedEvents"] = bson::Value(true);
    (*stage_fields)["showSystemEvents"] = bson::Value(true);
  }
  // Kept apart from stage_fields because the two go through different setters, and SetCustom is
  // skipped if nothing was added.
  auto command_fields = std::make_shared<bson::M>();
  if (src.VersionFlagIsEnabled(PerClientVersionFlag::HasRawData)) {
    (*command_fields)["rawData"] = bson::Value(true);
  }
  if (p_.isPerShardCS) {
    std::string shard;
    if (LabeledError err = perShardStreamFields(ctx, &shard)) return {nullptr, err};
    (*command_fields)["$_passthroughToShard"] = bson::Value(bson::D{{"shard", bson::Value(shard)}});
  }

  // Asks for no events in the opening reply. The working batch size is set on the stream at the
  // end of this function and applies to the requests that follow.
  auto opts = quarro::options::ChangeStream()
                  .SetBatchSize(0)
                  .SetMaxAwaitTime(kReaderMaxAwaitTime)
                  .SetFullDocument(quarro::options::kFullDocumentDefault)
                  .SetCustomPipeline(stage_fields);
  if (!command_fields->empty()) opts.SetCustom(command_fields);
  // A token takes precedence over the start time. The start time is used only as long as no
  // position is known, that is before anything was read and when Run was given an empty token.
  const bool from_token = !changeStreamResumeToken_.IsEmpty();
  if (from_token) {
    ctx.GetLogger()
        .Info()
        .Bool("willLargeChangeEventFieldsBeHidden", hide_large_fields)
        .Object("changeStreamResumeToken", changeStreamResumeToken_)
        .Msg(base::Sprintf("%s will watch change stream from resume token.", name_));
    opts.SetStartAfter(changeStreamResumeToken_.Raw());
  } else {
    ctx.GetLogger()
        .Info()
        .Timestamp("startAtOperationTime", changeStreamStartAtTs_)
        .Bool("willLargeChangeEventFieldsBeHidden", hide_large_fields)
        .Msg(base::Sprintf("%s will watch change stream from startAtTs.", name_));
    opts.SetStartAtOperationTime(std::make_shared<const bson::Timestamp>(changeStreamStartAtTs_));
  }
  // The merged options serve to catch a bad setting early and to be logged; Watch is given the
  // builder itself.
  auto merged = quarro::options::NewOptions<quarro::options::ChangeStreamOptions>({&opts});
  if (!merged) {
    return {nullptr, le::NewFromErrorWithMsg(
                         merged.error(), "failed to construct ChangeStreamOptions from builder")};
  }

  const bool split = src.VersionFlagIsEnabled(PerClientVersionFlag::UseChangeStreamSplitLargeEvent);
  Pipeline pipeline =
      CreatePipelineForChangeStreamReader(filter_, p_.optypeFilter, p_.crudPartitionFilterOpt,
                                          hide_large_fields, nsFilter_.get(), split);
  ctx.GetLogger()
      .Debug()
      .Array("pipeline", shared::marshalable::Pipeline(pipeline))
      .Object("changeStreamOptions", shared::marshalable::FromOptions(*merged))
      .Msg("Watching change stream.");
  bson::A stages = StagesOf(pipeline);
  auto [cs, err] = src.Watch(ctx, base::reflect::Value::OfConst(stages), {&opts});
  // Only a pipeline that contains the split stage can be helped by removing it, so other errors,
  // and this code without that stage, go straight to the error return below.
  if (err && split &&
      quarrogo::quarroext::ErrorHasCode(err,
                                        quarrogo::quarroext::ErrorCode(kSplitStageRefusedCode))) {
    ctx.GetLogger().Warn().HandledError(err).Msg(base::Sprintf(
        "%s is handling this server response by opening a new change stream without splitting "
        "large events. Please ensure that pipeline optimization is disabled on the source to "
        "prevent this response from reoccurring.",
        name_));
    pipeline.pop_back();  // the split stage is always last
    // The array still holds the removed stage until it is rebuilt from the shortened pipeline.
    stages = StagesOf(pipeline);
    // Overwrites both the stream and the first error, so a second success continues as if the
    // first refusal had not happened.
    std::tie(cs, err) = src.Watch(ctx, base::reflect::Value::OfConst(stages), {&opts});
  }
  if (err) {
    if (!from_token) {
      return {nullptr,
              le::NewFromErrorWithMsgf(
                  err, "failed to open change stream using start at operation time: %s; filter: %s",
                  TimestampText(changeStreamStartAtTs_), FilterFields(filter_))};
    }
    return {nullptr, le::NewFromErrorWithMsgf(
                         err, "failed to open change stream using resume token: %s; filter: %s",
                         changeStreamResumeToken_.String(), FilterFields(filter_))};
  }
  // This takes effect for the getMore requests, since the opening reply was asked for zero events.
  cs->SetBatchSize(batch_size ? *batch_size
                              : (p_.forDDL ? kDDLReaderBatchSize : kCRUDReaderBatchSize));
  return {std::move(cs), nullptr};
}

void ChangeStreamReader::closeStream(const tdcontext::C& ctx,
                                     std::unique_ptr<quarro::ChangeStream>& cs) {
  // Accepts an empty pointer and leaves one behind, so a second call does nothing. The error from
  // Close is dropped, and the outcome of the iteration stands.
  if (!cs) return;
  ctx.GetLogger().Info().Msg(base::Sprintf("%s is closing change stream.", name_));
  (void)cs->Close(ctx);
  cs.reset();
}

void ChangeStreamReader::maybeReadCommitTs(const tdcontext::C& ctx) {
  // Once known, the commit time is kept and the metadata is no longer read. Until then each pass
  // of iterate asks again, because the commit can begin while the stream is running.
  if (commitTs_) return;
  p_.syncedMetadata->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        // A commit time is taken over only together with the committing state; either one alone
        // changes nothing.
        if (rd != nullptr && rd->CurrentState == resumedata::StateCommitting && gs != nullptr &&
            gs->ChangeStreamCommitTs) {
          commitTs_ = *gs->ChangeStreamCommitTs;
        }
      });
  if (commitTs_) {
    ctx.GetLogger()
        .Debug()
        .Timestamp("commitTs", *commitTs_)
        .Msg(base::Sprintf("%s is setting the commitTs.", name_));
  }
}

// Has an effect only while the flag says that no DDL applier runs. An event type from the set then
// ends the run with a non-transient error, since nothing would apply that event to the
// destination.
LabeledError ChangeStreamReader::checkPre60DDLEvent(const tdcontext::C& ctx, const bson::Raw& event,
                                                    std::string_view op_type) {
  if (!ctx.VersionFlags().IsEnabled(GlobalVersionFlag::DoNotRunDDLEventApplier)) return nullptr;
  if (types::DDLApplierEventsSeenFromPre60.count(std::string(op_type)) == 0) return nullptr;
  static constexpr std::string_view kDB[] = {"ns", "db"};
  static constexpr std::string_view kColl[] = {"ns", "coll"};
  auto [db, db_err] = eventutil::getStringValue(event, kDB);
  if (db_err) return db_err;
  std::string coll;
  // A dropDatabase event names no collection, so looking up ns.coll would turn the intended error
  // into a lookup error.
  if (op_type != "dropDatabase") {
    auto [c, coll_err] = eventutil::getStringValue(event, kColl);
    if (coll_err) return coll_err;
    coll = std::move(c);
  }
  return le::NewBuilder(base::Sprintf("detected a %#q event", op_type))
      .WithWrappedError(ErrDDLEventsAreUnsupportedOnPre60Sources)
      .WithNamespace(std::move(db), std::move(coll))
      .WithLabels(le::kNonTransientError)
      .Build();
}

// There are three outcomes: a UUID, an error, or neither for an event that names no collection.
// With UseNamespaceOverUUID set, the UUID comes from the namespace map and uuid_field is ignored.
std::pair<std::shared_ptr<const quarrogo::uuid::UUID>, LabeledError>
ChangeStreamReader::collectionUUIDOf(const tdcontext::C& ctx, const bson::Raw& event,
                                     const quarro::bsoncore::Value& uuid_field) {
  if (ctx.VersionFlags().IsEnabled(GlobalVersionFlag::UseNamespaceOverUUID)) {
    const std::string what = base::Sprintf("%s failed to get collectionUUID from the event", name_);
    static constexpr std::string_view kDB[] = {"ns", "db"};
    static constexpr std::string_view kColl[] = {"ns", "coll"};
    auto [db, db_err] = eventutil::getStringValue(event, kDB);
    if (db_err) {
      return {nullptr,
              le::NewFromErrorWithMsgf(db_err, "%s: failed to find `db` field in the event", what)};
    }
    auto [coll, coll_err] = eventutil::getStringValue(event, kColl);
    if (coll_err) {
      return {nullptr, le::NewFromErrorWithMsgf(
                           coll_err, "%s: failed to find 'coll' field in the event", what)};
    }
    auto [uuid, map_err] = p_.uuidMap->GetSrcUUIDFromNamespace(
        ctx, collmetadata::Namespace{
                 .DB = db, .Coll = coll, .SourceUUID = nullptr, .DestinationUUID = nullptr});
    if (!map_err) return {std::make_shared<const quarrogo::uuid::UUID>(uuid), nullptr};
    // The lookup has failed at this point. Type and time are read only to describe the event, and
    // an error in reading them is returned in place of the lookup error.
    auto [op_type, op_err] = eventutil::GetOperationType(event);
    if (op_err) return {nullptr, op_err};
    auto [ts, ts_err] = eventutil::GetClusterTime(event);
    if (ts_err) return {nullptr, ts_err};
    return {
        nullptr,
        le::NewBuilder(
            base::Sprintf("%s failed to map the %#q event at cluster time %s to a srcUUID; %s; %s",
                          name_, op_type, TimestampText(ts),
                          "this means there was likely a `create` or implicit create "
                          "operation on the source",
                          map_err.Message()))
            .WithWrappedError(ErrDDLEventsAreUnsupportedOnPre60Sources)
            .WithNamespace(db, coll)
            .WithLabels(le::kNonTransientError)
            .Build()};
  }
  if (uuid_field.data.empty()) return {nullptr, nullptr};  // an event that names no collection
  std::optional<quarro::bsoncore::BinaryParts> bin = uuid_field.BinaryOK();
  if (!bin) {
    return {nullptr,
            le::NewBuilder(base::Sprintf("%s: the event's `collectionUUID` is not a UUID", name_))
                .WithLabels(le::kFailedBSONOperationError, le::kNonTransientError)
                .Build()};
  }
  // The field is binary, but its content may still not form a UUID. This failure has an error to
  // wrap, while the wrong field type above has none.
  base::Result<quarrogo::uuid::UUID> uuid = quarrogo::uuid::ParseBinary(bin->data);
  if (!uuid) {
    return {nullptr,
            le::NewBuilder(base::Sprintf("%s: the event's `collectionUUID` is not a UUID", name_))
                .WithWrappedError(uuid.error())
                .WithLabels(le::kFailedBSONOperationError, le::kNonTransientError)
                .Build()};
  }
  return {std::make_shared<const quarrogo::uuid::UUID>(*uuid), nullptr};
}

// Reads until the commit time (commitReached is true), the read limit (false, without an error) or
// an error. A pass takes at most one event or fragment: it reads, charges the bytes, tests the
// commit time, builds a payload and last notes the stream's position, so the position does not get
// ahead of the payloads.
ChangeStreamReader::IterateResult ChangeStreamReader::iterate(const tdcontext::C& ctx,
                                                              retry::State& state,
                                                              quarro::ChangeStream& cs,
                                                              std::optional<int64_t> read_limit) {
  // Only calls on the stream use this context; waits for the queue and the limiter use ctx and
  // stay out of the source read time.
  const tdcontext::C read_ctx = ctx.WithTimedOp(tdcontext::CEASourceReadOperation);
  const metricsdk::MeasurementAttributes attrs = tdotel::WithGlobalAttributes({p_.ceaGroupIDAttr});
  CEAMemoryLimiter& limiter = *p_.ceaMemoryLimiter;
  Iteration it;

  // Queues what is pending; the reader's token then catches up with the stream.
  auto flush = [&]() -> LabeledError {
    if (it.pending.empty()) return nullptr;
    // Relies on PushAll taking each queued payload out of the list: after success nothing is left,
    // and after a failure the rest is what did not get through.
    if (base::Error err = p_.bufferedPayloadCh->PushAll(ctx, it.pending)) {
      if (!it.pending.empty()) {
        ctx.GetLogger()
            .Debug()
            .HandledError(le::NewFromError(ctx.Err() ? ctx.Err() : err))
            .Msg(base::Sprintf("%s exiting enqueue for %#q dispatcher action.", name_,
                               it.pending.front()->ReaderToDispatcherAction()));
        // What never reached the queue gives its charge back.
        for (const ReaderToDispatcherPtr& pl : it.pending) {
          // Only dispatch events were charged, so position reports give nothing back. The action
          // name serves as the type test that makes the cast below valid.
          if (pl->ReaderToDispatcherAction() == "dispatchEvent") {
            limiter.DecrementCounter(
                static_cast<int64_t>(static_cast<const payload::DispatchEvent&>(*pl).Event.size()));
          }
        }
        // Emptied so that the flush made by finish after this failure neither queues these
        // payloads nor gives their bytes back a second time.
        it.pending.clear();
      }
      // An ended context explains why the push stopped, so its error is preferred over the
      // queue's.
      return le::NewFromError(ctx.Err() ? ctx.Err() : err);
    }
    // Reached only after a full push. After a failed one the token keeps its older value, and a
    // reopened stream reads the lost events again.
    if (it.deferredToken) {
      changeStreamResumeToken_ = std::move(*it.deferredToken);
      it.deferredToken.reset();
    }
    return nullptr;
  };
  // Every way out hands on what is pending first.
  auto finish = [&](bool commit_reached, LabeledError err) -> IterateResult {
    // Flushes even when err is set, so that events read before the failure still go on. The
    // original error wins over one from the flush, because it came first.
    LabeledError flushed = flush();
    return {commit_reached, err ? err : flushed};
  };
  auto charge = [&](int64_t n) -> LabeledError {
    // The usual case takes the bytes without waiting and leaves the local batch whole. With the
    // limiter full, the bytes held in pending may be the very ones the wait needs released, and
    // they cannot be while they sit here.
    if (limiter.TryIncrementCounter(n)) return nullptr;
    // The wait may last until the processors release bytes: hand on what is held first.
    if (LabeledError err = flush()) return err;
    if (LabeledError err = limiter.IncrementCounter(ctx, n)) {
      return le::Wrapf(err, "%s failed to increment memory counter", name_);
    }
    return nullptr;
  };

  // The first pass may only hand back the opening reply's position, which says where the stream
  // starts, not how far it has read (a server may stamp it with its present time): it neither
  // ends the iteration at the commit time nor is reported for a checkpoint.
  bool opening_pass = true;
  for (;;) {
    const bool first_pass = std::exchange(opening_pass, false);
    // Counts dispatched events, not fragments or position reports, so a limit of 1 may still take
    // several passes.
    if (read_limit && it.dispatched >= *read_limit) return finish(false, nullptr);
    maybeReadCommitTs(ctx);

    bool got = false;
    if (cs.RemainingBatchLength() == 0) {
      // This call sends a getMore: nothing is held across it.
      if (LabeledError err = flush()) return {false, err};
      // Only this branch is timed, since a pass served from the local batch does not wait for the
      // server.
      std::unique_ptr<tdcontext::OperationTimer> timer = read_ctx.NewOperationTimer();
      got = cs.TryNext(read_ctx);
      timer->Stop(read_ctx);
    } else {
      got = cs.TryNext(read_ctx);
    }

    bson::Raw event;
    bool in_hand = false;
    int64_t charged = 0;
    std::optional<bson::Timestamp> time;
    eventutil::RoutingFields fields;
    if (got) {
      if (cs.Current.empty()) {
        return finish(false, le::Newf("%s expected a change event but received nothing", name_));
      }
      // Copied into storage of its own, because the payload is used by other threads after the
      // stream has moved on to its next event.
      event = bson::Raw(bson::SharedBytes(
          std::vector<uint8_t>(cs.Current.bytes().begin(), cs.Current.bytes().end())));
      it.bytesTaken += static_cast<int64_t>(event.size());
      // Reports once per local batch, when its last event has been taken. That event is not in
      // dispatched yet, so its count goes into the next report while its bytes go into this one: a
      // first batch of 3 whole events records 2.
      if (cs.RemainingBatchLength() == 0) {
        const int64_t n = it.dispatched - it.recordedDispatched;
        eventsReadCounter_.Add(n, attrs);
        batchSizeHist_.Record(n, attrs);
        eventBytesReadCounter_.Add(it.bytesTaken - it.bytesRecorded, attrs);
        it.recordedDispatched = it.dispatched;
        it.bytesRecorded = it.bytesTaken;
      }
      in_hand = true;
      auto [split, split_err] = eventutil::HasSplitEvent(ctx, event);
      if (split_err) return finish(false, split_err);
      if (split) {
        ctx.GetLogger().Info().Msg(base::Sprintf("%s is handling a split event fragment.", name_));
        // The buffer is a member rather than part of Iteration because the reader's token may
        // already stand between two fragments when a stream is reopened; the fragments before it
        // are then still needed.
        splitEventsBuffer_.push_back(event);
        auto [whole, assemble_err] = eventutil::MaybeAssembleSplitEvents(ctx, splitEventsBuffer_);
        if (assemble_err) return finish(false, assemble_err);
        // Set once the last fragment has arrived. From here on the assembled event is handled like
        // one that came whole.
        if (whole) {
          ctx.GetLogger().Info().Msg(
              base::Sprintf("%s has assembled a complete change event from %d fragments.", name_,
                            splitEventsBuffer_.size()));
          splitEventsBuffer_.clear();
          event = std::move(*whole);
        } else {
          ctx.GetLogger().Info().Msg(base::Sprintf("%s is expecting more fragments.", name_));
          // This pass read something but has no event to dispatch. The filled buffer keeps it from
          // reporting a position further down.
          in_hand = false;
        }
      }
      if (in_hand) {
        fields = eventutil::ReadRoutingFields(event);
        // The event's time matters here only for the commit test, so until a commit time is known
        // an unreadable one does not stop the stream.
        if (commitTs_) {
          auto [ts, ts_err] = eventutil::ClusterTimeOf(fields.ClusterTime);
          if (ts_err) {
            return finish(false,
                          le::NewFromErrorWithMsgf(
                              ts_err, "%s failed to get clusterTime from change stream event %#q",
                              name_, event.String()));
          }
          time = ts;
        }
        // For a split event this is the assembled size, the same amount that flush gives back if
        // the payload is not queued. If the charge itself fails, nothing was taken and nothing is
        // returned.
        charged = static_cast<int64_t>(event.size());
        if (LabeledError err = charge(charged)) return finish(false, err);
      }
    } else {
      if (base::Error err = cs.Err()) {
        return finish(false, le::NewFromErrorWithMsgf(
                                 err,
                                 "%s could not retrieve the next change event using last resume "
                                 "token %s",
                                 name_, ResumeToken(cs.ResumeToken()).String()));
      }
      // Without an event, the stream's token tells how far the source has been read. This lets a
      // quiet stream reach the commit time although no later event arrives.
      if (commitTs_ && !cs.ResumeToken().empty() && !first_pass) {
        ResumeToken pbrt(cs.ResumeToken());
        auto [ts, ts_err] = pbrt.Timestamp();
        if (ts_err) {
          return finish(false,
                        le::NewFromErrorWithMsgf(
                            ts_err, "%s failed to get clusterTime from post batch resume token %s",
                            name_, pbrt.String()));
        }
        time = ts;
      }
    }

    // The time comes from the event or, on an idle pass, from the token; in the second case
    // nothing was charged. The event in hand is dropped, while those already pending are still
    // queued by finish.
    if (time && commitTs_ && AtOrAfter(*time, *commitTs_)) {
      ctx.GetLogger().Info().Msg(base::Sprintf(
          "%s processed last event in the change stream at time %s due to reaching commitTs %s.",
          name_, PlainTimestamp(*time), PlainTimestamp(*commitTs_)));
      if (charged > 0) limiter.DecrementCounter(charged);  // not dispatched
      return finish(true, nullptr);
    }

    if (in_hand) {
      // Uses the field already read and falls back to a full lookup, which supplies the error when
      // the field is missing or not a string.
      auto [op_type, op_err] = [&]() -> std::pair<std::string_view, LabeledError> {
        if (std::optional<std::string_view> s = eventutil::StringView(fields.OperationType)) {
          return {*s, nullptr};
        }
        return eventutil::GetOperationType(event);
      }();
      LabeledError err;
      std::shared_ptr<const quarrogo::uuid::UUID> uuid;
      // An unreadable operation type ends the stream only when no DDL applier runs; otherwise the
      // event is handed on without the check for old sources.
      if (op_err && ctx.VersionFlags().IsEnabled(GlobalVersionFlag::DoNotRunDDLEventApplier)) {
        err = op_err;
      } else if (!op_err) {
        err = checkPre60DDLEvent(ctx, event, op_type);
      }
      if (!err) std::tie(uuid, err) = collectionUUIDOf(ctx, event, fields.CollectionUUID);
      if (err) {
        // The event is not in pending yet, so flush would not give its charge back.
        if (charged > 0) limiter.DecrementCounter(charged);
        return finish(false, err);
      }
      // From here on the charge goes with the payload: flush returns it if the push fails.
      it.pending.push_back(std::make_shared<const payload::DispatchEvent>(
          event, std::move(uuid), ctx.clock().Now().UnixNano()));
      ++it.dispatched;
      ++numRealEventsReadAndSent_;
      // The counter spans attempts, so this message appears once per run and not once per reopened
      // stream.
      if (numRealEventsReadAndSent_ == 1) {
        bson::Timestamp first{};
        // The time was decoded above only if a commit time is known. If decoding fails here, the
        // zero timestamp is logged and the stream goes on.
        if (time) {
          first = *time;
        } else {
          auto [ts, ts_err] = eventutil::ClusterTimeOf(fields.ClusterTime);
          if (ts_err) {
            ctx.GetLogger().Warn().Err(ts_err).Msg(base::Sprintf(
                "%s failed to determine the timestamp of the first event in the stream. This field "
                "is used for logging purposes. This failure will not impact sync functionality.",
                name_));
          } else {
            first = ts;
          }
        }
        const base::Time first_time = base::Time::Unix(first.T, 0);
        const base::Time now = ctx.clock().Now();
        ctx.GetLogger()
            .Info()
            .Timestamp("firstEventTs", first)
            .Time("firstEventTime", first_time)
            .Time("currentTime", now)
            .Any("timeSinceFirstEvent", eventlog::Value(now.Sub(first_time)))
            .Msg(base::Sprintf("%s received the first event in the change event stream.", name_));
      }
    } else if (splitEventsBuffer_.empty() && !(first_pass && !got)) {
      // An idle pass reports the stream's position so that checkpoints move on. A position inside
      // a split event is never reported: a restart from it could not assemble the event.
      if (!cs.ResumeToken().empty()) {
        ResumeToken token(cs.ResumeToken());
        auto [ts, ts_err] = token.Timestamp();
        if (ts_err) {
          return finish(false, le::NewFromErrorWithMsgf(
                                   ts_err, "%s failed to get clusterTime from resume token %s",
                                   name_, token.String()));
        }
        // Added behind earlier payloads, so the report cannot overtake an event that it covers. It
        // is not charged to the limiter.
        it.pending.push_back(std::make_shared<const payload::UpdateResumeInfo>(token, ts));
      }
    }

    // With nothing pending the position can be taken over at once. Otherwise it waits for the
    // flush, and each further pass replaces it with a newer one: after events A, B and C, a single
    // push moves the token past C.
    ResumeToken position(cs.ResumeToken());
    if (it.pending.empty()) {
      changeStreamResumeToken_ = std::move(position);
    } else {
      it.deferredToken = std::move(position);
    }
    // Only a pass that got through without an error or an early end reports success to the retry
    // state.
    state.IterationSuccess();
  }
}

}  // namespace tandry::cea
