// TimerService: one thread that runs every scheduled callback of the real clock in deadline order,
// so timeouts, deadlines and tickers cost a map entry each instead of a thread. The entries live in
// several queues with a lock each, and a thread schedules into one of them, so that threads that
// arm and stop deadlines at a high rate do not queue on one lock. All methods may be called from
// any thread, including from inside a callback.
//
//   base::TimerHandle h = base::TimerService::Default().Schedule(
//       base::MonotonicAdd(std::chrono::steady_clock::now(), std::chrono::seconds(1)), [] { ... });

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"

namespace base {

namespace internal_timer {
struct ServiceState;
}  // namespace internal_timer

class TimerService {
 public:
  // Starts the service thread.
  TimerService();
  // Stops the thread; callbacks not yet started never run. Handles may outlive the service (their
  // Stop then returns false).
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The service behind RealClock(). Created on first use and never destroyed, so timers may be
  // scheduled and stopped during static destruction.
  static TimerService& Default();

  // Runs fn on the service thread once steady_clock reaches when (at once if it has). Callbacks
  // due at the same instant run in the order they were scheduled. fn is destroyed on the service
  // thread after it runs, or by the thread that stops it.
  [[nodiscard]] TimerHandle Schedule(MonotonicTime when, std::function<void()> fn);

  // Callbacks scheduled and neither run nor stopped.
  size_t PendingForTest() const;

 private:
  // Shared with the handles, so a handle that outlives the service stays safe to stop.
  std::shared_ptr<internal_timer::ServiceState> state_;
  std::thread thread_;
};

}  // namespace base
