// SignalTask: the process's stop signals. The first SIGINT, SIGTERM or SIGQUIT cancels the root
// context with a CaughtSignalError; later ones are caught and have no effect; SIGPIPE is always
// caught and ignored. The signals are blocked in every thread (BlockProcessSignals, first thing
// in main, before any thread starts) and taken from the process's pending set by one thread.
//
//   BlockProcessSignals();
//   auto [root, cancel] = base::WithCancelCause(base::Context::Background());
//   SignalTask signals(cancel);
//   ...
//   signals.Stop();   // stops delivery; later signals stay blocked (ignored)
//
// Stop may be called from any thread, more than once.

#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace tandry::cmd {

// Blocks SIGINT, SIGTERM, SIGQUIT and SIGPIPE in the calling thread, and so in every thread it
// starts afterwards.
void BlockProcessSignals();

class SignalTask {
 public:
  explicit SignalTask(base::CancelFunc cancel_root);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

  // Stops signal delivery and ends the task.
  void Stop();

 private:
  void Run(std::stop_token stop);

  const base::CancelFunc cancel_root_;
  std::jthread thread_;
};

}  // namespace tandry::cmd
