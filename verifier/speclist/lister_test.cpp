// The spec lister against the in-process test cluster: user databases only, collections that pass
// the name tests, the temporary-collection test and the namespace filter, the map over all
// databases, and failures of one listing failing the whole.

#include "verifier/speclist/lister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "shared/collectionnames/collectionnames.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::speclist {
namespace lister_test {

namespace fortest = clientutil::fortest;
namespace tc = testcluster;
using quarro::bson::D;
using quarro::bson::Value;

// Fills a fresh cluster with three small databases and connects a watcher client whose commands
// are recorded. Tests therefore check both what the lister returns and what it sent.
class ListerOnCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fortest::Start();
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
    vsettings::Settings s;
    // Both retry limits are cut to two seconds, so that a listing that keeps failing ends soon.
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    settings_ = vsettings::New(s);
    ctx_ = vcontext::Wrap(base::Context()).WithSettings(settings_);
    auto opts = quarro::options::Client();
    opts->ApplyURI(cluster_.uri);
    // Has to be set before Connect, which takes the options. The same options then go into the
    // watcher client.
    opts->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({opts});
    ASSERT_TRUE(client) << client.error().Message();
    watcher_ = watcher::Client(*client, opts, quarrogo::versions::ServerVersion(7, 0),
                               quarrogo::clienttype::Source);

    // Database a has two plain collections, a view and a temporary one; b has one plain
    // collection; c has only the one that Filter leaves out.
    Run("a", tc::D({{"create", tc::S("x")}}));
    Run("a", tc::D({{"create", tc::S("y")}}));
    Run("a", tc::D({{"create", tc::S("v")}, {"viewOn", tc::S("x")}, {"pipeline", tc::Arr({})}}));
    Run("a", tc::D({{"create", tc::S("t")}, {"temp", tc::Value::Bool(true)}}));
    Run("b", tc::D({{"create", tc::S("z")}}));
    Run("c", tc::D({{"create", tc::S("only")}}));
  }
  void TearDown() override {
    if (!watcher_.IsEmpty()) (void)watcher_->Disconnect(base::Context());
  }
  // Sends to the server's port directly, not through watcher_, so these commands do not show up in
  // recorder_.
  void Run(const std::string& db, tc::Document cmd) {
    auto r = fortest::Raw(cluster_.port, db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A filter that leaves out c.only, and a lister with it.
  static namespacefilter::Filter Filter() {
    // The entry goes into the second list, the one that excludes; the first is left empty, and a
    // and b still pass.
    tandry::webserver::api::NamespaceFilterEntry e;
    e.Database = "c";
    e.Collections = std::vector<std::string>{"only"};
    return namespacefilter::Filter({}, {e});
  }
  Lister Make() { return Lister(settings_, fortest::TraceLogger(lines_), watcher_, Filter()); }
  // The bytes of a command's document field; of a document.
  static std::vector<uint8_t> Field(const std::vector<uint8_t>& cmd, const char* key) {
    // A missing field gives empty bytes, which equal no marshalled document, so the comparison
    // fails instead of the test crashing.
    auto d = quarro::bsoncore::Document(cmd).Lookup(key).DocumentOK();
    if (!d) return {};
    return std::vector<uint8_t>(d->bytes().begin(), d->bytes().end());
  }
  // Expected and sent documents are compared as bytes, so the order of their fields counts as
  // well.
  static std::vector<uint8_t> Doc(const D& d) { return *quarro::bson::Marshal(d); }
  // A set, because the tests do not depend on the order in which the server lists collections.
  static std::set<std::string> Names(const std::vector<quarro::CollectionSpecification>& specs) {
    std::set<std::string> out;
    for (const auto& s : specs) out.insert(s.Name);
    return out;
  }

  fortest::StartedCluster cluster_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  vsettings::Settings settings_;
  vcontext::Context ctx_;
  watcher::Client watcher_;
  quarro::testing::Recorder recorder_;
  const quarro::bson::Timestamp at_{1, 0};
};

TEST_F(ListerOnCluster, ListsUserDatabasesAndTheirPassingCollections) {
  const Lister lister = Make();
  auto dbs = lister.ListDatabases(ctx_, at_);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  // c is here although its only collection is filtered out, because the namespace filter does not
  // apply to databases.
  EXPECT_EQ(std::set<std::string>(dbs->begin(), dbs->end()),
            (std::set<std::string>{"a", "b", "c"}));

  // The view is listed (with its type and no UUID); the temporary collection and system.views
  // are not.
  auto a = lister.ListCollSpecsForDB(ctx_, "a", at_);
  ASSERT_TRUE(a) << a.error().Message();
  // t is left out by the options.temp test alone; its name would pass.
  EXPECT_EQ(Names(*a), (std::set<std::string>{"v", "x", "y"}));
  for (const auto& s : *a) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Type, s.Name == "v" ? "view" : "collection");
    EXPECT_EQ(s.UUID.has_value(), s.Name != "v");
  }
  // A database with nothing passing the filter gives nothing and no error.
  auto c = lister.ListCollSpecsForDB(ctx_, "c", at_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->empty());

  // Runs the same listings again for all three databases, now in parallel.
  auto all = lister.CreateNSToCollSpecsMap(ctx_, at_, fortest::TraceLogger(lines_));
  ASSERT_TRUE(all) << all.error().Message();
  std::set<std::string> keys;
  for (const auto& [ns, spec] : *all) {
    // The specification was moved into the map after its name went into the key; this shows that
    // the name arrived in both.
    EXPECT_EQ(ns.Coll, spec.Name);
    keys.insert(ns.String());
  }
  // Four of the six created: a.t is temporary and c.only is filtered out, so c leaves no trace in
  // the map.
  EXPECT_EQ(keys, (std::set<std::string>{"a.v", "a.x", "a.y", "b.z"}));
  // The commands as sent: read after the cluster time with no level, the name tests, then the
  // temporary-collection test and the filter's documents in one $and.
  auto sent = recorder_.Named("listDatabases");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Field(sent[0].command, "filter"),
            Doc(D{{"$expr", Value(shared::collectionnames::IsAllowedUserDBNameAgg("$name"))}}));
  EXPECT_EQ(Field(sent[0].command, "readConcern"), Doc(D{{"afterClusterTime", Value(at_)}}));
  EXPECT_EQ(sent[0].db, "admin");
  sent = recorder_.Named("listCollections");
  // The first one recorded is the direct call for a. The map's listings came later and in no fixed
  // order, so only this index is certain.
  ASSERT_FALSE(sent.empty());
  quarro::bson::A want{
      Value(D{{"$expr", Value(shared::collectionnames::IsAllowedUserCollectionNameAgg("$name"))}}),
      Value(D{{"options.temp", Value(D{{"$exists", Value(false)}})}})};
  // The filter's documents come last, after the two fixed tests, as ListCollSpecsForDB appends
  // them.
  for (D& d : Filter().CreateBSONForListCollectionsFilter("a")) want.push_back(Value(d));
  EXPECT_EQ(Field(sent[0].command, "filter"), Doc(D{{"$and", Value(want)}}));
  EXPECT_EQ(Field(sent[0].command, "readConcern"), Doc(D{{"afterClusterTime", Value(at_)}}));
  EXPECT_EQ(sent[0].db, "a");
  // Each task is named after its database, and b has exactly one.
  EXPECT_EQ(lines_
                ->WithMessage("Starting goroutine for getting all collections specifications "
                              "for database: b.")
                .size(),
            1u);
}

// Each fail point is set right before the call it is meant for, and each message is checked from
// the outermost wrap inwards.
TEST_F(ListerOnCluster, FailuresNameWhatFailed) {
  const Lister lister = Make();
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"listDatabases"}, 1, 2));
  auto dbs = lister.ListDatabases(ctx_, at_);
  ASSERT_FALSE(dbs);
  EXPECT_TRUE(
      dbs.error().Message().starts_with("error listing databases: failed to list "
                                        "databases: "))
      << dbs.error().Message();

  // For a single database the failing name is known, so it is part of the expected text.
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"listCollections"}, 1, 2));
  auto specs = lister.ListCollSpecsForDB(ctx_, "b", at_);
  ASSERT_FALSE(specs);
  EXPECT_TRUE(specs.error().Message().starts_with(
      "error listing collection specifications for dbName `b`: failed to run cursor for all "
      "collections in database"))
      << specs.error().Message();

  // One database's failure fails the whole map.
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"listCollections"}, 1, 2));
  // Only listCollections is made to fail, so the database listing succeeds and the error comes
  // from one of the tasks.
  auto all = lister.CreateNSToCollSpecsMap(ctx_, at_, fortest::TraceLogger(lines_));
  ASSERT_FALSE(all);
  // Three listings run at once and any of them may meet the failure, so the check stops short of
  // the database's name.
  EXPECT_TRUE(all.error().Message().starts_with(
      "failed to get collection specifications for databases: getting all collections "
      "specifications for database: "))
      << all.error().Message();
  // The task's own error has to remain in the chain below the group's.
  EXPECT_NE(all.error().Message().find("error listing collection specifications for dbName"),
            std::string::npos);
}

// Fourteen new databases and the fixture's three make 17 listings, more than the ten allowed at
// once, so without the limit the count could go past it.
TEST_F(ListerOnCluster, TheMapListsAtMostTenDatabasesAtOnce) {
  // Named many0 to many13, each with a collection c. Filter excludes only c.only, so all of them
  // count.
  for (int i = 0; i < 14; ++i) Run("many" + std::to_string(i), tc::D({{"create", tc::S("c")}}));
  // Every listCollections is held a while, so that the listings overlap as far as the bound lets
  // them; the monitor keeps the largest number in flight.
  std::mutex mu;
  int in_flight = 0, most = 0;
  auto monitor = std::make_shared<quarro::event::CommandMonitor>();
  // Listings run on several threads, so the callbacks may too; mu guards both counters.
  monitor->Started = [&](const base::Context&, const quarro::event::CommandStartedEvent& e) {
    if (e.CommandName != "listCollections") return;
    std::lock_guard lock(mu);
    // Counts this command first and then compares, so the maximum includes it.
    most = std::max(most, ++in_flight);
  };
  // Called for success and failure alike: a failed command that was not counted down would make
  // later maxima too high.
  auto done = [&](const std::string& name) {
    if (name != "listCollections") return;
    std::lock_guard lock(mu);
    --in_flight;
  };
  monitor->Succeeded = [&](const base::Context&, const quarro::event::CommandSucceededEvent& e) {
    done(e.CommandName);
  };
  monitor->Failed = [&](const base::Context&, const quarro::event::CommandFailedEvent& e) {
    done(e.CommandName);
  };
  // Needs a client of its own, because the monitor is fixed at Connect and the fixture's client
  // already reports to recorder_.
  auto opts = quarro::options::Client();
  opts->ApplyURI(cluster_.uri);
  opts->SetMonitor(monitor);
  auto client = quarro::Client::Connect({opts});
  ASSERT_TRUE(client) << client.error().Message();
  // Holds each listCollections for 100 ms and sets no error code, so the listings are slow but
  // still succeed.
  Run("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                      {"mode", tc::S("alwaysOn")},
                      {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("listCollections")})},
                                        {"blockConnection", tc::Value::Bool(true)},
                                        {"blockTimeMS", tc::I(100)}})}}));
  const Lister lister(settings_, fortest::TraceLogger(lines_),
                      watcher::Client(*client, opts, quarrogo::versions::ServerVersion(7, 0),
                                      quarrogo::clienttype::Source),
                      Filter());
  auto all = lister.CreateNSToCollSpecsMap(ctx_, at_, fortest::TraceLogger(lines_));
  // Switched off, and the client disconnected, before the assertions, so that both happen even
  // when the listing failed.
  Run("admin", tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
  (void)(*client)->Disconnect(base::Context());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 14u + 4u);  // the many databases and a.v, a.x, a.y, b.z
  // The upper bound is the point of the test. The lower one only shows that the monitor saw the
  // listings; it asks for no particular overlap, which would depend on timing.
  EXPECT_LE(most, kMaxParallelDatabaseListings);
  EXPECT_GE(most, 1);
}

}  // namespace lister_test
}  // namespace verifier::speclist
