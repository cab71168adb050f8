#include "quarro-go/routinepool/routinepool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace quarrogo::routinepool {
namespace routinepool_test {

TEST(Pool, ConcurrentFirstCallersShareOneInstance) {
  std::vector<RoutinePool*> seen(8);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = &Pool(); });
  }
  EXPECT_EQ(std::set<RoutinePool*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(GoWithWaitGroup, TheCallersWaitSeesEveryTaskFinishedAndItsCapturesReleased) {
  quarrogo::qsync::WaitGroup wg;
  std::atomic<int> ran{0};
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  for (int i = 0; i < 16; ++i) {
    GoWithWaitGroup(wg, [&ran, owned] { ran += *owned == 7 ? 1 : 0; });
  }
  owned.reset();
  wg.Wait();
  EXPECT_EQ(ran.load(), 16);
  // Go releases a task's captures before counting it out, so waiting on the pool (which counts
  // the outer task too) leaves nothing alive.
  Pool().WaitForTest();
  EXPECT_TRUE(watch.expired());
}

}  // namespace routinepool_test
}  // namespace quarrogo::routinepool
