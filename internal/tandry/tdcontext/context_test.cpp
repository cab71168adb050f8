/*
 * Exercises the operation context from the outside: the errors it reports after cancellation or
 * timeout, the independence of derived contexts, the lifetime of borrowed ones, failpoint managers
 * and the attributes on exported durations. Most tests start from the fixture's root, derive from
 * it, and check both the new context and the unchanged receiver. Time moves only when a test
 * advances the fixture's clock, and log output is read back from its writer. The last test works
 * without the fixture and reads the global meter provider instead.
 */
#include "internal/tandry/tdcontext/context.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdcontext/test_support_test.h"
#include "internal/tandry/tdotel/attributes.h"
#include "quarro-go/ctxutil/ctxutil.h"

namespace tandry::tdcontext {
namespace context_test {

using std::chrono::hours;
using std::chrono::seconds;

// The fixture is a protected base, so test bodies use its root, clock, logger and writer directly.
class ContextTest : public ::testing::Test, protected testing::RootFixture {};

// Copies the names out of the logger's span, so the result can be compared with a vector and does
// not depend on c living on.
std::vector<std::string> Components(const C& c) {
  auto span = c.GetLogger().GetComponents();
  return {span.begin(), span.end()};
}

TEST_F(ContextTest, ErrNamesTheCause) {
  EXPECT_FALSE(root.Err());
  const base::Error x = base::New("X");

  // The three checks after the cancel cover the text, the kind of error and the cause itself:
  // wrapping must keep both errors findable with base::Is.
  auto [canceled, cancel] = root.WithCancel();
  EXPECT_FALSE(canceled.Err());
  cancel(x);
  ASSERT_TRUE(canceled.Err());
  EXPECT_EQ(canceled.Err().Message(), "context canceled: X");
  EXPECT_TRUE(base::Is(canceled.Err(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(canceled.Err(), x));
  EXPECT_FALSE(root.Err()) << "cancelling a derived context never reaches its ancestors";

  // A child of a cancelled C reports the parent's cause.
  auto [child, cancel_child] = canceled.WithLoggerComponent("c").WithCancel();
  // The parent was cancelled before this child was made, so the child is born ended and its own
  // cancel below has nothing left to do.
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err().Message(), "context canceled: X");
  cancel_child();

  auto [timed, cancel_timed] = root.WithTimeout(seconds(30), x);
  // Advancing by exactly the timeout is enough: a context whose deadline equals the current time
  // has already ended.
  clock.Advance(seconds(30));
  ASSERT_TRUE(timed.Err());
  EXPECT_EQ(timed.Err().Message(), "context deadline exceeded: timed out after 30s: X");
  EXPECT_TRUE(base::Is(timed.Err(), base::ErrDeadlineExceeded));
  cancel_timed();

  auto [yearlong, cancel_yearlong] = root.CreateChildContextWithYearlongDeadline();
  ASSERT_TRUE(yearlong.Deadline().has_value());
  // The clock already stands 30 seconds past its start, and the timeout counts from the creation
  // of this context, so the expected deadline uses the current time.
  EXPECT_EQ(*yearlong.Deadline(), clock.Now().Add(hours(8760)));
  clock.Advance(hours(8760));
  ASSERT_TRUE(yearlong.Err());
  EXPECT_EQ(yearlong.Err().Message(),
            "context deadline exceeded: timed out after 8760h0m0s: year-long deadline passed");
  cancel_yearlong();

  // The plain context a C converts to keeps the plain error and the cause; ctxutil names both.
  const base::Context& plain = canceled;
  // Compares with the sentinel itself, where the C's own error above only wraps it.
  EXPECT_EQ(plain.Err(), base::ErrCanceled);
  EXPECT_EQ(quarrogo::ctxutil::Err(plain).Message(), "context canceled: X");
}

TEST_F(ContextTest, UsableWhereAPlainContextIsTaken) {
  auto [ctx, cancel] = root.WithCancel();
  base::Channel<int> ch(0);
  // Cancelled before the receive because nothing is ever sent on the channel: the context alone
  // can end the wait.
  cancel(base::New("stop"));
  auto got = ch.Recv(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), base::ErrCanceled);
}

// Two children take the same parent and append different names. If they shared one list, the
// second append could show up in the first child or in the parent, which the three component
// checks would catch.
TEST_F(ContextTest, DerivationsLeaveTheReceiverUnchanged) {
  const C base_ctx = root.WithLoggerComponent("sync");
  const C a = base_ctx.WithLoggerComponent("reader");
  const C b = base_ctx.WithLoggerComponent("writer");
  EXPECT_EQ(Components(base_ctx), std::vector<std::string>{"sync"});
  EXPECT_EQ(Components(a), (std::vector<std::string>{"sync", "reader"}));
  EXPECT_EQ(Components(b), (std::vector<std::string>{"sync", "writer"}));

  const C faster = base_ctx.WithUpdatedHiddenFlags(
      [](HiddenFlagValues& f) { f.SlowOperationWarningThreshold = seconds(5); });
  const C sibling = base_ctx.WithInRetryer();
  EXPECT_EQ(faster.HiddenFlags()->SlowOperationWarningThreshold, seconds(5));
  EXPECT_EQ(base_ctx.HiddenFlags()->SlowOperationWarningThreshold, seconds(60));
  // Compares pointers, not values: a derivation that leaves the settings alone must not copy them.
  EXPECT_EQ(sibling.HiddenFlags(), base_ctx.HiddenFlags()) << "other derivations share settings";

  const C timed = base_ctx.WithTimedOp(CEASourceReadOperation);
  EXPECT_EQ(timed.GetTimedOp().MustGet(), CEASourceReadOperation);
  EXPECT_TRUE(base_ctx.GetTimedOp().IsNone());
  EXPECT_TRUE(sibling.InRetryer());
  EXPECT_FALSE(base_ctx.InRetryer());

  // The statistics and the failpoint registry are the run's: every derivation shares them.
  for (const C* c : {&a, &b, &faster, &sibling, &timed}) {
    EXPECT_EQ(c->GetOpTimeStats(), root.GetOpTimeStats());
    // Pointer equality again, so a failpoint enabled through one of these contexts is visible
    // through all of them.
    EXPECT_EQ(c->Failpoints(), root.Failpoints());
  }
}

TEST_F(ContextTest, WithLoggerKeepsTheReceiverForItsOwnLogger) {
  const C same = root.WithLogger(root.GetLogger());
  // Equal addresses show that the core logger is shared, not an equal copy.
  EXPECT_EQ(&same.GetLogger().CoreLogger(), &root.GetLogger().CoreLogger());
  const C other = root.WithLogger(logger.WithComponent("other"));
  EXPECT_EQ(Components(other), std::vector<std::string>{"other"});
  EXPECT_TRUE(Components(root).empty());
}

TEST_F(ContextTest, APITraceIDIsOnEveryLineButOnlyOneContextCarriesIt) {
  const C traced = root.WithAPITraceID("trace-1");
  EXPECT_EQ(traced.GetAPITraceID().MustGet(), "trace-1");
  EXPECT_TRUE(root.GetAPITraceID().IsNone());

  // The derivation drops the identifier but starts from the traced logger, whose field is already
  // part of it. That is why the line logged by derived still carries "trace-1" below.
  const C derived = traced.WithLoggerComponent("rest");
  EXPECT_TRUE(derived.GetAPITraceID().IsNone());
  auto [child, cancel] = traced.WithCancel();
  EXPECT_TRUE(child.GetAPITraceID().IsNone());
  cancel();

  traced.GetLogger().Info().Msg("traced");
  derived.GetLogger().Info().Msg("derived");
  root.GetLogger().Info().Msg("root");
  // The empty default turns a missing field into a failed comparison with "trace-1".
  EXPECT_EQ(writer->WithMessage("traced").at(0).value("APITraceID", ""), "trace-1");
  EXPECT_EQ(writer->WithMessage("derived").at(0).value("APITraceID", ""), "trace-1");
  EXPECT_FALSE(writer->WithMessage("root").at(0).contains("APITraceID"));
}

// A logger source that builds its logger on first use and counts the builds.
class CountingSource final : public LoggerSource {
 public:
  explicit CountingSource(shared::logger::Logger base) : base_(std::move(base)) {}
  const shared::logger::Logger& GetLogger() const override {
    // Built once and kept, so each call returns a reference to the same object, as LoggerSource
    // demands. There is no lock, so use it from one thread only.
    if (!built_) built_ = base_.WithComponent("borrowed");
    // Counts each request, also those answered by the logger already built.
    ++asked;
    return *built_;
  }
  // Mutable, as built_ is, because GetLogger is const.
  mutable int asked = 0;

 private:
  const shared::logger::Logger base_;
  mutable std::optional<shared::logger::Logger> built_;
};

// A borrowed C works as its lender (cancellation, values, clock, settings) with its own mark and
// logger, and asks its source for the logger only when it is used.
TEST_F(ContextTest, BorrowedCUsesItsLendersPartsAndItsOwnLogger) {
  auto [traced, cancel] =
      root.WithAPITraceID("trace-1").WithTimedOp(TimedOperation("find")).WithCancel();
  // Built over the fixture's logger and not the lender's, so the component list expected at the
  // end is just "borrowed".
  CountingSource source(logger);
  BorrowedC borrowed(traced, source, /*in_retryer=*/true);
  const C& c = borrowed.get();
  // Making the borrowed C must not ask for a logger.
  EXPECT_EQ(source.asked, 0);
  EXPECT_TRUE(c.InRetryer());
  EXPECT_FALSE(traced.InRetryer());
  EXPECT_TRUE(c.GetAPITraceID().IsNone());
  EXPECT_EQ(c.GetTimedOp().MustGet().String(), "find");
  EXPECT_EQ(&c.clock(), &clock);
  EXPECT_EQ(c.HiddenFlags(), root.HiddenFlags());
  EXPECT_EQ(c.Failpoints(), root.Failpoints());
  EXPECT_FALSE(c.Err());
  // Cancels the lender's context; the borrowed C sees it at once because it reads that same
  // context.
  cancel(base::New("stop"));
  ASSERT_TRUE(c.Err());
  EXPECT_EQ(c.Err().Message(), "context canceled: stop");
  EXPECT_TRUE(static_cast<const base::Context&>(c).Done());
  // Still zero after the marks, the settings, the clock and the errors were read: none of these
  // needs the logger.
  EXPECT_EQ(source.asked, 0);
  EXPECT_EQ(Components(c), std::vector<std::string>{"borrowed"});
  EXPECT_EQ(source.asked, 1);
}

// Copies and derivations of a borrowed C hold what they use: they outlive the borrowed C, its
// source and its lender (ASan reports a read of any of them).
TEST_F(ContextTest, CopiesOfABorrowedCOutliveIt) {
  // Optionals, because C has no public default constructor and these must be declared outside the
  // block.
  std::optional<C> copy, derived, moved;
  {
    // On the heap, so that leaving the block frees all three and a later read through a stale
    // pointer hits freed memory. They are destroyed in reverse order, the borrowed C first, as its
    // lifetime rule requires.
    auto lender = std::make_unique<C>(root.WithLoggerComponent("lender"));
    auto source = std::make_unique<CountingSource>(lender->GetLogger());
    auto borrowed = std::make_unique<BorrowedC>(*lender, *source, /*in_retryer=*/true);
    copy = borrowed->get();
    derived = borrowed->get().WithLoggerComponent("child");
    // This copy is already an ordinary C, so the move below takes the path that moves each member,
    // while the two lines above copy from the borrowed C itself.
    C temporary = borrowed->get();
    moved = std::move(temporary);
  }
  for (const C* c : {&*copy, &*derived, &*moved}) {
    EXPECT_TRUE(c->InRetryer());
    EXPECT_FALSE(c->Err());
    EXPECT_EQ(&c->clock(), &clock);
    EXPECT_EQ(c->GetOpTimeStats(), root.GetOpTimeStats());
  }
  // The source adds "borrowed" to the lender's logger, which brings "lender" along; the derivation
  // then appends "child".
  EXPECT_EQ(Components(*copy), (std::vector<std::string>{"lender", "borrowed"}));
  EXPECT_EQ(Components(*derived), (std::vector<std::string>{"lender", "borrowed", "child"}));
  derived->GetLogger().Info().Msg("after");
  EXPECT_EQ(writer->WithMessage("after").at(0)["componentNames"],
            nlohmann::json::array({"lender", "borrowed", "child"}));
}

TEST_F(ContextTest, IsVantorLiveMigrate) {
  struct Case {
    const char* orchestrator;
    bool want;
  };
  // The match is exact: a capital first letter or one trailing space makes it fail.
  for (const Case& c : {Case{"vantorLiveMigrate", true}, Case{"noOrchestrator", false},
                        Case{"VantorLiveMigrate", false}, Case{"vantorLiveMigrate ", false}}) {
    SCOPED_TRACE(c.orchestrator);
    const C ctx =
        root.WithUpdatedHiddenFlags([&](HiddenFlagValues& f) { f.Orchestrator = c.orchestrator; });
    EXPECT_EQ(ctx.IsVantorLiveMigrate(), c.want);
  }
  EXPECT_FALSE(root.IsVantorLiveMigrate());
}

TEST_F(ContextTest, FailpointManagersOfDerivedContexts) {
  const base::Error injected = base::New("injected");
  const C child = root.WithNewFailpoints();
  ASSERT_NE(child.Failpoints(), root.Failpoints());
  // With no callback and no hang, triggering does nothing but return the injected error.
  child.EnableFailpoint("BulkInserterFailpoint", nullptr, false, injected);
  EXPECT_EQ(child.TriggerFailpoint("BulkInserterFailpoint", true), injected);
  // Enabling on the child's manager does not reach the root's.
  EXPECT_FALSE(root.TriggerFailpoint("BulkInserterFailpoint", true));

  const C fresh = child.WithNewFailpointsAndTestCh();
  EXPECT_NE(fresh.Failpoints(), child.Failpoints());
  // The new manager starts empty although child, from which fresh was made, has this failpoint
  // enabled.
  EXPECT_FALSE(fresh.TriggerFailpoint("BulkInserterFailpoint", true));
  child.DisableAllFailpoints();
  EXPECT_FALSE(child.TriggerFailpoint("BulkInserterFailpoint", true));
}

TEST_F(ContextTest, NewRequiresTheHiddenFlagValues) {
  std::vector<std::string> failures;
  // Replaces the fatal action so that New returns after the failure. The lambda refers to the
  // local vector, so it must be taken out again before this test ends.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { failures.emplace_back(msg); });
  const C c = New(base::Context(), {}, logger, nullptr);
  invariant::SetFatalFuncForTest(nullptr);
  // Checked after the hook is removed, because a failed ASSERT leaves the test at once and would
  // skip the removal.
  ASSERT_EQ(failures.size(), 1u);
  bool logged = false;
  for (const auto& line : writer->Lines()) {
    logged |=
        line.dump().find("the hiddenflags.HiddenFlagValues passed to tdcontext.New was nil") !=
        std::string::npos;
  }
  EXPECT_TRUE(logged);
  // When the failure returns (only in tests), the context still works with the defaults.
  EXPECT_EQ(c.HiddenFlags()->SlowOperationWarningThreshold, seconds(60));
}

// The durations a run's contexts time are exported with the sync's and the instance's names, as
// every other measurement is, also when those are set after the root context was made.
TEST(ContextMetrics, OperationDurationsCarryTheProcessWideAttributes) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  // Made before the attributes are set on purpose. If New captured them instead of reading them at
  // each record, the points below would lack "instance-7".
  C root = New(base::Context(), {}, shared::logger::Logger(),
               std::make_shared<const HiddenFlagValues>());
  tdotel::SetOTelGlobalAttributes("6a1d0c3e-1b2f-4c5d-8e9f-0a1b2c3d4e5f", "instance-7");
  const std::string global = tdotel::WithGlobalAttributes().ToString();
  // Guards the comparison below: without the instance name in the expected set, a match would
  // prove little.
  ASSERT_NE(global.find("tandry.id=instance-7"), std::string::npos) << global;
  root.GetOpTimeStats()->CEASourceReadOpTimeStats.UpdateWithNewOperationDuration(
      std::chrono::milliseconds(3));
  root.GetOpTimeStats()->DestinationWriteCommandLatencyOpTimeStats.UpdateWithNewOperationDuration(
      std::chrono::milliseconds(3));
  metricsdk::ResourceMetrics rm;
  // Collect returns an error, so false means that it succeeded.
  ASSERT_FALSE(reader->Collect(&rm));
  std::map<std::string, std::set<std::string>> seen;  // metric -> its points' attribute sets
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      for (const auto& p : m.histogram_points) seen[m.name].insert(p.attributes.ToString());
    }
  }
  for (const char* name :
       {"tandry_cea_source_read_op_duration", "tandry_dst_write_command_latency"}) {
    SCOPED_TRACE(name);
    // At least one point must carry exactly the current set, which a duration recorded above
    // should produce.
    EXPECT_TRUE(seen[name].contains(global));
    // The provider is global, so points recorded elsewhere in the process may appear too; each
    // must name a session and an instance, though not necessarily these.
    for (const std::string& attrs : seen[name]) {
      EXPECT_NE(attrs.find("tandry.session_uuid="), std::string::npos) << attrs;
      EXPECT_NE(attrs.find("tandry.id="), std::string::npos) << attrs;
    }
  }
}

}  // namespace context_test
}  // namespace tandry::tdcontext
