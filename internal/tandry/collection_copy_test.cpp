// The partition copier against two in-process test clusters (a three-member replica-set source
// and a one-member destination): fresh and restarted partitions with their clean-up, dropped and
// renamed collections, failures after buffers were handed over, the natural-order copy with
// recreation, and the natural-order statistics. After a copy the destination range equals the
// source's, document for document.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "quarro-go/bsonext/render.h"

namespace tandry {
namespace collection_copy_test {

namespace bson = quarro::bson;
namespace gs = globalstate;
namespace pt = partitions;
namespace tc = testcluster;
using bson::D;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;
using coordinator_fixture::QuickRetries;
using quarrogo::uuid::UUID;

constexpr const char* kDB = "db";
constexpr const char* kColl = "c";

bson::A Docs(std::initializer_list<int> ids, const std::string& tag = "v") {
  bson::A out;
  for (int id : ids) out.push_back(D{{"_id", int32_t{id}}, {"tag", tag}});
  return out;
}

class PartitionCopier : public CoordinatorTest {
 protected:
  void SetUp() override {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(3);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    src_.cluster = std::move(*c);
    const std::vector<std::string> hosts = src_.cluster->MemberAddresses();
    src_.uri = "quarrodb://" + hosts[0] + "," + hosts[1] + "," + hosts[2] + "/?replicaSet=rs";
    src_.raw_port = src_.cluster->member_port(0);
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_, false));
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    LabeledError err = td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri,
                                                              dst_.uri, "coordinator");
    ASSERT_FALSE(err) << err.Message();
    td_->SetUUIDMap(std::make_shared<gs::GlobalUUIDMap>(QuickRetries()));
    td_->SetSyncedMetaData(Holder("coordinator", resumedata::phase::CollectionCopy,
                                  std::make_shared<gs::GlobalState>()));
  }

  // The documents of db.coll on the side, in `_id` order, as debug text.
  static std::vector<std::string> DocsOf(const coordinator_fixture::Side& s,
                                         const std::string& coll,
                                         std::optional<std::pair<int, int>> range = std::nullopt) {
    D filter;
    if (range) {
      filter = D{{"_id", D{{"$gte", int32_t{range->first}}, {"$lte", int32_t{range->second}}}}};
    }
    tc::Document reply =
        Run(s, kDB,
            D{{"find", coll}, {"filter", filter}, {"sort", D{{"_id", 1}}}, {"batchSize", 100000}});
    std::vector<std::string> out;
    const tc::Value* cursor = reply.Get("cursor");
    if (cursor == nullptr) return out;
    for (const tc::Value* d : cursor->doc.Get("firstBatch")->Items()) {
      out.push_back(tc::ToDebugString(*d));
    }
    return out;
  }

  // db.c on both sides with the given documents, its UUID map entry and statistics record.
  void SetUpCollection(const bson::A& src_docs, const bson::A& dst_docs, bool capped = false) {
    D create{{"create", kColl}};
    if (capped) {
      create.push_back({"capped", true});
      create.push_back({"size", int64_t{1 << 20}});
    }
    Run(src_, kDB, create);
    Run(dst_, kDB, create);
    if (!src_docs.empty()) Run(src_, kDB, D{{"insert", kColl}, {"documents", src_docs}});
    if (!dst_docs.empty()) Run(dst_, kDB, D{{"insert", kColl}, {"documents", dst_docs}});
    src_uuid_ = UUIDOf(src_, kDB, kColl);
    dst_uuid_ = UUIDOf(dst_, kDB, kColl);
    ASSERT_TRUE(td_->GetUUIDMap()->InsertCachedEntry(
        ctx_, gs::NewUUIDEntryWithOpts(kDB, kColl, kColl, src_uuid_, dst_uuid_, {})));
    td_->Stats->AddCollectionStats(statistics::NewCollectionStats(
        QuickRetries(), "coordinator", 1000, 10, src_uuid_, 1, 0, 0, 0, 0));
  }

  template <class L, class U>
  PartitionPtr Partition(const L& lower, const U& upper, std::string_view phase,
                         bool capped = false, bool natural = false) {
    const bson::RawValue lo = quarrogo::bsonext::ConvertToRawValue(lower);
    const bson::RawValue up = quarrogo::bsonext::ConvertToRawValue(upper);
    pt::NewPartitionArgs a;
    a.SourceUUID = src_uuid_;
    a.TandryID = "coordinator";
    a.Lower = &lo;
    a.NS = {kDB, kColl};
    a.Phase = std::string(phase);
    a.Upper = &up;
    a.IsCapped = capped;
    a.CopyInNaturalOrder = natural;
    a.ChangeStreamStartAtTs = bson::Timestamp{1, 1};
    a.PartitionSizeInBytes = 100;
    return pt::NewPartition(ctx_, a);
  }

  // Runs one copier over parts (the queue closed after the last) under ctx (ctx_ when null); its
  // result.
  LabeledError Copy(const std::vector<PartitionPtr>& parts, const tdcontext::C* ctx = nullptr) {
    PartitionQueue queue(0);
    std::atomic<int32_t> completed{0};
    auto [send_ctx, stop_sending] = base::WithCancel(base::Context());
    LabeledError result;
    std::thread copier([&] {
      result = td_->runPartitionCopier(ctx != nullptr ? *ctx : ctx_, queue, completed, {});
      stop_sending();  // a copier that failed takes no more
    });
    for (const PartitionPtr& p : parts) {
      if (queue.Send(send_ctx, p)) break;
    }
    queue.Close();
    copier.join();
    completed_ = completed.load();
    return result;
  }

  // The open cursors on every source member.
  size_t OpenSourceCursors() {
    size_t n = 0;
    for (size_t i = 0; i < src_.cluster->member_count(); ++i) {
      n += src_.cluster->member(i)->StateForTest().cursors.OpenCountForTest();
    }
    return n;
  }

  // failCommand on the source primary for the next `times` runs of command.
  void FailSource(const std::string& command, int code, int times = 1) {
    Run(src_, "admin",
        D{{"configureFailPoint", "failCommand"},
          {"mode", D{{"times", int32_t{times}}}},
          {"data", D{{"failCommands", bson::A{command}}, {"errorCode", int32_t{code}}}}});
  }

  // failCommand on the source primary holding the next getMore for an hour: it stays on its way
  // until the client gives it up.
  void HoldSourceGetMore() {
    Run(src_, "admin",
        D{{"configureFailPoint", "failCommand"},
          {"mode", D{{"times", int32_t{1}}}},
          {"data", D{{"failCommands", bson::A{"getMore"}},
                     {"blockConnection", true},
                     {"blockTimeMS", int32_t{3600 * 1000}}}}});
  }
  void ClearSourceFailCommand() {
    Run(src_, "admin", D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }

  // The lines with message logged since the last Mark.
  size_t Logged(const std::string& message) const {
    const size_t all = lines_->WithMessage(message).size();
    auto it = marks_.find(message);
    return it == marks_.end() ? all : all - it->second;
  }
  // Starts counting messages afresh (a table's next case).
  void Mark(std::initializer_list<std::string> messages) {
    for (const std::string& m : messages) marks_[m] = lines_->WithMessage(m).size();
  }
  std::vector<coordinator_fixture::Json> LinesSinceMark(const std::string& message) const {
    std::vector<coordinator_fixture::Json> all = lines_->WithMessage(message);
    auto it = marks_.find(message);
    if (it != marks_.end()) all.erase(all.begin(), all.begin() + static_cast<long>(it->second));
    return all;
  }
  std::map<std::string, size_t> marks_;

  UUID src_uuid_{};
  UUID dst_uuid_{};
  int32_t completed_ = 0;
};

// A partition found in progress was partly copied by an earlier run: [lower, upper) is deleted on
// the destination before the range is read again (the upper bound's document stays and its
// re-insert is an ignored duplicate); a capped partition (the whole collection) and one with
// equal bounds delete nothing. A fresh partition takes a new start time and deletes nothing.
TEST_F(PartitionCopier, PreparesFreshAndRestartedPartitions) {
  struct Case {
    std::string name;
    std::string_view phase;
    int lower, upper;
    bool capped;
    bool deletes;
    // The destination keeps its document 5, which the source no longer holds.
    bool keeps_5;
  };
  const std::vector<Case> cases = {
      {"restarted, distinct bounds", pt::PartitionPhaseInProgress, 3, 7, false, true, false},
      {"restarted, capped (one partition)", pt::PartitionPhaseInProgress, 1, 9, true, false, true},
      {"restarted, equal bounds", pt::PartitionPhaseInProgress, 4, 4, false, false, false},
      {"not started", pt::PartitionPhaseNotStarted, 3, 7, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark({"deleting partial partition"});
    Run(src_, kDB, D{{"drop", kColl}}, false);
    Run(dst_, kDB, D{{"drop", kColl}}, false);
    td_->SetUUIDMap(std::make_shared<gs::GlobalUUIDMap>(QuickRetries()));
    // The source lost document 5 since the earlier run copied 3 to 7; 7 is identical on both.
    ASSERT_NO_FATAL_FAILURE(
        SetUpCollection(Docs({1, 2, 3, 4, 6, 7, 8, 9}), Docs({3, 4, 5, 6, 7}), c.capped));
    PartitionPtr p = Partition(int32_t{c.lower}, int32_t{c.upper}, c.phase, c.capped);
    const bson::Timestamp started = p->GetStartedAtTs();

    LabeledError err = Copy({p});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(1, completed_);
    EXPECT_EQ(pt::PartitionPhaseDone, p->GetPhase());
    ASSERT_TRUE(p->GetFinishedAtTs().IsSome());
    EXPECT_EQ(c.phase == pt::PartitionPhaseInProgress, p->GetStartedAtTs() == started);
    EXPECT_EQ(c.deletes ? 1u : 0u, Logged("deleting partial partition"));

    // The range on the destination: the source's documents plus what was not deleted.
    std::vector<std::string> expected = DocsOf(src_, kColl, std::pair{c.lower, c.upper});
    std::vector<std::string> got = DocsOf(dst_, kColl, std::pair{c.lower, c.upper});
    if (c.keeps_5) {
      ASSERT_EQ(expected.size() + 1, got.size());
      std::erase_if(got, [](const std::string& d) { return d.find("5") != std::string::npos; });
    }
    EXPECT_EQ(expected, got);
    // Every count is this run's own: the range's documents, read once.
    EXPECT_EQ(static_cast<int64_t>(expected.size()), p->GetCopiedDocCount());
    EXPECT_EQ(p->GetCopiedByteCount(), p->GetTotalByteCount());
    EXPECT_EQ(0u, OpenSourceCursors());
  }
}

TEST_F(PartitionCopier, PersistsTheDonePartition) {
  ASSERT_NO_FATAL_FAILURE(SetUpCollection(Docs({1, 2, 3}), {}));
  PartitionPtr p = Partition(int32_t{1}, int32_t{3}, pt::PartitionPhaseNotStarted);
  ASSERT_FALSE(Copy({p}));
  tc::Document reply = Run(dst_, "__qdb_internal_tandry", D{{"find", "partitions"}});
  std::vector<const tc::Value*> stored = reply.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ("done", stored[0]->doc.Get("partitionPhase")->str);
  EXPECT_EQ(3, stored[0]->doc.Get("docCount")->num);
  EXPECT_EQ(DocsOf(src_, kColl), DocsOf(dst_, kColl));
}

// A collection dropped before the copier reached it (its entry lost its names) or one without a
// statistics record.
TEST_F(PartitionCopier, DroppedCollectionsAndMissingStatistics) {
  ASSERT_NO_FATAL_FAILURE(SetUpCollection(Docs({1, 2, 3}), {}));
  td_->GetUUIDMap()->UpdateCachedSrcCollName(ctx_, src_uuid_, "");
  PartitionPtr dropped = Partition(int32_t{1}, int32_t{3}, pt::PartitionPhaseNotStarted);
  ASSERT_FALSE(Copy({dropped}));
  EXPECT_EQ(1u, Logged("Skipping partition copy for dropped collection."));
  EXPECT_EQ(pt::PartitionPhaseDone, dropped->GetPhase());
  EXPECT_TRUE(dropped->GetFinishedAtTs().IsSome());
  EXPECT_TRUE(DocsOf(dst_, kColl).empty());

  const UUID unknown = UUID::New();
  PartitionPtr orphan = Partition(int32_t{1}, int32_t{3}, pt::PartitionPhaseNotStarted);
  auto doc = orphan->ToDocument();
  doc.Key.SourceUUID = unknown;
  LabeledError err = Copy({pt::Partition::FromDocument(doc)});
  ASSERT_TRUE(err);
  EXPECT_EQ("could not find collection statistics for collection with UUID " + unknown.String(),
            err.Message());
}

// The source collection renamed or dropped between two read attempts: the retry engine follows
// the new name (and the UUID map takes it), or finds the collection gone and ends with success.
// The failed attempt had handed buffers over; the next one deletes the range first and counts
// from zero, and the failed attempt's cursor does not stay open on the source.
TEST_F(PartitionCopier, ReadsAgainAfterAFailureFollowingRenamesAndDrops) {
  struct Case {
    std::string name;
    std::function<void()> between_attempts;
    std::string src_name_after;
    size_t deletes;  // a rename repeats the attempt once more, each attempt deleting first
  };
  const std::vector<Case> cases = {
      {"no change", [] {}, kColl, 1},
      {"renamed",
       [&] {
         Run(src_, "admin", D{{"renameCollection", "db.c"}, {"to", "db.renamed"}});
       },
       "renamed", 2},
      {"dropped",
       [&] {
         Run(src_, kDB, D{{"drop", kColl}});
       },
       "", 1},
  };
  hidden_->PartitionCursorBatchSize = 2;
  hidden_->DocBufferMaxNumDocs = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark({"deleting partial partition",
          "Copier skipping copying partition for collection c which has been dropped"});
    for (const char* coll : {"c", "renamed"}) {
      Run(src_, kDB, D{{"drop", coll}}, false);
      Run(dst_, kDB, D{{"drop", coll}}, false);
    }
    td_->SetUUIDMap(std::make_shared<gs::GlobalUUIDMap>(QuickRetries()));
    ASSERT_NO_FATAL_FAILURE(SetUpCollection(Docs({1, 2, 3, 4, 5, 6}), {}));
    const std::vector<std::string> source = DocsOf(src_, kColl);
    int retries = 0;
    retry::Settings s = QuickRetries();
    s.OnRetry = [&](const LabeledError&) {
      if (retries++ == 0) c.between_attempts();
    };
    td_->SetRetrySettings(s);
    // The first getMore fails after the first batch of two went to the inserters.
    FailSource("getMore", 11601);

    PartitionPtr p = Partition(int32_t{1}, int32_t{6}, pt::PartitionPhaseNotStarted);
    LabeledError err = Copy({p});
    td_->SetRetrySettings(QuickRetries());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(pt::PartitionPhaseDone, p->GetPhase());
    EXPECT_EQ(0u, OpenSourceCursors());
    EXPECT_EQ(c.deletes, Logged("deleting partial partition"));
    const gs::UUIDEntry* entry = td_->GetUUIDMap()->GetCachedEntry(src_uuid_);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(c.src_name_after, entry->SrcCollName);
    if (c.src_name_after.empty()) {
      EXPECT_EQ(1u, Logged("Copier skipping copying partition for collection c which has been "
                           "dropped"));
      continue;
    }
    EXPECT_EQ(6, p->GetCopiedDocCount());
    EXPECT_EQ(source, DocsOf(dst_, kColl));
  }
}

// The source is read a batch ahead of the inserts. Whichever side stops first stops the other:
// the copy ends with that side's error, promptly even while a getMore is held on the source, the
// partition is not done, and its cursor does not stay open on the source. Each insert holds one
// document and each getMore brings two, so inserts and round trips are in flight together.
TEST_F(PartitionCopier, EitherSideStopsTheOtherAndTheCursorIsKilled) {
  enum class Stop {
    kReadFailsDuringAnInsert,    // a getMore fails while an insert is held
    kInsertFailsDuringAGetMore,  // an insert fails while the next getMore is held
    kCancelDuringAGetMore,       // the copy is cancelled while a getMore is held
    kCancelWithTheQueuesFull,    // cancelled while the inserts are held and every buffer is out
  };
  struct Case {
    std::string name;
    Stop stop;
    std::string error;  // a part of the copy's error
  };
  const std::vector<Case> cases = {
      {"read fails during an insert", Stop::kReadFailsDuringAnInsert,
       "failed to iterate partition cursor"},
      {"insert fails during a getMore", Stop::kInsertFailsDuringAGetMore, "insert refused"},
      {"cancelled during a getMore", Stop::kCancelDuringAGetMore, "context canceled"},
      {"cancelled with the queues full", Stop::kCancelWithTheQueuesFull, "context canceled"},
  };
  constexpr char kInsertPoint[] = "BulkInserterFailpoint";
  hidden_->PartitionCursorBatchSize = 2;
  hidden_->DocBufferMaxNumDocs = 1;
  hidden_->NumDocBuffersPerInserter = 2;
  td_->LoadSettings->NumInsertersPerPartition = 2;  // four buffers
  bson::A docs;
  for (int32_t id = 1; id <= 40; ++id)
    docs.push_back(D{{"_id", id}, {"pad", std::string(100, 'x')}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(src_, kDB, D{{"drop", kColl}}, false);
    Run(dst_, kDB, D{{"drop", kColl}}, false);
    td_->SetUUIDMap(std::make_shared<gs::GlobalUUIDMap>(QuickRetries()));
    ASSERT_NO_FATAL_FAILURE(SetUpCollection(docs, {}));
    PartitionPtr p = Partition(int32_t{1}, int32_t{40}, pt::PartitionPhaseNotStarted);
    auto [cctx, cancel] = ctx_.WithCancel();
    std::atomic<bool> first{true};
    switch (c.stop) {
      case Stop::kReadFailsDuringAnInsert:
        FailSource("getMore", 2);  // not transient: the read is not attempted again
        // The first insert goes on only once the failed read has killed its cursor.
        ctx_.EnableCallbackFailpoint(kInsertPoint, [&](quarrogo::failpoints::Failpoint&) {
          if (!first.exchange(false)) return;
          while (OpenSourceCursors() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        break;
      case Stop::kInsertFailsDuringAGetMore:
        HoldSourceGetMore();
        ctx_.EnableFailpoint(kInsertPoint, nullptr, false, base::New("insert refused"));
        break;
      case Stop::kCancelDuringAGetMore:
        HoldSourceGetMore();
        ctx_.EnableCallbackFailpoint(
            kInsertPoint, [&](quarrogo::failpoints::Failpoint&) { cancel(base::New("stop")); });
        break;
      case Stop::kCancelWithTheQueuesFull:
        // Every insert is held until the cancellation. The first one cancels once three of the
        // four buffers were handed over: with the last one the copy waits for a free buffer, and
        // the reader, a batch ahead, for room in its queue.
        ctx_.EnableCallbackFailpoint(kInsertPoint, [&](quarrogo::failpoints::Failpoint&) {
          if (first.exchange(false)) {
            while (p->GetCopiedDocCount() < 3) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            cancel(base::New("stop"));
          }
          cctx.Wait();
        });
        break;
    }

    LabeledError err = Copy({p}, &cctx);
    ctx_.DisableFailpoint(kInsertPoint);
    ClearSourceFailCommand();
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos, err.Message().find(c.error)) << err.Message();
    EXPECT_EQ(0, completed_);
    EXPECT_EQ(pt::PartitionPhaseInProgress, p->GetPhase());
    EXPECT_EQ(0u, OpenSourceCursors());
  }
}

TEST_F(PartitionCopier, AWaitingCopierEndsWithItsContext) {
  PartitionQueue queue(0);
  std::atomic<int32_t> completed{0};
  auto [c, cancel] = ctx_.WithCancel();
  cancel(base::New("pause"));
  LabeledError err = td_->runPartitionCopier(c, queue, completed, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("context canceled")) << err.Message();
  std::vector<coordinator_fixture::Json> exits = lines_->WithMessage("Partition copier exiting.");
  ASSERT_EQ(1u, exits.size());
  EXPECT_TRUE(exits[0].contains("handledError"));
}

// Natural order with recreation: the first attempt fails, the hook recreates the destination
// collection and a fresh buffer service runs the second attempt; or the hook finds the source
// dropped and the next attempt ends at once.
TEST_F(PartitionCopier, NaturalOrderRecreatesTheDestinationBeforeARetry) {
  struct Case {
    std::string name;
    bool source_dropped;
  };
  hidden_->DropDstCollInNaturalOrderPartitionCopyRetry = true;
  hidden_->PartitionCursorBatchSize = 2;
  for (const Case& c : std::vector<Case>{{"second attempt copies", false},
                                         {"source dropped before the retry", true}}) {
    SCOPED_TRACE(c.name);
    Mark({"Copier skipping copying partition for dropped collection",
          "Completed partition copy in natural order"});
    Run(src_, kDB, D{{"drop", kColl}}, false);
    Run(dst_, kDB, D{{"drop", kColl}}, false);
    td_->SetUUIDMap(std::make_shared<gs::GlobalUUIDMap>(QuickRetries()));
    td_->Stats = std::make_shared<statistics::Stats>(QuickRetries());
    ASSERT_NO_FATAL_FAILURE(SetUpCollection(Docs({5, 1, 4, 2, 3}), Docs({9}, "stale")));
    int recreated = 0;
    td_->RecreateDstCollHook = [&](const tdcontext::C& hctx, bson::Timestamp,
                                   const gs::UUIDEntry& e) -> std::pair<bool, LabeledError> {
      ++recreated;
      if (c.source_dropped) return {true, nullptr};
      Run(dst_, kDB, D{{"drop", e.DstCollName}});
      Run(dst_, kDB, D{{"create", e.DstCollName}});
      td_->GetUUIDMap()->UpdateCachedDstUUID(hctx, e.SrcUUID, UUIDOf(dst_, kDB, e.DstCollName));
      return {false, nullptr};
    };
    FailSource("getMore", 11601);
    PartitionPtr p =
        Partition(bson::MinKey{}, bson::MaxKey{}, pt::PartitionPhaseNotStarted, false, true);
    LabeledError err = Copy({p});
    td_->RecreateDstCollHook = nullptr;
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(1, recreated);
    EXPECT_EQ(pt::PartitionPhaseDone, p->GetPhase());
    EXPECT_EQ(0u, OpenSourceCursors());
    if (c.source_dropped) {
      EXPECT_EQ(1u, Logged("Copier skipping copying partition for dropped collection"));
      EXPECT_EQ(0, td_->Stats->TotalCollectionCountCopiedInNaturalOrder.load());
      continue;
    }
    std::vector<coordinator_fixture::Json> done =
        LinesSinceMark("Completed partition copy in natural order");
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(1, done[0]["retries"]);
    EXPECT_EQ(1, td_->Stats->TotalCollectionCountCopiedInNaturalOrder.load());
    EXPECT_EQ(1, td_->Stats->TotalPartitionCopyInNaturalOrderRetries.load());
    // The stale document went with the first destination collection; the rest is the source's.
    EXPECT_EQ(DocsOf(src_, kColl), DocsOf(dst_, kColl));
    EXPECT_EQ(5, p->GetCopiedDocCount());
  }
}

TEST(NaturalOrderStatistics, AMinimumOfZeroMeansNoneYet) {
  auto lines = std::make_shared<coordinator_fixture::LinesWriter>();
  tdcontext::C ctx =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(lines, eventlog::InfoLevel),
                     std::make_shared<hiddenflags::HiddenFlagValues>());
  tdoptions::Options o;
  o.DisableTelemetry = true;
  o.Verbosity = "INFO";
  o.LogPath = (std::filesystem::temp_directory_path() / "tandry_natural_stats_test").string();
  auto [td, tctx, err] = NewTandry(ctx, o);
  ASSERT_FALSE(err) << err.Message();
  auto sized = [&](int64_t bytes) {
    const bson::RawValue lo = quarrogo::bsonext::ConvertToRawValue(bson::MinKey{});
    const bson::RawValue up = quarrogo::bsonext::ConvertToRawValue(bson::MaxKey{});
    pt::NewPartitionArgs a;
    a.SourceUUID = UUID::New();
    a.Lower = &lo;
    a.Upper = &up;
    a.NS = {kDB, kColl};
    a.PartitionSizeInBytes = bytes;
    return pt::NewPartition(tctx, a);
  };
  td->addStatsForPartitionCopyInNaturalOrder(*sized(0), 0, 0);
  td->addStatsForPartitionCopyInNaturalOrder(*sized(800), 7, 2);
  td->addStatsForPartitionCopyInNaturalOrder(*sized(500), 3, 0);
  statistics::Stats& s = *td->Stats;
  EXPECT_EQ(3, s.TotalCollectionCountCopiedInNaturalOrder.load());
  EXPECT_EQ(1300, s.TotalCollectionSizeCopiedInNaturalOrder.load());
  EXPECT_EQ(10, s.TotalPartitionCopyInNaturalOrderDurationSec.load());
  EXPECT_EQ(2, s.TotalPartitionCopyInNaturalOrderRetries.load());
  base::ReaderLock lock(s.NaturalOrderStatsLock);
  EXPECT_EQ(500, s.MinCollectionSizeCopiedInNaturalOrder);
  EXPECT_EQ(800, s.MaxCollectionSizeCopiedInNaturalOrder);
  EXPECT_EQ(3, s.MinPartitionCopyInNaturalOrderDurationSec);
  EXPECT_EQ(7, s.MaxPartitionCopyInNaturalOrderDurationSec);
}

}  // namespace collection_copy_test
}  // namespace tandry
