// Sessions and transactions against a three-member replica set: local commits and aborts, what
// reaches the wire, the retried commit's write concern, and WithTransaction's retries through
// fail points; its time limit and back-off on a manual clock.

#include "quarro-driver/quarro/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/manual_clock.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace session_test {

using namespace std::chrono_literals;
using testing::Bytes;
namespace bc = bsoncore;
namespace tc = testcluster;

// Fixture for the tests that talk to the replica set. Inside this namespace the plain name Session
// means this class, so the type under test is written quarro::Session. A base::Error converts to
// true when it holds a failure, so ASSERT_FALSE around a call asserts that the call succeeded.
class Session : public testing::ClientFixture {
 protected:
  void SetUp() override {
    Start("rs0", 3);
    // The collection exists before any transaction writes to it.
    ASSERT_FALSE(Insert(base::Context(), nullptr, 0));
    // Drops what the setup sent, so the commands a test finds in the recorder are those sent after
    // this point.
    recorder_.Clear();
  }
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
  // function that returns one. A failed start is recorded and gives null.
  std::shared_ptr<quarro::Session> NewSession() {
    auto s = client_->StartSession();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // Makes the next `times` runs of the command fail with the given code and labels, after which it
  // works again. The labels steer WithTransaction: they decide whether it repeats the transaction,
  // the commit or nothing.
  void FailCommand(const std::string& command, int times, int32_t code,
                   std::vector<std::string> labels) {
    std::vector<tc::Value> label_values;
    for (const auto& l : labels) label_values.push_back(tc::S(l));
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", tc::Obj({{"times", tc::I(times)}})},
                 {"data", tc::Obj({{"failCommands", tc::Arr({tc::S(command)})},
                                   {"errorCode", tc::I(code)},
                                   {"errorLabels", tc::Arr(label_values)}})}}));
  }
};

TEST_F(Session, CommitAndAbortWithNothingSentStayLocal) {
  auto s = NewSession();
  const base::Context ctx;
  ASSERT_FALSE(s->StartTransaction());
  // No operation ran since the start, so the transaction is still only starting and the commit
  // just changes the state.
  EXPECT_FALSE(s->CommitTransaction(ctx));
  EXPECT_EQ(session::TransactionState::Committed, s->clientSession()->State);
  // The state is Committed by now, so it is didCommitAfterStart_ that keeps this second commit off
  // the wire.
  EXPECT_FALSE(s->CommitTransaction(ctx));
  EXPECT_EQ("cannot call abortTransaction after calling commitTransaction",
            s->AbortTransaction(ctx).Message());

  // A committed transaction does not block a new one on the same session.
  ASSERT_FALSE(s->StartTransaction());
  // A transaction counts as running from its start, before anything is sent.
  EXPECT_TRUE(s->TransactionRunning());
  EXPECT_FALSE(s->AbortTransaction(ctx));
  EXPECT_EQ(session::TransactionState::Aborted, s->clientSession()->State);
  EXPECT_EQ("cannot call abortTransaction twice", s->AbortTransaction(ctx).Message());
  EXPECT_EQ("cannot call commitTransaction after calling abortTransaction",
            s->CommitTransaction(ctx).Message());

  // A transaction only starting is not aborted when the session ends.
  ASSERT_FALSE(s->StartTransaction());
  s->EndSession(ctx);
  // The recorder covers all three transactions above, so neither a commit nor an abort was sent
  // for any of them.
  EXPECT_TRUE(recorder_.Named("commitTransaction").empty());
  EXPECT_TRUE(recorder_.Named("abortTransaction").empty());
}

TEST_F(Session, StateChecks) {
  auto s = NewSession();
  const base::Context ctx;
  EXPECT_EQ("no transaction started", s->CommitTransaction(ctx).Message());
  EXPECT_EQ("no transaction started", s->AbortTransaction(ctx).Message());
  ASSERT_FALSE(s->StartTransaction());
  // The refusal comes even though the first transaction has sent nothing yet.
  EXPECT_EQ("transaction already in progress", s->StartTransaction().Message());
  s->EndSession(ctx);
  // The Session object can still be called after its end; the driver session answers with an
  // error.
  EXPECT_EQ("ended session was used", s->AdvanceOperationTime({1, 1}).Message());
}

// A commit that reached the server is sent again, as a retried commit, with w "majority" and
// wtimeout 10000.
TEST_F(Session, RetriedCommitUsesMajority) {
  auto s = NewSession();
  const base::Context ctx;
  ASSERT_FALSE(s->StartTransaction());
  // The insert moves the transaction from starting to in progress. Without it both commits would
  // stay local and the recorder would hold none.
  ASSERT_FALSE(Insert(ctx, s->clientSession(), 1));
  EXPECT_EQ(session::TransactionState::InProgress, s->clientSession()->State);
  ASSERT_FALSE(s->CommitTransaction(ctx));
  ASSERT_FALSE(s->CommitTransaction(ctx));
  auto commits = recorder_.Named("commitTransaction");
  ASSERT_EQ(2u, commits.size());
  EXPECT_EQ("admin", commits[0].db);
  // The transaction was started without a write concern, so the first commit carries none; the one
  // checked below appears only on the second.
  EXPECT_FALSE(bc::Document(commits[0].command).LookupErr("writeConcern"));
  bc::Document second(commits[1].command);
  EXPECT_EQ("majority", second.Lookup("writeConcern", "w").StringValue());
  EXPECT_EQ(10000, second.Lookup("writeConcern", "wtimeout").AsInt64());
  // The same number on both commands shows that the second commit repeats the first transaction
  // and does not belong to a new one.
  EXPECT_EQ(bc::Document(commits[0].command).Lookup("txnNumber").AsInt64(),
            second.Lookup("txnNumber").AsInt64());
  s->EndSession(ctx);
}

TEST_F(Session, EndSessionAbortsATransactionInProgressOnce) {
  auto s = NewSession();
  const base::Context ctx;
  ASSERT_FALSE(s->StartTransaction());
  ASSERT_FALSE(Insert(ctx, s->clientSession(), 2));
  // The server refuses the abort, yet the session must still end and go back to the client, with
  // the command sent just once.
  FailCommand("abortTransaction", 1, 91, {});
  s->EndSession(ctx);
  EXPECT_EQ(1u, recorder_.Named("abortTransaction").size());
  EXPECT_TRUE(s->clientSession()->Terminated);
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

TEST_F(Session, WithTransactionRetriesTransientErrors) {
  // A factor of 0 makes each back-off pause zero long, so the retries do not slow the test on the
  // real clock.
  client_->jitter = [] { return 0.0; };
  auto s = NewSession();
  // Two failures and then a success give three callback runs: the inserts of 11 and 12 fail and
  // the insert of 13 goes through.
  FailCommand("insert", 2, 112, {"TransientTransactionError"});
  int calls = 0;
  TransactionResult r = s->WithTransaction(base::Context(), [&](const base::Context& tctx) {
    ++calls;
    EXPECT_EQ(s, SessionFromContext(tctx));
    return TransactionResult{calls, wrapErrors(Insert(tctx, s->clientSession(), 10 + calls))};
  });
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(3, calls);
  EXPECT_EQ(3, std::any_cast<int>(r.value));
  // The two failed attempts were aborted before their commit, so just the third one sent it.
  EXPECT_EQ(1u, recorder_.Named("commitTransaction").size());
  s->EndSession(base::Context());
}

TEST_F(Session, WithTransactionReturnsAMaxTimeCommitFailureAtOnce) {
  auto s = NewSession();
  // The label alone would have the commit repeated. Code 50 makes IsMaxTimeMSExpiredError() true,
  // which rules that out, so the error goes straight to the caller.
  FailCommand("commitTransaction", 1, 50, {"UnknownTransactionCommitResult"});
  TransactionResult r = s->WithTransaction(base::Context(), [&](const base::Context& tctx) {
    return TransactionResult{{}, wrapErrors(Insert(tctx, s->clientSession(), 20))};
  });
  ASSERT_TRUE(r.err);
  const CommandError* ce = base::As<CommandError>(r.err);
  ASSERT_NE(nullptr, ce) << r.err.Message();
  EXPECT_EQ(50, ce->code);
  EXPECT_EQ(1u, recorder_.Named("commitTransaction").size());
  s->EndSession(base::Context());
}

TEST_F(Session, WithTransactionRetriesAnUnknownCommitResultAtOnce) {
  auto s = NewSession();
  // The same label as in the test above but with another code, so this time the commit is sent
  // again.
  FailCommand("commitTransaction", 1, 91, {"UnknownTransactionCommitResult"});
  int calls = 0;
  TransactionResult r = s->WithTransaction(base::Context(), [&](const base::Context& tctx) {
    ++calls;
    return TransactionResult{{}, wrapErrors(Insert(tctx, s->clientSession(), 30))};
  });
  EXPECT_FALSE(r.err) << r.err.Message();
  // One run of the callback shows that the commit was repeated and not the whole transaction.
  EXPECT_EQ(1, calls);
  // A lower bound: the commit that failed and at least one more.
  EXPECT_LE(2u, recorder_.Named("commitTransaction").size());
  s->EndSession(base::Context());
}

TEST_F(Session, CallbackThatCommitsItselfIsNotCommittedAgain) {
  auto s = NewSession();
  TransactionResult r = s->WithTransaction(base::Context(), [&](const base::Context& tctx) {
    if (base::Error err = Insert(tctx, s->clientSession(), 40)) return TransactionResult{{}, err};
    // The state is Committed when the callback returns, so WithTransaction hands back the value
    // without a commit. Another one would be sent as a retried commit and show up as a second
    // command in the recorder.
    return TransactionResult{std::string("done"), s->CommitTransaction(tctx)};
  });
  EXPECT_FALSE(r.err);
  EXPECT_EQ("done", std::any_cast<std::string>(r.value));
  EXPECT_EQ(1u, recorder_.Named("commitTransaction").size());
  s->EndSession(base::Context());
}

// A retryable failure made without a server. WithTransaction looks at the label and not at the
// code, so this is enough to start another attempt. Callbacks that return it send nothing, and
// their transactions are aborted locally.
base::Error Transient() {
  auto e = std::make_shared<driver::Error>();
  e->code = 112;
  e->message = "write conflict";
  e->labels = {"TransientTransactionError"};
  return wrapErrors(base::Error(e));
}

// A client timeout of 0 is a limit of 0: the first attempt runs and its retryable failure ends in
// the timeout error.
TEST(SessionLimits, ZeroClientTimeoutEndsAtTheFirstRetryPoint) {
  tc::ClusterOptions o;
  o.members.resize(1);
  auto cluster = tc::Cluster::Start(std::move(o));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto co = options::Client();
  co->ApplyURI("quarrodb://" + (*cluster)->MemberAddresses()[0] + "/");
  // A timeout of 0 is a set value, so it replaces the 120 s default instead of falling back to it.
  co->SetTimeout(base::Duration(0));
  auto client = Client::Connect({co});
  ASSERT_TRUE(client) << client.error().Message();
  auto s = (*client)->StartSession();
  ASSERT_TRUE(s);
  int calls = 0;
  TransactionResult r = (*s)->WithTransaction(base::Context(), [&](const base::Context&) {
    ++calls;
    return TransactionResult{{}, Transient()};
  });
  // The limit is looked at after the callback has failed, so the first attempt still runs.
  EXPECT_EQ(1, calls);
  ASSERT_NE(nullptr, base::As<TimeoutError>(r.err)) << (r.err ? r.err.Message() : "null");
  // The timeout error wraps the callback's failure: its text follows the prefix, and its label is
  // still found below.
  EXPECT_EQ("operation timed out: " + Transient().Message(), r.err.Message());
  EXPECT_TRUE(IsTimeout(r.err));
  EXPECT_TRUE(ErrorHasLabel(r.err, "TransientTransactionError"));
  (*s)->EndSession(base::Context());
  (void)(*client)->Disconnect(base::Context());
}

// A transient failure after the caller has given up ends the call with that failure: the attempts
// would all fail at once until the limit.
TEST(SessionLimits, ACancelledCallerIsNotRetriedFor) {
  tc::ClusterOptions o;
  o.members.resize(1);
  auto cluster = tc::Cluster::Start(std::move(o));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto co = options::Client();
  co->ApplyURI("quarrodb://" + (*cluster)->MemberAddresses()[0] + "/");
  auto client = Client::Connect({co});
  ASSERT_TRUE(client) << client.error().Message();
  auto s = (*client)->StartSession();
  ASSERT_TRUE(s);
  base::CancelableContext cancelled = base::WithCancel(base::Context());
  int calls = 0;
  TransactionResult r = (*s)->WithTransaction(cancelled.ctx, [&](const base::Context&) {
    ++calls;
    // Cancels the caller's context and then fails with a retryable error. The 120 s limit has not
    // passed, so it is the check of the caller's context that stops the loop.
    cancelled.cancel();
    return TransactionResult{{}, Transient()};
  });
  EXPECT_EQ(1, calls);
  // The callback's error comes back as it is, without the prefix of a timeout error.
  EXPECT_EQ(Transient().Message(), r.err ? r.err.Message() : "null");
  (*s)->EndSession(base::Context());
  (void)(*client)->Disconnect(base::Context());
}

// Without a client timeout the limit is 120 s on the caller's clock; the pauses between attempts
// start at 5 ms and grow by half up to 500 ms (here at their full length: the factor is 1).
TEST(SessionLimits, BackOffGrowsAndStopsAtTheLimit) {
  tc::ClusterOptions o;
  o.members.resize(1);
  auto cluster = tc::Cluster::Start(std::move(o));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto co = options::Client();
  co->ApplyURI("quarrodb://" + (*cluster)->MemberAddresses()[0] + "/");
  auto client = Client::Connect({co});
  ASSERT_TRUE(client) << client.error().Message();
  (*client)->jitter = [] { return 0.999999; };
  auto s = (*client)->StartSession();
  ASSERT_TRUE(s);

  // The clock and starts are declared before the future, so they are destroyed after it. The
  // destructor of a future from std::async waits for its task, which uses both.
  base::ManualClock clock;
  const base::Context ctx = base::WithClock(base::Context(), clock);
  std::vector<base::MonotonicTime> starts;
  // The runner needs a thread of its own: its pauses end only when this thread moves the manual
  // clock.
  auto done = std::async(std::launch::async, [&] {
    return (*s)->WithTransaction(ctx, [&](const base::Context&) {
      starts.push_back(clock.Monotonic());
      return TransactionResult{{}, Transient()};
    });
  });
  // Time moves only while the runner sleeps between attempts (its pause and the overall timer
  // pending), so every gap is the pause alone.
  while (done.wait_for(0ms) != std::future_status::ready) {
    // The bounded wait lets the loop look at the future again after the runner has returned and no
    // timer is left.
    if (clock.WaitForTimers(2, 20ms)) clock.Advance(1ms);
  }
  // get() waits for the runner to finish, so starts can be read from here on without a lock.
  TransactionResult r = done.get();
  ASSERT_NE(nullptr, base::As<TimeoutError>(r.err));
  // Four starts give the three gaps that are checked by index below.
  ASSERT_GE(starts.size(), 4u);
  EXPECT_LE(starts.back() - starts.front(), base::Duration(120s));
  // The runner stops when the next pause would end past 120 s. A pause is at most 500 ms, so the
  // last attempt starts after about 119.5 s.
  EXPECT_GE(starts.back() - starts.front(), base::Duration(119s));
  // Each pause is the step of its attempt rounded up to the 1 ms clock step, never above 500 ms.
  std::vector<base::Duration> gaps;
  for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  // The steps of 5, 7.5 and 11.25 ms are shortened slightly by the factor and then end on the
  // clock's next millisecond, at about 5, 8 and 12 ms. The bounds sit a little below that.
  EXPECT_GE(gaps[0], base::Duration(4ms));
  EXPECT_GE(gaps[1], base::Duration(7ms));
  EXPECT_GE(gaps[2], base::Duration(11ms));
  for (base::Duration g : gaps) EXPECT_LE(g, base::Duration(501ms));
  // By the end the pauses have reached the cap of 500 ms; a back-off that stopped growing early
  // would fail here.
  EXPECT_GE(gaps.back(), base::Duration(400ms));
  (*s)->EndSession(base::Context());
  (void)(*client)->Disconnect(base::Context());
}

}  // namespace session_test
}  // namespace quarro
