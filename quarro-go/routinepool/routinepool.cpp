#include "quarro-go/routinepool/routinepool.h"

#include <thread>
#include <utility>

namespace quarrogo::routinepool {
namespace {

// Marks a wait group done when the task's frame unwinds, whether the task returned or threw.
class DoneOnExit {
 public:
  explicit DoneOnExit(quarrogo::qsync::WaitGroup& wg) : wg_(wg) {}
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;
  ~DoneOnExit() { wg_.Done(); }

 private:
  quarrogo::qsync::WaitGroup& wg_;
};

}  // namespace

void RoutinePool::Go(std::function<void()> task) {
  routine_wg_.Add(1);
  // Detached: the pool lives for the whole process, and nothing joins its tasks.
  std::thread([this, task = std::move(task)]() mutable {
    DoneOnExit done(routine_wg_);
    task();
    // The task's captures go before the count does, so a test that waits on the pool sees
    // everything the task owned released.
    task = nullptr;
  }).detach();
}

RoutinePool& Pool() {
  // Never destroyed: detached tasks may still count themselves out during exit.
  static RoutinePool* const pool = new RoutinePool();
  return *pool;
}

void Go(std::function<void()> task) { Pool().Go(std::move(task)); }

void GoWithWaitGroup(quarrogo::qsync::WaitGroup& wg, std::function<void()> task) {
  wg.Add(1);
  Go([&wg, task = std::move(task)]() mutable {
    DoneOnExit done(wg);
    task();
    task = nullptr;
  });
}

}  // namespace quarrogo::routinepool
