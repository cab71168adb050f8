// Commit: the preconditions in their order (state, phase, lag, the verifier's readiness, index
// builds), also as the progress document judges them at the lag it shows, the commit time taken
// from the source under each write-blocking mode or adopted from another instance, a not-ready
// verifier that does not hold a commit back, and a failure after the checks that lifts the
// source's write block again or asks the operator to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tandry/commit_fixture_for_test.h"
#include "internal/tandry/verifier.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace commit_test {

using commit_fixture::APIName;
using commit_fixture::Seed;
namespace bson = quarro::bson;
namespace phase = resumedata::phase;

class Commit : public commit_fixture::CommitFixture {};

// Each case installs a coordinator whose sync data lives only in the in-memory holder, and then
// asks CanCommit and CanCommitAtLag directly, without running a commit. The order of the checks is
// proved by cases that break two conditions at once: with a lag of 31 and a verifier that is not
// ready the answer must be LagTimeTooHigh, and with the verifier not ready while indexes build it
// must be NotReadyForCommit.
TEST_F(Commit, TheChecksRunInOrderAndTheFirstFailureAnswers) {
  // The defaults describe a coordinator that may commit: initialized, running, in change event
  // application, with an unknown lag, no verifier installed and no index build under way. A case
  // therefore lists just its departures from that, and changing a default shifts the meaning of
  // the cases that rely on it.
  struct Case {
    std::string name;
    bool initialized = true;
    std::string state = resumedata::StateRunning;
    phase::Phase at = phase::ChangeEventApplication;
    bool lag_hook = true;
    std::optional<int> lag;  // none: unknown
    bool not_ready = false;
    bool building = false;
    std::string build_indexes = "afterDataCopy";
    std::string id = "coordinator";
    std::string api_name;  // empty: the commit may go ahead
    std::string message;
  };
  const Case cases[] = {
      {.name = "not initialized",
       .initialized = false,
       .api_name = "TandryNotInitialized",
       .message = "tandry has not finished initializing; check /progress and retry when the state "
                  "is not INITIALIZING"},
      {.name = "paused", .state = resumedata::StatePaused, .api_name = "InvalidStateTransition"},
      {.name = "still copying, lag too",
       .at = phase::CollectionCopy,
       .lag = 31,
       .api_name = "InvalidPhaseChange",
       .message = "we can only start the commit process if tandry has started Change Event "
                  "Application but it is in the `collection copy` phase"},
      {.name = "lag 31 before the verifier",
       .lag = 31,
       .not_ready = true,
       .api_name = "LagTimeTooHigh",
       .message = "tandry lag time greater than allowed threshold (actual: 31s, threshold: 30s)"},
      {.name = "lag 30", .lag = 30},
      {.name = "unknown lag", .lag = std::nullopt},
      {.name = "no lag reading", .lag_hook = false},
      {.name = "verifier not ready before index builds",
       .not_ready = true,
       .building = true,
       .api_name = "NotReadyForCommit",
       .message = "the source auditor has not reached the stream hashing phase"},
      {.name = "indexes building",
       .building = true,
       .api_name = "IndexBuildInProgress",
       .message = "cannot commit; Index Checker Service has not finished building indexes"},
      {.name = "indexes never built", .building = true, .build_indexes = "never"},
      {.name = "a follower does not wait for index builds", .building = true, .id = "f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = "coordinator";
    gs->BuildIndexes = c.build_indexes;
    td_->SetSyncedMetaData(coordinator_fixture::Holder(c.id, c.at, gs));
    td_->GetSyncedMetaData()->CallWithWriteData(
        [&](resumedata::ResumeData* rd, globalstate::GlobalState*) { rd->CurrentState = c.state; });
    td_->SetInitializedForTest(c.initialized);
    // Leaving the hook unset and setting one that returns nullopt are separate cases. CanCommit
    // must let the commit go ahead in both, since a lag that cannot be read is no reason to
    // refuse.
    if (c.lag_hook) {
      td_->CommitHooks.OverallLag =
          [&](const tdcontext::C&) -> std::optional<std::chrono::seconds> {
        if (!c.lag) return std::nullopt;
        return std::chrono::seconds(*c.lag);
      };
    }
    if (c.not_ready) {
      InstallVerifier()->notReady =
          shared::labelederror::NewFromError(base::MakeError<NotReadyForCommitError>("source"));
    }
    td_->BuildingIndexes.store(c.building);

    LabeledError err = td_->CanCommit(ctx_);
    if (c.api_name.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(c.api_name, APIName(err));
      // The paused case gives no message, so it is held to the API name alone.
      if (!c.message.empty()) {
        EXPECT_EQ(c.message, err.Message());
      }
    }
    // The skipped index check must leave a log line. It is counted before CanCommitAtLag runs
    // below, so whatever that second call logs cannot change the count.
    if (c.build_indexes == "never") {
      EXPECT_EQ(1u, lines_->WithMessage("Index building is not blocking commit").size());
    }

    // The progress document's judgement at the lag it shows: the same answers, but a lag it
    // cannot show allows no commit.
    if (!c.lag_hook) continue;
    // (0 s shown where the case sets no lag.)
    const bool unknown = c.name == "unknown lag";
    // The lag is passed in here instead of coming from the hook: 31 stays 31, the paused case with
    // no lag becomes 0, and the unknown case passes nullopt. That last case is recognised by its
    // name, so renaming it in the table would turn its nullopt into 0 and miss the expected
    // refusal.
    LabeledError shown = td_->CanCommitAtLag(
        ctx_, unknown ? std::nullopt : std::optional<uint32_t>(c.lag.value_or(0)));
    if (unknown) {
      ASSERT_TRUE(shown);
      EXPECT_EQ("the lag is not known yet", shown.Message());
    } else if (c.api_name.empty()) {
      EXPECT_FALSE(shown) << shown.Message();
    } else {
      ASSERT_TRUE(shown);
      EXPECT_EQ(c.api_name, APIName(shown));
    }
  }
}

TEST_F(Commit, TakesTheCommitTimeFromTheSourceAndBlocksItOnlyInTheDualMode) {
  for (const std::string mode : {"sourceAndDestination", "destinationOnly", "none"}) {
    SCOPED_TRACE(mode);
    // The seed stores no commit time, so the one found on the destination afterwards must come
    // from Commit. SeedSync also lifts the write blocks and drops the metadata left by the
    // previous mode, which lets the three modes share the same clusters.
    ASSERT_NO_FATAL_FAILURE(SeedSync({.state = resumedata::StateRunning,
                                      .phase = phase::ChangeEventApplication,
                                      .mode = mode,
                                      .commitTs = false}));
    // Read just before the commit as a lower bound. The stored commit time must be strictly later,
    // so a commit that merely reused this operation time would fail the check below.
    auto [before, berr] = td_->FetchSourceLastOpTimeForPartition(ctx_);
    ASSERT_FALSE(berr);

    LabeledError err = td_->Commit(ctx_);
    ASSERT_FALSE(err) << err.Message();

    const resumedata::ResumeData rd = Persisted();
    EXPECT_EQ(resumedata::StateCommitting, rd.CurrentState);
    EXPECT_EQ("waiting for commit to complete", rd.SyncPhase.String());
    const globalstate::GlobalState gs = PersistedGlobalState();
    ASSERT_TRUE(gs.ChangeStreamCommitTs.has_value());
    EXPECT_TRUE(before.Before(*gs.ChangeStreamCommitTs));
    EXPECT_EQ(mode == "sourceAndDestination", WritesBlocked(src_));
  }
}

TEST_F(Commit, AdoptsTheCommitTimeAnotherInstanceStored) {
  ASSERT_NO_FATAL_FAILURE(SeedSync({.state = resumedata::StateRunning,
                                    .phase = phase::ChangeEventApplication,
                                    .mode = "sourceAndDestination",
                                    .commitTs = false}));
  // SeedSync has blocked the source for the dual mode. Lifting that block here is what lets the
  // last checks show that Commit, having adopted a time, did not block the source itself.
  Unblock(src_);
  // Another instance stored its time; this one has not seen it yet.
  const bson::Timestamp stored{77, 1};
  // The time is added to a copy of the persisted document and written straight to the destination,
  // so the holder inside td_ still has none when Commit starts. The value {77, 1} lies far from
  // any current cluster time and cannot be mistaken for one fetched from the source.
  globalstate::GlobalState other = PersistedGlobalState();
  other.ChangeStreamCommitTs = stored;
  ASSERT_FALSE(other.Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false));

  LabeledError err = td_->Commit(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stored, PersistedGlobalState().ChangeStreamCommitTs);
  // Checking the destination is not enough: the instance's own holder must carry the adopted time
  // as well, otherwise its memory and the persisted document would disagree about where the sync
  // ends.
  std::optional<bson::Timestamp> live;
  td_->GetSyncedMetaData()->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        live = gs->ChangeStreamCommitTs;
      });
  EXPECT_EQ(stored, live);
  EXPECT_FALSE(WritesBlocked(src_));
  EXPECT_EQ(resumedata::StateCommitting, Persisted().CurrentState);
}

// CanCommit refuses this same combination with NotReadyForCommit, as the table above shows. Commit
// is more lenient: it logs a warning, returns no error and persists the committing state.
TEST_F(Commit, ANotReadyVerifierDoesNotHoldTheCommitBackEvenWhileIndexesBuild) {
  ASSERT_NO_FATAL_FAILURE(SeedSync({.state = resumedata::StateRunning,
                                    .phase = phase::ChangeEventApplication,
                                    .commitTs = false,
                                    .buildIndexes = "afterDataCopy"}));
  InstallVerifier()->notReady =
      shared::labelederror::NewFromError(base::MakeError<NotReadyForCommitError>("destination"));
  td_->BuildingIndexes.store(true);

  LabeledError err = td_->Commit(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resumedata::StateCommitting, Persisted().CurrentState);
  EXPECT_EQ(1u, lines_
                    ->WithMessage("The verifier is not ready for commit. We will allow commit to "
                                  "proceed anyway, but it may take a long time to finish.")
                    .size());
}

// Makes the commit fail once its checks have passed, first with a working unblock and then with
// one that fails too. Either way the commit must return an error and leave the persisted sync
// running without a commit time; the passes differ in whether the source stays blocked and whether
// the message tells the operator how to unblock it.
TEST_F(Commit, AFailureAfterTheChecksLiftsTheSourceBlockOrAsksTheOperatorTo) {
  for (const bool unblock_fails : {false, true}) {
    SCOPED_TRACE(unblock_fails ? "unblocking fails too" : "unblocking works");
    ASSERT_NO_FATAL_FAILURE(SeedSync({.state = resumedata::StateRunning,
                                      .phase = phase::ChangeEventApplication,
                                      .mode = "sourceAndDestination",
                                      .commitTs = false}));
    // Removes the block that SeedSync placed for the dual mode, so a block found after the failed
    // commit was set by Commit and not left over from seeding.
    Unblock(src_);
    // The source cannot tell its last operation time.
    Run(src_, "admin",
        bson::D{{"configureFailPoint", "failCommand"},
                {"mode", "alwaysOn"},
                {"data", bson::D{{"failCommands", bson::A{"appendOplogNote"}},
                                 {"errorCode", int32_t{8}}}}});
    // The unblocking failure is enabled on the context handed to Commit, while the fixture's own
    // calls keep using ctx_.
    tdcontext::C ctx = ctx_.WithNewFailpoints();
    if (unblock_fails) {
      ctx.EnableFailpoint("UnblockSrcWritesOnCommitFailure", nullptr, false,
                          base::New("unblocking refused"));
    }

    LabeledError err = td_->Commit(ctx);
    // The server's fail point is alwaysOn and would outlast this pass, so it is switched off
    // before the first assertion that can leave the test early. The next pass uses the same source
    // cluster and needs it working again for seeding.
    Run(src_, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), testing::StartsWith("failed to handle commit request"));
    const std::string hint =
        "; please manually unblock writes on the source cluster with `setUserWriteBlockMode` - "
        "https://www.quarrodb.com/docs/manual/reference/command/setUserWriteBlockMode/: ";
    // The hint and the remaining block must go together: the operator is asked to act exactly when
    // the source is still blocked.
    EXPECT_EQ(unblock_fails, err.Message().find(hint) != std::string::npos) << err.Message();
    EXPECT_EQ(unblock_fails, WritesBlocked(src_));
    EXPECT_EQ(resumedata::StateRunning, Persisted().CurrentState);
    EXPECT_FALSE(PersistedGlobalState().ChangeStreamCommitTs.has_value());
  }
}

}  // namespace commit_test
}  // namespace tandry
