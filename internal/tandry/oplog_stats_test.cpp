// The oplog monitor as the progress readers see it after the replication run starts it (or
// does not), and the oplog statistics of the cluster information line: a user who may not read
// the oplog's size, a server without a minimum retention, and the byte-size text.

#include "internal/tandry/oplog_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/progress.h"
#include "internal/tandry/replication_progress_log.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"

namespace tandry {
namespace oplog_stats_test {

namespace bson = quarro::bson;
namespace phase = resumedata::phase;

class OplogMonitorStart : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Connect()); }
  void TearDown() override {
    cancel_(nullptr);
    if (group_) (void)group_->Wait();
    CoordinatorTest::TearDown();
  }

  // A running sync of this instance in p whose one CRUD stream last applied at applied.
  void Metadata(const phase::Phase& p, std::optional<bson::Timestamp> applied) {
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = "coordinator";
    gs->VerificationMode = "disabled";
    gs->ChangeStreamStartAtTs = bson::Timestamp{10, 1};
    auto smd = coordinator_fixture::Holder("coordinator", p, gs);
    smd->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
      rd->CurrentState = p == phase::CommitComplete ? "COMMITTED" : "RUNNING";
      resumedata::ChangeStreamResumeInfo info;
      info.LastEventTs = applied;
      rd->CRUDResumeInfo = {info};
    });
    td_->SetSyncedMetaData(smd);
  }

  void StartRun(const tdcontext::C& ctx) {
    auto [c, cancel] = ctx.WithCancel();
    cancel_ = cancel;
    group_.emplace(tdroutinegroup::New(c, "test replication"));
    td_->maybeStartOplogMonitor(group_->Ctx(), *group_);
  }

  // The oplog statistics' log form.
  std::string Logged(const clusterOplogStats& stats) {
    ctx_.GetLogger().Info().Object("oplogStats", stats).Msg("oplog stats for the test");
    return lines_->WithMessage("oplog stats for the test").back()["oplogStats"].dump();
  }

  base::CancelFunc cancel_;
  std::optional<tdroutinegroup::Group> group_;
};

TEST_F(OplogMonitorStart, TheProgressReadersSeeTheMonitorOfTheRun) {
  td_->SetInitializedForTest(true);
  // Resumed in change event application: the monitor watches from the oldest applied time, and
  // the document shows its (not yet checked) window without a warning.
  Metadata(phase::ChangeEventApplication, bson::Timestamp{40, 2});
  StartRun(ctx_);
  std::shared_ptr<oplogmonitor::Monitor> m = td_->OplogMonitor();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RequiredTimestampForTest(), (bson::Timestamp{40, 2}));
  auto [doc, err] = td_->GetProgressDoc(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(doc.EstimatedOplogTimeRemaining, "not yet checked");
  EXPECT_TRUE(doc.Warnings.empty());
  cancel_(nullptr);
  EXPECT_FALSE(group_->Wait());
  group_.reset();
  td_->ClearOplogMonitor();

  // In collection copy: from the change stream start time.
  Metadata(phase::CollectionCopy, bson::Timestamp{40, 2});
  StartRun(ctx_);
  ASSERT_NE(td_->OplogMonitor(), nullptr);
  EXPECT_EQ(td_->OplogMonitor()->RequiredTimestampForTest(), (bson::Timestamp{10, 1}));
  cancel_(nullptr);
  EXPECT_FALSE(group_->Wait());
  group_.reset();
  td_->ClearOplogMonitor();

  // After the commit completed, or with the monitor disabled: no monitor, no oplog text.
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    Metadata(disabled ? phase::ChangeEventApplication : phase::CommitComplete,
             bson::Timestamp{40, 2});
    hidden_->DisableOplogMonitor = disabled;
    StartRun(ctx_);
    EXPECT_EQ(td_->OplogMonitor(), nullptr);
    EXPECT_EQ(td_->collectOplogMonitorStats(ctx_).String(), "not yet checked");
    auto [d, e] = td_->GetProgressDoc(ctx_);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(d.EstimatedOplogTimeRemaining, "");
    EXPECT_THAT(d.JSON(), ::testing::Not(::testing::HasSubstr("estimatedOplogTimeRemaining")));
    cancel_(nullptr);
    EXPECT_FALSE(group_->Wait());
    group_.reset();
  }
  EXPECT_EQ(lines_
                ->WithMessage(
                    "Not starting oplog monitor because it is not necessary in the current phase.")
                .size(),
            1u);
  EXPECT_EQ(
      lines_->WithMessage("Not starting oplog monitor because it was explicitly disabled.").size(),
      1u);
  EXPECT_EQ(td_->GetNumOplogSizeWarnings(), 0u);
}

TEST_F(OplogMonitorStart, OplogStatsOfAReplicaSet) {
  auto [stats, err] = td_->getOplogStats(ctx_, td_->GetSrcClient());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stats.maxSize, uint64_t{1} << 30);
  // The test cluster sets no minimum retention.
  EXPECT_EQ(Logged(stats), R"({"maxSize":"1.00GB","minRetentionTime":"<none>"})");

  // A user without the right to read the oplog's size: unavailable, and no error.
  Run(src_, "admin",
      bson::D{
          {"configureFailPoint", "failCommand"},
          {"mode", bson::D{{"times", int32_t{1}}}},
          {"data", bson::D{{"failCommands", bson::A{"aggregate"}}, {"errorCode", int32_t{13}}}}});
  auto [unprivileged, uerr] = td_->getOplogStats(ctx_, td_->GetSrcClient());
  ASSERT_FALSE(uerr) << uerr.Message();
  EXPECT_EQ(unprivileged.maxSize, std::nullopt);
  EXPECT_EQ(Logged(unprivileged), R"({"maxSize":"<unavailable>","minRetentionTime":"<none>"})");
  EXPECT_EQ(lines_->WithMessage("Failed to retrieve oplog size.").size(), 1u);

  // Any other failure is the caller's.
  Run(src_, "admin",
      bson::D{
          {"configureFailPoint", "failCommand"},
          {"mode", bson::D{{"times", int32_t{1}}}},
          {"data", bson::D{{"failCommands", bson::A{"aggregate"}}, {"errorCode", int32_t{8}}}}});
  auto [_, ferr] = td_->getOplogStats(ctx_, td_->GetSrcClient());
  ASSERT_TRUE(ferr);
  EXPECT_TRUE(ferr.Message().starts_with("get oplog max size: ")) << ferr.Message();

  clusterOplogStats retained;
  retained.retentionTime = std::chrono::minutes(90);
  EXPECT_EQ(Logged(retained), R"({"maxSize":"<unavailable>","minRetentionTime":"1h30m0s"})");
}

TEST_F(OplogMonitorStart, ByteSizeText) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, "0.00B"},
      {1023, "1023.00B"},
      {1024, "1.00KB"},
      {1536, "1.50KB"},
      {uint64_t{5} << 20, "5.00MB"},
      {uint64_t{1} << 30, "1.00GB"},
      {(uint64_t{1} << 40) * 3 / 2, "1.50TB"},
      {uint64_t{1} << 50, "1.00PB"},
      {uint64_t{1} << 60, "1.00EB"},
      {UINT64_MAX, "16.00EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(byteSizeText(c.bytes), c.want) << c.bytes;
}

}  // namespace oplog_stats_test
}  // namespace tandry
