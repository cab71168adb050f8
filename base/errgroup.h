// ErrGroup: runs tasks on threads of their own and collects the first error; a group made with
// WithContext also cancels its context on that first error, so sibling tasks stop early. Go,
// TryGo and Wait may be called from any thread (tasks may start more tasks); SetLimit only while
// no task is running. Under a limit, a thread whose task ends while a caller of Go waits for room
// runs that caller's task next instead of ending, so a long run of tasks through a limited group
// keeps at most the limit's worth of threads, and a task starts as soon as a slot frees, without
// waiting for its caller to be scheduled. Enqueue never waits: past the limit its task joins the
// queue those threads drain, so a caller adding many short tasks pays no wake-up per task and the
// limit's worth of threads pull them one after another. Under a limit, a thread that finds no
// task queued parks until the next task or Wait, so tasks added one at a time (each as another
// ends) reuse the parked threads instead of starting one each; running and parked threads
// together stay within the limit (as set when they started), and Wait ends the parked ones.
//
//   auto [group, ctx] = base::ErrGroup::WithContext(parent);
//   for (auto& part : parts) group->Go([&, ctx = ctx] { return Copy(ctx, part); });
//   if (base::Error err = group->Wait()) return err;      // the first task error

#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace base {

class ErrGroup {
 public:
  // A group without a context: errors are collected, nothing is cancelled.
  ErrGroup() = default;
  // Waits for tasks still running (their error is dropped).
  ~ErrGroup();
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;

  // A group and a child of parent that is cancelled, with the error as its cause, when a task
  // first fails, or when Wait returns (cause: the first error, or ErrCanceled when none).
  [[nodiscard]] static std::pair<std::unique_ptr<ErrGroup>, Context> WithContext(
      const Context& parent);

  // Starts fn on a thread (a new one, or one whose task has just ended), first waiting while the
  // limit's worth of tasks are running.
  void Go(std::function<Error()> fn);
  // Starts fn only if that needs no wait for the limit. True when it started.
  [[nodiscard]] bool TryGo(std::function<Error()> fn);
  // Adds fn without waiting: it starts at once while under the limit, else it is queued (without
  // bound) and the next thread whose task ends runs it, in the order tasks were queued (callers
  // of Go waiting for room take their turn in the same order). Tasks queued after a failure still
  // run; they should look at the group's context.
  void Enqueue(std::function<Error()> fn);

  // Waits for every task (including those started meanwhile) and returns the first error. Several
  // threads may wait at once; each returns only once every task has finished.
  // REQUIRES: not called from one of this group's tasks.
  [[nodiscard]] Error Wait();

  // At most n tasks at a time from now on; negative: no limit.
  // REQUIRES: no task is running (stops the process otherwise).
  void SetLimit(int n);

 private:
  // Starts fn on a parked thread, or else on a new one. REQUIRES: room under the limit.
  void StartLocked(std::function<Error()> fn) REQUIRES(mu_);
  // A thread's body: fn, then each queued task; with nothing queued under a limit, parks for the
  // next handed task until a Wait begins.
  void RunTasks(std::function<Error()> fn);

  CancelFunc cancel_;  // constant after construction; empty without a context

  Mutex mu_;
  std::condition_variable_any room_;  // signalled when a task finishes or a queued one starts
  std::condition_variable_any work_;  // signalled when a parked thread is handed a task or a
                                      // Wait begins
  int limit_ GUARDED_BY(mu_) = -1;
  // Threads running a task or handed one; parked threads not yet handed one are idle_.
  int active_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  int waiters_ GUARDED_BY(mu_) = 0;  // callers in Wait: no thread parks meanwhile
  // Tasks handed to parked threads, one for each thread woken for it.
  std::deque<std::function<Error()>> handed_ GUARDED_BY(mu_);
  // Tasks waiting for room (of callers of Go, or from Enqueue), in order; the ith queued starts as
  // taken_ passes i.
  std::deque<std::function<Error()>> pending_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  Error err_ GUARDED_BY(mu_);                         // the first error
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // started and not yet joined
};

}  // namespace base
