/*
 * These tests check that a guarded operation entered again on its own thread is stopped, while
 * other operations, calls in sequence and other threads pass. Nested callbacks build the call
 * chains, and the fatal stop is caught so that its message can be read.
 */
#include "quarro-go/quarroext/recursion_guard.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/panic_for_test.h"

namespace quarrogo::quarroext {
namespace recursion_guard_test {

// A holder whose read may call a callback, as the synced-metadata holder does.
struct Holder {
  template <class Fn>
  void Read(Fn&& fn) {
    // The name is given explicitly because the default one may include the callback's type, and
    // nested reads with different callbacks would then not match. The guard lives until `fn` has
    // returned.
    auto guard = ForbidRecursionAtTestRuntime("Holder::Read");
    fn();
  }
  template <class Fn>
  void Write(Fn&& fn) {
    auto guard = ForbidRecursionAtTestRuntime("Holder::Write");
    fn();
  }
};

TEST(ForbidRecursionAtTestRuntime, StopsAReentry) {
  Holder h;
  auto fatal = base::CatchFatalForTest([&] { h.Read([&] { h.Read([] {}); }); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->message(), "function: Holder::Read cannot call itself");
  // The outer guard ended with the unwinding, so the next read is fine.
  EXPECT_FALSE(base::CatchFatalForTest([&] { h.Read([] {}); }).has_value());
}

TEST(ForbidRecursionAtTestRuntime, OtherOperationsAndSequencesPass) {
  Holder h;
  int calls = 0;
  auto fatal = base::CatchFatalForTest([&] {
    h.Read([&] { h.Write([&] { ++calls; }); });
    h.Read([&] { ++calls; });
    h.Read([&] { ++calls; });
  });
  EXPECT_FALSE(fatal.has_value());
  EXPECT_EQ(calls, 3);
}

// The repeated operation is not the innermost active one, so looking only at the last entry would
// miss it.
TEST(ForbidRecursionAtTestRuntime, DeeperReentryIsFound) {
  Holder h;
  auto fatal = base::CatchFatalForTest([&] { h.Write([&] { h.Read([&] { h.Write([] {}); }); }); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->message(), "function: Holder::Write cannot call itself");
}

TEST(ForbidRecursionAtTestRuntime, ThreadsDoNotInteract) {
  Holder h;
  bool inner_ran = false;
  auto fatal = base::CatchFatalForTest([&] {
    h.Read([&] {
      // Joined inside the outer callback, so both reads are active at the same time.
      std::thread other([&] { h.Read([&] { inner_ran = true; }); });
      other.join();
    });
  });
  EXPECT_FALSE(fatal.has_value());
  EXPECT_TRUE(inner_ran);
}

void Guarded(int depth) {
  // This is no template, so the default name is the same at every depth.
  auto guard = ForbidRecursionAtTestRuntime();
  if (depth > 0) Guarded(depth - 1);
}

TEST(ForbidRecursionAtTestRuntime, NamesTheCallerByDefault) {
  EXPECT_FALSE(base::CatchFatalForTest([] { Guarded(0); }).has_value());
  auto fatal = base::CatchFatalForTest([] { Guarded(1); });
  ASSERT_TRUE(fatal.has_value());
  // Searched for rather than compared, since the exact form of a function's name is
  // implementation-defined.
  EXPECT_NE(fatal->message().find("Guarded"), std::string::npos) << fatal->message();
  EXPECT_TRUE(fatal->message().ends_with(" cannot call itself"));
}

}  // namespace recursion_guard_test
}  // namespace quarrogo::quarroext
