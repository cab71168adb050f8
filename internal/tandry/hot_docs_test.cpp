/*
 * Runs the hot document set-up against two test clusters and checks what is stored on the
 * destination, what the in-memory set holds, what was logged and which commands were sent. A test
 * calls Begin, picks a role, fills Options.HotDocIDs and calls InitHotDocStates, then looks at the
 * results through the fixture's helpers. The log, the command recorder and the hot document state
 * are shared within a test, so tests with several rounds call Reset between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/hotdocs/hotdocs_fixture_for_test.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "shared/logger/user_data.h"

namespace tandry {
namespace hot_docs_test {

namespace bson = quarro::bson;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;
using coordinator_fixture::Json;
using coordinator_fixture::Side;
namespace tc = testcluster;
using quarrogo::uuid::UUID;
using tdoptions::HotDocIDListPerColl;

// Must name the database that the set-up itself uses for its metadata, or Store and Stored would
// work on a different hotDocs collection.
constexpr const char* kMeta = "__qdb_internal_tandry";

using hotdocs::testing::RawOf;

// Ids are turned into raw values with their BSON type kept, which matters because lookups tell an
// int32 from an int64.
HotDocIDListPerColl List(std::string db, std::string coll, std::vector<bson::Value> ids) {
  HotDocIDListPerColl l;
  l.Db = std::move(db);
  l.Collection = std::move(coll);
  for (const bson::Value& id : ids) l.HotDocIDs.push_back(RawOf(id));
  return l;
}

// The range excludes to: Ints(0, 10) gives ten ids and Ints(5, 6) just the 5.
std::vector<bson::Value> Ints(int from, int to) {
  std::vector<bson::Value> out;
  for (int i = from; i < to; ++i) out.emplace_back(int32_t{i});
  return out;
}

// Fixture with a coordinator object whose clients, role and UUID map the tests control. Begin must
// come first, since the other helpers need the running clusters and td_. Role must be called
// before InitHotDocStates when ids are given, as the role is read from the synced metadata it
// installs.
class HotDocSetup : public CoordinatorTest {
 protected:
  // Both clusters (the source at src_version), a coordinator over recorded clients, and app.c
  // on both sides in the UUID map.
  void Begin(const std::string& src_version = "8.0.0") {
    // Trace level keeps the Info lines as well, on which the checks for skipped namespaces depend.
    ctx_ = ctx_.WithLogger(shared::logger::NewLogger(log_, eventlog::TraceLevel));
    tc::ServerOptions src_server;
    src_server.version = src_version;
    const auto version = quarrogo::versions::ParseAnyServerVersion(src_version);
    ASSERT_TRUE(version.has_value());
    if (src_version.starts_with("5.")) src_server.max_wire_version = 13;
    ASSERT_NO_FATAL_FAILURE(StartSide(src_, false, src_server));
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_, false));
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    auto fields = [&](const Side& s, quarrogo::versions::ServerVersion v) {
      auto co = util::dbtypes::testing::SyncOptions(s.uri, "majority");
      // The monitor has to be in the options before the client connects; CatalogReads and the
      // other checks on sent commands see only what it records.
      co->SetMonitor(recorder_.monitor());
      auto client = quarro::Client::Connect({co});
      EXPECT_TRUE(client.has_value());
      return util::dbtypes::ClientFields{
          client ? *client : nullptr, co, v, util::dbtypes::CreatePerClientVersionFlags(v), {}};
    };
    td_->SetSrcClient(util::dbtypes::NewSourceClient(fields(src_, *version)));
    td_->SetDstClient(util::dbtypes::NewDestinationClient(fields(dst_, {8, 0})));
    // A new map, set before Map is called, because Map inserts its entry there.
    td_->SetUUIDMap(
        std::make_shared<globalstate::GlobalUUIDMap>(coordinator_fixture::QuickRetries()));
    // Comes last: it needs both servers running and the UUID map in place.
    src_uuid_ = Map("c");
  }
  // db app's coll on both sides in the UUID map; returns the source UUID.
  UUID Map(const std::string& coll, globalstate::NewUUIDEntryOpts opts = {}) {
    for (const Side* s : {&src_, &dst_}) Run(*s, "app", bson::D{{"create", coll}}, false);
    // The source UUID is what the set-up looks up in the map and what the stored entries are keyed
    // by.
    const UUID src = UUIDOf(src_, "app", coll);
    td_->GetUUIDMap()->InsertCachedEntry(
        ctx_,
        globalstate::NewUUIDEntryWithOpts("app", coll, coll, src, UUIDOf(dst_, "app", coll), opts));
    return src;
  }
  // The holder's own id is "coordinator", so naming "other" in the global state makes this
  // instance a follower. The start timestamp is set so that catalog reads have a time to wait for.
  void Role(bool coordinator) {
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = coordinator ? "coordinator" : "other";
    gs->ChangeStreamStartAtTs = {1, 1};
    td_->SetSyncedMetaData(Holder("coordinator", resumedata::phase::CollectionCopy, gs));
  }
  // Stores entries straight into hotDocs.
  void Store(const UUID& uuid, const std::vector<bson::Value>& ids) {
    // An insert command needs at least one document.
    if (ids.empty()) return;
    bson::A docs;
    for (const bson::Value& id : ids) {
      // The key combines collection UUID and document id, so the same id may occur once for each
      // collection. Binary subtype 4 marks a UUID in BSON.
      docs.push_back(bson::D{
          {"_id",
           bson::D{{"srcCollUUID",
                    bson::Binary{.Subtype = 4, .Data = {uuid.bytes().begin(), uuid.bytes().end()}}},
                   {"docID", id}}},
          {"applied", false}});
    }
    Run(dst_, kMeta, bson::D{{"insert", "hotDocs"}, {"documents", docs}});
  }
  // Asks the destination directly, so the result does not depend on the set held in memory.
  size_t Stored() {
    return static_cast<size_t>(
        Run(dst_, kMeta, bson::D{{"count", "hotDocs"}}).Get("n")->AsDouble());
  }
  // The lines whose message begins with prefix.
  size_t Lines(const std::string& prefix) { return log_->StartingWith(prefix).size(); }
  // A fresh start of the set-up: no state, no entries, no lines.
  void Reset() {
    // Without a state the next InitHotDocStates takes the path of a new process and creates the
    // collection again.
    td_->SetHotDocStates(nullptr);
    Run(dst_, kMeta, bson::D{{"drop", "hotDocs"}}, false);
    recorder_.Clear();
    // The logger in ctx_ still writes to the old log object, so a new log needs a new logger as
    // well.
    log_ = std::make_shared<hotdocs::testing::AllLines>();
    ctx_ = ctx_.WithLogger(shared::logger::NewLogger(log_, eventlog::TraceLevel));
  }
  // The catalog reads through $listCatalog (a count is an aggregate too).
  std::vector<Json> CatalogReads() {
    std::vector<Json> out;
    for (Json& j : Sent("aggregate")) {
      if (j.dump().find("$listCatalog") != std::string::npos) out.push_back(std::move(j));
    }
    return out;
  }
  // Valid only after InitHotDocStates has made the state, since the pointer is dereferenced
  // unchecked.
  const hotdocs::HotDocStates& States() { return *td_->GetHotDocStates(); }

  std::shared_ptr<hotdocs::testing::AllLines> log_ = std::make_shared<hotdocs::testing::AllLines>();
  UUID src_uuid_;
};

// Who may add ids, and how many: the whole new list is refused when the stored entries and every
// given id exceed maxHotDocCount (here 10, standing in for the default 1000).
TEST_F(HotDocSetup, AddsWithinTheThresholdOnTheCoordinatorOnly) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  struct Case {
    std::string name;
    bool coordinator;
    std::vector<bson::Value> stored;
    std::vector<HotDocIDListPerColl> given;
    size_t want_stored;
    std::string want_line;  // a line that must be there, by its beginning
  };
  // Sums against the limit of 10: 6 stored and 6 given make 12 although the ids are the same; 0
  // and 10 make exactly 10 and pass; two lists of 6 and 5 make 11. One id given twice on top of 9
  // makes 11 and is refused, but on top of 8 makes 10 and passes, which leaves 9 entries because
  // both copies share one key.
  const std::vector<Case> cases = {
      {"an empty list still loads the set", true, Ints(0, 2), {}, 2, ""},
      {"a follower adds nothing",
       false,
       Ints(0, 1),
       {List("app", "c", Ints(5, 6))},
       1,
       "Hot doc IDs can only be set on the coordinator, ignoring CLI hot docs on the follower: "},
      {"stored and given again exceed it",
       true,
       Ints(0, 6),
       {List("app", "c", Ints(0, 6))},
       6,
       "Skipping new entries "},
      {"exactly the threshold",
       true,
       {},
       {List("app", "c", Ints(0, 10))},
       10,
       "Persisting new hot doc IDs provided by user: "},
      {"one past it",
       true,
       {},
       {List("app", "c", Ints(0, 6)), List("app", "c", Ints(6, 11))},
       0,
       "Skipping new entries "},
      {"an id given twice is one entry but counts twice",
       true,
       Ints(0, 9),
       {List("app", "c", {int32_t{20}, int32_t{20}})},
       9,
       "Skipping new entries "},
      {"an id given twice once within",
       true,
       Ints(0, 8),
       {List("app", "c", {int32_t{20}, int32_t{20}})},
       9,
       "Persisting new hot doc IDs provided by user: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Set before the call, since the threshold is read from the hidden flags each time the check
    // runs.
    hidden_->MaxHotDocCount = 10;
    Role(c.coordinator);
    td_->Options.HotDocIDs = c.given;
    if (!c.stored.empty()) {
      // The collection as an earlier run left it.
      Run(dst_, kMeta, bson::D{{"create", "hotDocs"}});
      Store(src_uuid_, c.stored);
    }
    // Refusing a list is a warning and not an error, so the call must succeed in all the cases.
    LabeledError err = td_->InitHotDocStates(ctx_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Stored(), c.want_stored);
    // The set must match the collection in the refused cases and on the follower too, because
    // loading does not depend on adding.
    EXPECT_EQ(States().GetCacheEntryCount(), static_cast<int>(c.want_stored));
    if (!c.want_line.empty()) {
      EXPECT_EQ(Lines(c.want_line), 1u);
    }
  }
}

// Only collections that the source lists and the UUID map knows, and that are not capped, get
// entries; the rest are named together in one warning.
TEST_F(HotDocSetup, ResolvesNamespacesThroughTheCatalogAndTheUUIDMap) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  globalstate::NewUUIDEntryOpts capped;
  // The presence of a capped spec is what counts; its contents are left at their defaults.
  capped.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{});
  Map("capped", capped);
  // Created on the source alone and not entered in the map, so the catalog lists it but the map
  // does not know it.
  Run(src_, "app", bson::D{{"create", "unmapped"}});
  Run(src_, "app", bson::D{{"create", "view"}, {"viewOn", "c"}, {"pipeline", bson::A{}}});
  Role(true);
  // The namespaces leave at different steps: system.js before the filter is built, absent because
  // the catalog does not list it, view by its type, unmapped at the UUID map and capped at its
  // capped spec. Only app.c reaches the end. The absent one has no skip line of its own and shows
  // up just in the closing warning.
  td_->Options.HotDocIDs = {
      List("app", "c", {int32_t{1}}),        List("app", "capped", {int32_t{1}}),
      List("app", "unmapped", {int32_t{1}}), List("app", "view", {int32_t{1}}),
      List("app", "absent", {int32_t{1}}),   List("app", "system.js", {int32_t{1}})};
  ASSERT_FALSE(td_->InitHotDocStates(ctx_));
  EXPECT_EQ(Stored(), 1u);
  EXPECT_TRUE(States().LookupDocIDInCache(src_uuid_, RawOf(int32_t{1})));
  // The type is part of the id: the stored int32 1 matches neither an int64 1 nor the double 1.0.
  EXPECT_FALSE(States().LookupDocIDInCache(src_uuid_, RawOf(int64_t{1})));
  EXPECT_FALSE(States().LookupDocIDInCache(src_uuid_, RawOf(1.0)));
  EXPECT_EQ(Lines("Skipping hot doc IDs for capped collection."), 1u);
  EXPECT_EQ(Lines("Skipping hot doc IDs as coll's UUID is not found in the UUID map."), 1u);
  EXPECT_EQ(Lines("Skipping non-collection type spec."), 1u);
  EXPECT_EQ(Lines("Skipping hot doc ID for system collection"), 1u);
  const std::vector<Json> warned =
      log_->StartingWith("Skipped creating hot-doc-entries for non-existent source collections: ");
  ASSERT_EQ(warned.size(), 1u);
  // Names come in the order of the option list, not sorted, and app.c is not among them.
  EXPECT_EQ(warned[0]["message"],
            "Skipped creating hot-doc-entries for non-existent source collections: "
            "[`app.capped` `app.unmapped` `app.view` `app.absent` `app.system.js`]");
  // The catalog read is after the change stream's start.
  const std::vector<Json> aggs = CatalogReads();
  ASSERT_FALSE(aggs.empty());
  // The time comes from the start timestamp that Role puts in the global state.
  EXPECT_TRUE(aggs[0]["readConcern"].contains("afterClusterTime"));

  // A list of system collections alone reads no catalog and warns about every namespace.
  Reset();
  Role(true);
  td_->Options.HotDocIDs = {List("app", "system.js", {int32_t{1}}),
                            List("other", "system.views", {int32_t{2}})};
  ASSERT_FALSE(td_->InitHotDocStates(ctx_));
  // With no collection left the filter is null, and the lookup returns before it reads the
  // catalog.
  EXPECT_TRUE(CatalogReads().empty());
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(log_->WithMessage("Skipped creating hot-doc-entries for non-existent source "
                              "collections: [`app.system.js` `other.system.views`]")
                .size(),
            1u);
}

// A collection renamed after the start keeps its hot documents: they are keyed by UUID.
TEST_F(HotDocSetup, RenamedCollectionKeepsItsEntries) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  Role(true);
  td_->Options.HotDocIDs = {List("app", "c", {"a", "b"})};
  ASSERT_FALSE(td_->InitHotDocStates(ctx_));
  Run(src_, "admin", bson::D{{"renameCollection", "app.c"}, {"to", "app.renamed"}});
  // With an empty list the second call adds nothing and looks up no namespace, so what it finds
  // was loaded from the stored entries.
  td_->Options.HotDocIDs.clear();
  td_->SetHotDocStates(nullptr);  // a restarted process
  ASSERT_FALSE(td_->InitHotDocStates(ctx_));
  EXPECT_EQ(States().GetCacheEntryCount(), 2);
  // src_uuid_ was taken before the rename, and the loaded entries are still found under it.
  EXPECT_TRUE(States().LookupDocIDInCache(src_uuid_, RawOf("a")));
}

// A 5.0.0 source takes the branch for sources without $listCatalog. The stored result is the same
// as on a newer source; only the commands sent differ.
TEST_F(HotDocSetup, OlderSourcesAreListedWithListCollections) {
  ASSERT_NO_FATAL_FAILURE(Begin("5.0.0"));
  Role(true);
  td_->Options.HotDocIDs = {List("app", "c", {int32_t{1}})};
  ASSERT_FALSE(td_->InitHotDocStates(ctx_));
  EXPECT_EQ(Stored(), 1u);
  EXPECT_TRUE(CatalogReads().empty());
  EXPECT_FALSE(Sent("listCollections").empty());
}

// Calls the mapping step directly with a handmade spec whose UUID is left empty. Its type is
// "collection", so it gets past the type test, and the error arises before the UUID map is
// consulted.
TEST_F(HotDocSetup, CatalogEntryWithoutUUIDIsAnError) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  auto spec = std::make_shared<listcatalogspec::Spec>();
  spec->DbName = "app";
  spec->CollName = "c";
  spec->Type = "collection";
  auto [map, err] = td_->hotDocNamespaceToUUIDMap(ctx_, {spec});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "spec for (app.c) should have UUID");
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
}

TEST_F(HotDocSetup, NoIdInTheLogWithoutUserData) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  Role(true);
  td_->Options.HotDocIDs = {List("app", "c", {"secret-id-1"}),
                            List("app", "nope", {"secret-id-2"})};
  // The switch is global to the process and so outlives this test unless it is set back.
  shared::logger::SetCanLogUserDataForTest(false);
  LabeledError err = td_->InitHotDocStates(ctx_);
  // 2000 ids exceed the default limit of 1000, so the second call logs its list through the
  // refusal warning instead of the persisting line.
  td_->Options.HotDocIDs = {List("app", "c", Ints(0, 2000))};
  LabeledError over = td_->InitHotDocStates(ctx_);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave user
  // data logging off for later tests.
  shared::logger::SetCanLogUserDataForTest(true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(over) << over.Message();
  // Goes over the lines of both calls, including those for the namespace that does not exist on
  // the source.
  for (const std::string& line : log_->Lines()) {
    EXPECT_EQ(line.find("secret-id"), std::string::npos) << line;
  }
  // Counted once, as the second call was refused before this message. The namespace names remain
  // readable; only the id is replaced.
  EXPECT_EQ(Lines("Persisting new hot doc IDs provided by user: [{`app` `c` [`<redacted>`]}"), 1u);
}

}  // namespace hot_docs_test
}  // namespace tandry
