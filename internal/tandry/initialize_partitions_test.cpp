// Partition creation against two in-process test clusters: the shapes one collection is cut into
// (single partitions for capped, natural-order and small collections, sampled ranges owned in
// turn, nothing for empty and dropped ones), re-runs that meet earlier partitions, the whole
// initializer run with its summaries and flag, and the two counts over partitions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/collection_copy_phase_fixture_for_test.h"
#include "internal/tandry/initialize_partitions.h"
#include "quarro-driver/quarro/errors.h"

namespace tandry {
namespace initialize_partitions_test {

namespace bson = quarro::bson;
namespace pt = partitions;
using collection_copy_phase_fixture::kDB;
using collection_copy_phase_fixture::PhaseTest;
using coordinator_fixture::QuickRetries;
using quarrogo::uuid::UUID;

std::vector<int> Ids(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class PartitionCollectionTest : public PhaseTest {};

// One collection's partitions by its kind. With a partition size of 1 byte every `_id` strictly
// between the lowest and highest is sampled, so the sampled cases are exact; owners go round the
// instance list from position 0.
TEST_F(PartitionCollectionTest, ShapesByKind) {
  struct Case {
    std::string name;
    std::vector<int> ids;
    bool capped = false;
    bool natural = false;
    // 0: the collection's own size (equal to the partition size); else this many bytes.
    int64_t partition_size = 1;
    std::vector<std::string> owners = {"a", "b", "c"};
    std::vector<std::string> want;  // "lower-upper@owner" ("a" for a single partition)
    std::string reason;             // the single partition's reason, if one
  };
  const std::vector<Case> cases = {
      {"capped of any size", Ids(1, 6), true, false, 1, {"a"}, {"min-max@a"}, "Capped collection."},
      {"natural order",
       Ids(1, 6),
       false,
       true,
       1,
       {"a"},
       {"min-max@a"},
       "Selected for natural order collection reads."},
      {"size equal to the partition size",
       Ids(1, 6),
       false,
       false,
       0,
       {"a"},
       {"min-max@a"},
       "Small collection."},
      {"three sampled partitions owned in turn",
       Ids(1, 4),
       false,
       false,
       1,
       {"a", "b", "c"},
       {"1-2@a", "2-3@b", "3-4@c"},
       ""},
      {"owners wrap around the list",
       Ids(1, 5),
       false,
       false,
       1,
       {"a", "b", "c"},
       {"1-2@a", "2-3@b", "3-4@c", "4-5@a"},
       ""},
      {"nothing sampled between the bounds", Ids(1, 2), false, false, 1, {"a", "b"}, {"1-2@a"}, ""},
      {"empty collection", {}, false, false, 1, {"a"}, {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string coll = "c" + std::to_string(n++);
    const UUID uuid = AddCollection(coll, c.ids, c.capped);
    int64_t size = c.partition_size;
    if (size == 0) {
      auto [stats, err] =
          util::collstats::CollectionStorageStats(ctx_, QuickRetries(),
                                                  {.StartAt = std::nullopt,
                                                   .DB = td_->GetSrcClient()->UnsafeDatabase(kDB),
                                                   .CollName = coll,
                                                   .CollUUID = uuid});
      ASSERT_FALSE(err);
      size = stats.StorageSizeBytes;
    }
    hidden_->PartitionSizeInBytes = static_cast<int>(size);
    const size_t reasons =
        lines_
            ->WithMessage(
                "Creating a single partition for whole collection with lower _id bound "
                "{\"$minKey\":1} and upper _id bound {\"$maxKey\":1}.")
            .size();

    auto [result, err] = PartitionCollection(ctx_, Args(uuid, c.owners, c.natural));
    ASSERT_FALSE(err) << err.Message();
    const std::vector<PartitionPtr> got = Stored(uuid);
    EXPECT_EQ(c.want, Shapes(got));
    EXPECT_EQ(static_cast<int64_t>(c.ids.size()), result.StorageStats.DocumentCount);
    EXPECT_EQ(c.reason.empty() && !c.ids.empty(), !result.SamplingCommandsForTesting.empty());
    if (!c.reason.empty()) {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(c.capped, got[0]->IsCapped);
      EXPECT_EQ(c.natural, got[0]->CopyInNaturalOrder);
      EXPECT_EQ(result.StorageStats.StorageSizeBytes, got[0]->GetTotalByteCount());
      auto lines = lines_->WithMessage(
          "Creating a single partition for whole collection with lower _id bound "
          "{\"$minKey\":1} and upper _id bound {\"$maxKey\":1}.");
      ASSERT_EQ(reasons + 1, lines.size());
      EXPECT_EQ(c.reason, lines.back().value("reason", std::string()));
    }
    for (const PartitionPtr& p : got) {
      EXPECT_EQ(pt::PartitionPhaseNotStarted, p->GetPhase());
      EXPECT_EQ(start_at_, p->GetStartedAtTs());
    }
  }
}

// A collection gone from the source, or one without documents, gets no partition and all-zero
// statistics.
TEST_F(PartitionCollectionTest, DroppedCollectionGetsNothing) {
  const UUID uuid = AddCollection("gone", Ids(1, 3));
  Run(src_, kDB, bson::D{{"drop", "gone"}});
  auto [result, err] = PartitionCollection(ctx_, Args(uuid));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Stored(uuid).empty());
  EXPECT_EQ(util::collstats::StorageStats{}, result.StorageStats);
}

// Sampling interrupted after three of five partitions resumes above the third's upper bound: the
// three stay as they were (the first is already copied) and the owners start again at position 0.
TEST_F(PartitionCollectionTest, ResumesAboveTheHighestPersistedBound) {
  const UUID uuid = AddCollection("c", Ids(1, 6));
  hidden_->PartitionSizeInBytes = 1;
  Persisted(uuid, "c", 1, 2, "a", pt::PartitionPhaseDone);
  Persisted(uuid, "c", 2, 3, "b", pt::PartitionPhaseNotStarted);
  Persisted(uuid, "c", 3, 4, "c", pt::PartitionPhaseNotStarted);

  auto [result, err] = PartitionCollection(ctx_, Args(uuid, {"a", "b", "c"}));
  ASSERT_FALSE(err) << err.Message();
  const std::vector<PartitionPtr> got = Stored(uuid);
  EXPECT_EQ((std::vector<std::string>{"1-2@a", "2-3@b", "3-4@c", "4-5@a", "5-6@b"}), Shapes(got));
  EXPECT_EQ(pt::PartitionPhaseDone, got[0]->GetPhase());
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Found persisted partition, sampling will resume from the "
                                  "upper bound of the last persisted partition.")
                    .size());
}

// A run stopped after the partition that reaches the highest `_id` was persisted, before the
// collection counted as initialized: the next run finds nothing left to sample and adds nothing.
// (A partition from the highest `_id` to itself would replace, as "not started", the one an
// earlier run may already have copied, after the streamer had counted it done.)
TEST_F(PartitionCollectionTest, ResumeAtTheHighestIDAddsNothing) {
  const UUID uuid = AddCollection("h", Ids(1, 4));
  hidden_->PartitionSizeInBytes = 1;
  Persisted(uuid, "h", 1, 2, "a", pt::PartitionPhaseDone);
  Persisted(uuid, "h", 2, 3, "b", pt::PartitionPhaseDone);
  Persisted(uuid, "h", 3, 4, "a", pt::PartitionPhaseNotStarted);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_FALSE(PartitionCollection(ctx_, Args(uuid, {"a", "b"})).second);
    const std::vector<PartitionPtr> got = Stored(uuid);
    EXPECT_EQ((std::vector<std::string>{"1-2@a", "2-3@b", "3-4@a"}), Shapes(got));
    for (const PartitionPtr& p : got) {
      if (run > 0) {
        EXPECT_EQ(pt::PartitionPhaseDone, p->GetPhase()) << p->String();
      }
      // The copy of what is left, before the next run.
      p->SetPhase(pt::PartitionPhaseDone);
      ASSERT_FALSE(p->Persist(ctx_, td_->Retryer(), *td_->GetDstClient()));
    }
  }
}

// A re-run meets the single partition of an earlier run, whatever made it single, and leaves it
// as it is: a small collection's "done" partition is neither replaced nor given a second owner.
TEST_F(PartitionCollectionTest, RerunLeavesTheSinglePartitionAlone) {
  struct Case {
    std::string name;
    bool capped;
    bool natural;
  };
  const std::vector<Case> cases = {
      {"capped", true, false}, {"natural order", false, true}, {"small", false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string coll = "r" + std::to_string(n++);
    const UUID uuid = AddCollection(coll, Ids(1, 3), c.capped);
    hidden_->PartitionSizeInBytes = 1 << 20;
    ASSERT_FALSE(PartitionCollection(ctx_, Args(uuid, {"a", "b"}, c.natural)).second);
    std::vector<PartitionPtr> first = Stored(uuid);
    ASSERT_EQ(1u, first.size());
    first[0]->SetPhase(pt::PartitionPhaseDone);
    ASSERT_FALSE(first[0]->Persist(ctx_, td_->Retryer(), *td_->GetDstClient()));

    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(PartitionCollection(ctx_, Args(uuid, {"a", "b"}, c.natural)).second);
    }
    const std::vector<PartitionPtr> again = Stored(uuid);
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(Shape(*first[0]), Shape(*again[0]));
    EXPECT_EQ(pt::PartitionPhaseDone, again[0]->GetPhase());
  }
}

// The lowest and highest `_id` come from two aggregates in one transaction of the named session,
// each with the `_id` index as hint and the collection UUID; an empty collection sends only the
// first.
class MinAndMaxIDs : public coordinator_fixture::CoordinatorTest {};

TEST_F(MinAndMaxIDs, TwoAggregatesInOneTransaction) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  Run(src_, kDB, bson::D{{"create", "full"}});
  Run(src_, kDB, bson::D{{"create", "empty"}});
  bson::A docs;
  for (int id : {7, 3, 9, 5}) docs.push_back(bson::D{{"_id", int32_t{id}}});
  Run(src_, kDB, bson::D{{"insert", "full"}, {"documents", docs}});
  auto [now, nerr] = td_->FetchSourceLastOpTimeForPartition(ctx_);
  ASSERT_FALSE(nerr) << nerr.Message();

  auto [ids, err] = getMinAndMaxIDs(ctx_, QuickRetries(), td_->GetSrcClient(), now, kDB, "full",
                                    UUIDOf(src_, kDB, "full"));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(3, ids->min.AsInt64());
  EXPECT_EQ(9, ids->max.AsInt64());
  std::vector<coordinator_fixture::Json> sent = Sent("aggregate");
  ASSERT_EQ(2u, sent.size());
  for (const auto& cmd : sent) {
    EXPECT_EQ("{\"_id\":{\"$numberInt\":\"1\"}}", cmd["hint"].dump());
    EXPECT_TRUE(cmd.contains("collectionUUID"));
    EXPECT_TRUE(cmd.contains("txnNumber"));
  }
  EXPECT_EQ(sent[0]["lsid"], sent[1]["lsid"]);
  EXPECT_EQ(sent[0]["txnNumber"], sent[1]["txnNumber"]);

  auto [none, eerr] = getMinAndMaxIDs(ctx_, QuickRetries(), td_->GetSrcClient(), now, kDB, "empty",
                                      UUIDOf(src_, kDB, "empty"));
  ASSERT_FALSE(eerr) << eerr.Message();
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(3u, Sent("aggregate").size());
}

class InitializeAllPartitions : public PhaseTest {};

// Twelve collections (one empty) and one dropped: one partition each for the eleven with
// documents, both others counted as empty, the summaries and the ten largest by size in order,
// and the flag persisted last.
TEST_F(InitializeAllPartitions, PartitionsEveryCollectionAndSetsTheFlag) {
  for (int i = 0; i < 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "c%02d", i);
    AddCollection(name, Ids(1, i), false, 16 + static_cast<size_t>(i) * 8);
  }
  AddCollection("gone", Ids(1, 2));
  Run(src_, kDB, bson::D{{"drop", "gone"}});

  LabeledError err = td_->initializeAllPartitions(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(11u, AllStored().size());
  EXPECT_EQ(2, td_->Stats->TotalEmptyCollections.load());

  auto stats = lines_->WithMessage("Collection & partition statistics");
  ASSERT_EQ(1u, stats.size());
  EXPECT_EQ(11, stats[0]["totalPartitions"]);
  EXPECT_EQ(11, stats[0]["numPartitionsForCurrentTandry"]);
  EXPECT_EQ(13, stats[0]["totalCollections"]);
  EXPECT_EQ(2, stats[0]["totalEmptyCollections"]);
  EXPECT_EQ(66, stats[0]["estimatedTotalDocuments"]);

  auto largest = lines_->WithMessage("");
  ASSERT_FALSE(largest.empty());
  const auto& list = largest.back()["largestCollections"];
  ASSERT_EQ(10u, list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "c%02d", static_cast<int>(11 - i));
    EXPECT_EQ(name, list[i]["collection"]);
  }

  // The persisted flag, seen by a fresh read of the global state.
  ASSERT_FALSE(td_->GetSyncedMetaData()->RestoreGlobalState(ctx_, "coordinator", QuickRetries(),
                                                            td_->GetDstClient()));
  bool finished = false;
  td_->GetSyncedMetaData()->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        finished = gs->PartitionInitializationFinished;
      });
  EXPECT_TRUE(finished);
}

// An error with server code 26 drops only its collection; any other error ends the run and
// leaves the flag unset.
TEST_F(InitializeAllPartitions, NamespaceNotFoundIsDroppedOtherErrorsStopTheRun) {
  AddCollection("a", Ids(1, 3));
  struct Case {
    std::string name;
    int32_t code;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"code 26", 26, false}, {"code 2", 2, true}}) {
    SCOPED_TRACE(c.name);
    auto e = std::make_shared<quarro::CommandError>();
    e->code = c.code;
    e->message = "injected";
    ctx_.EnableFailpoint("GetMinAndMaxIDsFailpoint", nullptr, false, base::Error(e));
    LabeledError err = td_->initializeAllPartitions(ctx_);
    ctx_.DisableFailpoint("GetMinAndMaxIDsFailpoint");
    EXPECT_EQ(c.fails, static_cast<bool>(err));
    if (err) {
      EXPECT_NE(std::string::npos, err.Message().find("failed to initialize partitions"));
    }
    ASSERT_FALSE(td_->GetSyncedMetaData()->RestoreGlobalState(ctx_, "coordinator", QuickRetries(),
                                                              td_->GetDstClient()));
    bool finished = false;
    td_->GetSyncedMetaData()->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          finished = gs->PartitionInitializationFinished;
        });
    EXPECT_EQ(!c.fails, finished);
    EXPECT_TRUE(AllStored().empty());
    if (!c.fails) {
      EXPECT_EQ(1, td_->Stats->TotalEmptyCollections.load());
    }
    // Start the next case from an unset flag.
    ASSERT_FALSE(td_->GetSyncedMetaData()->CallWithWriteDataAndPersist(
        ctx_, syncedmetadata::UpdateGlobalState, td_->GetDstClient(), td_->Retryer(),
        [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
          gs->PartitionInitializationFinished = false;
          return LabeledError();
        }));
  }
}

class PartitionCounts : public PhaseTest {};

TEST_F(PartitionCounts, AllAndThisInstance) {
  auto [all0, mine0, err0] = GetNumPartitions(ctx_, td_->GetDstClient(), QuickRetries(), "a");
  ASSERT_FALSE(err0) << err0.Message();
  EXPECT_EQ(0, all0);
  EXPECT_EQ(0, mine0);

  const UUID uuid = AddCollection("c", Ids(1, 3));
  Persisted(uuid, "c", 1, 2, "a", pt::PartitionPhaseNotStarted);
  Persisted(uuid, "c", 2, 3, "b", pt::PartitionPhaseNotStarted);
  Persisted(uuid, "c", 3, 4, "a", pt::PartitionPhaseDone);
  auto [all, mine, err] = GetNumPartitions(ctx_, td_->GetDstClient(), QuickRetries(), "a");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(3, all);
  EXPECT_EQ(2, mine);
  auto [all_c, mine_c, err_c] =
      GetNumPartitions(ctx_, td_->GetDstClient(), QuickRetries(), "nobody");
  ASSERT_FALSE(err_c);
  EXPECT_EQ(3, all_c);
  EXPECT_EQ(0, mine_c);
}

TEST_F(PartitionCounts, TotalAndCopiedCollections) {
  const UUID u = AddCollection("x", Ids(1, 2));
  const UUID v = AddCollection("y", Ids(1, 2));
  PartitionPtr x_done = Persisted(u, "x", 1, 2, "a", pt::PartitionPhaseDone);
  PartitionPtr x_busy = Persisted(u, "x", 2, 3, "a", pt::PartitionPhaseInProgress);
  PartitionPtr y_done = Persisted(v, "y", 1, 2, "a", pt::PartitionPhaseDone);
  struct Case {
    std::string name;
    std::vector<PartitionPtr> parts;
    std::pair<int, int> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {0, 0}},
      {"one namespace, one done and one in progress", {x_done, x_busy}, {1, 0}},
      {"two namespaces, one all done", {x_done, x_busy, y_done}, {2, 1}},
      {"all done", {x_done, y_done}, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, GetTotalAndCopiedColls(c.parts));
  }
}

}  // namespace initialize_partitions_test
}  // namespace tandry
