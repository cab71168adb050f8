/*
 * Passes batches from senders to one consumer through a bounded deque guarded by mu_. Each change
 * wakes the threads waiting on cv_, and a send or close then also runs the consumer's callback,
 * after the lock is dropped so that the callback may call TryTake.
 */
#include "verifier/aggregator/input.h"

#include <utility>

#include "quarro-go/ctxutil/ctxutil.h"

namespace verifier::aggregator {

base::Error InputQueue::Send(const base::Context& ctx, InputBatch batch) {
  {
    base::MutexLock lock(mu_);
    base::Error err = base::WaitCondition(
        cv_, lock, ctx, [&]() REQUIRES(mu_) { return closed_ || batches_.size() < cap_; });
    if (err) return quarrogo::ctxutil::Err(ctx);
    if (closed_) return base::ErrChannelClosed;
    batches_.push_back(std::move(batch));
  }
  // Senders and receivers wait on the same cv_, so waking just one could pick a thread that cannot
  // proceed.
  cv_.notify_all();
  Notify();
  return nullptr;
}

base::Error InputQueue::TrySend(InputBatch batch) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::ErrChannelClosed;
    if (batches_.size() >= cap_) return base::ErrWouldBlock;
    batches_.push_back(std::move(batch));
  }
  cv_.notify_all();
  Notify();
  return nullptr;
}

void InputQueue::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  Notify();
}

InputQueue::Taken InputQueue::TryTake() {
  Taken out;
  {
    base::MutexLock lock(mu_);
    if (batches_.empty()) {
      // Closed is reported only with an empty queue, so batches queued before Close are still
      // delivered.
      out.closed = closed_;
      return out;
    }
    out.batch = std::move(batches_.front());
    batches_.pop_front();
  }
  cv_.notify_all();
  return out;
}

base::Result<std::optional<InputBatch>> InputQueue::Recv(const base::Context& ctx) {
  std::optional<InputBatch> out;
  {
    base::MutexLock lock(mu_);
    base::Error err = base::WaitCondition(
        cv_, lock, ctx, [&]() REQUIRES(mu_) { return closed_ || !batches_.empty(); });
    if (err) return base::Unexpected(quarrogo::ctxutil::Err(ctx));
    if (batches_.empty()) return std::optional<InputBatch>();
    out = std::move(batches_.front());
    batches_.pop_front();
  }
  cv_.notify_all();
  return out;
}

void InputQueue::SetNotify(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  // An empty function clears the callback.
  notify_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
}

size_t InputQueue::Len() const {
  base::MutexLock lock(mu_);
  return batches_.size();
}

void InputQueue::Notify() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    base::MutexLock lock(mu_);
    // The copied pointer keeps the callback alive if SetNotify replaces it meanwhile; the old one
    // may thus still run once after SetNotify returns.
    fn = notify_;
  }
  if (fn) (*fn)();
}

}  // namespace verifier::aggregator
