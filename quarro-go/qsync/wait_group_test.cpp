/*
 * Checks that Wait returns at once on a zero count and otherwise only after three workers are
 * done.
 */
#include "quarro-go/qsync/wait_group.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarrogo::qsync {
namespace wait_group_test {

TEST(WaitGroup, WaitReturnsWhenEveryPieceIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing to wait for
  std::atomic<int> finished = 0;
  std::vector<std::thread> workers;
  // Added before the threads start, so Wait cannot see zero while a worker has yet to run.
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 3);
  for (std::thread& t : workers) t.join();
}

}  // namespace wait_group_test
}  // namespace quarrogo::qsync
