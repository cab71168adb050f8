// The process-wide task starter: background work that runs outside a routine group (log
// compression, telemetry sends, one-off watchers) is started through Go, so every such task is
// counted in one place. Go and GoWithWaitGroup may be called from any thread at once.
//
//   quarrogo::routinepool::Go([state = shared_state] { state->Flush(); });
//
// A task started here is not waited for by its starter: it must own (by value or shared
// pointer) everything it touches, since the starter's frame may be gone long before it ends.

#pragma once

#include <functional>

#include "quarro-go/qsync/wait_group.h"

namespace quarrogo::routinepool {

// Counts the tasks started through Go that have not returned yet. One instance exists per
// process, made on first use; it is never destroyed, so tasks still running at exit are safe.
class RoutinePool {
 public:
  RoutinePool() = default;
  RoutinePool(const RoutinePool&) = delete;
  RoutinePool& operator=(const RoutinePool&) = delete;

  // Starts task on a thread of its own, counted in routine_wg_ until it returns.
  void Go(std::function<void()> task);

  // Blocks until every task started so far (and those they start) has returned. Nothing in the
  // program waits on the pool; tests use it so that no task outlives them.
  void WaitForTest() { routine_wg_.Wait(); }

 private:
  quarrogo::qsync::WaitGroup routine_wg_;
};

// The process's pool, made once whatever the number of concurrent first callers.
RoutinePool& Pool();

// Starts task as a concurrent task through the process's pool.
void Go(std::function<void()> task);

// Adds one to wg, starts task through Go, and marks wg done when the task returns by any path.
// REQUIRES: wg outlives the task (the caller waits on it).
void GoWithWaitGroup(quarrogo::qsync::WaitGroup& wg, std::function<void()> task);

}  // namespace quarrogo::routinepool
