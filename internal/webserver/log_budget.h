// LogBudget: bounds how many lines of one kind a flood of requests can add to the log. The first
// lines of each window are logged one by one; the others are only counted, and their count is
// reported in one summary line once the window is over. Any thread may call Take.
//
//   LogBudget budget(10, std::chrono::seconds(10), [logger](uint64_t count, base::Duration w) {
//     logger.Warn().Uint64("count", count).Dur("window", w).Msg("More ... than are logged.");
//   });
//   if (budget.Take()) logger.Warn().Msg("...");

#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/duration.h"

namespace tandry::webserver {

class LogBudget {
 public:
  // Reports the lines of a window that were counted rather than logged. It runs on the clock's
  // timer thread once the window is over, or inside Take or the destructor, and must not block;
  // it may outlive the budget by the time of one call, so it must own what it uses.
  using Summary = std::function<void(uint64_t count, base::Duration window)>;

  // REQUIRES: per_window >= 0, window > 0, clock outlives the budget.
  LogBudget(int per_window, base::Duration window, Summary summary,
            base::Clock& clock = base::RealClock());
  // Reports what the current window counted so far.
  ~LogBudget();
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // True when the caller may log its line; false when the line was counted instead.
  bool Take();

 private:
  struct State;
  // Shared with the window's timer, which may run while the budget goes away.
  std::shared_ptr<State> state_;
};

}  // namespace tandry::webserver
