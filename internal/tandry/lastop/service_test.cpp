// The last operation time service against the in-process test cluster, its polls paced by a
// manual clock: the first poll at once without a maximum, later ones with the stored time, and
// the Run/Stop state table.

#include "internal/tandry/lastop/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/manual_clock.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-go/routinepool/routinepool.h"

namespace tandry::lastop {
namespace service_test {

namespace tc = testcluster;
using util::dbtypes::testing::Json;

retry::Settings Quick() {
  retry::Settings s;
  s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
  s.useQuickRetryingForTest = true;
  return s;
}

// Waits (bounded, in real time) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class LastOpService : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHandles("rs"));
    auto [c, cancel] = tdcontext::New(base::WithClock(base::Context(), clock_), {}, logger_,
                                      std::make_shared<const tdcontext::HiddenFlagValues>())
                           .WithCancel();
    clocked_ = std::make_unique<tdcontext::C>(c);
    cancel_ = cancel;
    svc_ = NewService(Quick(), src_);
  }
  void TearDown() override {
    cancel_(base::New("test ended"));
    quarrogo::routinepool::Pool().WaitForTest();
    HandlesFixture::TearDown();
  }

  std::vector<Json> Notes() {
    std::vector<Json> out;
    for (const quarro::testing::Sent& s : recorder_.Named("appendOplogNote")) {
      out.push_back(util::dbtypes::testing::ToJson(s.command));
    }
    return out;
  }
  // The task is asleep after its n-th successful poll once its timer is pending.
  bool Asleep(size_t polls) {
    return Eventually([&] {
      return writer_->WithMessage("Retrieved the last operation time from the source cluster.")
                     .size() == polls &&
             clock_.PendingTimers() >= 1;
    });
  }

  base::ManualClock clock_;
  std::unique_ptr<tdcontext::C> clocked_;
  base::CancelFunc cancel_;
  std::shared_ptr<Service> svc_;
};

TEST_F(LastOpService, PollsAtOnceThenEverySecondWithTheStoredTimeAsMaximum) {
  EXPECT_FALSE(svc_->GetLastOpTime());
  ASSERT_FALSE(svc_->Run(*clocked_));
  ASSERT_TRUE(Asleep(1));
  std::vector<Json> notes = Notes();
  EXPECT_EQ(notes[0]["data"], Json::parse(R"({"tandry":"UpdateLastOpTime"})"));
  EXPECT_FALSE(notes[0].contains("maxClusterTime"));
  std::optional<quarro::bson::Timestamp> first = svc_->GetLastOpTime();
  ASSERT_TRUE(first);

  // Nothing more until the interval has passed.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(1u, Notes().size());
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Asleep(2));
  notes = Notes();
  EXPECT_EQ(notes[1]["maxClusterTime"]["$timestamp"]["t"], first->T);
  EXPECT_EQ(notes[1]["maxClusterTime"]["$timestamp"]["i"], first->I);
  ASSERT_TRUE(svc_->GetLastOpTime());
  EXPECT_TRUE(first->Before(*svc_->GetLastOpTime()));

  ASSERT_FALSE(svc_->Stop(*clocked_));
  EXPECT_TRUE(Eventually(
      [&] { return !writer_->WithMessage("Stopping the Last Op Fetching Service.").empty(); }));
  // The time outlives the task.
  EXPECT_TRUE(svc_->GetLastOpTime());
  EXPECT_FALSE(svc_->IsRunning());
}

TEST_F(LastOpService, AFailedPollKeepsTheStoredTime) {
  ASSERT_FALSE(svc_->UpdateLastOpTime(*clocked_));
  std::optional<quarro::bson::Timestamp> before = svc_->GetLastOpTime();
  ASSERT_TRUE(before);
  // 8000 is neither transient nor one of the note's retried codes: the poll gives up at once.
  FailCommandWithCode("appendOplogNote", 8000);
  LabeledError err = svc_->UpdateLastOpTime(*clocked_);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Message().find("failed to run appendOplogNote command"))
      << err.Message();
  ASSERT_TRUE(svc_->GetLastOpTime());
  EXPECT_TRUE(before->Equal(*svc_->GetLastOpTime()));
}

TEST_F(LastOpService, RunAndStopFollowTheStateTable) {
  EXPECT_EQ("Last Op Fetching Service", svc_->String());
  EXPECT_EQ("Last Op Fetching Service didn't start yet", svc_->Stop(*clocked_).Message());

  auto [ended, end] = clocked_->WithCancel();
  end(base::New("gone"));
  LabeledError cancelled = svc_->Run(ended);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled.Message().starts_with(
      "Last Op Fetching Service cannot be run with a canceled context"))
      << cancelled.Message();
  EXPECT_FALSE(svc_->IsRunning());

  // Running under a context that then ends: the task stops, the state stays running.
  auto [short_lived, end_run] = clocked_->WithCancel();
  ASSERT_FALSE(svc_->Run(short_lived));
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_EQ("cannot run the Last Op Fetching Service because it already started",
            svc_->Run(*clocked_).Message());
  ASSERT_TRUE(Asleep(1));
  end_run(base::New("paused"));
  EXPECT_TRUE(Eventually(
      [&] { return !writer_->WithMessage("Stopping the Last Op Fetching Service.").empty(); }));
  EXPECT_TRUE(svc_->IsRunning());

  EXPECT_FALSE(svc_->Stop(*clocked_));
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_EQ("Last Op Fetching Service is already stopped", svc_->Stop(*clocked_).Message());
  EXPECT_EQ("cannot run the Last Op Fetching Service because it already started",
            svc_->Run(*clocked_).Message());

  svc_->UnsetLastOpTime();
  EXPECT_FALSE(svc_->GetLastOpTime());
}

}  // namespace service_test
}  // namespace tandry::lastop
