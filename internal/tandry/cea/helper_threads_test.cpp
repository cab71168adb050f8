/*
 * Checks how HelperThreads::RunBeside shares two callables between a helper thread and the calling
 * thread. The cases cover which thread runs which part, reuse of one helper by calls made in turn,
 * separate results for callers running at once, and real overlap of the two parts. Results are
 * read after RunBeside returns, which is what makes plain captured variables usable across the
 * threads.
 */
#include "internal/tandry/cea/helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tandry::cea {
namespace helper_threads_test {

TEST(HelperThreads, RunsTheSideTaskOnAHelperAndTheRestOnTheCaller) {
  HelperThreads helpers(std::chrono::minutes(1));
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id side_thread;
  std::thread::id here_thread;
  int side_value = 0;
  helpers.RunBeside(
      [&] {
        side_thread = std::this_thread::get_id();
        side_value = 42;
      },
      [&] { here_thread = std::this_thread::get_id(); });
  // Both have finished when RunBeside returns: their writes are visible here.
  EXPECT_EQ(side_value, 42);
  EXPECT_EQ(here_thread, caller);
  EXPECT_NE(side_thread, caller);
}

TEST(HelperThreads, OneCallerAfterAnotherReusesOneHelper) {
  HelperThreads helpers(std::chrono::minutes(1));
  std::vector<std::thread::id> sides;
  for (int i = 0; i < 20; ++i) {
    // The vector needs no lock: RunBeside returns after the side task has finished, so two
    // push_backs cannot overlap.
    helpers.RunBeside([&] { sides.push_back(std::this_thread::get_id()); }, [] {});
  }
  ASSERT_EQ(sides.size(), 20u);
  for (const std::thread::id& id : sides) EXPECT_EQ(id, sides.front());
  EXPECT_EQ(helpers.ThreadsForTest(), 1);
}

TEST(HelperThreads, ConcurrentCallersEachGetTheirOwnSideTaskDone) {
  HelperThreads helpers(std::chrono::minutes(1));
  constexpr int kCallers = 8;
  constexpr int kCalls = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        int side = -1;
        int here = -1;
        // The value is distinct for each call, so a side task mixed up with another caller's shows
        // as a mismatch: caller 3 at i = 7 expects 607 on both sides.
        helpers.RunBeside([&] { side = c * kCalls + i; }, [&] { here = c * kCalls + i; });
        if (side != here) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Never more helpers than side tasks that ran at once.
  EXPECT_GE(helpers.ThreadsForTest(), 1);
  EXPECT_LE(helpers.ThreadsForTest(), kCallers);
}

TEST(HelperThreads, ASideTaskThatWaitsForTheCallerDoesNotBlockIt) {
  // The side task runs while the caller's part does, not after it.
  HelperThreads helpers(std::chrono::minutes(1));
  std::atomic<bool> here_started{false};
  std::atomic<bool> side_saw_here{false};
  // Each part waits for a flag that the other sets, so running them one after the other would hang
  // this test rather than fail an expectation.
  helpers.RunBeside(
      [&] {
        while (!here_started.load()) std::this_thread::yield();
        side_saw_here = true;
      },
      [&] {
        here_started = true;
        while (!side_saw_here.load()) std::this_thread::yield();
      });
  EXPECT_TRUE(side_saw_here.load());
}

}  // namespace helper_threads_test
}  // namespace tandry::cea
