// The catalog initializer against the in-process test cluster, both variants (6.0 on
// $listCatalog, 5.3 on the listings) through one table: plain, capped, collated and TTL-indexed
// collections, a view, the TTL guard, time-series collections in and out of the filter; the
// shard keys and the sharded answer on a router; the missing filter.

#include "verifier/auditor/initializer/initializer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/tandry/invariant/invariant.h"
#include "internal/webserver/api/api.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::auditor::initializer {
namespace initializer_test {

namespace fortest = clientutil::fortest;
namespace tc = testcluster;

// What one listed collection should look like: the text of its phase and its skip reasons in
// order.
struct Want {
  std::string phase;
  std::vector<std::string> reasons;
};

// Owns a test cluster, a watcher client connected to it and the captured log lines. Every
// initializer from Make shares that client and those lines, so log counts add up over all listings
// made in one test.
class Catalog {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so failures are
  // recorded with EXPECT. When the cluster does not start, the early return leaves watcher_ empty.
  explicit Catalog(int routers, const std::string& version) {
    auto started = fortest::Start(routers, version);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    cluster_ = std::move(*started);
    vsettings::Settings s;
    // Short limits keep a failing operation from holding up the test run.
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    settings_ = s;
    ctx_ = vcontext::Wrap(base::Context()).WithSettings(vsettings::New(s));
    auto [client, err] = watcher::NewClient(ctx_, fortest::TraceLogger(lines_), cluster_.uri,
                                            quarrogo::clienttype::Source);
    EXPECT_FALSE(err) << err.Message();
    watcher_ = client;
  }
  // The body runs before the members are destroyed, so the client disconnects while cluster_ still
  // exists. The check covers a constructor that returned early.
  ~Catalog() {
    if (!watcher_.IsEmpty()) (void)watcher_->Disconnect(base::Context());
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on with the failure
  // recorded.
  void Run(const std::string& db, tc::Document cmd) {
    auto r = fortest::Raw(cluster_.port, db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Takes the settings by value, so the shortened retry limits do not reach the caller's copy.
  std::unique_ptr<Initializer> Make(vsettings::Settings s, namespacefilter::Filter filter) {
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    return New({vsettings::New(s), fortest::TraceLogger(lines_), watcher_, std::move(filter)});
  }
  // Keys the records by full namespace, because Collections promises no order. Two records of one
  // namespace would collapse into one here.
  base::Result<std::map<std::string, collectionstate::Collection>> List(Initializer& init) {
    auto recs = init.Collections(ctx_, quarro::bson::Timestamp{1, 0});
    if (!recs) return base::Unexpected(recs.error());
    std::map<std::string, collectionstate::Collection> out;
    for (const auto& r : *recs) out[r.Namespace.NS()] = r;
    return out;
  }

  fortest::StartedCluster cluster_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  vsettings::Settings settings_;
  vcontext::Context ctx_;
  watcher::Client watcher_;
};

// The entry goes into the second list, the exclusions; the first stays empty, so other databases
// still pass.
namespacefilter::Filter Excluding(const std::string& db) {
  tandry::webserver::api::NamespaceFilterEntry e;
  e.Database = db;
  return namespacefilter::Filter({}, {e});
}

class InitializerVersions : public ::testing::TestWithParam<const char*> {};

// Runs the same catalog through four initializers in turn: default settings, TTL verification on,
// failing on TTL indexes, and no filter. The collections are created once and shared by all four.
TEST_P(InitializerVersions, CollectionRules) {
  Catalog cat(0, GetParam());
  cat.Run("d", tc::D({{"create", tc::S("plain")}}));
  cat.Run("d", tc::D({{"create", tc::S("capped")},
                      {"capped", tc::Value::Bool(true)},
                      {"size", tc::I(4096)}}));
  cat.Run(
      "d",
      tc::D({{"create", tc::S("view")}, {"viewOn", tc::S("plain")}, {"pipeline", tc::Arr({})}}));
  cat.Run("d",
          tc::D({{"create", tc::S("french")}, {"collation", tc::Obj({{"locale", tc::S("fr")}})}}));
  cat.Run("d", tc::D({{"create", tc::S("ttl")}}));
  cat.Run("d", tc::D({{"createIndexes", tc::S("ttl")},
                      {"indexes", tc::Arr({tc::Obj({{"key", tc::Obj({{"x", tc::I(1)}})},
                                                    {"name", tc::S("x_1")},
                                                    {"expireAfterSeconds", tc::I(60)}})})}}));
  // Lives in a database of its own so that Excluding can drop it; otherwise it would fail each
  // listing, as the last step shows.
  cat.Run("series",
          tc::D({{"create", tc::S("ts")}, {"timeseries", tc::Obj({{"timeField", tc::S("t")}})}}));

  // With the time-series database filtered out, every other rule shows.
  auto got = cat.List(*cat.Make(vsettings::Settings(), Excluding("series")));
  ASSERT_TRUE(got) << got.error().Message();
  const std::map<std::string, Want> want = {
      {"d.plain", {"not started", {}}},
      {"d.capped", {"ignored", {"CappedCollectionType"}}},
      {"d.french", {"ignored", {"NonSimpleCollationType"}}},
      {"d.ttl", {"ignored", {"TTLIndexType"}}},
  };
  // Checked before the loop, which only looks up expected names: an extra record, such as one for
  // the view, would show up only in this count.
  ASSERT_EQ(got->size(), want.size());
  for (const auto& [ns, w] : want) {
    SCOPED_TRACE(ns);
    ASSERT_EQ(got->count(ns), 1u);
    const collectionstate::Collection& rec = got->at(ns);
    EXPECT_EQ(rec.Phase.Text(), w.phase);
    EXPECT_EQ(rec.SkipReasonStrings(), w.reasons);
    EXPECT_FALSE(rec.UUID().IsEmpty());
    EXPECT_EQ(rec.HashingAttemptsCount, 0);
    EXPECT_TRUE(rec.ShardKey.IsNone());
  }
  // The variant follows the version.
  bool catalog = false, listings = false;
  // The retryer logs the name of each operation it tries, which reveals the variant that ran.
  // Lines without that field yield the empty default and match neither name.
  for (const auto& l : cat.lines_->WithMessage("Trying operation.")) {
    catalog |= l.value("operation", "") == "running $listCatalog";
    listings |= l.value("operation", "") == "getting all database names";
  }
  // Compares just the first character, which is enough while the major versions in the table have
  // one digit.
  EXPECT_EQ(catalog, GetParam()[0] == '6');
  EXPECT_EQ(listings, GetParam()[0] != '6');
  EXPECT_FALSE(
      cat.lines_->WithMessage("Found a collection named d.view during initialization.").empty());
  auto ignored = cat.lines_->WithMessage("Ignoring namespace found during initialization.");
  // Three ignored collections plus the view make four. The count has to be taken before the next
  // listing adds its own lines.
  EXPECT_EQ(ignored.size(), 4u);  // the view too

  // TTL index verification on: the TTL index is no reason.
  vsettings::Settings verify;
  verify.EnableTTLIndexVerification = true;
  got = cat.List(*cat.Make(verify, Excluding("series")));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("d.ttl").Phase, phase::NotStarted);

  // Failing on TTL indexes fails the listing.
  vsettings::Settings fail;
  fail.FailOnTTLIndex = true;
  got = cat.List(*cat.Make(fail, Excluding("series")));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("found TTL index (x_1) on collection ttl after verifier was "
                                       "configured to fail on TTL indexes"),
            std::string::npos)
      << got.error().Message();

  // A time-series collection that passes the filter fails it too.
  got = cat.List(*cat.Make(vsettings::Settings(), namespacefilter::Filter()));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("the `series.ts` collection is not supported: timeseries "
                                       "collections are unsupported"),
            std::string::npos)
      << got.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Listings, InitializerVersions, ::testing::Values("6.0.0", "5.3.0"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // version string with its dots cannot serve as one.
                           return std::string(info.param[0] == '6' ? "ListCatalog" : "Listings");
                         });

// One router makes the cluster sharded. Only d.a gets a shard key, so d.b shows that an unsharded
// collection on a sharded cluster is listed without one.
TEST(Initializer, ShardKeysOnARouter) {
  Catalog cat(1, "7.0.0");
  cat.Run("d", tc::D({{"create", tc::S("a")}}));
  cat.Run("d", tc::D({{"create", tc::S("b")}}));
  cat.Run("admin", tc::D({{"shardCollection", tc::S("d.a")}, {"key", tc::Obj({{"k", tc::I(1)}})}}));
  auto init = cat.Make(vsettings::Settings(), namespacefilter::Filter());
  auto sharded = init->IsSharded(cat.ctx_);
  ASSERT_TRUE(sharded) << sharded.error().Message();
  EXPECT_TRUE(*sharded);
  auto got = cat.List(*init);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->count("d.a"), 1u);
  ASSERT_TRUE(got->at("d.a").ShardKey.IsSome());
  EXPECT_EQ(got->at("d.a").ShardKey.MustGet().FieldPaths(), std::vector<std::string>{"k"});
  EXPECT_TRUE(got->at("d.b").ShardKey.IsNone());
  // One line for two collections: nothing is logged for d.b.
  EXPECT_EQ(cat.lines_->WithMessage("Found shard key for namespace during initialization.").size(),
            1u);
}

TEST(Initializer, AMissingFilterIsAProgrammingError) {
  std::vector<std::string> fatal;
  // Replaces the fatal handler so that the failure is collected and the test goes on.
  tandry::invariant::SetFatalFuncForTest([&](std::string_view m) { fatal.emplace_back(m); });
  auto init = New({vsettings::New(vsettings::Settings()),
                   fortest::TraceLogger(std::make_shared<fortest::LogLines>()), watcher::Client(),
                   std::nullopt});
  // Restored before the checks, because the handler captures the local vector by reference and
  // must not outlive it.
  tandry::invariant::SetFatalFuncForTest(nullptr);
  // With a handler that returns, New goes on and still hands back an object.
  EXPECT_NE(init, nullptr);
  EXPECT_EQ(fatal, std::vector<std::string>{
                       "nsFilter cannot be nil; a populated or EmptyFilter() must be provided"});
}

}  // namespace initializer_test
}  // namespace verifier::auditor::initializer
