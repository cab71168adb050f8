/*
 * Tests how cancellation reasons reach the errors that callers see, and how channel operations
 * give up when a context ends. The table tests build a fresh context per case, cancel it or leave
 * it live, and compare both the message and the chain, since callers rely on finding the plain
 * context error as well as the cause. The timeout test runs on a manual clock. The channel tests
 * use buffered, unbuffered and closed channels to steer each call to one outcome.
 */
#include "quarro-go/ctxutil/ctxutil.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/manual_clock.h"

namespace quarrogo::ctxutil {
namespace ctxutil_test {

using std::chrono::seconds;

TEST(Err, NamesTheCause) {
  const base::Error cause = base::New("X");
  const base::Error wraps_canceled = base::Errorf("stopping: %w", base::ErrCanceled);
  struct Case {
    const char* name;
    bool cancel;
    base::Error cause;
    std::string want;
  };
  // The "cause" case joins two texts, "context canceled" and "X", because neither error holds the
  // other. In the last case the cause's chain already holds the cancellation, so the cause is
  // returned alone and "context canceled" appears once.
  const Case cases[] = {
      {"live", false, nullptr, ""},
      {"no cause", true, nullptr, "context canceled"},
      {"cause", true, cause, "context canceled: X"},
      {"cause that already says canceled", true, wraps_canceled, "stopping: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancelCause(base::Context());
    if (c.cancel) cancel(c.cause);
    base::Error err = Err(ctx);
    // An empty text marks the live case, where Err must return null.
    if (c.want.empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    if (c.cause) {
      EXPECT_TRUE(base::Is(err, c.cause));
    }
  }
  // A cause that already holds the cancellation error comes back itself, not joined.
  auto [ctx, cancel] = base::WithCancelCause(base::Context());
  cancel(wraps_canceled);
  // Compares the error itself, where the table above compares texts and chains.
  EXPECT_EQ(Err(ctx), wraps_canceled);
  // So does the plain error when no cause was given.
  auto [plain, cancel_plain] = base::WithCancelCause(base::Context());
  cancel_plain();
  EXPECT_EQ(Err(plain), base::ErrCanceled);
}

TEST(Err, ChildReportsTheParentsCause) {
  auto [parent, cancel] = base::WithCancelCause(base::Context());
  auto [child, cancel_child] = base::WithCancelCause(parent);
  cancel(base::New("parent stopped"));
  ASSERT_TRUE(Err(child));
  EXPECT_EQ(Err(child).Message(), "context canceled: parent stopped");
  // The child ended with its parent, so this later cause is ignored: the first one wins.
  cancel_child(base::New("too late"));
  EXPECT_EQ(Err(child).Message(), "context canceled: parent stopped");
}

TEST(WithTimeoutCause, DeadlineTextNamesTimeoutAndError) {
  base::ManualClock clock;
  base::Context root = base::WithClock(base::Context(), clock);
  const base::Error x = base::New("X");
  auto [ctx, cancel] = ctxutil::WithTimeoutCause(root, seconds(30), x);
  // One second short of the limit the context is still live; the next advance reaches 30 seconds
  // exactly.
  clock.Advance(seconds(29));
  EXPECT_FALSE(Err(ctx));
  clock.Advance(seconds(1));
  base::Error err = Err(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context deadline exceeded: timed out after 30s: X");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(err, x));
  cancel();
}

TEST(RelevantErr, AddsTheCauseOnlyToCancellationFailures) {
  const base::Error cause = base::New("shutting down");
  const base::Error unrelated = base::New("duplicate key");
  const base::Error canceled_call = base::Errorf("find failed: %w", base::ErrCanceled);
  const base::Error own_time_limit = base::Errorf("find failed: %w", base::ErrDeadlineExceeded);
  const base::Error has_cause = base::Errorf("find failed: %w", cause);
  struct Case {
    const char* name;
    bool cancel;
    base::Error err;
    std::string want;  // empty: err comes back unchanged
  };
  // The unchanged cases leave RelevantErr at different checks. Null returns at once; the unrelated
  // failure and the error wrapping just the cause hold neither context error, so they return at
  // the second check; the two live cases return because the context has no cause yet. The last two
  // pass every check and get ": shutting down" appended.
  const Case cases[] = {
      {"null", true, nullptr, ""},
      {"unrelated failure", true, unrelated, ""},
      {"cancellation while live", false, canceled_call, ""},
      {"client's own time limit while live", false, own_time_limit, ""},
      {"cause already in chain", true, has_cause, ""},
      {"cancellation after cancel", true, canceled_call,
       "find failed: context canceled: "
       "shutting down"},
      {"deadline after cancel", true, own_time_limit,
       "find failed: context deadline exceeded: "
       "shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancelCause(base::Context());
    if (c.cancel) cancel(cause);
    base::Error got = RelevantErr(ctx, c.err);
    if (c.want.empty()) {
      EXPECT_EQ(got, c.err);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), c.want);
    // The joined error keeps the failed call's error in its chain next to the cause, so tests for
    // either still succeed.
    EXPECT_TRUE(base::Is(got, c.err));
    EXPECT_TRUE(base::Is(got, cause));
  }
}

TEST(WriteWithDoneCheck, HandsOverOrGivesUpWithTheCause) {
  base::Channel<int> buffered(1);
  // A null error means the value was handed over; the buffer has room for one, so no receiver is
  // needed.
  EXPECT_FALSE(WriteWithDoneCheck(base::Context(), buffered, 7));
  EXPECT_EQ(buffered.Len(), 1u);

  auto [ctx, cancel] = base::WithCancelCause(base::Context());
  // With no buffer and no receiver the send cannot complete, which leaves the cancellation as its
  // way out.
  base::Channel<int> unbuffered(0);
  // Cancels from a second thread after a short delay, as the send below blocks this one. The
  // jthread is declared after cancel, which it captures by reference, and so joins before cancel
  // is destroyed.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel(base::New("stop"));
  });
  base::Error err = WriteWithDoneCheck(ctx, unbuffered, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled: stop");

  base::Channel<int> closed(1);
  closed.Close();
  // The closed-channel error comes back as it is, not replaced by a context error.
  EXPECT_EQ(WriteWithDoneCheck(base::Context(), closed, 1), base::ErrChannelClosed);
}

TEST(ReadWithDoneCheck, ValueClosedOrEnded) {
  base::Channel<int> ch(1);
  ASSERT_FALSE(ch.TrySend(5));
  auto got = ReadWithDoneCheck(base::Context(), ch);
  ASSERT_TRUE(got.has_value());
  // This read also empties the channel, which the next step depends on.
  EXPECT_EQ(got->value_or(-1), 5);

  auto [ended, cancel] = base::WithCancelCause(base::Context());
  cancel(base::New("stop"));
  // An open, empty channel: the end of the context is the only way out.
  auto cut = ReadWithDoneCheck(ended, ch);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "context canceled: stop");

  // A closed channel can be taken even though the context has ended: no value and no error.
  ch.Close();
  auto drained = ReadWithDoneCheck(ended, ch);
  ASSERT_TRUE(drained.has_value());
  // The result has two levels: no error outside and an empty optional inside mean closed and
  // drained, while a wait cut short by the context gives an error.
  EXPECT_FALSE(drained->has_value());
}

}  // namespace ctxutil_test
}  // namespace quarrogo::ctxutil
