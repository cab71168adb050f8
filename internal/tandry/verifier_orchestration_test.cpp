// The embedded verifier's orchestration: the mode a start persists, which instances and restarts
// build a verifier and which are refused, the options it is built from, --disableVerification
// persisting the disabled mode, the memory check with the soft limit, the verifier task beside
// replication and its fatal end, the build after collection copy, and the preparation for a
// reverse (the completed verifier swapped, a missing one rebuilt, also after a restart in
// COMMITTED).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/routinestate/routinestate.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/namespacefilter/names.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/scripted_verifier_for_test.h"
#include "internal/tandry/util/softmemlimit/softmemlimit.h"
#include "internal/tandry/verifier.h"
#include "internal/tandry/verifier_orchestration.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace verifier_orchestration_test {

using coordinator_fixture::Holder;
using coordinator_fixture::KindName;
using scripted_verifier::RecordingBuilder;
using scripted_verifier::ScriptedVerifier;
namespace api = webserver::api;
namespace bson = quarro::bson;
namespace phase = resumedata::phase;
namespace lbl = shared::labelederror;
namespace tc = testcluster;

// The 64-bit type carries the products below: 1024 * kGiB is 2^40, far past what a 32-bit int
// holds, and 15 * kGiB - 1 is exact to the byte.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A case first makes a coordinator (MakeOffline, or Connect with a builder set by hand), then
// gives it a sync with Use, and only then calls the method under test. The order matters, since
// Use installs its metadata into td_. What was built is judged from builder_.options, one entry
// for each recorded build, and from td_->GetVerifier(), the verifier actually installed.
class VerifierOrchestration : public coordinator_fixture::CoordinatorTest {
 protected:
  // The limit is process-wide: a coordinator of another suite that launched its verifier has
  // set one and left it in force.
  void SetUp() override { util::softmemlimit::Set(util::softmemlimit::NoLimit); }
  // The order is fixed: the routines are cancelled first, because a replication function that
  // waits on its context returns only once that context has ended. WaitForTasks then lets them
  // finish, and only after that does the base class take its own state down. td_ is still null
  // when a case fails before it makes a coordinator.
  void TearDown() override {
    // The handler set by CatchInvariants captures this fixture, so it must not outlive it. With
    // nullptr in place, later suites no longer write into a destroyed object.
    invariant::SetFatalFuncForTest(nullptr);
    util::softmemlimit::Set(util::softmemlimit::NoLimit);
    if (td_) td_->CancelAllRoutines(ctx_, errExitingReplicationNormally());
    WaitForTasks();
    CoordinatorTest::TearDown();
  }

  // A coordinator without clusters whose verifiers come from builder_.
  void MakeOffline() {
    // An ASSERT inside a helper returns from the helper alone. The macro here stops MakeOffline
    // when MakeTandry fails, and callers wrap MakeOffline in the same macro so that they stop too
    // instead of going on with a null td_.
    ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://zero:1/", "quarrodb://one:2/"));
    // A fresh builder empties the recorded options, so cases that call MakeOffline in a loop can
    // expect exactly 0 or 1 builds each time. It has to be replaced before Func() is taken from
    // it, because the cases later set builder_.err and read builder_.options through this same
    // object.
    builder_ = RecordingBuilder();
    td_->VerifierBuilderFunc = builder_.Func();
  }

  // The holder of instance id (the coordinator unless told otherwise) in state and phase.
  void Use(const std::string& mode, const std::string& state, const phase::Phase& p,
           const std::string& id = "coordinator",
           std::shared_ptr<globalstate::GlobalState> gs = nullptr) {
    // A state passed by the caller keeps its other fields, such as the filter or the sharding
    // data, but its Coordinator and VerificationMode are overwritten below. Coordinator is
    // "coordinator" whatever id is given, which is how an id of "f1" becomes a follower.
    if (!gs) gs = std::make_shared<globalstate::GlobalState>(globalstate::New({}));
    gs->Coordinator = "coordinator";
    gs->VerificationMode = mode;
    auto holder = Holder(id, p, gs);
    // Holder takes only the id, the phase and the global state, so the state name and the
    // direction are written afterwards. With this mapping the source is cluster0, the first URI
    // given to MakeTandry, until a case swaps the two.
    holder->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
      rd->CurrentState = state;
      rd->DirectionMapping = {.Source = "cluster0", .Destination = "cluster1"};
    });
    td_->SetSyncedMetaData(holder);
  }

  // Calls the restart path as a sync without filters or sharding entries, and without pre-existing
  // data to ignore, would. Whether a builder is called at all then depends on what Use stored: the
  // instance, the mode, the state and the phase.
  LabeledError Recreate(const std::optional<std::string>& build_indexes = std::nullopt) {
    return td_->maybeRecreateVerifier(ctx_, std::nullopt, std::nullopt, std::nullopt, build_indexes,
                                      false);
  }

  // Invariant failures are recorded instead of ending the process.
  std::vector<std::string> CatchInvariants() {
    // This handler returns, so the code under test runs on past the failed invariant; the cases
    // therefore also check that an error comes back. The lock is there because an invariant may
    // fail on a task's thread while the test's thread reads the list.
    invariant::SetFatalFuncForTest([this](std::string_view msg) {
      base::MutexLock lock(mu_);
      invariants_.emplace_back(msg);
    });
    return {};
  }
  // Returns a copy taken under the lock. The list is not cleared between calls, so a case sees the
  // failures of its whole run in the order they happened.
  std::vector<std::string> Invariants() {
    base::MutexLock lock(mu_);
    return invariants_;
  }

  RecordingBuilder builder_;
  // Guards invariants_, which the invariant handler appends to and Invariants() copies.
  base::Mutex mu_;
  std::vector<std::string> invariants_;
};

// --- The mode and when a verifier is built -------------------------------------------------------

TEST_F(VerifierOrchestration, TheStartRequestGivesTheMode) {
  // Enabled is looked at before StartAt: a disabled request stays "disabled" even when it names
  // "initialSync". Once enabled, only the exact value "initialSync" gives "v1"; an unknown value
  // such as "whenever" is not refused here but falls to "startAtCEA", as does a missing one.
  struct Case {
    std::optional<api::VerificationOptions> options;
    std::string mode;
  };
  const Case cases[] = {
      {std::nullopt, "disabled"},
      {api::VerificationOptions{.Enabled = false}, "disabled"},
      {api::VerificationOptions{.Enabled = false, .StartAt = "initialSync"}, "disabled"},
      {api::VerificationOptions{.Enabled = true, .StartAt = "initialSync"}, "v1"},
      {api::VerificationOptions{.Enabled = true, .StartAt = "cea"}, "startAtCEA"},
      {api::VerificationOptions{.Enabled = true, .StartAt = "whenever"}, "startAtCEA"},
      {api::VerificationOptions{.Enabled = true}, "startAtCEA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mode, getModeFromVerificationStartOptions(c.options))
        << (c.options ? c.options->StartAt.value_or("<none>") : "<no options>");
  }
}

// The rows vary one condition at a time. A v1 sync builds in any running phase listed, startAtCEA
// only from WaitingToStartChangeEventApplication on, and a follower never. In COMMITTING the
// outcome turns on persistence: without it the restart is refused, with it the verifier is built.
TEST_F(VerifierOrchestration, OnlyTheCoordinatorOfARunningSyncBuildsAndSomeRestartsAreRefused) {
  const std::string commit_refusal = ErrUnsupportedRestartDuringCommit().Message();
  const std::string analysis_refusal = ErrUnsupportedRestartDuringMismatchAnalysis().Message();
  struct Case {
    std::string name;
    std::string mode;
    std::string state;
    phase::Phase phase;
    bool built;
    std::string error;  // empty: no error
    // The two defaulted members come last because the rows are filled by position; most rows stop
    // at the error and so describe a coordinator without persistence.
    std::string id = "coordinator";
    bool persistence = false;
  };
  const std::vector<Case> cases = {
      {"v1 from the copy on", "v1", "RUNNING", phase::CollectionCopy, true},
      {"v1 before initialization", "v1", "RUNNING", phase::Uninitialized, true},
      {"startAtCEA during the copy", "startAtCEA", "RUNNING", phase::CollectionCopy, false},
      {"startAtCEA while initializing", "startAtCEA", "RUNNING",
       phase::InitializingCollectionsAndIndexes, false},
      {"startAtCEA waiting for change event application", "startAtCEA", "RUNNING",
       phase::WaitingToStartChangeEventApplication, true},
      {"startAtCEA during change event application", "startAtCEA", "RUNNING",
       phase::ChangeEventApplication, true},
      {"disabled", "disabled", "RUNNING", phase::ChangeEventApplication, false},
      {"paused", "v1", "PAUSED", phase::ChangeEventApplication, false},
      {"reversing", "v1", "REVERSING", phase::Reversing, false},
      {"committed: no replication would run it", "v1", "COMMITTED", phase::CommitComplete, false},
      {"a follower", "v1", "RUNNING", phase::ChangeEventApplication, false, "", "f1"},
      {"a restart during commit", "v1", "COMMITTING", phase::WaitingForCommitComplete, false,
       commit_refusal},
      {"a restart during commit with persistence", "v1", "COMMITTING",
       phase::WaitingForCommitComplete, true, "", "coordinator", true},
      {"a restart during mismatch analysis", "startAtCEA", "ANALYZING_FAILED_VERIFICATION",
       phase::AnalyzingDocumentMismatches, false, analysis_refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own coordinator: a verifier built by an earlier row would still be
    // installed, and building over an existing one fails an invariant.
    ASSERT_NO_FATAL_FAILURE(MakeOffline());
    hidden_->EnableVerifierPersistence = c.persistence;
    Use(c.mode, c.state, c.phase, c.id);
    LabeledError err = Recreate();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(c.error, err.Message());
      // The labels are checked beside the text because callers can tell this kind of refusal apart
      // by label: it is not to be retried, and it names a restart during commit with verification.
      EXPECT_TRUE(err.Labels().Contains(lbl::kRestartDuringCommitWithVerificationError));
      EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
    }
    // Both checks are needed. A refused or skipped row must not reach the builder at all, and a
    // built verifier must also be installed in the coordinator.
    EXPECT_EQ(c.built ? 1u : 0u, builder_.options.size());
    EXPECT_EQ(c.built, td_->GetVerifier() != nullptr);
  }
  hidden_->EnableVerifierPersistence = false;
}

// Runs three attempts on one coordinator: a failed build, which leaves nothing installed, a good
// one, and one too many. The second can succeed only because the first left no half-made verifier
// behind.
TEST_F(VerifierOrchestration, ABuilderFailureIsReturnedAndABuiltVerifierIsNotReplaced) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  Use("v1", "RUNNING", phase::ChangeEventApplication);
  builder_.err = lbl::Newf("cannot reach the verifier's clusters");
  LabeledError err = Recreate();
  ASSERT_TRUE(err);
  EXPECT_EQ("cannot reach the verifier's clusters", err.Message());
  EXPECT_EQ(nullptr, td_->GetVerifier());

  // Clearing the error is enough for the next build to succeed, since the function already given
  // to td_ consults builder_ at the time of each call.
  builder_.err = nullptr;
  ASSERT_FALSE(Recreate());
  std::shared_ptr<Verifier> first = td_->GetVerifier();
  CatchInvariants();
  // The third attempt both fails the invariant and returns an error, and the comparison of
  // pointers below shows that the first verifier is kept, not swapped for an equal new one.
  EXPECT_TRUE(Recreate());
  EXPECT_THAT(Invariants(), testing::ElementsAre(testing::HasSubstr(
                                "tried to make a verifier, but we already have one")));
  EXPECT_EQ(first, td_->GetVerifier());
}

TEST_F(VerifierOrchestration, WithoutAnInstalledVerifierTheBuildSaysHowToGoOn) {
  // MakeTandry is used instead of MakeOffline so that VerifierBuilderFunc stays as the coordinator
  // itself leaves it. The state set next is one in which a verifier is wanted, so the build must
  // fail with advice, not pass in silence without verification.
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://zero:1/", "quarrodb://one:2/"));
  Use("v1", "RUNNING", phase::ChangeEventApplication);
  LabeledError err = Recreate();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("--disableVerification"));
  EXPECT_EQ(nullptr, td_->GetVerifier());
}

// --- The options ---------------------------------------------------------------------------------

TEST_F(VerifierOrchestration, TheOptionsComeFromTheSyncAndTheHiddenSettings) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  // The numbers all differ (3, 4, 500 and 64), so an option filled from the wrong setting shows up
  // as a mismatch.
  hidden_->VerifierNumInitialHashers = 3;
  hidden_->VerifierNumWritersPerCollection = 4;
  hidden_->VerifierWriteBatchSize = 500;
  hidden_->EnableTTLIndexVerification = true;
  td_->LoadSettings->NumEventApplierThreads = 64;
  td_->Options.RetryDurationLimit = std::chrono::minutes(7);
  td_->Options.LongRetryDurationLimit = std::chrono::minutes(70);
  // Filled before Use, which adds the coordinator and the mode to the same object.
  // CreateSupportingIndexes is the field that must arrive in the options as CheckRsToScIndexes.
  auto gs = std::make_shared<globalstate::GlobalState>();
  gs->ShardingData = globalstate::ShardingData{};
  gs->ShardingData->CreateSupportingIndexes = true;
  Use("v1", "RUNNING", phase::ChangeEventApplication, "coordinator", gs);
  // The sync runs from cluster1 to cluster0.
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        rd->DirectionMapping = {.Source = "cluster1", .Destination = "cluster0"};
      });
  const std::vector<api::NamespaceFilterEntry> include = {{.Database = "app"}};
  const std::vector<api::NamespaceFilterEntry> exclude = {
      {.Database = "app", .Collections = std::vector<std::string>{"tmp"}}};
  const std::vector<globalstate::ShardingEntry> sharding = {{.Database = "app", .Collection = "c"}};
  ASSERT_FALSE(
      td_->maybeRecreateVerifier(ctx_, include, exclude, sharding, std::nullopt, /*ignore=*/true));
  ASSERT_EQ(1u, builder_.options.size());
  const VerifierOptions& o = builder_.options[0];
  // MakeOffline gives zero:1 as cluster0 and one:2 as cluster1. With the mapping turned round the
  // source is cluster1, so one:2 has to come out here; a build that ignored the mapping would give
  // zero:1.
  EXPECT_EQ("quarrodb://one:2/", o.SrcClusterURI);
  EXPECT_EQ("quarrodb://zero:1/", o.DstClusterURI);
  EXPECT_EQ(3, o.MaxNumInitialHashers);
  EXPECT_EQ(64, o.MaxNumParallelWriters);  // from the load settings while the setting is 0
  EXPECT_EQ(4, o.NumWritersPerCollection);
  EXPECT_EQ(500, o.WriteBatchSize);
  // The three optionals are asserted together before they are read, since reading through an empty
  // optional is undefined behaviour.
  ASSERT_TRUE(o.IncludeNamespaces && o.ExcludeNamespaces && o.ShardingEntries);
  EXPECT_EQ("app", o.IncludeNamespaces->at(0).Database.value_or(""));
  EXPECT_EQ(std::vector<std::string>{"tmp"}, o.ExcludeNamespaces->at(0).Collections.value());
  EXPECT_EQ("c", o.ShardingEntries->at(0).Collection);
  EXPECT_TRUE(o.CheckRsToScIndexes);
  EXPECT_TRUE(o.IgnorePreExistingData);
  EXPECT_TRUE(o.EnableTTLIndexVerification);
  EXPECT_FALSE(o.EnablePersistence);
  EXPECT_EQ(std::chrono::minutes(7), o.RetryDurationLimit);
  EXPECT_EQ(std::chrono::minutes(70), o.LongRetryDurationLimit);
  EXPECT_EQ(ctx_.Failpoints(), o.Failpoints);

  // Only "never" turns the index checks off, and it makes a TTL index a failure as well, which is
  // why one flag serves both expectations. Both excludeHashed values exclude the source's hashed
  // indexes, while "afterDataCopy" and a missing value change nothing.
  struct IndexCase {
    std::optional<std::string> build_indexes;
    bool skip;
    bool exclude_hashed;
  };
  const IndexCase index_cases[] = {
      {"never", true, false},
      {"excludeHashed", false, true},
      {"excludeHashedAfterCopy", false, true},
      {"afterDataCopy", false, false},
      {std::nullopt, false, false},
  };
  // LoadSettings still says 64 event applier threads, so the 9 expected in the loop shows that a
  // setting other than 0 takes precedence over it.
  hidden_->VerifierMaxNumParallelWriters = 9;
  for (const IndexCase& c : index_cases) {
    SCOPED_TRACE(c.build_indexes.value_or("<none>"));
    // The verifier of the previous round has to go first, or the next build would fail the
    // invariant against a second one. The builder keeps all earlier options, hence back() below.
    td_->ClearVerifier();
    ASSERT_FALSE(Recreate(c.build_indexes));
    const VerifierOptions& io = builder_.options.back();
    EXPECT_EQ(c.skip, io.SkipIndexChecks);
    EXPECT_EQ(c.skip, io.FailOnTTLIndex);
    EXPECT_EQ(c.exclude_hashed, io.ExcludeSrcHashedIndexes);
    EXPECT_EQ(9, io.MaxNumParallelWriters);
  }
}

// --- --disableVerification -----------------------------------------------------------------------

TEST_F(VerifierOrchestration, DisableVerificationPersistsTheDisabledModeForLaterRestarts) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  builder_ = RecordingBuilder();
  td_->VerifierBuilderFunc = builder_.Func();
  Use("v1", "RUNNING", phase::ChangeEventApplication);
  // The documents must exist on the destination before verification is disabled: the case later
  // reads the global state from there and restores the coordinator's metadata from it.
  ASSERT_FALSE(td_->PersistTandryDataForTest(
      ctx_, td_->GetDstClient(),
      syncedmetadata::InsertResumeData | syncedmetadata::UpdateGlobalState, {}));
  // A verifier is installed beforehand to show that the option also removes an existing one. The
  // same call without the option would fail the invariant about having one already.
  td_->SetVerifier(std::make_shared<ScriptedVerifier>());

  td_->Options.DisableVerification = true;
  LabeledError err = Recreate();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(nullptr, td_->GetVerifier());
  EXPECT_TRUE(builder_.options.empty());
  EXPECT_EQ(
      1u,
      lines_->WithMessage("Will not run verification since disableVerification was set.").size());
  // Reads the destination cluster, not the coordinator's memory, so a mode changed only in memory
  // would not pass.
  auto [persisted, gerr] =
      globalstate::GetPersistedGlobalState(ctx_, td_->RetrySettings(), td_->GetDstClient());
  ASSERT_FALSE(gerr) << gerr.Message();
  ASSERT_TRUE(persisted);
  EXPECT_EQ("disabled", persisted->VerificationMode);

  // A later restart without the option reads the persisted mode and still builds none.
  td_->Options.DisableVerification = false;
  // Restore brings back the metadata as a restarted process would find it. State and phase are
  // ones in which a v1 sync builds a verifier and the option is off again, so the stored
  // "disabled" alone prevents the build.
  ASSERT_FALSE(td_->GetSyncedMetaData()->Restore(ctx_, "coordinator", td_->RetrySettings(),
                                                 td_->GetDstClient()));
  ASSERT_FALSE(Recreate());
  EXPECT_TRUE(builder_.options.empty());
  EXPECT_EQ(nullptr, td_->GetVerifier());
}

// --- Memory --------------------------------------------------------------------------------------

TEST_F(VerifierOrchestration, TheHostMustHoldTheBaseAndHalfAGigabytePerMillionDocuments) {
  // The cases use a base of 10 GB and 0.5 GB per million documents. Ten million documents add 5
  // GB, which makes 15. A single document adds 0.0000005 GB, rounded up to 1, which makes 11. No
  // documents, or no count at all, leave the base of 10.
  const std::string tail = " for other verification methods.";
  struct Case {
    std::string name;
    uint64_t total_bytes;
    std::optional<int64_t> num_docs;  // none: verifier persistence counts no documents
    int64_t requirement;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"14 GB for 10 million documents", 14 * kGiB, 10'000'000, 15,
       "Approximately 10000000 docs found on the source cluster. At least 15 GB of RAM is "
       "estimated to be required for running tandry with verification in this migration, but "
       "only 14 GB is available. Please increase the available memory and restart tandry or "
       "disable verification. See "},
      {"a part of a GB counts as none", 15 * kGiB - 1, 10'000'000, 15,
       "Approximately 10000000 docs found on the source cluster. At least 15 GB of RAM"},
      {"15 GB for 10 million documents", 15 * kGiB, 10'000'000, 15, ""},
      {"one document needs a whole GB more", 10 * kGiB, 1, 11,
       "Approximately 1 docs found on the source cluster. At least 11 GB"},
      {"no documents", 10 * kGiB, 0, 10, ""},
      {"persistence needs only the base", 10 * kGiB, std::nullopt, 10, ""},
      {"persistence below the base", 9 * kGiB, std::nullopt, 10,
       "At least 10 GB of RAM is estimated to be required for running tandry with verification "
       "in this migration, but only 9 GB is available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Host memory is cut down to whole GB before the comparison: 15 * kGiB - 1 bytes count as 14
    // and are refused against a requirement of 15, while 15 * kGiB passes, since an equal amount
    // is enough.
    auto [requirement, err] = CheckVerifierMemory(c.total_bytes, 10, 0.5, c.num_docs);
    // The requirement is returned with an error as well as without, so it is checked before the
    // two outcomes part.
    EXPECT_EQ(c.requirement, requirement);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // The rows give only the start of the message, some more of it than others; the documentation
    // URL and the closing words are the same for all and are checked apart.
    EXPECT_THAT(err.Message(), testing::StartsWith(c.error));
    EXPECT_THAT(err.Message(), testing::EndsWith(tail));
    EXPECT_THAT(err.Message(), testing::HasSubstr(std::string(kVerificationDocsURL)));
    EXPECT_EQ("VerifierMemoryLimit", KindName(err));
    // The error arrives as a general LabeledError, so Fatal() can be asked only after the concrete
    // type has been found in it.
    const auto* kind = base::As<VerifierMemoryLimitError>(err.ToError());
    ASSERT_NE(nullptr, kind);
    EXPECT_TRUE(kind->Fatal());
  }
}

// The steps build on one another. The refusal must leave no soft limit behind, because the
// successful check after it would otherwise keep that limit instead of setting its own. The log
// lines collect over the whole case, so a count of one also shows that earlier steps did not write
// the line.
TEST_F(VerifierOrchestration, TheMemoryCheckCountsTheSourceDocumentsAndSetsTheSoftLimit) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Two collections with 2 and 1 documents: the expected 3 comes out only when the counts of all
  // the collections are added up.
  Run(src_, "app",
      bson::D{{"insert", "a"}, {"documents", bson::A{bson::D{{"_id", 1}}, bson::D{{"_id", 2}}}}});
  Run(src_, "app", bson::D{{"insert", "b"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  Use("startAtCEA", "RUNNING", phase::CollectionCopy);
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData*, globalstate::GlobalState* gs) {
        gs->ChangeStreamStartAtTs = bson::Timestamp{0, 0};
      });

  // 3 documents need 11 GB, which a 10 GB host lacks.
  td_->GetTotalMemoryBytes = [] { return 10 * kGiB; };
  LabeledError err = td_->maybeCheckAndLimitMemoryForVerifier(ctx_, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              testing::StartsWith("Approximately 3 docs found on the source cluster. At least 11 "
                                  "GB of RAM"));
  EXPECT_EQ(util::softmemlimit::NoLimit, util::softmemlimit::Get());

  // Enough memory: the limit is set to 95% of the requirement.
  td_->GetTotalMemoryBytes = [] { return 11 * kGiB; };
  ASSERT_FALSE(td_->maybeCheckAndLimitMemoryForVerifier(ctx_, nullptr));
  // 95% of 11 GB is 10.45 GB, or 11220602060.8 bytes, rounded up to 11220602061.
  const auto expected = static_cast<int64_t>(std::ceil(11 * 0.95 * static_cast<double>(kGiB)));
  EXPECT_EQ(expected, util::softmemlimit::Get());
  auto set = lines_->WithMessage("Setting soft memory limit for the verifier.");
  ASSERT_EQ(1u, set.size());
  EXPECT_EQ(expected, set[0]["memoryLimitBytes"].get<int64_t>());
  EXPECT_EQ(1u, lines_
                    ->WithMessage(base::Sprintf(
                        "Verification is enabled for this migration. The verifier will compare "
                        "the source and destination clusters for consistency. See %s for data "
                        "and metadata that the verifier does not validate. The expected memory "
                        "usage is 11 GB. Verification will restart from scratch if the "
                        "migration is interrupted.",
                        kEmbeddedVerificationDocsURL))
                    .size());

  // With persistence only the base counts, and a limit in force is kept.
  hidden_->EnableVerifierPersistence = true;
  // 5 GB is neither NoLimit nor 95% of the 10 GB requirement, so finding it unchanged afterwards
  // proves that it was kept and not set anew. The 10 GB host now passes although the 3 documents
  // are still there, since with persistence they are not counted.
  util::softmemlimit::Set(5 * static_cast<int64_t>(kGiB));
  td_->GetTotalMemoryBytes = [] { return 10 * kGiB; };
  ASSERT_FALSE(td_->maybeCheckAndLimitMemoryForVerifier(ctx_, nullptr));
  EXPECT_EQ(5 * static_cast<int64_t>(kGiB), util::softmemlimit::Get());
  auto kept = lines_->WithMessage("Not overwriting the existing memory limit.");
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(5 * static_cast<int64_t>(kGiB), kept[0]["memoryLimitBytes"].get<int64_t>());
  hidden_->EnableVerifierPersistence = false;

  // A disabled sync and a follower check nothing, whatever the host has.
  td_->GetTotalMemoryBytes = [] { return uint64_t{0}; };
  Use("disabled", "RUNNING", phase::CollectionCopy);
  EXPECT_FALSE(td_->maybeCheckAndLimitMemoryForVerifier(ctx_, nullptr));
  Use("v1", "RUNNING", phase::CollectionCopy, "f1");
  EXPECT_FALSE(td_->maybeCheckAndLimitMemoryForVerifier(ctx_, nullptr));
}

TEST_F(VerifierOrchestration, AFailedCatalogListingFailsTheCheckInsteadOfCountingNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Run(src_, "app", bson::D{{"insert", "a"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  Use("v1", "RUNNING", phase::CollectionCopy);
  // Makes each aggregate on the source fail, which breaks the listing of collections. If that
  // failure were taken as an empty catalog, the check would go on with a requirement that is too
  // low.
  Run(src_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", "alwaysOn"},
              {"data", bson::D{{"failCommands", bson::A{"aggregate"}}, {"errorCode", 2}}}});
  // A terabyte rules out a refusal for lack of memory, so the error can come only from the
  // listing.
  td_->GetTotalMemoryBytes = [] { return 1024 * kGiB; };
  LabeledError err = td_->maybeCheckAndLimitMemoryForVerifier(ctx_, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              testing::StartsWith("failed to list the source collections to count documents"));
  EXPECT_EQ(util::softmemlimit::NoLimit, util::softmemlimit::Get());
  // The fail point is "alwaysOn" and would keep failing aggregates on this source until it is
  // switched off.
  Run(src_, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
}

// The order of the two steps is visible in the result: the 4 GB host is refused, yet the builder
// has already been called once. The options must come from the request itself, since nothing in
// the global state set by Use holds a filter or an index choice.
TEST_F(VerifierOrchestration, AStartBuildsAV1VerifierFromTheRequestThenChecksTheMemory) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  builder_ = RecordingBuilder();
  td_->VerifierBuilderFunc = builder_.Func();
  Use("v1", "RUNNING", phase::Uninitialized);
  api::StartRequest request;
  request.IncludeNamespaces = std::vector<api::NamespaceFilterEntry>{{.Database = "app"}};
  request.BuildIndexes = "never";
  request.PreExistingDestinationData = true;
  td_->GetTotalMemoryBytes = [] { return 4 * kGiB; };
  LabeledError err = td_->maybePrepareVerifierAtStart(ctx_, request, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ("VerifierMemoryLimit", KindName(err));
  ASSERT_EQ(1u, builder_.options.size());
  EXPECT_EQ("app", builder_.options[0].IncludeNamespaces->at(0).Database.value_or(""));
  EXPECT_TRUE(builder_.options[0].SkipIndexChecks);
  EXPECT_TRUE(builder_.options[0].IgnorePreExistingData);
}

// Each round plays two processes. A first coordinator only writes the documents and disconnects; a
// second one finds them through InitializeAndRun and must rebuild the verifier from them. The 1024
// GB round then launches it, while the 2 GB round, below the 10 GB base, is refused.
TEST_F(VerifierOrchestration, ARestartRebuildsTheVerifierLaunchesItAndRefusesASmallHost) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  hidden_->SyncStartDelay = base::Duration{0};
  for (const uint64_t memory : {1024 * kGiB, 2 * kGiB}) {
    SCOPED_TRACE(memory / kGiB);
    // Removes the sync's documents of the previous round, so that the second round starts from
    // what it writes itself.
    Run(dst_, "__qdb_internal_tandry", bson::D{{"dropDatabase", int32_t{1}}});
    // The sync's documents as a coordinator in change event application left them.
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    ASSERT_FALSE(td_->createClientsAndConnectToClusters(ctx_, coordinator_fixture::QuickRetries(),
                                                        src_.uri, dst_.uri, "coordinator"));
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New({
        .Coordinator = "coordinator",
        .WriteBlockingMode = "none",
        .Cluster0Hosts = RedactConnString(src_.uri),
        .Cluster1Hosts = RedactConnString(dst_.uri),
        .VerificationMode = "v1",
    }));
    Use("v1", "RUNNING", phase::ChangeEventApplication, "coordinator", gs);
    ASSERT_FALSE(td_->PersistTandryDataForTest(
        ctx_, td_->GetDstClient(),
        syncedmetadata::InsertResumeData | syncedmetadata::UpdateGlobalState, {}));
    // The first coordinator is replaced by MakeOffline just below, so its clients are disconnected
    // while td_ still refers to it.
    td_->DisconnectSrcClients(ctx_);
    td_->DisconnectDstClients(ctx_);

    ASSERT_NO_FATAL_FAILURE(MakeOffline());
    // MakeOffline was given addresses without clusters behind them; the options must name the real
    // ones before InitializeAndRun connects.
    td_->Options.Cluster0 = src_.uri;
    td_->Options.Cluster1 = dst_.uri;
    td_->GetTotalMemoryBytes = [memory] { return memory; };
    // Replication is replaced by a function that blocks until its context ends and then returns
    // the context's error. It keeps the generation alive, so the verifier beside it has time to
    // run.
    td_->ReplicateForTest = [](const tdcontext::C& c) -> LabeledError {
      c.Wait();
      return lbl::NewFromError(c.Err());
    };
    LabeledError err = td_->InitializeAndRun(ctx_);
    // Holds in both rounds: on a restart, too, the verifier is built before the memory check can
    // refuse the host.
    ASSERT_EQ(1u, builder_.options.size());
    if (memory < 10 * kGiB) {
      ASSERT_TRUE(err);
      EXPECT_EQ("VerifierMemoryLimit", KindName(err));
      EXPECT_FALSE(td_->IsInitialized());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // The verifier starts on a task of its own, so the case polls for it, at most 500 times 10 ms,
    // or about five seconds, and the expectation after the loop reports a launch that never came.
    for (int i = 0; i < 500 && builder_.last->runs.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1, builder_.last->runs.load());
    // Cancelling with a pause ends replication and verifier alike. The tasks must be over before
    // the clients they may use are disconnected and before the next round replaces td_.
    td_->CancelAllRoutines(ctx_, base::MakeError<tandryPausedError>(std::nullopt));
    WaitForTasks();
    td_->DisconnectSrcClients(ctx_);
    td_->DisconnectDstClients(ctx_);
  }
}

// --- The verifier task ---------------------------------------------------------------------------

TEST_F(VerifierOrchestration, TheVerifierRunsWithTheGenerationAndAPauseEndsItNormally) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  Use("v1", "RUNNING", phase::ChangeEventApplication);
  std::vector<int> exits;
  // Records the exit status where the process would otherwise end. The function refers to the
  // local vector, so the tasks have to be finished before the case returns.
  td_->exitForFatalPath = [&](int status, std::string_view) { exits.push_back(status); };
  td_->ReplicateForTest = [](const tdcontext::C& c) -> LabeledError {
    c.Wait();
    return lbl::NewFromError(c.Err());
  };
  // No verifier: the generation has no verifier task.
  td_->launchReplicationRoutines(ctx_);
  td_->CancelAllRoutines(ctx_, base::MakeError<tandryPausedError>("trace-1"));
  WaitForTasks();
  EXPECT_EQ(0u, lines_->WithMessage("Verification exited normally.").size());

  auto v = std::make_shared<ScriptedVerifier>();
  td_->SetVerifier(v);
  td_->launchReplicationRoutines(ctx_);
  // The task is marked running before it calls the verifier: wait for both.
  for (int i = 0; i < 500 && (td_->VerifierRoutineState().GetState() != routinestate::kRunning ||
                              v->runs.load() == 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(routinestate::kRunning, td_->VerifierRoutineState().GetState());
  EXPECT_EQ(1, v->runs.load());
  td_->CancelAllRoutines(ctx_, base::MakeError<tandryPausedError>("trace-2"));
  WaitForTasks();
  // The state reaches done after a pause too, not only after a failure. The single "Launching"
  // line below, after two launches of the replication routines, shows that the first, without a
  // verifier, did not start a verifier task.
  EXPECT_EQ(routinestate::kDone, td_->VerifierRoutineState().GetState());
  EXPECT_EQ(1u, lines_->WithMessage("Verification exited normally.").size());
  auto launched = lines_->WithMessage("Launching the verifier task.");
  ASSERT_EQ(1u, launched.size());
  EXPECT_EQ("change event application", launched[0]["tandryPhase"].get<std::string>());
  EXPECT_TRUE(exits.empty());
}

// The label, not the text, decides the exit status: an error labelled kVerifierMismatch ends the
// process with 2, an unlabelled one with 1. The verifier is launched by itself here, so no
// replication error can mix into the result.
TEST_F(VerifierOrchestration, AVerifierFailureEndsTheProcessAndAMismatchWithTwo) {
  struct Case {
    std::string name;
    LabeledError err;
    int status;
  };
  const Case cases[] = {
      {"a failure", lbl::Newf("hashing failed"), 1},
      {"a mismatch",
       lbl::LabeledErrorBuilder("documents differ").WithLabels(lbl::kVerifierMismatch).Build(), 2},
  };
  // Counts over both cases, since the captured log lines are kept from one coordinator to the
  // next: one fatal line is expected after the first case and two after the second.
  size_t fatal_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeOffline());
    Use("v1", "RUNNING", phase::ChangeEventApplication);
    std::vector<int> exits;
    td_->exitForFatalPath = [&](int status, std::string_view) { exits.push_back(status); };
    auto v = std::make_shared<ScriptedVerifier>();
    v->runErr = c.err;
    td_->SetVerifier(v);
    td_->maybeLaunchVerifier(ctx_);
    WaitForTasks();
    EXPECT_EQ(std::vector<int>{c.status}, exits);
    // Each case adds its own fatal line.
    auto fatal = lines_->WithMessage("Got a fatal error running Tandry.");
    ASSERT_EQ(++fatal_lines, fatal.size());
    EXPECT_EQ("verification", fatal.back()["operation"].get<std::string>());
    EXPECT_THAT(fatal.back().dump(), testing::HasSubstr("\"verifierError\""));
    EXPECT_EQ(routinestate::kDone, td_->VerifierRoutineState().GetState());
  }
}

TEST_F(VerifierOrchestration, TheVerifierRunsOnceAndNeverOnAnEndedContext) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  Use("v1", "RUNNING", phase::ChangeEventApplication);
  auto v = std::make_shared<ScriptedVerifier>();
  td_->SetVerifier(v);

  // Moves the state to running by hand, so runVerifier meets what looks like an active verifier
  // without a second thread. It must refuse before it calls the verifier, hence the count of 0
  // runs.
  ASSERT_FALSE(td_->VerifierRoutineState().TransitionToRunning(ctx_));
  LabeledError twice = td_->runVerifier(ctx_);
  ASSERT_TRUE(twice);
  EXPECT_THAT(twice.Message(), testing::StartsWith("this Tandry is already running a verifier: "));
  EXPECT_EQ(0, v->runs.load());

  tdcontext::CancelableC ended = ctx_.WithCancel();
  ended.cancel(base::New("stopped by the test"));
  // The state was set to running above, yet the error names the ended context and its cause, not a
  // verifier already running.
  LabeledError late = td_->runVerifier(ended.ctx);
  ASSERT_TRUE(late);
  EXPECT_EQ("not launching verifier with canceled context: stopped by the test", late.Message());
  EXPECT_EQ(0, v->runs.load());
}

// A launch into an ended generation is judged as a verifier cancelled while it ran: quietly for
// a pause, through the fatal path for a cause that is a failure.
TEST_F(VerifierOrchestration, ALaunchIntoAnEndedGenerationEndsAsACancelledRunWould) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  Use("v1", "RUNNING", phase::ChangeEventApplication);
  std::vector<int> exits;
  td_->exitForFatalPath = [&](int status, std::string_view) { exits.push_back(status); };
  struct Case {
    std::string name;
    base::Error cause;
    std::string message;
    std::vector<int> exits;
  };
  // Both causes are wrapped, as in a real cancellation, so the pause must be recognised through
  // the chain and not by the outermost error. The full message joins the fixed prefix to the
  // cause, whose %#q puts the id in backquotes.
  const Case cases[] = {
      {"a pause",
       base::Errorf("aborting tandry with id %#q: %w", "coordinator",
                    base::MakeError<tandryPausedError>("trace-3")),
       "not launching verifier with canceled context: aborting tandry with id `coordinator`: "
       "pause was called (API trace ID: trace-3)",
       {}},
      {"a failed replication",
       base::Errorf("replication exited abnormally: %w", base::New("disk full")),
       "not launching verifier with canceled context: replication exited abnormally: disk full",
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits.clear();
    auto v = std::make_shared<ScriptedVerifier>();
    td_->SetVerifier(v);
    tdcontext::CancelableC generation = ctx_.WithCancel();
    // The generation ends before the launch, which is the situation under test: runVerifier sees a
    // context that is already over.
    generation.cancel(c.cause);
    LabeledError err = td_->runVerifier(generation.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.message, err.Message());
    // The error has to match both the general ErrCanceled and the specific cause. The first marks
    // it as a cancellation, and the second lets the handler tell a pause from a failure.
    EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    EXPECT_TRUE(base::Is(err, c.cause));
    td_->handleRunVerifierError(generation.ctx, err);
    EXPECT_EQ(c.exits, exits);
    EXPECT_EQ(0, v->runs.load());
    // Although the verifier never ran, its state must end as done; otherwise anyone watching it
    // would see a verifier still to come.
    EXPECT_EQ(routinestate::kDone, td_->VerifierRoutineState().GetState());
  }
  // One line from two cases: the pause is logged as a normal end, the failed replication is not.
  EXPECT_EQ(1u, lines_->WithMessage("Verification exited normally.").size());
}

// --- After the copy ------------------------------------------------------------------------------

TEST_F(VerifierOrchestration, AStartAtCEASyncBuildsAndLaunchesItsVerifierAfterTheCopy) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  auto gs = std::make_shared<globalstate::GlobalState>();
  // The sync has only its persisted state at this point, not the start request. The filter is
  // therefore stored in its BSON form and has to be turned back into include entries for the
  // options; it was made without an exclusion, so none may appear.
  namespacefilter::Filter filter(
      namespacefilter::Table{{.DB = namespacefilter::RegexOrString::String("app")}}, std::nullopt);
  auto bytes = filter.MarshalBSON();
  ASSERT_TRUE(bytes.has_value());
  gs->NamespaceFilter = bson::Raw{bson::SharedBytes(std::move(*bytes))};
  gs->BuildIndexes = "never";
  gs->DestinationDataHandling = "ignorePreExistingNamespaces";
  gs->StartRequestShardingEntries =
      std::vector<globalstate::ShardingEntry>{{.Database = "app", .Collection = "c"}};
  Use("startAtCEA", "RUNNING", phase::WaitingToStartChangeEventApplication, "coordinator", gs);

  // The verifier gets a context of its own, which can be cancelled at the end of its part while
  // ctx_ stays usable for the calls that follow.
  tdcontext::CancelableC run = ctx_.WithCancel();
  ASSERT_FALSE(td_->maybeStartVerificationAfterCC(run.ctx));
  ASSERT_EQ(1u, builder_.options.size());
  const VerifierOptions& o = builder_.options[0];
  ASSERT_TRUE(o.IncludeNamespaces);
  EXPECT_EQ("app", o.IncludeNamespaces->at(0).Database.value_or(""));
  EXPECT_FALSE(o.ExcludeNamespaces);
  EXPECT_TRUE(o.SkipIndexChecks);
  EXPECT_TRUE(o.IgnorePreExistingData);
  ASSERT_TRUE(o.ShardingEntries);
  EXPECT_EQ("c", o.ShardingEntries->at(0).Collection);
  for (int i = 0; i < 500 && builder_.last->runs.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, builder_.last->runs.load());
  // Built once: a second call finds it.
  ASSERT_FALSE(td_->maybeStartVerificationAfterCC(run.ctx));
  EXPECT_EQ(1u, builder_.options.size());
  run.cancel(base::MakeError<tandryPausedError>(std::nullopt));
  // The task must be over before ClearVerifier, so that the later calls do not overlap with the
  // run of the first verifier.
  WaitForTasks();

  // A disabled sync builds nothing; a v1 sync must have its verifier by now.
  td_->ClearVerifier();
  Use("disabled", "RUNNING", phase::WaitingToStartChangeEventApplication);
  ASSERT_FALSE(td_->maybeStartVerificationAfterCC(ctx_));
  EXPECT_EQ(1u, builder_.options.size());
  CatchInvariants();
  // No verifier is installed now. For v1 that breaks a rule, since its verifier is built at the
  // start or at a restart; for startAtCEA the call two lines on breaks another, being made while
  // the copy still runs. Both return an error after the recorded invariant.
  Use("v1", "RUNNING", phase::WaitingToStartChangeEventApplication);
  EXPECT_TRUE(td_->maybeStartVerificationAfterCC(ctx_));
  Use("startAtCEA", "RUNNING", phase::CollectionCopy);
  EXPECT_TRUE(td_->maybeStartVerificationAfterCC(ctx_));
  EXPECT_THAT(Invariants(),
              testing::ElementsAre(
                  testing::HasSubstr("verifier must exist after collection copy for v1 mode"),
                  testing::HasSubstr("must only be called when the phase is "
                                     "`WaitingToStartChangeEventApplication`")));
}

// --- At a reverse --------------------------------------------------------------------------------

TEST_F(VerifierOrchestration, AReverseSwapsACompletedVerifierAndRebuildsAMissingOne) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  Use("v1", "RUNNING", phase::ChangeEventApplication);

  auto done = std::make_shared<ScriptedVerifier>();
  // Progress has two parts, and both must be "complete" for the verifier to be swapped. The next
  // verifier has finished only the first and is therefore rejected.
  done->SetProgress("complete", "complete");
  td_->SetVerifier(done);
  ASSERT_FALSE(td_->maybePrepareVerifierForReverse(ctx_, std::nullopt));
  EXPECT_EQ(1, done->reverses.load());
  EXPECT_TRUE(builder_.options.empty());
  // The same object stays installed: a completed verifier is turned round in place, and the
  // builder is not called.
  EXPECT_EQ(done, td_->GetVerifier());
  EXPECT_EQ(1u, lines_
                    ->WithMessage(
                        "Swapping completed verifier's source and destination for tandry reverse.")
                    .size());

  auto half = std::make_shared<ScriptedVerifier>();
  half->SetProgress("complete", "stream hashing");
  td_->SetVerifier(half);
  CatchInvariants();
  // An unfinished verifier is neither swapped nor replaced: the call fails with an error, and the
  // count of 0 reverses shows that it was not touched.
  EXPECT_TRUE(td_->maybePrepareVerifierForReverse(ctx_, std::nullopt));
  EXPECT_EQ(0, half->reverses.load());
  EXPECT_THAT(Invariants(), testing::ElementsAre(testing::HasSubstr(
                                "verifier is set during the reverse process but did not complete; "
                                "reverse cannot be verified.")));

  // With no verifier installed the call takes the rebuilding path. The index choice comes from the
  // argument, while the namespace filter stays empty and pre-existing data is not ignored.
  td_->ClearVerifier();
  ASSERT_FALSE(td_->maybePrepareVerifierForReverse(ctx_, "excludeHashed"));
  ASSERT_EQ(1u, builder_.options.size());
  EXPECT_TRUE(builder_.options[0].ExcludeSrcHashedIndexes);
  EXPECT_FALSE(builder_.options[0].IncludeNamespaces);
  EXPECT_FALSE(builder_.options[0].IgnorePreExistingData);
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Recreating new verifier for tandry reverse; this is likely "
                                  "because tandry crashed during reverse.")
                    .size());

  // A disabled sync and a follower prepare nothing.
  td_->ClearVerifier();
  Use("disabled", "RUNNING", phase::ChangeEventApplication);
  ASSERT_FALSE(td_->maybePrepareVerifierForReverse(ctx_, std::nullopt));
  Use("v1", "RUNNING", phase::ChangeEventApplication, "f1");
  ASSERT_FALSE(td_->maybePrepareVerifierForReverse(ctx_, std::nullopt));
  // Still the one build from above: neither the disabled sync nor the follower reached the
  // builder, although no verifier was installed for either.
  EXPECT_EQ(1u, builder_.options.size());
}

TEST_F(VerifierOrchestration, AReverseAfterARestartInCommittedBuildsAFreshVerifier) {
  ASSERT_NO_FATAL_FAILURE(MakeOffline());
  // The restart in COMMITTED builds none: no replication would ever run it.
  Use("startAtCEA", "COMMITTED", phase::CommitComplete);
  ASSERT_FALSE(Recreate());
  EXPECT_EQ(nullptr, td_->GetVerifier());
  // The reverse has moved the sync to RUNNING and change event application when it prepares.
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        rd->CurrentState = "RUNNING";
        rd->SyncPhase = phase::ChangeEventApplication;
      });
  // Recording the invariants turns an unexpected one into a failed expectation below instead of
  // the end of the test process. None may occur: a sync that restarted in COMMITTED legitimately
  // arrives here without a verifier.
  CatchInvariants();
  ASSERT_FALSE(td_->maybePrepareVerifierForReverse(ctx_, std::nullopt));
  EXPECT_TRUE(Invariants().empty());
  EXPECT_EQ(1u, builder_.options.size());
  EXPECT_NE(nullptr, td_->GetVerifier());
}

}  // namespace verifier_orchestration_test
}  // namespace tandry
