// WeightedSemaphore: bounds the total weight of work in flight (bytes buffered, documents being
// written). Waiters are served strictly in arrival order, so a large request holds back the small
// ones behind it instead of starving. Every method may be called from any thread.
//
//   base::WeightedSemaphore sem(64 << 20);
//   if (base::Error err = sem.Acquire(ctx, batch.size())) return err;
//   ...; sem.Release(batch.size());

#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace base {

class WeightedSemaphore {
 public:
  // REQUIRES: size >= 0.
  explicit WeightedSemaphore(int64_t size);
  // REQUIRES: no thread is blocked in Acquire.
  ~WeightedSemaphore() = default;
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes n, waiting behind earlier waiters for room. Returns ctx.Err() when ctx ends first
  // (taking nothing), including when ctx had ended before the call. A request larger than the
  // whole size can never be served: it waits only for ctx, without holding back anyone else.
  // REQUIRES: n >= 0.
  [[nodiscard]] Error Acquire(const Context& ctx, int64_t n);

  // Takes n only if it fits now and nobody is waiting.
  [[nodiscard]] bool TryAcquire(int64_t n);

  // Gives back n and serves the waiters that now fit, in order.
  // REQUIRES: n does not exceed what is held (stops the process otherwise).
  void Release(int64_t n);

  int64_t size() const { return size_; }
  // What is held now, and how many Acquire calls are queued.
  int64_t InUseForTest() const;
  size_t WaitersForTest() const;

 private:
  // A blocked Acquire, on its thread's stack. Granting removes it from waiters_ and sets ready
  // under mu_; a waiter that gives up unready removes itself.
  struct Waiter {
    int64_t n;
    bool ready = false;
  };

  // Grants the front waiters that fit, stopping at the first that does not.
  void NotifyWaitersLocked() REQUIRES(mu_);

  const int64_t size_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  int64_t cur_ GUARDED_BY(mu_) = 0;
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);  // arrival order
};

}  // namespace base
