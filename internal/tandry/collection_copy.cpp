// The partition copiers of collection copy: the copier loop (restart clean-up, start and finish
// times, persisted phases), one partition's cursor and buffer-service routines, and one read
// attempt of a partition's range (its getMores on a reader thread a batch ahead of the copy into
// the buffers). The range delete is collection_copy_delete.cpp, the natural-order copy with
// recreation collection_copy_natural_order.cpp.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/duration.h"
#include "base/format.h"
#include "internal/tandry/bufferservice/buffer_service.h"
#include "internal/tandry/collection_copy_metrics.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/tdcontext/timed_operation.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/errors.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace pt = partitions;
using quarrogo::clienttype::Source;

namespace {

// How long the kill of a partition cursor may take once its read is over.
constexpr base::Duration kCursorCloseTimeout = std::chrono::seconds(10);

std::optional<int32_t> BatchSizeOption(const tdcontext::C& ctx) {
  const int32_t n = ctx.HiddenFlags()->PartitionCursorBatchSize;
  if (n == 0) return std::nullopt;
  return n;
}

bool RecreatesInNaturalOrder(const tdcontext::C& ctx, const pt::Partition& p) {
  return p.CopyInNaturalOrder && ctx.HiddenFlags()->DropDstCollInNaturalOrderPartitionCopyRetry;
}

// A failpoint's error as the copier returns it.
using internal_tandry::FailpointError;

// Runs fn when the scope ends, whichever way.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// The client's operation timeout as the "Using %v ... with timeout of: %v" lines print it.
std::string ClientTimeoutText(const util::dbtypes::UnsafeClient& client) {
  std::optional<base::Duration> t = client.Timeout();
  return t ? base::FormatDuration(*t) : "none";
}

collectionCopyMetrics* Tandry::CollectionCopyMetrics(const tdcontext::C& ctx) {
  std::call_once(collectionCopyMetricsOnce_,
                 [&] { collectionCopyMetrics_ = newCollectionCopyMetrics(ctx); });
  return collectionCopyMetrics_.get();
}

// --- The copier loop -----------------------------------------------------------------------------

LabeledError Tandry::runPartitionCopier(const tdcontext::C& ctx, PartitionQueue& queue,
                                        std::atomic<int32_t>& completed,
                                        const std::vector<quarrogo::uuid::UUID>& largest) {
  std::unique_ptr<bufferservice::BufferService> svc =
      bufferservice::NewService(ctx, retrySettings_, uuidMap_,
                                static_cast<int>(LoadSettings->NumInsertersPerPartition), largest);
  collectionCopyMetrics* metrics = CollectionCopyMetrics(ctx);
  const pt::PartitionCopierMetrics* pmetrics =
      metrics != nullptr ? &metrics->partitionCopierMetrics : nullptr;
  while (true) {
    base::Result<std::optional<PartitionPtr>> got = queue.Recv(ctx);
    if (!got) {
      LabeledError err = lbl::NewFromError(got.error());
      ctx.GetLogger().Info().HandledError(err).Msg("Partition copier exiting.");
      return err;
    }
    if (!*got) return nullptr;
    const PartitionPtr p = std::move(**got);

    // A partition found in progress was begun by an earlier run: its partial copy goes first,
    // and its start time stays so the re-read sees at least what the first read saw.
    bool src_dropped = false;
    if (p->GetPhase() == pt::PartitionPhaseInProgress) {
      if (pmetrics != nullptr) pmetrics->RecordPartitionRestarted(ctx, *p);
      if (RecreatesInNaturalOrder(ctx, *p)) {
        auto [entry, err] = getAndValidateUuidEntry(ctx, *p);
        if (err) return err;
        if (entry != nullptr) {
          auto [dropped, rerr] = RecreateDstColl(ctx, p->GetStartedAtTs(), *entry);
          if (dropped) {
            src_dropped = true;
          } else if (rerr) {
            return rerr;
          }
        } else {
          src_dropped = true;
        }
        if (src_dropped) {
          ctx.GetLogger().Info().Partition(*p).Msg("Skipping already deleted collection.");
        }
      } else if (LabeledError err = MaybeDeletePartitionOnDestination(ctx, p, true)) {
        return err;
      }
    } else {
      auto [ts, err] = FetchSourceLastOpTimeForPartition(ctx);
      if (err) return err;
      p->SetStartedAtTs(ts);
      p->SetPhase(pt::PartitionPhaseInProgress);
    }

    std::shared_ptr<namespacefilter::Filter> filter = NamespaceFilter();
    if (LabeledError err = EnsureBothBalancersAreOffForShardedClusters(
            ctx, filter.get(), IgnorePreExistingData(), ChangeStreamStartAtTs())) {
      return err;
    }
    if (LabeledError err = p->Persist(ctx, Retryer(), *dstClient_)) return err;
    auto [cs, found] = Stats->GetCollectionStats(p->Key.SourceUUID);
    if (!found) {
      return lbl::Newf("could not find collection statistics for collection with UUID %s",
                       p->Key.SourceUUID.String());
    }
    if (!src_dropped) {
      LabeledError err = RecreatesInNaturalOrder(ctx, *p)
                             ? insertNaturalOrderPartitionHelper(ctx, *svc, p)
                             : insertPartitionHelper(ctx, *svc, p);
      if (err) return err;
    }

    if (base::Error fp = ctx.TriggerFailpoint("PartitionCopied")) return FailpointError(fp);
    auto [finished_at, ferr] = FetchSourceLastOpTimeForPartition(ctx);
    if (ferr) return ferr;
    if (LabeledError err = EnsureBothBalancersAreOffForShardedClusters(
            ctx, filter.get(), IgnorePreExistingData(), ChangeStreamStartAtTs())) {
      return err;
    }
    p->SetPhase(pt::PartitionPhaseDone);
    p->ReconcilePartitionStats();
    p->SetFinishedAtTs(finished_at);
    if (LabeledError err = p->Persist(ctx, Retryer(), *dstClient_)) return err;

    if (base::Error fp = ctx.TriggerFailpoint("PartitionFinished")) return FailpointError(fp);
    completed.fetch_add(1);
    if (pmetrics != nullptr) pmetrics->RecordPartitionFinished(ctx, *p);
    if (LabeledError err = cs->Persist(ctx, *dstClient_)) return err;
  }
}

// --- One partition: a cursor routine and a buffer-service routine ------------------------------

LabeledError Tandry::insertPartitionHelper(const tdcontext::C& ctx,
                                           bufferservice::BufferService& svc,
                                           const PartitionPtr& p) {
  tdroutinegroup::Group group =
      tdroutinegroup::New(ctx, base::Sprintf("cursor and buffer for %#q", p->Ns.String()));
  const std::optional<int32_t> batch_size = BatchSizeOption(ctx);
  group.NewRoutine("Cursor", [this, &svc, p, batch_size](const tdcontext::C& c) {
    return RunCursorForPartition(c, p, svc, batch_size);
  });
  group.NewRoutine("Buffer Service", [this, &svc, p](const tdcontext::C& c) {
    return runBufferServiceForPartition(c, p, svc);
  });
  return group.Wait();
}

std::pair<const globalstate::UUIDEntry*, LabeledError> Tandry::getAndValidateUuidEntry(
    const tdcontext::C& ctx, const pt::Partition& p) {
  const globalstate::UUIDEntry* entry = uuidMap_->GetCachedEntry(p.Key.SourceUUID);
  if (entry == nullptr) {
    return {nullptr, lbl::Newf("no UUID entry found for collection %s with source UUID %s",
                               p.Ns.Coll, p.Key.SourceUUID.String())};
  }
  if (entry->IsDroppedOnSource() || entry->IsDroppedOnDestination()) {
    ctx.GetLogger().Info().Partition(p).Msg(
        "Collection seems to have been dropped. Returning nil entry.");
    return {nullptr, nullptr};
  }
  return {entry, nullptr};
}

LabeledError Tandry::RunCursorForPartition(const tdcontext::C& ctx, const PartitionPtr& p,
                                           bufferservice::BufferService& svc,
                                           std::optional<int32_t> batch_size) {
  // The inserters end once the queue is closed and drained, whatever way the read ended.
  OnExit finalize{[&] { svc.FinalizeCopy(ctx); }};

  const bool natural = p->CopyInNaturalOrder;
  const SrcClientPtr& client = natural ? extraLongTimeoutSrcClient_ : longTimeoutSrcClient_;
  const util::dbtypes::SourceDatabase src_db = client->Database(p->Ns.DB);
  ctx.GetLogger().Info().Partition(*p).Msg(base::Sprintf(
      "Using %v in RunCursorForPartition with timeout of: %v",
      natural ? "extraLongTimeoutSrcClient" : "longTimeoutSrcClient", ClientTimeoutText(*client)));

  auto [entry, eerr] = getAndValidateUuidEntry(ctx, *p);
  if (eerr) return eerr;
  if (entry == nullptr) {
    ctx.GetLogger().Info().Partition(*p).Msg("Skipping partition copy for dropped collection.");
    return nullptr;
  }

  const base::MonotonicTime start = ctx.clock().Monotonic();
  int attempts = 0;
  retry::Retryer<> retryer = Retryer()
                                 .WithClientTypeLogField(Source)
                                 .WithDatabaseLogField(p->Ns.DB)
                                 .WithCollectionUUIDLogField(entry->SrcUUID)
                                 .WithPartitionLogField(p);
  auto [name, err] = retryer.RunForUUIDAndTransientErrors(
      ctx, "Retrieving and iterating cursor for partition.", entry->SrcCollName,
      [&](const tdcontext::C& c, retry::State& state, const std::string& coll) -> LabeledError {
        if (state.GetAttemptNumber() > 0) {
          // Inside the read's own retry loop, so the delete runs without one of its own.
          if (LabeledError derr = MaybeDeletePartitionOnDestination(c, p, false)) return derr;
          attempts = state.GetAttemptNumber();
        }
        return runPartitionCursorInRetryer(c, state, p, batch_size, coll, src_db, svc);
      });
  if (err) {
    if (quarro::IsTimeout(err)) {
      err = lbl::LabeledErrorBuilder(
                "timed out while reading the documents for the provided partition from the "
                "source cluster. Please consider increasing the 'timeoutMS' option for the "
                "source cluster.")
                .WithWrappedError(err)
                .WithLabels(lbl::kTimedOutWhileReadingDocsForPartitionError)
                .Build();
    }
    ctx.GetLogger().Debug().Partition(*p).Msg("Failed to copy partition.");
    return err;
  }
  ctx.GetLogger().Debug().Partition(*p).Msg("Completed copying partition.");
  if (name.empty()) {
    ctx.GetLogger().Info().Msg(base::Sprintf(
        "Copier skipping copying partition for collection %s which has been dropped", p->Ns.Coll));
  }
  if (name != entry->SrcCollName) uuidMap_->UpdateCachedSrcCollName(ctx, p->Key.SourceUUID, name);

  if (natural) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(ctx.clock().Monotonic() - start).count();
    shared::logger::Event line = ctx.GetLogger().Info();
    line.Partition(*p).Int("collectionSize", p->GetTotalByteCount()).Int("timeTaken(sec)", seconds);
    if (attempts > 0) line.Int("retries", attempts);
    line.Msg("Completed partition copy in natural order");
    addStatsForPartitionCopyInNaturalOrder(*p, seconds, attempts);
  }
  return nullptr;
}

namespace {

// One cursor batch on its way from the partition reader to the buffers: the batch as the cursor
// handed it over (its buffer keeps the documents alive until they are copied; a batch that came
// unsplit is split by the copy side, off the reader's way between two getMores), and the reader's
// time for it, from the end of the batch before.
struct ReadBatch {
  quarro::Cursor::Batch batch;
  base::Duration read_time{0};
};

// How many batches the reader may have read ahead of the one being copied into the buffers (beside
// the one it is reading): the source's next round trip overlaps the copy and the inserts without
// holding more than a few replies.
constexpr size_t kReadAheadBatches = 1;

}  // namespace

LabeledError Tandry::runPartitionCursorInRetryer(const tdcontext::C& ctx, retry::State& state,
                                                 const PartitionPtr& p,
                                                 std::optional<int32_t> batch_size,
                                                 const std::string& coll_name,
                                                 const util::dbtypes::SourceDatabase& src_db,
                                                 bufferservice::BufferService& svc) {
  collectionCopyMetrics* metrics = CollectionCopyMetrics(ctx);
  auto credit = [&](int64_t bytes, int64_t docs) {
    p->UpdatePartitionStats(bytes, docs);
    if (metrics != nullptr)
      metrics->partitionCopierMetrics.RecordPartitionUpdated(ctx, bytes, docs);
  };
  // What an earlier attempt counted is read again by this one.
  if (metrics != nullptr) {
    metrics->partitionCopierMetrics.RecordPartitionUpdated(ctx, -p->GetCopiedByteCount(),
                                                           -p->GetCopiedDocCount());
  }
  p->ResetPartitionStats();

  const quarro::bson::D cmd = p->FindCmd(coll_name, p->GetStartedAtTs(), batch_size);
  ctx.GetLogger().Debug().Msg(base::Sprintf("Constructed find cmd: %v", cmd.String()));
  if (p->CopyInNaturalOrder) {
    if (base::Error fp = ctx.TriggerFailpoint("BeforePartitionCursorStartFailpoint")) {
      return FailpointError(fp);
    }
  }
  const tdcontext::C timed = ctx.WithTimedOp(tdcontext::CollectionCopySourceReadOperation);
  auto [cursor, err] = src_db.RunCommandCursor(timed, cmd, p->Key.SourceUUID);
  if (err) return lbl::Wrapf(err, "failed to execute Find query for partition %+v.", p->String());
  // The find asks for noCursorTimeout: a cursor left open would hold the source's resources
  // until its restart, so it is killed on every way out, cancellation included. The reader below
  // has stopped by then (its scope ends first).
  OnExit close{[&] {
    auto [bg, cancel] = base::WithTimeout(base::Context(), kCursorCloseTimeout);
    (void)cursor->Close(bg);
    cancel();
  }};
  if (batch_size) cursor->SetBatchSize(*batch_size);

  const std::vector<metricsdk::KeyValue> attrs =
      svc.MaybeCreateCollectionAttributes(p->Key.SourceUUID, p->Ns);
  base::Clock& clock = ctx.clock();

  // The reader: the cursor's round trips on a thread of their own, a batch ahead of the copy into
  // the buffers, so the source works on the next batch while this one is split, copied and
  // inserted. It takes whole batches, left unsplit, and sends the next getMore as soon as it has
  // handed one over. It alone touches the cursor until it has stopped; it stops at the cursor's
  // end (its error, if any, in read_err), or when `reading` ends: this routine's end, or the
  // copy's failure.
  cursor->SetSplitOnArrival(false);
  base::Channel<ReadBatch> batches(kReadAheadBatches);
  tdcontext::CancelableC reading = timed.WithCancel();
  base::Error read_err;
  std::thread reader([&] {
    const tdcontext::C& rctx = reading.ctx;
    base::MonotonicTime batch_start = clock.Monotonic();
    while (true) {
      ReadBatch read;
      // A batch that needs a round trip is timed; the first batch came with the find.
      std::unique_ptr<tdcontext::OperationTimer> timer;
      std::optional<base::MonotonicTime> round_trip;
      if (cursor->RemainingBatchLength() == 0) {
        timer = rctx.NewOperationTimer();
        round_trip = clock.Monotonic();
      }
      const bool got = cursor->NextBatch(rctx, read.batch);
      if (timer) timer->Stop(rctx);
      if (round_trip) recordGetMoreDuration(metrics, ctx, clock.Monotonic() - *round_trip, attrs);
      if (!got) {
        read_err = cursor->Err();
        break;
      }
      // A batch holds documents: progress, so the retry budget starts afresh at the next failure.
      state.IterationSuccess();
      const base::MonotonicTime now = clock.Monotonic();
      read.read_time = std::chrono::duration_cast<base::Duration>(now - batch_start);
      batch_start = now;
      if (batches.Send(rctx, std::move(read))) break;
    }
    batches.Close();
  });
  // Stops the reader on every way out, before the cursor is killed.
  OnExit stop_reader{[&] {
    svc.ClearInserterFailureWatch();
    reading.cancel();
    if (reader.joinable()) reader.join();
  }};
  // A failed insert ends the read at once, also while a round trip is on its way.
  svc.WatchInserterFailure(reading.cancel);

  int64_t bytes = 0;
  int64_t docs = 0;
  bool handed_over_early = false;
  // The end of the read: the cursor's end or failure, a batch that does not split, or a read cut
  // short by a failed insert, which ends the attempt as the next document would have.
  auto finish = [&](base::Error err) -> LabeledError {
    if (err) {
      if (LabeledError ierr = svc.InserterFailure()) return ierr;
    }
    if (p->CopyInNaturalOrder && state.GetAttemptNumber() == 0) {
      if (base::Error fp = ctx.TriggerFailpoint("PartitionCursorFailpoint")) {
        return FailpointError(fp);
      }
    }
    credit(bytes, docs);
    if (err) return lbl::NewFromErrorWithMsg(err, "failed to iterate partition cursor");
    return nullptr;
  };
  while (true) {
    base::Result<std::optional<ReadBatch>> got = batches.Recv(ctx);
    if (!got) break;  // ctx ended
    if (!*got) {
      reader.join();
      return finish(read_err);
    }
    quarro::Cursor::Batch& batch = (*got)->batch;
    if (!batch.split) {
      if (base::Error serr =
              quarro::bsoncore::Array(batch.array).AppendValueBytes(batch.documents)) {
        // The reader goes no further than this batch, whose documents are not copied.
        reading.cancel();
        reader.join();
        return finish(serr);
      }
    }
    int64_t batch_bytes = 0;
    for (const std::span<const uint8_t> doc : batch.documents) {
      const int64_t size = static_cast<int64_t>(doc.size());
      batch_bytes += size;
      const base::MonotonicTime send_start = clock.Monotonic();
      auto [flushed, ferr] = svc.MakeCopyAndMaybeFlush(ctx, doc, p->Key.SourceUUID, p->Ns);
      if (ferr) return ferr;
      // The wait for a free buffer comes with a hand-over, or after one made early.
      if (flushed || handed_over_early) {
        recordPartitionIdleDuration(metrics, ctx, clock.Monotonic() - send_start);
        handed_over_early = false;
      }
      if (flushed) {
        credit(bytes, docs);
        bytes = 0;
        docs = 0;
      }
      ++docs;
      bytes += size;
      // A buffer full by its count goes at once: the next document may be a round trip away.
      auto [full, herr] = svc.FlushIfFull(ctx);
      if (herr) return herr;
      if (full) {
        credit(bytes, docs);
        bytes = 0;
        docs = 0;
        handed_over_early = true;
      }
      if (ctx.Err()) break;
    }
    if (ctx.Err()) break;
    const double seconds = std::chrono::duration<double>((*got)->read_time).count();
    if (seconds > 0) {
      recordCollectionCopyBytesReadPerSecondRate(metrics,
                                                 static_cast<double>(batch_bytes) / seconds);
    }
    // Copied: the reply's memory may serve a later one.
    batch.documents.clear();
    quarro::Cursor::ReleaseBuffer(std::move(batch.buffer));
  }
  LabeledError cerr = lbl::NewFromError(ctx.Err());
  ctx.GetLogger().Info().Partition(*p).HandledError(cerr).Msg("partition cursor runner exiting");
  return cerr;
}

LabeledError Tandry::runBufferServiceForPartition(const tdcontext::C& ctx, const PartitionPtr& p,
                                                  bufferservice::BufferService& svc) {
  const util::dbtypes::DestinationDatabase dst_db = dstClient_->Database(p->Ns.DB);
  LabeledError err = svc.RunForCollection(ctx, dst_db, p->Key.SourceUUID, p->Ns, p->IsCapped);
  if (!err) return nullptr;
  return lbl::Wrapf(err, "%s %+v on namespace %v.%v",
                    "failed to run inserter service for partition", p->String(), p->Ns.DB,
                    p->Ns.Coll);
}

}  // namespace tandry
