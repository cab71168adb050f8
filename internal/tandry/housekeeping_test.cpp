// Destination housekeeping against two test clusters: the bounded parallel runner, temporary
// collections dropped only in user databases, the old destination's metadata drop and the
// privilege it needs, capped limits at commit and at reverse as the collMod commands sent show
// them, dummy indexes by the build-indexes option, and the index-correction copy.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hashed_indexes.h"
#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/process_in_parallel.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"

namespace tandry {
namespace housekeeping_test {

namespace bson = quarro::bson;
namespace gs = globalstate;
namespace phase = resumedata::phase;
namespace tc = testcluster;
using bson::D;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;
using coordinator_fixture::Json;
using coordinator_fixture::QuickRetries;
using coordinator_fixture::Side;
using quarrogo::uuid::UUID;

// Helpers shared by the tests below. They work on the coordinator and the two clusters of the base
// fixture, so a test calls ConnectRecorded, directly or through SetUpCapped, before using them;
// the recording is what Sent reads back.
class Housekeeping : public CoordinatorTest {
 protected:
  // Installs an empty UUID map and a fresh global state in place of the ones held before. Entries
  // inserted earlier are lost, so call it before Insert; a second call is a way to start over.
  void SetUpMap() {
    td_->SetUUIDMap(std::make_shared<gs::GlobalUUIDMap>(QuickRetries()));
    td_->SetSyncedMetaData(Holder("coordinator", phase::WaitingForCommitComplete,
                                  std::make_shared<gs::GlobalState>()));
  }
  // The coordinator must have a map by now. An entry the map refuses fails the test here rather
  // than showing up later as a missing collection.
  void Insert(std::shared_ptr<gs::UUIDEntry> e) {
    ASSERT_TRUE(td_->GetUUIDMap()->InsertCachedEntry(ctx_, std::move(e)));
  }
  // Gives the UUID the binary form that index-correction records carry in their collUUID field.
  static bson::Binary Bin(const UUID& u) {
    return bson::Binary{quarrogo::uuid::kUUIDSubtype,
                        std::vector<uint8_t>(u.bytes().begin(), u.bytes().end())};
  }

  // --- Capped collections: c1 without a max in its entry, c2 with one, gone dropped on the
  // source since ---
  void SetUpCapped() {
    // A failed ASSERT in a helper returns from that helper only; the wrapper makes the failure
    // visible here, and callers wrap SetUpCapped in the same way for the same reason.
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
    SetUpMap();
    // c1: no max in the entry; c2: a max; gone: dropped on the source since.
    Run(src_, "db", D{{"create", "c1"}, {"capped", true}, {"size", int64_t{4096}}});
    Run(src_, "db",
        D{{"create", "c2"}, {"capped", true}, {"size", int64_t{8192}}, {"max", int64_t{5}}});
    // The destination copies get size 1000, which matches neither source size (4096 and 8192), so
    // the size in a recorded collMod shows where it was taken from.
    for (const char* c : {"c1", "c2", "gone"}) {
      Run(dst_, "db", D{{"create", c}, {"capped", true}, {"size", int64_t{1000}}});
    }
    Entry("c1", UUIDOf(src_, "db", "c1"), {1000, std::nullopt});
    // The entry says max 10 while the source collection has 5. The two must stay different, or the
    // commit test could not tell a limit read from the source from one read from the entry.
    Entry("c2", UUIDOf(src_, "db", "c2"), {1000, 10});
    // A newly made source UUID belongs to no collection on the source, which is how this entry
    // comes to look like one whose source was dropped.
    Entry("gone", UUID::New(), {1000, std::nullopt});
  }
  // Adds a capped entry with the same name on both sides. The destination UUID is looked up by
  // name, so the collection has to exist on the destination first; the source UUID is the caller's
  // choice and may match nothing.
  void Entry(const std::string& coll, const UUID& src_uuid, gs::CappedSpec spec) {
    gs::NewUUIDEntryOpts opts;
    opts.CappedSpec = quarrogo::option::Some(spec);
    Insert(gs::NewUUIDEntryWithOpts("db", coll, coll, src_uuid, UUIDOf(dst_, "db", coll), opts));
  }
  // The collMod commands sent, by collection.
  std::map<std::string, Json> CollMods() {
    std::map<std::string, Json> out;
    // A later command for the same collection replaces an earlier one, so the size of the result
    // counts collections, not commands.
    for (Json& j : Sent("collMod")) out[j["collMod"].get<std::string>()] = j;
    return out;
  }
};

TEST_F(Housekeeping, RunnerRunsAtMostTheDegreeAtOnceAndReturnsTheFirstFailure) {
  // The runner needs a context and a logger but no cluster, so this test builds its own context
  // and never connects.
  tdcontext::C ctx =
      tdcontext::New(base::Context(), {},
                     shared::logger::NewLogger(std::make_shared<coordinator_fixture::LinesWriter>(),
                                               eventlog::InfoLevel),
                     std::make_shared<const hiddenflags::HiddenFlagValues>());
  // Guards the counters and the flag below, which the routines change from several threads.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, ran = 0;
  bool released = false;
  std::vector<int> items(25);
  for (int i = 0; i < 25; ++i) items[i] = i;
  // The first routines hold their slots until ten run at once, so the bound is reached exactly,
  // without relying on timing; the rest then run freely within it.
  std::function<LabeledError(const tdcontext::C&, const int&)> fn =
      [&](const tdcontext::C&, const int&) -> LabeledError {
    std::unique_lock lock(mu);
    ++running;
    ++ran;
    most = std::max(most, running);
    // The flag is set once and stays set. With 25 items and degree 10, the first ten wait until
    // the tenth arrives, and the other 15 find the flag up and pass straight through.
    if (running == 10) released = true;
    cv.notify_all();
    // The time limit keeps a runner that starts too few routines from hanging the test: the wait
    // ends after ten seconds, the peak stays below 10 and the check on it fails.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    --running;
    cv.notify_all();
    return nullptr;
  };
  ASSERT_FALSE(processInParallel(ctx, items, fn, 10, "Count"));
  EXPECT_EQ(10, most);
  EXPECT_EQ(25, ran);

  // The first failure cancels the routines still running; the group returns it, not their
  // cancellations.
  std::atomic<int> timed_out{0};
  std::function<LabeledError(const tdcontext::C&, const int&)> failing =
      [&](const tdcontext::C& c, const int& item) -> LabeledError {
    // Item 0 fails at once, while the others end only on cancellation or after 1000 sleeps of 10
    // ms, about ten seconds.
    if (item == 0) return shared::labelederror::Newf("item %d failed", int64_t{item});
    for (int i = 0; i < 1000 && !c.Err(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Counts a routine only if it used up its whole wait without being cancelled. The zero
    // expected below therefore shows that cancellation reached each routine that was started.
    if (!c.Err()) ++timed_out;
    return shared::labelederror::NewFromError(c.Err());
  };
  LabeledError err = processInParallel(ctx, items, failing, 10, "Fail");
  ASSERT_TRUE(err);
  // The runner puts its name argument and the routine number in front of the routine's own
  // message, so the text proves both which failure was kept and how it was wrapped.
  EXPECT_NE(std::string::npos, err.Message().find("`Fail Routine #0` failed: item 0 failed"))
      << err.Message();
  EXPECT_EQ(0, timed_out.load());
}

TEST_F(Housekeeping, TemporaryCollectionsOfUserDatabasesOnly) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  // The third name holds the temporary prefix in the middle, not at the start, and must survive: a
  // search for the text anywhere in the name would drop it wrongly.
  for (const char* c : {"tandry.tmp.x", "tandry.tmp.y", "foo.tandry.tmp.x", "keep"}) {
    Run(dst_, "db", D{{"create", c}});
  }
  Run(dst_, "other", D{{"create", "tandry.tmp.z"}});
  // The name alone would qualify for dropping; the database it is in is what must protect it.
  Run(dst_, "__qdb_internal_tandry", D{{"create", "tandry.tmp.x"}});
  ASSERT_FALSE(td_->DropTemporaryCollections(ctx_, td_->GetDstClient()));
  EXPECT_EQ((std::vector<std::string>{"foo.tandry.tmp.x", "keep"}), Names(dst_, "db"));
  EXPECT_TRUE(Names(dst_, "other").empty());
  EXPECT_EQ((std::vector<std::string>{"tandry.tmp.x"}), Names(dst_, "__qdb_internal_tandry"));
  // The listing named only user databases.
  std::vector<Json> listed = Sent("listDatabases");
  ASSERT_FALSE(listed.empty());
  // This looks only for an expression in the filter, not at what it says. That the right databases
  // were chosen is shown by the collections left above.
  EXPECT_TRUE(listed[0]["filter"].contains("$expr"));
}

// A rename during the sync may move a migrated collection aside under a temporary name; when
// nothing moved it back, dropping it would lose its data behind a successful commit.
TEST_F(Housekeeping, ATemporaryNameHoldingAMigratedCollectionFailsTheCommit) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  SetUpMap();
  Run(dst_, "db", D{{"create", "tandry.tmp.aside"}});
  Run(dst_, "db", D{{"insert", "tandry.tmp.aside"}, {"documents", bson::A{D{{"_id", 1}}}}});
  // The entry ties db.orders to the collection by its destination UUID alone. The temporary name
  // appears nowhere in the map, so the guard has to compare UUIDs, not names.
  Insert(gs::NewUUIDEntryWithOpts("db", "orders", "orders", UUID::New(),
                                  UUIDOf(dst_, "db", "tandry.tmp.aside"), {}));
  // A collection dropped on the destination is no longer live: its old UUID protects nothing.
  Run(dst_, "db", D{{"create", "tandry.tmp.left"}});
  // The empty third argument, where the entry above has "orders", is what marks this one as no
  // longer live, so only the aside collection may be reported.
  Insert(gs::NewUUIDEntryWithOpts("db", "gone", "", UUID::New(),
                                  UUIDOf(dst_, "db", "tandry.tmp.left"), {}));

  LabeledError err = td_->DropTemporaryCollections(ctx_, td_->GetDstClient());
  ASSERT_TRUE(err);
  // The message has to give the temporary name, its UUID and the migrated namespace, so that an
  // operator can find the data and tell which collection it is.
  EXPECT_NE(std::string::npos,
            err.Message().find("temporary collection db.tandry.tmp.aside (UUID " +
                               UUIDOf(dst_, "db", "tandry.tmp.aside").String() +
                               ") holds the migrated collection db.orders"))
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  // An error by itself is not enough: the collection must still be there, which means the check
  // has to come before the drop.
  const std::vector<std::string> left = Names(dst_, "db");
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), "tandry.tmp.aside"));
}

// The source cluster plays the old destination, as it would after a reversal. Each case connects
// as its own user, so the server decides by that user's role.
TEST_F(Housekeeping, DroppingTheOldMetadataNeedsThePrivilege) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  // Creating a collection brings the metadata database into being. The refused user comes first in
  // the list, so the database is still there for the permitted one to drop.
  Run(src_, "__qdb_internal_tandry", D{{"create", "resumeData"}});
  struct Case {
    std::string user;
    std::string role;
    bool allowed;
  };
  for (const Case& c :
       {Case{"plain", "readWriteAnyDatabase", false}, Case{"admin", "dbAdminAnyDatabase", true}}) {
    SCOPED_TRACE(c.user);
    Run(src_, "admin",
        D{{"createUser", c.user},
          {"pwd", "pw-" + c.user},
          {"roles", bson::A{D{{"role", c.role}, {"db", "admin"}}}}});
    // The user connects with a client of its own; going through the coordinator's clients would
    // test their rights instead of this user's.
    const std::string uri = "quarrodb://" + c.user + ":pw-" + c.user + "@" +
                            src_.cluster->MemberAddresses()[0] + "/?replicaSet=rs";
    auto co = util::dbtypes::testing::SyncOptions(uri, "majority");
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value());
    auto old_dst = util::dbtypes::NewSourceClient({*client, co, {8, 0}, std::nullopt, {}});
    LabeledError err = td_->DropTandryMetadataOnOldDestination(ctx_, old_dst);
    if (c.allowed) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(Names(src_, "__qdb_internal_tandry").empty());
    } else {
      ASSERT_TRUE(err);
      // The text is compared whole, so a change of wording in the product has to be made here too.
      EXPECT_EQ(
          "missing privileges to drop metadata database on the old destination cluster after "
          "reversing, please run tandry with a URI that includes a role that is authorized with "
          "the dbAdminAnyDatabase ActionType.",
          err.Message());
      // Callers can recognise the case by type as well as by text: the typed error has to be
      // reachable from the labeled one and has to report itself as fatal.
      const auto* missing = base::As<MissingPrivilegesError>(err.ToError());
      ASSERT_NE(nullptr, missing);
      EXPECT_TRUE(missing->Fatal());
    }
    (void)old_dst->Disconnect(ctx_);
  }
}

TEST_F(Housekeeping, CappedLimitsAreOpenedUpAtReverse) {
  ASSERT_NO_FATAL_FAILURE(SetUpCapped());
  // False as the second argument asks for the wide limits used at reverse; true, in the next test,
  // asks for the limits of the source.
  ASSERT_FALSE(td_->CollModCappedCollections(ctx_, false));
  std::map<std::string, Json> sent = CollMods();
  // All three entries get a command, the one whose source is gone included, since these limits do
  // not depend on the source collection.
  ASSERT_EQ(3u, sent.size());
  // The value is 2 to the power 50 and replaces the 1000 of the entry. Extended JSON writes 64-bit
  // integers as strings, hence the comparison with text.
  EXPECT_EQ("1125899906842624", sent["c1"]["cappedSize"]["$numberLong"]);
  // An entry without a max must not be given one: only c2, whose entry has 10, gets a cappedMax,
  // raised to 2147483647, the largest signed 32-bit value.
  EXPECT_FALSE(sent["c1"].contains("cappedMax"));
  EXPECT_EQ("1125899906842624", sent["c2"]["cappedSize"]["$numberLong"]);
  EXPECT_EQ("2147483647", sent["c2"]["cappedMax"]["$numberLong"]);
  EXPECT_TRUE(sent["c2"].contains("collectionUUID"));
}

TEST_F(Housekeeping, CappedLimitsOfTheSourceComeBackAtCommit) {
  ASSERT_NO_FATAL_FAILURE(SetUpCapped());
  ASSERT_FALSE(td_->CollModCappedCollections(ctx_, true));
  std::map<std::string, Json> sent = CollMods();
  ASSERT_EQ(2u, sent.size()) << "the collection gone from the source is skipped";
  // The source's 4096 is sent, not the 1000 that both the entry and the destination hold.
  EXPECT_EQ("4096", sent["c1"]["cappedSize"]["$numberLong"]);
  EXPECT_FALSE(sent["c1"].contains("cappedMax"));
  EXPECT_EQ("8192", sent["c2"]["cappedSize"]["$numberLong"]);
  // 5 is the max of the source collection; a 10 here would mean the entry had been used.
  EXPECT_EQ("5", sent["c2"]["cappedMax"]["$numberLong"]);
}

TEST_F(Housekeeping, ACappedEntryWithoutSizeFailsNamingTheCollection) {
  ASSERT_NO_FATAL_FAILURE(SetUpCapped());
  // Empties the map again, so that the broken entry is the only one and the error cannot depend on
  // the order in which entries are visited.
  SetUpMap();
  Run(dst_, "db", D{{"create", "broken"}});
  // Has a max but no size. The collection on the server is not even capped; the failure has to
  // come from the entry.
  Entry("broken", UUID::New(), {std::nullopt, 10});
  LabeledError err = td_->CollModCappedCollections(ctx_, false);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("Missing Size (mandatory for capped collections) for broken"))
      << err.Message();
  EXPECT_EQ("broken", err.Collection());
}

TEST_F(Housekeeping, DummyIndexesFollowTheBuildIndexesOption) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  for (std::optional<std::string> option :
       {std::optional<std::string>("never"), std::optional<std::string>()}) {
    SCOPED_TRACE(option.value_or("absent"));
    // Must come before the metadata is set below, because it installs a global state of its own
    // that has no build-indexes option.
    SetUpMap();
    auto state = std::make_shared<gs::GlobalState>();
    state->BuildIndexes = option;
    td_->SetSyncedMetaData(Holder("coordinator", phase::WaitingForCommitComplete, state));
    // On the first pass there is no collection to drop yet, so this call alone passes false as its
    // last argument.
    Run(dst_, "db", D{{"drop", "c"}}, false);
    Run(dst_, "db",
        D{{"createIndexes", "c"},
          {"indexes",
           bson::A{D{{"key", D{{"k", int32_t{1}}}}, {"name", "_tandry_dummy_shard_key_index"}}}}});
    // The collection is made anew on each pass, so its UUID is looked up after the creation; one
    // kept from the pass before would point at a dropped collection.
    auto e = gs::NewUUIDEntryWithOpts("db", "c", "c", UUID::New(), UUIDOf(dst_, "db", "c"), {});
    e->HasDummyShardKeyIndex = true;
    Insert(e);
    td_->DropDummyTandryIndexes(ctx_);
    tc::Document reply = Run(dst_, "db", D{{"listIndexes", "c"}});
    bool has_dummy = false;
    for (const tc::Value* spec : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      has_dummy |= spec->doc.Get("name")->str == "_tandry_dummy_shard_key_index";
    }
    // With "never" the index stays and without the option it goes. Comparing with has_value works
    // only because "never" is the single value tried; another value would need an expectation of
    // its own.
    EXPECT_EQ(option.has_value(), has_dummy);
  }
}

TEST_F(Housekeeping, IndexCorrectionsMoveWithTheSameCollectionsUUID) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  SetUpMap();
  // Turned around already: the new source's collection Y is the new destination's X.
  const UUID x = UUID::New(), y = UUID::New();
  // The entry has y as its source UUID and x as its destination UUID. A record stored under x on
  // the source must therefore arrive on the destination under y, with its other fields unchanged.
  Insert(gs::NewUUIDEntryWithOpts("db", "c", "c", y, x, {}));
  // Builds both the stored record and the expected copy, so the two can differ only in the UUID.
  auto record = [&](const UUID& u, const std::string& index) {
    return D{{"_id", D{{"dbName", "db"}, {"collUUID", Bin(u)}, {"indexName", index}}},
             {"hidden", true},
             {"count", int64_t{3}}};
  };
  Run(src_, "__qdb_internal_tandry",
      D{{"insert", "indexCorrection"}, {"documents", bson::A{record(x, "a_1")}}});
  ASSERT_FALSE(td_->CopyIndexCorrectionCollection(ctx_));
  tc::Document copied = Run(dst_, "__qdb_internal_tandry", D{{"find", "indexCorrection"}});
  auto docs = copied.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(1u, docs.size());
  Json j = util::dbtypes::testing::ToJson(tc::EncodeDocument(docs[0]->doc));
  Json want = util::dbtypes::testing::ToJson(*bson::Marshal(record(y, "a_1")));
  EXPECT_EQ(want, j);

  // A record whose collection the map does not know ends the copy.
  const UUID z = UUID::New();
  // The record for x is still on the source, so the second copy covers both; the error has to name
  // z, the one UUID without an entry.
  Run(src_, "__qdb_internal_tandry",
      D{{"insert", "indexCorrection"}, {"documents", bson::A{record(z, "b_1")}}});
  LabeledError err = td_->CopyIndexCorrectionCollection(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ("failed to find entry in uuid map for coll uuid " + z.String(), err.Message());
}

TEST_F(Housekeeping, HashedIndexesAreDroppedAndAMissingOneIsSkipped) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  auto index = [](const std::string& name, const D& key) {
    auto info = std::make_shared<indexcatalog::IndexInfo>();
    info->Name = name;
    info->Spec = D{{"key", key}, {"name", name}};
    return std::shared_ptr<const indexcatalog::IndexInfo>(std::move(info));
  };
  // The missing index is given first, so skipping it must not keep a_hashed from being dropped.
  // The third is not hashed and has to stay.
  const std::vector<std::shared_ptr<const indexcatalog::IndexInfo>> indexes = {
      index("gone_hashed", D{{"g", "hashed"}}), index("a_hashed", D{{"a", "hashed"}}),
      index("b_1", D{{"b", int32_t{1}}})};
  bson::A specs;
  for (const auto& i : indexes) specs.push_back(i->Spec);
  Run(dst_, "db", D{{"createIndexes", "h"}, {"indexes", specs}});
  // Makes the list out of date on purpose: it still names three indexes while the server now has
  // only two of them, besides the one on _id.
  Run(dst_, "db", D{{"dropIndexes", "h"}, {"index", "gone_hashed"}});
  ASSERT_FALSE(dropHashedIndexesFromCollection(ctx_,
                                               td_->GetDstClient()->Database("db").Collection("h"),
                                               indexes, td_->Retryer(), UUIDOf(dst_, "db", "h")));
  tc::Document reply = Run(dst_, "db", D{{"listIndexes", "h"}});
  std::vector<std::string> left;
  for (const tc::Value* spec : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
    left.push_back(spec->doc.Get("name")->str);
  }
  // Sorted so that the comparison does not depend on the order in which the server lists indexes.
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"_id_", "b_1"}), left);
  std::vector<Json> skipped = lines_->WithMessage(
      "Tandry is ignoring IndexNotFound error when dropping the index on the destination during "
      "initialization. This is fine and expected.");
  // Exactly one skip is logged: a_hashed was there to be dropped, and b_1 must not be tried at
  // all.
  ASSERT_EQ(1u, skipped.size());
  EXPECT_EQ("gone_hashed", skipped[0].value("indexName", ""));
}

}  // namespace housekeeping_test
}  // namespace tandry
