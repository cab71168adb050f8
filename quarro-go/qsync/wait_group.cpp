/*
 * Keeps a mutex-guarded count: Add wakes the waiters when it reaches zero, and Wait rechecks it
 * under the same mutex.
 */
#include "quarro-go/qsync/wait_group.h"

#include "base/panic.h"

namespace quarrogo::qsync {

void WaitGroup::Add(int64_t delta) {
  base::MutexLock lock(mu_);
  count_ += delta;
  if (count_ < 0) base::Panic("sync: negative WaitGroup counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  base::MutexLock lock(mu_);
  zero_.wait(lock, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace quarrogo::qsync
