// BufferService: the meeting point of one partition copier's two routines. The producer (the
// cursor routine) copies each source document into the current pooled document buffer and hands
// full buffers over a bounded queue; RunForCollection runs the inserter routines that take them
// and write them with their bulk inserters. The number of buffers is fixed, so a slow destination
// holds the cursor back and memory stays bounded. One copier owns one service for its whole life
// and uses it for every partition it copies.
//
//   auto svc = NewService(ctx, retry_settings, uuid_map, /*inserters=*/4, largest);
//   routine A:  for (doc : cursor) { auto [flushed, err] = svc->MakeCopyAndMaybeFlush(...); }
//               svc->FinalizeCopy(ctx);                       // on every way out
//   routine B:  err = svc->RunForCollection(ctx, dst_db, src_uuid, ns, capped);
//
// Thread-safety: the producer alone calls MakeCopyAndMaybeFlush, FinalizeCopy and the inserter
// failure watch's two calls (the watch itself runs on the failing inserter's thread); one other
// routine calls RunForCollection; the next partition starts after both have returned. The queue
// and the pool are safe for concurrent use.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/thread_annotations.h"
#include "internal/tandry/bufferservice/metrics.h"
#include "internal/tandry/bulkinserter/bulk_inserter.h"
#include "internal/tandry/dbp/doc_buffer.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/namespace/namespace.h"

namespace tandry::util::dbtypes {
class DestinationDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::bufferservice {

using shared::labelederror::LabeledError;
using UUID = quarrogo::uuid::UUID;

// The largest document the copy takes; a document of exactly this size is accepted.
inline constexpr int64_t kMaxDocumentBytes = 16 * 1024 * 1024;
static_assert(kMaxDocumentBytes == 16777216);

using DocBufferChannel = base::Channel<dbp::DocBuffer*>;

class BufferService {
 public:
  BufferService(const tdcontext::C& ctx, retry::Settings retry_settings,
                std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map, int num_inserters,
                std::vector<UUID> largest_collection_uuids);
  BufferService(const BufferService&) = delete;
  BufferService& operator=(const BufferService&) = delete;

  // Runs the inserters of one partition until the producer has closed the queue and every buffer
  // is written, or until the first insert error, which ends the other inserters and is returned
  // once the producer has finished. A capped collection gets one inserter (slot 0), so its buffers
  // are written in cursor order. A second call while one runs is an invariant failure ("doc
  // buffer channel must be empty"). db must outlive the call.
  [[nodiscard]] LabeledError RunForCollection(const tdcontext::C& ctx,
                                              const util::dbtypes::DestinationDatabase& db,
                                              const UUID& src_uuid, const shared::ns::Namespace& ns,
                                              bool capped);

  // Copies doc into the current buffer, first handing a full buffer to the inserters. Returns
  // whether a buffer was handed over during this call. A document over 16 MiB fails with a
  // nonTransientError and unsupportedOperationOnSourceError; the end of ctx while waiting fails
  // with its error ("flush doc buffer: ..." while handing over). Once an inserter of the partition
  // has failed, every call returns that failure, so the producer stops.
  [[nodiscard]] std::pair<bool, LabeledError> MakeCopyAndMaybeFlush(
      const tdcontext::C& ctx, std::span<const uint8_t> doc, const UUID& src_uuid,
      const shared::ns::Namespace& ns);

  // Hands the current buffer to the inserters once it holds as many documents as it may, without
  // waiting for the next document to find it full. Returns whether it did; fails as
  // MakeCopyAndMaybeFlush's hand-over does.
  [[nodiscard]] std::pair<bool, LabeledError> FlushIfFull(const tdcontext::C& ctx);

  // Hands over the last buffer (if any) and closes the queue: the end of the partition's stream.
  void FinalizeCopy(const tdcontext::C& ctx);

  // The first insert failure of the running partition; null while there is none.
  LabeledError InserterFailure() const EXCLUDES(failureMu_);
  // The producer's: from now on cancel is called, with the failure as its cause, when an inserter
  // of the running partition fails (at once when one already has), so that a producer waiting on
  // its source hears of the failure before its next document. A later call replaces it;
  // ClearInserterFailureWatch and the partition's clean-up drop it.
  void WatchInserterFailure(base::CancelFunc cancel) EXCLUDES(failureMu_);
  void ClearInserterFailureWatch() EXCLUDES(failureMu_);

  // The collection attributes of src_uuid and ns when it is one of the largest collections.
  std::vector<metricsdk::KeyValue> MaybeCreateCollectionAttributes(
      const UUID& src_uuid, const shared::ns::Namespace& ns) const;

  void SetDocBufferChannelForTest(std::shared_ptr<DocBufferChannel> ch) EXCLUDES(chanMu_);
  int64_t FreePoolSizeForTest() const { return docBufferPool_->GetFreePoolSize(); }
  int64_t TotalDocBufferCountForTest() const { return totalDocBufferCount_; }
  bool IsRunningForTest() const { return isRunning_.load(); }

 private:
  std::shared_ptr<DocBufferChannel> docBufferChan() const EXCLUDES(chanMu_);
  // Adds the pending processed counts to the counters, and the pending document sizes to their
  // histogram.
  void flushProcessedCounters();
  // Records the run of equal document sizes held back, if any.
  void flushDocSizes();
  // Hands the current buffer (not null) over the queue.
  LabeledError handOverCurrent(const tdcontext::C& ctx);
  // Drains and checks the queue and the pool, then makes a fresh queue; the cleanup failpoint's
  // error, if any.
  base::Error cleanupForCollection(const tdcontext::C& ctx,
                                   const std::shared_ptr<DocBufferChannel>& ch);
  LabeledError runInserter(const tdcontext::C& ctx, int slot, DocBufferChannel& ch,
                           const util::dbtypes::DestinationDatabase& db, const UUID& src_uuid,
                           const shared::ns::Namespace& ns, bool capped);
  // The attributes of the documents of src_uuid (G, C), made when the collection changes.
  const metricsdk::MeasurementAttributes& documentAttributes(const UUID& src_uuid,
                                                             const shared::ns::Namespace& ns);

  // Constant after construction.
  std::vector<std::unique_ptr<bulkinserter::BulkInserter>> inserters_;
  std::unique_ptr<dbp::DocBufferPool> docBufferPool_;
  int64_t totalDocBufferCount_ = 0;
  bufferServiceMetrics metrics_;
  std::vector<UUID> largestCollectionUUIDs_;

  // Replaced by the clean-up of each partition, after the producer closed it.
  mutable base::Mutex chanMu_;
  std::shared_ptr<DocBufferChannel> docBufferChan_ GUARDED_BY(chanMu_);

  std::atomic<bool> isRunning_{false};

  // The first insert failure of the running partition, cleared by its clean-up.
  std::atomic<bool> inserterFailed_{false};
  mutable base::Mutex failureMu_;
  LabeledError inserterFailure_ GUARDED_BY(failureMu_);
  base::CancelFunc failureWatch_ GUARDED_BY(failureMu_);

  // The producer's own.
  dbp::DocBuffer* currBuffer_ = nullptr;
  int64_t pendingDocsProcessed_ = 0;
  int64_t pendingBytesProcessed_ = 0;
  std::optional<UUID> attrsUUID_;
  std::optional<metricsdk::MeasurementAttributes> lastProcessedCounterAttrs_;
  // A run of pendingSizeCount_ documents of pendingSize_ bytes each, not yet in the size
  // histogram: the documents of a collection are often of one size, and one record of the run
  // costs what one document's did.
  int64_t pendingSize_ = 0;
  uint64_t pendingSizeCount_ = 0;
};

// A service with num_inserters bulk inserters (slots 0 to num_inserters - 1) and a pool of
// num_inserters x numDocBuffersPerInserter buffers with the hidden flags' limits; logs "total doc
// buffers provisioned: %v".
std::unique_ptr<BufferService> NewService(const tdcontext::C& ctx, retry::Settings retry_settings,
                                          std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map,
                                          int num_inserters,
                                          std::vector<UUID> largest_collection_uuids);

}  // namespace tandry::bufferservice
