/*
 * Carries each partition's documents from a producer thread to inserter routines in reused
 * buffers. A buffer has one holder at a time: the pool, then currBuffer_ while documents are
 * copied in, then the queue, then an inserter, which gives it back to the pool. FinalizeCopy
 * closes the queue, and neither the inserters' normal end nor the clean-up is possible without
 * that. An insert failure travels the other way, through a flag read at each document and a
 * callback. The clean-up then resets the shared state for the next partition.
 */
#include "internal/tandry/bufferservice/buffer_service.h"

#include <string>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "shared/labelederror/label.h"

namespace tandry::bufferservice {

namespace {

namespace le = shared::labelederror;

constexpr char kInsertFailpoint[] = "BufferServiceInsertFailpoint";
constexpr char kCleanupFailpoint[] = "BufferServiceCleanupFailpoint";

// The context's error with its cause, as a labelled error.
LabeledError ContextError(const tdcontext::C& ctx, const base::Error& fallback) {
  base::Error err = ctx.Err();
  return le::NewFromError(err ? err : fallback);
}

}  // namespace

BufferService::BufferService(const tdcontext::C& ctx, retry::Settings retry_settings,
                             std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map,
                             int num_inserters, std::vector<UUID> largest_collection_uuids)
    : metrics_(newBufferServiceMetrics(ctx)),
      largestCollectionUUIDs_(std::move(largest_collection_uuids)) {
  for (int i = 0; i < num_inserters; ++i) {
    inserters_.push_back(std::make_unique<bulkinserter::BulkInserter>(
        retry_settings, uuid_map, i, largestCollectionUUIDs_, ctx));
  }
  const tdcontext::HiddenFlagValues& flags = *ctx.HiddenFlags();
  // Sized for every slot, also when a capped collection runs one inserter.
  totalDocBufferCount_ =
      static_cast<int64_t>(num_inserters) * static_cast<int64_t>(flags.NumDocBuffersPerInserter);
  // The pool and the queue have the same size, so a hand-over finds room even when every buffer is
  // queued: 2 inserters with 2 buffers each give 4 buffers and 4 queue places. The producer is
  // held back in GetFromPool instead.
  docBufferPool_ = dbp::NewDocBufferPool(flags.DocBufferMaxNumDocs, flags.DocBufferFlushBytes,
                                         totalDocBufferCount_);
  ctx.GetLogger().Info().Msg(
      base::Sprintf("total doc buffers provisioned: %v", totalDocBufferCount_));
  base::MutexLock lock(chanMu_);
  docBufferChan_ = std::make_shared<DocBufferChannel>(static_cast<size_t>(totalDocBufferCount_));
}

std::unique_ptr<BufferService> NewService(const tdcontext::C& ctx, retry::Settings retry_settings,
                                          std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map,
                                          int num_inserters,
                                          std::vector<UUID> largest_collection_uuids) {
  return std::make_unique<BufferService>(ctx, std::move(retry_settings), std::move(uuid_map),
                                         num_inserters, std::move(largest_collection_uuids));
}

// The returned copy keeps the queue alive for its user. Once FinalizeCopy closes the queue, the
// clean-up on the other thread may replace docBufferChan_ while Close is still returning.
std::shared_ptr<DocBufferChannel> BufferService::docBufferChan() const {
  base::MutexLock lock(chanMu_);
  return docBufferChan_;
}

void BufferService::SetDocBufferChannelForTest(std::shared_ptr<DocBufferChannel> ch) {
  base::MutexLock lock(chanMu_);
  docBufferChan_ = std::move(ch);
}

std::vector<metricsdk::KeyValue> BufferService::MaybeCreateCollectionAttributes(
    const UUID& src_uuid, const shared::ns::Namespace& ns) const {
  return bulkinserter::maybeCreateCollectionAttributes(largestCollectionUUIDs_, src_uuid, ns.DB,
                                                       ns.Coll);
}

const metricsdk::MeasurementAttributes& BufferService::documentAttributes(
    const UUID& src_uuid, const shared::ns::Namespace& ns) {
  // Only the UUID is compared, not ns. Pending document and byte counts are not flushed here, so a
  // change of UUID relies on FinalizeCopy having added the previous partition's counts.
  if (!attrsUUID_ || *attrsUUID_ != src_uuid || !lastProcessedCounterAttrs_) {
    // A partition's documents share one collection: the set is made once per partition. What is
    // held back goes out under the set it was counted for.
    flushDocSizes();
    lastProcessedCounterAttrs_.emplace(tdotel::WithGlobalAttributes(),
                                       MaybeCreateCollectionAttributes(src_uuid, ns));
    attrsUUID_ = src_uuid;
  }
  return *lastProcessedCounterAttrs_;
}

LabeledError BufferService::InserterFailure() const {
  base::MutexLock lock(failureMu_);
  return inserterFailure_;
}

void BufferService::WatchInserterFailure(base::CancelFunc cancel) {
  LabeledError failure;
  {
    // Storing the callback and reading the failure under one lock pairs with fail in runInserter:
    // either fail finds this callback or the failure is found here. The callback runs after the
    // lock is released, so it may call InserterFailure itself.
    base::MutexLock lock(failureMu_);
    failureWatch_ = cancel;
    failure = inserterFailure_;
  }
  if (failure) cancel(failure);
}

void BufferService::ClearInserterFailureWatch() {
  base::MutexLock lock(failureMu_);
  failureWatch_ = base::CancelFunc();
}

void BufferService::flushDocSizes() {
  if (pendingSizeCount_ == 0) return;
  if (lastProcessedCounterAttrs_) {
    metrics_.docSizeHistogram.RecordTimes(pendingSize_, pendingSizeCount_,
                                          *lastProcessedCounterAttrs_);
  }
  pendingSizeCount_ = 0;
}

void BufferService::flushProcessedCounters() {
  flushDocSizes();
  if (pendingDocsProcessed_ == 0) return;
  if (lastProcessedCounterAttrs_) {
    metrics_.docsProcessedCounter.Add(pendingDocsProcessed_, *lastProcessedCounterAttrs_);
    metrics_.bytesProcessedCounter.Add(pendingBytesProcessed_, *lastProcessedCounterAttrs_);
  }
  pendingDocsProcessed_ = 0;
  pendingBytesProcessed_ = 0;
}

std::pair<bool, LabeledError> BufferService::MakeCopyAndMaybeFlush(
    const tdcontext::C& ctx, std::span<const uint8_t> doc, const UUID& src_uuid,
    const shared::ns::Namespace& ns) {
  // The inserters cannot take more: stop the cursor instead of reading the rest of the partition.
  if (inserterFailed_.load(std::memory_order_acquire)) return {false, InserterFailure()};
  const auto size = static_cast<int64_t>(doc.size());
  // Checked before the current buffer is touched, so a refused document leaves it as it was.
  if (size > kMaxDocumentBytes) {
    LabeledError err = le::Newf(
        "document exceeds maximum BSON size: 16 MB; please ensure that all documents are smaller "
        "than 16 MB");
    err.WithLabels(le::kNonTransientError, le::kUnsupportedOperationOnSourceError);
    return {false, err};
  }
  bool flushed = false;
  // An empty buffer is never flushed: a document over the byte limit fills one alone.
  if (currBuffer_ != nullptr && !currBuffer_->IsEmpty() && currBuffer_->WillOverflow(size)) {
    // With a limit of 10000 documents, the call for the 10001st hands over the first 10000, and
    // that document then opens a new buffer.
    if (LabeledError err = handOverCurrent(ctx)) return {false, err};
    flushed = true;
  }
  if (currBuffer_ == nullptr) {
    auto [buf, err] = docBufferPool_->GetFromPool(ctx);
    if (err) return {flushed, err};
    currBuffer_ = buf;
  }
  currBuffer_->CopyIntoBuffer(doc, &ctx);
  ++pendingDocsProcessed_;
  pendingBytesProcessed_ += size;
  (void)documentAttributes(src_uuid, ns);
  // A run ends when the size changes: for 100, 100, 2000 the third call records 100 twice and
  // starts a run of one. documentAttributes comes first because it may record the old run under
  // the old attributes, and this document must not be part of it.
  if (pendingSizeCount_ > 0 && pendingSize_ != size) flushDocSizes();
  pendingSize_ = size;
  ++pendingSizeCount_;
  return {flushed, nullptr};
}

LabeledError BufferService::handOverCurrent(const tdcontext::C& ctx) {
  std::shared_ptr<DocBufferChannel> ch = docBufferChan();
  // On failure currBuffer_ stays set: the buffer is still the producer's, and FinalizeCopy tries
  // it once more or gives it back to the pool.
  if (base::Error err = quarrogo::ctxutil::WriteWithDoneCheck(ctx, *ch, currBuffer_)) {
    return le::Wrap(le::NewFromError(err), "flush doc buffer");
  }
  currBuffer_ = nullptr;
  metrics_.docBuffersInChannelCounter.Add(1, tdotel::WithGlobalAttributes());
  flushProcessedCounters();
  return nullptr;
}

std::pair<bool, LabeledError> BufferService::FlushIfFull(const tdcontext::C& ctx) {
  // Tests the document count alone, as fullness by bytes depends on the size of the next document.
  // After a hand-over here currBuffer_ is null, so the next MakeCopyAndMaybeFlush takes a new
  // buffer without reporting a flush.
  if (currBuffer_ == nullptr || currBuffer_->DocCount() < currBuffer_->DocLimit()) {
    return {false, nullptr};
  }
  if (LabeledError err = handOverCurrent(ctx)) return {false, err};
  return {true, nullptr};
}

void BufferService::FinalizeCopy(const tdcontext::C& ctx) {
  std::shared_ptr<DocBufferChannel> ch = docBufferChan();
  if (currBuffer_ != nullptr) {
    if (base::Error err = quarrogo::ctxutil::WriteWithDoneCheck(ctx, *ch, currBuffer_)) {
      ctx.GetLogger().Debug().Err(err).Msg("Failed to finalize copy.");
      // currBuffer_ is dropped below, so an unsent buffer must go back here or the clean-up's pool
      // check would fail.
      docBufferPool_->ReturnToPool(ctx, currBuffer_);
    } else {
      metrics_.docBuffersInChannelCounter.Add(1, tdotel::WithGlobalAttributes());
    }
    currBuffer_ = nullptr;
  }
  flushProcessedCounters();
  // Closing comes last because it lets the clean-up finish: by then the last buffer has to be in
  // the queue or the pool, and the counters are complete before the running RunForCollection
  // returns.
  ch->Close();
}

LabeledError BufferService::runInserter(const tdcontext::C& ctx, int slot, DocBufferChannel& ch,
                                        const util::dbtypes::DestinationDatabase& db,
                                        const UUID& src_uuid, const shared::ns::Namespace& ns,
                                        bool capped) {
  std::vector<metricsdk::KeyValue> extras = MaybeCreateCollectionAttributes(src_uuid, ns);
  extras.push_back(metricsdk::Int64("inserter", slot));
  const metricsdk::MeasurementAttributes attrs(tdotel::WithGlobalAttributes(), std::move(extras));
  bulkinserter::BulkInserter& inserter = *inserters_[static_cast<size_t>(slot)];
  base::Clock& clock = ctx.clock();
  // An insert failure stops the producer at its next document, then ends the partition.
  auto fail = [&](LabeledError err) {
    // Only the first failure is kept and takes the callback; later ones leave inserterFailure_
    // unchanged.
    base::CancelFunc watch;
    {
      base::MutexLock lock(failureMu_);
      if (!inserterFailure_) {
        inserterFailure_ = err;
        watch = failureWatch_;
      }
    }
    // Set after inserterFailure_, so a producer that reads true finds the failure in place.
    inserterFailed_.store(true, std::memory_order_release);
    watch(err);
    return err;
  };
  while (true) {
    const base::MonotonicTime start = clock.Monotonic();
    base::Result<std::optional<dbp::DocBuffer*>> got = ch.Recv(ctx);
    if (!got) {
      // This exit does not go through fail, so an inserter stopped while waiting for a buffer is
      // not recorded as an insert failure.
      return le::Wrap(ContextError(ctx, got.error()), "exiting inserter routine");
    }
    if (!*got) return nullptr;  // closed and drained
    dbp::DocBuffer* buf = **got;
    metrics_.inserterIdleDurationHistogram.Record(WholeMilliseconds(clock.Monotonic() - start),
                                                  attrs);
    metrics_.insertionsCounter.Add(1, attrs);
    metrics_.docBuffersInChannelCounter.Add(-1, tdotel::WithGlobalAttributes());
    auto [rate_limited, inserting, err] = inserter.RunInsertManyWithCollectionUUID(
        ctx, buf->GetDocuments(), db, ns, capped, src_uuid);
    // Returned before the error is looked at, so a failed insert does not cost the pool a buffer.
    docBufferPool_->ReturnToPool(ctx, buf);
    if (err) return fail(err);
    metrics_.inserterRateLimitedDurationHistogram.Record(WholeMilliseconds(rate_limited), attrs);
    metrics_.insertionDurationHistogram.Record(WholeMilliseconds(inserting), attrs);
    if (base::Error fp = ctx.TriggerFailpoint(kInsertFailpoint)) return fail(le::NewFromError(fp));
  }
}

LabeledError BufferService::RunForCollection(const tdcontext::C& ctx,
                                             const util::dbtypes::DestinationDatabase& db,
                                             const UUID& src_uuid, const shared::ns::Namespace& ns,
                                             bool capped) {
  // The exchange tests and sets in one step, so of two calls at once just one goes on. The refused
  // call leaves the flag set, since it belongs to the running one.
  if (isRunning_.exchange(true)) {
    invariant::Assert(&ctx, false, "doc buffer channel must be empty");
    return invariant::AssertionError();
  }
  const std::shared_ptr<DocBufferChannel> ch = docBufferChan();
  tdroutinegroup::Group group = tdroutinegroup::New(
      ctx, base::Sprintf("inserters for DB %#q, UUID %s", db.Name(), src_uuid.String()));
  const int inserters = capped ? 1 : static_cast<int>(inserters_.size());
  for (int slot = 0; slot < inserters; ++slot) {
    group.NewRoutine(base::Sprintf("Inserter %d", slot),
                     [this, slot, ch, &db, src_uuid, ns, capped](const tdcontext::C& rctx) {
                       return runInserter(rctx, slot, *ch, db, src_uuid, ns, capped);
                     });
  }
  LabeledError err = group.Wait();
  ctx.GetLogger().Info().Msg(base::Sprintf("docBufferChan pending: %v, free_buffers: %v, total: %v",
                                           ch->Len(), docBufferPool_->GetFreePoolSize(),
                                           totalDocBufferCount_));
  // The clean-up runs after a failed insert too, since buffers may still be queued. Its failpoint
  // error is returned only when the inserters reported none.
  if (base::Error fp = cleanupForCollection(ctx, ch); fp && !err) err = le::NewFromError(fp);
  return err;
}

base::Error BufferService::cleanupForCollection(const tdcontext::C& ctx,
                                                const std::shared_ptr<DocBufferChannel>& ch) {
  // Waits for the producer's FinalizeCopy, which always comes; nothing may cut this wait short,
  // or the producer's buffers would be lost to the pool.
  while (true) {
    base::Result<std::optional<dbp::DocBuffer*>> got = ch->Recv(base::Context());
    // After a normal run the inserters have emptied the queue and the first receive ends the loop.
    // After a failure this collects the buffers left behind, including those the producer sends
    // before it closes.
    if (!got || !*got) break;
    metrics_.docBuffersInChannelCounter.Add(-1, tdotel::WithGlobalAttributes());
    docBufferPool_->ReturnToPool(ctx, **got);
  }
  invariant::Assert(&ctx, ch->Len() == 0,
                    "doc buffer channel should be empty before the service is uninitialized");
  invariant::Assert(&ctx, docBufferPool_->GetFreePoolSize() == totalDocBufferCount_,
                    "doc buffers must be returned to the pool before the service is uninitialized");
  // The error is held until the end, so the resets below still run and the service can take the
  // next partition.
  base::Error fp = ctx.TriggerFailpoint(kCleanupFailpoint);
  {
    base::MutexLock lock(failureMu_);
    inserterFailure_ = nullptr;
    failureWatch_ = base::CancelFunc();
  }
  inserterFailed_.store(false, std::memory_order_release);
  {
    base::MutexLock lock(chanMu_);
    // The old queue is closed, so the next partition needs a new one. It is in place before
    // isRunning_ goes false, because the next RunForCollection fetches it right after setting that
    // flag.
    docBufferChan_ = std::make_shared<DocBufferChannel>(static_cast<size_t>(totalDocBufferCount_));
  }
  isRunning_.store(false);
  return fp;
}

}  // namespace tandry::bufferservice
