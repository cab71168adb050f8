/*
 * Drives the index initializer against two live one-member replica sets and checks what a run
 * leaves behind: the two returned lists, the destination's indexes, the stored correction entries,
 * and the error or log line. The fixture starts both servers for each test, sends setup commands
 * over raw connections, and reads the results back through raw commands and the destination
 * client. Listings that one cluster cannot produce are fed in through the listing replacement. A
 * large table covers the build modes and refusals; smaller tests cover shard rows, an oversized
 * expiry, a build failure, cancellation and a spec without UUID.
 */
#include "internal/tandry/indexinitializer/initializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/indexcatalog/index_checker_decision.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/label.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::indexinitializer {
namespace initializer_test {

namespace bson = quarro::bson;
namespace ic = indexcatalog;
namespace tc = testcluster;
namespace le = shared::labelederror;
using bson::A;
using bson::D;
using ic::IndexCollModOptions;
using ic::IndexInfo;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;

// The database that holds the indexCorrection collection on the destination. The table test drops
// it before each case, so nothing else that a case depends on may be kept there.
const std::string kMeta(constants::kMetadataDBName);
// Given to the initializer as its cluster time. It is expected back in two places: as the argument
// of the listing call and as LastEventClusterTime of each stored entry.
const bson::Timestamp kInitTime{1, 1};

// One side of the sync: a one-member replica set and a library client to it.
struct Side {
  // Declared before client, so the reverse order of member destruction drops this side's hold on
  // the client before the cluster goes away.
  std::unique_ptr<tc::Cluster> cluster;
  std::shared_ptr<quarro::Client> client;
  std::string uri;
  uint16_t port = 0;
};

// Fields go in the order v, key, name, then options. The order matters to the tests that compare
// printed specs, such as "[{v 2} {key [{a 1}]} {name a_1}]"; reordering them here breaks those
// texts.
D Spec(D key, const std::string& name, D options = {}) {
  D spec{{"v", int32_t{2}}, {"key", std::move(key)}, {"name", name}};
  for (auto& e : options) spec.push_back(std::move(e));
  return spec;
}

// A listing row as a sharded source's reader would give it.
ic::IndexInfoPtr Row(D spec, bool ready = true) {
  // Created as a non-const IndexInfo, which is what later lets the shard-row test cast the
  // constness away and fill in more fields.
  auto info = std::make_shared<IndexInfo>();
  for (const auto& e : spec) {
    // As gives a pointer that is dereferenced unchecked, so a spec passed here must hold its name
    // as a string. Spec() guarantees that.
    if (e.Key == "name") info->Name = *e.Value.As<std::string>();
  }
  // The move has to follow the loop above, which still reads the name out of spec.
  info->Spec = std::move(spec);
  // One shard, with MissingFromShards and InconsistentOptions left at their defaults, makes a row
  // that passes the shard checks unless a test changes it.
  info->NumShards = 1;
  info->Ready = ready;
  return info;
}

// {key: value} of one field as canonical Extended JSON, so that types are compared too.
Json FieldJson(const bson::E& e) {
  // Marshal takes a document, so the field is wrapped in one of its own. With types kept, an int32
  // 1 and an int64 1 give different JSON and do not compare equal. A failed marshal is reported
  // and yields an empty Json.
  auto bytes = bson::Marshal(D{e});
  EXPECT_TRUE(bytes.has_value());
  return bytes ? ToJson(*bytes) : Json();
}

// Tests presence only: a field set to false counts as present, just like one set to true.
bool Has(const D& doc, std::string_view key) {
  return std::any_of(doc.begin(), doc.end(), [&](const bson::E& e) { return e.Key == key; });
}

// What a case expects of one correction entry. The counter is compared with ShouldCorrectCounter:
// 0 for an index built relaxed during the run, 1 under the after-copy modes. Absent options mean
// that the index had nothing to defer, as for a plain `a_1` recorded at 1 under afterDataCopy.
struct ExpectedEntry {
  int64_t counter = 0;
  std::optional<IndexCollModOptions> options = std::nullopt;
};

// Named after the API: the suite is IndexInitializer.
class IndexInitializer : public ::testing::Test {
 protected:
  // Both sides must be up before the typed clients are made, because each of these wraps the
  // library client and the URI that StartSide stores in its Side.
  void SetUp() override {
    StartSide(src_side_);
    StartSide(dst_side_);
    // Must agree with the version StartSide gives the servers, since the per-client flags are
    // derived from this value and not asked of the server.
    auto version = quarrogo::versions::ParseAnyServerVersion("8.0.0");
    ASSERT_TRUE(version.has_value());
    src_ = util::dbtypes::NewSourceClient(
        {src_side_.client,
         util::dbtypes::testing::SyncOptions(src_side_.uri, "majority"),
         *version,
         util::dbtypes::CreatePerClientVersionFlags(*version),
         {}});
    dst_ = util::dbtypes::NewDestinationClient(
        {dst_side_.client,
         util::dbtypes::testing::SyncOptions(dst_side_.uri, "majority"),
         *version,
         util::dbtypes::CreatePerClientVersionFlags(*version),
         {}});
  }
  // A failed assertion can leave a test while a build is still held. The thread must be joined
  // before the fixture is destroyed, because destroying a joinable std::thread terminates the
  // process. The client check covers a side that never got as far as connecting.
  void TearDown() override {
    if (builder_.joinable()) ReleaseHeldBuild();
    for (Side* s : {&src_side_, &dst_side_}) {
      if (s->client) (void)s->client->Disconnect(base::Context());
    }
  }

  // Fills the Side step by step: the cluster first, then the port and URI read from it, then the
  // client connected through that URI. The replicaSet name in the URI has to match repl_set.
  static void StartSide(Side& s) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    o.server.version = "8.0.0";
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    s.cluster = std::move(*c);
    s.port = s.cluster->member_port(0);
    s.uri = "quarrodb://" + s.cluster->MemberAddresses()[0] + "/?replicaSet=rs";
    auto co = quarro::options::Client();
    co->ApplyURI(s.uri);
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    s.client = std::move(*client);
  }

  // A setup command past the client library; fails the test unless the reply has ok 1.
  static tc::Document Run(const Side& s, const std::string& db, const D& cmd) {
    // Each call opens a connection of its own, so commands from the main thread do not wait behind
    // the createIndexes that the builder thread keeps pending.
    auto raw = tc::RawClient::Connect(s.port);
    // EXPECT together with an early return, since the ASSERT macros can only be used in functions
    // returning void. A failed connection or command yields an empty document, so callers have to
    // cope with missing fields.
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    auto bytes = bson::Marshal(cmd);
    auto doc = tc::ParseDocument(*bytes);
    EXPECT_TRUE(doc.has_value());
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    const tc::Value* ok = reply->Get("ok");
    // A reply can arrive and still report a failed command, so the ok field is checked as well.
    // The database and command are printed to tell which setup step went wrong.
    EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    return std::move(*reply);
  }

  quarrogo::uuid::UUID SourceUUID(const std::string& coll) {
    // The filter on the exact name should leave one row. Any other count fails the test and
    // returns a zero UUID instead of indexing into the batch.
    tc::Document reply =
        Run(src_side_, "app", D{{"listCollections", int32_t{1}}, {"filter", D{{"name", coll}}}});
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    EXPECT_TRUE(batch != nullptr && batch->Items().size() == 1) << coll;
    if (batch == nullptr || batch->Items().size() != 1) return {};
    // The UUID sits under info in the listCollections row, and its bytes are copied from the
    // value's str into the fixed-size array.
    const tc::Value* uuid = batch->Items()[0]->doc.Get("info")->doc.Get("uuid");
    quarrogo::uuid::UUID::Bytes b{};
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return quarrogo::uuid::UUID(b);
  }

  // The collection on both sides (empty on the destination), the given source indexes built.
  listcatalogspec::Spec Collection(const std::string& coll, const std::vector<D>& specs,
                                   const D& options = {}) {
    // The command name has to be the first field of the command document, so the collection
    // options are appended after it.
    D create{{"create", coll}};
    for (const auto& e : options) create.push_back(e);
    Run(src_side_, "app", create);
    // The destination gets the same options but none of the specs. Whatever index it shows later,
    // apart from the automatic `_id_`, was therefore built by the run under test.
    Run(dst_side_, "app", create);
    // Without specs the source keeps just its `_id_` index, which is enough for cases that replace
    // the listing.
    if (!specs.empty()) {
      A list;
      for (const D& s : specs) list.emplace_back(s);
      Run(src_side_, "app", D{{"createIndexes", coll}, {"indexes", std::move(list)}});
    }
    listcatalogspec::Spec spec;
    spec.DbName = "app";
    spec.CollName = coll;
    spec.Type = "collection";
    spec.Ns = "app." + coll;
    // The source's UUID, not the destination's: correction entries are keyed by it, and the checks
    // look them up by the same value.
    spec.UUIDOpt = SourceUUID(coll);
    auto bytes = bson::Marshal(options);
    // The catalog entry carries its options as raw BSON. This is how a clusteredIndex option given
    // by a case reaches the check that refuses TTL indexes on clustered collections.
    spec.Options = bson::Raw(bson::SharedBytes(*std::move(bytes)));
    return spec;
  }

  std::unique_ptr<Initializer> NewInitializer(const listcatalogspec::Spec& spec,
                                              std::optional<std::string> mode) {
    // Both databases are named "app", as Options requires. A nullopt mode is passed on as it is,
    // so the initializer's own default is what gets tested.
    return New(
        ctx_,
        Options{
            .RetrySettings = settings_,
            .CollSpec = spec,
            .ClusterTime = kInitTime,
            .SrcDB = std::make_shared<util::dbtypes::SourceDatabase>(src_->Database("app")),
            .DstDB = std::make_shared<util::dbtypes::DestinationDatabase>(dst_->Database("app")),
            .BuildIndexesOpt = std::move(mode)});
  }

  // The destination's indexes of app.coll by name.
  std::map<std::string, D> DestinationIndexes(const std::string& coll) {
    // A std::map keeps the names sorted, so expected name lists are written in that order, with
    // `_id_` ahead of lower-case names.
    std::map<std::string, D> out;
    tc::Document reply = Run(dst_side_, "app", D{{"listIndexes", coll}});
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    EXPECT_NE(batch, nullptr);
    if (batch == nullptr) return out;
    for (const auto& item : batch->Items()) {
      D spec;
      // Unmarshal returns an error value, so false means success. The decoded document keeps the
      // BSON types for FieldJson to compare.
      EXPECT_FALSE(bson::Unmarshal(tc::EncodeDocument(item->doc), spec));
      out[item->doc.Get("name")->str] = std::move(spec);
    }
    return out;
  }

  // The stored entries of one source collection by index name; none when there is no catalog.
  std::map<std::string, ic::IndexCorrectionEntry> Entries(const quarrogo::uuid::UUID& uuid) {
    std::map<std::string, ic::IndexCorrectionEntry> out;
    // The collection is looked up first so that a run which created no catalog reads as "no
    // entries" and GetAllIndexes is not called at all.
    auto [names, nerr] = dst_->Database(kMeta).ListCollectionNames(
        ctx_, base::reflect::Value::OfConst(D{{"name", "indexCorrection"}}));
    EXPECT_FALSE(nerr);
    if (names.empty()) return out;
    ic::IndexCorrection catalog{.Client = dst_, .RetrySettings = settings_};
    auto [entries, err] = catalog.GetAllIndexes(ctx_);
    EXPECT_FALSE(err) << err.Message();
    for (auto& e : entries) {
      // Entries of other collections are dropped, so the result speaks for this one source
      // collection even if the catalog holds more.
      if (e.ID.CollUUID == uuid) out[e.ID.IndexName] = e;
    }
    return out;
  }

  // Tells a missing catalog from an empty one, which Entries cannot do because it returns an empty
  // map for both.
  bool CatalogExists() {
    auto [names, err] = dst_->Database(kMeta).ListCollectionNames(
        ctx_, base::reflect::Value::OfConst(D{{"name", "indexCorrection"}}));
    EXPECT_FALSE(err);
    return !names.empty();
  }

  // Holds the source build of {slow: 1} on app.coll unfinished until ReleaseHeldBuild.
  void StartHeldBuild(const std::string& coll) {
    // The order counts: the insert goes first, then the fail point, then the build. Were the fail
    // point set after createIndexes, the build could finish before the run lists the indexes, and
    // the case would no longer test an unfinished one.
    Run(src_side_, "app", D{{"insert", coll}, {"documents", A{D{{"slow", int32_t{1}}}}}});
    Run(src_side_, "admin",
        D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "alwaysOn"}});
    // Copied to a local so that the thread captures plain values and touches no fixture member.
    const uint16_t port = src_side_.port;
    // The held createIndexes does not reply until the fail point is off, so it needs a thread and
    // a connection of its own. Errors in here just end the thread; if the build never started, the
    // polling below reports it.
    builder_ = std::thread([port, coll] {
      auto raw = tc::RawClient::Connect(port);
      if (!raw) return;
      auto bytes = bson::Marshal(
          D{{"createIndexes", coll}, {"indexes", A{Spec(D{{"slow", int32_t{1}}}, "slow_1")}}});
      auto doc = tc::ParseDocument(*bytes);
      if (doc) (void)raw->Command("app", std::move(*doc));
    });
    // The build shows in the catalog once it started (the collection may hold other indexes).
    for (int i = 0; i < 2000; ++i) {
      tc::Document reply = Run(src_side_, "app", D{{"listIndexes", coll}});
      const tc::Value* cursor = reply.Get("cursor");
      const tc::Value* batch = cursor != nullptr ? cursor->doc.Get("firstBatch") : nullptr;
      if (batch != nullptr) {
        for (const tc::Value* index : batch->Items()) {
          const tc::Value* name = index->doc.Get("name");
          if (name != nullptr && name->str == "slow_1") return;
        }
      }
      // 2000 rounds with a 5 ms pause give the build at least 10 seconds to appear before the test
      // is failed.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the held build never started";
  }
  // The fail point has to go off before the join, since the thread is waiting for the reply that
  // the fail point holds back. It may also be called after the thread was joined; then it only
  // turns the fail point off again.
  void ReleaseHeldBuild() {
    Run(src_side_, "admin",
        D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "off"}});
    if (builder_.joinable()) builder_.join();
  }

  // Limits both retry durations to 3 seconds, so an operation that keeps failing ends the test
  // soon. The initializer and the catalog reader in Entries share these settings.
  retry::Settings settings_ = [] {
    retry::Settings s;
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(3);
    s.useQuickRetryingForTest = true;
    return s;
  }();
  // Declared ahead of src_ and dst_, so these release their clients before the sides that own the
  // clusters are destroyed.
  Side src_side_, dst_side_;
  std::shared_ptr<const util::dbtypes::SourceClient> src_;
  std::shared_ptr<const util::dbtypes::DestinationClient> dst_;
  std::thread builder_;
  // Must stay above ctx_, whose initializer hands this writer to the logger; members are
  // initialized in declaration order. The cancellation test searches the collected lines.
  std::shared_ptr<util::dbtypes::testing::LinesWriter> writer_ =
      std::make_shared<util::dbtypes::testing::LinesWriter>();
  tdcontext::C ctx_ =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(writer_, eventlog::TraceLevel),
                     std::make_shared<const tdcontext::HiddenFlagValues>());
};

// Shared on purpose: two indexes with this key, no partial filter and no collation have the same
// signature, which is what the conflict cases need.
const D kA{{"a", int32_t{1}}};
// The common tail of the signature conflict messages. When a run reports several problems they are
// joined with ", ", so this text can also occur in the middle of an expected error.
const std::string kMitigation =
    "Tandry does not support this. To mitigate, drop one of the indexes to ensure there's only "
    "one index per field(s) on the source cluster";

// Runs each table row on a new collection and compares everything the run can leave behind. Failed
// rows must leave no entry and no new index; successful ones must match the expected lists
// exactly, so an extra index or entry fails a case as much as a missing one.
TEST_F(IndexInitializer, ModesAndIndexSets) {
  const D unique{{"unique", true}};
  const D hashed_key{{"h", "hashed"}};
  // Has three deferred options at once. The entry keeps the real expiry of 100, while the built
  // index must show 2147483647, the largest int32, and neither unique nor hidden.
  const D unique_hidden_ttl{
      {"unique", true}, {"hidden", true}, {"expireAfterSeconds", int32_t{100}}};
  struct Case {
    std::string name = {};
    std::optional<std::string> mode = std::nullopt;
    // The server adds `_id_` by itself, so it is not named here but does count in the listing.
    std::vector<D> source = {};               // built on the source
    // Takes the place of the whole listing, so `_id_` appears only if a row gives it. An empty
    // vector means that the real source is read, so this field cannot express an empty listing.
    std::vector<ic::IndexInfoPtr> rows = {};  // when given, the listing instead of the source's
    D coll_options = {};
    bool held_build = false;  // a source build of slow_1 stays unfinished during the run
    bool no_ddl_applier = false;
    bool no_conflict_check = false;
    // Compared as a whole, not as a prefix. Empty means that the run must succeed.
    std::string error = {};               // the error's text when the run is to fail
    // Has to be in sorted order, because it is compared with names taken from a map.
    std::vector<std::string> built = {};  // destination indexes afterwards
    std::map<std::string, ExpectedEntry> entries = {};
    // Only the fields named here are checked; other fields of the built index are ignored.
    std::map<std::string, D> built_specs = {};  // fields of a built spec ({k: null}: absent)
  };
  // Position matters: row i runs on collection "c" + i, and the expected errors spell that name
  // out (`app.c6`, `app.c9`), so a row inserted in the middle shifts the later ones. The gathering
  // case shows the order of problems: unsupported indexes, repeated names, then signature
  // conflicts. Its `ab_text` is listed twice, once per text key field. With `a_1`, `a_u` and
  // `a_ttl` on one key, the last two are each compared with `a_1` and not with each other, giving
  // two messages.
  const std::vector<Case> cases = {
      {.name = "no mode: deferred options recorded at 0, everything built",
       .source = {Spec(kA, "a_1"), Spec(D{{"u", int32_t{1}}}, "u_1", unique),
                  Spec(hashed_key, "h_hashed")},
       .built = {"_id_", "a_1", "h_hashed", "u_1"},
       .entries = {{"u_1", {0, IndexCollModOptions{.Unique = true}}}},
       .built_specs = {{"u_1", D{{"unique", bson::Null{}}}}}},
      {.name = "beforeDataCopy: a unique hidden TTL index is built relaxed",
       .mode = "beforeDataCopy",
       .source = {Spec(D{{"t", int32_t{1}}}, "t_1", unique_hidden_ttl)},
       .built = {"_id_", "t_1"},
       .entries =
           {{"t_1",
             {0, IndexCollModOptions{.Unique = true, .ExpireAfterSeconds = 100, .Hidden = true}}}},
       .built_specs = {{"t_1", D{{"unique", bson::Null{}},
                                 {"hidden", bson::Null{}},
                                 {"expireAfterSeconds", int32_t{2147483647}}}}}},
      {.name = "excludeHashed: the hashed index is built as it is and not recorded",
       .mode = "excludeHashed",
       .source = {Spec(hashed_key, "h_hashed", D{{"hidden", true}}),
                  Spec(D{{"u", int32_t{1}}}, "u_1", unique)},
       .built = {"_id_", "h_hashed", "u_1"},
       .entries = {{"u_1", {0, IndexCollModOptions{.Unique = true}}}},
       .built_specs = {{"h_hashed", D{{"hidden", true}}}}},
      {.name = "afterDataCopy: every index recorded at 1, only hashed built",
       .mode = "afterDataCopy",
       .source = {Spec(kA, "a_1"), Spec(hashed_key, "h_hashed"),
                  Spec(D{{"u", int32_t{1}}}, "u_1", unique)},
       .built = {"_id_", "h_hashed"},
       .entries = {{"a_1", {1, std::nullopt}},
                   {"h_hashed", {1, std::nullopt}},
                   {"u_1", {1, IndexCollModOptions{.Unique = true}}}}},
      {.name = "excludeHashedAfterCopy: hashed built unrecorded, the rest left to the checker",
       .mode = "excludeHashedAfterCopy",
       .source = {Spec(kA, "a_1"), Spec(hashed_key, "h_hashed")},
       .built = {"_id_", "h_hashed"},
       .entries = {{"a_1", {1, std::nullopt}}}},
      {.name = "never: no catalog, no entries, no builds, conflicts not checked",
       .mode = "never",
       .rows = {Row(Spec(D{{"_id", int32_t{1}}}, "_id_")), Row(Spec(kA, "a_1")),
                Row(Spec(kA, "a_u", unique)), Row(Spec(kA, "a_1"))},
       .built = {"_id_"}},
      {.name = "never: unsupported indexes are still refused",
       .mode = "never",
       .rows = {Row(Spec(D{{"g", "2dsphere"}}, "g_2dsphere"))},
       .error = "tandry cannot migrate `app.c6`: 2dsphere index lacks `2dsphereIndexVersion` field "
                "(g_2dsphere)",
       .built = {"_id_"}},
      {.name = "a not-ready index is left to the event applier",
       .source = {Spec(kA, "a_1")},
       .held_build = true,
       .built = {"_id_", "a_1"}},
      {.name = "a not-ready index without an event applier fails the run",
       .source = {Spec(kA, "a_1")},
       .held_build = true,
       .no_ddl_applier = true,
       .error = "index `slow_1` is not ready on the source: an index is still being built on the "
                "source; please restart the migration after the index has been fully built",
       .built = {"_id_"}},
      {.name = "unique against non-unique on one key is refused",
       .rows = {Row(Spec(kA, "a_1")), Row(Spec(kA, "a_u", unique))},
       .error = "tandry cannot migrate `app.c9`: Indexes `a_u` and `a_1` have same key fields but "
                "different `unique` attributes. " +
                kMitigation,
       .built = {"_id_"}},
      {.name = "a partial filter keeps an index out of the comparison",
       .rows = {Row(Spec(kA, "a_1")),
                Row(Spec(kA, "a_u",
                         D{{"unique", true},
                           {"partialFilterExpression", D{{"a", D{{"$gt", int32_t{5}}}}}}}))},
       .built = {"_id_", "a_1", "a_u"},
       .entries = {{"a_u", {0, IndexCollModOptions{.Unique = true}}}}},
      {.name = "three of one signature are each compared with the first",
       .rows = {Row(Spec(kA, "a_1")), Row(Spec(kA, "a_u", unique)),
                Row(Spec(kA, "a_ttl", D{{"expireAfterSeconds", int32_t{5}}}))},
       .error = "tandry cannot migrate `app.c11`: Indexes `a_u` and `a_1` have same key fields "
                "but different `unique` attributes. " +
                kMitigation +
                ", Indexes `a_ttl` and `a_1` have same key fields but different "
                "`TTL` attributes. " +
                kMitigation,
       .built = {"_id_"}},
      {.name = "a collation makes another signature",
       .rows = {Row(Spec(kA, "a_1")),
                Row(Spec(kA, "a_u", D{{"unique", true}, {"collation", D{{"locale", "fr"}}}}))},
       .built = {"_id_", "a_1", "a_u"},
       .entries = {{"a_u", {0, IndexCollModOptions{.Unique = true}}}}},
      {.name = "every problem is gathered into one error",
       .rows = {Row(Spec(D{{"t", int32_t{1}}}, "t_1", D{{"expireAfterSeconds", int32_t{5}}})),
                Row(Spec(D{{"a", "text"}, {"b", "text"}}, "ab_text")),
                Row(Spec(D{{"t", int32_t{1}}}, "t_1"))},
       .coll_options = D{{"clusteredIndex", D{{"key", D{{"_id", int32_t{1}}}}, {"unique", true}}}},
       .error = "tandry cannot migrate `app.c13`: collection is clustered but also contains a TTL "
                "index (t_1), text index lacks `textIndexVersion` field (ab_text), text index "
                "lacks `textIndexVersion` field (ab_text), Found multiple indexes with same name "
                "(t_1). Tandry does not support this. To mitigate, rename the indexes on the "
                "source cluster to unique names, Indexes `t_1` and `t_1` have same key fields but "
                "different `TTL` attributes. " +
                kMitigation,
       .built = {"_id_"}},
      {.name = "the switch lets conflicts pass",
       .mode = "afterDataCopy",
       .rows = {Row(Spec(kA, "a_1")), Row(Spec(kA, "a_u", unique))},
       .no_conflict_check = true,
       .built = {"_id_"},
       .entries = {{"a_1", {1, std::nullopt}}, {"a_u", {1, IndexCollModOptions{.Unique = true}}}}},
      {.name = "the switch does not let unsupported indexes pass",
       .rows = {Row(Spec(kA, "a_1")), Row(Spec(kA, "a_u", unique)),
                Row(Spec(D{{"g", "2dsphere"}}, "g_2dsphere"))},
       .no_conflict_check = true,
       .error = "tandry cannot migrate `app.c15`: 2dsphere index lacks `2dsphereIndexVersion` "
                "field (g_2dsphere)",
       .built = {"_id_"}},
      {.name = "geo, text, wildcard, collated and prepareUnique indexes keep their options",
       .mode = "beforeDataCopy",
       .source = {Spec(D{{"g", "2dsphere"}}, "g_2dsphere"), Spec(D{{"t", "text"}}, "t_text"),
                  Spec(D{{"$**", int32_t{1}}}, "wild",
                       D{{"wildcardProjection", D{{"a", int32_t{1}}}}}),
                  Spec(D{{"p", int32_t{1}}}, "p_1", D{{"prepareUnique", true}}),
                  Spec(D{{"n", int32_t{1}}}, "n_1", D{{"collation", D{{"locale", "fr"}}}})},
       .built = {"_id_", "g_2dsphere", "n_1", "p_1", "t_text", "wild"},
       .entries = {{"p_1", {0, IndexCollModOptions{.PrepareUnique = true}}}},
       .built_specs = {{"g_2dsphere", D{{"2dsphereIndexVersion", int32_t{3}}}},
                       {"t_text", D{{"textIndexVersion", int32_t{3}}}},
                       {"wild", D{{"wildcardProjection", D{{"a", int32_t{1}}}}}},
                       {"p_1", D{{"prepareUnique", bson::Null{}}}}}},
      // Text, 2dsphere and 2d keys hold strings too; only "hashed" makes an index hashed.
      {.name = "excludeHashed: text and geo indexes are built relaxed and recorded",
       .mode = "excludeHashed",
       .source = {Spec(hashed_key, "h_hashed", D{{"hidden", true}}),
                  Spec(D{{"x", int32_t{1}}, {"k", "hashed"}}, "x_1_k_hashed", D{{"hidden", true}}),
                  Spec(D{{"t", "text"}}, "t_text", D{{"hidden", true}}),
                  Spec(D{{"g", "2dsphere"}}, "g_2dsphere", D{{"hidden", true}}),
                  Spec(D{{"p", "2d"}}, "p_2d", D{{"hidden", true}})},
       .built = {"_id_", "g_2dsphere", "h_hashed", "p_2d", "t_text", "x_1_k_hashed"},
       .entries = {{"g_2dsphere", {0, IndexCollModOptions{.Hidden = true}}},
                   {"p_2d", {0, IndexCollModOptions{.Hidden = true}}},
                   {"t_text", {0, IndexCollModOptions{.Hidden = true}}}},
       .built_specs = {{"h_hashed", D{{"hidden", true}}},
                       {"x_1_k_hashed", D{{"hidden", true}}},
                       {"t_text", D{{"hidden", bson::Null{}}}},
                       {"g_2dsphere", D{{"hidden", bson::Null{}}}},
                       {"p_2d", D{{"hidden", bson::Null{}}}}}},
      {.name = "excludeHashedAfterCopy: text and geo indexes are left to the checker",
       .mode = "excludeHashedAfterCopy",
       .source = {Spec(hashed_key, "h_hashed"),
                  Spec(D{{"x", int32_t{1}}, {"k", "hashed"}}, "x_1_k_hashed"),
                  Spec(D{{"t", "text"}}, "t_text"), Spec(D{{"g", "2dsphere"}}, "g_2dsphere"),
                  Spec(D{{"p", "2d"}}, "p_2d")},
       .built = {"_id_", "h_hashed", "x_1_k_hashed"},
       .entries = {{"g_2dsphere", {1, std::nullopt}},
                   {"p_2d", {1, std::nullopt}},
                   {"t_text", {1, std::nullopt}}}},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new name per case keeps indexes and entries of earlier cases out of the checks, since both
    // servers live through the whole table.
    const std::string coll = "c" + std::to_string(i);
    // Each case starts without a catalog, so a run that must not create one can show it.
    Run(dst_side_, kMeta, D{{"dropDatabase", int32_t{1}}});
    // Builds the case's own indexes before any fail point is set, so that `a_1` is finished and
    // only `slow_1` is held.
    const listcatalogspec::Spec spec = Collection(coll, c.source, c.coll_options);
    if (c.held_build) StartHeldBuild(coll);
    auto init = NewInitializer(spec, c.mode);
    if (!c.rows.empty()) {
      // The replacement also checks that Run passes on the initialization time. Capturing by
      // reference works because both init and c last until the end of this iteration.
      init->SetListIndexesForTest([&](const tdcontext::C&, const bson::Timestamp& ts) {
        EXPECT_EQ(ts, kInitTime);
        return std::pair<std::vector<ic::IndexInfoPtr>, LabeledError>{c.rows, nullptr};
      });
    }
    // A copy for each case, so the flags set below do not carry over to the next one.
    tdcontext::C ctx = ctx_;
    if (c.no_ddl_applier) {
      ctx = ctx.WithVersionFlags(
          tdcontext::GlobalVersionFlags({tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier}));
    }
    if (c.no_conflict_check) {
      ctx = ctx.WithUpdatedHiddenFlags([](tdcontext::HiddenFlagValues& h) {
        h.DisableIndexConflictCheckAtInitialization = true;
      });
    }
    // For a held case the fail point is still on here, so the listing meets `slow_1` unfinished.
    auto [source, used, err] = init->Run(ctx);
    // Released before the first assertion: an ASSERT that fails returns from the test, and a fail
    // point left on would hold up the index builds of later cases.
    if (c.held_build) ReleaseHeldBuild();

    // On failure both lists must be empty and the error must match in full. The readiness case
    // also shows that checking comes before building: `a_1` is ready, yet the destination is
    // expected to have `_id_` alone.
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << "expected: " << c.error;
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(source.empty());
      EXPECT_TRUE(used.empty());
      // Refused before anything was written.
      EXPECT_TRUE(Entries(*spec.UUIDOpt).empty());
    } else {
      ASSERT_FALSE(err) << err.Message();
      // A real listing has one index more than the case built, namely `_id_`: three source specs
      // give 4. A held `slow_1` is not counted, because Run returns the ready indexes only.
      const size_t listed = c.rows.empty() ? c.source.size() + 1 : c.rows.size();
      EXPECT_EQ(source.size(), listed);
      // ASSERT, because the loop below reads both lists with the same index.
      ASSERT_EQ(used.size(), source.size());
      // The first list keeps the source's deferred options; the second has them relaxed.
      for (size_t k = 0; k < source.size(); ++k) {
        // The lists must agree position by position, so relaxing an index may not reorder or drop
        // it.
        EXPECT_EQ(source[k]->Name, used[k]->Name);
        // Only entries with recorded options are looked at. Indexes without an entry, such as a
        // hidden hashed one under excludeHashed, keep their options in both lists.
        if (c.entries.contains(used[k]->Name) && c.entries.at(used[k]->Name).options) {
          const IndexCollModOptions& o = *c.entries.at(used[k]->Name).options;
          // The source copy must have exactly those of the three flags that were recorded. This
          // would catch a run that relaxed a spec shared by both lists, since unique would then be
          // gone here too.
          EXPECT_EQ(Has(source[k]->Spec, "unique"), o.Unique.has_value()) << used[k]->Name;
          EXPECT_EQ(Has(source[k]->Spec, "prepareUnique"), o.PrepareUnique.has_value());
          EXPECT_EQ(Has(source[k]->Spec, "hidden"), o.Hidden.has_value()) << used[k]->Name;
          // The TTL expiry is not in this list because the relaxed spec keeps that field with a
          // larger value; the case with `t_1` checks it on the built index.
          for (const char* relaxed : {"unique", "prepareUnique", "hidden"}) {
            EXPECT_FALSE(Has(used[k]->Spec, relaxed)) << used[k]->Name << "." << relaxed;
          }
        }
      }
    }
    // A successful run creates the catalog even when it records nothing, as in the case with a
    // held build and only `a_1` built. An absent mode compares unequal to "never" and so expects a
    // catalog.
    EXPECT_EQ(CatalogExists(), c.error.empty() && c.mode != "never");

    std::map<std::string, D> built = DestinationIndexes(coll);
    std::vector<std::string> names;
    for (const auto& [name, s] : built) names.push_back(name);
    EXPECT_EQ(names, c.built);
    for (const auto& [name, fields] : c.built_specs) {
      ASSERT_TRUE(built.contains(name)) << name;
      for (const bson::E& want : fields) {
        // Points into the document held by the built map, which is not changed while the pointer
        // is in use.
        const bson::E* got = nullptr;
        for (const bson::E& e : built.at(name)) {
          if (e.Key == want.Key) got = &e;
        }
        // A Null in the expectation means that the field must be absent, not that it is stored as
        // null.
        if (want.Value.As<bson::Null>() != nullptr) {
          EXPECT_EQ(got, nullptr) << name << "." << want.Key;
        } else {
          // ASSERT, since the next line dereferences the pointer.
          ASSERT_NE(got, nullptr) << name << "." << want.Key;
          EXPECT_EQ(FieldJson(*got), FieldJson(want)) << name << "." << want.Key;
        }
      }
    }

    const auto stored = Entries(*spec.UUIDOpt);
    std::vector<std::string> entry_names, want_names;
    for (const auto& [name, e] : stored) entry_names.push_back(name);
    for (const auto& [name, e] : c.entries) want_names.push_back(name);
    // Comparing the name lists first catches entries that should not exist; the loop below only
    // visits the expected ones.
    EXPECT_EQ(entry_names, want_names);
    for (const auto& [name, want] : c.entries) {
      // The missing name has already been reported by the list comparison. Skipping it keeps at()
      // from throwing and ending the test early.
      if (!stored.contains(name)) continue;
      const ic::IndexCorrectionEntry& got = stored.at(name);
      // The key combines database name, source UUID and index name; the collection's name is not
      // part of it.
      EXPECT_EQ(got.ID, (ic::IndexCorrectionKey{"app", *spec.UUIDOpt, name}));
      EXPECT_EQ(got.ShouldCorrectCounter, want.counter) << name;
      // Nothing has been corrected yet, so this is 0 in both kinds of entry. An index left for
      // later has 1 against 0, one built during the run 0 against 0.
      EXPECT_EQ(got.LastCorrectedCounter, 0) << name;
      EXPECT_EQ(got.LastEventClusterTime, kInitTime) << name;
      // Holds the source's original values, not the relaxed ones: for `t_1` the expiry here is 100
      // although the built index has 2147483647.
      EXPECT_EQ(got.CollModOptions, want.options) << name;
    }
  }
}

// Uses the same two bad rows in both orders. The error has to name whichever comes first, so the
// result depends on the listing order and not on the kind of problem.
TEST_F(IndexInitializer, ShardRowsFailAtTheFirstBadIndex) {
  auto missing = Row(Spec(kA, "a_1"), /*ready=*/false);
  // The cast is valid because Row made the object non-const. It has to happen before the rows are
  // copied into the cases, which share the same objects.
  std::const_pointer_cast<IndexInfo>(missing)->MissingFromShards = {"sh1", "sh2"};
  auto inconsistent = Row(Spec(D{{"b", int32_t{1}}}, "b_1"));
  std::const_pointer_cast<IndexInfo>(inconsistent)->InconsistentOptions = {
      D{{"k", "sparse"}, {"v", true}}};
  struct Case {
    std::string name;
    std::vector<ic::IndexInfoPtr> rows;
    // A pointer to the global error, so that base::Is below compares with that very object and not
    // with a copy of its text.
    const LabeledError* sentinel;
    std::string index;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Checked before readiness: the not-ready row fails as partial even without an applier.
      {"missing from shards",
       {missing, inconsistent},
       &ic::ErrPartialIndexes,
       "a_1",
       "index `a_1` ([{v 2} {key [{a 1}]} {name a_1}]) is missing from shards: [sh1 sh2]"},
      {"inconsistent across shards",
       {inconsistent, missing},
       &ic::ErrInconsistentIndexes,
       "b_1",
       "some specs for index `b_1` are inconsistent across shards on the source (specs: [[{k "
       "sparse} {v true}]])"},
  };
  // With no event applier a not-ready index is itself a reason to fail, so this setting shows
  // which of the two checks reports `a_1`.
  const tdcontext::C ctx = ctx_.WithVersionFlags(
      tdcontext::GlobalVersionFlags({tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const listcatalogspec::Spec spec = Collection("s" + std::to_string(i), {});
    auto init = NewInitializer(spec, std::nullopt);
    init->SetListIndexesForTest([&](const tdcontext::C&, const bson::Timestamp&) {
      return std::pair<std::vector<ic::IndexInfoPtr>, LabeledError>{c.rows, nullptr};
    });
    auto [source, used, err] = init->Run(ctx);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, *c.sentinel)) << err.Message();
    // rfind from position 0 can match only at the start, so this is a prefix test; the text of the
    // wrapped sentinel may follow.
    EXPECT_EQ(err.Message().rfind(c.text, 0), 0u) << err.Message();
    EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
    // The names are also carried as separate fields of the error, so callers need not parse the
    // message to find the index or collection.
    EXPECT_EQ(err.Database(), "app");
    EXPECT_EQ(err.Collection(), spec.CollName);
    EXPECT_EQ(err.IndexName(), c.index);
    EXPECT_EQ(err.CollectionUUID(), spec.UUIDOpt->String());
    // Needs no drop beforehand: the fixture starts new servers for this test, and neither case
    // gets far enough to create the catalog.
    EXPECT_FALSE(CatalogExists());
  }
}

// 10'000'000'000 seconds is beyond the int32 limit of 2'147'483'647, so the expiry cannot be
// recorded. The run must return an error naming the index and collection.
TEST_F(IndexInitializer, AnExpiryPastThirtyTwoBitsFailsTheCollectionNotTheProcess) {
  const listcatalogspec::Spec spec = Collection("big_ttl", {});
  auto init = NewInitializer(spec, std::nullopt);
  init->SetListIndexesForTest([](const tdcontext::C&, const bson::Timestamp&) {
    return std::pair<std::vector<ic::IndexInfoPtr>, LabeledError>{
        {Row(Spec(kA, "a_1", D{{"expireAfterSeconds", int64_t{10'000'000'000}}}))}, nullptr};
  });
  auto [source, used, err] = init->Run(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("cannot migrate index `a_1` of collection app.big_ttl: Unable to "
                                "handle TTL value over int32 limit",
                                0),
            0u)
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  EXPECT_EQ(err.IndexName(), "a_1");
  EXPECT_EQ(err.Collection(), "big_ttl");
  // Only the automatic `_id_` is there, so the index was not built with a changed expiry instead.
  EXPECT_TRUE(DestinationIndexes("big_ttl").size() == 1);
}

TEST_F(IndexInitializer, ABuildFailureCarriesTheHint) {
  const listcatalogspec::Spec spec = Collection("fails", {});
  // The good index comes first on purpose. Each index is built by its own createIndexes, so `a_1`
  // exists by the time `b_bogus` is refused; in the opposite order the last check would fail.
  auto rows =
      std::vector<ic::IndexInfoPtr>{Row(Spec(kA, "a_1")), Row(Spec(D{{"b", "bogus"}}, "b_bogus"))};
  auto init = NewInitializer(spec, std::nullopt);
  // The destination refuses the second spec (an index type it does not know).
  init->SetListIndexesForTest([&](const tdcontext::C&, const bson::Timestamp&) {
    return std::pair<std::vector<ic::IndexInfoPtr>, LabeledError>{rows, nullptr};
  });
  auto [source, used, err] = init->Run(ctx_);
  ASSERT_TRUE(err);
  // The hint about unique and non-unique indexes is part of the general build error, so it is
  // expected here too, although the cause is an unknown index type.
  EXPECT_EQ(err.Message().rfind("failed to create indexes on destination collection app.fails. "
                                "this could happen if there is a collection with both a unique "
                                "and a non-unique index defined on the same field(s) which is not "
                                "supported by tandry.",
                                0),
            0u)
      << err.Message();
  // What was built before the failure stays.
  EXPECT_TRUE(DestinationIndexes("fails").contains("a_1"));
}

TEST_F(IndexInitializer, ACancelledRunStopsBeforeTheNextIndex) {
  const listcatalogspec::Spec spec = Collection("cancelled", {});
  // The exact log line written for an index skipped under "never". Its presence proves that the
  // loop reached `a_1`, its absence that the run stopped earlier.
  const std::string skipped =
      "During Initialization: Skipping creating index [a_1] with spec [[{Key:v Value:2} {Key:key "
      "Value:[{Key:a Value:1}]} {Key:name Value:a_1}]] on collection (srcName: app.cancelled, "
      "srcUUID: " +
      spec.UUIDOpt->String() + "), because buildIndexes: never was set when /start was called.";
  auto [cctx, cancel] = ctx_.WithCancel();
  // Off for the first run, which shows that the line is logged when nothing is cancelled. Without
  // that run, its absence in the second would prove nothing.
  bool cancel_in_listing = false;
  // "never" sends nothing before the loop, so the loop's own check is what stops the run.
  auto run = [&] {
    auto init = NewInitializer(spec, "never");
    init->SetListIndexesForTest([&](const tdcontext::C&, const bson::Timestamp&) {
      // Cancelling inside the listing leaves the context live when Run starts and cancelled once
      // the rows are returned, so the stop falls between listing and the first index.
      if (cancel_in_listing) cancel(base::New("operator stopped"));
      return std::pair<std::vector<ic::IndexInfoPtr>, LabeledError>{{Row(Spec(kA, "a_1"))},
                                                                    nullptr};
    });
    return init->Run(cctx);
  };
  auto [source, used, err] = run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(source.size(), 1u);
  EXPECT_EQ(writer_->WithMessage(skipped).size(), 1u);

  cancel_in_listing = true;
  auto [s2, u2, cerr] = run();
  ASSERT_TRUE(cerr);
  // The cause given to cancel must show up in the returned error, not just a general cancellation
  // text.
  EXPECT_NE(cerr.Message().find("operator stopped"), std::string::npos) << cerr.Message();
  EXPECT_TRUE(s2.empty());
  // Still 1, left over from the first run. A count of 2 would mean that the cancelled run went on
  // to handle `a_1`.
  EXPECT_EQ(writer_->WithMessage(skipped).size(), 1u);
}

TEST_F(IndexInitializer, ASpecWithoutUUIDIsAProgrammingError) {
  std::vector<std::string> fatal;
  // Replaces the handler that would end the process, so the message can be collected and New
  // returns to the test.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  listcatalogspec::Spec spec;
  spec.DbName = "app";
  spec.CollName = "c";
  (void)New(ctx_, Options{.CollSpec = spec});
  // Restored before the assertions, because a failing ASSERT leaves the function and the handler
  // refers to the local vector.
  invariant::SetFatalFuncForTest(nullptr);
  // Exactly one message: the missing UUID must be reported once, with no further fatal error after
  // it.
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find("spec for (app.c) should have UUID"), std::string::npos) << fatal[0];
}

}  // namespace initializer_test
}  // namespace tandry::indexinitializer
