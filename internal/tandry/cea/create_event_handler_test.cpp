/*
 * Runs the create handlers of both applier kinds against a test cluster and checks what they leave
 * behind: collections, UUID map entries, commands sent and log lines. Races and faults are staged
 * in three ways: real threads, the hook before the UUID look-up, and fail points that make the
 * server answer with a chosen error code. The fixture supplies one UUID map that handlers share by
 * default, so a test that wants an empty cache passes a map of its own.
 */
#include "internal/tandry/cea/create_event_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/cea/lws_fixture_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_map_store.h"

namespace tandry::cea {
namespace create_event_handler_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qe = quarrogo::quarroext;
using quarrogo::uuid::UUID;
using testing::DocOf;
using testing::NewUUID;

// The handler uses its applier argument only for the log line, so String is the part that matters
// here and the apply methods do nothing.
class NamedApplier final : public ChangeEventApplier {
 public:
  explicit NamedApplier(std::string name) : name_(std::move(name)) {}
  LabeledError ApplyEvent(const tdcontext::C&, const ApplyEventPtr&) override { return nullptr; }
  LabeledError ApplyEventsBatch(const tdcontext::C&, const std::vector<ApplyEventPtr>&) override {
    return nullptr;
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

// Fills in the fields a create handler works from. Pass a UUID for a collection and nullopt for a
// view, as the view path asserts that there is none.
types::ParsedEvent CreateEvent(const std::string& db, const std::string& coll,
                               std::optional<UUID> uuid, const bson::D& op_desc = {}) {
  types::ParsedEvent ev;
  ev.OpType = "create";
  ev.Ns = collmetadata::Namespace{.DB = db, .Coll = coll};
  ev.CollUUID = uuid;
  ev.OpDesc = DocOf(op_desc);
  return ev;
}

// The fixture has the same name as the class under test. The nested namespace keeps the two apart,
// which is why the tests write ::tandry::cea::CreateEventHandler for the real one.
class CreateEventHandler : public testing::DestinationFixture {
 protected:
  void SetUp() override {
    StartCluster();
    map_ = std::make_shared<globalstate::GlobalUUIDMap>(settings_);
  }
  ::tandry::cea::CreateEventHandler Handler(bool ddl, bool capped = false,
                                            std::shared_ptr<globalstate::GlobalUUIDMap> map = {}) {
    // Each call builds a new handler from the current settings_, so a test that changes the
    // settings has to do so before it calls this. Without a map argument the handlers share map_,
    // cache included.
    return NewCreateEventHandler(
        {.RetrySettings = settings_,
         .DstClient = dst_,
         .UUIDMap = map ? map : map_,
         .ApplierName = ddl ? "Change Event Applier (DDL)" : "Change Event Applier 0 (CRUD)",
         .ForDDLApplier = ddl,
         .HandleCappedCollections = capped});
  }
  // Reads through a store of its own and not through the cache, so it shows what was really
  // persisted. Null means that there is no entry.
  std::shared_ptr<globalstate::UUIDEntry> Persisted(const UUID& src) {
    globalstate::QuarroUUIDMapStore store(client_);
    auto [e, err] = map_->GetPersistedEntry(ctx_, store, src);
    EXPECT_FALSE(err);
    return e;
  }
  // The collection names of db.
  std::vector<std::string> Names(const std::string& db) {
    auto [names, err] =
        dst_->Database(db).ListCollectionNames(ctx_, base::reflect::Value::OfConst(bson::D{}));
    EXPECT_FALSE(err);
    return names;
  }

  std::shared_ptr<globalstate::GlobalUUIDMap> map_;
  NamedApplier crud_{"Change Event Applier 0 (CRUD)"};
  NamedApplier ddl_{"Change Event Applier (DDL)"};
};

// The first half follows a CRUD handler through a plain create and checks the entry field by
// field. The second half applies the same event with a DDL handler, showing that an entry made by
// one kind serves the other.
TEST_F(CreateEventHandler, CreatesOnceThenFindsTheEntry) {
  const UUID src = NewUUID(1);
  const types::ParsedEvent ev = CreateEvent(
      "app", "orders", src,
      bson::D{{"collation", bson::D{{"locale", "fr"}}}, {"validationLevel", "moderate"}});
  auto [dst_uuid, err] =
      Handler(false).ApplyCreateCollectionEvent(ctx_, crud_, dst_->Database("app"), ev);
  ASSERT_FALSE(err) << err.Message();
  const std::string temp = "tandry.tmp." + src.String();
  EXPECT_EQ(dst_uuid, UUIDOf("app", temp));
  std::shared_ptr<globalstate::UUIDEntry> entry = Persisted(src);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->DstUUID, dst_uuid);
  EXPECT_EQ(entry->SrcCollName, "orders");
  // The entry already holds the final name, although the collection is still found under the
  // temporary one a few lines above.
  EXPECT_EQ(entry->DstCollName, "orders");
  EXPECT_EQ(entry->DbName, "app");
  EXPECT_EQ(entry->ValidationLevel, "moderate");
  ASSERT_NE(entry->Collation, nullptr);
  EXPECT_EQ(entry->Collation->String(), bson::D({{"locale", "fr"}}).String());
  EXPECT_FALSE(entry->Clustered);
  EXPECT_EQ(entry->CappedSpec, nullptr);
  ASSERT_NE(map_->GetCachedEntry(src), nullptr);
  auto created = writer_->WithMessage("Temporary collection created on the destination.");
  ASSERT_EQ(created.size(), 1u);
  // The two fields have equal text but different origins: "applier" comes from the argument of the
  // call, "applierName" from the handler's options by way of its sublogger.
  EXPECT_EQ(created[0]["applier"], "Change Event Applier 0 (CRUD)");
  EXPECT_EQ(created[0]["applierName"], "Change Event Applier 0 (CRUD)");
  EXPECT_EQ(created[0]["dstCollTempName"], temp);
  EXPECT_EQ(created[0]["dstCollEventualName"], "orders");

  // A handler with an empty cache finds the persisted entry and creates nothing.
  recorder_.Clear();
  // With map_ the look-up would stop at the cache. A new map forces the read of the persisted
  // entry, and the check on fresh further down shows that this read also fills the cache.
  auto fresh = std::make_shared<globalstate::GlobalUUIDMap>(settings_);
  auto [again, err2] =
      Handler(true, false, fresh).ApplyCreateCollectionEvent(ctx_, ddl_, dst_->Database("app"), ev);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(again, dst_uuid);
  EXPECT_TRUE(recorder_.Named("create").empty());
  EXPECT_NE(fresh->GetCachedEntry(src), nullptr);
  auto existed = writer_->WithMessage("Destination collection already existed.");
  ASSERT_EQ(existed.size(), 1u);
  EXPECT_EQ(existed[0]["cachedDestinationCollectionName"], "orders");
}

// Lets four handlers loose on one event with no staged order. Whichever wins each step, all have
// to return the same UUID without an error, and only one collection and one entry may remain.
TEST_F(CreateEventHandler, RacingHandlersEndWithOneCollectionOneEntryOneUUID) {
  const UUID src = NewUUID(2);
  const types::ParsedEvent ev = CreateEvent("app", "race", src);
  constexpr int kHandlers = 4;  // the DDL handler and three CRUD handlers
  // Sized before the threads start, so each thread writes only its own element and nothing is
  // reallocated under the others.
  std::vector<UUID> got(kHandlers);
  std::vector<std::string> errs(kHandlers);
  {
    // The threads join when this vector goes out of scope. The block around it therefore has to
    // end before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kHandlers; ++i) {
      threads.emplace_back([&, i] {
        const bool ddl = i == 0;
        auto [u, err] = Handler(ddl).ApplyCreateCollectionEvent(ctx_, ddl ? ddl_ : crud_,
                                                                dst_->Database("app"), ev);
        got[i] = u;
        if (err) errs[i] = err.Message();
      });
    }
  }
  for (int i = 0; i < kHandlers; ++i) {
    EXPECT_EQ(errs[i], "") << i;
    EXPECT_EQ(got[i], got[0]) << i;
  }
  EXPECT_EQ(got[0], UUIDOf("app", "tandry.tmp." + src.String()));
  EXPECT_EQ(Names("app").size(), 1u);
  EXPECT_EQ(Docs("__qdb_internal_tandry", "uuidMap").size(), 1u);
}

// Stages the rename race in a fixed order. The CRUD handler creates the temporary collection; the
// hook lets a DDL handler record the entry and rename the collection; the CRUD handler's look-up
// then misses, and its second pass finds the entry.
TEST_F(CreateEventHandler, CRUDHandlerFollowsARenameByTheDDLHandler) {
  const UUID src = NewUUID(3);
  const types::ParsedEvent ev = CreateEvent("app", "moved", src);
  ::tandry::cea::CreateEventHandler crud = Handler(false);
  UUID ddl_uuid;
  int lookups = 0;
  crud.SetBeforeUUIDLookupForTest([&] {
    // The hook would run again on any further look-up, and the counter limits the staged rename to
    // the first. The DDL handler built inside has no hook, so it does not call back into this one.
    if (lookups++ > 0) return;
    // The DDL applier records the entry and renames the temporary collection first.
    auto [u, err] = Handler(true).ApplyCreateCollectionEvent(ctx_, ddl_, dst_->Database("app"), ev);
    ASSERT_FALSE(err) << err.Message();
    ddl_uuid = u;
    Run("admin",
        bson::D{{"renameCollection", "app.tandry.tmp." + src.String()}, {"to", "app.moved"}});
  });
  auto [u, err] = crud.ApplyCreateCollectionEvent(ctx_, crud_, dst_->Database("app"), ev);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(u, ddl_uuid);
  // The rename keeps the collection's UUID, so the one recorded under the temporary name is still
  // right for "moved".
  EXPECT_EQ(u, UUIDOf("app", "moved"));
  // Exactly one such line means that the handler went round once and did not spin.
  EXPECT_EQ(writer_
                ->WithMessage(
                    "CRUD applier could not find the temporary collection on the destination. "
                    "This is likely because the DDL applier renamed the collection to its actual "
                    "name. Re-applying the create event.")
                .size(),
            1u);
}

// The DDL handler looks once more after 10 s on the context's clock, and a pause ends the wait.
TEST_F(CreateEventHandler, DDLHandlerLooksOnceMoreAfterTenSeconds) {
  struct Case {
    std::string name;
    int missing_lookups;  // lookups answered CollectionUUIDMismatch
    bool cancel;          // cancel the context during the wait instead of advancing the clock
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"found the second time", 1, false, ""},
      {"missing twice", 2, false,
       "failed to apply create: DDL applier could not find the temporary collection on the "
       "destination; this may have been due to multiple elections on the destination; please "
       "bootup tandry again"},
      {"paused during the wait", 1, true, "context canceled: paused"},
  };
  // Gives each case its own UUID and collection. The name is built after the increment, so the
  // first case pairs UUID 10 with collection "c11".
  uint8_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    // Only the wait runs on the manual clock; the client's own timers keep real time.
    tdcontext::CancelableC cctx = ctx_.WithCancel();
    const UUID src = NewUUID(seed++);
    const types::ParsedEvent ev = CreateEvent("app", "c" + std::to_string(seed), src);
    // The fail point answers the given number of aggregates and then lets them through. With 1,
    // the second look reaches the server and succeeds; with 2, both looks miss and the handler
    // gives up.
    FailCommand("aggregate", c.missing_lookups, bson::D{{"errorCode", int32_t{361}}});
    UUID got;
    LabeledError err;
    // The handler blocks in its wait, so it runs on a thread of its own while the test moves the
    // clock. That thread writes got and err, which may be read only after the join.
    std::jthread applier([&] {
      ::tandry::cea::CreateEventHandler h = Handler(true);
      h.SetWaitClockForTest(&clock);
      std::tie(got, err) = h.ApplyCreateCollectionEvent(cctx.ctx, ddl_, dst_->Database("app"), ev);
    });
    // Waits until the handler really sleeps. If the clock moved before that, the sleep would start
    // from the later time and the 9 s and 1 s steps would no longer add up to its end.
    ASSERT_TRUE(clock.WaitForTimers(1));
    if (c.cancel) {
      cctx.cancel(base::New("paused"));
    } else {
      // After 9 s the timer must still be pending; one more second makes the full 10 s of
      // kDDLTempCollectionRetryWait and releases the handler.
      clock.Advance(std::chrono::seconds(9));
      EXPECT_EQ(clock.PendingTimers(), 1u);  // still waiting
      clock.Advance(std::chrono::seconds(1));
    }
    applier.join();
    cctx.cancel(nullptr);
    FailPointOff();
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(got, UUIDOf("app", "tandry.tmp." + src.String()));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().find(c.want_error) != std::string::npos) << err.Message();
    // Only the second miss carries the metadata label. A cancelled wait returns the context's
    // error without it, since a pause says nothing about the state of the destination.
    EXPECT_EQ(err.Labels().Contains(le::kInvalidMetadataStateError), !c.cancel);
    EXPECT_EQ(err.Database(), "app");
  }
}

// Applies the same capped specification with the handling off and on. The create is sent in both
// cases; the difference lies in the error and in whether an entry is recorded.
TEST_F(CreateEventHandler, CappedCollectionsNeedTheirHandling) {
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled);
    const UUID src = NewUUID(handled ? 21 : 20);
    const std::string coll = handled ? "cappedOn" : "cappedOff";
    const types::ParsedEvent ev = CreateEvent(
        "app", coll, src, bson::D{{"capped", true}, {"size", int64_t{4096}}, {"max", int64_t{10}}});
    auto [u, err] =
        Handler(false, handled).ApplyCreateCollectionEvent(ctx_, crud_, dst_->Database("app"), ev);
    // The temporary collection is made either way, with the sync's size and no maximum.
    auto sent = util::dbtypes::testing::ToJson(recorder_.Named("create").back().command);
    // The command carries 1125899906842624 (2^50) and not the source's 4096, and it has no
    // maximum. The source's real limits, 4096 and 10, are kept in the entry, as checked at the
    // end.
    EXPECT_EQ(sent["size"],
              util::dbtypes::testing::Json::parse(R"({"$numberLong":"1125899906842624"})"));
    EXPECT_FALSE(sent.contains("max"));
    EXPECT_NE(UUIDOf("app", "tandry.tmp." + src.String()), UUID());
    if (!handled) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, ErrCappedCollectionHandlingDisabled)) << err.Message();
      // The refusal comes after the create but before the insert: the temporary collection exists,
      // yet nothing was persisted for it.
      EXPECT_EQ(Persisted(src), nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    std::shared_ptr<globalstate::UUIDEntry> entry = Persisted(src);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->CappedSpec, nullptr);
    EXPECT_EQ(entry->CappedSpec->Size, 4096);
    EXPECT_EQ(entry->CappedSpec->Max, 10);
  }
}

// The recorder is cleared first, so that the empty lists at the end speak for this call alone.
TEST_F(CreateEventHandler, ConvertToCappedNameIsRefusedBeforeAnyCommand) {
  recorder_.Clear();
  const types::ParsedEvent ev = CreateEvent("app", "tmp.abc.convertToCapped.orders", NewUUID(30));
  auto [u, err] = Handler(true).ApplyCreateCollectionEvent(ctx_, ddl_, dst_->Database("app"), ev);
  ASSERT_TRUE(err);
  // The text has no "failed to apply create" in front, because the name check returns before the
  // helper runs and its errors are wrapped.
  EXPECT_EQ(err.Message(), "the `convertToCapped` command is not supported by tandry");
  EXPECT_NE(base::As<ConvertToCappedUnsupportedError>(err), nullptr);
  EXPECT_TRUE(recorder_.Named("create").empty());
  EXPECT_TRUE(recorder_.Named("find").empty());
}

// The DDL handler gives up at the fifth DatabaseDifferCase answer; a CRUD handler retries on.
TEST_F(CreateEventHandler, DatabaseDifferCaseAnswers) {
  struct Case {
    std::string name;
    bool ddl;
    int failures;  // 0: always
    bool want_ok;
    size_t want_creates;  // 0: more than five
  };
  // Four failures leave the counter at 4, and the fifth create succeeds. With five failures, the
  // fifth create reaches the limit and ends the retries. Both cases send five creates, so only
  // want_ok tells them apart.
  const std::vector<Case> cases = {
      {"DDL, four answers", true, 4, true, 5},
      {"DDL, five answers", true, 5, false, 5},
      {"CRUD, until the budget ends", false, 0, false, 0},
  };
  // The CRUD case fails for as long as it tries, so nothing but this limit ends it. It is set
  // before the loop because the handlers take their settings when they are built.
  settings_.RetryDurationLimit = std::chrono::milliseconds(300);
  uint8_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    FailCommand("create", c.failures, bson::D{{"errorCode", int32_t{13297}}});
    const types::ParsedEvent ev = CreateEvent("app", "d" + std::to_string(seed), NewUUID(seed));
    ++seed;
    auto [u, err] = Handler(c.ddl).ApplyCreateCollectionEvent(ctx_, c.ddl ? ddl_ : crud_,
                                                              dst_->Database("app"), ev);
    FailPointOff();
    if (c.want_creates != 0) {
      EXPECT_EQ(recorder_.Named("create").size(), c.want_creates);
    } else {
      EXPECT_GT(recorder_.Named("create").size(), 5u);
    }
    if (c.want_ok) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // Looks for the DDL handler's own message, with the count of 5 in it. The CRUD case fails too,
    // but it must do so with a different error.
    const bool too_many =
        err.Message().find(
            "DDL Applier encountered too many DatabaseDifferCase responses from the "
            "destination cluster (5); this is likely due to a server caching bug; "
            "please restart each primary node") != std::string::npos;
    EXPECT_EQ(too_many, c.ddl) << err.Message();
    if (c.ddl) {
      EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
      EXPECT_TRUE(err.Labels().Contains(le::kServerError));
      // Shows the order of the two wrappers: the outer text is added by
      // ApplyCreateCollectionEvent, the inner one by createCollectionWithTempName.
      EXPECT_TRUE(err.Message().starts_with(
          "failed to apply create: failed to create destination collection with temporary name"))
          << err.Message();
    }
  }
}

// Applies one view event twice. Both rounds send a create, since no entry marks a view as done,
// and the second succeeds because the handler accepts the answer that the name is taken.
TEST_F(CreateEventHandler, ViewsAreCreatedOnceAndAgainIsNoError) {
  Create("app", "base");
  const types::ParsedEvent ev =
      CreateEvent("app", "v", std::nullopt, bson::D{{"viewOn", "base"}, {"pipeline", bson::A{}}});
  for (int i = 0; i < 2; ++i) {
    LabeledError err = Handler(true).ApplyCreateViewEvent(ctx_, dst_->Database("app"), ev);
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(recorder_.Named("create").size(), 2u);
  std::vector<std::string> names = Names("app");
  EXPECT_NE(std::find(names.begin(), names.end(), "v"), names.end());
}

}  // namespace create_event_handler_test
}  // namespace tandry::cea
