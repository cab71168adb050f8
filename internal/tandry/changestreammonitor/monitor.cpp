/*
 * Fails a commit when the source changes after the commit time. Start launches one routine running
 * watch, which opens a change stream at the start time under a retryer and hands it to iterate;
 * iterate passes events to handleEvent, which turns them into errors unless isTTLDelete lets them
 * through. Cancel, on the caller's side, stores the stop time in cancelTs_ and then waits for the
 * routine, which ends without error once the stream's resume token has reached that time. Start
 * must write startTs_ and filter_ before it launches the routine, because the routine reads them
 * without a lock.
 */
#include "internal/tandry/changestreammonitor/monitor.h"

#include <utility>

#include "base/format.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/collmetadata/namespace.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/lastop/lastop.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/labelederror/builder.h"

namespace tandry::changestreammonitor {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::resumetoken::ResumeToken;
using quarrogo::resumetoken::TimestampText;

namespace {

constexpr std::string_view kSide = "source";

// Asked by both Start and Cancel, so the two need contexts that agree on this flag: a disabled
// monitor launches nothing and asks the source for no stop time.
bool Disabled(const tdcontext::C& ctx) {
  return ctx.HiddenFlags()->DisableCommitChangeStreamMonitor;
}

}  // namespace

Monitor::Monitor(std::shared_ptr<const util::dbtypes::SourceClient> src_client,
                 retry::Settings retry_settings,
                 std::shared_ptr<const globalstate::GlobalUUIDMap> uuid_map)
    : srcClient_(std::move(src_client)),
      retrySettings_(std::move(retry_settings)),
      uuidMap_(std::move(uuid_map)) {}

Monitor::~Monitor() {
  // The routine reads this object: it must be gone first.
  if (monitorGroup_) (void)monitorGroup_->WaitWithoutLoggingSlowRoutines();
}

// Reads startTs_, so the text names the right time only after Start has stored it.
std::string Monitor::watchDescription() const {
  return base::Sprintf("%s on the %s after %s", String(), kSide, TimestampText(startTs_));
}

void Monitor::Start(const tdcontext::C& ctx, bson::Timestamp start_ts,
                    std::optional<cea::ChangeStreamFilter> filter) {
  if (Disabled(ctx)) return;
  startTs_ = start_ts;
  filter_ = std::move(filter);
  monitorGroup_.emplace(tdroutinegroup::New(ctx, kGroupName));
  // The routine keeps a plain pointer to this monitor. That holds because the class cannot be
  // copied and the destructor waits for the group before the members go.
  monitorGroup_->NewRoutine(kRoutineName, [this](const tdcontext::C& c) { return watch(c); });
}

LabeledError Monitor::Cancel(const tdcontext::C& ctx) {
  if (Disabled(ctx)) return nullptr;
  ctx.GetLogger().Info().Msg(base::Sprintf("%s is canceling on %s", String(), kSide));
  // Only the first successful call reads the time. A later call skips to the wait, so the finish
  // line the routine compares against never moves.
  if (!cancelTs_.Load()) {
    auto [ts, err] = lastop::GetLastOpTimeAndSyncShardClusterTime(
        ctx, srcClient_, std::nullopt, /*retry_on_lock_failed=*/true, "Cancel",
        retry::New(retrySettings_));
    // cancelTs_ is still empty here, so a repeated Cancel would read the time again instead of
    // reusing a failed result.
    if (err) return err;
    cancelTs_.Store(ts);
    ctx.GetLogger().Info().Msg(
        base::Sprintf("%s is canceled on %s at %s", String(), kSide, TimestampText(ts)));
  }
  // Without a Start there is no group and nothing to wait for.
  if (!monitorGroup_) return nullptr;
  return monitorGroup_->Wait();
}

LabeledError Monitor::watch(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg(base::Sprintf("starting %s", watchDescription()));
  // Counted here: an attempt repeated at once keeps the retry engine's attempt number.
  bool first_attempt = true;
  // A healthy attempt lasts until the stop time is reached, which may be long; the ticker interval
  // is 900 seconds, or 15 minutes. LockFailed is added to the codes this retryer handles.
  return retry::New(retrySettings_)
      .WithMoreErrorCodes({quarrogo::quarroext::LockFailed})
      .WithClientTypeLogField(quarrogo::clienttype::Source)
      .WithLongRunningOpTickerInterval(std::chrono::seconds(900))
      .RunForTransientErrorsOnly(
          ctx, base::Sprintf("%s is processing change stream.", String()),
          [&](const tdcontext::C& c, retry::State& state) -> LabeledError {
            // Always from the commit time, also on a retry: the whole span is judged again.
            auto stage_fields = std::make_shared<bson::M>();
            // With the flag enabled the map stays empty, and SetCustomPipeline below is then not
            // called at all, so neither option is sent.
            if (!c.VersionFlags().IsEnabled(
                    versionflags::GlobalVersionFlag::ChangeStreamOptionsNotSupported)) {
              (*stage_fields)["showExpandedEvents"] = bson::Value(true);
              (*stage_fields)["showSystemEvents"] = bson::Value(true);
            }
            auto opts =
                quarro::options::ChangeStream()
                    .SetStartAtOperationTime(std::make_shared<const bson::Timestamp>(startTs_))
                    .SetBatchSize(1);
            if (!stage_fields->empty()) opts.SetCustomPipeline(stage_fields);
            bson::A stages;
            // A null filter stands for "no namespace filter". Otherwise the pointer leads into
            // filter_, which does not change while the routine runs.
            for (const bson::D& stage :
                 cea::CreatePipelineForForChangeStreamMonitor(filter_ ? &*filter_ : nullptr)) {
              stages.push_back(bson::Value(stage));
            }
            auto [cs, err] = srcClient_->Watch(c, base::reflect::Value::OfConst(stages), {&opts});
            if (err) return le::Wrap(err, "failed to watch the change stream");
            // Closes the stream on every way out of the attempt, the failpoint and errors
            // included, so a retry opens its own stream only after the old one was closed. It is
            // declared after cs and therefore destroyed before it.
            struct Closer {
              const tdcontext::C& ctx;
              const Monitor& m;
              quarro::ChangeStream& cs;
              ~Closer() {
                ctx.GetLogger().Info().Msg(
                    base::Sprintf("%s is closing change stream.", m.String()));
                (void)cs.Close(ctx);
              }
            } closer{c, *this, *cs};
            // The flag is cleared only once a stream has opened: if Watch itself fails, the next
            // attempt still counts as the first. After that the failpoint is not asked again, so
            // the retry can run through.
            if (std::exchange(first_attempt, false)) {
              if (base::Error fp = c.TriggerFailpoint(kStreamOpenedFailpoint)) {
                return le::NewFromError(fp);
              }
            }
            c.GetLogger().Info().Msg(
                base::Sprintf("started to watch stream from %s", watchDescription()));
            return iterate(c, state, *cs);
          });
}

LabeledError Monitor::iterate(const tdcontext::C& ctx, retry::State& state,
                              quarro::ChangeStream& cs) {
  for (;;) {
    // TryNext may come back without an event. The loop still goes on to the resume token, which is
    // how a quiet source reaches the stop time.
    const bool got = cs.TryNext(ctx);
    // Checked before got is used, since a false result alone does not tell an empty round from a
    // failed one.
    if (base::Error err = cs.Err()) {
      return le::NewFromErrorWithMsgf(err, "failed to get next from %s", watchDescription());
    }
    // A stream ID of zero is treated as a lost stream and fails the attempt with an error.
    if (cs.ID() == 0) return le::Newf("%s went away", watchDescription());
    if (got) {
      // The event is judged before the token is compared with the stop time. In the other order a
      // write could pass unnoticed when its own token already satisfies the stop.
      if (LabeledError err = handleEvent(ctx, cs.Current)) return err;
    }
    const ResumeToken token(cs.ResumeToken());
    auto [token_ts, ts_err] = token.Timestamp();
    if (ts_err) {
      return le::NewFromErrorWithMsgf(ts_err, "%s failed to get clusterTime from resume token %s",
                                      String(), token.String());
    }
    ctx.GetLogger().Trace().Msg(base::Sprintf("%s current change stream time: %s, PBRT: %s",
                                              watchDescription(), TimestampText(token_ts),
                                              token.String()));
    // Empty until Cancel stores a value. Polling it once a round is the only way the routine
    // learns of the cancel.
    if (std::optional<bson::Timestamp> cancel_ts = cancelTs_.Load()) {
      ctx.GetLogger().Info().Msg(base::Sprintf("received cancel at %s from %s, resumeTokenTs at %s",
                                               TimestampText(*cancel_ts), watchDescription(),
                                               TimestampText(token_ts)));
      // Equality ends the watch too. With a stop time of {T:10 I:2}, a token at {T:10 I:1} keeps
      // the loop going, while {T:10 I:2} or {T:10 I:3} ends it.
      if (!token_ts.Before(*cancel_ts)) {
        ctx.GetLogger()
            .Info()
            .Timestamp("resumeTokenTs", token_ts)
            .Timestamp("cancelTs", *cancel_ts)
            .Msg(
                base::Sprintf("Stopped watching %s because resumeTokenTs is greater than cancelTs.",
                              watchDescription()));
        return nullptr;
      }
    }
    // Reported for every round that neither failed nor finished, whether or not it brought an
    // event.
    state.IterationSuccess();
  }
}

// Refuses by default: apart from an ignored delete, every event ends in an error, and so does one
// that cannot be parsed. A new kind of event therefore fails the commit until it is let through
// here.
LabeledError Monitor::handleEvent(const tdcontext::C& ctx, const bson::Raw& event) {
  auto [parsed, parse_err] = cea::types::ParseEvent(event);
  if (parse_err) return parse_err;
  auto [ignore, ttl_err] = isTTLDelete(ctx, parsed);
  if (ttl_err) return ttl_err;
  if (ignore) return nullptr;
  const std::string modified =
      base::Sprintf("the %s cluster was modified after tandry started committing at %s", kSide,
                    TimestampText(startTs_));
  // The label sets "the source was modified" apart from the monitor's technical failures. Ns may
  // be absent, in which case the text shows <nil>.
  return le::NewBuilder(base::Sprintf("%s; saw %#q event on %s at %s", modified, parsed.OpType,
                                      parsed.Ns ? parsed.Ns->String() : std::string("<nil>"),
                                      TimestampText(parsed.ClusterTime)))
      .WithLabels(le::kChangeStreamMonitorTriggeredError)
      .Build();
}

// Finds the collection's UUID, then asks the cached entry for it. The bool is also false beside an
// error, so the caller has to look at the error first.
std::pair<bool, LabeledError> Monitor::isTTLDelete(const tdcontext::C& ctx,
                                                   const cea::types::ParsedEvent& event) {
  // Other operations leave before any lookup, so an insert into an unmapped collection is reported
  // as a modification and not as a metadata error.
  if (event.OpType != "delete") return {false, nullptr};
  quarrogo::uuid::UUID uuid;
  // With this flag the UUID comes from the map by database and collection name, and the event's
  // own CollUUID is not consulted. Otherwise the event must carry it.
  if (ctx.VersionFlags().IsEnabled(versionflags::GlobalVersionFlag::UseNamespaceOverUUID)) {
    if (!event.Ns) {
      return {false, le::Wrap(le::NewBuilder(base::Sprintf("get namespace from delete event: %#q",
                                                           event.String()))
                                  .WithLabels(le::kFailedBSONOperationError)
                                  .Build(),
                              "extract collection UUID")};
    }
    auto [found, err] =
        uuidMap_->GetSrcUUIDFromNamespace(ctx, collmetadata::Namespace{.DB = event.Ns->DB,
                                                                       .Coll = event.Ns->Coll,
                                                                       .SourceUUID = nullptr,
                                                                       .DestinationUUID = nullptr});
    if (err) {
      LabeledError wrapped = le::Wrap(err, "get collUUID from pre-6.0 event");
      wrapped.WithDatabase(event.Ns->DB).WithCollection(event.Ns->Coll);
      return {false, le::Wrap(wrapped, "extract collection UUID")};
    }
    uuid = found;
  } else {
    if (!event.CollUUID) {
      return {false,
              le::Wrap(le::NewBuilder(base::Sprintf("get collection uuid from delete event: %#q",
                                                    event.String()))
                           .WithLabels(le::kFailedBSONOperationError)
                           .Build(),
                       "extract collection UUID")};
    }
    uuid = *event.CollUUID;
  }
  const globalstate::UUIDEntry* entry = uuidMap_->GetCachedEntry(uuid);
  // An unknown collection is an error rather than "no TTL index", because without the entry there
  // is no telling whether the delete may be ignored.
  if (entry == nullptr) {
    return {false,
            le::NewBuilder(base::Sprintf("get uuid entry from delete event: %#q", event.String()))
                .WithLabels(le::kInvalidMetadataStateError)
                .Build()};
  }
  // The decision is made per collection, not per delete: nothing in the event is examined to see
  // who issued it.
  if (!entry->HasTTLIndex) return {false, nullptr};
  ctx.GetLogger()
      .Trace()
      .Database(entry->DbName)
      .Collection(entry->SrcCollName)
      .CollectionUUID(entry->SrcUUID)
      .Msg("Ignoring delete from TTL namespace during commit.");
  return {true, nullptr};
}

}  // namespace tandry::changestreammonitor
