/*
 * Drives the invariant checks through a replaced fatal action, so a failed check returns to the
 * test instead of ending the process. The fixture's logger writes into memory, and the replacement
 * records each message it is given, so a test can compare the line written with the action run.
 * The replacement is process-wide state: the fixture installs it before each of its tests and
 * clears it afterwards. The last test stands outside the fixture because it needs no replacement
 * in place, so that a check runs on to the process exit, which it catches.
 */
#include "internal/tandry/invariant/invariant.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/panic_for_test.h"
#include "base/thread_annotations.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::invariant {
namespace invariant_test {

namespace le = shared::labelederror;

// Keeps each Write call as one entry, so the size of Lines() counts writes; the tests that expect
// exactly one entry rely on a fatal line arriving in a single write.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.begin(), p.end());
    return {p.size(), nullptr};
  }
  std::vector<std::string> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class InvariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared::logger::SetupEventLogger();  // renders the stacks errors record
    // The message is copied into a string because the view need not outlive the call. The lambda
    // holds the fixture's address, so it must be removed before the fixture is destroyed.
    SetFatalFuncForTest([this](std::string_view msg) { fatal_messages_.emplace_back(msg); });
  }
  void TearDown() override { SetFatalFuncForTest(nullptr); }

  // Declared before has_logger_, whose initializer reads it; members are initialized in
  // declaration order.
  std::shared_ptr<LinesWriter> out_ = std::make_shared<LinesWriter>();
  BareLogger has_logger_{shared::logger::NewLogger(out_, eventlog::TraceLevel)};
  std::vector<std::string> fatal_messages_;
};

TEST_F(InvariantTest, HoldingConditionsWriteNothing) {
  Assert(&has_logger_, true, "never %d", 1);
  AssertNoError(&has_logger_, nullptr, "never %d", 2);
  EXPECT_TRUE(out_->Lines().empty());
  EXPECT_TRUE(fatal_messages_.empty());
}

TEST_F(InvariantTest, FailedAssertWritesOneFatalLineThenRunsTheFatalAction) {
  Assert(&has_logger_, false, "Add routine %#q to group %#q", "r1", "g1");
  ASSERT_EQ(out_->Lines().size(), 1u);
  nlohmann::json line = nlohmann::json::parse(out_->Lines()[0]);
  EXPECT_EQ(line["level"], "fatal");
  EXPECT_EQ(line["message"], "Add routine `r1` to group `g1`");
  // The order of the fields is checked on the raw text, since a parsed nlohmann::json object sorts
  // its keys by default and loses the order written.
  const std::string raw = out_->Lines()[0];
  ASSERT_NE(raw.find("\"stack\":"), std::string::npos) << raw;
  EXPECT_LT(raw.find("\"stack\":"), raw.find("\"error\":")) << raw;
  EXPECT_NE(line["error"].dump().find("invariant failure"), std::string::npos) << line.dump();
  EXPECT_EQ(fatal_messages_, std::vector<std::string>{"Add routine `r1` to group `g1`"});
}

TEST_F(InvariantTest, ErrorsCarryTheInvariantLabelsBesideTheirOwn) {
  le::LabeledError asserted = AssertionError();
  EXPECT_EQ(asserted.Message(), "invariant failure");
  EXPECT_TRUE(asserted.Labels().Contains(le::kInvariantError));
  EXPECT_TRUE(asserted.Labels().Contains(le::kNonTransientError));

  // An error with a label of its own shows that wrapping adds the two invariant labels without
  // dropping the existing one, and that base::Is still finds the original.
  le::LabeledError own =
      le::NewBuilder("bad resume token").WithLabels(le::kInvalidSourceMetadata).Build();
  le::LabeledError wrapped = NoErrorAssertionError(own);
  EXPECT_TRUE(wrapped.Labels().Contains(le::kInvalidSourceMetadata));
  EXPECT_TRUE(wrapped.Labels().Contains(le::kInvariantError));
  EXPECT_TRUE(wrapped.Labels().Contains(le::kNonTransientError));
  EXPECT_TRUE(base::Is(wrapped, own));

  AssertNoError(&has_logger_, base::New("disk gone"), "reading %s", "state");
  ASSERT_EQ(out_->Lines().size(), 1u);
  EXPECT_NE(out_->Lines()[0].find("disk gone"), std::string::npos) << out_->Lines()[0];
  EXPECT_EQ(fatal_messages_.size(), 1u);
}

class NoLogger final : public HasLogger {
 public:
  std::optional<shared::logger::Logger> Logger() const override { return std::nullopt; }
};

// Covers both ways to have no logger: an object that answers none, and a null pointer. The second
// message also has to reach standard error after the first fatal line was written there.
TEST_F(InvariantTest, WithoutALoggerTheFatalActionStillRuns) {
  NoLogger none;
  testing::internal::CaptureStderr();
  Assert(&none, false, "no logger %d", 1);
  Assert(nullptr, false, "no has-logger %d", 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fatal_messages_, (std::vector<std::string>{"no logger 1", "no has-logger 2"}));
  EXPECT_NE(err.find("no logger 1"), std::string::npos) << err;
  EXPECT_NE(err.find("no has-logger 2"), std::string::npos) << err;
}

TEST(InvariantFatal, FailedCheckEndsTheProcessWithStatusOne) {
  testing::internal::CaptureStderr();
  std::optional<base::FatalCallForTest> call =
      base::CatchFatalForTest([] { Assert(nullptr, false, "broken %s", "state"); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->status(), 1);
  EXPECT_EQ(call->message(), "broken state");
  EXPECT_NE(err.find("broken state"), std::string::npos) << err;

  // A logger whose own fatal action returns still does not let the check return.
  auto quiet =
      shared::logger::NewLogger(nullptr, eventlog::TraceLevel).FatalFunc([](std::string_view) {});
  BareLogger has_logger(quiet);
  // No replacement is set here, so after the quiet action returns LogFailure goes on to
  // base::FatalExit with status 1.
  call = base::CatchFatalForTest([&] { Assert(&has_logger, false, "still broken"); });
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->status(), 1);
  EXPECT_EQ(call->message(), "still broken");
}

}  // namespace invariant_test
}  // namespace tandry::invariant
