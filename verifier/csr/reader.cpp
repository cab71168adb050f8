/*
 * Reads a change stream and hands its events on, as runs of bundles in stream order over
 * eventBundleCh_, until the read position reaches the finish time. Run repeats passes over the
 * stream; a pass fetches events, gathers their bundles in pending_ and flushes them at the end of
 * a batch, when a run is full and before most exits. Two positions are kept: readToken_ and
 * readTs_ follow what has been read, resumeToken_ and lastOpTime_ what has been handed over. A
 * reopened stream resumes from the second, so events that were read but not sent are read again.
 */
#include "verifier/csr/reader.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/panic.h"
#include "base/reflect/value.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/labelederror/builder.h"

namespace verifier::csr {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using auditor::readerapi::BundleRun;
using quarrogo::resumetoken::ResumeToken;
using quarrogo::resumetoken::TimestampText;

// What has been read but not yet handed over: the bundles, in stream order.
struct Reader::Pending {
  BundleRun run;
};

namespace {

// Puts both halves into one word, so that lastOpTime_ can be stored and loaded atomically without
// mixing two timestamps. {101, 2} becomes (101 << 32) | 2; T is widened before the shift, which
// would otherwise push it out of 32 bits.
uint64_t Pack(bson::Timestamp ts) { return (uint64_t{ts.T} << 32) | ts.I; }
bson::Timestamp Unpack(uint64_t v) {
  return bson::Timestamp{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

// Drops the events of system and internal databases and of "system." collections on the server.
const bson::D& systemDBMatch() {
  // Built once, on the first call, and shared by reference afterwards. Both expressions must hold
  // for an event to pass.
  static const bson::D stage{
      {"$match",
       bson::D{
           {"$and",
            bson::A{bson::D{{"$expr", shared::collectionnames::IsAllowedUserDBNameAgg("$ns.db")}},
                    bson::D{{"$expr", shared::collectionnames::IsAllowedUserCollectionNameAgg(
                                          "$ns.coll")}}}}}}};
  return stage;
}

// Lower levels are more verbose. Callers ask first so that timestamps are not formatted for each
// event when tracing is off.
bool TraceOn(const shared::logger::Logger& l) { return l.GetLevel() <= eventlog::TraceLevel; }

}  // namespace

// There is no default case, so compilers that warn about unhandled enumerators point here when a
// mode is added. A value outside the enum ends in the panic.
std::string_view String(fullDocumentMode mode) {
  switch (mode) {
    case fullDocumentMode::included:
      return "included";
    case fullDocumentMode::omittedTemporarily:
      return "omitted-temporarily";
  }
  base::Panic(base::Sprintf("unknown fullDocumentMode: %d", static_cast<int>(mode)));
}

// Fails at construction rather than in the middle of a stream: pipeline() dereferences the filter
// without checking it.
std::unique_ptr<Reader> New(Options opts) {
  if (opts.NamespaceFilter == nullptr) base::Panic("got nil NamespaceFilter");
  if (opts.ShardKeyMap == nullptr) base::Panic("got nil ShardKeyMap");
  return std::unique_ptr<Reader>(new Reader(std::move(opts)));
}

// isPre60_ and metrics_ are computed from watcherClient_ and logger_, which must therefore be
// declared ahead of them in the class; the client in opts has already been moved from by then.
Reader::Reader(Options opts)
    : logger_(opts.Logger.WithComponent("changeStreamReader")),
      watcherClient_(std::move(opts.WatcherClient)),
      clientType_(std::move(opts.ClientType)),
      settings_(std::move(opts.Settings)),
      uuidMap_(std::move(opts.UUIDMap)),
      nsFilter_(std::move(opts.NamespaceFilter)),
      isPre60_(watcherClient_.Version().Major() < 6),
      metrics_(newReaderMetrics(logger_)),
      shardKeyMap_(std::move(opts.ShardKeyMap)),
      pending_(std::make_unique<Pending>()) {
  if (opts.ResumeToken) resumeToken_ = std::move(*opts.ResumeToken);
  // Nothing has been read yet, so both positions begin at the checkpoint. Without this, a
  // commitPosition before the first token is read would overwrite the checkpoint with an empty
  // token.
  readToken_ = resumeToken_;
  if (opts.FinishAt) finishAt_.store(std::make_shared<const bson::Timestamp>(*opts.FinishAt));
}

// Defined here, where Pending is a complete type, because destroying the unique_ptr to it needs
// the full definition.
Reader::~Reader() = default;

// The time of what has been handed over, which lags behind readTs_ while bundles are pending.
bson::Timestamp Reader::LastOpTime() const { return Unpack(lastOpTime_.load()); }

// The first finish time stays: the exchange succeeds only while finishAt_ is null, so a later
// call, or one made after the options gave a time, changes nothing. The running pass notices the
// time at its next shouldExit.
void Reader::Finish(bson::Timestamp ts) {
  logger_.Info().Str("finishAt", TimestampText(ts)).Msg("Reader will exit.");
  std::shared_ptr<const bson::Timestamp> unset;
  (void)finishAt_.compare_exchange_strong(unset, std::make_shared<const bson::Timestamp>(ts));
}

bool Reader::shouldExit() {
  std::shared_ptr<const bson::Timestamp> finish = finishAt_.load();
  if (finish == nullptr) {
    if (TraceOn(logger_)) {
      logger_.Trace().Msg("Will not exit because no finishAt timestamp has been set.");
    }
    return false;
  }
  // Before any token has been read the position counts as {0, 0}, which keeps the reader going for
  // any later finish time.
  const bson::Timestamp current = readTs_.value_or(bson::Timestamp{});
  // Reaching the finish time is enough. With a finish of {101, 2}, a position of {101, 1} reads on
  // and {101, 2} exits.
  if (!current.Before(*finish)) {
    logger_.Info()
        .Str("finishAtTs", TimestampText(*finish))
        .Str("currentTs", TimestampText(current))
        .Msg(
            "Change stream reader exiting because current timestamp is equal to or after finish "
            "timestamp.");
    return true;
  }
  if (TraceOn(logger_)) {
    logger_.Trace()
        .Str("finishAtTs", TimestampText(*finish))
        .Str("currentTs", TimestampText(current))
        .Msg("Will not exit because currentTs < finishAtTs.");
  }
  return false;
}

// updateDescription is dropped in both modes, and fullDocument as well when events have grown too
// large with it. The projection leaves ns alone, which the match stage after it reads.
bson::A Reader::pipeline(fullDocumentMode mode) const {
  bson::D project{{"updateDescription", int32_t{0}}};
  if (mode == fullDocumentMode::omittedTemporarily) project.push_back({"fullDocument", int32_t{0}});
  return bson::A{bson::D{{"$project", std::move(project)}}, systemDBMatch(),
                 nsFilter_->CreateBSONForCSRMatchStage()};
}

base::Result<std::unique_ptr<quarro::ChangeStream>> Reader::openChangeStream(
    const vcontext::Context& ctx, bson::Timestamp start, fullDocumentMode mode) {
  auto opts = quarro::options::ChangeStream();
  if (mode == fullDocumentMode::included) {
    opts.SetFullDocument(quarro::options::kFullDocumentUpdateLookup);
    // Ties the lookup to the collection's UUID, so that a new collection under the same name does
    // not supply the document. Servers before 6.0 do not have the option.
    if (!isPre60_) {
      auto custom = std::make_shared<bson::M>();
      (*custom)["matchCollectionUUIDForUpdateLookup"] = bson::Value(true);
      opts.SetCustomPipeline(custom);
    }
  }
  bson::Timestamp from = start;
  // A token takes precedence over start, which is why every reopening can pass the same start
  // time: it is used only until a first position has been committed.
  const bool from_token = !resumeToken_.IsEmpty();
  if (from_token) {
    auto [ts, err] = resumeToken_.Timestamp();
    if (err) {
      // A damaged checkpoint: no retry can mend it, so it ends the reader.
      return base::Unexpected(base::Errorf(
          "got an error when getting a timestamp from the change stream reader's resume token: %w",
          err));
    }
    from = ts;
    opts.SetResumeAfter(resumeToken_.Raw());
  } else {
    opts.SetStartAtOperationTime(std::make_shared<const bson::Timestamp>(start));
  }
  if (!isPre60_) opts.SetShowExpandedEvents(true);
  logger_.Debug()
      .Bool("fromResumeToken", from_token)
      .Msg(base::Sprintf("Watching change stream from timestamp of %s.", TimestampText(from)));
  const bson::A stages = pipeline(mode);
  auto cs = watcherClient_->Watch(ctx, base::reflect::Value::OfConst(stages), {&opts});
  if (!cs) {
    return base::Unexpected(le::NewBuilder("failed to watch change stream")
                                .WithWrappedError(quarrogo::ctxutil::RelevantErr(ctx, cs.error()))
                                .WithClientType(clientType_)
                                .WithLabels(le::kFailedDBOperationError)
                                .Build()
                                .ToError());
  }
  return std::move(*cs);
}

// Returns null only after the finish time is reached, and then closes the channel to tell the
// receiver that no more runs follow; on an error the channel stays open. A pass without full
// documents also returns null after its one batch, so the loop goes round again, and the next full
// pass checks the finish time before it reads.
base::Error Reader::Run(const vcontext::Context& ctx, bson::Timestamp start) {
  logger_.Info().Str("startTime", TimestampText(start)).Msg("Starting to read change stream.");
  for (;;) {
    base::Error err = retriedPass(ctx, start, fullDocumentMode::included);
    if (!err) {
      eventBundleCh_.Close();
      return nullptr;
    }
    if (!quarrogo::quarroext::ErrorHasCode(err, quarrogo::quarroext::BSONObjectTooLarge)) {
      return err;
    }
    logger_.Info().Msg(
        "Got a BSONObjectTooLarge error while watching the change stream. Will redo one batch "
        "with the fullDocument field projected out.");
    if (base::Error omitted = retriedPass(ctx, start, fullDocumentMode::omittedTemporarily)) {
      return omitted;
    }
  }
}

// Each attempt is a whole pass with a newly opened stream, which continues from the last committed
// position.
base::Error Reader::retriedPass(const vcontext::Context& ctx, bson::Timestamp start,
                                fullDocumentMode mode) {
  const std::string description =
      mode == fullDocumentMode::included
          ? "watching change stream with fullDocument included"
          : "watching change stream with fullDocument omitted temporarily";
  return retryer::New(logger_, settings_)
      .Run(ctx, description, [&](const vcontext::Context& c, retryer::State& state) {
        return pass(c, state, start, mode);
      });
}

base::Error Reader::pass(const vcontext::Context& ctx, retryer::State& state, bson::Timestamp start,
                         fullDocumentMode mode) {
  auto opened = openChangeStream(ctx, start, mode);
  if (!opened) {
    return base::Errorf("failed to open change stream on the %s cluster: %w", clientType_.String(),
                        opened.error());
  }
  std::unique_ptr<quarro::ChangeStream> cs = std::move(*opened);
  // Closes the stream on every way out of the pass. Declared after cs, it runs before cs is
  // destroyed.
  struct Closer {
    const vcontext::Context& ctx;
    quarro::ChangeStream& cs;
    ~Closer() { (void)cs.Close(ctx); }
  } closer{ctx, *cs};

  // Whatever was gathered goes to the auditor before any way out of the pass.
  auto leave = [&](base::Error err) -> base::Error {
    // Flushes even when there is an error to report, and that error wins over one from the flush.
    base::Error flushed = flush(ctx);
    return err ? err : flushed;
  };
  const bool expect_full_document = mode == fullDocumentMode::included;
  for (;;) {
    int64_t events_in_batch = 0;
    // A poll without an event does not end the batch, so a pass in the omitted mode stays here
    // until it has read at least one event.
    for (bool batch_over = false; !batch_over;) {
      if (shouldExit()) return leave(nullptr);
      if (base::Error err = quarrogo::ctxutil::Err(ctx)) return err;
      base::Result<bool> got = tryNext(ctx, *cs);
      if (!got) return leave(got.error());
      state.IterationSuccess();
      if (*got) {
        const ResumeToken token(cs->ResumeToken());
        if (base::Error err =
                parseAndDispatchEvent(ctx, cs->Current, token, expect_full_document)) {
          return leave(err);
        }
        // The read position moves on only once the event has been parsed. If parsing fails, the
        // flush in leave commits no further than the event before, and a reopened stream delivers
        // this one again.
        if (base::Error err = readStreamToken(*cs)) return leave(err);
        ++events_in_batch;
        // Limits the size of one run, so a large server batch is handed over in several pieces.
        if (pending_->run.size() >= auditor::readerapi::kMaxBundlesPerRun) {
          if (base::Error err = flush(ctx)) return err;
        }
        batch_over = cs->RemainingBatchLength() == 0;
        continue;
      }
      // Idle: move the position on to the post-batch token; a no-op bundle when one is due.
      if (base::Error err = flush(ctx)) return err;
      if (base::Error err = readStreamToken(*cs)) return err;
      // Needed in addition to the flush above, which returns before committing when nothing is
      // pending. Nothing unsent can be skipped here, because the flush has just emptied pending_.
      commitPosition();
      // sendRun sets lastSent_, so a no-op bundle restarts the wait just as a real one does. The
      // receiver thereby learns the new resume token even when no events arrive.
      if (ctx.clock().Now().Sub(lastSent_) >= maxIdleDuration) {
        logger_.Trace().Object("resumeToken", resumeToken_).Msg("Dispatching no-op event bundle.");
        BundleRun noop;
        noop.emplace_back(csevents::EventList{}, resumeToken_);
        if (base::Error err = sendRun(ctx, std::move(noop))) return err;
      }
    }
    recordBatchSize(metrics_, clientType_, events_in_batch);
    if (base::Error err = flush(ctx)) return err;
    if (mode == fullDocumentMode::omittedTemporarily) {
      logger_.Debug().Msg("Exiting change stream watching after processing one batch.");
      return nullptr;
    }
  }
}

// False means that no event is there yet, not that the stream has ended. Errors are told apart by
// asking Err() after the call.
base::Result<bool> Reader::tryNext(const vcontext::Context& ctx, quarro::ChangeStream& cs) {
  const bool got = cs.TryNext(ctx);
  if (base::Error err = cs.Err()) {
    return base::Unexpected(le::NewBuilder("failed to fetch next item from change stream")
                                .WithWrappedError(quarrogo::ctxutil::RelevantErr(ctx, err))
                                .WithClientType(clientType_)
                                .WithLabels(le::kFailedDBOperationError)
                                .Build()
                                .ToError());
  }
  // A cursor ID of 0 means the server has closed the cursor. Without this check the pass would go
  // on polling a dead stream as though it were idle.
  if (cs.ID() == 0) {
    return base::Unexpected(le::NewBuilder("change stream went away during iteration")
                                .WithClientType(clientType_)
                                .WithLabels(le::kFailedDBOperationError)
                                .Build()
                                .ToError());
  }
  return got;
}

// Takes the time from the token and not from an event, so the position also advances on post-batch
// tokens. An empty token leaves it where it was.
base::Error Reader::readStreamToken(const quarro::ChangeStream& cs) {
  if (cs.ResumeToken().empty()) return nullptr;
  ResumeToken token(cs.ResumeToken());
  auto [ts, err] = token.Timestamp();
  if (err) {
    return base::Errorf(
        "failed to extract timestamp from change stream resume token for the %s cluster: %w",
        clientType_.String(), err);
  }
  if (TraceOn(logger_)) {
    logger_.Trace().Msg(base::Sprintf("Storing lastOpTime of %s.", TimestampText(ts)));
  }
  // Both are set after the token has been decoded, so they describe the same point even when
  // decoding fails.
  readToken_ = std::move(token);
  readTs_ = ts;
  return nullptr;
}

// Call it only when nothing is pending; otherwise a reopened stream would start after events that
// were never sent. Without a read time LastOpTime keeps its value.
void Reader::commitPosition() {
  resumeToken_ = readToken_;
  if (readTs_) lastOpTime_.store(Pack(*readTs_));
}

// Only gathers the bundle. Sending waits for flush, so nothing can fail here.
base::Error Reader::addBundle(const vcontext::Context&, csevents::Bundle bundle) {
  pending_->run.push_back(std::move(bundle));
  return nullptr;
}

base::Error Reader::flush(const vcontext::Context& ctx) {
  if (pending_->run.empty()) return nullptr;
  BundleRun run = std::move(pending_->run);
  // A moved-from container is valid but its contents are unspecified, so it is emptied explicitly
  // before reuse.
  pending_->run.clear();
  // A failed send leaves the position uncommitted, so a reopened stream reads these events again.
  if (base::Error err = sendRun(ctx, std::move(run))) return err;
  // Everything read so far is handed over (or was ignored): a reopened stream starts after it.
  commitPosition();
  return nullptr;
}

base::Error Reader::sendRun(const vcontext::Context& ctx, BundleRun run) {
  // Monotonic time, so that a change of the wall clock does not distort the measured wait.
  const base::MonotonicTime before = ctx.clock().Monotonic();
  if (base::Error err =
          quarrogo::ctxutil::WriteWithDoneCheck(ctx, eventBundleCh_, std::move(run))) {
    return err;
  }
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock().Monotonic() - before)
          .count();
  // Whole milliseconds, rounded down: 1,999,999 ns counts as 1.
  recordSendBlocked(metrics_, clientType_, ns / 1'000'000);
  lastSent_ = ctx.clock().Now();
  return nullptr;
}

// Takes the same parsing path as a live event and flushes at once. The token comes from the
// event's _id and stays empty if that is missing or no document; the read position is not moved.
base::Error Reader::DispatchRawEventForTest(const vcontext::Context& ctx, const bson::Raw& event,
                                            bool expect_full_document) {
  ResumeToken token;
  if (auto id = event.LookupErr("_id"); id) {
    if (auto doc = id->DocumentOK(); doc) token = ResumeToken(*doc);
  }
  base::Error err = parseAndDispatchEvent(ctx, event, token, expect_full_document);
  base::Error flushed = flush(ctx);
  return err ? err : flushed;
}

}  // namespace verifier::csr
