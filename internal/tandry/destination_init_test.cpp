// Destination initialization against in-process test clusters: a fresh replica-set destination
// (names, options, UUID map entries, statistics, undo information), a router destination whose
// databases get their primary shards in turn, the destination data handlings, reruns after each
// interruption on a fresh coordinator over the same clusters, the create command's conflict
// handling, and the index summary per build-indexes option.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/destination_init.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"
#include "shared/labelederror/label.h"

namespace tandry {
namespace destination_init_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
namespace le = shared::labelederror;
using bson::D;
using coordinator_fixture::QuickRetries;
using quarrogo::uuid::UUID;

// What the start request decided, as the global state keeps it.
struct SyncSettings {
  // Left unset, the global state carries no choice at all. The tests set
  // "ignorePreExistingNamespaces" to keep unrelated destination data, or "dropAllNamespaces" to
  // clear the destination first.
  std::optional<std::string> destinationDataHandling = std::nullopt;
  // Decides which indexes the phase builds ahead of the copy. Unset gives the same results as
  // "beforeDataCopy" in the index summary test.
  std::optional<std::string> buildIndexes = std::nullopt;
};

// Fixture for the phase. A test starts the clusters, fills the source through Run, calls Begin and
// then Initialize, in that order: Begin takes the start time, and the source's collections have to
// exist by then. Reconnect stands in for a process restart between two runs.
class DestinationInitialization : public coordinator_fixture::CoordinatorTest {
 protected:
  // Connects a coordinator to both clusters and makes its global state (start time: now on the
  // source) and resume data, persisted on the destination.
  void Begin(const SyncSettings& settings = {}) {
    // With start_at_ still zero, this only connects and returns before the restore, since the
    // destination holds no metadata yet. A test that calls Begin again on new clusters must zero
    // start_at_ first.
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    // Read after the test's source writes, so a catalog listing at this time includes them.
    auto [ts, err] = td_->FetchSourceLastOpTimeForPartition(ctx_);
    ASSERT_FALSE(err) << err.Message();
    start_at_ = ts;
    globalstate::Options o;
    o.ChangeStreamStartAtTs = start_at_;
    o.Coordinator = "coordinator";
    o.Replicators.push_back({"coordinator"});
    o.DestinationDataHandling = settings.destinationDataHandling;
    o.BuildIndexes = settings.buildIndexes;
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New(o));
    td_->SetSyncedMetaData(coordinator_fixture::Holder(
        "coordinator", resumedata::phase::InitializingCollectionsAndIndexes, std::move(gs)));
    // SetSyncedMetaData fills only the coordinator's memory. Both documents are inserted on the
    // destination as well, because Reconnect and PersistedGlobalState read them back from there.
    LabeledError perr = td_->PersistTandryDataForTest(
        ctx_, td_->GetDstClient(),
        syncedmetadata::InsertGlobalState | syncedmetadata::InsertResumeData, {});
    ASSERT_FALSE(perr) << perr.Message();
  }

  // A new coordinator over the same clusters; after Begin, its metadata is read back from the
  // destination, as a restart reads it.
  void Reconnect() {
    // The old coordinator's clients are disconnected while it still exists, and then it goes
    // together with its cached UUID map. A rerun therefore cannot lean on anything that was merely
    // in memory. On the first call there is no coordinator and this is skipped.
    if (td_) {
      td_->DisconnectSrcClients(ctx_);
      td_->DisconnectDstClients(ctx_);
      td_.reset();
    }
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    LabeledError err = td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri,
                                                              dst_.uri, "coordinator");
    ASSERT_FALSE(err) << err.Message();
    // A zero start time means Begin has not fetched one, so there is nothing persisted to restore.
    if (start_at_.T == 0) return;
    // A new object is filled from the destination instead of handing over the old one, so the
    // rerun sees exactly what the interrupted run managed to persist.
    auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
    LabeledError rerr = smd->Restore(ctx_, "coordinator", QuickRetries(), td_->GetDstClient());
    ASSERT_FALSE(rerr) << rerr.Message();
    td_->SetSyncedMetaData(smd);
  }

  // An empty options document for the tests that call the create step directly. Marshal's result
  // is dereferenced without a check, which suits a constant empty document.
  static bson::Raw NoOptions() { return bson::Raw(bson::SharedBytes(*bson::Marshal(D{}))); }

  LabeledError Initialize() { return td_->InitializeCollectionsAndIndexes(ctx_); }

  // Makes the named failpoint return an error whose text the tests look for, to tell the planned
  // interruption from a real failure. Callers pass a context from WithNewFailpointsAndTestCh, so
  // ctx_ stays unarmed and the rerun with it goes through.
  static void Arm(const tdcontext::C& ctx, const std::string& name) {
    ctx.EnableFailpoint(
        name, [](quarrogo::failpoints::Failpoint&) {}, false,
        base::New("interrupted for the test"));
  }

  // The user namespaces of the destination's database db, sorted.
  std::vector<std::string> DstNames(const std::string& db) { return Names(dst_, db); }

  // The captured log grows across the cases of a looping test. Starting at log_mark_ keeps a line
  // from an earlier case from satisfying a later one.
  bool Logged(const std::string& text) const {
    const std::vector<std::string> lines = lines_->Lines();
    for (size_t i = log_mark_; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Entries are keyed by the source UUID, which is looked up by name on the source, so the source
  // collection must still exist when this is called. The result is null when the map has no entry
  // for it, and otherwise points into the cache.
  const globalstate::UUIDEntry* Entry(const std::string& db, const std::string& coll) {
    return td_->GetUUIDMap()->GetCachedEntry(UUIDOf(src_, db, coll));
  }

  // Restores into a separate object, so the answer shows what is stored on the destination and not
  // what td_ holds in memory.
  globalstate::GlobalState PersistedGlobalState() {
    auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
    LabeledError err = smd->Restore(ctx_, "coordinator", QuickRetries(), td_->GetDstClient());
    EXPECT_FALSE(err) << err.Message();
    globalstate::GlobalState out;
    // The state is copied out inside the callback, because the pointer is handed over just for
    // that call. If there is no global state, the default-constructed value is returned.
    smd->CallWithReadData([&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
      if (gs != nullptr) out = *gs;
    });
    return out;
  }

  // The zero value doubles as the mark that Begin has not run. Tests also pass it on as the
  // cluster time for catalog reads.
  bson::Timestamp start_at_;
  size_t log_mark_ = 0;  // Logged looks at the lines from here on
};

TEST_F(DestinationInitialization, AFreshReplicaSetGetsEveryNamespaceWithItsEntryAndStatistics) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  Run(src_, "db", D{{"create", "plain"}});
  // Two documents, which the statistics check below expects as the estimated count of 2.
  Run(src_, "db",
      D{{"insert", "plain"},
        {"documents", bson::A{D{{"_id", 1}, {"u", 1}}, D{{"_id", 2}, {"u", 2}}}}});
  // With the default _id index these make three source indexes, one of them unique and one TTL.
  Run(src_, "db",
      D{{"createIndexes", "plain"},
        {"indexes",
         bson::A{D{{"key", D{{"u", 1}}}, {"name", "u_1"}, {"unique", true}},
                 D{{"key", D{{"t", 1}}}, {"name", "t_1"}, {"expireAfterSeconds", 60}}}}});
  Run(src_, "db", D{{"create", "capped"}, {"capped", true}, {"size", 4096}, {"max", 10}});
  Run(src_, "db", D{{"create", "french"}, {"collation", D{{"locale", "fr"}}}});
  Run(src_, "db",
      D{{"create", "clustered"}, {"clusteredIndex", D{{"key", D{{"_id", 1}}}, {"unique", true}}}});
  Run(src_, "db",
      D{{"create", "validated"},
        {"validator", D{{"a", D{{"$exists", true}}}}},
        {"validationLevel", "moderate"}});
  // The view adds a sixth namespace but no UUID entry and no statistics, which is why the checks
  // below expect 6 in some places and 5 in others.
  Run(src_, "db", D{{"create", "view"}, {"viewOn", "plain"}, {"pipeline", bson::A{}}});
  ASSERT_NO_FATAL_FAILURE(Begin());

  LabeledError err = Initialize();
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(DstNames("db"), (std::vector<std::string>{"capped", "clustered", "french", "plain",
                                                      "validated", "view"}));
  // The capped collection never discards documents during the sync; its entry keeps the limits.
  tc::Document listed =
      Run(dst_, "db", D{{"listCollections", 1}, {"filter", D{{"name", "capped"}}}});
  const tc::Value* opts =
      listed.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("options");
  // The size is replaced by 2^50 bytes rather than the source's 4096. It is read as a double,
  // which holds that value exactly because it is below 2^53.
  EXPECT_EQ(int64_t{1} << 50, static_cast<int64_t>(opts->doc.Get("size")->AsDouble()));
  // The source's limit of 10 documents must be absent here, or the eleventh copied document would
  // push out the first.
  EXPECT_EQ(nullptr, opts->doc.Get("max"));

  // The defaults describe a plain collection, so each row names only what sets its collection
  // apart. An empty collation or level means that the entry must have none.
  struct Want {
    std::string coll = {};
    bool unique = false, ttl = false, clustered = false;
    std::string collation = {}, level = {};
    std::optional<globalstate::CappedSpec> capped = std::nullopt;
  };
  const Want wants[] = {
      {.coll = "plain", .unique = true, .ttl = true},
      {.coll = "capped", .capped = globalstate::CappedSpec{4096, 10}},
      {.coll = "french", .collation = "fr"},
      {.coll = "clustered", .clustered = true},
      {.coll = "validated", .level = "moderate"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.coll);
    const globalstate::UUIDEntry* e = Entry("db", w.coll);
    ASSERT_NE(nullptr, e);
    // The collection was created under a temporary name and then renamed, so this checks that the
    // entry holds the UUID of the collection now standing under the final name.
    EXPECT_EQ(UUIDOf(dst_, "db", w.coll), e->DstUUID);
    EXPECT_EQ("db", e->DbName);
    EXPECT_EQ(w.coll, e->SrcCollName);
    EXPECT_EQ(w.coll, e->DstCollName);
    EXPECT_EQ(w.unique, e->HasUniqueIndex);
    EXPECT_EQ(w.ttl, e->HasTTLIndex);
    EXPECT_EQ(w.clustered, e->Clustered);
    EXPECT_FALSE(e->Sharded);
    EXPECT_FALSE(e->HasDummyShardKeyIndex);
    EXPECT_EQ(w.level, e->ValidationLevel);
    // The entry must keep the source's 4096 and 10, since the destination's own options no longer
    // show them. For the other collections both sides are empty.
    EXPECT_EQ(w.capped, e->GetCappedSpec());
    EXPECT_EQ(!w.collation.empty(), e->GetCollation().has_value());
    if (!w.collation.empty()) {
      // Only the locale is searched for, so further collation fields in the text do not matter.
      EXPECT_NE(std::string::npos, e->GetCollation()->String().find(w.collation));
    }
  }
  EXPECT_EQ(5u, td_->GetUUIDMap()->NumEntries());  // the view has none

  auto [plain_stats, found] = td_->Stats->GetCollectionStats(UUIDOf(src_, "db", "plain"));
  ASSERT_TRUE(found);
  EXPECT_EQ(2, plain_stats->GetEstimatedDocCount());
  // The _id index, u_1 and t_1.
  EXPECT_EQ(3, plain_stats->GetNumSrcIndexes());
  EXPECT_EQ(1, plain_stats->GetNumUniqueSrcIndexes());
  EXPECT_EQ(1, plain_stats->GetNumTTLSrcIndexes());
  EXPECT_EQ(5u, td_->Stats->GetAllCollectionStatsForTest().size());

  // The undo information: creation names (temporary for collections, own for the view) and the
  // destination UUIDs under the final names.
  globalstate::GlobalState gs = PersistedGlobalState();
  util::namespaceset::NamespaceSet names;
  ASSERT_FALSE(names.UnmarshalBSON(gs.InitializationNamespaces->bytes()));
  EXPECT_TRUE(names.Contains("db", "view"));
  // The recorded name is built from the source UUID. The destination UUID does not exist until the
  // collection is created, so it could not name something recorded beforehand.
  EXPECT_TRUE(names.Contains("db", TempCollectionName(UUIDOf(src_, "db", "plain"))));
  // Five temporary collection names and the view's own name.
  EXPECT_EQ(6, names.NumCollections());
  ASSERT_TRUE(gs.InitializationDstUUIDs.has_value());
  EXPECT_EQ(UUIDOf(dst_, "db", "french"), gs.InitializationDstUUIDs->at("db").at("french"));
  // The view has no UUID, so it is missing here although it is among the six names above.
  EXPECT_EQ(5u, gs.InitializationDstUUIDs->at("db").size());
  EXPECT_TRUE(Logged("Created 5 destination collections with"));
}

TEST_F(DestinationInitialization, TheDatabasesOfARouterTakeTheShardsInTurn) {
  // The second argument makes the destination a router; the replica-set tests leave it out.
  ASSERT_NO_FATAL_FAILURE(StartClusters(false, true));
  Run(dst_, "admin", D{{"listShards", 1}});
  // Adds two shards beside shard0, giving three in the order the expectations below use.
  Run(dst_, "config",
      D{{"insert", "shards"},
        {"documents", bson::A{D{{"_id", "shard1"}, {"host", "shard1/h1:1"}},
                              D{{"_id", "shard2"}, {"host", "shard2/h2:2"}}}}});
  // Five databases over three shards, so the assignment has to wrap around.
  for (const char* db : {"d1", "d2", "d3", "d4", "d5"}) Run(src_, db, D{{"create", "c"}});
  ASSERT_NO_FATAL_FAILURE(Begin());

  LabeledError err = Initialize();
  ASSERT_FALSE(err) << err.Message();

  // The listing's order decides; read it the way the phase does.
  auto [dbs, specs, lerr] = listcatalogspec::GetDBNamesAndSpecs(
      ctx_, QuickRetries(), *td_->GetSrcClient(), start_at_, nullptr);
  ASSERT_FALSE(lerr) << lerr.Message();
  ASSERT_EQ(5u, dbs.size());
  // Assumes that the shards are handed out in ascending order of their ids.
  const std::string shards[] = {"shard0", "shard1", "shard2"};
  tc::Document reply = Run(dst_, "config", D{{"find", "databases"}, {"filter", D{}}});
  std::map<std::string, std::string> primary;
  for (const tc::Value* d : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
    primary[d->doc.Get("_id")->str] = d->doc.Get("primary")->str;
  }
  for (size_t i = 0; i < dbs.size(); ++i) {
    SCOPED_TRACE(dbs[i]);
    // For five databases the indexes 0 to 4 give shard0, shard1, shard2, shard0, shard1, so the
    // fourth and fifth show the turn starting over.
    EXPECT_EQ(shards[i % 3], primary[dbs[i]]);
    EXPECT_EQ(std::vector<std::string>{"c"}, DstNames(dbs[i]));
  }
}

TEST_F(DestinationInitialization, PreExistingNamespacesAreKeptSkippedOrRefused) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  Run(src_, "db", D{{"create", "c"}});
  Run(src_, "db", D{{"create", "v"}, {"viewOn", "c"}, {"pipeline", bson::A{}}});
  // Shares no name with the source, so it is no conflict and has to survive the phase.
  Run(dst_, "other", D{{"create", "mine"}});
  ASSERT_NO_FATAL_FAILURE(Begin({.destinationDataHandling = "ignorePreExistingNamespaces"}));

  LabeledError err = Initialize();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(std::vector<std::string>{"c"}, DstNames("db"));  // the view is left out
  EXPECT_EQ(std::vector<std::string>{"mine"}, DstNames("other"));
  EXPECT_TRUE(Logged("Skipping view because pre-existing data is allowed on the destination."));
}

TEST_F(DestinationInitialization, APreExistingNamespaceUnderASourceNameStopsThePhase) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  Run(src_, "db", D{{"create", "c"}});
  Run(src_, "db", D{{"create", "v"}, {"viewOn", "c"}, {"pipeline", bson::A{}}});
  // Only db.v exists on both sides. The conflict is therefore counted as 1 and lists v without c,
  // and it is found although this option leaves source views out of the sync.
  Run(dst_, "db", D{{"create", "v"}, {"viewOn", "elsewhere"}, {"pipeline", bson::A{}}});
  ASSERT_NO_FATAL_FAILURE(Begin({.destinationDataHandling = "ignorePreExistingNamespaces"}));

  LabeledError err = Initialize();
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("found 1 conflicting namespaces between the source and the "
                               "destination: { db : { v } }"))
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  // Nothing was created or recorded.
  EXPECT_EQ(std::vector<std::string>{"v"}, DstNames("db"));
  // The field is expected to be present but to hold an empty set, so a later run finds no names of
  // its own to undo.
  util::namespaceset::NamespaceSet names;
  ASSERT_FALSE(names.UnmarshalBSON(PersistedGlobalState().InitializationNamespaces->bytes()));
  EXPECT_TRUE(names.IsEmpty());
}

TEST_F(DestinationInitialization, ARerunAfterAnInterruptionLeavesNoLeftovers) {
  for (const char* point :
       {"InitializeTemporaryNamespaceFailpoint", "TemporaryNamespaceCreatedFailpoint",
        "TemporaryNamespaceRenamedFailpoint"}) {
    SCOPED_TRACE(point);
    // Each round gets new clusters. TearDown runs only when an earlier round left a coordinator
    // behind.
    if (td_) TearDown();
    // Without this, Begin's Reconnect would take the new destination for one already in use and
    // try to restore metadata that is not there.
    start_at_ = {};
    log_mark_ = lines_->Lines().size();
    ASSERT_NO_FATAL_FAILURE(StartClusters());
    Run(src_, "db", D{{"create", "a"}});
    Run(src_, "db", D{{"create", "b"}});
    Run(src_, "db",
        D{{"createIndexes", "b"}, {"indexes", bson::A{D{{"key", D{{"x", 1}}}, {"name", "x_1"}}}}});
    Run(src_, "db", D{{"create", "v"}, {"viewOn", "a"}, {"pipeline", bson::A{}}});
    ASSERT_NO_FATAL_FAILURE(Begin());
    // The failpoint lives in this derived context, so the rerun below, which uses ctx_, is not
    // interrupted again.
    tdcontext::C armed = ctx_.WithNewFailpointsAndTestCh();
    Arm(armed, point);
    LabeledError err = td_->InitializeCollectionsAndIndexes(armed);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos, err.Message().find("interrupted for the test"));

    // The rerun starts from the persisted undo information alone, as after a crash.
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    err = Initialize();
    ASSERT_FALSE(err) << err.Message();
    // An exact comparison: a leftover "tandry.tmp." name from the interrupted run would show up as
    // an additional element.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "v"}), DstNames("db"));
    // The rerun may have created the collection anew, so the entry must hold the UUID of the one
    // present now, not one remembered from the interrupted run.
    EXPECT_EQ(UUIDOf(dst_, "db", "b"), Entry("db", "b")->DstUUID);
    tc::Document indexes = Run(dst_, "db", D{{"listIndexes", "b"}});
    // The _id index and x_1, so the rerun completed the indexes as well as the names.
    EXPECT_EQ(2u, indexes.Get("cursor")->doc.Get("firstBatch")->Items().size());
  }
}

// A router that answers the rename as if the collection had gone (361, no collection under the
// UUID) used to pass: the phase went on under the temporary name and the commit dropped the copy.
TEST_F(DestinationInitialization, ARenameTheRouterDidNotCarryOutStopsThePhase) {
  ASSERT_NO_FATAL_FAILURE(StartClusters(false, true));
  Run(src_, "db", D{{"create", "c"}});
  ASSERT_NO_FATAL_FAILURE(Begin());
  // The failpoint stays on, so a repeated rename gets the same reply. The null actualCollection is
  // what makes the reply look as if the collection were gone, while it still stands under its
  // temporary name.
  Run(dst_, "admin",
      D{{"configureFailPoint", "failCommand"},
        {"mode", "alwaysOn"},
        {"data", D{{"failCommands", bson::A{"renameCollection"}},
                   {"errorCode", int32_t{361}},
                   {"errmsg", "no collection of the database has the UUID"},
                   {"errorExtraInfo", D{{"db", "db"}, {"actualCollection", bson::Null{}}}}}}});

  LabeledError err = Initialize();
  ASSERT_TRUE(err);
  const std::vector<std::string> names = DstNames("db");
  ASSERT_EQ(1u, names.size());
  // Written out instead of calling TempCollectionName, so the test also pins the text of the
  // prefix.
  const std::string tmp = "tandry.tmp." + UUIDOf(src_, "db", "c").String();
  EXPECT_EQ(tmp, names[0]);
  // The message carries the destination's UUID, which has to be looked up under the temporary name
  // because the rename did not happen.
  EXPECT_NE(std::string::npos,
            err.Message().find("collection db.c (UUID " + UUIDOf(dst_, "db", tmp).String() +
                               ") is not under its final name after the rename"))
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  // No entry may be cached for a collection that did not reach its final name, or later work would
  // address db.c on the destination in vain.
  EXPECT_EQ(nullptr, Entry("db", "c"));
}

TEST_F(DestinationInitialization, AUserCollectionUnderARecordedNameIsKeptAndRefused) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  Run(src_, "db", D{{"create", "a"}});
  Run(src_, "db", D{{"create", "b"}});
  ASSERT_NO_FATAL_FAILURE(Begin());
  tdcontext::C armed = ctx_.WithNewFailpointsAndTestCh();
  // This point comes after a rename, so the run stops with one collection under its final name and
  // its destination UUID on record.
  Arm(armed, "TemporaryNamespaceRenamedFailpoint");
  ASSERT_TRUE(td_->InitializeCollectionsAndIndexes(armed));
  const std::vector<std::string> first = DstNames("db");
  // Whether a or b comes first is left open, so the test takes the name from the listing.
  ASSERT_EQ(1u, first.size());
  // The user replaces the renamed collection with one of their own.
  Run(dst_, "db", D{{"drop", first[0]}});
  Run(dst_, "db", D{{"create", first[0]}});
  Run(dst_, "db", D{{"insert", first[0]}, {"documents", bson::A{D{{"_id", "mine"}}}}});
  // Same name but a different UUID from the one recorded. The name alone cannot tell the user's
  // collection from the sync's own, which makes the UUID the deciding value.
  const UUID users = UUIDOf(dst_, "db", first[0]);

  ASSERT_NO_FATAL_FAILURE(Reconnect());
  LabeledError err = Initialize();
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Message().find("found 1 conflicting namespaces"))
      << err.Message();
  EXPECT_EQ(first, DstNames("db"));
  // The UUID shows that the collection was left alone and not dropped and created again under the
  // same name.
  EXPECT_EQ(users, UUIDOf(dst_, "db", first[0]));
}

TEST_F(DestinationInitialization, DropAllNamespacesKeepsAnEarlierIndexCorrection) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  Run(src_, "db", D{{"create", "a"}});
  Run(dst_, "old", D{{"create", "x"}});
  Run(dst_, "db", D{{"create", "a"}});
  ASSERT_NO_FATAL_FAILURE(Begin({.destinationDataHandling = "dropAllNamespaces"}));
  // What an earlier attempt left: its names and its index-correction collection.
  Run(dst_, "__qdb_internal_tandry",
      D{{"insert", "indexCorrection"}, {"documents", bson::A{D{{"_id", "earlier"}}}}});
  // Stored on the destination as well as in memory, so the phase meets names recorded by an
  // earlier attempt and takes the path of a rerun.
  LabeledError werr = td_->GetSyncedMetaData()->CallWithWriteDataAndPersist(
      ctx_, syncedmetadata::UpdateGlobalState, td_->GetDstClient(), td_->Retryer(),
      [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
        util::namespaceset::NamespaceSet s;
        // Matches no collection on the destination, so undoing it must cope with a name that is
        // already gone.
        s.Add("db", "tandry.tmp.00000000-0000-0000-0000-000000000001");
        gs->InitializationNamespaces = bson::Raw(bson::SharedBytes(*s.MarshalBSON()));
        return LabeledError();
      });
  ASSERT_FALSE(werr) << werr.Message();

  LabeledError err = Initialize();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(DstNames("old").empty());
  EXPECT_EQ(std::vector<std::string>{"a"}, DstNames("db"));
  EXPECT_NE(UUIDOf(dst_, "db", "a"), UUID{});
  // The count covers db and old. The internal database exists too, since Begin and the insert
  // above wrote to it, but it is neither counted nor listed.
  EXPECT_TRUE(Logged("Dropping 2 pre-existing databases on the destination: [ db, old ]"));
  tc::Document kept = Run(dst_, "__qdb_internal_tandry",
                          D{{"find", "indexCorrection"}, {"filter", D{{"_id", "earlier"}}}});
  // The earlier document is still there, so the drop of all namespaces did not reach the internal
  // database.
  EXPECT_EQ(1u, kept.Get("cursor")->doc.Get("firstBatch")->Items().size());
}

TEST_F(DestinationInitialization, ANameTakenOnTheFirstCreateIsAConflictButNotAfterALostReply) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(Begin());
  Run(dst_, "db", D{{"create", "taken"}});
  // Called directly, without the phase, so that the first attempt itself meets the existing name.
  // No earlier attempt could have made it, so it must belong to someone else.
  LabeledError err = td_->createCollectionOnDestination(ctx_, {.DbName = "db",
                                                               .DstDBName = "db",
                                                               .SrcCollName = "taken",
                                                               .DstCollName = "taken",
                                                               .CollOptions = NoOptions()});
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("got a conflict when creating destination namespace db.taken; "
                               "please ensure there are no ongoing operations on the destination"))
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));

  // The create runs, its reply is lost, and the repeated attempt meets the collection.
  Run(dst_, "admin",
      D{{"configureFailPoint", "failCommand"},
        {"mode", D{{"times", 1}}},
        {"data", D{{"failCommands", bson::A{"create"}}, {"closeConnectionAfterCommand", true}}}});
  err = td_->createCollectionOnDestination(ctx_, {.DbName = "db",
                                                  .DstDBName = "db",
                                                  .SrcCollName = "fresh",
                                                  .DstCollName = "fresh",
                                                  .CollOptions = NoOptions()});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ((std::vector<std::string>{"fresh", "taken"}), DstNames("db"));
}

TEST_F(DestinationInitialization, TheIndexSummaryCountsWhatWasBuiltBeforeTheCopy) {
  struct Case {
    std::optional<std::string> option;
    std::string summary;
  };
  // The first three rows expect the same summary, so the text alone cannot show whether the hashed
  // index was built. The last three expect 0 collections although db.c itself is created.
  const Case cases[] = {
      {std::nullopt, "Created 1 destination collection with 2 total indexes; logging them below."},
      {"beforeDataCopy",
       "Created 1 destination collection with 2 total indexes; logging them below."},
      {"excludeHashed",
       "Created 1 destination collection with 2 total indexes; logging them below."},
      {"never", "Created 0 destination collections with 0 total indexes."},
      {"afterDataCopy", "Created 0 destination collections with 0 total indexes."},
      {"excludeHashedAfterCopy", "Created 0 destination collections with 0 total indexes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.value_or("absent"));
    if (td_) TearDown();
    // Same reset as in the rerun test: new clusters hold no metadata, so the start time must be
    // zero before Begin.
    start_at_ = {};
    log_mark_ = lines_->Lines().size();
    ASSERT_NO_FATAL_FAILURE(StartClusters());
    Run(src_, "db", D{{"create", "c"}});
    Run(src_, "db",
        D{{"createIndexes", "c"},
          {"indexes", bson::A{D{{"key", D{{"x", 1}}}, {"name", "x_1"}},
                              D{{"key", D{{"h", "hashed"}}}, {"name", "h_hashed"}}}}});
    ASSERT_NO_FATAL_FAILURE(Begin({.buildIndexes = c.option}));
    LabeledError err = Initialize();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(Logged(c.summary));
    // Asks the destination itself, which separates the cases that share one summary.
    tc::Document indexes = Run(dst_, "db", D{{"listIndexes", "c"}});
    bool hashed_built = false;
    for (const tc::Value* spec : indexes.Get("cursor")->doc.Get("firstBatch")->Items()) {
      hashed_built = hashed_built || spec->doc.Get("name")->str == "h_hashed";
    }
    // The hashed index is there before the copy only when the option is absent or
    // "beforeDataCopy". "excludeHashed" leaves it out although its summary matches theirs.
    EXPECT_EQ(!c.option || *c.option == "beforeDataCopy", hashed_built);
  }
}

TEST_F(DestinationInitialization, AnEmptyCatalogCreatesNothingButUnusedShardingEntriesFail) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(Begin());
  LabeledError err = Initialize();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Logged("Created 0 destination collections with 0 total indexes."));

  // Changes the state in memory without persisting it. That is enough because the same coordinator
  // runs the phase again, with no Reconnect in between.
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData*, globalstate::GlobalState* gs) {
        globalstate::ShardingData data;
        // The source catalog is empty, so db.gone matches nothing and stays unused.
        data.ShardingEntries["db"]["gone"].Key = D{{"k", 1}};
        gs->ShardingData = data;
      });
  err = Initialize();
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("\"ignoreUnusedShardingEntries\" was not specified, but we found "
                               "unused entries ([db.gone]) in \"sharding\""))
      << err.Message();

  // A named namespace to skip that the catalog does not hold.
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData*, globalstate::GlobalState* gs) { gs->ShardingData.reset(); });
  tdcontext::C skip = ctx_.WithUpdatedHiddenFlags([](hiddenflags::HiddenFlagValues& h) {
    // The message counts 1 namespace, db.missing: the "*" matches no collection either but is not
    // reported as missing.
    h.NssToSkipPresplitting =
        hiddenflags::NamespaceSet(std::vector<std::string>{"*", "db.missing"});
  });
  err = td_->InitializeCollectionsAndIndexes(skip);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("cannot skip pre-splitting for 1 namespace; please check if they "
                               "exist and are sharded on the source: [db.missing]"))
      << err.Message();
}

// --- Recreating a destination collection during copy ---------------------------------------------

class RecreateDstColl : public DestinationInitialization {
 protected:
  // db.c initialized and the UUID map persisted, as the phase runner persists it.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(StartClusters());
    Run(src_, "db", D{{"create", "c"}});
    Run(src_, "db",
        D{{"createIndexes", "c"}, {"indexes", bson::A{D{{"key", D{{"x", 1}}}, {"name", "x_1"}}}}});
    ASSERT_NO_FATAL_FAILURE(Begin());
    LabeledError err = Initialize();
    ASSERT_FALSE(err) << err.Message();
    globalstate::QuarroUUIDMapStore store(td_->GetDstClient()->GetClient());
    // Initialize leaves the map to be persisted by its caller. Without this step, Persisted would
    // have no stored entry to read.
    ASSERT_FALSE(td_->GetUUIDMap()->Persist(ctx_, store));
    src_uuid_ = UUIDOf(src_, "db", "c");
    old_dst_uuid_ = UUIDOf(dst_, "db", "c");
    // Gives the destination collection some content, so that finding it empty later proves it was
    // really replaced.
    Run(dst_, "db", D{{"insert", "c"}, {"documents", bson::A{D{{"_id", 1}}}}});
  }

  // Reads the stored entry, not the cached one, so a test can check that both were updated. The
  // pointer can be null, which the caller has to check before using it.
  std::shared_ptr<globalstate::UUIDEntry> Persisted() {
    globalstate::QuarroUUIDMapStore store(td_->GetDstClient()->GetClient());
    auto [entry, err] = td_->GetUUIDMap()->GetPersistedEntry(ctx_, store, src_uuid_);
    EXPECT_FALSE(err) << err.Message();
    return entry;
  }

  UUID src_uuid_;
  UUID old_dst_uuid_;
};

TEST_F(RecreateDstColl, TheCollectionComesBackEmptyWithItsIndexesAndANewUUID) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // The second round continues from the first: the collection it drops is the one the first round
  // created. A missing destination collection must not stop the recreation.
  for (bool already_gone : {false, true}) {
    SCOPED_TRACE(already_gone ? "already gone" : "present");
    if (already_gone) Run(dst_, "db", D{{"drop", "c"}});
    // Copied by value, because the call updates the cached entry. Through a pointer, the
    // comparison of old and new UUID below could end up comparing the new one with itself.
    const globalstate::UUIDEntry entry = *td_->GetUUIDMap()->GetCachedEntry(src_uuid_);
    auto [dropped, err] = td_->RecreateDstColl(ctx_, start_at_, entry);
    ASSERT_FALSE(err) << err.Message();
    // False means that the source still has the collection, so it was created again.
    EXPECT_FALSE(dropped);
    const UUID now = UUIDOf(dst_, "db", "c");
    EXPECT_NE(entry.DstUUID, now);
    EXPECT_EQ(now, td_->GetUUIDMap()->GetCachedEntry(src_uuid_)->DstUUID);
    std::shared_ptr<globalstate::UUIDEntry> persisted = Persisted();
    ASSERT_NE(nullptr, persisted);
    EXPECT_EQ(now, persisted->DstUUID);
    // Marks in the stored entry that the UUID was replaced during the copy. It stays false when
    // nothing is recreated, as the next test checks.
    EXPECT_TRUE(persisted->IsDstUUIDUpdatedInCCPhase);
    tc::Document docs = Run(dst_, "db", D{{"find", "c"}, {"filter", D{}}});
    EXPECT_TRUE(docs.Get("cursor")->doc.Get("firstBatch")->Items().empty());
    tc::Document indexes = Run(dst_, "db", D{{"listIndexes", "c"}});
    // The _id index and x_1, so the indexes are built again along with the collection.
    EXPECT_EQ(2u, indexes.Get("cursor")->doc.Get("firstBatch")->Items().size());
  }
}

TEST_F(RecreateDstColl, ASourceCollectionDroppedSinceLeavesTheDestinationDropped) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  Run(src_, "db", D{{"drop", "c"}});
  // Fetched after the drop, so the source catalog at this time no longer holds db.c. At start_at_,
  // which lies before the drop, it would still be listed.
  auto [ts, terr] = td_->FetchSourceLastOpTimeForPartition(ctx_);
  ASSERT_FALSE(terr) << terr.Message();
  const globalstate::UUIDEntry entry = *td_->GetUUIDMap()->GetCachedEntry(src_uuid_);
  auto [dropped, err] = td_->RecreateDstColl(ctx_, ts, entry);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(DstNames("db").empty());
  // With no new collection there is no new UUID: both the cached entry and the stored flag stay as
  // they were.
  EXPECT_EQ(old_dst_uuid_, td_->GetUUIDMap()->GetCachedEntry(src_uuid_)->DstUUID);
  EXPECT_FALSE(Persisted()->IsDstUUIDUpdatedInCCPhase);
}

TEST_F(RecreateDstColl, ADroppedConnectionDuringTheDropIsRetried) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // The first drop loses its connection and later ones go through, so success here depends on the
  // drop being retried.
  Run(dst_, "admin",
      D{{"configureFailPoint", "failCommand"},
        {"mode", D{{"times", 1}}},
        {"data", D{{"failCommands", bson::A{"drop"}}, {"closeConnection", true}}}});
  const globalstate::UUIDEntry entry = *td_->GetUUIDMap()->GetCachedEntry(src_uuid_);
  auto [dropped, err] = td_->RecreateDstColl(ctx_, start_at_, entry);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(dropped);
  // A new UUID proves that the retried drop took effect; had the old collection stayed, it would
  // have kept its UUID.
  EXPECT_NE(old_dst_uuid_, UUIDOf(dst_, "db", "c"));
  EXPECT_EQ(UUIDOf(dst_, "db", "c"), td_->GetUUIDMap()->GetCachedEntry(src_uuid_)->DstUUID);
}

}  // namespace destination_init_test
}  // namespace tandry
