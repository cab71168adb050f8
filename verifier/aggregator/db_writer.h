// dbWriter: the batch writer used when the verifier's persistence is on. Payloads are spread over
// NumWritersPerCollection buffers by the FNV-1a hash of their document's _id, so all payloads of
// one document stay in order in one buffer; a full buffer is flushed in the background as one
// transaction (the document hashes and the buffer's partial checksum record together), and a
// checkpoint waits for every flush and folds the partial records into the collection checksum
// record. The stored state therefore moves only by whole transactions and survives a restart.
//
// Flushes run on a pool of their own (FlushExecutor), bounded like the shared writer limiter, not
// on the executor of the aggregators: a checkpoint that waits for its flushes never waits for a
// thread held by an aggregator. HandlePayload, HandleCheckpoint, Start and Finish run on the
// aggregator's task; Checksum and DocumentCount on any thread.
//
// A payload that may follow a key change (hashcomp::Payload::MayFollowKeyChange) is filed like
// any other: the records are found by their whole key, and the record of another key of the same
// _id could be found only through a field the stored records do not have. (The in-memory writer
// removes it; see memory_writer.h.)

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "quarro-go/errgroup/errgroup.h"
#include "quarro-go/failpoints/failpoints.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/limiter.h"
#include "quarro-go/qsync/wait_group.h"
#include "quarro-go/uuid/uuid.h"
#include "verifier/aggregator/batch_writer.h"
#include "verifier/aggregator/executor.h"
#include "verifier/aggregator/writer_metrics.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/doc_hash_collection.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::aggregator {

// 32-bit FNV-1a of bytes (offset basis 0x811c9dc5, prime 0x01000193).
uint32_t Fnv1a32(std::span<const uint8_t> bytes);

// The buffer of key among n buffers: Fnv1a32 of the key's _id value bytes modulo n.
// REQUIRES: n >= 1.
int BufferFor(const hashcomp::Key& key, int n);

// The pool every persisted writer's flushes run on, made by the first writer with its bound.
Executor& FlushExecutor(size_t max_threads);

struct dbWriterOptions {
  shared::logger::Logger Logger = {};
  vsettings::Settings Settings = {};
  // REQUIRES: not null; outlives the writer.
  persistence::DBClient* Client = nullptr;
  persistence::DocHashCollection DocHashCollection{quarrogo::uuid::UUID()};
  quarrogo::uuid::UUID CollectionUUID = {};
  quarrogo::option::Option<hashcomp::Sum> Checksum = {};
  quarrogo::option::Option<int64_t> DocCount = {};
  // REQUIRES: not null.
  std::shared_ptr<quarrogo::qsync::Limiter> BatchLimiter = {};
  // Where a failed flush is reported under its routine's name; may be null. Outlives the writer.
  quarrogo::errgroup::Group* Errgroup = nullptr;
  quarrogo::clienttype::ClientType WatcherClientType = {};
};

class dbWriter final : public batchWriter {
 public:
  explicit dbWriter(dbWriterOptions opts);
  // Waits for flushes still in flight.
  ~dbWriter() override;

  hashcomp::Sum Checksum() const override EXCLUDES(mdMu_);
  [[nodiscard]] base::Result<quarrogo::option::Option<hashcomp::Sum>> ChecksumForKey(
      const base::Context& ctx, const hashcomp::Key& key) override;
  int64_t DocumentCount() const override EXCLUDES(mdMu_);
  base::Channel<base::Error>& ErrCh() override { return errCh_; }
  // HandleCheckpoint.
  [[nodiscard]] base::Error Finish(const base::Context& ctx) override;
  [[nodiscard]] base::Error ForEachDocument(const base::Context& ctx,
                                            const hashcomp::ForEachFunc& f) override;
  // Flushes every buffer and waits; an error a flush reported fails it ("failed to flush payload
  // buffers for checkpoint: ..."); then folds the partial records in ("combine partials docs at
  // checkpoint: ...").
  [[nodiscard]] base::Error HandleCheckpoint(const base::Context& ctx) override;
  void HandlePayload(const base::Context& ctx, const hashcomp::Payload& payload) override;
  // Buffers the payload itself, without a copy.
  void HandleSharedPayload(const base::Context& ctx,
                           std::shared_ptr<const hashcomp::Payload> payload) override;
  // Keys stay full document keys: nothing to do.
  void PrepareForDocumentComparison() override {}
  void SetLogger(shared::logger::Logger logger) override { logger_ = std::move(logger); }
  void SetErrorNotify(std::function<void()> fn) override { errNotify_ = std::move(fn); }
  // Upserts the collection checksum record, then folds in the partial records an earlier run
  // left ("combining partial checksums: ...").
  [[nodiscard]] base::Error Start(const base::Context& ctx) override;
  std::string Type() const override { return "db"; }

 private:
  struct payloadBuffer {
    size_t maxSize = 0;
    int id = 0;
    // Held from a flush's start until its write has ended (released by the flush's task).
    std::binary_semaphore lock{1};
    std::vector<std::shared_ptr<const hashcomp::Payload>> buf;
  };

  // Starts the flush of buffer b (waiting for its previous one); wg, when given, counts it.
  void FlushBuffer(const base::Context& ctx, payloadBuffer& b, quarrogo::qsync::WaitGroup* wg);
  // The flush's task: the write, the bookkeeping, the failure reports.
  void RunFlush(const base::Context& ctx, payloadBuffer& b,
                std::vector<std::shared_ptr<const hashcomp::Payload>> payloads,
                quarrogo::qsync::WaitGroup* wg, const std::string& name);
  base::Error WriteFlushed(const vcontext::Context& ctx, int writer_id,
                           const std::vector<std::shared_ptr<const hashcomp::Payload>>& payloads);
  base::Result<persistence::PayloadBatch> writePayloads(
      const vcontext::Context& ctx, int writer_id,
      const std::vector<std::shared_ptr<const hashcomp::Payload>>& payloads);
  base::Error CombinePartials(const vcontext::Context& ctx, const std::string& reason)
      EXCLUDES(mdMu_);

  shared::logger::Logger logger_;
  persistence::DBClient* client_;
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
  persistence::DocHashCollection docHashCollection_;
  quarrogo::uuid::UUID collectionUUID_;
  writerMetrics metrics_;
  std::vector<std::unique_ptr<payloadBuffer>> payloadBuffers_;
  std::shared_ptr<quarrogo::qsync::Limiter> limiter_;
  quarrogo::errgroup::Group* eg_;
  Executor& flushes_;
  base::Channel<base::Error> errCh_;
  std::function<void()> errNotify_;
  // Every flush started and not yet ended, so that the writer outlives them.
  quarrogo::qsync::WaitGroup inFlight_;

  mutable base::SharedMutex mdMu_;
  int64_t docCount_ GUARDED_BY(mdMu_) = 0;
  hashcomp::Sum checksum_ GUARDED_BY(mdMu_);
  int64_t lastPersistedDocCount_ GUARDED_BY(mdMu_) = 0;
  hashcomp::Sum lastPersistedChecksum_ GUARDED_BY(mdMu_);
};

}  // namespace verifier::aggregator
