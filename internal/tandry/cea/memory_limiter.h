// CEAMemoryLimiter: the bound on the bytes of change events read from the source and not yet
// applied, shared by every reader and processor of one change event application run. Readers
// charge an event's raw length before handing it on; processors release it once the event is
// applied. Charges wait in arrival order, so a large one holds back smaller later ones. Every
// method may be called from any thread; BytesInUse takes no lock.
//
//   CEAMemoryLimiter limiter(int64_t{4} << 30);
//   if (LabeledError err = limiter.IncrementCounter(ctx, event.size())) return err;
//   ... after the event is applied: limiter.DecrementCounter(event.size());

#pragma once

#include <atomic>
#include <cstdint>

#include "base/semaphore.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::cea {

class CEAMemoryLimiter {
 public:
  // REQUIRES: max_weight >= 0.
  explicit CEAMemoryLimiter(int64_t max_weight) : sem_(max_weight), maxWeight_(max_weight) {}
  CEAMemoryLimiter(const CEAMemoryLimiter&) = delete;
  CEAMemoryLimiter& operator=(const CEAMemoryLimiter&) = delete;

  // Charges n bytes, waiting (behind earlier waiters) while they are not free. Returns the
  // context's error when it ends first; nothing is charged then.
  [[nodiscard]] shared::labelederror::LabeledError IncrementCounter(const tdcontext::C& ctx,
                                                                    int64_t n);
  // Charges n bytes only when they are free now and nobody waits; false (nothing charged)
  // otherwise. Lets a caller that holds charged events hand them on before it waits.
  [[nodiscard]] bool TryIncrementCounter(int64_t n);
  // Releases n bytes charged earlier.
  void DecrementCounter(int64_t n);

  int64_t BytesInUse() const { return currWeight_.load(std::memory_order_relaxed); }
  int64_t ByteLimit() const { return maxWeight_; }

 private:
  base::WeightedSemaphore sem_;
  std::atomic<int64_t> currWeight_{0};  // mirrors what sem_ holds
  const int64_t maxWeight_;
};

}  // namespace tandry::cea
