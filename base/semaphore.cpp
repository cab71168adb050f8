#include "base/semaphore.h"

#include "base/panic.h"

namespace base {

WeightedSemaphore::WeightedSemaphore(int64_t size) : size_(size) {
  if (size < 0) Panic("semaphore: negative size");
}

Error WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  if (n < 0) Panic("semaphore: negative acquire");
  MutexLock lock(mu_);
  // A context that ended before we got the lock "happened before" the acquire: fail even if the
  // weight is free.
  if (ctx.Done()) return ctx.Err();
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return nullptr;
  }
  if (n > size_) {
    // Doomed: queueing it would block everyone behind it forever.
    lock.unlock();
    ctx.Wait();
    return ctx.Err();
  }

  Waiter self{n};
  auto pos = waiters_.insert(waiters_.end(), &self);
  cv_.wait(lock, ctx.StopToken(), [&] { return self.ready; });
  if (!ctx.Done()) return nullptr;
  // Ended: give the weight back if it was granted meanwhile, or leave the queue; either way the
  // waiters behind may fit now.
  if (self.ready) {
    cur_ -= n;
  } else {
    waiters_.erase(pos);
  }
  NotifyWaitersLocked();
  lock.unlock();
  cv_.notify_all();
  return ctx.Err();
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  MutexLock lock(mu_);
  if (n < 0 || size_ - cur_ < n || !waiters_.empty()) return false;
  cur_ += n;
  return true;
}

void WeightedSemaphore::Release(int64_t n) {
  {
    MutexLock lock(mu_);
    cur_ -= n;
    if (cur_ < 0 || n < 0) Panic("semaphore: released more than held");
    NotifyWaitersLocked();
  }
  cv_.notify_all();
}

int64_t WeightedSemaphore::InUseForTest() const {
  MutexLock lock(mu_);
  return cur_;
}

size_t WeightedSemaphore::WaitersForTest() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

void WeightedSemaphore::NotifyWaitersLocked() {
  while (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    // Strict order: when the front does not fit, later and smaller requests wait too, so a large
    // request is never starved by a stream of small ones.
    if (size_ - cur_ < w->n) break;
    cur_ += w->n;
    w->ready = true;
    waiters_.pop_front();
  }
}

}  // namespace base
