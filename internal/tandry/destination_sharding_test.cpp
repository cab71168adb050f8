// Sharding new destination collections against two test routers (source and destination): the
// branch table of MaybeShardCollectionOnDestination, the zones of maybeSetUpSharding and their
// clean-up, and presplitting with its sample sizes. The collection count and the sampled
// identifiers come from recording stand-ins, so the sample sizes are exact.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "internal/tandry/util/sharding/chunks.h"
#include "internal/tandry/util/sharding/sampling.h"
#include "quarro-driver/bson/marshal.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry {
namespace destination_sharding_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
namespace sh = util::sharding;
using bson::D;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::LinesWriter;
using util::dbtypes::testing::ToJson;

// One side: a one-member replica set, with a router in front when sharded.
struct Side {
  // Declared ahead of client, so that on destruction this struct lets go of its client before the
  // cluster stops.
  std::unique_ptr<tc::Cluster> cluster;
  std::shared_ptr<quarro::Client> client;
  // The router's port when there is one, otherwise the member's. Run connects here directly, so
  // commands that set up or inspect a test do not go through the driver and never show up in Sent.
  uint16_t raw_port = 0;
  std::string uri;
};

// Replays a fixed list of identifiers in order and ignores the bounds given to Start, so that a
// test decides exactly which documents presplitting sees.
class FakeSampler final : public sh::IdentifierSampler {
 public:
  explicit FakeSampler(std::vector<bson::Value> ids) : ids_(std::move(ids)) {}
  LabeledError Start(const tdcontext::C&, const bson::Value&, const bson::Value&) override {
    return nullptr;
  }
  std::tuple<bson::Value, bool, LabeledError> Next(const tdcontext::C&) override {
    // The flag in the middle means exhausted. Once the list is used up each further call reports
    // it again, and an empty list does so on the first call.
    if (next_ == ids_.size()) return {bson::Value(), true, nullptr};
    return {ids_[next_++], false, nullptr};
  }

 private:
  std::vector<bson::Value> ids_;
  size_t next_ = 0;
};

class DestinationSharding : public ::testing::Test {
 protected:
  // A client is null if Start failed before connecting it. Background tasks are waited for only
  // after both clients are disconnected.
  void TearDown() override {
    for (Side* s : {&src_, &dst_}) {
      if (s->client) (void)s->client->Disconnect(base::Context());
    }
    WaitForTasks();
  }

  // The two flags choose the branch under test: a source router is needed for a source catalog
  // entry, and a destination router for the shard and zone commands. A fatal failure in StartSide
  // ends Start at once, before the clients are used.
  void Start(bool src_router, bool dst_router) {
    ASSERT_NO_FATAL_FAILURE(StartSide(src_, src_router));
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_, dst_router));
    tdoptions::Options o;
    o.Cluster0 = src_.uri;
    o.Cluster1 = dst_.uri;
    o.Verbosity = "DEBUG";
    o.LogPath = (std::filesystem::temp_directory_path() / "tandry_dst_sharding_test").string();
    o.DisableTelemetry = true;
    auto [td, ctx, err] = NewTandry(ctx_, o);
    ASSERT_FALSE(err) << err.Message();
    td_ = std::move(td);
    auto version = *quarrogo::versions::ParseAnyServerVersion("8.0.0");
    auto fields = [&](Side& s) {
      return util::dbtypes::ClientFields{s.client,
                                         util::dbtypes::testing::SyncOptions(s.uri, "majority"),
                                         version,
                                         util::dbtypes::CreatePerClientVersionFlags(version),
                                         {}};
    };
    // Gives td_ the clients connected in StartSide. The destination one carries the recorder's
    // monitor, which is how Sent gets to see what td_ does.
    td_->SetSrcClient(util::dbtypes::NewSourceClient(fields(src_)));
    td_->SetDstClient(util::dbtypes::NewDestinationClient(fields(dst_)));
    // Both limits are cut to five seconds, so that a command that keeps failing ends the test
    // soon.
    retry::Settings quick;
    quick.RetryDurationLimit = quick.LongRetryDurationLimit = std::chrono::seconds(5);
    quick.useQuickRetryingForTest = true;
    td_->SetRetrySettings(quick);
    // Sets metadata without sharding data, because MaybeShardCollectionOnDestination dereferences
    // it whenever the source has no entry. A test that wants entries calls SetShardingData again.
    SetShardingData(std::nullopt);
    auto sources = std::make_shared<sh::PresplitSources>();
    sources->DocumentCount = [this](const tdcontext::C&, const retry::Settings&,
                                    const util::dbtypes::SourceDatabase&, const std::string&,
                                    const quarrogo::uuid::UUID&, const bson::Timestamp&) {
      return std::pair<int64_t, LabeledError>(count_, nullptr);
    };
    sources->NewIndexSampler = [this](const util::dbtypes::SourceDatabase&, const std::string&,
                                      const quarrogo::uuid::UUID&, int64_t in_coll,
                                      int64_t to_sample, bool avoid_get_more) {
      // Records the collection count and the requested sample size. An empty sampler_asks_
      // therefore proves that no sampler was ever built.
      sampler_asks_.push_back({in_coll, to_sample});
      EXPECT_FALSE(avoid_get_more);
      // The sampler gets its own copy of the identifiers, so later changes to sampled_ids_ don't
      // reach it.
      return std::make_unique<FakeSampler>(sampled_ids_);
    };
    td_->SetPresplitSourcesForTest(sources);
  }

  void StartSide(Side& s, bool router) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    o.routers = router ? 1 : 0;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    s.cluster = std::move(*c);
    const std::string host =
        router ? s.cluster->RouterAddresses()[0] : s.cluster->MemberAddresses()[0];
    // A direct connection names the replica set, while a router address goes without that option.
    s.uri = "quarrodb://" + host + "/" + (router ? "" : "?replicaSet=rs");
    auto co = quarro::options::Client();
    co->ApplyURI(s.uri);
    // Only the destination is monitored, so Sent returns destination commands only, and a
    // shardCollection run on the source cannot be mistaken for one by td_.
    if (&s == &dst_) co->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    s.client = std::move(*client);
    s.raw_port = router ? s.cluster->router_port(0) : s.cluster->member_port(0);
  }

  // Swaps in a whole new metadata object holding only the global state. nullopt means no sharding
  // configuration, so that unsharded source collections stay unsharded.
  void SetShardingData(std::optional<globalstate::ShardingData> data) {
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->ShardingData = std::move(data);
    auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
    smd->ReplaceGlobalState(gs);
    td_->SetSyncedMetaData(smd);
  }

  // Sends the command over the raw connection and expects ok to be 1, so a failed setup step shows
  // up at its own command and not in a later check. Without a reply it returns an empty document.
  tc::Document Run(Side& s, const std::string& db, const D& cmd) {
    auto raw = tc::RawClient::Connect(s.raw_port);
    EXPECT_TRUE(raw.has_value());
    auto doc = tc::ParseDocument(*bson::Marshal(cmd));
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    const tc::Value* ok = reply->Get("ok");
    EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    return std::move(*reply);
  }
  // Reads the first batch only, which is enough for the few documents these tests look up in the
  // config database.
  std::vector<Json> Docs(Side& s, const std::string& db, const std::string& coll) {
    tc::Document reply = Run(s, db, D{{"find", coll}, {"filter", D{}}});
    std::vector<Json> out;
    for (const tc::Value* d : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.push_back(ToJson(tc::EncodeDocument(d->doc)));
    }
    return out;
  }
  // The collection must exist already, as the first listed entry is taken without a check. The
  // bytes of the binary value are copied into a fixed-size array.
  quarrogo::uuid::UUID UUIDOf(Side& s, const std::string& db, const std::string& coll) {
    tc::Document reply =
        Run(s, db, D{{"listCollections", int32_t{1}}, {"filter", D{{"name", coll}}}});
    const tc::Value* uuid =
        reply.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("info")->doc.Get("uuid");
    quarrogo::uuid::UUID::Bytes b{};
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return quarrogo::uuid::UUID(b);
  }
  // Keeps the order of sending: front() is the earliest command of that name and back() the
  // latest.
  std::vector<Json> Sent(const std::string& name) {
    std::vector<Json> out;
    for (const quarro::testing::Sent& s : recorder_.Named(name)) out.push_back(ToJson(s.command));
    return out;
  }

  // Creates db.coll on both sides; sharded on the source with source_key when it is not empty.
  void Collection(const std::string& coll, const D& source_key = {}) {
    if (!source_key.empty()) {
      Run(src_, "admin", D{{"shardCollection", "db." + coll}, {"key", source_key}});
    } else {
      Run(src_, "db", D{{"create", coll}});
    }
    // The destination collection is created unsharded in both cases, since ShardIt looks up its
    // UUID and sharding it is the job of the code under test.
    Run(dst_, "db", D{{"create", coll}});
  }

  // Runs the method with ctx_, and so without hidden flags. Tests that need flags call the method
  // directly with a context from WithHidden. The default shard ID does not create a zone; a test
  // that binds ranges has to call maybeSetUpSharding first.
  std::pair<ShardCollectionResult, LabeledError> ShardIt(
      const std::string& coll, std::optional<constants::BuildIndexesEnum> option,
      hiddenflags::NamespaceSet* remaining = nullptr,
      std::vector<std::string> shard_ids = {"shard0"}) {
    return td_->MaybeShardCollectionOnDestination(
        ctx_, coll, UUIDOf(src_, "db", coll), UUIDOf(dst_, "db", coll),
        td_->GetSrcClient()->Database("db"), td_->GetDstClient()->Database("db"),
        bson::Timestamp{1, 0}, shard_ids, option, remaining);
  }

  bool HasDummyIndex(const std::string& coll) {
    tc::Document reply = Run(dst_, "db", D{{"listIndexes", coll}});
    for (const tc::Value* spec : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      if (spec->doc.Get("name")->str == "_tandry_dummy_shard_key_index") return true;
    }
    return false;
  }

  tdcontext::C WithHidden(const std::function<void(hiddenflags::HiddenFlagValues&)>& fn) {
    return ctx_.WithUpdatedHiddenFlags(fn);
  }

  // Members are destroyed in reverse order, so td_ goes before recorder_ and before the sides
  // whose clients it uses.
  Side src_;
  Side dst_;
  quarro::testing::Recorder recorder_;
  std::unique_ptr<Tandry> td_;
  int64_t count_ = 0;
  std::vector<bson::Value> sampled_ids_;
  // Pairs of collection count and number of documents to sample, one for each sampler built.
  std::vector<std::pair<int64_t, int64_t>> sampler_asks_;
  // Has to stay above ctx_, whose initializer hands it to the logger.
  std::shared_ptr<LinesWriter> writer_ = std::make_shared<LinesWriter>();
  tdcontext::C ctx_ =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(writer_, eventlog::TraceLevel),
                     std::make_shared<const hiddenflags::HiddenFlagValues>());
};

// The key comes from the source catalog and its first field is hashed. The before-copy option
// still gets a dummy index in this branch, but not the after-copy flag.
TEST_F(DestinationSharding, HashedSourceKeySkipsPresplitAndBuildsTheDummyIndex) {
  Start(true, true);
  Collection("h", D{{"a", "hashed"}});
  auto [r, err] = ShardIt("h", constants::BuildIndexesBeforeDataCopy);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.DidShard);
  EXPECT_TRUE(r.DidCreateHashedDummyShardKeyIndex);
  EXPECT_FALSE(r.DidCreateDummyIndexForAfterCopy);
  EXPECT_TRUE(HasDummyIndex("h"));
  auto skipped = writer_->WithMessage(
      "Skipping presplit because the collection has a hashed shard key prefix");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["shardKey"].dump(), R"({"a":"hashed"})");
  Json cmd = Sent("shardCollection").back();
  EXPECT_EQ(cmd["implicitlyCreateIndex"], false);
  EXPECT_EQ(cmd["collation"].dump(), R"({"locale":"simple"})");
  // No chunks were made, so there is nothing to bind and nothing to release.
  EXPECT_TRUE(Sent("updateZoneKeyRange").empty());
  // The destination balancer is on: migrations are forbidden for the new collection.
  EXPECT_EQ(Docs(dst_, "config", "collections")[0]["permitMigrations"], false);
}

// The counterpart to the hashed prefix: the hashed field comes second, so presplitting runs. With
// no index option given, the dummy index is still created, as this is the catalog branch.
TEST_F(DestinationSharding, RangeFirstFieldPresplitsAndReleasesTheRanges) {
  Start(true, true);
  Collection("m", D{{"a", int32_t{1}}, {"b", "hashed"}});
  for (int i = 0; i < 6; ++i) {
    Run(src_, "db", D{{"insert", "m"}, {"documents", bson::A{D{{"_id", i}, {"a", i}, {"b", i}}}}});
    sampled_ids_.push_back(bson::Value(i));
  }
  // This document lacks a, so presplitting also meets a missing shard key field, which is bucketed
  // as null.
  Run(src_, "db", D{{"insert", "m"}, {"documents", bson::A{D{{"_id", 6}, {"b", 6}}}}});
  sampled_ids_.push_back(bson::Value(6));
  count_ = 7;
  // Creates the zone for shard0 that the ranges are bound to. Without this call ShardIt would fail
  // as in ARemovedZoneFailsPresplitWithTheHint.
  auto [sharded, ids, ids_err] = td_->maybeSetUpSharding(ctx_);
  ASSERT_FALSE(ids_err) << ids_err.Message();
  auto [r, err] = ShardIt("m", std::nullopt, nullptr, ids);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.DidCreateHashedDummyShardKeyIndex) << "a hashed field exists";
  ASSERT_EQ(sampler_asks_.size(), 1u);
  // The sample size is 90 chunks times 10 documents, 900, and is not cut down to the 7 documents
  // that exist.
  EXPECT_EQ(sampler_asks_[0], (std::pair<int64_t, int64_t>{7, 900}));
  std::vector<Json> zones = Sent("updateZoneKeyRange");
  ASSERT_GE(zones.size(), 2u);
  ASSERT_EQ(zones.size() % 2, 0u) << "each bound range is released again";
  // Binding comes first and carries the zone name; releasing comes last with a null zone. The
  // first range starts at the minimum key in both fields, so no low key is left outside.
  EXPECT_EQ(zones.front()["zone"], "tandry-internal--shard0");
  EXPECT_TRUE(zones.back()["zone"].is_null());
  EXPECT_EQ(zones.front()["min"].dump(), R"({"a":{"$minKey":1},"b":{"$minKey":1}})");
  // No range is left in the config database once the call returns, which shows that the releases
  // match the bindings bound for bound.
  EXPECT_TRUE(Docs(dst_, "config", "tags").empty());
}

// The source has no router and hence no catalog entry, so each case takes its key from the
// sharding entries. The want columns follow from the two inputs: a dummy index needs both no
// supporting indexes and an after-copy option. No zone is set up and count_ stays 0, so these
// cases don't depend on presplitting.
TEST_F(DestinationSharding, EntriesBranchTable) {
  struct Case {
    const char* name;
    bool supporting;
    std::optional<constants::BuildIndexesEnum> option;
    bool want_dummy;
    bool want_after_copy;
  } cases[] = {
      {"supporting indexes", true, constants::BuildIndexesAfterDataCopy, false, false},
      {"never", false, constants::BuildIndexesNever, false, false},
      {"afterDataCopy", false, constants::BuildIndexesAfterDataCopy, true, true},
      {"excludeHashedAfterCopy", false, constants::BuildIndexesExcludeHashedAfterCopy, true, true},
  };
  Start(false, true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collection for each case, so that an index or sharding left by the case before
    // cannot affect the result.
    const std::string coll = "e" + std::to_string(n++);
    Collection(coll);
    globalstate::ShardingData data;
    data.CreateSupportingIndexes = c.supporting;
    data.ShardingEntries["db"][coll].Key = D{{"k", int32_t{1}}};
    SetShardingData(data);
    auto [r, err] = ShardIt(coll, c.option);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(r.DidShard);
    EXPECT_EQ(HasDummyIndex(coll), c.want_dummy);
    EXPECT_EQ(r.DidCreateDummyIndexForAfterCopy, c.want_after_copy);
    // False even where a dummy index was made, because the key {k: 1} has no hashed field.
    EXPECT_FALSE(r.DidCreateHashedDummyShardKeyIndex);
    Json cmd = Sent("shardCollection").back();
    EXPECT_EQ(cmd["unique"], false);
    // The supporting index setting reaches the server as the command's own index flag.
    EXPECT_EQ(cmd["implicitlyCreateIndex"], c.supporting);
  }
}

// Runs one collection without a sharding entry three times: with no flag, with its exact name in
// the skip set, and with "*". Only the exact name is an error, since it asks to skip a presplit
// that would never happen.
TEST_F(DestinationSharding, UnshardedCollectionsAndTheSkipFlag) {
  Start(true, true);
  Collection("u");
  auto [r, err] = ShardIt("u", std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_FALSE(r.DidShard);
  EXPECT_TRUE(Sent("shardCollection").empty());

  tdcontext::C exact = WithHidden([](hiddenflags::HiddenFlagValues& h) {
    h.NssToSkipPresplitting = hiddenflags::NamespaceSet({"db.u"});
  });
  auto [r2, err2] = td_->MaybeShardCollectionOnDestination(
      exact, "u", UUIDOf(src_, "db", "u"), UUIDOf(dst_, "db", "u"),
      td_->GetSrcClient()->Database("db"), td_->GetDstClient()->Database("db"),
      bson::Timestamp{1, 0}, {"shard0"}, std::nullopt, nullptr);
  // The message quotes the namespace in backticks, which comes from the %#q format.
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(),
            "cannot skip presplitting for `db.u` because it is not going to be sharded");

  tdcontext::C all = WithHidden([](hiddenflags::HiddenFlagValues& h) {
    h.NssToSkipPresplitting = hiddenflags::NamespaceSet({"*"});
  });
  auto [r3, err3] = td_->MaybeShardCollectionOnDestination(
      all, "u", UUIDOf(src_, "db", "u"), UUIDOf(dst_, "db", "u"),
      td_->GetSrcClient()->Database("db"), td_->GetDstClient()->Database("db"),
      bson::Timestamp{1, 0}, {"shard0"}, std::nullopt, nullptr);
  EXPECT_FALSE(err3);
  EXPECT_FALSE(r3.DidShard);
}

TEST_F(DestinationSharding, AnUnsplittableSourceEntryCountsAsUnsharded) {
  Start(true, true);
  Collection("t", D{{"a", int32_t{1}}});
  // Changes only the catalog entry; the key stays in it. The expected result shows that the lookup
  // treats such an entry as absent, after which the empty sharding configuration leaves the
  // collection unsharded.
  Run(src_, "config",
      D{{"update", "collections"},
        {"updates",
         bson::A{D{{"q", D{{"_id", "db.t"}}}, {"u", D{{"$set", D{{"unsplittable", true}}}}}}}}});
  auto [r, err] = ShardIt("t", std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_FALSE(r.DidShard);
}

TEST_F(DestinationSharding, SkippingThroughStarTakesTheExactNameOutOfTheRemainder) {
  Start(true, true);
  Collection("s", D{{"a", int32_t{1}}});
  tdcontext::C skip = WithHidden([](hiddenflags::HiddenFlagValues& h) {
    h.NssToSkipPresplitting = hiddenflags::NamespaceSet({"*"});
  });
  // Holds both forms to show that only the exact name is taken out, although the skip set in the
  // flags matched through "*".
  hiddenflags::NamespaceSet remaining({"*", "db.s"});
  auto [r, err] = td_->MaybeShardCollectionOnDestination(
      skip, "s", UUIDOf(src_, "db", "s"), UUIDOf(dst_, "db", "s"),
      td_->GetSrcClient()->Database("db"), td_->GetDstClient()->Database("db"),
      bson::Timestamp{1, 0}, {"shard0"}, std::nullopt, &remaining);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.DidShard);
  EXPECT_EQ(remaining.Members(), std::vector<std::string>{"*"});
  // The collection has a range key and would otherwise be presplit, so the empty list shows that
  // the skip came before any sampling.
  EXPECT_TRUE(sampler_asks_.empty());
  EXPECT_EQ(writer_->WithMessage("Skipping presplit of namespace.").size(), 1u);
}

TEST_F(DestinationSharding, SetUpAndCleanUpOfTheZones) {
  Start(false, true);
  // A range left in the zone by an earlier attempt.
  Run(dst_, "admin", D{{"addShardToZone", "shard0"}, {"zone", "tandry-internal--shard0"}});
  // The zone has to exist before a range can be bound to it, hence the order of these two
  // commands.
  Run(dst_, "admin",
      D{{"updateZoneKeyRange", "db.old"},
        {"min", D{{"a", 0}}},
        {"max", D{{"a", 1}}},
        {"zone", "tandry-internal--shard0"}});
  auto [sharded, ids, err] = td_->maybeSetUpSharding(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(sharded);
  EXPECT_EQ(ids, std::vector<std::string>{"shard0"});
  // The old range on db.old is gone while the shard is still in the zone: set-up clears the
  // ranges, not the zone it needs.
  EXPECT_TRUE(Docs(dst_, "config", "tags").empty());
  EXPECT_EQ(Docs(dst_, "config", "shards")[0]["tags"].dump(), R"(["tandry-internal--shard0"])");

  ASSERT_FALSE(td_->cleanupZonesForSharding(ctx_));
  EXPECT_TRUE(Docs(dst_, "config", "shards")[0]["tags"].empty());
}

// Set-up and clean-up must both leave an unsharded destination alone, and neither may send a zone
// command.
TEST_F(DestinationSharding, ZoneCleanUpOnAReplicaSetRunsOnlyTheFailpoint) {
  Start(false, false);
  auto [sharded, ids, err] = td_->maybeSetUpSharding(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(sharded);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(Sent("addShardToZone").empty());

  tdcontext::C fp = ctx_.WithNewFailpoints();
  // Placed at the end of the clean-up, the failpoint returns an error that proves the function ran
  // through without stopping at the missing shards.
  fp.EnableFailpoint("AfterCleanupZonesFromShardingFailpoint", nullptr, false,
                     base::Errorf("failpoint reached"));
  LabeledError cerr = td_->cleanupZonesForSharding(fp);
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr.Message(), "failpoint reached");
  EXPECT_TRUE(Sent("removeShardFromZone").empty());
}

// A count of 1 and one sampled identifier are enough to get presplitting as far as binding a
// range, which then fails on the unknown zone. The error must start with the hint for the user,
// ahead of the technical cause.
TEST_F(DestinationSharding, ARemovedZoneFailsPresplitWithTheHint) {
  Start(true, true);
  Collection("z", D{{"a", int32_t{1}}});
  Run(src_, "db", D{{"insert", "z"}, {"documents", bson::A{D{{"_id", 1}, {"a", 1}}}}});
  sampled_ids_ = {bson::Value(1)};
  count_ = 1;
  // No zone was set up for shard0.
  auto [r, err] = ShardIt("z", std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "do not modify shard zones on the destination cluster while tandry is running: failed to "
      "update the zone key range for zone tandry-internal--shard0 for namespace db.z during "
      "presplitting: "))
      << err.Message();
  // Presplitting comes before the shard command, so its failure leaves the collection unsharded.
  EXPECT_FALSE(r.DidShard);
}

TEST_F(DestinationSharding, SampleSizes) {
  Start(false, true);
  Run(src_, "db", D{{"create", "c"}});
  auto src_db = td_->GetSrcClient()->Database("db");
  const auto uuid = UUIDOf(src_, "db", "c");
  // The wanted size is chunks times documents per chunk, and with $sample at most 4% of the
  // collection, rounded down. For 1000 documents 90 x 10 = 900 is cut to 40; for 24 the cap is
  // 0.96, so 0. For ten million the cap is 400,000, so 20 x 100 = 2000 stands, and being over 1000
  // it brings the warning.
  struct Case {
    const char* name;
    int64_t count;
    bool tessitor;
    int chunks;
    int per_chunk;
    int64_t want;
    bool want_cap_line;
    bool want_warning;
  } cases[] = {
      {"default", 1000, false, 90, 10, 900, false, false},
      {"$sample capped at 4%", 1000, true, 90, 10, 40, true, false},
      {"$sample of a tiny collection", 24, true, 90, 10, 0, true, false},
      {"20 x 100 of ten million", 10'000'000, true, 20, 100, 2000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    count_ = c.count;
    // The log keeps growing across the cases, so the lines are counted before and after, and the
    // difference is compared.
    auto before_cap =
        writer_
            ->WithMessage("Using sampleBasedOnRate to sample " + std::to_string(c.want) +
                          " documents instead of numDocsToSample.")
            .size();
    tdcontext::C ctx = WithHidden([&](hiddenflags::HiddenFlagValues& h) {
      h.PresplitNumChunks = c.chunks;
      h.PresplitDocsSampledPerChunk = c.per_chunk;
      if (c.tessitor) h.NssToUseTessitorSamplingForPresplitting = hiddenflags::NamespaceSet({"*"});
    });
    auto [n, err] = td_->GetNumChunksAndDocsToSample(ctx, "c", uuid, src_db, bson::Timestamp{1, 0});
    ASSERT_FALSE(err);
    EXPECT_EQ(n.numDocsInColl, c.count);
    EXPECT_EQ(n.numChunks, c.chunks);
    EXPECT_EQ(n.numDocsToSample, c.want);
    EXPECT_EQ(writer_->WithMessage("Using sampleBasedOnRate to sample " + std::to_string(c.want) +
                                   " documents instead of numDocsToSample.")
                      .size() -
                  before_cap,
              c.want_cap_line ? 1u : 0u);
    if (c.want_warning) {
      EXPECT_EQ(writer_
                    ->WithMessage("Sampling 1000 documents or more (N=2000), which can lead to "
                                  "issues related to a known storage engine issue with random "
                                  "cursors over large samples.")
                    .size(),
                1u);
    }
  }

  // An empty collection sends nothing to sample or bucket.
  count_ = 0;
  auto [buckets, err] =
      td_->SampleCollection(ctx_, src_db, "c", uuid, bson::Timestamp{1, 0}, D{{"a", int32_t{1}}});
  ASSERT_FALSE(err);
  EXPECT_TRUE(buckets.empty());
  // Covers the whole test: computing the sample sizes above builds no sampler either.
  EXPECT_TRUE(sampler_asks_.empty());
}

// Runs the bucketing on a real server with two documents, one of them without a. The $match stage
// stands in for the sampled identifiers, and asking for two buckets puts each document in its own.
TEST_F(DestinationSharding, BucketingProjectsHashedAndMissingFields) {
  Start(false, true);
  Run(src_, "db",
      D{{"insert", "b"},
        {"documents", bson::A{D{{"_id", 1}, {"a", 5}, {"b", "x"}}, D{{"_id", 2}, {"b", "y"}}}}});
  auto [buckets, err] = td_->getShardKeyValueBuckets(
      ctx_, td_->GetSrcClient()->Database("db"), "b", UUIDOf(src_, "db", "b"),
      D{{"a", int32_t{1}}, {"b", "hashed"}}, 2,
      D{{"$match", D{{"_id", D{{"$in", bson::A{1, 2}}}}}}}, bson::Timestamp{1, 0});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(buckets.size(), 2u);
  // The document without a is bucketed with a null, which sorts first.
  const D* first_min = buckets[0][0].Value.As<D>()->at(0).Value.As<D>();
  ASSERT_NE(first_min, nullptr);
  // a missing is null; b is its hashed key, a 64-bit integer.
  EXPECT_TRUE(first_min->String().starts_with(R"({"a":null,"b":{"$numberLong":)"))
      << first_min->String();
}

}  // namespace destination_sharding_test
}  // namespace tandry
