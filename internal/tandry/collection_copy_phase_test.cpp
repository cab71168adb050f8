// The collection copy phase end to end against two in-process test clusters: a coordinator that
// partitions and copies every collection, a second run after everything was copied, an instance
// without partitions, a follower that waits for the coordinator's flag and picks up partitions
// persisted while it polls, and a failed parallelism adjustment that ends the phase first.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/collection_copy_phase_fixture_for_test.h"

namespace tandry {
namespace collection_copy_phase_test {

namespace bson = quarro::bson;
namespace pt = partitions;
using collection_copy_phase_fixture::kDB;
using collection_copy_phase_fixture::PhaseTest;
using coordinator_fixture::QuickRetries;
using quarrogo::uuid::UUID;

constexpr const char* kCompleted = "Completed writing %d / %d partitions to destination cluster";

std::vector<int> Ids(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

std::string CompletedLine(int done, int total) {
  return base::Sprintf(kCompleted, static_cast<int64_t>(done), static_cast<int64_t>(total));
}

class CollectionCopyPhase : public PhaseTest {
 protected:
  bool FlagIsSet(Tandry* td) {
    bool finished = false;
    td->GetSyncedMetaData()->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          finished = gs != nullptr && gs->PartitionInitializationFinished;
        });
    return finished;
  }
};

// The coordinator partitions a capped, a sampled and an empty collection, copies every partition
// and ends once the streamer has seen the flag; the destination then equals the source. A second
// run counts the done partitions without copying them, and keeps each partition once in memory.
TEST_F(CollectionCopyPhase, CopiesEverythingAndRerunsFindItDone) {
  hidden_->PartitionSizeInBytes = 1;
  const UUID capped = AddCollection("capped", Ids(1, 5), true);
  const UUID sampled = AddCollection("sampled", Ids(1, 12));
  AddCollection("empty", {});

  LabeledError err = td_->runCollectionCopy(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(FlagIsSet(td_.get()));
  const std::vector<PartitionPtr> stored = AllStored();
  ASSERT_EQ(12u, stored.size());  // the capped one and 11 sampled ranges
  for (const PartitionPtr& p : stored) EXPECT_EQ(pt::PartitionPhaseDone, p->GetPhase());
  EXPECT_EQ(1u, Stored(capped).size());
  EXPECT_EQ(11u, Stored(sampled).size());
  for (const char* coll : {"capped", "sampled", "empty"}) {
    SCOPED_TRACE(coll);
    EXPECT_EQ(DocsOf(src_, coll), DocsOf(dst_, coll));
  }
  EXPECT_EQ(1u, lines_->WithMessage(CompletedLine(12, 12)).size());
  EXPECT_EQ(static_cast<size_t>(td_->LoadSettings->NumParallelPartitions),
            lines_
                ->WithMessage(base::Sprintf("Starting %d Partition Copiers with %d total "
                                            "inserters.",
                                            td_->LoadSettings->NumParallelPartitions,
                                            td_->LoadSettings->NumTotalInserters))
                .size());
  auto stopping = lines_->WithMessage("Streamer stopping.");
  ASSERT_EQ(1u, stopping.size());
  EXPECT_EQ(12, stopping[0]["numStreamedPartitions"]);

  std::vector<std::string> before;
  for (const PartitionPtr& p : AllStored()) before.push_back(p->String());
  err = td_->runCollectionCopy(ctx_);
  ASSERT_FALSE(err) << err.Message();
  // The rerun finds every partition done, the sampled collection's up to its highest `_id`, so
  // nothing is added and nothing is copied again.
  EXPECT_EQ(2u, lines_->WithMessage(CompletedLine(12, 12)).size());
  EXPECT_EQ(12u,
            lines_->WithMessage("Streamer skipping partition because it is already done.").size());
  EXPECT_EQ(0, lines_->WithMessage("Streamer stopping.").back()["numStreamedPartitions"]);
  EXPECT_EQ(12u, td_->GetPartitions().size());
  std::vector<std::string> after;
  for (const PartitionPtr& p : AllStored()) after.push_back(p->String());
  EXPECT_EQ(before, after);
  EXPECT_EQ(DocsOf(src_, "sampled"), DocsOf(dst_, "sampled"));
}

// On the coordinator the streamer polls when the initializer has persisted partitions or set the
// flag, not only once a second: the phase runs to its end on a clock that never moves. Were the
// streamer left to its interval, it would wait on the clock for good after its first, empty poll.
TEST_F(CollectionCopyPhase, InitializerWakesTheStreamer) {
  hidden_->PartitionSizeInBytes = 1;
  const UUID sampled = AddCollection("sampled", Ids(1, 6));
  const UUID other = AddCollection("other", Ids(1, 3));

  base::ManualClock clock;
  auto [still, stop] = tdcontext::New(base::WithClock(base::Context(), clock), {}, ctx_.GetLogger(),
                                      ctx_.HiddenFlags())
                           .WithCancel();
  std::atomic<bool> ended{false};
  LabeledError err;
  std::thread run([&] {
    err = td_->runCollectionCopy(still);
    ended.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ended_unmoved = ended.load();
  if (!ended_unmoved) stop(nullptr);  // ends the wait for the test's sake
  run.join();
  ASSERT_TRUE(ended_unmoved);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(FlagIsSet(td_.get()));
  const std::vector<PartitionPtr> stored = AllStored();
  ASSERT_EQ(7u, stored.size());
  EXPECT_EQ(5u, Stored(sampled).size());
  EXPECT_EQ(2u, Stored(other).size());
  for (const PartitionPtr& p : stored) EXPECT_EQ(pt::PartitionPhaseDone, p->GetPhase());
  for (const char* coll : {"sampled", "other"}) {
    SCOPED_TRACE(coll);
    EXPECT_EQ(DocsOf(src_, coll), DocsOf(dst_, coll));
  }
  EXPECT_EQ(7, lines_->WithMessage("Streamer stopping.").back()["numStreamedPartitions"]);
}

// An instance without partitions: the first poll after the flag finds nothing, the copiers end,
// and no completion line is written.
TEST_F(CollectionCopyPhase, NoPartitions) {
  LabeledError err = td_->runCollectionCopy(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(FlagIsSet(td_.get()));
  EXPECT_TRUE(lines_->WithMessage(CompletedLine(0, 0)).empty());
  EXPECT_EQ(1u, lines_->WithMessage("All Collection Copy components have stopped.").size());
}

// A failed write-parallelism adjustment ends the phase before any routine starts.
TEST_F(CollectionCopyPhase, ParallelismErrorEndsThePhase) {
  Run(dst_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", bson::D{{"times", int32_t{1}}}},
              {"data", bson::D{{"failCommands", bson::A{"hostInfo"}}, {"errorCode", int32_t{2}}}}});
  LabeledError err = td_->runCollectionCopy(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Message().find("adjust collection copy parallelism"))
      << err.Message();
  EXPECT_TRUE(lines_->WithMessage("Starting Collection Copy components.").empty());
}

// A follower copies what the coordinator persisted for it while it polls, also a partition
// persisted in the middle of a poll, and ends only after it has seen the flag set.
TEST_F(CollectionCopyPhase, FollowerWaitsForTheFlag) {
  ASSERT_NO_FATAL_FAILURE(UseHolder(td_.get(), "coordinator", {"b", "coordinator"}));
  ASSERT_FALSE(td_->GetSyncedMetaData()->CallWithWriteDataAndPersist(
      ctx_, syncedmetadata::UpdateGlobalState, td_->GetDstClient(), td_->Retryer(),
      [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState*) {
        return LabeledError();
      }));
  const UUID uuid = AddCollection("f", Ids(1, 6));

  tdoptions::Options o;
  o.Cluster0 = src_.uri;
  o.Cluster1 = dst_.uri;
  o.ID = "b";
  o.Verbosity = "DEBUG";
  o.LogPath = (std::filesystem::temp_directory_path() / "tandry_follower_test").string();
  o.DisableTelemetry = true;
  auto [follower, fctx, ferr] = NewTandry(ctx_, o);
  ASSERT_FALSE(ferr) << ferr.Message();
  follower->SetRetrySettings(QuickRetries());
  ASSERT_FALSE(
      follower->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri, "b"));
  follower->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
  follower->GetUUIDMap()->InsertCachedEntry(
      ctx_, globalstate::NewUUIDEntryWithOpts(kDB, "f", "f", uuid, UUIDOf(dst_, kDB, "f"), {}));
  follower->Stats->AddCollectionStats(
      statistics::NewCollectionStats(QuickRetries(), "b", 600, 6, uuid, 1, 0, 0, 0, 0));
  ASSERT_NO_FATAL_FAILURE(UseHolder(follower.get(), "b", {"b", "coordinator"}));

  Persisted(uuid, "f", 1, 3, "b", pt::PartitionPhaseNotStarted);
  // The second partition appears while the follower is handing over the first.
  std::atomic<int> triggers{0};
  ctx_.EnableCallbackFailpoint("StreamPartitionFailpoint", [&](quarrogo::failpoints::Failpoint&) {
    if (triggers.fetch_add(1) == 0) Persisted(uuid, "f", 3, 6, "b", pt::PartitionPhaseNotStarted);
  });

  std::atomic<bool> ended{false};
  LabeledError result;
  std::thread run([&] {
    result = follower->runCollectionCopy(ctx_);
    ended.store(true);
  });
  // Both partitions get copied while the flag is still unset.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_done = [&] {
    const std::vector<PartitionPtr> parts = Stored(uuid);
    return parts.size() == 2 && parts[0]->GetPhase() == pt::PartitionPhaseDone &&
           parts[1]->GetPhase() == pt::PartitionPhaseDone;
  };
  while (!all_done() && std::chrono::steady_clock::now() < deadline && !ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(all_done());
  EXPECT_FALSE(ended.load());

  ASSERT_FALSE(td_->GetSyncedMetaData()->CallWithWriteDataAndPersist(
      ctx_, syncedmetadata::UpdateGlobalState, td_->GetDstClient(), td_->Retryer(),
      [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
        gs->PartitionInitializationFinished = true;
        return LabeledError();
      }));
  run.join();
  ctx_.DisableFailpoint("StreamPartitionFailpoint");
  ASSERT_FALSE(result) << result.Message();
  EXPECT_EQ(DocsOf(src_, "f"), DocsOf(dst_, "f"));
  EXPECT_EQ(1u, lines_->WithMessage(CompletedLine(2, 2)).size());
  EXPECT_TRUE(lines_->WithMessage("Finished initializing partitions for all collections").empty());
  follower->DisconnectSrcClients(ctx_);
  follower->DisconnectDstClients(ctx_);
}

}  // namespace collection_copy_phase_test
}  // namespace tandry
