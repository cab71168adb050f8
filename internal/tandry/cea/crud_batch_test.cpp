#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/crud_fixture_for_test.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "quarro-driver/quarro/errors.h"

// Tables and option records name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace crud_batch_test {

namespace bson = quarro::bson;
using quarrogo::uuid::UUID;
using testing::CRUDApplierFixture;
using testing::Json;

Json JB(const bson::D& d) { return testing::ToJson(testing::RawDoc(d).bytes()); }

// A dispatched CRUD event of app.<coll>.
ApplyEventPtr Event(const std::string& op, const std::string& coll, const UUID& uuid, int id,
                    uint32_t inc, const std::optional<bson::D>& full,
                    const std::optional<bson::D>& diff = std::nullopt) {
  bson::D ev{{"_id", bson::D{{"_data", "82" + std::to_string(inc)}}},
             {"operationType", op},
             {"clusterTime", bson::Timestamp{500, inc}},
             {"ns", bson::D{{"db", "app"}, {"coll", coll}}},
             {"documentKey", bson::D{{"_id", id}}}};
  if (full) ev.push_back({"fullDocument", *full});
  if (diff) ev.push_back({"rawUpdateDescription", *diff});
  return std::make_shared<const payload::ApplyEvent>(testing::RawDoc(ev),
                                                     std::make_shared<const UUID>(uuid), 0);
}

class BatchApplication : public CRUDApplierFixture {
 protected:
  // app.<coll> on both sides with docs, mapped; the source UUID.
  UUID Map(const std::string& coll, const std::vector<bson::D>& src_docs,
           const std::vector<bson::D>& dst_docs, bool capped = false) {
    bson::D create{{"create", coll}};
    if (capped) {
      create.push_back({"capped", true});
      create.push_back({"size", int32_t{100000}});
    }
    Run(src_, "app", create);
    Run(dst_, "app", create);
    if (!src_docs.empty()) Insert(src_, "app", coll, src_docs);
    if (!dst_docs.empty()) Insert(dst_, "app", coll, dst_docs);
    const UUID src = UUIDOf(src_, "app", coll);
    globalstate::NewUUIDEntryOpts opts;
    if (capped) {
      opts.CappedSpec =
          quarrogo::option::Some(globalstate::CappedSpec{.Size = 100000, .Max = std::nullopt});
    }
    uuid_map_->InsertCachedEntry(
        ctx_,
        globalstate::NewUUIDEntryWithOpts("app", coll, coll, src, UUIDOf(dst_, "app", coll), opts));
    EXPECT_FALSE(applier_->LWS()->CreateLastWriteStatesCollection(ctx_, "app"));
    return src;
  }
  size_t EntriesStored() {
    return Docs(dst_, "__qdb_internal_tandry", "lastWriteStates.app").size();
  }
  // Applies inserts of ids 1 to 12 into app.c as one batch, each write to app.c taking 10 s of a
  // ManualClock, so with the 45 s budget a transaction holds 5 write ops.
  void ApplyTwelveInsertsOnTheBudgetClock(const UUID& c) {
    base::ManualClock clock;
    const tdcontext::C timed =
        tdcontext::New(base::WithClock(base::Context(), clock), {}, logger_,
                       std::make_shared<const tdcontext::HiddenFlagValues>());
    auto monitor = dst_.recorder.monitor();
    auto recorded = monitor->Started;
    monitor->Started = [&clock, recorded](const base::Context& cctx,
                                          const quarro::event::CommandStartedEvent& e) {
      recorded(cctx, e);
      if (e.CommandName == "insert" && e.DatabaseName == "app")
        clock.Advance(std::chrono::seconds(10));
    };
    auto applier = NewCRUDEventApplier(timed, Opts());
    std::vector<ApplyEventPtr> events;
    for (int i = 1; i <= 12; ++i) {
      events.push_back(Event("insert", "c", c, i, static_cast<uint32_t>(i), bson::D{{"_id", i}}));
    }
    ASSERT_FALSE(applier->ApplyEventsBatch(timed, events));
    monitor->Started = recorded;
  }
};

// One transaction takes the batch; an unmapped collection's event is skipped (but counted in the
// group statistics), and the capped collection's write goes last, outside any transaction.
TEST_F(BatchApplication, OneTransactionCappedLast) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID c = Map("c", {}, {});
  const UUID capped = Map("log", {}, {}, true);
  const bson::D diff{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}};
  std::vector<ApplyEventPtr> events = {
      Event("insert", "log", capped, 1, 1, bson::D{{"_id", 1}}),
      Event("insert", "c", c, 1, 2, bson::D{{"_id", 1}, {"v", 1}}),
      Event("insert", "c", c, 2, 3, bson::D{{"_id", 2}, {"v", 1}}),
      Event("update", "c", c, 1, 4, std::nullopt, diff),
      Event("insert", "gone", UUID::New(), 1, 5, bson::D{{"_id", 1}}),
  };
  ASSERT_FALSE(applier_->ApplyEventsBatch(ctx_, events));
  EXPECT_EQ(Docs(dst_, "app", "c"),
            (std::vector<Json>{JB({{"_id", 1}, {"v", 2}}), JB({{"_id", 2}, {"v", 1}})}));
  EXPECT_EQ(Docs(dst_, "app", "log"), std::vector<Json>{JB({{"_id", 1}})});
  EXPECT_EQ(Sent(dst_, "commitTransaction").size(), 1u);
  EXPECT_EQ(EntriesStored(), 2u);
  const std::vector<Json> inserts = Sent(dst_, "insert");
  ASSERT_FALSE(inserts.empty());
  EXPECT_EQ(inserts.back()["insert"], "log");
  EXPECT_FALSE(inserts.back().contains("startTransaction"));
  EXPECT_EQ(
      log_->WithMessage("Applying 1 write op for capped collections outside of a batch.").size(),
      1u);
  uint64_t counted = 0;
  guard_->Load([&](const stats::PerGroupCRUDStats& s) { counted = s.GetReport().TotalEvents; });
  EXPECT_EQ(counted, 5u);
}

// A batch's writes name their collection by its destination UUID, so a drop or a rename that
// lands between the batch's read and its write (or before the batch, as for a create dropped
// 100 ms later with writes between) never makes the writes recreate the collection under the old
// name: they go to the renamed collection, or are skipped when it is gone.
TEST_F(BatchApplication, WritesNeverRecreateACollectionDroppedOrRenamedMeanwhile) {
  struct Case {
    const char* name;
    bson::D ddl;  // run on the destination
    std::string ddl_db;
    bool during;                    // at the batch's first update, else before the batch
    std::vector<std::string> want;  // the collections of app on the destination
  };
  const Case cases[] = {
      {"dropped between the read and the write", {{"drop", "c"}}, "app", true, {}},
      {"renamed between the read and the write",
       {{"renameCollection", "app.c"}, {"to", "app.d"}},
       "admin",
       true,
       {"d"}},
      {"its database dropped between the read and the write",
       {{"dropDatabase", int32_t{1}}},
       "app",
       true,
       {}},
      {"dropped before the batch", {{"drop", "c"}}, "app", false, {}},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  auto collections = [&] {
    testcluster::Document reply = Run(dst_, "app", bson::D{{"listCollections", int32_t{1}}});
    std::vector<std::string> out;
    for (const testcluster::Value* v : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.push_back(v->doc.Get("name")->str);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const bson::D diff{{"$v", 2}, {"diff", bson::D{{"u", bson::D{{"v", 2}}}}}};
  uint32_t inc = 0;
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    for (const std::string& coll : collections()) Run(dst_, "app", bson::D{{"drop", coll}});
    Run(src_, "app", bson::D{{"drop", "c"}}, false);
    const UUID c = Map("c", {{{"_id", 1}, {"v", 2}}, {{"_id", 2}, {"v", 2}}},
                       {{{"_id", 1}, {"v", 1}}, {{"_id", 2}, {"v", 1}}});
    std::vector<ApplyEventPtr> events = {
        Event("update", "c", c, 1, ++inc, std::nullopt, diff),
        Event("update", "c", c, 2, ++inc, std::nullopt, diff),
        Event("insert", "c", c, 3, ++inc, bson::D{{"_id", 3}, {"v", 2}}),
    };
    if (!kase.during) Run(dst_, kase.ddl_db, kase.ddl);
    auto monitor = dst_.recorder.monitor();
    auto recorded = monitor->Started;
    bool ran = !kase.during;
    monitor->Started = [&, recorded](const base::Context& cctx,
                                     const quarro::event::CommandStartedEvent& e) {
      recorded(cctx, e);
      if (!ran && e.CommandName == "update" && e.DatabaseName == "app") {
        ran = true;
        Run(dst_, kase.ddl_db, kase.ddl);
      }
    };
    LabeledError err = applier_->ApplyEventsBatch(ctx_, events);
    monitor->Started = recorded;
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(ran);
    EXPECT_EQ(collections(), kase.want);
    if (!kase.want.empty()) {
      EXPECT_EQ(Docs(dst_, "app", "d"),
                (std::vector<Json>{JB({{"_id", 1}, {"v", 2}}), JB({{"_id", 2}, {"v", 2}}),
                                   JB({{"_id", 3}, {"v", 2}})}));
    }
  }
}

// Every batch's lines carry an id of its own, a version-4 UUID, across more batches than one
// thread's stock of random ids covers.
TEST_F(BatchApplication, EachBatchLogsAnIDOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID c = Map("c", {}, {});
  constexpr int kBatches = 70;
  for (int i = 1; i <= kBatches; ++i) {
    ASSERT_FALSE(applier_->ApplyEventsBatch(
        ctx_, {Event("insert", "c", c, i, static_cast<uint32_t>(i), bson::D{{"_id", i}})}));
  }
  const std::vector<Json> starts =
      log_->WithMessage("Starting batch #1 for CRUD event application with 1 event left to apply.");
  ASSERT_EQ(starts.size(), static_cast<size_t>(kBatches));
  std::set<std::string> ids;
  for (const Json& line : starts) {
    const std::string id = line.value("crudBatchID", "");
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kBatches));
}

// A duplicate key aborts the batch transaction, which leaves nothing behind; the write ops then go
// one at a time, the conflicting insert becoming a refetch of the source's document.
TEST_F(BatchApplication, DuplicateKeyFallsBackOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID c = Map("c", {{{"_id", 1}, {"v", 5}}}, {{{"_id", 1}, {"v", 1}}});
  std::vector<ApplyEventPtr> events = {
      Event("insert", "c", c, 2, 1, bson::D{{"_id", 2}, {"v", 1}}),
      Event("insert", "c", c, 1, 2, bson::D{{"_id", 1}, {"v", 2}}),
  };
  ASSERT_FALSE(applier_->ApplyEventsBatch(ctx_, events));
  EXPECT_EQ(Docs(dst_, "app", "c"),
            (std::vector<Json>{JB({{"_id", 1}, {"v", 5}}), JB({{"_id", 2}, {"v", 1}})}));
  EXPECT_EQ(log_->WithMessage("Failed to apply events as a batch in a transaction. Applying 2 "
                              "events one at a time.")
                .size(),
            1u);
  EXPECT_EQ(EntriesStored(), 2u);
  const std::vector<Json> refetched =
      log_->WithMessage("Documents were refetched when applying a batch.");
  ASSERT_EQ(refetched.size(), 1u);
  EXPECT_EQ(refetched[0]["refetchStats"], Json::parse(R"({"prevTxnFailed":1})"));
}

// The decision after a failed batch transaction.
TEST_F(BatchApplication, WhichFailuresGoOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID c = Map("c", {}, {});
  const UUID dst = UUIDOf(dst_, "app", "c");
  auto server_error = [&](int code) {
    FailCommand(dst_, "insert", 1, {{"errorCode", int32_t{code}}});
    auto op = writeop::ParsedEventToWriteOp(testing::CRUDEvent(
        "insert", "app", "c", c, {{"_id", 9}}, bson::D{{"_id", 9}}, std::nullopt));
    LabeledError err = applier_->doApplyWriteOp(ctx_, DstDB(), *op, "c", false, dst);
    EXPECT_TRUE(err);
    return err.ToError();
  };
  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no error", nullptr, false},
      {"cancellation",
       shared::labelederror::Wrap(shared::labelederror::NewFromError(cancelled.Err()), "reading")
           .ToError(),
       false},
      {"no progress", errZeroEventsProcessedInTransaction, true},
      {"a client-side error", base::New("decoding failed"), true},
      {"transaction too large", server_error(257), true},
      {"lifetime limit", server_error(290), true},
      {"a constraint code", server_error(16755), true},
      {"a plain server error", server_error(2), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(shouldApplyBatchEventsOneByOne(ctx_, k.err), k.want);
  }
}

// The budget runs on the context's clock: each write to app.c takes 10 s of a ManualClock, so with
// the 45 s budget a transaction commits 5 write ops and the next one takes the rest.
TEST_F(BatchApplication, BudgetSplitsTransactions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID c = Map("c", {}, {});
  ASSERT_NO_FATAL_FAILURE(ApplyTwelveInsertsOnTheBudgetClock(c));
  EXPECT_EQ(Docs(dst_, "app", "c").size(), 12u);
  EXPECT_EQ(Sent(dst_, "commitTransaction").size(), 3u);
  EXPECT_EQ(log_->WithMessage("Transaction duration is approaching the transaction lifetime "
                              "limit. The CRUD event applier will commit this transaction.")
                .size(),
            2u);
  EXPECT_EQ(EntriesStored(), 12u);
}

// A later transaction's failure redoes only its own ops: with the clock of the budget test, T1
// commits ids 1 to 5, T2 meets a destination document the source changed (id 8) and aborts, and
// the seven ops T2 held go one at a time, the conflicting insert becoming a refetch.
TEST_F(BatchApplication, ALaterTransactionsFailureRedoesOnlyItsOwnOps) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UUID c = Map("c", {{{"_id", 8}, {"v", 5}}}, {{{"_id", 8}, {"v", 1}}});
  ASSERT_NO_FATAL_FAILURE(ApplyTwelveInsertsOnTheBudgetClock(c));
  std::vector<Json> want;
  for (int i = 1; i <= 12; ++i) {
    want.push_back(i == 8 ? JB({{"_id", 8}, {"v", 5}}) : JB({{"_id", i}}));
  }
  EXPECT_EQ(Docs(dst_, "app", "c"), want);
  EXPECT_EQ(log_->WithMessage("Failed to apply events as a batch in a transaction. Applying 7 "
                              "events one at a time.")
                .size(),
            1u);
  EXPECT_EQ(EntriesStored(), 12u);
}

}  // namespace crud_batch_test
}  // namespace tandry::cea
