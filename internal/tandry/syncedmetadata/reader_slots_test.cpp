// The writers' wait against pinned readers on other threads.

#include "internal/tandry/syncedmetadata/reader_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tandry::syncedmetadata::internal {
namespace reader_slots_test {

TEST(WaitUntilUnread, PassesOnlyOnceTheReadersOfThatObjectEnd) {
  const int a = 1;
  const int b = 2;
  const int unread = 3;
  std::atomic<const int*> published{&a};

  std::atomic<bool> on_a{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> a_done{false};
  std::thread reader_a([&] {
    ReadPin<int> pin(published);
    EXPECT_EQ(pin.get(), &a);
    on_a = true;
    while (!waiting.load()) std::this_thread::yield();
    // Gives a wrong wait the time to pass before this read ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a_done = true;
  });
  while (!on_a.load()) std::this_thread::yield();
  published.store(&b);

  std::atomic<bool> on_b{false};
  std::atomic<bool> let_b_go{false};
  std::thread reader_b([&] {
    ReadPin<int> pin(published);
    EXPECT_EQ(pin.get(), &b);
    on_b = true;
    while (!let_b_go.load()) std::this_thread::yield();
  });
  while (!on_b.load()) std::this_thread::yield();

  // Nobody reads `unread`, and the reader of b does not hold up a wait for a.
  WaitUntilUnread(&unread);
  waiting = true;
  WaitUntilUnread(&a);
  EXPECT_TRUE(a_done.load());
  let_b_go = true;
  reader_a.join();
  reader_b.join();
  // Both threads' slots are free again; a wait for b passes.
  WaitUntilUnread(&b);
}

}  // namespace reader_slots_test
}  // namespace tandry::syncedmetadata::internal
