// InputQueue: the input queue of one collection's hash aggregator, a bounded and closable queue
// of batches of AggregatorInput records. The hashers hand over many payloads per batch (a scan's
// cursor batch, a run of a stream hasher's drain) because one hand-off between threads costs
// microseconds; a checkpoint travels in a batch of its own, behind everything queued before it.
// Batches leave in the order they were sent, inputs in their order within a batch.
//
// The consumer does not wait on the queue: it is told (SetNotify) when a batch arrives or the
// queue closes and takes what is there, so an aggregator holds no thread while its collection is
// quiet (see executor.h).
//
//   auto q = std::make_shared<InputQueue>();
//   if (base::Error err = q->Send(ctx, std::move(batch))) return err;  // waits for room
//   q->Close();                                                        // the aggregator finishes
//
// Any number of senders; one consumer. Every method may be called from any thread.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "verifier/components/components.h"

namespace verifier::aggregator {

using InputBatch = std::vector<components::AggregatorInput>;

// Batches a queue holds before its senders wait for the aggregator.
inline constexpr size_t kInputQueueBatches = 4;
// Most payloads a hasher puts in one batch.
inline constexpr size_t kMaxInputBatchPayloads = 1024;

class InputQueue {
 public:
  explicit InputQueue(size_t capacity = kInputQueueBatches) : cap_(capacity) {}
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Queues batch, waiting for room. Null; base::ErrChannelClosed once the queue is closed (also
  // for a sender waiting when it closes); when ctx ends while waiting, its error with its cause.
  // A batch that fits at once is queued even under an ended context.
  [[nodiscard]] base::Error Send(const base::Context& ctx, InputBatch batch) EXCLUDES(mu_);
  // Send without waiting: base::ErrWouldBlock when the queue is full.
  [[nodiscard]] base::Error TrySend(InputBatch batch) EXCLUDES(mu_);

  // No more batches: waiting and later senders get base::ErrChannelClosed; what is queued is
  // still taken. Closing again does nothing.
  void Close() EXCLUDES(mu_);

  struct Taken {
    std::optional<InputBatch> batch;  // the oldest batch, when there is one
    bool closed = false;              // no batch, and none will come
  };
  // The oldest batch without waiting.
  Taken TryTake() EXCLUDES(mu_);
  // The oldest batch, waiting for one: std::nullopt once closed and drained; ctx's error (with
  // its cause) when it ends first. For consumers that own a thread (tests, tools).
  [[nodiscard]] base::Result<std::optional<InputBatch>> Recv(const base::Context& ctx)
      EXCLUDES(mu_);

  // fn runs (outside the queue's lock, on the sender's or closer's thread) after every batch
  // queued and at the close. It must not block. Replaces an earlier one.
  void SetNotify(std::function<void()> fn) EXCLUDES(mu_);

  size_t Len() const EXCLUDES(mu_);

 private:
  void Notify() EXCLUDES(mu_);

  const size_t cap_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;  // room freed, a batch queued, or the queue closed
  std::deque<InputBatch> batches_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> notify_ GUARDED_BY(mu_);
};

// For the types' old name in callers: the queue is what the hashers and aggregator share.
using InputChannel = InputQueue;

inline std::shared_ptr<InputQueue> NewInputChannel() { return std::make_shared<InputQueue>(); }

}  // namespace verifier::aggregator
