// `Limiter` bounds how many tasks do one kind of work at once (the verifier's parallel writers):
// a counting semaphore that hands out single-use tokens. Waiters are served in arrival order.
// Acquire may block and may be called from any thread; Release never blocks.
//
//   auto token = limiter.Acquire(ctx);
//   if (!token) return token.error();
//   ... work ...
//   token->Release();

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace quarrogo::qsync {

namespace internal_limiter {
struct Semaphore;
}  // namespace internal_limiter

// One acquired unit. Copies refer to the same token; it outlives the limiter safely.
class LimiterToken {
 public:
  // Returns the unit. A second release of the same token is a programming error that stops the
  // process with "LimiterToken released more than once".
  void Release() const;

 private:
  friend class Limiter;
  struct State {
    std::shared_ptr<internal_limiter::Semaphore> sem;
    std::atomic<bool> released{false};
  };
  explicit LimiterToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class Limiter {
 public:
  // REQUIRES: capacity >= 0. A limiter of capacity 0 never hands out a token.
  explicit Limiter(int64_t capacity);

  // Waits for a free unit. When ctx has ended before a unit is obtained (also before the call,
  // even with units free), no unit is taken and the error is "failed to acquire limiter token: "
  // followed by the context's error text.
  [[nodiscard]] base::Result<LimiterToken> Acquire(const base::Context& ctx);

  // The number of free units; for tests and metrics, stale as soon as it is read.
  int64_t FreeForTest() const;
  // The number of callers waiting in Acquire; for tests.
  int64_t WaitingForTest() const;

 private:
  std::shared_ptr<internal_limiter::Semaphore> sem_;
};

// A limiter of capacity n.
Limiter NewLimiter(int64_t n);

}  // namespace quarrogo::qsync
