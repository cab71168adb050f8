// The index checks: a table of source and destination index pairs compared through
// validateIndexes (sanitizing against a live destination where specs differ), the guardrails on
// hand-built tables and on a held build, the fetch of real tables, SkipIndexChecks, and the
// scratch collections of the sanitization.

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/quarroext/index/index.h"
#include "shared/logger/user_data.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/metadatachecks/checker.h"

namespace verifier::metadatachecks {
namespace index_checks_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
namespace tc = testcluster;
using bson::D;

// Specs written by hand pass through Spec, Ready, Table and Info to become the two collectionInfo
// values a Checker compares, while tests that need real indexes create them with raw commands on
// the server the fixture starts. The fixture hands one client to the Checker as both source and
// destination, so a difference between the sides comes from the tables, the settings or a client
// swapped in by the test. Client and Checker log into the shared lines_, and several tests read
// back from it which commands ran, how many fetches overlapped or which scratch collection was
// used. Such tests clear the log just before the step they measure. Fail points are set on the
// server through Run and hold until they are used up or switched off, so the order of set, act and
// switch off matters.
const shared::ns::Namespace kNs{"db", "c"};

// Puts the fields in the order v, key, name and then the extras as given. The tests that compare a
// spec's String() rely on that order.
D Spec(D key, std::string name, D extra = {}) {
  D spec{{"v", int32_t{2}}, {"key", std::move(key)}, {"name", std::move(name)}};
  for (bson::E& e : extra) spec.push_back(std::move(e));
  return spec;
}

// Sets just the spec and the ready flag. Guardrails starts from such an entry and spoils one field
// at a time, so a plain Ready entry has to pass the guardrails.
indexStatsEntry Ready(D spec) {
  indexStatsEntry e;
  e.Spec = std::move(spec);
  e.Ready = true;
  return e;
}

// Keys each entry by the name found inside its spec, so a test can't file a spec under a name that
// disagrees with it.
indexTable Table(std::vector<D> specs) {
  indexTable t;
  for (D& s : specs) {
    std::string name;
    // Searches by field name because some cases put name in another position, for example after
    // unique. The value must be a string, since the result of As is dereferenced directly. The
    // name is copied out here, before the spec is moved into the table.
    for (const bson::E& e : s) {
      if (e.Key == "name") name = *e.Value.As<std::string>();
    }
    t.emplace(name, Ready(std::move(s)));
  }
  return t;
}

// Builds a collection's info with its index table already filled in, so validateIndexes can run
// without a fetch and without db.c existing on the server. The side is the word that later shows
// up in messages, as in "is still being built on the source".
collectionInfo Info(std::string_view side, indexTable table) {
  quarro::CollectionSpecification spec;
  spec.Name = kNs.Coll;
  spec.Type = "collection";
  auto info = collectionInfo::New(side, kNs, std::move(spec));
  EXPECT_TRUE(info);
  info->indexes = std::move(table);
  return *std::move(info);
}

// The command monitor's lines carry the commands themselves while one of these lives.
struct UserDataLogged {
  UserDataLogged() { shared::logger::SetCanLogUserDataForTest(true); }
  // Sets the flag to false instead of restoring an earlier value, so these must not be nested: the
  // inner one would switch the logging off for the rest of the outer one's life.
  ~UserDataLogged() { shared::logger::SetCanLogUserDataForTest(false); }
  // A copy would switch the flag off when it is destroyed, while the first object still counts on
  // it.
  UserDataLogged(const UserDataLogged&) = delete;
  UserDataLogged& operator=(const UserDataLogged&) = delete;
};

// Reduces each mismatch to "type name", such as "missingIndexOnDst a_1", and keeps the order, so
// expected lists must follow the order in which validateIndexes reports.
std::vector<std::string> Describe(const std::vector<indexMismatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.mismatchType + " " + m.indexName);
  return out;
}

// Holds the server, settings, context, log and client that the tests share. Two aliases of this
// class give the comparison and sanitization tests their own suite names.
class IndexChecksTest : public ::testing::Test {
 protected:
  // The steps build on each other: the client needs the URI of the started cluster and a context
  // that carries the settings. A failed ASSERT leaves SetUp early with client_ still empty.
  void SetUp() override {
    auto started = fortest::Start();
    ASSERT_TRUE(started) << started.error().Message();
    started_ = std::move(*started);
    vsettings::Settings s;
    // Caps retries at two seconds. The value reaches the checks both through ctx_ and through the
    // settings that tests copy from settings_.
    s.RetryDurationLimit = std::chrono::seconds(2);
    settings_ = vsettings::New(s);
    ctx_ = vcontext::Wrap(base::Context()).WithSettings(settings_);
    auto [client, err] = watcher::NewClient(ctx_, fortest::TraceLogger(lines_), started_.uri,
                                            quarrogo::clienttype::Destination);
    ASSERT_FALSE(err) << err.Message();
    client_ = std::move(client);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when there may be no client to disconnect.
    if (!client_.IsEmpty()) (void)client_->Disconnect(base::Context());
  }
  // Passes client_ for the source and again for the destination, so both sides read the same
  // server. The settings are a parameter because several tests change a flag on their own copy.
  Checker NewChecker(vsettings::Settings s) {
    return Checker(std::move(s), fortest::TraceLogger(lines_), client_, client_,
                   namespacefilter::Filter());
  }
  // Goes straight to the server's port without the watcher client and is given no logger, so setup
  // commands don't add to the command counts taken from lines_. A reply that carries errmsg fails
  // the test too, because a refused command still arrives as a reply.
  tc::Document Run(std::string_view db, tc::Document cmd) {
    auto r = fortest::Raw(started_.port, db, std::move(cmd));
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. Hence the explicit empty return below.
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->Get("errmsg"), nullptr) << tc::ToDebugString(tc::Value::Doc(*r));
    return *r;
  }
  // The collection names of the scratch database.
  std::vector<std::string> ScratchCollections() {
    // Asks the server itself and not the log, so an empty result shows that the collections are
    // really gone. A failed listing also returns an empty list, but it has already failed the test
    // through EXPECT_TRUE.
    auto names = client_->Database("__qdb_internal_tandry_verifiermetadatachecks")
                     .ListCollectionNames(base::Context(), base::reflect::Value::OfConst(D{}));
    EXPECT_TRUE(names) << names.error().Message();
    return names ? *names : std::vector<std::string>{};
  }
  // The scratch collection names the debug lines announced, in order.
  std::vector<std::string> ScratchNamesLogged() {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      auto at = l.find("using metadata collection `");
      if (at == std::string::npos) continue;
      // Keeps what lies between the first dot after the marker and the closing backtick. The
      // database name has no dot, so
      // "`__qdb_internal_tandry_verifiermetadatachecks.index_sanitization_4`" gives
      // "index_sanitization_4".
      auto start = l.find('.', at) + 1;
      out.push_back(l.substr(start, l.find('`', start) - start));
    }
    return out;
  }
  // Splits the whole log at newlines. "a\nb\n" gives a and b with no empty entry at the end, and a
  // last line without a newline is kept.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string all = lines_->All();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      // Without a newline the line runs to the end of the text. pos then becomes size + 1, which
      // ends the loop.
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  fortest::StartedCluster started_;
  vsettings::Settings settings_;
  vcontext::Context ctx_;
  // Created together with the fixture because SetUp already passes it to the client's logger. It
  // is shared by pointer, so the client and every Checker write to one log.
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  watcher::Client client_;
};

using IndexComparison = IndexChecksTest;

// One row of the table below. The last three fields have defaults, so most rows leave them out.
// When error is set, mismatches is not looked at, because validateIndexes then returns no list.
struct PairCase {
  const char* name;
  std::vector<D> src;
  std::vector<D> dst;
  std::vector<std::string> mismatches;
  std::string error;  // when not empty, the whole error text
  bool check_rs_to_sc = false;
  bool exclude_hashed = false;
  std::optional<D> sharding_entry = std::nullopt;
};

// Runs every row through both paths: indexesMatchOutright, which needs no server, and
// validateIndexes, which may sanitize on the live destination. Rows that match outright still go
// through validateIndexes and must come back without mismatches, so the shortcut can't disagree
// with the full comparison.
TEST_F(IndexComparison, PairsOfTables) {
  const D a{{"a", int32_t{1}}};
  const D ab{{"a", int32_t{1}}, {"b", int32_t{1}}};
  // The same fields as ab in reverse. Field order counts inside a key, though not at the top level
  // of a spec, so this must differ from ab both as an index and as a shard key.
  const D ba{{"b", int32_t{1}}, {"a", int32_t{1}}};
  const D fr{{"locale", "fr"}, {"strength", int32_t{2}}};
  // Some outcomes are easy to misread. Excluding hashed indexes filters the source only, so a
  // hashed index present on both sides is reported as extraIndexOnDst. An extra index that fits
  // the shard key is accepted only when the check is on, an entry exists and the key order agrees:
  // with entry {a, b}, index {a, b} passes and {b, a} is extra. A destination index that is
  // already unique is an error and not a mismatch.
  const std::vector<PairCase> cases = {
      {"equal", {Spec(a, "a_1")}, {Spec(a, "a_1")}, {}, ""},
      {"only v differs",
       {Spec(a, "a_1")},
       {D{{"v", int32_t{1}}, {"key", a}, {"name", "a_1"}}},
       {},
       ""},
      {"top-level order",
       {Spec(a, "a_1", D{{"sparse", true}, {"unique", true}})},
       {D{{"unique", true}, {"name", "a_1"}, {"sparse", true}, {"key", a}, {"v", int32_t{2}}}},
       {},
       "destination index `a_1` for collection `db.c` is already unique: destination "
       "indexes should not be `unique` yet, they should be `prepareUnique`; this may "
       "indicate that the destination cluster received writes during the migration, which "
       "are unsupported"},
      {"top-level order without unique",
       {Spec(a, "a_1", D{{"sparse", true}, {"hidden", true}})},
       {D{{"hidden", true}, {"name", "a_1"}, {"sparse", true}, {"key", a}, {"v", int32_t{2}}}},
       {},
       ""},
      {"key in another order",
       {Spec(ab, "ab")},
       {Spec(ba, "ab")},
       {"differentIndexSpecOnDst ab"},
       ""},
      {"unique against prepareUnique",
       {Spec(a, "a_1", D{{"unique", true}})},
       {Spec(a, "a_1", D{{"prepareUnique", true}})},
       {},
       ""},
      {"an option the destination drops",
       {Spec(a, "a_1", D{{"madeUpOption", int32_t{3}}})},
       {Spec(a, "a_1")},
       {},
       ""},
      {"a collated spec that still differs keeps its collation",
       {Spec(a, "a_1", D{{"collation", fr}, {"madeUpOption", true}})},
       {Spec(a, "a_1")},
       {"differentIndexSpecOnDst a_1"},
       ""},
      {"a collated spec equal after sanitizing",
       {Spec(a, "a_1", D{{"collation", fr}, {"madeUpOption", true}})},
       {Spec(a, "a_1", D{{"collation", fr}})},
       {},
       ""},
      {"missing and extra",
       {Spec(a, "a_1")},
       {Spec(ab, "ab")},
       {"missingIndexOnDst a_1", "extraIndexOnDst ab"},
       ""},
      {"hashed source index excluded",
       {Spec(D{{"h", "hashed"}}, "h_hashed"), Spec(a, "a_1")},
       {Spec(a, "a_1")},
       {},
       "",
       false,
       true},
      {"hashed source index on both sides, excluded",
       {Spec(D{{"h", "hashed"}}, "h_hashed")},
       {Spec(D{{"h", "hashed"}}, "h_hashed")},
       {"extraIndexOnDst h_hashed"},
       "",
       false,
       true},
      {"hashed source index compared when not excluded",
       {Spec(D{{"h", "hashed"}}, "h_hashed")},
       {},
       {"missingIndexOnDst h_hashed"},
       ""},
      {"shard key index with the check off",
       {},
       {Spec(ab, "sk")},
       {"extraIndexOnDst sk"},
       "",
       false,
       false,
       ab},
      {"shard key index with the check on", {}, {Spec(ab, "sk")}, {}, "", true, false, ab},
      {"shard key index in another order",
       {},
       {Spec(ba, "sk")},
       {"extraIndexOnDst sk"},
       "",
       true,
       false,
       ab},
      {"check on without an entry", {}, {Spec(ab, "sk")}, {"extraIndexOnDst sk"}, "", true},
  };
  // The cases the index fetch settles by itself: no mismatch, log line, server or error. Any
  // other case is left to validateIndexes.
  const std::set<std::string> outright = {
      "equal", "only v differs", "top-level order without unique", "unique against prepareUnique",
      "hashed source index excluded"};
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->Clear();
    // A fresh copy for each row, so one row's flags and sharding entry don't leak into the next.
    vsettings::Settings s = settings_;
    s.CheckRsToScIndexes = c.check_rs_to_sc;
    s.ExcludeSrcHashedIndexes = c.exclude_hashed;
    // The entry is filed under kNs, the namespace Info gives both sides. Without one the optional
    // stays unset, which the row "check on without an entry" needs.
    if (c.sharding_entry) {
      s.ShardingEntrySpecs.emplace();
      s.ShardingEntrySpecs->emplace(kNs, *c.sharding_entry);
    }
    const Checker checker = NewChecker(s);
    const collectionInfo src = Info("source", Table(c.src));
    const collectionInfo dst = Info("destination", Table(c.dst));
    // Tested in both directions: a row in the set must match outright, and a row outside it must
    // not, even where validateIndexes later finds no mismatch, as in "an option the destination
    // drops".
    EXPECT_EQ(checker.indexesMatchOutright(src, dst), outright.contains(c.name));
    auto got = checker.validateIndexes(ctx_, kNs, src, dst);
    // An error row ends here, since got holds no mismatch list to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Describe(*got), c.mismatches);
    // Rows whose specs differ may have created a scratch collection on the server. None may be
    // left once validateIndexes returns.
    EXPECT_EQ(ScratchCollections(), std::vector<std::string>{});
  }
}

// The source has a collation and an unknown option, the destination only sparse. The specs
// therefore differ before and after sanitizing, and the reported mismatch has to carry the
// sanitized source spec.
TEST_F(IndexComparison, SanitizingLogsAndKeepsTheCollation) {
  const D a{{"a", int32_t{1}}};
  const D fr{{"locale", "fr"}};
  auto got = NewChecker(settings_).validateIndexes(
      ctx_, kNs,
      Info("source", Table({Spec(a, "a_1", D{{"collation", fr}, {"madeUpOption", true}})})),
      Info("destination", Table({Spec(a, "a_1", D{{"sparse", true}})})));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const indexMismatch& m = (*got)[0];
  EXPECT_EQ(m.mismatchType, differentIndexSpecOnDst);
  ASSERT_TRUE(m.srcIndexSpec.has_value());
  // The server's spec, the unknown option gone and the collation appended.
  EXPECT_EQ(m.srcIndexSpec->String(),
            R"({"v":{"$numberInt":"2"},"key":{"a":{"$numberInt":"1"}},"name":"a_1",)"
            R"("collation":{"locale":"fr"}})");
  EXPECT_EQ(m.shared.ns, kNs);
  // One announcement for the whole comparison, while the line checked after it belongs to the
  // single index that was sanitized.
  EXPECT_EQ(lines_
                ->WithMessage("Index specs on the source do not match the specs on destination. "
                              "Will re-compare after sanitizing the source's index specs to "
                              "remove any unknown options.")
                .size(),
            1u);
  EXPECT_EQ(lines_->WithMessage("Sanitized source index.").size(), 1u);
}

// Each entry breaks one rule and is otherwise the same healthy a_1 index. Every failure must be an
// error that stops the comparison, not an entry in the mismatch list.
TEST_F(IndexComparison, Guardrails) {
  indexStatsEntry building = Ready(Spec(D{{"a", int32_t{1}}}, "a_1"));
  building.Ready = false;
  indexStatsEntry partial = Ready(Spec(D{{"a", int32_t{1}}}, "a_1"));
  // Two shards, so that the message shows how a list is printed: [shard0 shard2], separated by a
  // space.
  partial.MissingFromShards = {"shard0", "shard2"};
  indexStatsEntry inconsistent = Ready(Spec(D{{"a", int32_t{1}}}, "a_1"));
  inconsistent.InconsistentOptions = {D{{"k", "sparse"}, {"v", true}}};
  // Built without Spec, which would write version 2. The rest equals the healthy a_1, so the
  // version alone causes the error.
  indexStatsEntry v3 = Ready(D{{"v", int32_t{3}}, {"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}});
  const std::string page =
      "https://www.quarrodb.com/docs/manual/tutorial/manage-indexes/"
      "#find-inconsistent-indexes-across-shards for more information";
  // An empty error means that the full text isn't pinned: only its opening and the sentinel are
  // checked. The flag on_source picks the side that gets the bad entry.
  struct Case {
    const char* name;
    indexStatsEntry entry;
    bool on_source;
    std::string error;
    base::Error sentinel;
  };
  const std::vector<Case> cases = {
      {"building on the source", building, true,
       "index `a_1` is still being built on the source: indexes that are still being built are "
       "not supported; please restart the migration after the index has been fully built",
       errIndexStillBeingBuilt},
      {"building on the destination", building, false,
       "index `a_1` is still being built on the destination: indexes that are still being built "
       "are not supported; please restart the migration after the index has been fully built",
       errIndexStillBeingBuilt},
      {"missing from shards", partial, true,
       "index `a_1` is missing from shards on the source: [shard0 shard2]: indexes that are "
       "missing on some shards on a pre-6.0 source are not supported; please restart the "
       "migration after fixing the issue; see " +
           page,
       errPartialIndexes},
      {"inconsistent", inconsistent, false,
       "index `a_1` has inconsistent specs on some shards on the destination: "
       "[{\"k\":\"sparse\",\"v\":true}]: indexes that have inconsistent specs across shards on a "
       "pre-6.0 source are not supported; please restart the migration after fixing the issue; "
       "see " +
           page,
       errInconsistentIndexes},
      {"version 3", v3, true, "", quarrogo::quarroext::index::ErrUnexpectedIndexVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad entry goes to one side and a healthy a_1 with the same name and key to the other, so
    // the side named in the message can only come from where the bad entry sits.
    indexTable bad{{"a_1", c.entry}};
    indexTable good = Table({Spec(D{{"a", int32_t{1}}}, "a_1")});
    const collectionInfo src = Info("source", c.on_source ? bad : good);
    const collectionInfo dst = Info("destination", c.on_source ? good : bad);
    // The same spec on both sides: only the guardrail keeps the fetch from settling the pair.
    EXPECT_FALSE(NewChecker(settings_).indexesMatchOutright(src, dst));
    auto got = NewChecker(settings_).validateIndexes(ctx_, kNs, src, dst);
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got.error().Message().starts_with("index `a_1` on the source: "))
          << got.error().Message();
    }
    // base::Is must find the sentinel even though the message has the index name and side added to
    // it.
    EXPECT_TRUE(base::Is(got.error(), c.sentinel));
  }
}

// The filter goes by index name. The second index is a ready, ordinary one apart from its name, so
// two entries go in and one comes out.
TEST_F(IndexComparison, DummyIndexesAreLeftOut) {
  indexTable t = Table({Spec(D{{"a", int32_t{1}}}, "a_1"),
                        Spec(D{{"x", int32_t{1}}}, "_tandry_dummy_shard_key_index")});
  indexTable filtered = filterTandryDummyIndexes(t);
  EXPECT_EQ(filtered.size(), 1u);
  EXPECT_TRUE(filtered.contains("a_1"));
}

// Sets up a collection with a normal index, one with a dummy index and a view, then calls
// populateIndexes first with the checks skipped and then in earnest on the same maps.
TEST_F(IndexComparison, PopulateFetchesRealTables) {
  using tc::I;
  using tc::Obj;
  using tc::S;
  Run("db", tc::D({{"createIndexes", S("c")},
                   {"indexes", tc::Arr({Obj({{"key", Obj({{"a", I(1)}})},
                                             {"name", S("a_1")},
                                             {"sparse", tc::Value::Bool(true)}})})}}));
  Run("db", tc::D({{"createIndexes", S("d")},
                   {"indexes", tc::Arr({Obj({{"key", Obj({{"x", I(1)}})},
                                             {"name", S("_tandry_dummy_shard_key_index")}})})}}));
  Run("db", tc::D({{"create", S("v")}, {"viewOn", S("c")}, {"pipeline", tc::Arr({})}}));
  auto specs = client_->Database("db").ListCollectionSpecifications(
      base::Context(), base::reflect::Value::OfConst(D{}));
  ASSERT_TRUE(specs) << specs.error().Message();
  // Each call builds a new map, because populateIndexes writes into the infos it is given and the
  // two sides must not share them.
  auto infos = [&] {
    collectionInfoMap m;
    for (const auto& spec : *specs) {
      shared::ns::Namespace ns{"db", spec.Name};
      m.emplace(ns, *collectionInfo::New("source", ns, spec));
    }
    return m;
  };
  // Sent as afterClusterTime in the read concern, as the expected command below shows. A value
  // this low is one the server has already passed, so the reads don't wait.
  auto time = quarro::bson::Timestamp{.T = 1, .I = 0};

  vsettings::Settings skip = settings_;
  skip.SkipIndexChecks = true;
  collectionInfoMap src = infos();
  collectionInfoMap dst = infos();
  // Drops the lines of the setup, so that the search for $indexStats further down sees this call
  // alone.
  lines_->Clear();
  ASSERT_FALSE(NewChecker(skip).populateIndexes(ctx_, src, dst, time, time));
  // Unset and not empty: a skipped fetch must stay distinguishable from a collection without
  // indexes.
  for (const auto& [ns, info] : src) EXPECT_FALSE(info.indexes.has_value()) << ns.String();
  // The command monitor saw no aggregate at all.
  EXPECT_EQ(lines_->ForCommand("Command started.", "aggregate").size(), 0u);
  EXPECT_EQ(lines_->All().find("$indexStats"), std::string::npos);

  // Leaves d on the source only. Its indexes are still fetched, but it can't be marked as
  // matching.
  dst.erase({"db", "d"});
  // Must exist before the call, since the loop below parses the command text out of the logged
  // lines. It lasts until the end of the test.
  const UserDataLogged commands_shown;
  ASSERT_FALSE(NewChecker(settings_).populateIndexes(ctx_, src, dst, time, time));
  // Two aggregates (source and destination) for each of c and d; none for the view.
  const auto aggregates = lines_->ForCommand("Command started.", "aggregate");
  EXPECT_EQ(aggregates.size(), 4u);
  // Each carries the statistics pipeline as freshly built, then the cursor and read concern.
  bson::A pipeline{D{{"$indexStats", D{}}}};
  for (D& stage : quarrogo::quarroext::index::IndexStatsPipeline(std::nullopt)) {
    pipeline.push_back(std::move(stage));
  }
  // The fetches may run in any order, so the expected command takes its collection name from the
  // line itself. The remaining fields are fixed.
  for (const auto& line : aggregates) {
    // Ordered parsing keeps the fields in the order they were sent. Plain json would sort them by
    // key and hide a change of order.
    const auto sent = nlohmann::ordered_json::parse(line["command"].get<std::string>());
    auto expected =
        bson::Marshal(D{{"aggregate", sent["aggregate"].get<std::string>()},
                        {"pipeline", pipeline},
                        {"cursor", D{}},
                        {"readConcern", D{{"level", "majority"}, {"afterClusterTime", time}}}});
    ASSERT_TRUE(expected);
    const auto want = nlohmann::ordered_json::parse(
        quarrogo::bsonext::BSONToJSONBytes(quarro::bsoncore::Document(*expected)));
    // The driver's own fields (session, cluster time, database) follow these.
    auto at = sent.items().begin();
    // Walks both commands in step, so name, value and position must agree for each expected field.
    // Whatever follows the last one in the sent command is ignored.
    for (const auto& field : want.items()) {
      ASSERT_NE(at, sent.items().end());
      EXPECT_EQ(at.key(), field.key());
      EXPECT_EQ(at.value(), field.value()) << field.key();
      ++at;
    }
  }
  const indexTable& c = *src.at({"db", "c"}).indexes;
  // The two are a_1 and _id_, the index the server creates by itself.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.at("a_1").Ready);
  EXPECT_EQ(
      c.at("a_1").Spec.String(),
      R"({"v":{"$numberInt":"2"},"key":{"a":{"$numberInt":"1"}},"name":"a_1","sparse":true})");
  EXPECT_TRUE(c.contains("_id_"));
  EXPECT_EQ(dst.at({"db", "c"}).indexes->size(), 2u);
  // Both sides read the same server, so c's tables match; d has no destination to match.
  EXPECT_TRUE(src.at({"db", "c"}).indexesMatch);
  EXPECT_FALSE(src.at({"db", "d"}).indexesMatch);
  // The source keeps the dummy index; the destination would not.
  EXPECT_TRUE(src.at({"db", "d"}).indexes->contains("_tandry_dummy_shard_key_index"));
  // A view has no indexes to fetch, so its table stays unset on both sides and not empty.
  EXPECT_FALSE(src.at({"db", "v"}).indexes.has_value());
  EXPECT_FALSE(dst.at({"db", "v"}).indexes.has_value());

  // Both halves of the pair read the same collection on the same server, so the missing dummy
  // index in the second half is the work of the destination's filter and not of the data.
  auto tables = NewChecker(settings_).fetchSrcDstCollectionIndexes(ctx_, {"db", "d"}, time, time);
  ASSERT_TRUE(tables) << tables.error().Message();
  EXPECT_TRUE(tables->first.contains("_tandry_dummy_shard_key_index"));
  EXPECT_FALSE(tables->second.contains("_tandry_dummy_shard_key_index"));
  EXPECT_TRUE(tables->second.contains("_id_"));
}

// Uses a fail point to stop a real index build halfway, so that the not-ready state comes from the
// server's own statistics and not from a flag set by hand.
TEST_F(IndexComparison, HeldBuildFailsTheGuardrail) {
  using tc::I;
  using tc::Obj;
  using tc::S;
  Run("db", tc::D({{"create", S("c")}}));
  Run("admin",
      tc::D({{"configureFailPoint", S("hangAfterStartingIndexBuild")}, {"mode", S("alwaysOn")}}));
  // createIndexes doesn't return while the fail point holds it, so it needs a thread of its own.
  // Its reply is ignored: the test cares only about the state during the build.
  std::thread build([&] {
    (void)fortest::Raw(
        started_.port, "db",
        tc::D({{"createIndexes", S("c")},
               {"indexes", tc::Arr({Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}})})}}));
  });
  const Checker checker = NewChecker(settings_);
  auto time = quarro::bson::Timestamp{.T = 1, .I = 0};
  std::optional<indexTable> table;
  // The build starts on the other connection; wait until the table shows it.
  for (int i = 0; i < 500 && !(table && table->contains("a_1")); ++i) {
    auto t = checker.fetchCollectionIndexes(ctx_, kNs, client_->Database("db"), "c", time);
    ASSERT_TRUE(t) << t.error().Message();
    table = *std::move(t);
    // Up to 500 rounds with 10 ms between them, so the wait lasts about five seconds plus the time
    // of the fetches before it gives up.
    if (!table->contains("a_1")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Run("admin",
      tc::D({{"configureFailPoint", S("hangAfterStartingIndexBuild")}, {"mode", S("off")}}));
  // The fail point has to be off before the join. In the other order the build would stay held and
  // the join would never return.
  build.join();
  ASSERT_TRUE(table && table->contains("a_1"));
  // The table is a snapshot taken during the hold, so the entry still counts as not ready although
  // the build has been let go by now.
  EXPECT_FALSE(table->at("a_1").Ready);
  base::Error err = enforceIndexGuardrails(*table, "destination");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("index `a_1` is still being built on the destination: "))
      << err.Message();
}

// Eleven namespaces are one more than the limit, the smallest number that can show an eleventh
// fetch running beside ten others.
TEST_F(IndexComparison, AtMostTenNamespacesFetchAtOnce) {
  collectionInfoMap src;
  collectionInfoMap dst;
  for (int i = 0; i < 11; ++i) {
    const std::string name = "c" + std::to_string(i);
    Run("db", tc::D({{"create", tc::S(name)}}));
    // The infos are built from hand-made specifications, but the collections are created on the
    // server, so the fetches read real ones.
    quarro::CollectionSpecification spec;
    spec.Name = name;
    spec.Type = "collection";
    shared::ns::Namespace ns{"db", name};
    src.emplace(ns, *collectionInfo::New("source", ns, spec));
    dst.emplace(ns, *collectionInfo::New("destination", ns, spec));
  }
  // Slow aggregates, so that the fetches overlap.
  Run("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                      {"mode", tc::S("alwaysOn")},
                      {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                                        {"blockConnection", tc::Value::Bool(true)},
                                        {"blockTimeMS", tc::I(50)}})}}));
  // Start and finish lines are counted below, so only those of the following call may be in the
  // log.
  lines_->Clear();
  base::Error err =
      NewChecker(settings_).populateIndexes(ctx_, src, dst, {.T = 1, .I = 0}, {.T = 1, .I = 0});
  // Switched off before the ASSERT, which would otherwise leave the fail point on when it ends the
  // test.
  Run("admin", tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
  ASSERT_FALSE(err) << err.Message();
  for (const auto& [ns, info] : dst) EXPECT_TRUE(info.indexes.has_value()) << ns.String();
  // A routine logs its start after it has a slot and its end before it gives it back.
  int running = 0;
  int most = 0;
  int started = 0;
  for (const std::string& l : Lines()) {
    if (l.find("Starting goroutine for retrieving $indexStats for") != std::string::npos) {
      ++started;
      // Tracks the peak while replaying the log: start, start, finish, start moves running through
      // 1, 2, 1, 2 and leaves most at 2.
      most = std::max(most, ++running);
    } else if (l.find("Finished goroutine for retrieving $indexStats for") != std::string::npos) {
      --running;
    }
  }
  EXPECT_EQ(started, 11);
  EXPECT_EQ(running, 0);
  // An upper bound and not an equality, because how far the fetches really overlap depends on
  // scheduling.
  EXPECT_LE(most, 10);
}

// Fails the read of one side at a time and checks that the error names that side, the namespace
// and the step, from the outermost wrapper inwards.
TEST_F(IndexComparison, AFailedFetchNamesItsSideAndNamespace) {
  Run("db", tc::D({{"create", tc::S("c")}}));
  auto spec = client_->Database("db").ListCollectionSpecifications(
      base::Context(), base::reflect::Value::OfConst(D{}));
  ASSERT_TRUE(spec && spec->size() == 1u);
  // The failing side reads through a client of its own name, which the fail point matches: the
  // two sides' reads may run at once, so their order cannot tell them apart.
  auto opts = quarro::options::Client();
  // Joined with an ampersand, so started_.uri must already contain a query string.
  opts->ApplyURI(started_.uri + "&appName=failing-side");
  auto connected = quarro::Client::Connect({opts});
  ASSERT_TRUE(connected) << connected.error().Message();
  // Takes version and type from client_, so the two clients differ to the Checker in their
  // connection and not in what they claim to talk to.
  const watcher::Client failing(*connected, opts, client_.Version(), client_.ClientType());
  struct Case {
    bool source_fails;
    std::string prefix;
  } cases[] = {
      {true,
       "retrieving $indexStats for `db.c`: fetchCollectionIndexes for src coll `db.c`: failed to "
       "fetch source indexes for collection `db.c`: "},
      {false,
       "retrieving $indexStats for `db.c`: fetchCollectionIndexes for dst coll `db.c`: failed to "
       "fetch destination indexes for collection `db.c`: "},
  };
  for (const Case& c : cases) {
    // New maps in each round, so nothing fetched in the first case is carried into the second.
    collectionInfoMap src;
    collectionInfoMap dst;
    src.emplace(kNs, *collectionInfo::New("source", kNs, (*spec)[0]));
    dst.emplace(kNs, *collectionInfo::New("destination", kNs, (*spec)[0]));
    // Fails a single aggregate, and only one sent under the name failing-side. The other side's
    // read goes through even if it arrives first.
    Run("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                        {"mode", tc::Obj({{"times", tc::I(1)}})},
                        {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                                          {"appName", tc::S("failing-side")},
                                          {"errorCode", tc::I(2)}})}}));
    // The first client is the source and the second the destination. The failing one takes the
    // place of the side under test.
    const Checker checker(settings_, fortest::TraceLogger(lines_),
                          c.source_fails ? failing : client_, c.source_fails ? client_ : failing,
                          namespacefilter::Filter());
    base::Error err = checker.populateIndexes(ctx_, src, dst, {.T = 1, .I = 0}, {.T = 1, .I = 0});
    Run("admin", tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
    ASSERT_TRUE(err) << c.source_fails;
    // Compares the opening only, as the rest of the message is the failure's own text.
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
  }
  (void)failing->Disconnect(base::Context());
}

using IndexSanitization = IndexChecksTest;

// Sanitizing drops its scratch collection twice: before creating the index and again on the way
// out. By the second drop the spec has already been read back, so a failure there must cost a
// warning and not the result.
TEST_F(IndexSanitization, AFailedFinalDropOnlyWarns) {
  // The attempt's drop passes; the one on the way out fails.
  Run("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                      {"mode", tc::Obj({{"skip", tc::I(1)}, {"times", tc::I(1)}})},
                      {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("drop")})},
                                        {"errorCode", tc::I(2)}})}}));
  auto got =
      NewChecker(settings_).sanitizeIndexSpec(ctx_, "a_1", kNs, Spec(D{{"a", int32_t{1}}}, "a_1"));
  ASSERT_TRUE(got) << got.error().Message();
  auto warned = lines_->WithMessage(
      "Failed to drop the temporary metadata collection. You may need to drop this collection "
      "manually after the migration has committed.");
  ASSERT_EQ(warned.size(), 1u) << lines_->All();
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["collection"],
            "__qdb_internal_tandry_verifiermetadatachecks." + ScratchNamesLogged().back());
  EXPECT_TRUE(warned[0].contains("error"));
  // The collection whose final drop failed is still there, and it is the one the warning names, so
  // a reader of the log can find it.
  EXPECT_EQ(ScratchCollections(), std::vector<std::string>{ScratchNamesLogged().back()});
}

// Follows the scratch collection through success, a refused spec, a missing result and two calls
// at once. After each of them the database must be empty.
TEST_F(IndexSanitization, ScratchCollectionsAreDroppedAndNamedApart) {
  const Checker checker = NewChecker(settings_);
  const D spec = Spec(D{{"a", int32_t{1}}}, "a_1", D{{"madeUpOption", true}});
  auto ok = checker.sanitizeIndexSpec(ctx_, "a_1", kNs, spec);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->String(),
            R"({"v":{"$numberInt":"2"},"key":{"a":{"$numberInt":"1"}},"name":"a_1"})");
  EXPECT_EQ(ScratchCollections(), std::vector<std::string>{});

  // A spec the server refuses: not retried, and the scratch collection is gone all the same.
  auto bad = checker.sanitizeIndexSpec(ctx_, "a_1", kNs, Spec(D{}, "a_1"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "failed to sanitize index `a_1` (for collection: `db.c`): failed to create index `a_1` "
      "(for collection: `db.c`) on the destination metadata collection "
      "`__qdb_internal_tandry_verifiermetadatachecks.index_sanitization_"))
      << bad.error().Message();
  EXPECT_EQ(ScratchCollections(), std::vector<std::string>{});

  // The read-back table has no index of the name asked for.
  auto none = checker.sanitizeIndexSpec(ctx_, "other", kNs, spec);
  ASSERT_FALSE(none);
  std::vector<std::string> names = ScratchNamesLogged();
  // Three names for three calls: the refused spec used one collection only, which is how the test
  // sees that it wasn't tried again.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(none.error().Message(),
            "did not find expected sanitized index `other` on destination metadata collection "
            "`__qdb_internal_tandry_verifiermetadatachecks." +
                names[2] + "`");
  EXPECT_EQ(ScratchCollections(), std::vector<std::string>{});

  // Two at once use two collections.
  lines_->Clear();
  std::thread other([&] { EXPECT_TRUE(checker.sanitizeIndexSpec(ctx_, "a_1", kNs, spec)); });
  EXPECT_TRUE(checker.sanitizeIndexSpec(ctx_, "a_1", kNs, spec));
  // Joined before the log is read, so both calls have written their lines. The order of the two
  // names is open, hence the plain check that they differ.
  other.join();
  names = ScratchNamesLogged();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(ScratchCollections(), std::vector<std::string>{});
}

// Plants a collection under the name the next call will choose. Its a_1 has key b, so creating a_1
// with key a would clash unless the old collection is dropped first.
TEST_F(IndexSanitization, ALeftoverOfTheSameNameIsDroppedFirst) {
  const Checker checker = NewChecker(settings_);
  const D spec = Spec(D{{"a", int32_t{1}}}, "a_1");
  ASSERT_TRUE(checker.sanitizeIndexSpec(ctx_, "a_1", kNs, spec));
  std::vector<std::string> names = ScratchNamesLogged();
  ASSERT_FALSE(names.empty());
  // Scratch names end in a number that rises by one for each use. If the last was
  // index_sanitization_7, the next is index_sanitization_8. No other sanitizing may happen between
  // reading the number and the call below.
  const int last = std::stoi(names.back().substr(std::string("index_sanitization_").size()));
  const std::string next = "index_sanitization_" + std::to_string(last + 1);
  // The next scratch collection already holds an index of that name, with other options.
  Run("__qdb_internal_tandry_verifiermetadatachecks",
      tc::D({{"createIndexes", tc::S(next)},
             {"indexes",
              tc::Arr({tc::Obj({{"key", tc::Obj({{"b", tc::I(1)}})}, {"name", tc::S("a_1")}})})}}));
  auto got = checker.sanitizeIndexSpec(ctx_, "a_1", kNs, spec);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->String(),
            R"({"v":{"$numberInt":"2"},"key":{"a":{"$numberInt":"1"}},"name":"a_1"})");
  // Proves that the guess was right. With a wrong guess the call would never have met the
  // leftover, and the checks above would pass without testing anything.
  EXPECT_EQ(ScratchNamesLogged().back(), next);
  EXPECT_EQ(ScratchCollections(), std::vector<std::string>{});
}

}  // namespace index_checks_test
}  // namespace verifier::metadatachecks
