#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/hotdocs/hotdocs_fixture_for_test.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "shared/logger/user_data.h"

namespace tandry::hotdocs {
namespace refetch_test {

namespace bson = quarro::bson;
using testing::HotDocsFixture;
using testing::Json;
using testing::RawOf;

constexpr const char* kMeta = "__qdb_internal_tandry";

UUID TestUUIDFor(uint8_t seed) {
  UUID::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(seed * 16 + i);
  return UUID(b);
}

class HotDocRefetch : public HotDocsFixture {
 protected:
  // The refetch at the source's current time.
  LabeledError Refetch() {
    return states_->RefetchAndApplyHotDocs(ctx_, bson::Timestamp{1, 1}, uuid_map_);
  }
  // Every stored entry's applied flag, in _id order.
  std::vector<bool> AppliedFlags() {
    std::vector<bool> out;
    for (const Json& d : Docs(dst_, kMeta, "hotDocs")) out.push_back(d["applied"].get<bool>());
    return out;
  }
};

TEST_F(HotDocRefetch, NothingStoredWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  MapCollection();
  ASSERT_FALSE(Refetch());
  EXPECT_EQ(log_->WithMessage("No hot documents to refetch").size(), 1u);
  EXPECT_TRUE(Sent("update").empty());
  EXPECT_EQ(states_->Metrics.TotalDocuments.load(), 0);
}

// A document present on both sides is replaced, one deleted on the source is deleted, one missing
// on the destination is inserted; every entry ends applied.
TEST_F(HotDocRefetch, ReplacesDeletesAndInserts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID uuid = MapCollection();
  Insert(src_, "app", "c", {bson::D{{"_id", 1}, {"v", "new"}}, bson::D{{"_id", 3}, {"v", "$x"}}});
  Insert(dst_, "app", "c", {bson::D{{"_id", 1}, {"v", "old"}}, bson::D{{"_id", 2}, {"v", "gone"}}});
  ASSERT_NO_FATAL_FAILURE(PersistEntries(uuid, {int32_t{1}, int32_t{2}, int32_t{3}}));

  ASSERT_FALSE(Refetch());
  EXPECT_EQ(Docs(dst_, "app", "c"), Docs(src_, "app", "c"));
  EXPECT_EQ(AppliedFlags(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(states_->Metrics.TotalDocuments.load(), 3);
  EXPECT_EQ(states_->Metrics.DocsCopied.load(), 2);
  EXPECT_EQ(states_->Metrics.DocsDeleted.load(), 1);
  EXPECT_EQ(states_->Metrics.DocsSkipped.load(), 0);

  const std::vector<Json> finds = Sent("find");
  auto src_find =
      std::find_if(finds.begin(), finds.end(), [](const Json& f) { return f["find"] == "c"; });
  ASSERT_NE(src_find, finds.end());
  EXPECT_EQ((*src_find)["readConcern"]["level"], "majority");
  EXPECT_TRUE((*src_find)["readConcern"].contains("afterClusterTime"));
  EXPECT_TRUE(src_find->contains("collectionUUID"));

  std::vector<Json> updates = Sent("update");
  updates.erase(std::remove_if(updates.begin(), updates.end(),
                               [](const Json& u) { return u["update"] != "c"; }),
                updates.end());
  ASSERT_EQ(updates.size(), 2u);
  const Json& stmt = updates[0]["updates"][0];
  EXPECT_EQ(stmt["u"][0].begin().key(), "$replaceWith");
  EXPECT_TRUE(stmt["u"][0]["$replaceWith"].contains("$literal"));
  EXPECT_EQ(stmt["multi"], false);
  EXPECT_EQ(stmt["upsert"], true);
  EXPECT_EQ(updates[0]["bypassDocumentValidation"], true);
  EXPECT_EQ(updates[0]["bypassEmptyTsReplacement"], true);
  EXPECT_TRUE(updates[0].contains("collectionUUID"));
  const std::vector<Json> deletes = Sent("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["deletes"][0]["limit"], Json::parse(R"({"$numberInt":"0"})"));
  EXPECT_EQ(deletes[0]["deletes"][0]["q"], Json::parse(R"({"_id":{"$numberInt":"2"}})"));
  EXPECT_EQ(log_->StartingWith("Completed hot doc refetch in ").size(), 1u);
  EXPECT_EQ(log_->StartingWith("Applied hot doc cmd: ").size(), 3u);
}

// A sharded destination collection is written by its shard key and _id; one marked sharded
// without a sharding entry by _id alone.
TEST_F(HotDocRefetch, ShardedFilterComesFromTheDestinationEntry) {
  ASSERT_NO_FATAL_FAILURE(Start(/*dst_router=*/true));
  globalstate::NewUUIDEntryOpts sharded_opts;
  sharded_opts.Sharded = quarrogo::option::Some(true);
  const UUID sharded = MapCollection("s", sharded_opts);
  const UUID unsharded = MapCollection("u", sharded_opts);
  Run(dst_, "admin", bson::D{{"shardCollection", "app.s"}, {"key", bson::D{{"k", 1}}}});
  Insert(src_, "app", "s", {bson::D{{"_id", 1}, {"k", 7}}});
  Insert(src_, "app", "u", {bson::D{{"_id", 1}, {"k", 7}}});
  ASSERT_NO_FATAL_FAILURE(PersistEntries(sharded, {int32_t{1}}));
  ASSERT_NO_FATAL_FAILURE(PersistEntries(unsharded, {int32_t{1}}));

  ASSERT_FALSE(Refetch());
  for (const Json& u : Sent("update")) {
    if (u["update"] == "s") {
      EXPECT_EQ(u["updates"][0]["q"],
                Json::parse(R"({"k":{"$numberInt":"7"},"_id":{"$numberInt":"1"}})"));
    } else if (u["update"] == "u") {
      EXPECT_EQ(u["updates"][0]["q"], Json::parse(R"({"_id":{"$numberInt":"1"}})"));
    }
  }
  EXPECT_EQ(Docs(dst_, "app", "s").size(), 1u);
  EXPECT_EQ(Docs(dst_, "app", "u").size(), 1u);
  EXPECT_EQ(log_->StartingWith("Hot doc id: ").size(), 2u);
}

// Collections the map no longer knows, or that lost a name, and sources dropped since are
// skipped and counted; nothing is written for them. A renamed source is followed.
TEST_F(HotDocRefetch, SkipsWhatIsGoneAndFollowsRenames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID dropped = MapCollection("dropped");
  Run(src_, "app", bson::D{{"drop", "dropped"}});
  const UUID renamed = MapCollection("before");
  Insert(src_, "app", "before", {bson::D{{"_id", 1}, {"v", 1}}});
  Run(src_, "admin", bson::D{{"renameCollection", "app.before"}, {"to", "app.after"}});
  const UUID unknown = TestUUIDFor(9);
  const UUID nameless = MapCollection("nameless");
  uuid_map_->UpdateCachedDstCollName(ctx_, nameless, "");
  for (const UUID& u : {dropped, renamed, unknown, nameless}) {
    ASSERT_NO_FATAL_FAILURE(PersistEntries(u, {int32_t{1}}));
  }

  ASSERT_FALSE(Refetch());
  EXPECT_EQ(states_->Metrics.DocsSkipped.load(), 3);
  EXPECT_EQ(states_->Metrics.DocsCopied.load(), 1);
  EXPECT_EQ(Docs(dst_, "app", "before").size(), 1u);
  EXPECT_TRUE(Docs(dst_, "app", "dropped").empty());
  EXPECT_EQ(
      log_->WithMessage("Collection UUID not found in uuidmap. Skip refetching hot doc").size(),
      1u);
  EXPECT_EQ(
      log_->WithMessage("Collection seems to have been dropped. Skip refetching hot doc").size(),
      1u);
}

// The lookup run reads and warns; it writes nothing and moves no counter.
TEST_F(HotDocRefetch, LookupModeOnlyWarns) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID uuid = MapCollection();
  Insert(src_, "app", "c", {bson::D{{"_id", 1}}});
  ASSERT_NO_FATAL_FAILURE(PersistEntries(uuid, {int32_t{1}, int32_t{2}}));
  recorder_.Clear();

  auto [group, err] = states_->FlagNonExistentHotDocs(ctx_, bson::Timestamp{1, 1}, uuid_map_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(group.has_value());
  ASSERT_FALSE(group->Wait());
  const std::vector<Json> warned =
      log_->StartingWith("Ineffective hot doc id: no source document found for id ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["collection"], "c");
  EXPECT_TRUE(Sent("update").empty());
  EXPECT_TRUE(Sent("delete").empty());
  EXPECT_EQ(AppliedFlags(), (std::vector<bool>{false, false}));
  EXPECT_EQ(states_->Metrics.DocsCopied.load() + states_->Metrics.DocsDeleted.load() +
                states_->Metrics.DocsSkipped.load() + states_->Metrics.TotalDocuments.load(),
            0);
  EXPECT_EQ(log_->StartingWith("Completed hot doc refetch in ").size(), 1u);
}

// How many refetch routines run at once: each routine is held at its start until as many are
// running as the limit allows (or all that are left), so a limit too high shows as more at once.
TEST_F(HotDocRefetch, ConcurrencyFollowsTheNumberOfDocuments) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID uuid = MapCollection();
  struct Case {
    int n;
    int want;
  };
  int stored = 0;
  for (const Case& c : {Case{3, 3}, Case{4, 4}, Case{100, 4}, Case{101, 10}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(RefetchConcurrencyLimit(c.n), c.want);
    std::vector<bson::Value> ids;
    for (int i = stored; i < c.n; ++i) ids.emplace_back(int32_t{i});
    ASSERT_NO_FATAL_FAILURE(PersistEntries(uuid, ids));
    stored = c.n;

    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    int done = 0;
    int most = 0;
    states_->SetBeforeRefetchOneHotDocForTest([&](const HotDocKey&) {
      std::unique_lock lock(mu);
      ++active;
      most = std::max(most, active);
      cv.notify_all();
      // A wrong (lower) limit never fills the wave; the bound keeps that failure from hanging.
      cv.wait_for(lock, std::chrono::seconds(10),
                  [&] { return active >= std::min(c.want, c.n - done); });
      --active;
      ++done;
      cv.notify_all();
    });
    auto [group, err] = states_->FlagNonExistentHotDocs(ctx_, bson::Timestamp{1, 1}, uuid_map_);
    ASSERT_FALSE(err);
    ASSERT_TRUE(group.has_value());
    ASSERT_FALSE(group->Wait());
    states_->SetBeforeRefetchOneHotDocForTest(nullptr);
    EXPECT_EQ(most, c.want);
    EXPECT_EQ(done, c.n);
  }
}

// A refetch routine waiting for room in the queue ends with the cancellation cause.
TEST_F(HotDocRefetch, CancelWhileWaitingToQueue) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID uuid = MapCollection();
  std::vector<HotDocKey> keys;
  for (int32_t i = 0; i < 6; ++i) keys.push_back({.SrcCollUUID = uuid, .DocID = RawOf(i)});
  std::atomic<int> started{0};
  states_->SetBeforeRefetchOneHotDocForTest([&](const HotDocKey&) { started.fetch_add(1); });
  auto queue = std::make_shared<HotDocApplyMsgQueue>(kHotDocApplyQueueSize);
  auto cancelable = ctx_.WithCancel();
  LabeledError err;
  std::thread run([&] {
    err = states_->refetchHotDocs(
        cancelable.ctx, keys,
        {.uuidMap = uuid_map_, .refetchTs = {1, 1}, .msgCh = queue, .startTime = {}});
  });
  // Nobody takes messages: four fill the queue and the last two wait.
  while (queue->Len() < kHotDocApplyQueueSize || started.load() < 6) std::this_thread::yield();
  cancelable.cancel(base::New("commit cancelled"));
  run.join();
  // The routines still reading when the cancel came end with the read's cancellation instead.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().find("commit cancelled") != std::string::npos ||
              err.Message().find("context canceled") != std::string::npos)
      << err.Message();
  EXPECT_TRUE(queue->Closed());  // closed on the way out, error or not

  // The wait itself: the debug line and the cause.
  HotDocApplyMsgQueue full(1);
  ASSERT_FALSE(full.TrySend(HotDocApplyMsg{}));
  LabeledError serr = sendMsgToApplier(cancelable.ctx, full, HotDocApplyMsg{}, "hot doc refetch x");
  ASSERT_TRUE(serr);
  EXPECT_EQ(serr.Message(), "commit cancelled");
  const std::vector<Json> lines = log_->WithMessage("hot doc refetch x exiting");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
}

// A failed getMore of the commit read fails the step and leaves the destination as it was; the
// next run succeeds.
TEST_F(HotDocRefetch, FailedReadLeavesTheDestinationAndALaterRunSucceeds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID uuid = MapCollection();
  std::vector<bson::Value> ids;
  for (int32_t i = 0; i < 120; ++i) ids.emplace_back(i);
  ASSERT_NO_FATAL_FAILURE(PersistEntries(uuid, ids));
  Insert(dst_, "app", "c", {bson::D{{"_id", 5}, {"v", "kept"}}});

  FailCommand(dst_, "getMore", 0, bson::D{{"errorCode", int32_t{2}}});
  EXPECT_TRUE(Refetch());
  FailPointOff(dst_);
  EXPECT_EQ(Docs(dst_, "app", "c").size(), 1u);

  ASSERT_FALSE(Refetch());
  EXPECT_TRUE(Docs(dst_, "app", "c").empty());  // none of the 120 exists on the source
  EXPECT_EQ(states_->Metrics.DocsDeleted.load(), 120);
}

TEST_F(HotDocRefetch, NoIdInTheLogWithoutUserData) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID uuid = MapCollection();
  Insert(src_, "app", "c", {bson::D{{"_id", "secret-id-42"}, {"v", "secret-value"}}});
  ASSERT_NO_FATAL_FAILURE(PersistEntries(uuid, {"secret-id-42", "secret-id-43"}));
  shared::logger::SetCanLogUserDataForTest(false);
  LabeledError err = Refetch();
  auto [group, lerr] = states_->FlagNonExistentHotDocs(ctx_, bson::Timestamp{1, 1}, uuid_map_);
  if (group) {
    EXPECT_FALSE(group->Wait());
  }
  shared::logger::SetCanLogUserDataForTest(true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(lerr);
  for (const std::string& line : log_->Lines()) {
    EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
  }
  EXPECT_EQ(log_->StartingWith("Applied hot doc cmd: ").size(), 2u);
}

// A line every 10 seconds; closing stops it silently, the context's end with its own line.
TEST_F(HotDocRefetch, ProgressMonitorTicksUntilClosedOrCancelled) {
  ASSERT_NO_FATAL_FAILURE(Start());
  base::ManualClock clock;
  auto cancelable = tdcontext::New(base::WithClock(base::Context(), clock), {}, logger_,
                                   std::make_shared<const tdcontext::HiddenFlagValues>())
                        .WithCancel();
  const std::string progress = "Completed refetching ";
  auto wait_for_lines = [&](const std::string& prefix, size_t n) {
    while (log_->StartingWith(prefix).size() < n) std::this_thread::yield();
  };
  states_->Metrics.TotalDocuments.store(5);
  states_->Metrics.DocsDeleted.store(1);
  {
    auto monitor = states_->startRefetchProgressMonitor(cancelable.ctx, clock.Monotonic());
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(10));
    wait_for_lines(progress, 1);
    EXPECT_EQ(log_->StartingWith(progress)[0]["message"],
              "Completed refetching 1 / 5 hot docs in 10s, deleted 1, skipped: 0");
    monitor->Close();
  }
  EXPECT_TRUE(log_->WithMessage("Hot doc refetch progress monitor exiting.").empty());

  auto monitor = states_->startRefetchProgressMonitor(cancelable.ctx, clock.Monotonic());
  cancelable.cancel(base::New("commit ended"));
  wait_for_lines("Hot doc refetch progress monitor exiting.", 1);
  monitor->Close();
  EXPECT_EQ(log_->StartingWith(progress).size(), 1u);
}

}  // namespace refetch_test
}  // namespace tandry::hotdocs
