#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/cea/cea_fakes_for_test.h"
#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/crud_fixture_for_test.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hotdocs/hot_doc_entry.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/statistics/stats.h"

// Tables and option records name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace crud_single_event_test {

namespace bson = quarro::bson;
using quarrogo::uuid::UUID;
using testing::Apply;
using testing::CRUDApplierFixture;
using testing::CRUDEvent;
using testing::Json;

Json JS(const bson::D& d) { return testing::ToJson(testing::RawDoc(d).bytes()); }

const bson::D kDiff{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}};

class SingleEventApplication : public CRUDApplierFixture {
 protected:
  // app.c on both sides with the given documents, mapped (capped when asked); the source UUID.
  UUID Map(const std::vector<bson::D>& src_docs, const std::vector<bson::D>& dst_docs,
           bool capped = false) {
    bson::D create{{"create", "c"}};
    if (capped) {
      create.push_back({"capped", true});
      create.push_back({"size", int32_t{100000}});
    }
    Run(src_, "app", create);
    Run(dst_, "app", create);
    if (!src_docs.empty()) Insert(src_, "app", "c", src_docs);
    if (!dst_docs.empty()) Insert(dst_, "app", "c", dst_docs);
    src_uuid_ = UUIDOf(src_, "app", "c");
    dst_uuid_ = UUIDOf(dst_, "app", "c");
    globalstate::NewUUIDEntryOpts opts;
    if (capped) {
      opts.CappedSpec =
          quarrogo::option::Some(globalstate::CappedSpec{.Size = 100000, .Max = std::nullopt});
    }
    uuid_map_->InsertCachedEntry(
        ctx_, globalstate::NewUUIDEntryWithOpts("app", "c", "c", src_uuid_, dst_uuid_, opts));
    EXPECT_FALSE(applier_->LWS()->CreateLastWriteStatesCollection(ctx_, "app"));
    return src_uuid_;
  }
  std::shared_ptr<writeop::WriteOp> Op(const std::string& type, int id, std::optional<bson::D> full,
                                       std::optional<bson::D> diff, bson::Timestamp ts) {
    auto ev =
        CRUDEvent(type, "app", "c", src_uuid_, {{"_id", id}}, std::move(full), std::move(diff), ts);
    ev->ForCappedColl = false;
    return writeop::ParsedEventToWriteOp(ev);
  }
  void StoreEntry(int id, bson::Timestamp ts, bool refetch) {
    LastWriteEntry e;
    auto key = std::make_shared<LastWriteKey>();
    key->CollUUID = src_uuid_;
    key->DocID = testing::RawDoc({{"v", id}}).Lookup("v");
    e.Key = std::move(key);
    e.TsOfLastApply = ts;
    e.LastApplyWasRefetch = refetch;
    ASSERT_FALSE(applier_->LWS()->SetLastWriteEntry(ctx_, "app", e, attr_));
  }
  // The stored entry of the document, if any.
  std::optional<LastWriteEntry> Entry(int id) {
    auto [e, err] = applier_->LWS()->GetLastWriteEntry(
        ctx_, "app", src_uuid_, testing::RawDoc({{"v", id}}).Lookup("v"), attr_);
    EXPECT_FALSE(err);
    return e;
  }
  std::vector<Json> DstDocs() { return Docs(dst_, "app", "c"); }

  UUID src_uuid_;
  UUID dst_uuid_;
  metricsdk::KeyValue attr_ = CreateCEAGroupIDAttribute("crud", 2);
};

// An event at the time of a refetch already applied is skipped and not counted; one increment
// later it is applied and recorded as an ordinary write.
TEST_F(SingleEventApplication, SkipsWhatARefetchCovered) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({{{"_id", 1}, {"v", 9}}}, {{{"_id", 1}, {"v", 1}}});
  StoreEntry(1, {100, 1}, true);
  auto same = Op("update", 1, std::nullopt, kDiff, {100, 1});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *same));
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", 1}, {"v", 1}})});
  for (const Json& cmd : Sent(dst_, "update")) EXPECT_NE(cmd["update"], "c");

  auto later = Op("update", 1, std::nullopt, kDiff, {100, 2});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *later));
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", 1}, {"v", 2}})});
  std::optional<LastWriteEntry> e = Entry(1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->TsOfLastApply, (bson::Timestamp{100, 2}));
  EXPECT_FALSE(e->LastApplyWasRefetch);
}

// An event not newer than an ordinary last write is refetched, and the entry says so.
TEST_F(SingleEventApplication, OutOfOrderEventIsRefetched) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({{{"_id", 1}, {"v", 7}}}, {{{"_id", 1}, {"v", 1}}});
  StoreEntry(1, {100, 1}, false);
  auto op = Op("update", 1, std::nullopt, kDiff, {100, 1});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *op));
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", 1}, {"v", 7}})});
  std::optional<LastWriteEntry> e = Entry(1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->TsOfLastApply, (bson::Timestamp{100, 1}));
  EXPECT_TRUE(e->LastApplyWasRefetch);
  EXPECT_EQ(applier_->CurrentBatchRefetchStats().at("outOfOrder"), 1);
}

// A duplicate key is retried at once as a refetch: the source's document replaces the
// destination's, or, when the source has none, the destination's is deleted.
TEST_F(SingleEventApplication, DuplicateKeyBecomesARefetch) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({{{"_id", 1}, {"v", 5}}}, {{{"_id", 1}, {"v", 1}}, {{"_id", 2}, {"v", 1}}});
  auto present = Op("insert", 1, bson::D{{"_id", 1}, {"v", 2}}, std::nullopt, {100, 1});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *present));
  auto gone = Op("insert", 2, bson::D{{"_id", 2}, {"v", 2}}, std::nullopt, {100, 2});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *gone));
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", 1}, {"v", 5}})});
  EXPECT_EQ(applier_->CurrentBatchRefetchStats().at("prevTxnFailed"), 2);
  for (int id : {1, 2}) {
    std::optional<LastWriteEntry> e = Entry(id);
    ASSERT_TRUE(e.has_value()) << id;
    EXPECT_TRUE(e->LastApplyWasRefetch) << id;
  }
}

// A document-constraint code is logged and retried as a refetch.
TEST_F(SingleEventApplication, ConstraintCodeIsRefetched) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({{{"_id", 1}, {"v", 5}}}, {});
  FailCommand(dst_, "insert", 1, {{"errorCode", int32_t{16755}}});
  auto op = Op("insert", 1, bson::D{{"_id", 1}, {"v", 2}}, std::nullopt, {100, 1});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *op));
  EXPECT_EQ(log_->WithMessage("Received a document constraint response from the server while "
                              "applying a `insert` event. Will retry event application by "
                              "refetching the document from the source.")
                .size(),
            1u);
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", 1}, {"v", 5}})});
}

// A server error left after the first run gets one refetch run; after a refetch there is none.
TEST_F(SingleEventApplication, ServerErrorGetsOneRefetchRun) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({{{"_id", 1}, {"v", 5}}}, {{{"_id", 1}, {"v", 1}}});
  FailCommand(dst_, "update", 1, {{"errorCode", int32_t{2}}});
  auto op = Op("update", 1, std::nullopt, kDiff, {100, 1});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *op));
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", 1}, {"v", 5}})});
  EXPECT_TRUE(Entry(1)->LastApplyWasRefetch);

  // Refetched at once (no full document), then a lasting failure: no second refetch run.
  Run(dst_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", "alwaysOn"},
              {"data", bson::D{{"failCommands", bson::A{"delete"}}, {"errorCode", int32_t{2}}}}});
  auto missing = Op("insert", 1, std::nullopt, std::nullopt, {100, 5});
  const size_t finds_before = Sent(src_, "find").size();
  LabeledError err = applier_->applyWriteOp(ctx_, *missing);
  Run(dst_, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Change Event Applier 0 (CRUD) failed to apply event, exiting, "
                               "event: "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(Sent(src_, "find").size(), finds_before + 1);
}

// A lock time-out that ends the call counts once; the count is read and reset atomically while
// another thread reads it too.
TEST_F(SingleEventApplication, LockTimeoutIsCounted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({{{"_id", 1}, {"v", 5}}}, {});
  Run(dst_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", "alwaysOn"},
              {"data", bson::D{{"failCommands", bson::A{"insert"}}, {"errorCode", int32_t{24}}}}});
  std::atomic<bool> done{false};
  std::atomic<int64_t> seen{0};
  std::thread reader([&] {
    while (!done.load()) seen.fetch_add(applier_->GetAndResetLockTimeoutCount());
  });
  auto op = Op("insert", 1, bson::D{{"_id", 1}, {"v", 2}}, std::nullopt, {100, 1});
  LabeledError err = applier_->applyWriteOp(ctx_, *op);
  done.store(true);
  reader.join();
  Run(dst_, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(seen.load() + applier_->GetAndResetLockTimeoutCount(), 1);
  EXPECT_EQ(applier_->GetAndResetLockTimeoutCount(), 0);
}

// A destination dropped during application ends the call without a write and empties the cached
// name; later events of the collection are skipped as dropped.
TEST_F(SingleEventApplication, DroppedDestination) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({}, {});
  Run(dst_, "app", bson::D{{"drop", "c"}});
  auto after_drop = Op("insert", 2, bson::D{{"_id", 2}}, std::nullopt, {100, 2});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *after_drop));
  EXPECT_EQ(uuid_map_->GetCachedEntry(src_uuid_)->DstCollName, "");
  dst_.recorder.Clear();
  auto skipped = Op("insert", 3, bson::D{{"_id", 3}}, std::nullopt, {100, 3});
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *skipped));
  EXPECT_TRUE(Sent(dst_, "insert").empty());
  const std::vector<Json> lines = log_->WithMessage("Skipping CRUD event application.");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["reason"], "the collection was dropped on the destination.");
  EXPECT_EQ(lines.back()["collection"], "{ db: app, coll: c, sourceUUID: <nil>, destUUID: <nil> }");
}

class CappedApplication : public SingleEventApplication {};

// Capped writes go outside any transaction and leave no last-write entry; a hot document of a
// capped collection is written all the same, and a write that matched nothing is counted.
TEST_F(CappedApplication, OutsideTransactionsNeverHotAlwaysCounted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({}, {}, true);
  auto hot = std::make_shared<hotdocs::HotDocStates>(settings_, src_client_, dst_client_);
  ASSERT_FALSE(hot->CreateMetadataColl(ctx_));
  ASSERT_FALSE(hot->PersistHotDocEntries(
      ctx_, {hotdocs::HotDocEntry{.Key = {.SrcCollUUID = src_uuid_,
                                          .DocID = testing::RawDoc({{"v", 1}}).Lookup("v")}}}));
  ASSERT_FALSE(hot->UpdateInternalCache(ctx_));
  std::shared_ptr<statistics::Stats> stats = statistics::NewStats(settings_);
  Options o = Opts();
  o.HotDocStates = hot;
  o.Stats = stats;
  auto applier = NewCRUDEventApplier(ctx_, std::move(o));

  auto apply = [&](std::shared_ptr<writeop::WriteOp> op) {
    op->GetParsedEvent()->ForCappedColl = true;
    return applier->applyWriteOp(ctx_, *op);
  };
  ASSERT_FALSE(apply(Op("insert", 1, bson::D{{"_id", 1}, {"v", 1}}, std::nullopt, {100, 1})));
  ASSERT_FALSE(apply(Op("update", 7, std::nullopt, kDiff, {100, 2})));  // matches nothing
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", 1}, {"v", 1}})});
  EXPECT_EQ(stats->GetTotalCRUDEventsApplied(), 2u);
  for (const Json& cmd : Sent(dst_, "insert")) EXPECT_FALSE(cmd.contains("startTransaction"));
  EXPECT_TRUE(Sent(dst_, "commitTransaction").empty());
  EXPECT_TRUE(Docs(dst_, "__qdb_internal_tandry", "lastWriteStates.app").empty());
}

// A destination renamed since the map was filled is followed by its UUID and the new name is
// written back to the map. (The test cluster names the collection of a UUID only outside
// transactions, so the rename is shown on the capped road; both roads use the same engine.)
TEST_F(CappedApplication, RenameIsFollowedAndWrittenBack) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({}, {}, true);
  Run(dst_, "admin", bson::D{{"renameCollection", "app.c"}, {"to", "app.moved"}});
  auto op = Op("insert", 1, bson::D{{"_id", 1}}, std::nullopt, {100, 1});
  op->GetParsedEvent()->ForCappedColl = true;
  ASSERT_FALSE(applier_->applyWriteOp(ctx_, *op));
  EXPECT_EQ(uuid_map_->GetCachedEntry(src_uuid_)->DstCollName, "moved");
  EXPECT_EQ(Docs(dst_, "app", "moved"), std::vector<Json>{JS({{"_id", 1}})});
}

// A create event with a collection UUID makes its database's last-write collection before the
// collection itself; one without a UUID only has its namespace type checked.
TEST_F(SingleEventApplication, CreateEvents) {
  ASSERT_NO_FATAL_FAILURE(Start());
  types::ParsedEvent ev;
  ev.ID = testing::RawDoc({{"_data", "82"}});
  ev.OpType = "create";
  ev.Ns = collmetadata::Namespace{
      .DB = "shop", .Coll = "orders", .SourceUUID = nullptr, .DestinationUUID = nullptr};
  ev.NsType = "collection";
  UUID::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0x30 + i);
  b[6] = 0x40 | (b[6] & 0x0f);
  b[8] = 0x80 | (b[8] & 0x3f);
  ev.CollUUID = UUID(b);
  ev.OpDesc = testing::RawDoc({});
  ASSERT_FALSE(applier_->onCreateEvent(ctx_, DstDB("shop"), ev));
  const std::vector<Json> creates = Sent(dst_, "create");
  ASSERT_GE(creates.size(), 2u);
  EXPECT_EQ(creates[0]["create"], "lastWriteStates.shop");
  EXPECT_EQ(creates.back()["create"], "tandry.tmp." + UUID(b).String());

  types::ParsedEvent no_uuid = ev;
  no_uuid.CollUUID.reset();
  no_uuid.NsType = "timeseries";
  LabeledError err = applier_->onCreateEvent(ctx_, DstDB("shop"), no_uuid);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("validate support of collection type `timeseries`"),
            std::string::npos)
      << err.Message();
  dst_.recorder.Clear();
  no_uuid.NsType = "view";
  ASSERT_FALSE(applier_->onCreateEvent(ctx_, DstDB("shop"), no_uuid));
  EXPECT_TRUE(Sent(dst_, "create").empty());
}

// Through ApplyEvent: a hot document of a normal collection is skipped without a write and
// counted; an event without its document is refetched and applied.
TEST_F(SingleEventApplication, ApplyEventSkipsHotDocuments) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Map({{{"_id", int64_t{2}}, {"v", 2}}}, {});
  auto hot = std::make_shared<hotdocs::HotDocStates>(settings_, src_client_, dst_client_);
  ASSERT_FALSE(hot->CreateMetadataColl(ctx_));
  ASSERT_FALSE(hot->PersistHotDocEntries(
      ctx_,
      {hotdocs::HotDocEntry{.Key = {.SrcCollUUID = src_uuid_,
                                    .DocID = testing::RawDoc({{"v", int64_t{1}}}).Lookup("v")}}}));
  ASSERT_FALSE(hot->UpdateInternalCache(ctx_));
  Options o = Opts();
  o.HotDocStates = hot;
  auto applier = NewCRUDEventApplier(ctx_, std::move(o));
  const uint64_t hot_before = stats::GetHotDocEventCount();

  ASSERT_FALSE(applier->ApplyEvent(
      ctx_,
      Apply({.seq = 1, .op = "insert", .doc = 1, .db = "app", .coll = "c", .uuid = src_uuid_})));
  EXPECT_EQ(stats::GetHotDocEventCount(), hot_before + 1);
  ASSERT_FALSE(applier->ApplyEvent(
      ctx_,
      Apply({.seq = 2, .op = "insert", .doc = 2, .db = "app", .coll = "c", .uuid = src_uuid_})));
  EXPECT_EQ(DstDocs(), std::vector<Json>{JS({{"_id", int64_t{2}}, {"v", 2}})});
  for (const Json& cmd : Sent(dst_, "insert")) {
    EXPECT_NE(cmd["documents"][0]["_id"], JS({{"_id", int64_t{1}}})["_id"]);
  }

  LabeledError bad = applier->ApplyEvent(
      ctx_,
      Apply({.seq = 3, .op = "rename", .doc = 0, .db = "app", .coll = "c", .uuid = src_uuid_}));
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("Change Event Applier 0 (CRUD) failed to create parsed event from "
                               "apply event"),
            std::string::npos)
      << bad.Message();
}

// Collated ids come from the destination's key strings under the collection's collation.
TEST_F(SingleEventApplication, CollatedIDs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::optional<bson::D> ci = bson::D{{"locale", "en"}, {"strength", 2}};
  auto id = [&](const char* text, const std::optional<bson::D>& collation) {
    auto [v, err] = applier_->GenerateCollatedID(ctx_, "app", UUID(), collation,
                                                 testing::RawDoc({{"v", text}}).Lookup("v"));
    EXPECT_FALSE(err) << err.Message();
    return v;
  };
  EXPECT_TRUE(id("Abc", ci).Equal(id("aBC", ci)));
  EXPECT_FALSE(id("Abc", std::nullopt).Equal(id("aBC", std::nullopt)));
}

}  // namespace crud_single_event_test
}  // namespace tandry::cea
