// The processor against recording appliers: batching at the size limit, creates and other events
// applied alone, boundaries, the flush timer on a manual clock, the three ways out, and the bytes
// the memory limiter keeps charged; and the limiter's order of charges.

#include "internal/tandry/cea/processor.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/tandry/cea/cea_fakes_for_test.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace processor_test {

using testing::Apply;
using testing::BatchOf;
using testing::Boundary;
using testing::Call;
using testing::EventSpec;
using testing::Eventually;
using testing::RecordingApplier;
using testing::Single;

// One processor on its own thread over a queue the test fills.
class ChangeEventProcessor : public ::testing::Test {
 public:
  // Builds the processor from whatever queue_, applier_ and limiter_ hold at the moment of the
  // call. A test that swaps one of them must reset processor_ afterwards, or the old processor
  // keeps using the old objects. The thread ID 3 shows up in the barrier error text checked below.
  void Make(int max_batch = 50) {
    processor_ = std::make_unique<cea::ChangeEventProcessor>(
        root_.ctx, ProcessorParams{.stats = stats_,
                                   .payloadCh = queue_,
                                   .threadID = 3,
                                   .applier = applier_,
                                   .batchBoundaryBarriers = barriers_,
                                   .ceaMemoryLimiter = limiter_,
                                   .maxFlushInterval = std::chrono::milliseconds(100),
                                   .maxCRUDTransactionSize = max_batch,
                                   .ceaGroupIDAttr = CreateCEAGroupIDAttribute("crud", 0)});
  }
  // Builds a processor with the default batch size of 50 unless the test has already called Make.
  // The thread holds its own copy of ctx and writes err_ when Run returns, so err_ may be read
  // only after Join.
  void Start(const tdcontext::C& ctx) {
    if (!processor_) Make();
    thread_ = std::thread([this, ctx] { err_ = processor_->Run(ctx); });
  }
  void Start() { Start(root_.ctx); }
  // The joinable check lets TearDown call this again after a test has already joined.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Closing the queue makes Run return, so the join ends even when a failed ASSERT left the test
  // early. A std::thread destroyed while still joinable would terminate the program. Tests that
  // closed the queue themselves get a second Close here.
  void TearDown() override {
    queue_->Close();
    Join();
  }

  // Charges the event's bytes as a reader would, then queues it.
  void Send(const EventSpec& s) {
    auto ev = Apply(s);
    // The charge comes before the push because the processor may apply the event and release its
    // bytes as soon as it is queued.
    ASSERT_FALSE(limiter_->IncrementCounter(root_.ctx, static_cast<int64_t>(ev->Event.size())));
    ASSERT_EQ(queue_->Push(root_.ctx, ev), nullptr);
  }
  // Both ends are included, and each insert gets its own doc value.
  void SendInserts(int64_t from, int64_t to) {
    for (int64_t s = from; s <= to; ++s) Send({.seq = s, .doc = s});
  }
  // Events queued before the close are still applied, so after this returns the applier's calls
  // and err_ are final.
  void Close() {
    queue_->Close();
    Join();
  }
  // An empty queue means the processor has taken the events, not that it has applied them.
  bool Drained() {
    return Eventually([&] { return queue_->Len() == 0; });
  }

  testing::Root root_;
  std::shared_ptr<statistics::Stats> stats_ = statistics::NewStats(retry::Settings{});
  std::shared_ptr<ProcessorQueue> queue_ = std::make_shared<ProcessorQueue>(1024);
  std::shared_ptr<RecordingApplier> applier_ = std::make_shared<RecordingApplier>();
  std::shared_ptr<BarrierMap> barriers_ = std::make_shared<BarrierMap>();
  // The 1 GiB limit is far above what these small events add up to, so charging them does not
  // block a test.
  std::shared_ptr<CEAMemoryLimiter> limiter_ = std::make_shared<CEAMemoryLimiter>(1 << 30);
  std::unique_ptr<cea::ChangeEventProcessor> processor_;
  std::thread thread_;
  LabeledError err_;
};

// Both ends are included: Seqs(1, 3) gives 1, 2, 3, and from greater than to gives an empty list.
std::vector<int64_t> Seqs(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// The clock is never advanced here, so the flush timer plays no part: batches end only through the
// size limit, a create or the closing of the queue.
TEST_F(ChangeEventProcessor, OrdersBatchesAndSingleEvents) {
  struct Case {
    const char* name;
    std::vector<EventSpec> events;
    std::vector<Call> want;
  };
  std::vector<EventSpec> fifty_one;
  for (int64_t s = 1; s <= 51; ++s) fifty_one.push_back({.seq = s, .doc = s});
  // Every case ends with the queue closing, which flushes the remainder as the last call. In the
  // drop case events 1 and 2 are therefore still buffered when 4 joins them. The last case expects
  // the batch to carry "update", the operation of its first event.
  const Case cases[] = {
      {"the 50th event flushes a batch of 50; the 51st starts a new buffer that closing flushes",
       fifty_one,
       {BatchOf(Seqs(1, 50)), BatchOf({51})}},
      {"a create flushes what is buffered, then goes alone",
       {{.seq = 1, .doc = 1},
        {.seq = 2, .doc = 2},
        {.seq = 3, .op = "create"},
        {.seq = 4, .doc = 4}},
       {BatchOf({1, 2}), Single(3, "create"), BatchOf({4})}},
      {"a drop goes alone without flushing the buffer",
       {{.seq = 1, .doc = 1}, {.seq = 2, .doc = 2}, {.seq = 3, .op = "drop"}, {.seq = 4, .doc = 4}},
       {Single(3, "drop"), BatchOf({1, 2, 4})}},
      {"updates, replaces and deletes batch with inserts",
       {{.seq = 1, .op = "update", .doc = 1},
        {.seq = 2, .op = "replace", .doc = 2},
        {.seq = 3, .op = "delete", .doc = 3}},
       {Call{true, {1, 2, 3}, "update"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A closed queue cannot serve the next case, and a new applier starts with no recorded calls.
    // Resetting processor_ makes Start build one over both. The limiter and stats_ carry over from
    // case to case.
    queue_ = std::make_shared<ProcessorQueue>(1024);
    applier_ = std::make_shared<RecordingApplier>();
    processor_.reset();
    Start();
    for (const EventSpec& e : c.events) Send(e);
    Close();
    EXPECT_FALSE(err_) << err_.Message();
    EXPECT_EQ(applier_->Calls(), c.want);
    // Events applied alone must release their bytes too, not just batches.
    EXPECT_EQ(limiter_->BytesInUse(), 0);
  }
  // stats_ is shared by the four cases, so it holds their sum of 62, with the create and the drop
  // counted like the batched events.
  EXPECT_EQ(stats_->GetTotalEventsApplied(), 51u + 4u + 4u + 3u);
}

// Each event taken from the queue is measured once, with the whole milliseconds from the
// dispatcher's stamp to when the processor took it, however the stamps of one take vary.
TEST_F(ChangeEventProcessor, MeasuresEveryEventsWaitInTheQueue) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  // The manual clock stands still during this test, so the processor reads this same time when it
  // takes the events.
  const int64_t now = root_.clock.Now().UnixNano();
  int64_t want_sum = 0;
  for (int64_t s = 1; s <= 50; ++s) {
    // Each run of five has three waits of 7 ms and two of 30 ms, 81 ms together, so fifty events
    // make 810 ms.
    const int64_t waited_ms = s % 5 < 3 ? 7 : 30;
    want_sum += waited_ms;
    // The extra 999,999 ns leave each wait one nanosecond short of the next millisecond. An event
    // stamped 7,999,999 ns ago must count as 7, so rounding up or summing nanoseconds first would
    // give a different total.
    auto ev = std::make_shared<const payload::ApplyEvent>(payload::ApplyEvent::From(
        *testing::Dispatch({.seq = s, .doc = s}), now - waited_ms * 1'000'000 - 999'999));
    ASSERT_FALSE(limiter_->IncrementCounter(root_.ctx, static_cast<int64_t>(ev->Event.size())));
    ASSERT_EQ(queue_->Push(root_.ctx, ev), nullptr);
  }
  // The processor starts only once all fifty are queued, so a single take can find events with
  // different stamps.
  Start();
  Close();
  ASSERT_FALSE(err_) << err_.Message();
  const testing::HistogramTotal got =
      testing::CollectHistogram(*reader, "tandry_cea_dispatcher_to_processor_queue_wait");
  EXPECT_EQ(got.count, 50u);
  EXPECT_EQ(got.sum, want_sum);
}

// The dispatcher hands on the operation type it read; the processor reads the event only for a
// record that carries none.
TEST_F(ChangeEventProcessor, TakesTheOperationTypeTheRecordCarries) {
  types::testing::DocBuilder b;
  // The event has a resume token in _id but no operation type, so reading the type from it must
  // fail.
  b.Doc("_id", types::testing::DocBuilder().Str("_data", testing::TokenData(1)).Bytes());
  const quarro::bson::Raw untyped = b.Raw();
  struct Case {
    const char* name;
    std::string_view carried;
    bool fails;
  };
  const Case cases[] = {
      {"a carried insert is batched without reading the event", "insert", false},
      {"without one the event's own field is needed", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_ = std::make_shared<ProcessorQueue>(1024);
    applier_ = std::make_shared<RecordingApplier>();
    processor_.reset();
    auto ev = std::make_shared<const payload::ApplyEvent>(untyped, nullptr, 0, c.carried);
    ASSERT_FALSE(limiter_->IncrementCounter(root_.ctx, static_cast<int64_t>(ev->Event.size())));
    // The event is queued before the processor starts, and Close follows directly; it is still
    // handled before Run returns.
    ASSERT_EQ(queue_->Push(root_.ctx, ev), nullptr);
    Start();
    Close();
    if (c.fails) {
      ASSERT_TRUE(err_);
      EXPECT_NE(err_.Message().find("failed to get operation type"), std::string::npos)
          << err_.Message();
      // The event was not applied, so the test hands back the bytes it charged itself.
      limiter_->DecrementCounter(static_cast<int64_t>(ev->Event.size()));
    } else {
      EXPECT_FALSE(err_) << err_.Message();
      ASSERT_EQ(applier_->NumCalls(), 1u);
      // The carried "insert" alone sent the event down the batch path, although its document names
      // no operation.
      EXPECT_TRUE(applier_->Calls()[0].batch);
    }
  }
}

TEST_F(ChangeEventProcessor, ReleasesABarrierAfterFlushing) {
  auto barrier = std::make_shared<base::WeightedSemaphore>(1);
  // The test holds the only unit, so a later TryAcquire can succeed only after the processor has
  // released it. Each success takes the unit again, which readies the barrier for the next block.
  ASSERT_TRUE(barrier->TryAcquire(1));
  // The processor looks the barrier up by the boundary's key, so it must be in the map before the
  // boundary is pushed.
  barriers_->Store(7, barrier);
  Start();
  {
    SCOPED_TRACE("an empty buffer: released at once");
    ASSERT_EQ(queue_->Push(root_.ctx, Boundary(7)), nullptr);
    ASSERT_TRUE(Eventually([&] { return barrier->TryAcquire(1); }));
    // A boundary over an empty buffer must not send an empty batch to the applier.
    EXPECT_EQ(applier_->NumCalls(), 0u);
  }
  {
    SCOPED_TRACE("buffered events are applied before the release");
    // Two events are far below the limit of 50 and the clock does not move, so only the boundary
    // can flush them.
    SendInserts(1, 2);
    ASSERT_EQ(queue_->Push(root_.ctx, Boundary(7)), nullptr);
    ASSERT_TRUE(Eventually([&] { return barrier->TryAcquire(1); }));
    // No waiting is needed here: the flush comes before the release that the line above has seen.
    EXPECT_EQ(applier_->Calls(), std::vector<Call>{BatchOf({1, 2})});
  }
  {
    SCOPED_TRACE("a key not in the map ends the processor");
    ASSERT_EQ(queue_->Push(root_.ctx, Boundary(42)), nullptr);
    // The queue is still open, so this join returns only because the error ends Run.
    Join();
    ASSERT_TRUE(err_);
    EXPECT_EQ(err_.Message(),
              "processor 3 received batch-boundary event for non-existent barrier 42");
  }
}

TEST_F(ChangeEventProcessor, FlushTimerRestartsOnlyAfterAFlush) {
  Start();
  // The timer must be armed before the clock moves, or the 100 ms would pass without it.
  ASSERT_TRUE(root_.clock.WaitForTimers(1));
  {
    SCOPED_TRACE("a tick with an empty buffer calls nothing");
    root_.clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(root_.clock.WaitForTimers(1));
    EXPECT_EQ(applier_->NumCalls(), 0u);
  }
  {
    SCOPED_TRACE("a drop does not restart the timer: the tick comes 100ms after the last flush");
    SendInserts(1, 1);
    // Event 1 has to leave the queue before time moves, so that the coming tick finds it buffered.
    ASSERT_TRUE(Drained());
    // Counting from the last restart, the drop arrives at 60 ms and the tick at 100 ms. Had the
    // drop restarted the timer, the tick would come at 160 ms and the second call would not appear
    // after the next advance.
    root_.clock.Advance(std::chrono::milliseconds(60));
    Send({.seq = 2, .op = "drop"});
    ASSERT_TRUE(Eventually([&] { return applier_->NumCalls() == 1; }));
    root_.clock.Advance(std::chrono::milliseconds(40));
    ASSERT_TRUE(Eventually([&] { return applier_->NumCalls() == 2; }));
    EXPECT_EQ(applier_->Calls()[1], BatchOf({1}));
  }
  {
    SCOPED_TRACE("a boundary restarts the timer");
    ASSERT_TRUE(root_.clock.WaitForTimers(1));
    // Counting from the last flush, the boundary comes at 60 ms and moves the next tick from 100
    // to 160 ms. Event 3 must stay buffered at 100 ms and be applied at 160 ms.
    root_.clock.Advance(std::chrono::milliseconds(60));
    auto barrier = std::make_shared<base::WeightedSemaphore>(1);
    ASSERT_TRUE(barrier->TryAcquire(1));
    barriers_->Store(1, barrier);
    ASSERT_EQ(queue_->Push(root_.ctx, Boundary(1)), nullptr);
    ASSERT_TRUE(Eventually([&] { return barrier->TryAcquire(1); }));
    ASSERT_TRUE(root_.clock.WaitForTimers(1));
    SendInserts(3, 3);
    ASSERT_TRUE(Drained());
    root_.clock.Advance(
        std::chrono::milliseconds(40));  // 100ms since the start, 40 since the boundary
    // The absence of a call cannot be waited for, so a short real pause gives a wrong flush time
    // to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(applier_->NumCalls(), 2u);
    root_.clock.Advance(std::chrono::milliseconds(60));
    ASSERT_TRUE(Eventually([&] { return applier_->NumCalls() == 3; }));
    EXPECT_EQ(applier_->Calls()[2], BatchOf({3}));
  }
}

TEST_F(ChangeEventProcessor, KeepsBytesChargedUntilABatchSucceeds) {
  // With a limit of 3, the third insert triggers the flush without closing the queue or moving the
  // clock.
  Make(3);
  applier_->FailNext(1);
  Start();
  SendInserts(1, 3);
  // The failed flush ends Run by itself, so the queue need not be closed first.
  Join();
  ASSERT_TRUE(err_);
  EXPECT_EQ(err_.Message(), "Change Event Applier 0 (CRUD) failed to apply buffered events: boom");
  // The bytes of the three failed events stay charged and serve as the baseline for the second
  // half.
  const int64_t charged = limiter_->BytesInUse();
  EXPECT_GT(charged, 0);

  // A processor that succeeds releases exactly the batch's raw bytes.
  queue_ = std::make_shared<ProcessorQueue>(16);
  processor_.reset();
  Make(3);
  Start();
  int64_t batch_bytes = 0;
  for (int64_t s = 4; s <= 6; ++s) {
    // Paddings of 40, 50 and 60 make the events differ in size, so releasing one event's size
    // three times would miss the total.
    auto ev = Apply({.seq = s, .doc = s, .padding = static_cast<size_t>(s * 10)});
    batch_bytes += static_cast<int64_t>(ev->Event.size());
    ASSERT_FALSE(limiter_->IncrementCounter(root_.ctx, static_cast<int64_t>(ev->Event.size())));
    ASSERT_EQ(queue_->Push(root_.ctx, ev), nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return applier_->NumCalls() == 1; }));
  // The new charges were added on top of the baseline, so returning to it means the batch's bytes
  // were released and the failed events' bytes were not.
  ASSERT_TRUE(Eventually([&] { return limiter_->BytesInUse() == charged; }));
  EXPECT_EQ(limiter_->BytesInUse(), charged) << "released " << batch_bytes;
}

TEST_F(ChangeEventProcessor, FlushesWithTheEndedContextThenReturnsItsError) {
  // Only this child context is cancelled; the root context used by the helpers stays live.
  auto [ctx, cancel] = root_.ctx.WithCancel();
  Start(ctx);
  SendInserts(1, 2);
  // Both events must be taken before the cancel, since Run may stop without reading what is still
  // queued.
  ASSERT_TRUE(Drained());
  cancel(base::New("stopping"));
  Join();
  ASSERT_TRUE(err_);
  // The cause given to cancel is "stopping", yet the returned error must still match ErrCanceled.
  EXPECT_TRUE(base::Is(err_, base::ErrCanceled)) << err_.Message();
  EXPECT_EQ(applier_->Calls(), std::vector<Call>{BatchOf({1, 2})});
  EXPECT_EQ(root_.writer->WithMessage("Change Event Applier 0 (CRUD) exiting.").size(), 1u);
}

TEST_F(ChangeEventProcessor, FailuresNameWhereTheFlushCameFrom) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and reach the running test through this parameter, which is why
    // the fixture's members are public.
    std::function<void(ChangeEventProcessor&)> drive;
    std::string want;
  };
  const Case cases[] = {
      {"closing",
       [](ChangeEventProcessor& f) {
         f.SendInserts(1, 1);
         f.queue_->Close();
       },
       "failed to flush buffered events upon processor channel closing: Change Event Applier 0 "
       "(CRUD) failed to apply buffered events: boom"},
      {"a tick",
       [](ChangeEventProcessor& f) {
         f.SendInserts(1, 1);
         ASSERT_TRUE(f.Drained());
         ASSERT_TRUE(f.root_.clock.WaitForTimers(1));
         f.root_.clock.Advance(std::chrono::milliseconds(100));
       },
       "failed to periodically flush buffered events: Change Event Applier 0 (CRUD) failed to "
       "apply buffered events: boom"},
      {"an event applied alone", [](ChangeEventProcessor& f) { f.Send({.seq = 1, .op = "drop"}); },
       "Change Event Applier 0 (CRUD) failed to apply single event as part of batch: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_ = std::make_shared<ProcessorQueue>(16);
    processor_.reset();
    // Only the next applier call fails, which is the first flush or single event of the case. It
    // is armed before Start so the processor cannot get ahead of it.
    applier_->FailNext(1);
    Start();
    c.drive(*this);
    Join();
    ASSERT_TRUE(err_);
    EXPECT_EQ(err_.Message(), c.want);
  }
}

TEST(CEAMemoryLimiter, ChargesWaitInArrivalOrder) {
  testing::Root root;
  CEAMemoryLimiter limiter(100);
  // With 90 of 100 in use, a charge of 60 has to wait while one of 5 would fit.
  ASSERT_FALSE(limiter.IncrementCounter(root.ctx, 90));
  std::atomic<int> order{0};
  std::thread large([&] {
    ASSERT_FALSE(limiter.IncrementCounter(root.ctx, 60));
    ++order;
  });
  ASSERT_TRUE(Eventually([&] { return limiter.BytesInUse() == 90 && order == 0; }));
  // The pause gives the large charge time to take its place in line before the small one arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread small([&] {
    ASSERT_FALSE(limiter.IncrementCounter(root.ctx, 5));  // fits, but waits behind the large one
    ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // order counts granted charges, so 0 means the small one has not overtaken the large one.
  EXPECT_EQ(order.load(), 0);
  limiter.DecrementCounter(90);  // room for both, granted in order
  large.join();
  small.join();
  EXPECT_EQ(order.load(), 2);
  // The released 90 are gone, and the two granted charges, 60 and 5, remain.
  EXPECT_EQ(limiter.BytesInUse(), 65);
  EXPECT_EQ(limiter.ByteLimit(), 100);

  auto [ctx, cancel] = root.ctx.WithCancel();
  std::thread blocked([&, c = ctx] {
    // 65 + 50 exceeds 100, so this charge waits until the cancel ends it with an error. It must
    // leave nothing charged, hence 65 again below.
    LabeledError err = limiter.IncrementCounter(c, 50);
    EXPECT_TRUE(err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel(base::New("done"));
  blocked.join();
  EXPECT_EQ(limiter.BytesInUse(), 65);
}

}  // namespace processor_test
}  // namespace tandry::cea
