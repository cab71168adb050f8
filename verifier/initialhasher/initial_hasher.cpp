#include "verifier/initialhasher/initial_hasher.h"

#include <algorithm>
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

  // A cursor batch's documents are hashed side by side and cross to the aggregator a run of them
  // (kMaxInputBatchPayloads) at a time. Hashing runs on a thread of its own, a whole cursor batch
  // behind the fetch, so that the next batch is on its way while this one is hashed; each batch's
  // bytes stay alive (the cursor's shared buffer) until its hashes are made.
  struct HashJob {
    std::shared_ptr<const std::vector<uint8_t>> keep;
    std::vector<quarro::bsoncore::Document> docs;
  };
  // A job holds a cursor batch, or this many of its documents when the batch has more (a batch of
  // tiny documents).
  constexpr size_t kMaxJobDocuments = 16 * aggregator::kMaxInputBatchPayloads;
  base::Channel<HashJob> jobs(1);
  base::CancelableContext hashing = base::WithCancel(ctx);
  base::Error hash_err;
  int64_t hashed = 0;
  const bool trace = logger_.GetLevel() <= eventlog::TraceLevel;
  std::thread hasher([&] {
    std::vector<hashcomp::HashedDocument> hashes;
    auto fail = [&](base::Error err) {
      hash_err = std::move(err);
      hashing.cancel();
    };
    for (;;) {
      base::Result<std::optional<HashJob>> got = jobs.Recv(hashing.ctx);
      if (!got) return fail(quarrogo::ctxutil::Err(ctx));
      if (!*got) return;  // the fetch is done
      const std::span<const quarro::bsoncore::Document> all((*got)->docs);
      for (size_t at = 0; at < all.size(); at += aggregator::kMaxInputBatchPayloads) {
        const std::span<const quarro::bsoncore::Document> docs =
            all.subspan(at, std::min(aggregator::kMaxInputBatchPayloads, all.size() - at));
        if (base::Error err = hashcomp::HashDocuments(shardKey_, docs, hashes)) {
          return fail(base::Wrap(
              err, base::Sprintf("could not hash a document for the %s collection", DotName(ns))));
        }
        // One allocation holds the run's payloads; each input shares it.
        auto block = std::make_shared<std::vector<InitialPayload>>();
        block->reserve(hashes.size());
        aggregator::InputBatch batch;
        batch.reserve(hashes.size());
        for (size_t i = 0; i < hashes.size(); ++i) {
          if (ctx.Done()) return fail(quarrogo::ctxutil::Err(ctx));
          if (trace) {
            auto id = docs[i].LookupErr("_id");
            logger_.Trace().Str("_id", id ? id->String() : "").Msg("Hashing a document.");
          }
          if (++hashed % kCounterStep == 0) docsHashedCounter_.Add(kCounterStep, metricAttrs_);
          block->emplace_back(std::move(hashes[i].key), hashes[i].sum);
          batch.push_back(components::AggregatorInput::FromPayload(
              std::shared_ptr<const hashcomp::Payload>(block, &block->back())));
        }
        if (at + docs.size() == all.size()) {
          // The payloads own copies of their keys: the batch's bytes are done with, and (once
          // the cursor has moved past them too) their memory takes a later reply instead of a
          // fresh allocation that the kernel must clear.
          quarro::Cursor::ReleaseBuffer(std::move((*got)->keep));
        }
        if (base::Error err = AggCh_->Send(ctx, std::move(batch))) return fail(std::move(err));
      }
    }
  });
  while (!hashing.ctx.Done() && cursor->Next(ctx)) {
    HashJob job{cursor->CurrentBuffer(), {}};
    job.docs.reserve(std::min<size_t>(kMaxJobDocuments, cursor->RemainingBatchLength() + 1));
    job.docs.emplace_back(cursor->Current);
    while (job.docs.size() < kMaxJobDocuments && cursor->RemainingBatchLength() > 0 &&
           cursor->Next(ctx)) {
      job.docs.emplace_back(cursor->Current);
    }
    if (jobs.Send(hashing.ctx, std::move(job))) break;  // the hasher failed or ctx ended
  }
  jobs.Close();
  hasher.join();
  hashing.cancel();
  if (hash_err) return hash_err;
  logger_.Trace().Msg("Exiting iterateCursor loop because cursor is done.");
  if (base::Error err = cursor->Err()) {
    logger_.Info().Msgf("Initial hashing for this collection failed after hashing {} documents.",
                        hashed);
    return ScanError("failed to read a cursor to find all docs in a collection",
                     base::MakeError<CursorError>(quarrogo::ctxutil::RelevantErr(ctx, err)), ns,
                     {});
  }
  logger_.Info().Msgf("Completed initial hashing for this collection after hashing {} documents.",
                      hashed);
  return nullptr;
}

}  // namespace verifier::initialhasher
