#include "internal/tandry/cea/memory_limiter.h"

namespace tandry::cea {

shared::labelederror::LabeledError CEAMemoryLimiter::IncrementCounter(const tdcontext::C& ctx,
                                                                      int64_t n) {
  // The uncontended path takes no wait; a failed try (not enough free, or others already
  // waiting) queues behind the earlier charges.
  if (!sem_.TryAcquire(n)) {
    if (base::Error err = sem_.Acquire(ctx, n)) {
      return shared::labelederror::NewFromError(ctx.Err() ? ctx.Err() : err);
    }
  }
  currWeight_.fetch_add(n, std::memory_order_relaxed);
  return nullptr;
}

bool CEAMemoryLimiter::TryIncrementCounter(int64_t n) {
  if (!sem_.TryAcquire(n)) return false;
  currWeight_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

void CEAMemoryLimiter::DecrementCounter(int64_t n) {
  sem_.Release(n);
  currWeight_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace tandry::cea
