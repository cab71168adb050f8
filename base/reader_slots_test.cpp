// The writers' wait against pinned readers on other threads.

#include "base/reader_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace base {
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

// A pin taken inside another (a reader of one holder calling into another) ends without dropping
// the outer announcement: a wait for the outer object still waits for the outer pin.
TEST(WaitUntilUnread, AnInnerPinLeavesTheOuterOneStanding) {
  const int outer = 1;
  const int inner = 2;
  const int outer_next = 3;
  std::atomic<const int*> published_outer{&outer};
  std::atomic<const int*> published_inner{&inner};

  std::atomic<bool> inner_ended{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> outer_done{false};
  std::thread reader([&] {
    ReadPin<int> pin(published_outer);
    {
      ReadPin<int> nested(published_inner);
      EXPECT_EQ(nested.get(), &inner);
    }
    inner_ended = true;
    while (!waiting.load()) std::this_thread::yield();
    // Gives a wrong wait the time to pass before the outer read ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    outer_done = true;
  });
  while (!inner_ended.load()) std::this_thread::yield();
  published_inner.store(nullptr);
  WaitUntilUnread(&inner);
  published_outer.store(&outer_next);
  waiting = true;
  WaitUntilUnread(&outer);
  EXPECT_TRUE(outer_done.load());
  reader.join();
}

// A thread that ends gives its slot back, so threads that come and go one after another keep
// reusing a few slots instead of leaving one taken each, also when a thread_local destructor pins
// at the thread's exit.
TEST(ThisThreadSlot, EndedThreadsHandTheirSlotsOn) {
  struct PinsAtExit {
    const std::atomic<const int*>* published = nullptr;
    ~PinsAtExit() {
      if (published == nullptr) return;
      ReadPin<int> pin(*published);
      EXPECT_NE(pin.get(), nullptr);
    }
  };
  const int value = 7;
  std::atomic<const int*> published{&value};
  std::set<const ReaderSlot*> seen;
  for (int i = 0; i < 64; ++i) {
    const ReaderSlot* slot = nullptr;
    std::thread t([&] {
      thread_local PinsAtExit at_exit;
      at_exit.published = &published;
      ReadPin<int> pin(published);
      slot = &ThisThreadSlot();
    });
    t.join();
    seen.insert(slot);
  }
  // Without the release every thread would have taken a slot of its own.
  EXPECT_LT(seen.size(), 8u);
  for (const ReaderSlot* slot : seen) EXPECT_EQ(slot->depth, 0u);
  WaitUntilUnread(&value);
}

}  // namespace reader_slots_test
}  // namespace base
