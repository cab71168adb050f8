/*
 * Collects document hashes in per-_id buffers and writes them to the database in batches, while
 * keeping a running checksum and document count in memory. A full buffer is swapped out and handed
 * to a pool task, which writes it and then applies the batch's XOR difference and count change
 * under mdMu_. A checkpoint flushes the buffers, waits for the writes, and replaces the running
 * totals with the combined result from the database. Start belongs before the first payload, and
 * the database reads see only what has been flushed.
 */
#include "verifier/aggregator/db_writer.h"

#include <atomic>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "quarro-go/ctxutil/ctxutil.h"
#include "verifier/persistence/session.h"

namespace verifier::aggregator {

namespace {

// Names the flush routines: "flushPayloadBuffer (<writer ID>, <n>)".
std::atomic<int64_t> flushCounter{0};

// Cuts toward zero: 1.9 ms elapsed is recorded as 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Ends the session on every way out of the operation that opened it.
struct SessionEnder {
  persistence::DBClientSession& session;
  const vcontext::Context& ctx;
  ~SessionEnder() { session.EndSession(ctx); }
};

// A payload copied out of one the caller keeps.
class heldPayload final : public hashcomp::Payload {
 public:
  // Takes the key, the sum and the delete flag, which is all this writer reads of a payload.
  explicit heldPayload(const hashcomp::Payload& p)
      : key_(p.Key()), sum_(p.Checksum()), delete_(p.IsDelete()) {}
  quarrogo::option::Option<hashcomp::Sum> Checksum() const override { return sum_; }
  bool IsDelete() const override { return delete_; }
  const hashcomp::Key& Key() const override { return key_; }

 private:
  hashcomp::Key key_;
  quarrogo::option::Option<hashcomp::Sum> sum_;
  bool delete_;
};

}  // namespace

// An empty span returns the offset basis unchanged; the single byte 0x61 gives 0xe40c292c.
uint32_t Fnv1a32(std::span<const uint8_t> bytes) {
  uint32_t h = 0x811c9dc5u;
  for (uint8_t b : bytes) {
    h ^= b;
    // Unsigned arithmetic wraps modulo 2^32, which the hash relies on.
    h *= 0x01000193u;
  }
  return h;
}

// Only the _id decides, so keys that differ in other fields share a buffer. The remainder is taken
// unsigned and cannot be negative: a hash of 0xe40c292c with n = 4 gives buffer 0.
int BufferFor(const hashcomp::Key& key, int n) {
  return static_cast<int>(Fnv1a32(key.ID().data) % static_cast<uint32_t>(n));
}

// The static is initialised once, so max_threads counts only on the first call. The pool is never
// deleted, hence no join at process exit.
Executor& FlushExecutor(size_t max_threads) {
  static Executor* executor = new Executor(max_threads);
  return *executor;
}

// metrics_ is built from logger_ because opts.Logger has been moved from by then; this needs
// logger_ declared before metrics_ in the class.
dbWriter::dbWriter(dbWriterOptions opts)
    : logger_(std::move(opts.Logger)),
      client_(opts.Client),
      failpoints_(vsettings::New(opts.Settings).Failpoints),
      docHashCollection_(std::move(opts.DocHashCollection)),
      collectionUUID_(opts.CollectionUUID),
      metrics_(newWriterMetrics(logger_, opts.WatcherClientType, "db")),
      limiter_(std::move(opts.BatchLimiter)),
      eg_(opts.Errgroup),
      flushes_(
          FlushExecutor(static_cast<size_t>(vsettings::New(opts.Settings).MaxNumParallelWriters))),
      errCh_(static_cast<size_t>(vsettings::New(opts.Settings).NumWritersPerCollection)) {
  const vsettings::Settings settings = vsettings::New(opts.Settings);
  const int n = settings.NumWritersPerCollection;
  for (int id = 0; id < n; ++id) {
    // Held by pointer because a semaphore cannot be moved, and flush tasks keep references to the
    // buffer. Its index in the vector equals its id, which is what BufferFor yields.
    auto b = std::make_unique<payloadBuffer>();
    b->maxSize = static_cast<size_t>(settings.WriteBatchSize);
    b->id = id;
    b->buf.reserve(b->maxSize);
    payloadBuffers_.push_back(std::move(b));
  }
  logger_.Debug().Int("numBuffers", n).Msg("Created hash aggregator DB writer.");
  base::WriterLock lock(mdMu_);
  // Both pairs start equal, as nothing has been flushed yet; an absent option counts as zero.
  checksum_ = lastPersistedChecksum_ = opts.Checksum.OrZero();
  docCount_ = lastPersistedDocCount_ = opts.DocCount.OrZero();
}

// Flush tasks use this object and its buffers, so members may go only after the last one is done.
// Payloads still buffered are not written here.
dbWriter::~dbWriter() { inFlight_.Wait(); }

hashcomp::Sum dbWriter::Checksum() const {
  base::ReaderLock lock(mdMu_);
  return checksum_;
}

// Checksum and DocumentCount lock separately, so values from two calls may come from either side
// of a flush.
int64_t dbWriter::DocumentCount() const {
  base::ReaderLock lock(mdMu_);
  return docCount_;
}

void dbWriter::HandlePayload(const base::Context& ctx, const hashcomp::Payload& payload) {
  // The buffer keeps the payload beyond this call: a copy of our own.
  HandleSharedPayload(ctx, std::make_shared<heldPayload>(payload));
}

void dbWriter::HandleSharedPayload(const base::Context& ctx,
                                   std::shared_ptr<const hashcomp::Payload> payload) {
  payloadBuffer& b = *payloadBuffers_[static_cast<size_t>(
      BufferFor(payload->Key(), static_cast<int>(payloadBuffers_.size())))];
  // Needs no lock: buffers are filled and swapped on the aggregator's task, while a flush works on
  // the vector it was given.
  b.buf.push_back(std::move(payload));
  // With maxSize 3, the third payload starts the flush. No wait group is passed, so the caller
  // goes on while the batch is written.
  if (b.buf.size() >= b.maxSize) FlushBuffer(ctx, b, nullptr);
}

void dbWriter::FlushBuffer(const base::Context& ctx, payloadBuffer& b,
                           quarrogo::qsync::WaitGroup* wg) {
  const auto start = std::chrono::steady_clock::now();
  // Blocks while this buffer's previous batch is being written, which keeps batches of one
  // document in order and slows the producer to the database's pace. A semaphore fits because the
  // pool thread, not this one, releases it; a mutex must be unlocked by its locking thread.
  b.lock.acquire();
  std::vector<std::shared_ptr<const hashcomp::Payload>> taken;
  taken.swap(b.buf);
  // The swap gave the old allocation away with the batch, so room is reserved again.
  b.buf.reserve(b.maxSize);
  metrics_.bufferWaitForLockDurHistogram.Record(MillisSince(start), metrics_.attrs);
  // No task will release the lock, so it is released here. Acquiring it has still waited for an
  // earlier flush, which is how a checkpoint covers flushes it did not start.
  if (taken.empty()) {
    b.lock.release();
    return;
  }
  logger_.Trace().Int("writerID", b.id).Msgf("Processing a batch of {} payloads.", taken.size());
  // Both counts rise before Submit; raised inside the task, a Wait could return before the task
  // had begun.
  if (wg != nullptr) wg->Add(1);
  inFlight_.Add(1);
  std::string name = base::Sprintf("flushPayloadBuffer (%d, %d)", b.id, ++flushCounter);
  flushes_.Submit([this, ctx, &b, taken = std::move(taken), wg, name = std::move(name)]() mutable {
    RunFlush(ctx, b, std::move(taken), wg, name);
  });
}

void dbWriter::RunFlush(const base::Context& ctx, payloadBuffer& b,
                        std::vector<std::shared_ptr<const hashcomp::Payload>> payloads,
                        quarrogo::qsync::WaitGroup* wg, const std::string& name) {
  metrics_.inFlightFlushesGauge.Add(1, metrics_.attrs);
  const vcontext::Context vctx = vcontext::Wrap(ctx);
  if (base::Error err = WriteFlushed(vctx, b.id, payloads)) {
    logger_.Warn().Err(err).Int("writerID", b.id).Msg("Failed to flush buffer payloads.");
    // Once the context has ended, a failure is logged and goes no further.
    if (!ctx.Done()) {
      if (!errCh_.TrySend(err) && errNotify_) errNotify_();
      // The routine's failure fails the auditor's group under the routine's name.
      if (eg_ != nullptr) eg_->GoWithLogLevel(name, eventlog::Disabled, [err] { return err; });
    }
  }
  metrics_.inFlightFlushesGauge.Add(-1, metrics_.attrs);
  // Released after the error was offered to errCh_, so a checkpoint that then gets this lock can
  // find it there.
  b.lock.release();
  if (wg != nullptr) wg->Done();
  // Must stay last: after it the destructor may return, and this object and b are gone. Likewise
  // wg lives on the checkpoint's stack and may not be touched after its own Done.
  inFlight_.Done();
}

base::Error dbWriter::WriteFlushed(
    const vcontext::Context& ctx, int writer_id,
    const std::vector<std::shared_ptr<const hashcomp::Payload>>& payloads) {
  const auto start = std::chrono::steady_clock::now();
  auto token = limiter_->Acquire(ctx);
  if (!token) return base::Wrap(token.error(), "failed to get limiter token");
  // Gives the token back on every return below, including a failed write.
  struct Releaser {
    quarrogo::qsync::LimiterToken& t;
    ~Releaser() { t.Release(); }
  } releaser{*token};
  metrics_.tokenAcquireDurHistogram.Record(MillisSince(start), metrics_.attrs);

  auto batch = writePayloads(ctx, writer_id, payloads);
  if (!batch) return batch.error();
  logger_.Trace()
      .Int("writerID", writer_id)
      .Int("numPayloads", static_cast<int64_t>(batch->Payloads.size()))
      .Str("partialSum", batch->PartialSum.String())
      .Int64("docCountDelta", batch->DocCountDelta)
      .Msg("Wrote a batch of payloads.");
  {
    // Applied only after the write succeeded. XOR and addition do not depend on order, so flushes
    // of different buffers may finish in any order.
    base::WriterLock lock(mdMu_);
    checksum_ ^= batch->PartialSum;
    docCount_ += batch->DocCountDelta;
  }
  metrics_.payloadsProcessedHistogram.Record(static_cast<int64_t>(payloads.size()), metrics_.attrs);
  metrics_.handleBatchTimerHistogram.Record(MillisSince(start), metrics_.attrs);
  // An error here is reported as a failed flush although the batch is already written and counted.
  return failpoints_->TriggerFailpoint(ctx, "AfterWriteBatch");
}

// Computes the batch's effect as old sums XOR new sums. With A=5 and B=3 stored, a batch that sets
// A=6, deletes B and adds C=9 gives 5^3^6^9 = 9 and a count change of 0; the old total 5^3 = 6
// becomes 6^9 = 15, which is A^C.
base::Result<persistence::PayloadBatch> dbWriter::writePayloads(
    const vcontext::Context& ctx, int writer_id,
    const std::vector<std::shared_ptr<const hashcomp::Payload>>& payloads) {
  if (base::Error err = failpoints_->TriggerFailpoint(ctx, "WriteBatch")) {
    return base::Unexpected(err);
  }
  // Each key's last payload, in the place of the key's first.
  std::vector<std::shared_ptr<const hashcomp::Payload>> distinct;
  std::unordered_map<hashcomp::Key, size_t> at;
  for (const auto& p : payloads) {
    // Payloads A1, B1, A2 become A2, B1. Keeping both A1 and A2 would XOR two new sums in against
    // one stored sum taken out.
    auto [it, fresh] = at.try_emplace(p->Key(), distinct.size());
    if (fresh) {
      distinct.push_back(p);
    } else {
      distinct[it->second] = p;
    }
  }
  logger_.Trace()
      .Int("numKeys", static_cast<int64_t>(distinct.size()))
      .Msg("Handling a batch of ids.");

  auto session = client_->NewCausallyConsistentSession(failpoints_);
  if (!session) return base::Unexpected(session.error());
  // Declared after session, so it is destroyed first and ends a session that still exists.
  SessionEnder ender{**session, ctx};

  std::vector<hashcomp::Key> keys;
  keys.reserve(distinct.size());
  for (const auto& p : distinct) keys.push_back(p->Key());
  // Read before the update, which replaces the old sums needed below.
  auto stored = (*session)->ExistingDocHashes(ctx, docHashCollection_, keys);
  if (!stored) return base::Unexpected(stored.error());
  std::unordered_map<hashcomp::Key, hashcomp::Sum> found;
  hashcomp::Sum partial;
  for (const persistence::DocHash& h : *stored) {
    found.emplace(h.Key, h.Sum);
    partial ^= h.Sum;
  }
  int64_t delta = 0;
  for (const auto& p : distinct) {
    const bool was_stored = found.contains(p->Key());
    if (!p->IsDelete()) partial ^= p->Checksum().OrZero();
    // Replacing a stored key or deleting an unknown one leaves the count alone.
    if (was_stored && p->IsDelete()) --delta;
    if (!was_stored && !p->IsDelete()) ++delta;
  }
  persistence::PayloadBatch batch;
  batch.DocHashCollection = docHashCollection_;
  batch.Payloads = std::move(distinct);
  batch.WriterID = writer_id;
  batch.PartialSum = partial;
  batch.DocCountDelta = delta;
  if (base::Error err = (*session)->UpdateDocHashesAndPartialChecksum(ctx, batch)) {
    return base::Unexpected(err);
  }
  return batch;
}

base::Error dbWriter::HandleCheckpoint(const base::Context& ctx) {
  quarrogo::qsync::WaitGroup wg;
  // Starts the flushes without waiting for each write, so the buffers can be written in parallel.
  for (auto& b : payloadBuffers_) FlushBuffer(ctx, *b, &wg);
  wg.Wait();
  // At most one queued error is taken, possibly from a flush that began before this checkpoint.
  // Returning here leaves the last persisted totals as they were.
  if (auto got = errCh_.TryRecv(); got && *got) {
    return base::Wrap(**got, "failed to flush payload buffers for checkpoint");
  }
  const vcontext::Context vctx = vcontext::Wrap(ctx);
  if (base::Error err = failpoints_->TriggerFailpoint(vctx, "HandleCheckpointAfterFlush")) {
    return err;
  }
  return CombinePartials(vctx, "checkpoint");
}

base::Error dbWriter::Finish(const base::Context& ctx) { return HandleCheckpoint(ctx); }

base::Error dbWriter::CombinePartials(const vcontext::Context& ctx, const std::string& reason) {
  auto session = client_->NewCausallyConsistentSession(failpoints_);
  if (!session) return session.error();
  SessionEnder ender{**session, ctx};
  hashcomp::Sum before;
  int64_t count_before = 0;
  {
    base::ReaderLock lock(mdMu_);
    // The persisted totals are the base, not the running ones, which already include the flushed
    // batches and would count them twice.
    before = lastPersistedChecksum_;
    count_before = lastPersistedDocCount_;
  }
  logger_.Trace()
      .Str("checksumBefore", before.String())
      .Int64("docCountBefore", count_before)
      .Str("reason", reason)
      .Msg("Combining partial checksums into collection checksum.");
  auto combined =
      client_->CombinePartialChecksumDocs(ctx, **session, docHashCollection_, before, count_before);
  if (!combined) {
    return base::Wrap(combined.error(), base::Sprintf("combine partials docs at %s", reason));
  }
  {
    base::WriterLock lock(mdMu_);
    // Overwrites the running totals, so no flush may be in flight: its change, added in between,
    // would be lost.
    checksum_ = lastPersistedChecksum_ = combined->Checksum;
    docCount_ = lastPersistedDocCount_ = combined->DocCount;
  }
  logger_.Trace()
      .Str("checksumAfter", combined->Checksum.String())
      .Int64("docCountAfter", combined->DocCount)
      .Str("reason", reason)
      .Msg("Finished combining partial checksums into collection checksum.");
  return nullptr;
}

base::Error dbWriter::Start(const base::Context& ctx) {
  const vcontext::Context vctx = vcontext::Wrap(ctx);
  persistence::CollectionChecksumDoc doc;
  doc.UUID = collectionUUID_;
  doc.DocHashCollectionName = docHashCollection_.Name();
  {
    base::ReaderLock lock(mdMu_);
    // Equal to the last persisted values only until a flush lands, which is why Start precedes
    // payloads.
    doc.Checksum = checksum_;
    doc.DocCount = docCount_;
  }
  // The base record has to be in place before the partial records are folded in.
  if (base::Error err = client_->ReplaceCollectionChecksumDoc(vctx, doc)) return err;
  if (base::Error err = CombinePartials(vctx, "aggregator bootup")) {
    return base::Wrap(err, "combining partial checksums");
  }
  return nullptr;
}

base::Error dbWriter::ForEachDocument(const base::Context& ctx, const hashcomp::ForEachFunc& f) {
  return client_->ForEachDocHash(vcontext::Wrap(ctx), docHashCollection_, f);
}

base::Result<quarrogo::option::Option<hashcomp::Sum>> dbWriter::ChecksumForKey(
    const base::Context& ctx, const hashcomp::Key& key) {
  return client_->ChecksumForKey(vcontext::Wrap(ctx), docHashCollection_, key);
}

}  // namespace verifier::aggregator
