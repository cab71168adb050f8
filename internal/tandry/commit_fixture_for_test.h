// Test support for pause, resume, commit and commit completion: a sync seeded on the destination
// in a given state and phase (the holder and the persisted documents agree), the persisted
// documents read back, write blocks switched and probed, and the REST name of an answer. Only the
// tests include it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/fake_verifier_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "internal/webserver/api/api.h"

namespace tandry::commit_fixture {

using coordinator_fixture::QuickRetries;
using coordinator_fixture::Side;
namespace phase = resumedata::phase;

// The REST name of err's answer ("APIError" without a named kind in its chain).
inline std::string APIName(const LabeledError& err) {
  const auto* named = base::As<webserver::api::WebAPIError>(err.ToError());
  return named != nullptr ? webserver::api::WebAPIErrorName(*named) : "APIError";
}

// What a seeded sync looks like.
struct Seed {
  std::string id = "coordinator";
  std::string state = resumedata::StateCommitting;
  phase::Phase phase = phase::WaitingForCommitComplete;
  std::string mode = "destinationOnly";
  // The other instances of the sync, each with its own resume document in follower_phase.
  std::vector<std::string> followers;
  phase::Phase followerPhase = phase::ChangeEventApplication;
  // Take the commit time from the source now.
  bool commitTs = true;
  std::optional<std::string> buildIndexes = std::string("never");
};

class CommitFixture : public coordinator_fixture::PersistedSyncTest {
 protected:
  void SetUp() override {
    hidden_->SyncStartDelay = base::Duration{0};
    hidden_->DisableOplogMonitor = true;
  }

  // Connects a coordinator to fresh clusters and seeds the sync: holder and destination agree,
  // the destination's user writes are blocked when the mode includes it, the source's in the dual
  // mode.
  void SeedSync(const Seed& seed) {
    if (!src_.cluster) {
      ASSERT_NO_FATAL_FAILURE(StartClusters());
      // The sync's user writes through the user write blocks.
      AddSyncUser(src_);
      AddSyncUser(dst_);
    }
    Unblock(src_);
    Unblock(dst_);
    DropMetadata(dst_);
    ASSERT_NO_FATAL_FAILURE(Fresh(seed.id == "coordinator" ? "" : seed.id));
    ASSERT_FALSE(
        td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri, seed.id));
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New({}));
    gs->Coordinator = "coordinator";
    gs->WriteBlockingMode = seed.mode;
    gs->VerificationMode = "disabled";
    gs->BuildIndexes = seed.buildIndexes;
    gs->Replicators.push_back({"coordinator"});
    for (const std::string& f : seed.followers) gs->Replicators.push_back({f});
    if (seed.commitTs) {
      auto [ts, err] = td_->FetchSourceLastOpTimeForPartition(ctx_);
      ASSERT_FALSE(err) << err.Message();
      gs->ChangeStreamCommitTs = ts;
      commitTs_ = ts;
    }
    td_->SetSyncedMetaData(coordinator_fixture::Holder(seed.id, seed.phase, gs));
    td_->GetSyncedMetaData()->CallWithWriteData(
        [&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
          rd->CurrentState = seed.state;
        });
    td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
    td_->SetInitializedForTest(true);
    ASSERT_FALSE(td_->PersistTandryDataForTest(
        ctx_, td_->GetDstClient(),
        syncedmetadata::UpdateResumeData | syncedmetadata::UpdateGlobalState, {}));
    for (const std::string& f : seed.followers) {
      ASSERT_NO_FATAL_FAILURE(PersistFollower(f, seed.followerPhase));
    }
    if (writeblocking::Mode{seed.mode}.IncludesDst()) Block(dst_);
    if (writeblocking::Mode{seed.mode}.IsDual()) Block(src_);
  }

  void PersistFollower(const std::string& id, const phase::Phase& p,
                       const std::string& state = resumedata::StateCommitting) {
    resumedata::ResumeData rd = resumedata::NewResumeData(id, 4);
    rd.CurrentState = state;
    rd.SyncPhase = p;
    ASSERT_FALSE(rd.Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false));
  }

  resumedata::ResumeData Persisted(const std::string& id = "coordinator") {
    auto [rd, err] = resumedata::GetResumeDataByTandryID(ctx_, QuickRetries(), td_->GetDstClient(),
                                                         id, base::Duration{0}, std::nullopt);
    EXPECT_FALSE(err) << err.Message();
    return rd ? *rd : resumedata::ResumeData{};
  }
  globalstate::GlobalState PersistedGlobalState() {
    auto [gs, err] =
        globalstate::GetPersistedGlobalState(ctx_, QuickRetries(), td_->GetDstClient());
    EXPECT_FALSE(err) << err.Message();
    return gs ? *gs : globalstate::GlobalState{};
  }
  static std::vector<std::string> PhasesEntered(const resumedata::ResumeData& rd) {
    std::vector<std::string> out;
    for (const resumedata::PhaseTransition& t : rd.PhaseTransitions) out.push_back(t.Phase);
    return out;
  }

  static void Block(const Side& s) {
    Run(s, "admin", quarro::bson::D{{"setUserWriteBlockMode", int32_t{1}}, {"global", true}});
  }
  static void Unblock(const Side& s) {
    Run(s, "admin", quarro::bson::D{{"setUserWriteBlockMode", int32_t{1}}, {"global", false}});
  }

  std::shared_ptr<fake_verifier::FakeVerifier> InstallVerifier() {
    auto v = std::make_shared<fake_verifier::FakeVerifier>();
    td_->SetVerifier(v);
    return v;
  }

  quarro::bson::Timestamp commitTs_{};
};

}  // namespace tandry::commit_fixture
