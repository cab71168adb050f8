#include "quarro-go/qsync/limiter.h"

#include <condition_variable>
#include <list>

#include "base/panic.h"
#include "base/thread_annotations.h"
#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::qsync {
namespace internal_limiter {

// Waiters queue in arrival order; only the front one may take a free unit, so a later waiter
// never overtakes an earlier one.
struct Semaphore {
  base::Mutex mu;
  std::condition_variable_any cv;
  int64_t free GUARDED_BY(mu) = 0;
  std::list<const void*> waiters GUARDED_BY(mu);  // front is served next
};

}  // namespace internal_limiter

Limiter::Limiter(int64_t capacity) : sem_(std::make_shared<internal_limiter::Semaphore>()) {
  if (capacity < 0) base::Panic("Limiter capacity must not be negative");
  sem_->free = capacity;
}

Limiter NewLimiter(int64_t n) { return Limiter(n); }

base::Result<LimiterToken> Limiter::Acquire(const base::Context& ctx) {
  auto fail = [&] {
    return base::Unexpected(
        quarrogo::sharederrors::WrapWithMessage(ctx.Err(), "failed to acquire limiter token"));
  };
  if (ctx.Err()) return fail();

  internal_limiter::Semaphore& sem = *sem_;
  base::MutexLock lock(sem.mu);
  int me = 0;  // only its address is used, as this waiter's identity in the queue
  auto position = sem.waiters.insert(sem.waiters.end(), &me);
  base::Error err = base::WaitCondition(sem.cv, lock, ctx, [&]() REQUIRES(sem.mu) {
    return sem.waiters.front() == &me && sem.free > 0;
  });
  sem.waiters.erase(position);
  // Whether served or giving up, the front may have changed: let the next waiter look.
  sem.cv.notify_all();
  if (err) {
    lock.unlock();
    return fail();
  }
  --sem.free;
  auto state = std::make_shared<LimiterToken::State>();
  state->sem = sem_;
  return LimiterToken(std::move(state));
}

int64_t Limiter::FreeForTest() const {
  base::MutexLock lock(sem_->mu);
  return sem_->free;
}

int64_t Limiter::WaitingForTest() const {
  base::MutexLock lock(sem_->mu);
  return static_cast<int64_t>(sem_->waiters.size());
}

void LimiterToken::Release() const {
  if (state_->released.exchange(true)) base::Panic("LimiterToken released more than once");
  internal_limiter::Semaphore& sem = *state_->sem;
  {
    base::MutexLock lock(sem.mu);
    ++sem.free;
  }
  sem.cv.notify_all();
}

}  // namespace quarrogo::qsync
