#include "quarro-go/qsync/wait_group.h"

#include "base/panic.h"

namespace quarrogo::qsync {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += delta;
  if (count_ < 0) base::Panic("sync: negative WaitGroup counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace quarrogo::qsync
