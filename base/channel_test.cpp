/*
 * Exercises channel hand-offs from real threads, covering rendezvous, buffering, closing,
 * cancellation and selecting between two channels. Timeout tests use a manual clock and advance it
 * only once a timer is pending. Where two threads race, the expected result holds for either order
 * of arrival, so short sleeps only make the blocking path likelier. The last two tests count or
 * sum what arrives to show that no value is lost under contention.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"

namespace base {
namespace channel_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Spins (briefly sleeping) until cond holds; false after about two seconds.
template <class Cond>
bool Eventually(Cond cond) {
  // Sleeps at least 1 ms between tries, then tests once more so a change during the last sleep
  // still counts.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return cond();
}

TEST(Channel, UnbufferedIsARendezvous) {
  Channel<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  // With nobody receiving, nothing can be sent without waiting.
  EXPECT_EQ(ch.TrySend(1), ErrWouldBlock);
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);

  // A sender with nobody receiving does not complete: it ends with its context's deadline (on the
  // manual clock, so no real time passes), and its value is not left behind.
  ManualClock clock;
  {
    // The clock is attached first so that the timeout is measured on it and not on real time.
    auto [ctx, cancel] = WithTimeout(WithClock(Context(), clock), seconds(1));
    std::thread waiting([&, ctx = ctx] { EXPECT_EQ(ch.Send(ctx, 41), ErrDeadlineExceeded); });
    // Even if the deadline passes before Send begins to wait, the result is the same: the wait
    // returns at once on an ended context and Send reports its error.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(seconds(1));
    waiting.join();
  }
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);

  // A blocked sender returns once a receiver takes its value.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.Send(Context(), 42), nullptr);
    sent = true;
  });
  // Either side may arrive first: a queued sender has its value taken here, and a queued receiver
  // has its slot filled by Send.
  auto got = ch.Recv(Context());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
  sender.join();
  EXPECT_TRUE(sent.load());

  // A blocked receiver makes TrySend succeed, handing the value straight over.
  std::thread receiver([&] {
    auto v = ch.Recv(Context());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, 7);
  });
  // TrySend fails until the receiver has queued itself, so it is retried until that happens.
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(7) == nullptr; }));
  receiver.join();
}

TEST(Channel, AbandonedWaitsLeaveNothingBehind) {
  Channel<std::string> ch;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(2));
    cancel();
  });
  EXPECT_EQ(ch.Send(ctx, "lost"), ErrCanceled);
  canceller.join();
  // The cancelled send was withdrawn: a receiver finds nothing.
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);

  // Likewise a cancelled receive does not swallow a later value.
  auto got = ch.Recv(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrCanceled);
  // A receiver left in the queue would make this succeed and the value would vanish into a
  // finished call.
  EXPECT_EQ(ch.TrySend("kept"), ErrWouldBlock);
}

TEST(Channel, BufferedKeepsOrderAndReleasesBlockedSenders) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  ASSERT_EQ(ch.TrySend(1), nullptr);
  ASSERT_EQ(ch.Send(Context(), 2), nullptr);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TrySend(3), ErrWouldBlock);

  // Whether this send blocks or arrives after the first receive, order holds: taking 1 from {1, 2}
  // makes room, and 3 goes in behind 2.
  std::thread sender([&] { EXPECT_EQ(ch.Send(Context(), 3), nullptr); });
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    auto v = ch.Recv(Context());
    // The outer check rules out an error, the inner one a closed and drained channel.
    ASSERT_TRUE(v.has_value() && v->has_value());
    got.push_back(**v);
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  // A move-only element type means this compiles only if values are moved, never copied, on their
  // way through.
  Channel<std::unique_ptr<int>> ch(4);
  ASSERT_EQ(ch.TrySend(std::make_unique<int>(1)), nullptr);
  ASSERT_EQ(ch.TrySend(std::make_unique<int>(2)), nullptr);
  ch.Close();
  ch.Close();  // closing twice is harmless
  EXPECT_TRUE(ch.Closed());
  // Two of the four places are still free, so this shows that closing is checked before buffer
  // room.
  EXPECT_EQ(ch.TrySend(std::make_unique<int>(3)), ErrChannelClosed);
  EXPECT_EQ(ch.Send(Context(), std::make_unique<int>(3)), ErrChannelClosed);
  for (int want : {1, 2}) {
    auto v = ch.Recv(Context());
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(***v, want);
  }
  for (int i = 0; i < 2; ++i) {
    auto v = ch.Recv(Context());
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->has_value());
  }
  auto t = ch.TryRecv();
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> unbuffered;
  Channel<int> full(1);
  ASSERT_EQ(full.TrySend(0), nullptr);
  std::thread receiver([&] {
    auto v = unbuffered.Recv(Context());
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->has_value());
  });
  std::thread sender([&] { EXPECT_EQ(full.Send(Context(), 1), ErrChannelClosed); });
  // Gives both threads time to block. If Close wins the race the results are the same, because
  // later calls see the closed flag.
  std::this_thread::sleep_for(milliseconds(2));
  unbuffered.Close();
  full.Close();
  receiver.join();
  sender.join();
  // The value buffered before the close is still delivered; the blocked one is not.
  EXPECT_EQ(**full.TryRecv(), 0);
  EXPECT_FALSE(full.TryRecv()->has_value());
}

TEST(Channel, RecvForTimesOutOnTheContextsClock) {
  ManualClock clock;
  Context ctx = WithClock(Context(), clock);
  Channel<int> ch;
  Result<std::optional<int>> got;
  std::thread receiver([&] { got = ch.RecvFor(ctx, seconds(30)); });
  // RecvFor creates its timer on the other thread. Advancing before that would put the deadline 30
  // seconds past the new time, and the receiver would never wake.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(30));
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrDeadlineExceeded);
  // The child context made inside RecvFor must leave no timer behind once the call returns.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  Channel<int> ready(1);
  ASSERT_EQ(ready.TrySend(5), nullptr);
  // The value is already buffered, so it arrives without the clock moving.
  EXPECT_EQ(**ready.RecvFor(ctx, seconds(1)), 5);
}

TEST(SelectRecv, TakesWhicheverChannelIsReady) {
  Channel<int> numbers(1);
  Channel<std::string> words;
  ASSERT_EQ(numbers.TrySend(1), nullptr);
  auto got = SelectRecv(Context(), numbers, words);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index, 0u);
  EXPECT_EQ(got->first, 1);

  // Blocked until a sender arrives on the unbuffered one.
  std::thread sender([&] { EXPECT_EQ(words.Send(Context(), "hello"), nullptr); });
  // If the select waits first, the sender pokes it after queueing itself; if the sender is first,
  // the initial try takes its value.
  got = SelectRecv(Context(), numbers, words);
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index, 1u);
  EXPECT_EQ(got->second, "hello");

  // A closed channel is always ready, with no value.
  words.Close();
  // The other channel is open but empty, so only the closed one can answer, whichever is preferred
  // on this call.
  got = SelectRecv(Context(), numbers, words);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index, 1u);
  EXPECT_FALSE(got->second.has_value());
}

TEST(SelectRecv, AlternatesWhenBothAreReadyAndEndsWithTheContext) {
  Channel<int> a(10), b(10);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(a.TrySend(i), nullptr);
    ASSERT_EQ(b.TrySend(i), nullptr);
  }
  int from_a = 0;
  // The preference counter is per thread and carries over from earlier calls, so the first pick
  // may be either channel. Ten alternating calls still split five and five, and neither channel
  // runs dry on the way.
  for (int i = 0; i < 10; ++i) from_a += SelectRecv(Context(), a, b)->index == 0 ? 1 : 0;
  EXPECT_EQ(from_a, 5);

  Channel<int> empty1, empty2;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(2));
    cancel();
  });
  auto got = SelectRecv(ctx, empty1, empty2);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrCanceled);
  // The select left nothing registered behind: the channels still work normally.
  std::thread late([&] { EXPECT_EQ(empty1.Send(Context(), 3), nullptr); });
  // A watcher left registered would be poked by this send after the select's stack frame had gone.
  EXPECT_EQ(**empty1.Recv(Context()), 3);
  late.join();
}

TEST(SelectRecv, ConcurrentProducersLoseNothing) {
  // One channel is unbuffered and the other holds two, so the select meets both blocked senders
  // and buffered values.
  Channel<int> a, b(2);
  constexpr int kEach = 300;
  std::thread pa([&] {
    for (int i = 1; i <= kEach; ++i) ASSERT_EQ(a.Send(Context(), i), nullptr);
    a.Close();
  });
  std::thread pb([&] {
    for (int i = 1; i <= kEach; ++i) ASSERT_EQ(b.Send(Context(), i), nullptr);
    b.Close();
  });
  long sum = 0;
  bool a_open = true, b_open = true;
  // A closed channel stays ready and keeps answering with no value, which merely clears its flag
  // again. Alternating preference lets the other channel still be drained.
  while (a_open || b_open) {
    auto got = SelectRecv(Context(), a, b);
    ASSERT_TRUE(got.has_value());
    if (got->index == 0 && got->first) {
      sum += *got->first;
    } else if (got->index == 0) {
      a_open = false;
    } else if (got->second) {
      sum += *got->second;
    } else {
      b_open = false;
    }
  }
  pa.join();
  pb.join();
  // Each producer contributes 300 * 301 / 2 = 45150, so the total is 90300.
  EXPECT_EQ(sum, 2L * kEach * (kEach + 1) / 2);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  for (size_t capacity : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 500;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          auto v = ch.Recv(Context());
          ASSERT_TRUE(v.has_value());
          if (!v->has_value()) return;
          sum += **v;
          ++count;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(ch.Send(Context(), i), nullptr);
      });
    }
    // Producers must finish before the close, or their remaining sends would fail. The close in
    // turn is what lets the consumers leave their loops.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    // The count must be 2000 and the sum 4 * 125250 = 501000; together they expose a lost value as
    // well as one delivered twice.
    EXPECT_EQ(count.load(), kProducers * kPerProducer);
    EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
  }
}

}  // namespace channel_test
}  // namespace base
