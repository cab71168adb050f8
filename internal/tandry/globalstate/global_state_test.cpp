// The global state document: its stored form against hand-written BSON, the in-memory
// operations, and the writes, reads, commit time and replicator map against the in-process
// test cluster.

#include "internal/tandry/globalstate/global_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/panic_for_test.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"

// Cases name only the options they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::globalstate {
namespace global_state_test {

namespace tc = testcluster;
namespace le = shared::labelederror;
using quarro::bson::Timestamp;
using util::dbtypes::testing::Json;

// The canonical form spells out number types, as in {"$numberLong":"16"}, so comparing two texts
// catches a changed BSON type as well as a changed value. A failed marshal is recorded and yields
// an empty string, which lets the calling test go on.
std::string Canonical(const GlobalState& gs) {
  base::Result<std::string> text = quarro::bson::MarshalExtJSON(gs, true, false);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  return text.value_or("");
}

// Errors convert to true when set, hence EXPECT_FALSE on a call that must succeed. A parse failure
// does not stop the test, and raw is returned as the parser left it.
quarro::bson::Raw RawOf(const std::string& json) {
  quarro::bson::Raw raw;
  EXPECT_FALSE(quarro::bson::UnmarshalExtJSON(json, true, raw));
  return raw;
}

// The text is turned into BSON bytes first, so what fills the GlobalState is its decoding from
// bytes and not a separate JSON path.
GlobalState FromJson(const std::string& json) {
  GlobalState gs;
  EXPECT_FALSE(quarro::bson::Unmarshal(RawOf(json).bytes(), gs));
  return gs;
}

// The sixteen bytes 00 11 22 up to ff are, in base64, ABEiM0RVZneImaq7zN3u/w==, the text that the
// literals below hold with subtype 04. Change one and the others must follow.
const quarrogo::uuid::UUID kSession =
    *quarrogo::uuid::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");

TEST(GlobalStateDocument, StoredFormHasEveryKeyInOrder) {
  // The options left out here matter as much as those set: the expected text shows what each one
  // stores when nobody gave it a value.
  GlobalState gs = New({.ChangeStreamStartAtTs = {100, 2},
                        .Coordinator = "coordinator",
                        .Reversible = true,
                        .WriteBlockingMode = "none",
                        .NamespaceFilter = RawOf(R"({"inclusions":[{"database":"shop"}]})"),
                        .SessionUUID = kSession,
                        .VerificationMode = "disabled"});
  // One comparison of the whole text pins the spelling, order and presence of the keys. Unset
  // optional values are written as null and not dropped, empty maps as {}, and the metadata
  // version as 16 though no option named it.
  EXPECT_EQ(
      Canonical(gs),
      R"({"coordinator":"coordinator","metadataVersion":{"$numberLong":"16"},)"
      R"("_id":"globalStateDoc","changeStreamStartTime":{"$timestamp":{"t":100,"i":2}},)"
      R"("tandryIDToShardMap":{},"sharding":null,"startRequestShardingEntries":null,)"
      R"("reversible":true,"writeBlockingMode":"none","destinationDataHandling":null,)"
      R"("buildIndexes":null,"initializationNamespaces":{},"initializationDstUUIDs":{},)"
      R"("namespaceFilter":{"inclusions":[{"database":"shop"}]},"copyInNaturalOrderFilter":null,)"
      R"("detectRandomId":false,"changeStreamCommitTime":null,"destinationLastOpTs":null,)"
      R"("sessionUUID":{"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}},)"
      R"("sourceClusterID":{"$oid":"000000000000000000000000"},)"
      R"("destinationClusterID":{"$oid":"000000000000000000000000"},"cluster0Hosts":"",)"
      R"("cluster1Hosts":"","verificationmode":"disabled","partitionInitializationFinished":false,)"
      R"("commitFailure":null})");

  // Decoding and encoding again must give the same text. The session UUID is also compared as a
  // typed value, since equal text alone would not show that it landed in the right field.
  GlobalState back = FromJson(Canonical(gs));
  EXPECT_EQ(Canonical(back), Canonical(gs));
  EXPECT_EQ(back.SessionUUID, kSession);

  // A document with many keys missing and one explicit null. Both must decode without an error and
  // leave the optional fields empty.
  GlobalState sparse = FromJson(
      R"({"_id":"globalStateDoc","coordinator":"c","tandryIDToShardMap":null,)"
      R"("initializationDstUUIDs":{"shop":{"orders":{"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}}}},)"
      R"("sharding":{"shardingEntries":{"shop":{"orders":{"key":{"k":{"$numberInt":"1"}}}}},)"
      R"("ignoreUnusedShardingEntries":true,"createSupportingIndexes":false}})");
  EXPECT_EQ(sparse.Coordinator, "c");
  // An absent version reads as 0: decoding starts from a plain GlobalState, while the 16 in the
  // other tests is supplied by New.
  EXPECT_EQ(sparse.MetadataVersion, 0);
  EXPECT_FALSE(sparse.TandryIDToShardMap.has_value());
  EXPECT_FALSE(sparse.ChangeStreamCommitTs.has_value());
  EXPECT_FALSE(sparse.CommitFailure.has_value());
  // The map is nested by database and then by collection. A missing level would make at() throw
  // and fail the test.
  EXPECT_EQ(sparse.InitializationDstUUIDs->at("shop").at("orders"), kSession);
  // Fatal on purpose, because the next two lines dereference the optional.
  ASSERT_TRUE(sparse.ShardingData.has_value());
  EXPECT_TRUE(sparse.ShardingData->IgnoreUnusedShardingEntries);
  EXPECT_EQ(sparse.ShardingData->ShardingEntries.at("shop").at("orders").Key.size(), 1u);
}

TEST(GlobalStateDocument, InMemoryOperations) {
  // An unset version becomes 16 and a given one is kept, so a caller can still work with a
  // document of version 15.
  EXPECT_EQ(New({}).MetadataVersion, 16);
  EXPECT_EQ(New({.MetadataVersion = 15}).MetadataVersion, 15);

  // The two states differ in version, coordinator, replicators and commit time. After the
  // assignment live has taken the last three from other but still has its own 15, not 16.
  GlobalState live = New({.Coordinator = "a", .MetadataVersion = 15});
  GlobalState other =
      New({.Coordinator = "b", .MetadataVersion = 16, .Replicators = {{"s0"}, {"s1"}}});
  other.ChangeStreamCommitTs = Timestamp{5, 1};
  live.AssignGlobalState(other);
  EXPECT_EQ(live.MetadataVersion, 15);
  EXPECT_EQ(live.Coordinator, "b");
  EXPECT_EQ(live.Replicators, other.Replicators);
  EXPECT_EQ(live.ChangeStreamCommitTs, other.ChangeStreamCommitTs);

  // Only "ignorePreExistingNamespaces" turns this on. An unset option and a different handling
  // value both give false.
  EXPECT_FALSE(New({}).IgnorePreExistingData());
  EXPECT_FALSE(New({.DestinationDataHandling = "dropAllNamespaces"}).IgnorePreExistingData());
  EXPECT_TRUE(
      New({.DestinationDataHandling = "ignorePreExistingNamespaces"}).IgnorePreExistingData());
}

// Adds retry settings and a retryer to the handles used from the base fixture, such as ctx_, dst_
// and recorder_. Operations here take either the settings or the finished retryer, so the two have
// to agree.
class GlobalStateStore : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override {
    StartHandles("rs");
    settings_.useQuickRetryingForTest = true;
    // The member was first built from default settings, so it must be rebuilt once the quick flag
    // is set. Without this line the writes would retry at the normal pace.
    retryer_ = retry::New(settings_);
  }
  // Returns an empty optional when no document is stored, so a caller that dereferences the result
  // must have inserted one before.
  std::optional<GlobalState> Stored() {
    auto [gs, err] = GetPersistedGlobalState(ctx_, settings_, dst_);
    EXPECT_FALSE(err) << err.Message();
    return gs;
  }
  retry::Settings settings_;
  retry::Retryer<> retryer_ = retry::New(retry::Settings{});
};

// The steps share one store and depend on their order: reads of nothing, creating the collection,
// insert, whole-document write, reload. Moving a step changes what the later ones find.
TEST_F(GlobalStateStore, InsertPersistAndReads) {
  {
    SCOPED_TRACE("nothing stored");
    // A missing document is not an error for a plain read: the error is unset and the optional is
    // empty.
    auto [none, err] = GetPersistedGlobalState(ctx_, settings_, dst_);
    ASSERT_FALSE(err);
    EXPECT_FALSE(none.has_value());
    // With no destination client there is nothing to read, and the call gives a fresh document
    // that already carries its fixed ID.
    auto [fresh, err2] = GetPersistedGlobalState(ctx_, settings_, nullptr);
    ASSERT_FALSE(err2);
    EXPECT_EQ(fresh->ID, "globalStateDoc");
    auto [boot, err3] = GetPersistedBootstrapData(ctx_, settings_, dst_);
    ASSERT_FALSE(err3);
    EXPECT_FALSE(boot.has_value());
    // Reload needs a document to load, so the same empty store that a plain read accepts is here
    // an error labelled as invalid metadata state.
    GlobalState gs = New({});
    LabeledError reload = gs.Reload(ctx_, settings_, dst_);
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload.Message(), "failed to reload persisted global state doc");
    EXPECT_TRUE(reload.Labels().Contains(le::kInvalidMetadataStateError));
  }

  ASSERT_FALSE(CreateGlobalStateColl(ctx_, dst_, retryer_));
  // The second creation must fail, and the server's error code must still be found beneath the
  // added message, as callers may tell this case apart by its code.
  LabeledError exists = CreateGlobalStateColl(ctx_, dst_, retryer_);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(exists.Message().starts_with("failed to create global state collection"));
  EXPECT_TRUE(
      quarrogo::quarroext::ErrorHasCode(exists.ToError(), quarrogo::quarroext::NamespaceExists));

  // A start time the sync has read from the source: a zero one at the top level of an inserted
  // document would be replaced by the server with the write's own time.
  GlobalState gs = New({.ChangeStreamStartAtTs = {100, 2}, .Coordinator = "coordinator"});
  // Only the map is set and Replicators is left alone, which lets the check after the read show
  // that the list is derived from the keys s0 and s1.
  gs.TandryIDToShardMap = TandryIDToShardMap{{"s0", {{"cluster0", {"s0"}}}}, {"s1", {}}};
  ASSERT_FALSE(gs.Insert(ctx_, dst_, retryer_, false));
  // Both inserts carry the same _id, so the second one breaks the unique index on it. The wrapped
  // error must still be recognised as a duplicate key.
  LabeledError dup = gs.Insert(ctx_, dst_, retryer_, false);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup.Message().starts_with("failed to insert global state doc"));
  EXPECT_TRUE(quarro::IsDuplicateKeyError(dup.ToError()));

  std::optional<GlobalState> stored = Stored();
  ASSERT_TRUE(stored.has_value());
  // Replicators has no key in the stored form, so this text comparison cannot cover it and the
  // next expectation does.
  EXPECT_EQ(Canonical(*stored), Canonical(gs));
  // The replicators come back from the map's keys.
  EXPECT_EQ(stored->Replicators, (std::vector<Replicator>{{"s0"}, {"s1"}}));
  auto [boot, err] = GetPersistedBootstrapData(ctx_, settings_, dst_);
  ASSERT_FALSE(err);
  EXPECT_EQ(boot->Coordinator, "coordinator");
  EXPECT_EQ(boot->MetadataVersion, 16);

  // A reverse clears both times and a commit failure in the next whole-document write.
  gs.ChangeStreamCommitTs = Timestamp{50, 1};
  gs.DestinationLastOpTs = Timestamp{60, 3};
  gs.CommitFailure = "an earlier commit failed";
  // The direction turns around at the destination's last operation time: 60:3 becomes the new
  // start time, replacing 100:2, and the commit time 50:1 is not used for it.
  gs.UpdateForReverse(ctx_);
  EXPECT_EQ(gs.ChangeStreamStartAtTs, (Timestamp{60, 3}));
  ASSERT_FALSE(gs.Persist(ctx_, dst_, retryer_, false));
  // The document is decoded and encoded again before it is parsed, so a null here means that the
  // field came back empty from the store.
  Json doc = Json::parse(Canonical(*Stored()));
  EXPECT_TRUE(doc["changeStreamCommitTime"].is_null());
  EXPECT_TRUE(doc["destinationLastOpTs"].is_null());
  EXPECT_TRUE(doc["commitFailure"].is_null());
  EXPECT_EQ(doc["changeStreamStartTime"]["$timestamp"]["t"], 60);

  // The stored version is 16, but the reloaded state keeps its own 20, the same rule that
  // AssignGlobalState follows.
  GlobalState reloaded = New({.MetadataVersion = 20});
  ASSERT_FALSE(reloaded.Reload(ctx_, settings_, dst_));
  EXPECT_EQ(reloaded.Coordinator, "coordinator");
  EXPECT_EQ(reloaded.MetadataVersion, 20);

  // While this object lives, a fatal call throws and can be expected by the test. The state below
  // has no last operation time to start the reverse from, which UpdateForReverse treats as fatal.
  base::FatalThrowsForTest throws;
  GlobalState no_time = New({});
  EXPECT_THROW(no_time.UpdateForReverse(ctx_), base::FatalCallForTest);
}

TEST_F(GlobalStateStore, EveryInstanceEndsWithTheFirstStoredCommitTime) {
  // The document must exist before the threads start and holds no commit time yet. Without it
  // every call would fail, as the next test shows.
  ASSERT_FALSE(New({.Coordinator = "c"}).Insert(ctx_, dst_, retryer_, false));
  constexpr int kInstances = 4;
  std::vector<GlobalState> instances(kInstances, New({.Coordinator = "c"}));
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // moves its storage.
  std::vector<LabeledError> errs(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    // i is captured by value because the loop changes it while the threads run; the vectors are
    // captured by reference and outlive the threads.
    threads.emplace_back([&, i] {
      // The proposals differ, 1000:1 to 1000:4, so equal results can only come from all instances
      // taking over one stored value. Which proposal wins is left open.
      errs[i] = instances[i].LoadOrPersistCommitTs(ctx_, dst_, settings_,
                                                   Timestamp{1000, static_cast<uint32_t>(i + 1)});
    });
  }
  // The results may be read only after the joins.
  for (std::thread& t : threads) t.join();
  std::optional<Timestamp> stored = Stored()->ChangeStreamCommitTs;
  ASSERT_TRUE(stored.has_value());
  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_EQ(instances[i].ChangeStreamCommitTs, stored);
  }

  // Stored already: adopted after one attempt, whatever the argument.
  GlobalState late = New({});
  // Drops the commands of the racing threads, so the count below belongs to this one call.
  recorder_.Clear();
  // The proposed 1:1 is earlier than any stored candidate and still loses: the first stored time
  // stands, not the smallest.
  ASSERT_FALSE(late.LoadOrPersistCommitTs(ctx_, dst_, settings_, Timestamp{1, 1}));
  EXPECT_EQ(late.ChangeStreamCommitTs, stored);
  EXPECT_EQ(recorder_.Named("findAndModify").size(), 1u);
}

TEST_F(GlobalStateStore, TheCommitTimeGivesUpAfterFiveAttemptsOrAtOnceWithoutADocument) {
  GlobalState gs = New({});
  // No document has been inserted yet. The call must report it and leave the time in memory unset.
  LabeledError none = gs.LoadOrPersistCommitTs(ctx_, dst_, settings_, Timestamp{7, 7});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.Labels().Contains(le::kInvalidMetadataStateError));
  EXPECT_FALSE(gs.ChangeStreamCommitTs.has_value());

  ASSERT_FALSE(gs.Insert(ctx_, dst_, retryer_, false));
  // The failures armed match the five attempts expected. A sixth attempt would get through and
  // store 7:7, so the error and the empty stored time below also show that the call stopped.
  FailCommand("findAndModify", 5, tc::D({{"errorCode", tc::I(2)}}));  // BadValue: not retried
  recorder_.Clear();
  LabeledError err = gs.LoadOrPersistCommitTs(ctx_, dst_, settings_, Timestamp{7, 7});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to set the commit timestamp")) << err.Message();
  EXPECT_EQ(recorder_.Named("findAndModify").size(), 5u);
  EXPECT_FALSE(Stored()->ChangeStreamCommitTs.has_value());
}

// Two clusters whose config.shards list the given shards.
class ReplicatorMap : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the client goes before the cluster it is connected
  // to.
  struct Side {
    std::unique_ptr<tc::Cluster> cluster;
    std::shared_ptr<quarro::Client> client;
  };
  // The ids are values and not strings so that a case can store an _id of another type. They are
  // written over a raw connection before the driver client under test connects.
  Side StartWithShards(const std::vector<tc::Value>& ids) {
    Side s;
    auto c = tc::Cluster::Start(tc::ClusterOptions{});
    EXPECT_TRUE(c.has_value());
    s.cluster = std::move(*c);
    auto raw = tc::RawClient::Connect(s.cluster->member_port(0));
    EXPECT_TRUE(raw.has_value());
    std::vector<tc::Value> docs;
    for (const tc::Value& id : ids) docs.push_back(tc::Obj({{"_id", id}, {"host", tc::S("h")}}));
    // An empty list sends no insert, which is how the cases without shards are set up.
    if (!docs.empty()) {
      auto r = raw->Command(
          "config", tc::D({{"insert", tc::S("shards")}, {"documents", tc::Arr(std::move(docs))}}));
      EXPECT_TRUE(r) << r.error().Message();
    }
    auto opts = util::dbtypes::testing::SyncOptions(
        "quarrodb://" + s.cluster->MemberAddresses()[0] + "/", "majority");
    auto client = quarro::Client::Connect({opts});
    EXPECT_TRUE(client.has_value());
    s.client = std::move(*client);
    return s;
  }
  // Also called by hand between cases, so it has to accept sides that have no client yet.
  void TearDown() override {
    for (Side* s : {&src_, &dst_}) {
      if (s->client) (void)s->client->Disconnect(base::Context());
    }
  }
  // The names go in the order source, destination, and come back as the inner keys of the expected
  // maps: "cluster0" holds source shards and "cluster1" destination shards.
  LabeledError Load(GlobalState& gs, bool one_per_shard) {
    auto src = util::dbtypes::NewSourceClient({src_.client, nullptr, {8, 0}, std::nullopt, {}});
    auto dst =
        util::dbtypes::NewDestinationClient({dst_.client, nullptr, {8, 0}, std::nullopt, {}});
    retry::Settings settings;
    settings.useQuickRetryingForTest = true;
    return gs.LoadReplicatorListAndMap(ctx_.ctx, src, dst, settings, {"cluster0", "cluster1"},
                                       one_per_shard);
  }
  // writer must stay declared before ctx, whose initialiser uses it.
  struct Ctx {
    std::shared_ptr<util::dbtypes::testing::LinesWriter> writer =
        std::make_shared<util::dbtypes::testing::LinesWriter>();
    tdcontext::C ctx =
        tdcontext::New(base::Context(), {}, shared::logger::NewLogger(writer, eventlog::InfoLevel),
                       std::make_shared<const tdcontext::HiddenFlagValues>());
  } ctx_;
  Side src_, dst_;
};

TEST_F(ReplicatorMap, PairsShardsByPositionAndChecksTheCounts) {
  using Map = TandryIDToShardMap;
  struct Case {
    const char* name;
    bool one_per_shard;
    bool reversible;
    std::vector<std::string> src, dst;
    std::string error;  // prefix; empty: success
    Map want;
  };
  // Shards are sorted by id before pairing. Source s1, s0 and destination d9, d1 become s0, s1 and
  // d1, d9, which gives s0 with d1 and s1 with d9. Without one replicator per shard, the
  // coordinator's name is the only key and both shard lists stay empty. A one-way sync leaves the
  // destination list empty, and the counts have to match only in the reversible cases with one per
  // shard.
  const Case cases[] = {
      {"coordinator alone",
       false,
       true,
       {"a"},
       {},
       "",
       Map{{"coord", {{"cluster0", {}}, {"cluster1", {}}}}}},
      {"one per shard, sorted",
       true,
       false,
       {"s2", "s0", "s1"},
       {},
       "",
       Map{{"s0", {{"cluster0", {"s0"}}, {"cluster1", {}}}},
           {"s1", {{"cluster0", {"s1"}}, {"cluster1", {}}}},
           {"s2", {{"cluster0", {"s2"}}, {"cluster1", {}}}}}},
      {"reversible pairs by position",
       true,
       true,
       {"s1", "s0"},
       {"d9", "d1"},
       "",
       Map{{"s0", {{"cluster0", {"s0"}}, {"cluster1", {"d1"}}}},
           {"s1", {{"cluster0", {"s1"}}, {"cluster1", {"d9"}}}}}},
      {"fewer destination shards",
       true,
       true,
       {"s0", "s1", "s2"},
       {"d0", "d1"},
       "the number of shards on the destination cluster must equal the number of tandrys: found 2 "
       "shards, expected 3"},
      {"more destination shards",
       true,
       true,
       {"s0", "s1", "s2"},
       {"d0", "d1", "d2", "d3"},
       "the number of shards on the destination cluster must equal the number of tandrys: found 4 "
       "shards, expected 3"},
      {"no source shards", true, false, {}, {}, "no shard ids were found on the source cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = [](const std::vector<std::string>& v) {
      std::vector<tc::Value> out;
      for (const std::string& s : v) out.push_back(tc::S(s));
      return out;
    };
    // Disconnects the previous pair before the assignments below destroy its clusters. In the
    // first round there are no clients and nothing happens.
    TearDown();
    src_ = StartWithShards(ids(c.src));
    dst_ = StartWithShards(ids(c.dst));
    GlobalState gs = New({.Coordinator = "coord", .Reversible = c.reversible});
    LabeledError err = Load(gs, c.one_per_shard);
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(gs.TandryIDToShardMap, c.want);
    // One replicator for each key of the map, so the list and the map cannot drift apart.
    EXPECT_EQ(gs.Replicators.size(), c.want.size());
  }

  TearDown();
  // The second shard has the integer 7 as its _id. One id that is not a string fails the whole
  // load instead of being skipped.
  src_ = StartWithShards({tc::S("s0"), tc::I(7)});
  dst_ = StartWithShards({});
  GlobalState gs = New({.Coordinator = "coord"});
  LabeledError err = Load(gs, true);
  ASSERT_TRUE(err);
  // Only the beginning is compared; the detail after it is left open.
  EXPECT_TRUE(err.Message().starts_with(
      "failed to get a list of shard IDs from the source cluster: failed to convert shard ID to a "
      "string"))
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kFailedBSONOperationError));
}

}  // namespace global_state_test
}  // namespace tandry::globalstate
