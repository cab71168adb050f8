// The coordinator's search index migration against two in-process clusters: the switch, the
// version rule, the baseline on the destination, creation of what the destination lacks, the
// conflict error, and the namespace set change event application hands to the DDL applier.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "shared/labelederror/label.h"

namespace tandry {
namespace search_index_migration_test {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
namespace tc = testcluster;
using bson::A;
using bson::D;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;
using coordinator_fixture::Json;
using coordinator_fixture::Side;
using quarrogo::versions::ServerVersion;

// Drives the coordinator's search index steps through the fixture and checks three things: the
// returned error, the commands the recorded clients sent, and what is left on the clusters.
// Prepare comes first in each test, because it starts the clusters and installs the clients,
// metadata and switch that the migration methods read. Initialize then writes the baseline and
// creates from it, and setSearchIndexMigratedNamespaceSet reads that same baseline back. A test
// that needs a second setup calls TearDown and clears the recorder before it prepares again.
constexpr const char* kVersionError =
    "Search Index migration is enabled but requires QuarroDB 6.0 or later on both the source and "
    "destination clusters";

// The helpers that go through Run act on a cluster directly and add nothing to the recorded
// commands, while ListingsSent looks at what the recorded clients sent. The tests lean on that
// split: they seed indexes with createSearchIndexes and still expect zero or one such command
// afterwards.
class SearchIndexMigration : public CoordinatorTest {
 protected:
  // Both clusters, recorded clients reporting the given versions, this instance the coordinator
  // unless said otherwise, and the switch as given.
  void Prepare(bool enabled, bool coordinator = true, ServerVersion src = {7, 0},
               ServerVersion dst = {7, 0}) {
    // A failed ASSERT returns from this helper but not from the test, so callers wrap Prepare in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NO_FATAL_FAILURE(StartClusters());
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    // The version is handed in as a field, so a test can claim 5.0 or 8.0 while StartClusters
    // starts the clusters the same way each time.
    auto fields = [&](const Side& s, ServerVersion v) {
      auto co = util::dbtypes::testing::SyncOptions(s.uri, "majority");
      // Attached before Connect so that the new client reports its commands to recorder_. The
      // counts from Sent and ListingsSent depend on it.
      co->SetMonitor(recorder_.monitor());
      auto client = quarro::Client::Connect({co});
      // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A
      // failed connect therefore goes on with a null client.
      EXPECT_TRUE(client.has_value());
      return util::dbtypes::ClientFields{
          client ? *client : nullptr, co, v, util::dbtypes::CreatePerClientVersionFlags(v), {}};
    };
    td_->SetSrcClient(util::dbtypes::NewSourceClient(fields(src_, src)));
    td_->SetDstClient(util::dbtypes::NewDestinationClient(fields(dst_, dst)));
    auto gs = std::make_shared<globalstate::GlobalState>();
    // The metadata below is held under the name "coordinator", so storing "another" here turns
    // this instance into a follower.
    gs->Coordinator = coordinator ? "coordinator" : "another";
    td_->SetSyncedMetaData(Holder("coordinator", phase::InitializingCollectionsAndIndexes, gs));
    // isSearchIndexMigrationEnabled looks the switch up on each call, so it must have its value
    // before the first migration step runs.
    hidden_->EnableSearchIndexMigration = enabled;
  }

  static void CreateSearchIndex(const Side& s, const std::string& coll, const std::string& name,
                                const D& definition, const std::string& type = "") {
    D index{{"name", name}, {"definition", definition}};
    // An empty type leaves the field out of the command, which gives an index without an explicit
    // type.
    if (!type.empty()) index.push_back({"type", type});
    Run(s, "app", D{{"createSearchIndexes", coll}, {"indexes", A{index}}});
  }
  // The listed search indexes of app.coll on the side, as JSON.
  static std::vector<Json> Listed(const Side& s, const std::string& coll) {
    tc::Document r = Run(
        s, "app",
        D{{"aggregate", coll}, {"pipeline", A{D{{"$listSearchIndexes", D{}}}}}, {"cursor", D{}}});
    std::vector<Json> out;
    // Reads the first batch and asks for no more, which is enough for the one or two indexes a
    // test puts on a collection.
    for (const tc::Value* d : r.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.push_back(util::dbtypes::testing::ToJson(tc::EncodeDocument(d->doc)));
    }
    return out;
  }
  static std::vector<Json> Baseline(const Side& s) {
    tc::Document r = Run(s, "__qdb_internal_tandry",
                         D{{"find", "searchIndexes"}, {"sort", D{{"_id", int32_t{1}}}}}, false);
    std::vector<Json> out;
    const tc::Value* cursor = r.Get("cursor");
    // A reply without a cursor counts as an empty baseline. An emptiness check therefore cannot
    // tell a missing collection from one without documents.
    if (cursor == nullptr) return out;
    for (const tc::Value* d : cursor->doc.Get("firstBatch")->Items()) {
      out.push_back(util::dbtypes::testing::ToJson(tc::EncodeDocument(d->doc)));
    }
    return out;
  }
  // Search index listings travel as aggregate commands, so they are told apart by the stage name
  // in the command text. One recorder serves both clients, so the count covers source and
  // destination together; tests clear it between steps to tell them apart.
  size_t ListingsSent() const {
    size_t n = 0;
    for (const Json& j : Sent("aggregate")) {
      if (j.dump().find("$listSearchIndexes") != std::string::npos) ++n;
    }
    return n;
  }
  std::set<std::string> MigratedSet() const {
    EXPECT_TRUE(td_->SearchIndexMigratedNamespaces != nullptr);
    // A null pointer becomes the set {"<null>"}, so that both an emptiness check and a comparison
    // fail on it instead of crashing the test.
    return td_->SearchIndexMigratedNamespaces ? *td_->SearchIndexMigratedNamespaces
                                              : std::set<std::string>{"<null>"};
  }
  // Both initialization steps, as the phase runs them.
  LabeledError Initialize() {
    // The order matters: the second step reads what this one stored. An error returns here, before
    // anything could be created from an outdated baseline.
    if (LabeledError err = td_->MaybeEstablishSourceSearchIndexBaseline(ctx_)) return err;
    return td_->MaybeCreateDestinationSearchIndexes(ctx_);
  }
};

// Both ways of being disabled must look the same from outside: no error, a namespace set that is
// empty but not null, no listing or creation sent, and no baseline collection.
TEST_F(SearchIndexMigration, OffOrOnAFollowerDoesNothingAndChecksNoVersion) {
  struct Case {
    std::string what;
    bool enabled;
    bool coordinator;
  };
  for (const Case& c : {Case{"switch off", false, true}, Case{"follower", true, false}}) {
    SCOPED_TRACE(c.what);
    // Versions too old for the feature: a version check would fail.
    ASSERT_NO_FATAL_FAILURE(Prepare(c.enabled, c.coordinator, {5, 0}, {5, 0}));
    Run(src_, "app", D{{"create", "movies"}});
    // Gives a migration that did run something to list and copy, so the zero counts below mean
    // something.
    CreateSearchIndex(src_, "movies", "plot", D{{"mappings", D{}}});
    EXPECT_FALSE(Initialize());
    EXPECT_FALSE(td_->setSearchIndexMigratedNamespaceSet(ctx_));
    EXPECT_TRUE(MigratedSet().empty());
    EXPECT_EQ(ListingsSent(), 0u);
    EXPECT_TRUE(Sent("createSearchIndexes").empty());
    // Looks for the collection by name, since Baseline would return an empty list for an empty
    // collection too.
    std::vector<std::string> meta = Names(dst_, "__qdb_internal_tandry");
    EXPECT_EQ(std::count(meta.begin(), meta.end(), "searchIndexes"), 0);
    // GoogleTest calls TearDown once after the whole body, so the clusters of this case are taken
    // down by hand before the next Prepare. The recorder outlives that and is cleared separately.
    TearDown();
    recorder_.Clear();
  }
}

// One old side is enough, whichever it is, hence the mirrored pairs. The baseline step passes the
// version error on as it is, while creation and the namespace set each put their own prefix in
// front of it.
TEST_F(SearchIndexMigration, ABefore60SideFailsEveryEntryPoint) {
  for (auto [src, dst] :
       {std::pair<ServerVersion, ServerVersion>{{5, 0}, {7, 0}}, {{7, 0}, {5, 0}}}) {
    SCOPED_TRACE(src.String() + " to " + dst.String());
    ASSERT_NO_FATAL_FAILURE(Prepare(true, true, src, dst));
    LabeledError base_err = td_->MaybeEstablishSourceSearchIndexBaseline(ctx_);
    ASSERT_TRUE(base_err);
    EXPECT_EQ(base_err.Message(), kVersionError);
    EXPECT_TRUE(base_err.Labels().Contains(lbl::kUnsupportedTandryOperationError));
    EXPECT_TRUE(base_err.Labels().Contains(lbl::kNonTransientError));
    LabeledError create_err = td_->MaybeCreateDestinationSearchIndexes(ctx_);
    ASSERT_TRUE(create_err);
    EXPECT_EQ(create_err.Message(),
              std::string("failed to create Search Indexes on the destination: ") + kVersionError);
    LabeledError set_err = td_->setSearchIndexMigratedNamespaceSet(ctx_);
    ASSERT_TRUE(set_err);
    EXPECT_EQ(set_err.Message(),
              std::string("failed to determine which namespaces carry a migrated Search Index: ") +
                  kVersionError);
    // The set is replaced by an empty one before the version check, so the failed call still
    // leaves a pointer that can be read.
    EXPECT_TRUE(MigratedSet().empty());
    EXPECT_EQ(ListingsSent(), 0u);
    TearDown();
    recorder_.Clear();
  }
}

// Runs the phase three times on the same clusters: with one index missing, with none missing, and
// with one dropped again. The number of creations must go 1, 0, 1.
TEST_F(SearchIndexMigration, CarriesTheIndexesAndARepeatCreatesOnlyWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  for (const Side* s : {&src_, &dst_}) {
    Run(*s, "app", D{{"create", "movies"}});
    Run(*s, "app", D{{"create", "books"}});
  }
  CreateSearchIndex(src_, "movies", "plot",
                    D{{"mappings", D{{"dynamic", true}, {"x", int32_t{1}}}}});
  // The one index the destination lacks. Its explicit type and its different kind of definition
  // show whether both survive the way through the baseline.
  CreateSearchIndex(src_, "books", "vec", D{{"fields", A{D{{"path", "e"}}}}}, "vectorSearch");
  // Already on the destination with the fields in another order: nothing to do for it.
  CreateSearchIndex(dst_, "movies", "plot",
                    D{{"mappings", D{{"x", int32_t{1}}, {"dynamic", true}}}});

  ASSERT_FALSE(Initialize());
  std::vector<Json> baseline = Baseline(dst_);
  ASSERT_EQ(baseline.size(), 2u);
  // Flattened to "db.coll index type" strings in a set, because the baseline comes sorted by _id
  // and the ids are the source's own, which the test does not choose.
  std::set<std::string> stored;
  for (const Json& b : baseline) {
    stored.insert(b["dbName"].get<std::string>() + "." + b["collName"].get<std::string>() + " " +
                  b["indexName"].get<std::string>() + " " + b["type"].get<std::string>());
  }
  // The source lists the plot index without an explicit type: it is stored as "search".
  EXPECT_EQ(stored,
            (std::set<std::string>{"app.books vec vectorSearch", "app.movies plot search"}));
  std::vector<Json> src_books = Listed(src_, "books");
  ASSERT_EQ(src_books.size(), 1u);
  for (const Json& b : baseline) {
    if (b["indexName"] == "vec") {
      // The baseline document is keyed by the source's index id, so the id in the source's listing
      // must come back as _id.
      EXPECT_EQ(b["_id"], src_books[0]["id"]);
    }
  }
  // The single creation is `vec`. The three seeded indexes went through Run and are not counted,
  // and `plot` matches apart from its field order.
  EXPECT_EQ(Sent("createSearchIndexes").size(), 1u);
  std::vector<Json> dst_books = Listed(dst_, "books");
  ASSERT_EQ(dst_books.size(), 1u);
  EXPECT_EQ(dst_books[0]["name"], "vec");
  EXPECT_EQ(dst_books[0]["type"], "vectorSearch");
  EXPECT_EQ(dst_books[0]["latestDefinition"], src_books[0]["latestDefinition"]);
  EXPECT_EQ(Listed(dst_, "movies").size(), 1u);

  // The phase again (a restart): the baseline is rewritten whole and nothing new is created.
  recorder_.Clear();
  ASSERT_FALSE(Initialize());
  // Two and not four: the step deletes the old documents before it inserts the new ones.
  EXPECT_EQ(Baseline(dst_).size(), 2u);
  EXPECT_TRUE(Sent("createSearchIndexes").empty());

  // Dropped on the destination: a repeat creates just that one.
  Run(dst_, "app", D{{"dropSearchIndex", "books"}, {"name", "vec"}});
  recorder_.Clear();
  ASSERT_FALSE(Initialize());
  ASSERT_EQ(Sent("createSearchIndexes").size(), 1u);
  EXPECT_EQ(Listed(dst_, "books").size(), 1u);

  ASSERT_FALSE(td_->setSearchIndexMigratedNamespaceSet(ctx_));
  // The set comes from the stored baseline and not from what was created, so app.movies belongs to
  // it although its destination index was there from the start.
  EXPECT_EQ(MigratedSet(), (std::set<std::string>{"app.books", "app.movies"}));
}

// Two conflicts of different kinds, one in the definition and one in the type, must share one
// message. The index that could be created on app.c must stay uncreated, because planning covers
// all namespaces before the first creation.
TEST_F(SearchIndexMigration, ConflictsOfTwoNamespacesFailTogetherBeforeAnyCreation) {
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  // Made in the order b, a, c, while the expected message names app.a before app.b, so the order
  // of the conflicts cannot come from the order of creation.
  for (const char* coll : {"b", "a", "c"}) {
    Run(src_, "app", D{{"create", coll}});
    Run(dst_, "app", D{{"create", coll}});
  }
  CreateSearchIndex(src_, "b", "x", D{{"mappings", D{{"dynamic", true}}}});
  CreateSearchIndex(src_, "a", "y", D{{"mappings", D{{"dynamic", true}}}});
  // Has no counterpart on the destination, so it is what a premature creation would show up with.
  CreateSearchIndex(src_, "c", "missing", D{{"mappings", D{}}});
  // Same name and type as on the source, but "dynamic" is false instead of true.
  CreateSearchIndex(dst_, "b", "x", D{{"mappings", D{{"dynamic", false}}}});
  // Same definition as on the source, but the type is vectorSearch where the source index has none
  // and is stored as "search".
  CreateSearchIndex(dst_, "a", "y", D{{"mappings", D{{"dynamic", true}}}}, "vectorSearch");

  ASSERT_FALSE(td_->MaybeEstablishSourceSearchIndexBaseline(ctx_));
  recorder_.Clear();
  LabeledError err = td_->MaybeCreateDestinationSearchIndexes(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to create Search Indexes on the destination: cannot reconcile destination "
            "Search Indexes that exist with a different type or definition than the source "
            "baseline: `y` on `app.a`, `x` on `app.b`");
  EXPECT_TRUE(err.Labels().Contains(lbl::kUnsupportedTandryOperationError));
  EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
  EXPECT_TRUE(Sent("createSearchIndexes").empty());
  EXPECT_TRUE(Listed(dst_, "c").empty());
}

// The source has a collection but no search index. The first step still sends one listing for it,
// and the second returns as soon as it reads an empty baseline.
TEST_F(SearchIndexMigration, AnEmptyBaselineListsAndCreatesNothingOnTheDestination) {
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  Run(src_, "app", D{{"create", "movies"}});
  Run(dst_, "app", D{{"create", "movies"}});
  // Left from an earlier run: replaced by the empty baseline.
  const D old{{"_id", "old"},        {"dbName", "app"},  {"collName", "movies"},
              {"indexName", "plot"}, {"type", "search"}, {"latestDefinition", D{}}};
  // With the collection already there, the first step must accept that creating it fails with
  // NamespaceExists, and must delete this document although it has nothing to insert.
  Run(dst_, "__qdb_internal_tandry", D{{"insert", "searchIndexes"}, {"documents", A{old}}});

  ASSERT_FALSE(td_->MaybeEstablishSourceSearchIndexBaseline(ctx_));
  EXPECT_TRUE(Baseline(dst_).empty());
  EXPECT_EQ(ListingsSent(), 1u);  // the source's one collection
  recorder_.Clear();
  ASSERT_FALSE(td_->MaybeCreateDestinationSearchIndexes(ctx_));
  EXPECT_EQ(ListingsSent(), 0u);
  EXPECT_TRUE(Sent("createSearchIndexes").empty());
  ASSERT_FALSE(td_->setSearchIndexMigratedNamespaceSet(ctx_));
  EXPECT_TRUE(MigratedSet().empty());
}

// Goes through three rules by reported version: a source of 8.0 with a view is refused, a source
// of 7.0 has its view skipped, and a destination of 8.0 refuses a baseline index that sits on a
// view.
TEST_F(SearchIndexMigration, ViewsFollowTheVersionRules) {
  // A source of 8.0 may hold search indexes on views that cannot be listed: refused.
  ASSERT_NO_FATAL_FAILURE(Prepare(true, true, {8, 0}, {8, 0}));
  Run(src_, "app", D{{"create", "movies"}});
  Run(src_, "app", D{{"create", "v"}, {"viewOn", "movies"}, {"pipeline", A{}}});
  LabeledError err = td_->MaybeEstablishSourceSearchIndexBaseline(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot migrate Search Indexes: `app.v` is a view and the source is QuarroDB 8.0, "
            "where a view may have Search Indexes that tandry cannot migrate (requires QuarroDB "
            "9.0 or later)");
  EXPECT_TRUE(err.Labels().Contains(lbl::kUnsupportedTandryOperationError));
  EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
  // The refusal comes out of the listing loop, before the step touches the destination.
  EXPECT_TRUE(Baseline(dst_).empty());
  TearDown();
  recorder_.Clear();

  // An older source has none: the view is skipped (listing it would fail) and logged.
  ASSERT_NO_FATAL_FAILURE(Prepare(true, true, {7, 0}, {8, 0}));
  Run(src_, "app", D{{"create", "movies"}});
  Run(src_, "app", D{{"create", "v"}, {"viewOn", "movies"}, {"pipeline", A{}}});
  ASSERT_FALSE(td_->MaybeEstablishSourceSearchIndexBaseline(ctx_));
  // One listing for app.movies and none for app.v, so the view was passed over before a command
  // was sent for it.
  EXPECT_EQ(ListingsSent(), 1u);
  std::vector<Json> skipped = lines_->WithMessage(
      "Skipping Search Index listing for view; requires QuarroDB 8.0 or later.");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["namespace"], "app.v");

  // A baseline index on what is a view on a destination below 9.0 is refused by name.
  Run(dst_, "app", D{{"create", "movies"}});
  Run(dst_, "app", D{{"create", "v"}, {"viewOn", "movies"}, {"pipeline", A{}}});
  const D entry{{"_id", "s1"},         {"dbName", "app"},  {"collName", "v"},
                {"indexName", "plot"}, {"type", "search"}, {"latestDefinition", D{}}};
  // Inserted by hand, since the baseline step has just skipped the view and stores no entry for
  // it. The creation step works from whatever the collection holds.
  Run(dst_, "__qdb_internal_tandry", D{{"insert", "searchIndexes"}, {"documents", A{entry}}});
  recorder_.Clear();
  LabeledError view_err = td_->MaybeCreateDestinationSearchIndexes(ctx_);
  ASSERT_TRUE(view_err);
  EXPECT_EQ(view_err.Message(),
            "failed to create Search Indexes on the destination: cannot create Search Index "
            "`plot` on view `app.v`: creating Search Indexes on views requires QuarroDB 9.0 or "
            "later on the destination, which is running 8.0");
  EXPECT_TRUE(view_err.Labels().Contains(lbl::kNonTransientError));
  // The collection is also a field of the error, set through WithNamespace, and can be read
  // without parsing the message.
  EXPECT_EQ(view_err.Collection(), "v");
  EXPECT_TRUE(Sent("createSearchIndexes").empty());
}

// Ties the namespace set to its consumer: the set built from the baseline goes into the applier's
// arguments, and a rename with either end in that set must fail.
TEST_F(SearchIndexMigration, TheDDLApplierRefusesRenamesFromOrToAMigratedNamespace) {
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  for (const Side* s : {&src_, &dst_}) {
    for (const char* coll : {"movies", "orders"}) Run(*s, "app", D{{"create", coll}});
  }
  // `orders` gets no index, so it can serve as the unprotected end of a rename.
  CreateSearchIndex(src_, "movies", "plot", D{{"mappings", D{}}});
  ASSERT_FALSE(Initialize());
  ASSERT_FALSE(td_->setSearchIndexMigratedNamespaceSet(ctx_));
  // An ASSERT, because the second rename below proves something about its target only if
  // app.orders is outside the set.
  ASSERT_EQ(MigratedSet(), (std::set<std::string>{"app.movies"}));

  auto map = std::make_shared<globalstate::GlobalUUIDMap>(coordinator_fixture::QuickRetries());
  for (const char* coll : {"movies", "orders"}) {
    // Both collections get a source and destination UUID entry, so that a missing mapping is not
    // what makes a rename fail.
    map->InsertCachedEntry(
        ctx_, globalstate::NewUUIDEntryWithOpts("app", coll, coll, UUIDOf(src_, "app", coll),
                                                UUIDOf(dst_, "app", coll), {}));
  }
  DDLApplierArgs args;
  args.retrySettings = coordinator_fixture::QuickRetries();
  args.srcClient = td_->GetSrcClient();
  args.dstClient = td_->GetDstClient();
  args.uuidMap = map;
  // Copied after the set was built. setSearchIndexMigratedNamespaceSet replaces the pointer, so
  // arguments filled in earlier would keep the former set.
  args.searchIndexMigratedNamespaces = td_->SearchIndexMigratedNamespaces;
  std::shared_ptr<cea::ChangeEventApplier> applier =
      NewCEAApplierFactories()->NewDDLApplier(ctx_, args);
  ASSERT_TRUE(applier);

  int seq = 0;
  auto rename = [&](const std::string& from, const std::string& to) {
    // Each call takes the next number for its id and its time: the first event has _data "001" and
    // I = 1, the second "002" and I = 2.
    D ev{{"_id", D{{"_data", "00" + std::to_string(++seq)}}},
         {"operationType", "rename"},
         {"clusterTime", bson::Timestamp{.T = 500, .I = static_cast<uint32_t>(seq)}},
         {"ns", D{{"db", "app"}, {"coll", from}}},
         {"operationDescription", D{{"to", D{{"db", "app"}, {"coll", to}}}}}};
    auto bytes = bson::Marshal(ev);
    EXPECT_TRUE(bytes.has_value());
    // Looked up on the source by the old name, so `from` has to be a collection that exists there.
    auto uuid = std::make_shared<const quarrogo::uuid::UUID>(UUIDOf(src_, "app", from));
    return applier->ApplyEvent(ctx_, std::make_shared<const cea::payload::ApplyEvent>(
                                         bson::Raw(bson::SharedBytes(*bytes)), uuid, 0));
  };
  struct Case {
    std::string from;
    std::string to;
  };
  // The first case has the migrated namespace as the origin, the second as the target. Both errors
  // must name app.movies, even though the second event renames app.orders.
  for (const Case& c : {Case{"movies", "renamed"}, Case{"orders", "movies"}}) {
    LabeledError err = rename(c.from, c.to);
    ASSERT_TRUE(err) << c.from << " to " << c.to;
    EXPECT_NE(err.Message().find("cannot rename collection `app.movies`: it carries a migrated "
                                 "Search Index"),
              std::string::npos)
        << err.Message();
    EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
  }
  // A refused rename must leave the destination as it was, so both names are still there once
  // each.
  std::vector<std::string> names = Names(dst_, "app");
  EXPECT_EQ(std::count(names.begin(), names.end(), "movies"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "orders"), 1);
}

}  // namespace search_index_migration_test
}  // namespace tandry
