/*
 * Checks the checkpoint handshake, the either-or input of an aggregator and the controller
 * counter. The checkpoint tests run from completions on one thread, through racing threads, to a
 * context that has already ended. They compare errors by identity with base::Is, so a replaced
 * error shows even where some error is expected.
 */
#include "verifier/components/components.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace verifier::components {
namespace components_test {

TEST(Checkpoint, TheFirstCompletionWins) {
  struct Case {
    const char* name;
    bool fail_first;
    bool want_error;
  };
  const Case cases[] = {{"done, then failed", false, false}, {"failed, then done", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint cp;
    const base::Error boom = base::New("writer failed");
    if (c.fail_first) {
      cp.MarkFailed(boom);
      cp.MarkDone();
    } else {
      cp.MarkDone();
      cp.MarkFailed(boom);
    }
    // A third completion, after both kinds have been tried: it must neither turn the first case
    // into a failure nor replace boom in the second.
    cp.MarkFailed(base::New("later"));
    base::Error err = cp.Wait(base::Context());
    EXPECT_EQ(err.IsNil(), !c.want_error);
    if (c.want_error) {
      EXPECT_TRUE(base::Is(err, boom));
    }
  }
}

TEST(Checkpoint, WaitsForACompleterOnAnotherThread) {
  Checkpoint cp;
  const base::Error boom = base::New("flush failed");
  std::vector<std::jthread> completers;
  // All four pass the same error, so the result does not depend on which thread wins. The threads
  // are declared after cp and therefore join before it is destroyed.
  for (int i = 0; i < 4; ++i) completers.emplace_back([&] { cp.MarkFailed(boom); });
  EXPECT_TRUE(base::Is(cp.Wait(base::Context()), boom));
}

TEST(Checkpoint, AnEndedContextGivesItsErrorWithTheCause) {
  Checkpoint pending;
  auto [ctx, cancel] = base::WithCancelCause(base::Context());
  const base::Error cause = base::New("auditor stopping");
  // Cancelled before Wait is called and with no completer, so only the context can end this wait.
  cancel(cause);
  base::Error err = pending.Wait(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(err.Message(), "context canceled: auditor stopping");

  // Completed and ended: either outcome is allowed; a success must not turn into another error.
  Checkpoint done;
  done.MarkDone();
  err = done.Wait(ctx);
  EXPECT_TRUE(err.IsNil() || base::Is(err, cause));
}

// The least a Payload needs to be constructed: the input tests look at which pointer is held, not
// at what the payload says.
class FakePayload final : public hashcomp::Payload {
 public:
  quarrogo::option::Option<hashcomp::Sum> Checksum() const override { return {}; }
  bool IsDelete() const override { return true; }
  const hashcomp::Key& Key() const override { return hashcomp::EmptyKey; }
};

TEST(AggregatorInput, HoldsExactlyOneMember) {
  auto payload = std::make_shared<FakePayload>();
  const AggregatorInput p = AggregatorInput::FromPayload(payload);
  EXPECT_TRUE(p.IsPayload());
  EXPECT_FALSE(p.IsCheckpoint());
  EXPECT_EQ(p.GetPayload(),
            std::make_pair(std::shared_ptr<const hashcomp::Payload>(payload), true));
  EXPECT_FALSE(p.GetCheckpoint().second);

  auto cp = std::make_shared<Checkpoint>();
  const AggregatorInput c = AggregatorInput::FromCheckpoint(cp);
  EXPECT_TRUE(c.IsCheckpoint());
  EXPECT_FALSE(c.IsPayload());
  EXPECT_EQ(c.GetCheckpoint().first, cp);
  EXPECT_FALSE(c.GetPayload().second);
}

TEST(ControllerID, CountsUpAndCompares) {
  const ControllerID a = NewControllerID();
  const ControllerID b = NewControllerID();
  // Not equal to 1, because the counter belongs to the process and other code may have drawn from
  // it first. The next check needs the two draws above to be adjacent, with no other thread
  // drawing between them.
  EXPECT_GE(a.Value(), 1);
  EXPECT_EQ(b.Value(), a.Value() + 1);
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_GT(b.Compare(a), 0);
  EXPECT_EQ(a.Compare(a), 0);
  EXPECT_EQ(ControllerID(42).String(), "42");
}

}  // namespace components_test
}  // namespace verifier::components
