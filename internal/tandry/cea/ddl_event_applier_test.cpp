/*
 * Feeds hand-made catalog events to the DDL applier one at a time and checks what came of them in
 * the destination catalog, the UUID map, the index-correction counters, the log lines and the
 * metrics. A case usually registers a collection with Track, which hands back the source UUID,
 * then builds an applier and passes it an event together with that UUID. The UUID decides which
 * map entry the applier works on, so an invented UUID stands for a collection without an entry.
 * The command recorder gathers what was sent, so cases that check for absent commands clear it
 * first.
 */
#include "internal/tandry/cea/ddl_event_applier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/cea/ddl_fixture_for_test.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "shared/labelederror/label.h"

// Option records are filled by designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace ddl_event_applier_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::uuid::UUID;
using D = bson::D;
using A = bson::A;

// Subtype 4 is the BSON binary subtype for UUIDs. The rename cases need this form because
// dropTarget names the replaced collection by UUID inside the event's description, not by name.
bson::Binary UUIDBinary(const UUID& u) {
  return bson::Binary{.Subtype = 4, .Data = {u.bytes().begin(), u.bytes().end()}};
}

// Gives the same UUID for the same seed, so a case can apply an event for an untracked collection
// and later look up or print that very UUID. Bytes run from seed to seed + 15, then the version
// and variant bits are forced to those of a random UUID. For seed 1, byte 6 is 7 and becomes 0x47,
// and byte 8 is 9 and becomes 0x89.
UUID SomeUUID(uint8_t seed) {
  UUID::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(seed + i);
  b[6] = 0x40 | (b[6] & 0x0f);
  b[8] = 0x80 | (b[8] & 0x3f);
  return UUID(b);
}

using DDLEventApplier = testing::DDLEventApplierFixture;

// An event the applier has nothing to do for must still be counted as applied and timed, so that
// the totals match the number of events consumed. The recorder is cleared after the applier is
// built, which keeps commands sent during construction out of the check at the end.
TEST_F(DDLEventApplier, IndexBuildEventsChangeNothingButCount) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  auto applier = Applier();
  EXPECT_EQ(applier->String(), "Change Event Applier (DDL)");
  const uint32_t before = stats_->GetTotalDDLEventsApplied();
  recorder_.Clear();
  for (const char* op : {"startIndexBuild", "abortIndexBuild"}) {
    SCOPED_TRACE(op);
    LabeledError err = Apply(*applier, Event(op, "app", "c", D{{"indexes", A{}}}), SomeUUID(1));
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(stats_->GetTotalDDLEventsApplied(), before + 2);
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_EQ(CounterTotal(rm), 2);
  EXPECT_EQ(HistogramCount(rm, "type=startIndexBuild"), 1u);
  // The type attribute separates the two events while the error attribute joins them: one
  // measurement under startIndexBuild, but two under error=false.
  EXPECT_EQ(HistogramCount(rm, "error=false"), 2u);
  // Nothing but the index-free reads of the fixture reached the destination.
  for (const auto& name : {"create", "drop", "collMod", "createIndexes", "renameCollection"}) {
    EXPECT_TRUE(recorder_.Named(name).empty()) << name;
  }
}

// A failed event keeps its labels, its typed cause and its database while the applier's prefix is
// put in front of the message. It is timed with error=true but raises neither applied counter, so
// a total never includes an event that did not take effect.
TEST_F(DDLEventApplier, FailedEventsAreWrappedAndTimed) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  auto applier = Applier();
  const uint32_t before = stats_->GetTotalDDLEventsApplied();
  LabeledError err = Apply(*applier, Event("migrateLastChunkFromShard", "app", "c"), SomeUUID(2));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "Change Event Applier (DDL) failed to apply `migrateLastChunkFromShard` event"))
      << err.Message();
  EXPECT_NE(err.Message().find("; chunk migration is not supported"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedOperationOnSourceError));
  // The typed error must stay reachable through the wrapping; matching on the message text alone
  // would not prove that.
  EXPECT_NE(base::As<types::UnsupportedDDLEventError>(err.ToError()), nullptr);
  EXPECT_EQ(err.Database(), "app");
  EXPECT_EQ(stats_->GetTotalDDLEventsApplied(), before);
  EXPECT_EQ(Lines("DDL applier received migrateLastChunkFromShard event. Chunk migration is not "
                  "supported in tandry.")
                .size(),
            1u);

  // A type outside the accepted set never reaches a handler.
  LabeledError bad = Apply(*applier, Event("reshardCollection", "app", "c"), SomeUUID(2));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with(
      "Change Event Applier (DDL) failed to create a parsed event from apply event: "))
      << bad.Message();

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_EQ(CounterTotal(rm), 0);
  // Two events failed, yet one measurement is expected: reshardCollection is turned away while the
  // event is being parsed, before the timing starts, so only the migrateLastChunkFromShard failure
  // is recorded.
  EXPECT_EQ(HistogramCount(rm, "error=true"), 1u);
}

// Replacing the fatal function lets the invariant failure return to the caller, which then has to
// get an error back. The replacement captures a local by reference, so it must be reset before
// this function ends; it is reset ahead of the assertions so that a failing one cannot leave it
// installed.
TEST_F(DDLEventApplier, BatchesAreAProgrammingError) {
  std::atomic<int> fatal{0};
  invariant::SetFatalFuncForTest([&](std::string_view) { ++fatal; });
  auto applier = Applier();
  LabeledError err = applier->ApplyEventsBatch(ctx_, {});
  invariant::SetFatalFuncForTest(nullptr);
  EXPECT_EQ(fatal.load(), 1);
  ASSERT_TRUE(err);
}

TEST_F(DDLEventApplier, FailpointAfterEachEvent) {
  auto applier = Applier();
  ctx_.EnableFailpoint(std::string(kDDLEventApplicationDoneFailpoint), nullptr, false,
                       base::New("held after the event"));
  LabeledError err = Apply(*applier, Event("startIndexBuild", "app", "c"), SomeUUID(3));
  ctx_.DisableFailpoint(std::string(kDDLEventApplicationDoneFailpoint));
  ASSERT_TRUE(err);
  // The failpoint's error comes back bare, without the applier's "failed to apply" prefix, because
  // it is raised after the event's own result was settled. An error from ApplyEvent therefore does
  // not prove that the event had no effect, and applying an event again has to be harmless.
  EXPECT_EQ(err.Message(), "held after the event");
  // The event itself was applied before the failpoint.
  EXPECT_EQ(stats_->GetTotalDDLEventsApplied(), 1u);
}

// A tracked collection is tied to its destination twin through the map entry: the twin carries the
// entry's DstUUID, and the entry also remembers the validation level from the create event.
TEST_F(DDLEventApplier, CreatesCollectionsUnderTheirNamesAndViews) {
  Create(src_, "app", "orders");
  const UUID src = *UUIDOf(src_, "app", "orders");
  auto applier = Applier();
  LabeledError err = Apply(*applier,
                           Event("create", "app", "orders", D{{"validationLevel", "moderate"}},
                                 D{{"nsType", "collection"}}),
                           src);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Names(dst_, "app"), std::set<std::string>({"orders"}));
  const globalstate::UUIDEntry* entry = Entry(src);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(UUIDOf(dst_, "app", "orders"), std::optional<UUID>(entry->DstUUID));
  EXPECT_EQ(entry->ValidationLevel, "moderate");

  // The same event again (as after a restart) keeps the one collection.
  ASSERT_FALSE(Apply(*applier, Event("create", "app", "orders"), src));
  EXPECT_EQ(Names(dst_, "app"), std::set<std::string>({"orders"}));

  // A view has no collection UUID, so the event is applied with none and the view is created by
  // name alone.
  LabeledError view_err = Apply(
      *applier,
      Event("create", "app", "recent", D{{"viewOn", "orders"}, {"pipeline", A{D{{"$match", D{}}}}}},
            D{{"nsType", "view"}}),
      std::nullopt);
  ASSERT_FALSE(view_err) << view_err.Message();
  EXPECT_EQ(Names(dst_, "app"), std::set<std::string>({"orders", "recent"}));

  // With pre-existing data allowed, a view is left alone.
  auto lenient = Applier({.ignorePreExisting = true});
  // This event has no nsType, so viewOn in the description is what marks it as a view here.
  ASSERT_FALSE(
      Apply(*lenient, Event("create", "app", "other", D{{"viewOn", "orders"}}), std::nullopt));
  EXPECT_EQ(Names(dst_, "app").count("other"), 0u);
  EXPECT_EQ(Lines("Skipping view because pre-existing data is allowed on the destination.").size(),
            1u);

  // A timeseries collection is refused before anything is created.
  LabeledError ts = Apply(
      *applier, Event("create", "app", "ticks", D{}, D{{"nsType", "timeseries"}}), SomeUUID(9));
  ASSERT_TRUE(ts);
  EXPECT_NE(ts.Message().find("validate support of collection type `timeseries`"),
            std::string::npos)
      << ts.Message();
}

// With a collection UUID the applier goes through the map and drops by the destination UUID;
// without one it treats the name as a view. The rows run in order and lean on each other: the
// second and the last repeat a drop whose target is already gone, which has to succeed because
// events can be applied again after a restart.
TEST_F(DDLEventApplier, Drops) {
  const UUID orders = Track("app", "orders");
  Create(dst_, "app", "v", D{{"viewOn", "orders"}});
  auto applier = Applier();

  struct Case {
    const char* name;
    std::string coll;
    std::optional<UUID> uuid;
    std::string line;
  } cases[] = {
      {"a tracked collection", "orders", orders,
       "DDL applier dropping collection `orders` using destination UUID: " +
           Entry(orders)->DstUUID.String()},
      {"the same collection again", "orders", orders,
       "DDL applier dropping collection `orders` using destination UUID: " +
           Entry(orders)->DstUUID.String()},
      {"a collection without entry", "unknown", SomeUUID(4),
       "DDL applier found no UUID entry for collection `unknown` with source UUID " +
           SomeUUID(4).String() + ", skipping drop collection event"},
      {"a view", "v", std::nullopt, "Change Event Applier (DDL) received drop event for a view."},
      {"a view already gone", "v", std::nullopt,
       "Change Event Applier (DDL) received drop event for a view."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two rows log identical text, as do the last two, so each row checks that the
    // number of matching lines grew by one instead of expecting a fixed total.
    const size_t lines_before = Lines(c.line).size();
    LabeledError err = Apply(*applier, Event("drop", "app", c.coll), c.uuid);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Lines(c.line).size(), lines_before + 1);
    EXPECT_EQ(Names(dst_, "app").count(c.coll), 0u);
  }
  // The entry stays.
  EXPECT_NE(Entry(orders), nullptr);
}

// The applier first tries to remove the views in one step by dropping the collection that holds
// the view catalog. If the server refuses, it lists the views and drops them one by one. In either
// case the views must be gone and the ordinary collection must survive the event.
TEST_F(DDLEventApplier, DropDatabaseDropsItsViews) {
  auto applier = Applier();
  struct Case {
    const char* name;
    bool views;
    int fail_code;  // the first drop's answer, 0 for none
    std::string line;
  } cases[] = {
      {"no views", false, 0, "Didn't exist anyway."},
      {"views dropped with the catalog", true, 0, "Dropped successfully."},
      {"not authorized", true, 13,
       "Tandry lacks authorization to drop this collection. This is normal. Tandry will delete "
       "individual views instead; however, the collection itself will remain."},
      {"another failure", true, 2,
       "Failed to drop. Tandry will delete individual views instead; however, the collection "
       "itself will remain."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create(dst_, "shop", "base");
    if (c.views) {
      Create(dst_, "shop", "v1", D{{"viewOn", "base"}});
      Create(dst_, "shop", "v2", D{{"viewOn", "v1"}});
    }
    // The failpoint fires once, so it hits the catalog drop and lets the later drops of single
    // views through. With more firings the fallback would fail as well.
    if (c.fail_code != 0) {
      Run(dst_, "admin",
          D{{"configureFailPoint", "failCommand"},
            {"mode", D{{"times", int32_t{1}}}},
            {"data", D{{"failCommands", A{"drop"}}, {"errorCode", int32_t{c.fail_code}}}}});
    }
    const size_t before = Lines(c.line).size();
    LabeledError err = Apply(*applier, Event("dropDatabase", "shop", ""), std::nullopt);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Lines(c.line).size(), before + 1);
    EXPECT_EQ(Names(dst_, "shop"), std::set<std::string>({"base"}));
    // Clears the database directly on the server, so that the next row can create base and its
    // views from nothing.
    Run(dst_, "shop", D{{"dropDatabase", 1}});
  }
  // The view listing ran only where the catalog drop did not.
  std::vector<testing::ddlt::Json> listings = Sent("aggregate");
  int views_listed = 0;
  for (const auto& a : listings) {
    if (a.dump().find("$listCatalog") != std::string::npos &&
        a.dump().find("\"view\"") != std::string::npos) {
      ++views_listed;
    }
  }
  // Of the four rows, the two with a fail code fall back to listing views. The other two must not,
  // since there the catalog drop succeeded or found nothing to drop.
  EXPECT_EQ(views_listed, 2);
}

// The steps share one destination and build on each other: orders replaces archive, then is
// renamed back to orders, which is the name the cross-database step starts from. Both the event's
// UUID and dropTarget are source UUIDs that are looked up in the map.
TEST_F(DDLEventApplier, Renames) {
  const UUID orders = Track("app", "orders");
  const UUID archive = Track("app", "archive");
  auto applier = Applier();

  // dropTarget with an entry: the replaced collection goes first.
  LabeledError err = Apply(
      *applier,
      Event("rename", "app", "orders",
            D{{"to", D{{"db", "app"}, {"coll", "archive"}}}, {"dropTarget", UUIDBinary(archive)}}),
      orders);
  ASSERT_FALSE(err) << err.Message();
  // A rename keeps the collection's UUID, so archive must now carry the destination UUID from the
  // orders entry. This tells a true rename from the old archive having stayed in place.
  EXPECT_EQ(UUIDOf(dst_, "app", "archive"), std::optional<UUID>(Entry(orders)->DstUUID));
  EXPECT_EQ(Names(dst_, "app"), std::set<std::string>({"archive"}));

  // dropTarget without an entry only logs.
  ASSERT_FALSE(Apply(*applier,
                     Event("rename", "app", "archive",
                           D{{"to", D{{"db", "app"}, {"coll", "orders"}}},
                             {"dropTarget", UUIDBinary(SomeUUID(5))}}),
                     orders));
  // Only the drop of the target is skipped; the rename itself still goes through, because orders
  // has an entry of its own.
  EXPECT_EQ(Names(dst_, "app"), std::set<std::string>({"orders"}));
  EXPECT_EQ(Lines("DDL applier: received a rename with dropTarget where the dropTarget namespace "
                  "does not exist in the UUID map. This can happen if the rename event occurred "
                  "before during initialization. Skipping drop logic.")
                .size(),
            1u);

  // No entry: the line, and success.
  ASSERT_FALSE(Apply(*applier,
                     Event("rename", "app", "ghost", D{{"to", D{{"db", "app"}, {"coll", "g2"}}}}),
                     SomeUUID(6)));
  EXPECT_EQ(Lines("DDL applier found no UUID entry for collection ghost with source UUID " +
                  SomeUUID(6).String() + ", skip renaming collection")
                .size(),
            1u);

  // A rename across databases is refused without a crash.
  LabeledError cross =
      Apply(*applier,
            Event("rename", "app", "orders", D{{"to", D{{"db", "other"}, {"coll", "x"}}}}), orders);
  ASSERT_TRUE(cross);
  EXPECT_NE(cross.Message().find("Rename event must not be generated for cross-database rename, "
                                 "current database: app, target database: other"),
            std::string::npos)
      << cross.Message();
  EXPECT_TRUE(cross.Labels().Contains(le::kNonTransientError));
}

// The searched namespace is the target of the rename here, not its source, and the error names
// that target. The refusal comes before the destination is touched, so orders keeps its name and
// the same event can be applied again below.
TEST_F(DDLEventApplier, RenamesOfSearchIndexNamespacesAreRefused) {
  const UUID orders = Track("app", "orders");
  auto set = std::make_shared<util::namespaceset::NamespaceSet>();
  set->Add("app", "searched");
  auto applier = Applier({.searchIndexNamespaces = set});
  LabeledError err = Apply(
      *applier, Event("rename", "app", "orders", D{{"to", D{{"db", "app"}, {"coll", "searched"}}}}),
      orders);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cannot rename collection `app.searched`: it carries a migrated "
                               "Search Index and renaming it during migration is not supported"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedTandryOperationError));
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  EXPECT_EQ(err.Collection(), "searched");
  EXPECT_EQ(Names(dst_, "app"), std::set<std::string>({"orders"}));

  // An empty set refuses nothing.
  auto open =
      Applier({.searchIndexNamespaces = std::make_shared<util::namespaceset::NamespaceSet>()});
  // The event that was refused above now succeeds, which shows that the refusal came from the
  // contents of the set and not from the event.
  ASSERT_FALSE(Apply(
      *open, Event("rename", "app", "orders", D{{"to", D{{"db", "app"}, {"coll", "searched"}}}}),
      orders));
}

TEST_F(DDLEventApplier, RenameDuringAnIndexBuildPointsToTheStartOptions) {
  const UUID orders = Track("app", "orders");
  Run(dst_, "app", D{{"insert", "orders"}, {"documents", A{D{{"x", 1}}}}});
  Run(dst_, "admin",
      D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "alwaysOn"}});
  // The build runs on its own thread and connection because createIndexes does not return while
  // the failpoint holds it.
  std::thread build([&] {
    auto raw = testing::ddlt::tc::RawClient::Connect(dst_.port);
    if (!raw) return;
    auto bytes = bson::Marshal(
        D{{"createIndexes", "orders"}, {"indexes", A{D{{"key", D{{"x", 1}}}, {"name", "x_1"}}}}});
    auto doc = testing::ddlt::tc::ParseDocument(*bytes);
    (void)raw->Command("app", std::move(*doc));
  });
  bool building = false;
  for (int i = 0; i < 4000 && !building; ++i) {
    auto r =
        Run(dst_, "app",
            D{{"aggregate", "orders"}, {"pipeline", A{D{{"$indexStats", D{}}}}}, {"cursor", D{}}});
    const auto* batch = r.Get("cursor") ? r.Get("cursor")->doc.Get("firstBatch") : nullptr;
    // $indexStats reports the _id index and, once its build has begun, x_1 as well, so two entries
    // mean the build is under way. The rename must not be applied sooner, or there would be no
    // conflict. The loop waits up to 4000 times 5 ms, about 20 seconds plus the time of the
    // commands.
    building = batch != nullptr && batch->Items().size() == 2;
    if (!building) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(building);
  // The refusal is retried until the budget is spent; a short one keeps the test quick.
  settings_.RetryDurationLimit = std::chrono::milliseconds(500);
  auto applier = Applier();
  LabeledError err = Apply(
      *applier, Event("rename", "app", "orders", D{{"to", D{{"db", "app"}, {"coll", "moved"}}}}),
      orders);
  // The failpoint has to be off before the join: the thread is still waiting for createIndexes,
  // and the join would otherwise never return.
  Run(dst_, "admin", D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "off"}});
  build.join();
  ASSERT_TRUE(err);
  EXPECT_NE(
      err.Message().find("Failed to apply a rename event due to a conflicting index build. Please "
                         "re-attempt the migration and set `buildIndexes:beforeDataCopy` or "
                         "`buildIndexes:never` in the /start request. See docs/start-request.md"),
      std::string::npos)
      << err.Message();
}

TEST_F(DDLEventApplier, IndexEventsRaiseCorrectionCounters) {
  const UUID orders = Track("app", "orders");
  // Every kind of key whose values are strings: only "hashed" makes an index hashed.
  struct Index {
    const char* name;
    D key;
    bool hashed;
  };
  const Index kinds[] = {
      {"a_hashed", D{{"a", "hashed"}}, true},
      {"b_1", D{{"b", 1}}, false},
      {"x_1_h_hashed", D{{"x", 1}, {"h", "hashed"}}, true},
      {"title_text", D{{"title", "text"}}, false},
      {"loc_2dsphere", D{{"loc", "2dsphere"}}, false},
      {"pos_2d", D{{"pos", "2d"}}, false},
      {"title_text_n_1", D{{"title", "text"}, {"n", 1}}, false},
  };
  A specs;
  for (const Index& k : kinds) specs.push_back(D{{"key", k.key}, {"name", k.name}});
  const D create_desc{{"indexes", specs}};
  enum class Raised { kAll, kUnhashed, kNone };
  struct Case {
    const char* name;
    std::optional<constants::BuildIndexesEnum> mode;
    std::string op;
    Raised raised;
  } cases[] = {
      {"excludeHashed create", constants::BuildIndexesExcludeHashed, "createIndexes",
       Raised::kUnhashed},
      {"excludeHashedAfterCopy create", constants::BuildIndexesExcludeHashedAfterCopy,
       "createIndexes", Raised::kUnhashed},
      {"excludeHashed drop", constants::BuildIndexesExcludeHashed, "dropIndexes", Raised::kAll},
      {"no mode", std::nullopt, "createIndexes", Raised::kAll},
      {"never", constants::BuildIndexesNever, "createIndexes", Raised::kNone},
  };
  // A missing correction record reads as 0, so the first raise of an index can be compared in the
  // same way as later ones.
  auto counter = [&](const char* index) -> int64_t {
    auto c = Correction("app", orders, index);
    return c ? c->ShouldCorrectCounter : 0;
  };
  // The counters carry over from row to row, hence the snapshot before each event. After the five
  // rows b_1 has gone 1, 2, 3, 4, 4, while a_hashed has gone 0, 0, 1, 2, 2: the modes that exclude
  // hashed indexes skip them on create but not on drop, and never skips both kinds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> before;
    for (const Index& k : kinds) before.push_back(counter(k.name));
    auto applier = Applier({.buildIndexes = c.mode});
    LabeledError err = Apply(*applier, Event(c.op, "app", "orders", create_desc), orders);
    ASSERT_FALSE(err) << err.Message();
    for (size_t i = 0; i < std::size(kinds); ++i) {
      SCOPED_TRACE(kinds[i].name);
      const bool raised =
          c.raised == Raised::kAll || (c.raised == Raised::kUnhashed && !kinds[i].hashed);
      EXPECT_EQ(counter(kinds[i].name), before[i] + (raised ? 1 : 0));
      if (raised) {
        // A raise also stamps the record with the cluster time of the event that caused it.
        EXPECT_EQ(Correction("app", orders, kinds[i].name)->LastEventClusterTime,
                  std::optional<bson::Timestamp>(LastEventTime()));
      }
    }
  }

  // Without an entry the event is applied and nothing raised.
  auto applier = Applier();
  ASSERT_FALSE(Apply(*applier, Event("createIndexes", "app", "x", create_desc), SomeUUID(7)));
  EXPECT_FALSE(Correction("app", SomeUUID(7), "b_1").has_value());

  // An index event without collection UUID is an error, not a crash.
  LabeledError no_uuid =
      Apply(*applier, Event("createIndexes", "app", "x", create_desc), std::nullopt);
  ASSERT_TRUE(no_uuid);
  EXPECT_NE(no_uuid.Message().find("event should include a UUID"), std::string::npos);
  EXPECT_TRUE(no_uuid.Labels().Contains(le::kNonTransientError));
}

// The TTL check asks the source whether the collection is clustered, and runs for creates and
// drops alike. An event's indexes are handled in their listed order, so b_1, listed ahead of the
// TTL index t_1, is already raised when the error stops the event. The 3600 seconds appear in the
// message as 1h0m0s.
TEST_F(DDLEventApplier, TTLIndexesOfClusteredSourceCollections) {
  const UUID clustered =
      Track("app", "events", D{{"clusteredIndex", D{{"key", D{{"_id", 1}}}, {"unique", true}}}});
  const UUID plain = Track("app", "plain");
  const D ttl{
      {"indexes", A{D{{"key", D{{"b", 1}}}, {"name", "b_1"}},
                    D{{"key", D{{"t", 1}}}, {"name", "t_1"}, {"expireAfterSeconds", 3600}}}}};
  auto applier = Applier();

  for (const char* op : {"createIndexes", "dropIndexes"}) {
    SCOPED_TRACE(op);
    LabeledError err = Apply(*applier, Event(op, "app", "events", ttl), clustered);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("TTL index (`t_1`, TTL=1h0m0s) creation detected on clustered "
                                 "collection `app.events`; tandry cannot migrate clustered "
                                 "collections with TTL indexes"),
              std::string::npos)
        << err.Message();
    EXPECT_TRUE(base::Is(err.ToError(), util::collectionutils::ErrUnsupportedCollMod.ToError()));
  }
  // The first index was raised before the TTL index stopped the event.
  EXPECT_EQ(Correction("app", clustered, "b_1")->ShouldCorrectCounter, 2);
  EXPECT_FALSE(Correction("app", clustered, "t_1").has_value());

  ASSERT_FALSE(Apply(*applier, Event("createIndexes", "app", "plain", ttl), plain));
  EXPECT_EQ(Correction("app", plain, "t_1")->ShouldCorrectCounter, 1);

  // Gone from the source: the event ends as applied, what was raised stays.
  Run(src_, "app", D{{"drop", "events"}});
  ASSERT_FALSE(Apply(*applier, Event("createIndexes", "app", "events", ttl), clustered));
  EXPECT_EQ(Correction("app", clustered, "b_1")->ShouldCorrectCounter, 3);
  EXPECT_EQ(Lines("Collection is deleted on source; ignoring index changing event.").size(), 1u);
}

class DDLEventApplierSharded : public testing::DDLFixture {
 protected:
  void SetUp() override { StartClusters(true); }
  void Balancer(testing::DDLSide& side, bool on) {
    Run(side, "admin", D{{on ? "balancerStart" : "balancerStop", 1}});
  }
};

// Follows the order of the applier's steps: the balancer checks, then enableSharding, then the map
// entry and the capped check. The recorded commands show how far each event got.
TEST_F(DDLEventApplierSharded, ShardCollection) {
  const UUID orders = Track("app", "orders");
  auto applier = Applier();
  const D desc{{"shardKey", D{{"k", "hashed"}}}, {"unique", false}};

  struct BalancerCase {
    const char* name;
    bool src_on;
    bool dst_on;
    std::string want;
  } balancer_cases[] = {
      {"source on", true, false,
       "source cluster's shard balancer is on; shardCollection change events are only supported "
       "if both source and destination cluster's balancers are off"},
      {"destination on", false, true,
       "destination cluster's shard balancer is on; shardCollection change events are only "
       "supported if both source and destination cluster's balancers are off"},
  };
  for (const BalancerCase& c : balancer_cases) {
    SCOPED_TRACE(c.name);
    Balancer(src_, c.src_on);
    Balancer(dst_, c.dst_on);
    recorder_.Clear();
    LabeledError err = Apply(*applier, Event("shardCollection", "app", "orders", desc), orders);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_TRUE(err.Labels().Contains(le::kInvalidInitialState));
    // A balancer that is on stops the event before it has changed anything on the destination. One
    // running balancer on either side is enough for the refusal.
    EXPECT_TRUE(recorder_.Named("enableSharding").empty());
  }
  Balancer(src_, false);
  Balancer(dst_, false);

  LabeledError err = Apply(*applier, Event("shardCollection", "app", "orders", desc), orders);
  ASSERT_FALSE(err) << err.Message();
  const globalstate::UUIDEntry* entry = Entry(orders);
  EXPECT_TRUE(entry->Sharded);
  EXPECT_TRUE(entry->HasDummyShardKeyIndex);
  std::vector<testing::ddlt::Json> shard = Sent("shardCollection");
  ASSERT_EQ(shard.size(), 1u);
  EXPECT_EQ(shard[0]["shardCollection"], "app.orders");
  // The server is told not to create a shard key index by itself.
  EXPECT_EQ(shard[0]["implicitlyCreateIndex"], false);
  // The hashed key's dummy index is dropped once the collection is sharded.
  EXPECT_EQ(Sent("dropIndexes").size(), 1u);

  // A capped collection fails after enableSharding.
  globalstate::NewUUIDEntryOpts capped_opts;
  // The collection is capped in its creation options and in its map entry as well, so both
  // descriptions agree.
  capped_opts.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{.Size = 4096});
  const UUID capped = Track("app", "log", D{{"capped", true}, {"size", 4096}}, capped_opts);
  recorder_.Clear();
  LabeledError capped_err = Apply(*applier, Event("shardCollection", "app", "log", desc), capped);
  ASSERT_TRUE(capped_err);
  EXPECT_NE(capped_err.Message().find("sharding capped collections is not supported"),
            std::string::npos);
  // The remark about the server bug belongs to clusters started as 6.0.0, which have their own
  // case below.
  EXPECT_EQ(capped_err.Message().find("6.0 clusters"), std::string::npos);
  EXPECT_TRUE(capped_err.Labels().Contains(le::kUnsupportedOperationOnSourceError));
  EXPECT_EQ(recorder_.Named("enableSharding").size(), 1u);

  // No entry: the line after the checks and enableSharding.
  recorder_.Clear();
  ASSERT_FALSE(Apply(*applier, Event("shardCollection", "app", "ghost", desc), SomeUUID(8)));
  // The event counts as applied although the collection has no entry: the database was enabled for
  // sharding, but no collection was sharded.
  EXPECT_EQ(recorder_.Named("enableSharding").size(), 1u);
  EXPECT_TRUE(recorder_.Named("shardCollection").empty());
}

class DDLEventApplierShardedFrom60 : public testing::DDLFixture {
 protected:
  void SetUp() override { StartClusters(true, "6.0.0"); }
};

TEST_F(DDLEventApplierShardedFrom60, CappedRefusalNamesTheServerBug) {
  globalstate::NewUUIDEntryOpts capped_opts;
  capped_opts.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{.Size = 4096});
  const UUID capped = Track("app", "log", D{{"capped", true}, {"size", 4096}}, capped_opts);
  // Both balancers must be stopped first, or the balancer refusal would come before the capped one
  // and hide the message under test.
  Run(src_, "admin", D{{"balancerStop", 1}});
  Run(dst_, "admin", D{{"balancerStop", 1}});
  auto applier = Applier();
  LabeledError err = Apply(
      *applier, Event("shardCollection", "app", "log", D{{"shardKey", D{{"_id", 1}}}}), capped);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(
                "sharding capped collections is not supported; this shardCollection event was "
                "likely emitted due to a server serialization bug that can cause capped "
                "collections to be sharded on 6.0 clusters"),
            std::string::npos)
      << err.Message();
}

}  // namespace ddl_event_applier_test
}  // namespace tandry::cea
