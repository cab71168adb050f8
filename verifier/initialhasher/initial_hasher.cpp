#include "verifier/initialhasher/initial_hasher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/labeled_error.h"
#include "verifier/hashcomp/hash.h"
#include "verifier/retryer/retryer.h"

namespace verifier::initialhasher {

namespace {

namespace le = shared::labelederror;
using quarro::bson::D;
using quarro::bson::Value;

constexpr int64_t kCounterStep = 1000;

std::string DotName(const shared::ns::UUIDNamespace& ns) { return ns.DB + "." + ns.Coll; }

// The labelled failure of one scan step, carrying the collection's identity.
base::Error ScanError(std::string message, const base::Error& cause,
                      const shared::ns::UUIDNamespace& ns, std::vector<uint8_t> command) {
  le::LabeledError err =
      le::NewFromErrorWithMsg(cause, std::move(message), {le::kFailedDBOperationError});
  err.WithCollectionUUID(ns.UUID).WithDatabase(ns.DB).WithCollection(ns.Coll);
  if (!command.empty()) err.WithFailedRunCommand(std::move(command));
  return err.ToError();
}

}  // namespace

InitialHasher::InitialHasher(Options opts)
    : settings_(std::move(opts.Settings)),
      logger_(opts.Logger.WithComponent("InitialHasher")),
      watcherClient_(std::move(opts.WatcherClient)),
      nsCB_(std::move(opts.NamespaceCB)),
      shardKey_(opts.ShardKey.OrZero()),
      AggCh_(std::move(opts.AggCh)),
      docsHashedCounter_(
          tandry::tdotel::Int64Counter(logger_, "verifier_initial_hasher_docs_hashed_total",
                                       {.description = "Documents hashed by initial scans."})),
      metricAttrs_(tandry::tdotel::WithGlobalAttributes(
          {tandry::metricsdk::String("clientType", watcherClient_.ClientType().String())})) {
  tandry::invariant::BareLogger has_logger(logger_);
  tandry::invariant::Assert(&has_logger, !watcherClient_.IsEmpty(),
                            "Options.WatcherClient must not be empty");
  tandry::invariant::Assert(&has_logger, AggCh_ != nullptr, "Options.AggCh must not be nil");
}

base::Error InitialHasher::Run(const base::Context& ctx, quarro::bson::Timestamp cluster_time) {
  const vcontext::Context vctx = vcontext::Wrap(ctx);
  const retryer::Retryer retry =
      retryer::New(logger_, settings_).WithoutErrorCodes({quarrogo::quarroext::QueryPlanKilled});
  base::Error err =
      retry.Run(vctx, "Initial scan of collection",
                [&](const vcontext::Context& c, retryer::State&) { return Scan(c, cluster_time); });
  if (!err) return nullptr;
  return base::Wrap(err, base::Sprintf("failed to scan and hash collection %s", DotName(nsCB_())));
}

base::Error InitialHasher::Scan(const vcontext::Context& ctx,
                                quarro::bson::Timestamp cluster_time) {
  if (base::Error err = settings_.Failpoints->TriggerFailpoint(ctx, "ScanAndHashCollection")) {
    return err;
  }
  logger_.Info()
      .Str("afterClusterTime", base::Sprintf("{%d %d}", cluster_time.T, cluster_time.I))
      .Msg("Starting initial hashing for this collection.");

  const shared::ns::UUIDNamespace ns = nsCB_();
  D cmd{{"find", Value(ns.Coll)},
        {"readConcern",
         Value(D{{"level", Value("majority")}, {"afterClusterTime", Value(cluster_time)}})},
        {"noCursorTimeout", Value(true)},
        {"sort", Value(D{{"$natural", Value(int32_t{-1})}})}};
  if (watcherClient_.Version().AtLeast(quarrogo::versions::ServerVersion(6, 0))) {
    cmd.push_back({"collectionUUID", Value::Of(ns.UUID)});
  }
  auto opened =
      watcherClient_->Database(ns.DB).RunCommandCursor(ctx, base::reflect::Value::OfConst(cmd));
  if (!opened) {
    auto bytes = quarro::bson::Marshal(cmd);
    return ScanError("failed to open a cursor to find all docs in a collection",
                     quarrogo::ctxutil::RelevantErr(ctx, opened.error()), ns,
                     bytes ? std::move(*bytes) : std::vector<uint8_t>{});
  }
  std::unique_ptr<quarro::Cursor> cursor = std::move(*opened);
  struct Closer {
    quarro::Cursor& cursor;
    const base::Context& ctx;
    ~Closer() { (void)cursor.Close(base::WithoutCancel(ctx)); }
  } closer{*cursor, ctx};

  // The cursor's thread only reads: it takes each reply whole, unsplit, and sends the next
  // getMore as soon as it has handed the batch over. kHashers threads take the replies in turn:
  // each splits its batch, hashes the documents side by side (kMaxInputBatchPayloads at a time,
  // the batch hasher's scratch) and, once every earlier reply has been handed over, gives the
  // aggregator the reply's payloads in as few queued batches as it can: the aggregator sees the
  // payloads in cursor order, as from one thread, and one hand-off and one wake-up a reply. One
  // hashing thread ran at about the speed the cursor reads, so the scan waited on it. Each
  // batch's bytes stay alive (the cursor's shared buffer) until its hashes are made.
  // A queued batch holds at most this many payloads (a reply of tiny documents is handed over in
  // several), which bounds what the aggregator's queue holds.
  constexpr size_t kMaxQueuedPayloads = 16 * aggregator::kMaxInputBatchPayloads;
  constexpr int kHashers = 2;
  cursor->SetSplitOnArrival(false);
  struct Job {
    quarro::Cursor::Batch batch;
    uint64_t seq = 0;
  };
  base::Channel<Job> jobs(kHashers);
  base::CancelableContext hashing = base::WithCancel(ctx);
  base::Mutex mu;                          // guards the three below
  std::condition_variable_any turn_moved;  // `turn` moved or hashing ended
  uint64_t turn = 0;                       // the sequence number of the next reply to hand over
  base::Error hash_err;                    // the first hashing thread's failure
  base::Error split_err;  // a reply whose documents do not split: the cursor's fault
  const base::DoneRegistration wake_on_end(base::AfterFunc(hashing.ctx, [&] {
    base::MutexLock lock(mu);
    turn_moved.notify_all();
  }));
  std::atomic<int64_t> hashed{0};
  const bool trace = logger_.GetLevel() <= eventlog::TraceLevel;
  auto fail = [&](base::Error err, bool split) {
    {
      base::MutexLock lock(mu);
      base::Error& slot = split ? split_err : hash_err;
      if (!hash_err && !split_err) slot = std::move(err);
    }
    hashing.cancel();
  };
  auto hash_replies = [&] {
    std::vector<hashcomp::HashedDocument> hashes;
    std::vector<quarro::bsoncore::Document> all;
    std::vector<aggregator::InputBatch> ready;
    for (;;) {
      base::Result<std::optional<Job>> got = jobs.Recv(hashing.ctx);
      if (!got) return fail(quarrogo::ctxutil::Err(ctx), false);
      if (!*got) return;  // the fetch is done
      quarro::Cursor::Batch& job = (*got)->batch;
      if (!job.split) {
        if (base::Error err = quarro::bsoncore::Array(job.array).AppendValueBytes(job.documents)) {
          return fail(std::move(err), true);
        }
      }
      all.clear();
      for (const std::span<const uint8_t>& doc : job.documents) all.emplace_back(doc);
      // One allocation holds a queued batch's payloads; each input shares it.
      std::shared_ptr<std::vector<InitialPayload>> block;
      aggregator::InputBatch batch;
      int64_t done = 0;
      for (size_t at = 0; at < all.size(); at += aggregator::kMaxInputBatchPayloads) {
        if (batch.empty()) {
          const size_t n = std::min(kMaxQueuedPayloads, all.size() - at);
          block = std::make_shared<std::vector<InitialPayload>>();
          block->reserve(n);
          batch.reserve(n);
        }
        const std::span<const quarro::bsoncore::Document> docs = std::span(all).subspan(
            at, std::min(aggregator::kMaxInputBatchPayloads, all.size() - at));
        if (base::Error err = hashcomp::HashDocuments(shardKey_, docs, hashes)) {
          return fail(
              base::Wrap(err, base::Sprintf("could not hash a document for the %s collection",
                                            DotName(ns))),
              false);
        }
        if (ctx.Done()) return fail(quarrogo::ctxutil::Err(ctx), false);
        for (size_t i = 0; i < hashes.size(); ++i) {
          if (trace) {
            auto id = docs[i].LookupErr("_id");
            logger_.Trace().Str("_id", id ? id->String() : "").Msg("Hashing a document.");
          }
          block->emplace_back(std::move(hashes[i].key), hashes[i].sum);
          batch.push_back(components::AggregatorInput::FromPayload(
              std::shared_ptr<const hashcomp::Payload>(block, &block->back())));
        }
        done += static_cast<int64_t>(hashes.size());
        if (batch.size() >= kMaxQueuedPayloads) ready.push_back(std::exchange(batch, {}));
      }
      if (!batch.empty()) ready.push_back(std::move(batch));
      // The payloads own copies of their keys: the batch's bytes are done with, and (once the
      // cursor has moved past them too) their memory takes a later reply instead of a fresh
      // allocation that the kernel must clear.
      job.documents.clear();
      quarro::Cursor::ReleaseBuffer(std::move(job.buffer));
      {
        base::MutexLock lock(mu);
        turn_moved.wait(lock, [&] { return turn == (*got)->seq || hashing.ctx.Done(); });
      }
      // Another thread failed (its error stands) or ctx ended.
      if (hashing.ctx.Done()) return fail(quarrogo::ctxutil::Err(ctx), false);
      for (aggregator::InputBatch& b : ready) {
        if (base::Error err = AggCh_->Send(ctx, std::move(b))) return fail(std::move(err), false);
      }
      ready.clear();
      const int64_t before = hashed.fetch_add(done, std::memory_order_relaxed);
      const int64_t steps = (before + done) / kCounterStep - before / kCounterStep;
      if (steps > 0) docsHashedCounter_.Add(steps * kCounterStep, metricAttrs_);
      base::MutexLock lock(mu);
      ++turn;
      turn_moved.notify_all();
    }
  };
  std::vector<std::thread> hashers;
  hashers.reserve(kHashers);
  for (int i = 0; i < kHashers; ++i) hashers.emplace_back(hash_replies);
  quarro::Cursor::Batch next;
  uint64_t seq = 0;
  while (!hashing.ctx.Done() && cursor->NextBatch(ctx, next)) {
    if (jobs.Send(hashing.ctx, Job{std::exchange(next, {}), seq++})) {
      break;  // a hasher failed or ctx ended
    }
  }
  jobs.Close();
  for (std::thread& t : hashers) t.join();
  hashing.cancel();
  if (hash_err) return hash_err;
  logger_.Trace().Msg("Exiting iterateCursor loop because cursor is done.");
  base::Error read_err = cursor->Err();
  if (!read_err) read_err = std::move(split_err);
  if (base::Error err = read_err) {
    logger_.Info().Msgf("Initial hashing for this collection failed after hashing {} documents.",
                        hashed.load());
    return ScanError("failed to read a cursor to find all docs in a collection",
                     base::MakeError<CursorError>(quarrogo::ctxutil::RelevantErr(ctx, err)), ns,
                     {});
  }
  logger_.Info().Msgf("Completed initial hashing for this collection after hashing {} documents.",
                      hashed.load());
  return nullptr;
}

}  // namespace verifier::initialhasher
