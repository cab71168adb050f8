// The checker's run between two in-process test clusters: a table of catalogs against the records
// they give (one-sided namespaces, views, the destination filter, capped and TTL collections on a
// 7.0 and a 5.0 source, SkipIndexChecks), the listing's read concern, the bound on the
// per-namespace checks and a failing namespace, the "Index Mismatch" events, and the invariants.
// The sharding rules are a table on hand-built entries, and the topology pairs run against
// routers whose catalogs are sharded (catalog-only sharding: no data lives on shards).

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/tandry/invariant/invariant.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/metadatachecks/checker.h"
#include "verifier/telemetry/events.h"

// The case tables name only the fields a case sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace verifier::metadatachecks {
namespace run_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
namespace tc = testcluster;
using bson::D;

// One record as "type ns[ detail]", the detail being the option key, index name or nothing.
std::string Describe(const result::Mismatch& m) {
  // The detail is joined with a space only when there is one. A missing collection reads
  // "missingNsOnDst db.a", while an option difference reads "missingSpecOnDst db.cap size".
  if (const auto* c = dynamic_cast<const collMismatch*>(&m)) {
    return c->mismatchType + " " + c->shared.ns.String() +
           (c->mismatchedSpecKey.empty() ? "" : " " + c->mismatchedSpecKey);
  }
  if (const auto* i = dynamic_cast<const indexMismatch*>(&m)) {
    return i->mismatchType + " " + i->shared.ns.String() + " " + i->indexName;
  }
  // The cast is to a reference, so a record that is none of the three kinds throws std::bad_cast
  // and fails the test instead of being described wrongly.
  const auto& s = dynamic_cast<const shardingMismatch&>(m);
  return s.mismatchType + " " + s.shared.ns.String();
}

// Sorting makes the result comparable, because Run appends the records of different namespaces in
// the order their checks finish. Expected lists must therefore be in plain string order, not in
// the order the checks are made.
std::vector<std::string> Sorted(const mismatchList& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(Describe(*m));
  std::sort(out.begin(), out.end());
  return out;
}

// Records every tracked event; fails every Track when asked to.
class RecordingTelemetry final : public shared::telemetry::Client {
 public:
  explicit RecordingTelemetry(bool fail) : fail_(fail) {}
  base::Error Close() override { return nullptr; }
  base::Error Connect() override { return nullptr; }
  bool IsNoOp() const override { return false; }
  // Runs on the checker's worker threads, possibly several at once, hence the mutex. The event is
  // stored before the failure is returned, so a failing client still shows what it was asked to
  // send.
  base::Error Track(const shared::telemetry::Event* event) override {
    const auto* e = dynamic_cast<const telemetry::IndexMismatchEvent*>(event);
    std::lock_guard lock(mu_);
    if (e != nullptr) events_.push_back(*e);
    if (fail_) return base::New("endpoint refused the event");
    return nullptr;
  }
  void UpdateMigrationProperties(const quarrogo::uuid::UUID&, const std::string&,
                                 const std::string&) override {}
  // Returns a copy made under the lock, so the caller can sort and read it freely.
  std::vector<telemetry::IndexMismatchEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  const bool fail_;
  std::mutex mu_;
  std::vector<telemetry::IndexMismatchEvent> events_;
};

// One side: a cluster, a raw-command helper and a client whose commands are recorded.
struct Side {
  fortest::StartedCluster cluster;
  quarro::testing::Recorder recorder;
  watcher::Client client;

  // Sends through a raw connection to the cluster's port and not through client, so set-up
  // commands do not appear in recorder. A failed call or a reply with errmsg marks the test as
  // failed but does not stop it; a failed call gives an empty document.
  tc::Document Cmd(std::string_view db, tc::Document cmd) {
    auto r = fortest::Raw(cluster.port, db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->Get("errmsg"), nullptr) << tc::ToDebugString(tc::Value::Doc(*r));
    return *r;
  }
  void Create(std::string_view db, std::string_view coll,
              std::initializer_list<std::pair<std::string_view, tc::Value>> extra = {}) {
    // The command name has to be the first field, since the server takes the command from it. The
    // extra options are therefore appended after it, in the order given.
    tc::Document cmd = tc::D({{"create", tc::S(coll)}});
    for (const auto& [k, v] : extra) cmd.Append(k, v);
    Cmd(db, std::move(cmd));
  }
  void Index(std::string_view db, std::string_view coll, tc::Value spec) {
    Cmd(db, tc::D({{"createIndexes", tc::S(coll)}, {"indexes", tc::Arr({std::move(spec)})}}));
  }
  // Drops every user database.
  void Reset() {
    // This listing goes through the recorded client, so it leaves a listDatabases entry in
    // recorder. A test that examines recorded listings must not count it as the checker's own.
    auto names = client->ListDatabaseNames(base::Context(), base::reflect::Value::OfConst(D{}));
    ASSERT_TRUE(names) << names.error().Message();
    for (const std::string& db : *names) {
      // These three belong to the server and hold its own state, so they are left alone.
      if (db == "admin" || db == "config" || db == "local") continue;
      Cmd(db, tc::D({{"dropDatabase", tc::I(1)}}));
    }
  }
};

class RunFixture : public ::testing::Test {
 protected:
  // routers 0: a replica set.
  void StartSides(int src_routers, const std::string& src_version, int dst_routers) {
    // Ends whatever an earlier call started, so a test can call StartSides several times, as the
    // topology table does for each of its cases. The recorders are also emptied by this, and each
    // case sees only its own commands.
    StopSides();
    StartSide(src_, src_routers, src_version, quarrogo::clienttype::Source);
    // The destination is 7.0.0 in every test; the version argument changes the source alone.
    StartSide(dst_, dst_routers, "7.0.0", quarrogo::clienttype::Destination);
  }
  void StopSides() {
    for (Side* side : {&src_, &dst_}) {
      // The client is disconnected while its cluster still runs, and only then is the cluster
      // replaced. The IsEmpty test allows for tests that never started a side and for a second
      // stop after the first.
      if (!side->client.IsEmpty()) (void)side->client->Disconnect(base::Context());
      side->client = watcher::Client();
      side->cluster = fortest::StartedCluster();
      side->recorder.Clear();
    }
  }
  void StartSide(Side& side, int routers, const std::string& version,
                 const quarrogo::clienttype::ClientType& type) {
    // The ASSERT lines here return from this helper only, not from the test that called it. After
    // a failed start the test goes on with an empty client, so the first reported failure is the
    // one to read.
    auto started = fortest::Start(routers, version);
    ASSERT_TRUE(started) << started.error().Message();
    side.cluster = std::move(*started);
    auto opts = quarro::options::Client();
    opts->ApplyURI(side.cluster.uri);
    // The monitor must be set before Connect, because the client takes its options there. Without
    // it the recorder would stay empty and the tests on recorded commands would find nothing.
    opts->SetMonitor(side.recorder.monitor());
    auto client = quarro::Client::Connect({opts});
    ASSERT_TRUE(client) << client.error().Message();
    // Reads one digit, so "7.0.0" gives 7 and "5.0.0" gives 5. A version with a two-digit major
    // would be cut to its first digit. The minor version is fixed at 0 whatever the string says.
    const int major = version[0] - '0';
    side.client = watcher::Client(*client, opts, quarrogo::versions::ServerVersion(major, 0), type);
  }
  void SetUp() override {
    vsettings::Settings s;
    // Both retry limits are cut to two seconds, which bounds how long an operation that keeps
    // failing can hold up a test.
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    settings_ = vsettings::New(s);
  }
  void TearDown() override {
    // Comes first because a test may have installed a function that refers to a local of its body,
    // which is gone by now. Leaving it in place would also carry it into the next test.
    tandry::invariant::SetFatalFuncForTest(nullptr);
    StopSides();
  }
  Checker NewChecker(const vsettings::Settings& s, namespacefilter::Filter filter = {}) {
    return Checker(s, fortest::TraceLogger(lines_), src_.client, dst_.client, std::move(filter));
  }
  // The same settings go to the checker and into the context, so code that reads them from either
  // place sees the same values. A fresh checker is built for each run, and no state passes from
  // one run to the next.
  std::pair<mismatchList, base::Error> RunChecker(const vsettings::Settings& s,
                                                  namespacefilter::Filter filter = {}) {
    Checker checker = NewChecker(s, std::move(filter));
    const vcontext::Context ctx = vcontext::Wrap(base::Context()).WithSettings(s);
    return checker.Run(ctx, src_time_, dst_time_);
  }

  // Never replaced, since each recorder is bound to its Side; StartSides refills them.
  Side src_;
  Side dst_;
  vsettings::Settings settings_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  // The two times differ only in I, 7 against 9, so a test can tell which side's time a command
  // carried. Neither is zero, as Run requires.
  const bson::Timestamp src_time_{.T = 1, .I = 7};
  const bson::Timestamp dst_time_{.T = 1, .I = 9};
};

// The filter that passes database db only.
namespacefilter::Filter OnlyDatabase(std::string db) {
  tandry::webserver::api::NamespaceFilterEntry e;
  e.Database = std::move(db);
  return namespacefilter::Filter({e}, {});
}

// The tables fill this with designated initializers, which must follow the order of declaration.
// Moving a field here means moving it in the cases as well.
struct CatalogCase {
  const char* name;
  std::function<void(Side& src, Side& dst)> build;
  std::vector<std::string> mismatches;  // sorted
  bool ignore_pre_existing = false;
  bool skip_index_checks = false;
  bool only_db = false;  // the source filter passes database "db" only
  // Lines that must be logged (by message).
  std::vector<std::string> logged;
  // Lines that must not be logged (by message).
  std::vector<std::string> not_logged;
};

// The expireAfterSeconds field is what makes this a TTL index, and on a 7.0 source that alone is
// enough for its collection to be ignored.
const tc::Value kTTLIndex = tc::Obj({{"key", tc::Obj({{"t", tc::I(1)}})},
                                     {"name", tc::S("t_1")},
                                     {"expireAfterSeconds", tc::I(60)}});

void RunCatalogTable(RunFixture& f, Side& src, Side& dst, const vsettings::Settings& base_settings,
                     std::shared_ptr<fortest::LogLines>& lines,
                     const std::vector<CatalogCase>& cases,
                     const std::function<std::pair<mismatchList, base::Error>(
                         const vsettings::Settings&, namespacefilter::Filter)>& run) {
  (void)f;
  // The cases share two running clusters, so each one starts by dropping the databases that the
  // one before it made. A run that returns an error ends the whole table, and the later cases are
  // not tried.
  for (const CatalogCase& c : cases) {
    SCOPED_TRACE(c.name);
    src.Reset();
    dst.Reset();
    c.build(src, dst);
    vsettings::Settings s = base_settings;
    s.IgnorePreExistingData = c.ignore_pre_existing;
    s.SkipIndexChecks = c.skip_index_checks;
    // Cleared after the catalogs are built and just before the run, so the logged and not_logged
    // lists are matched against the lines of this run only.
    lines->Clear();
    auto [mismatches, err] = run(s, c.only_db ? OnlyDatabase("db") : namespacefilter::Filter());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Sorted(mismatches), c.mismatches);
    for (const std::string& m : c.logged) EXPECT_FALSE(lines->WithMessage(m).empty()) << m;
    for (const std::string& m : c.not_logged) EXPECT_TRUE(lines->WithMessage(m).empty()) << m;
  }
}

class MetadataCheckerRun : public RunFixture {
 protected:
  void Table(const std::vector<CatalogCase>& cases) {
    // The table runner is a free function and cannot reach the fixture's protected members, so it
    // is given what it needs, with RunChecker wrapped in a lambda.
    RunCatalogTable(*this, src_, dst_, settings_, lines_, cases,
                    [this](const vsettings::Settings& s, namespacefilter::Filter filter) {
                      return RunChecker(s, std::move(filter));
                    });
  }
};

TEST_F(MetadataCheckerRun, CatalogsFromA70Source) {
  // Both sides are replica sets, so no sharding record can arise, and the 7.0 source is what turns
  // the ignore step on. The next test repeats some of these catalogs with that step off.
  StartSides(0, "7.0.0", 0);
  const auto capped = std::initializer_list<std::pair<std::string_view, tc::Value>>{
      {"capped", tc::Value::Bool(true)}, {"size", tc::I(4096)}};
  Table({
      {.name = "both empty", .build = [](Side&, Side&) {}, .mismatches = {}},
      {.name = "one-sided namespaces get no further check",
       .build =
           [](Side& src, Side& dst) {
             // Each collection carries something that a comparison would report, an index on one
             // side and an option on the other. The two records expected, and the not_logged
             // lines, show that neither collection reached the checks for common namespaces.
             src.Create("db", "a");
             src.Index("db", "a",
                       tc::Obj({{"key", tc::Obj({{"x", tc::I(1)}})}, {"name", tc::S("x_1")}}));
             dst.Create("db", "b", {{"validationLevel", tc::S("moderate")}});
           },
       .mismatches = {"extraNsOnDst db.b", "missingNsOnDst db.a"},
       .logged = {"Found an extra collection on the destination while comparing namespaces.",
                  "Found a missing collection on the destination while comparing namespaces."},
       .not_logged = {"Found mismatch while checking index specifications.",
                      "Found mismatch while checking collection specifications."}},
      {.name = "one-sided views are records without IgnorePreExistingData",
       .build =
           [](Side& src, Side& dst) {
             // The collection under the views exists on both sides, so the views are the only
             // difference. The next case builds the same catalogs and changes only the setting,
             // from two records to none.
             for (Side* s : {&src, &dst}) s->Create("db", "a");
             src.Create("db", "v", {{"viewOn", tc::S("a")}, {"pipeline", tc::Arr({})}});
             dst.Create("db", "w", {{"viewOn", tc::S("a")}, {"pipeline", tc::Arr({})}});
           },
       .mismatches = {"extraNsOnDst db.w", "missingNsOnDst db.v"}},
      {.name = "one-sided views are skipped with IgnorePreExistingData",
       .build =
           [](Side& src, Side& dst) {
             for (Side* s : {&src, &dst}) s->Create("db", "a");
             src.Create("db", "v", {{"viewOn", tc::S("a")}, {"pipeline", tc::Arr({})}});
             dst.Create("db", "w", {{"viewOn", tc::S("a")}, {"pipeline", tc::Arr({})}});
           },
       .mismatches = {},
       .ignore_pre_existing = true},
      {.name = "the whole destination catalog without IgnorePreExistingData",
       .build =
           [](Side& src, Side& dst) {
             // The source filter hides nothing here, as the source has only db. What counts is
             // that the filter is not applied to the destination, so other.x is listed and found
             // to be extra.
             for (Side* s : {&src, &dst}) s->Create("db", "a");
             dst.Create("other", "x");
           },
       .mismatches = {"extraNsOnDst other.x"},
       .only_db = true},
      {.name = "the destination through the source filter with IgnorePreExistingData",
       .build =
           [](Side& src, Side& dst) {
             // Same catalogs and filter as the case before. With IgnorePreExistingData the
             // destination is listed through the filter too, so other.x never enters its map and
             // there is nothing to report.
             for (Side* s : {&src, &dst}) s->Create("db", "a");
             dst.Create("other", "x");
           },
       .mismatches = {},
       .ignore_pre_existing = true,
       .only_db = true},
      {.name = "a source view is compared on its options only",
       .build =
           [](Side& src, Side& dst) {
             // The two pipelines differ, which gives one option record. The logged lines show both
             // ways out of runForNs: the early return for the view and the full path for the plain
             // collection.
             for (Side* s : {&src, &dst}) s->Create("db", "a");
             src.Create(
                 "db", "v",
                 {{"viewOn", tc::S("a")},
                  {"pipeline", tc::Arr({tc::Obj({{"$match", tc::Obj({{"x", tc::I(1)}})}})})}});
             dst.Create("db", "v", {{"viewOn", tc::S("a")}, {"pipeline", tc::Arr({})}});
           },
       .mismatches = {"differentSpecOnDst db.v pipeline"},
       .logged = {"Finished checking metadata for source view: `db.v`.",
                  "Finished checking metadata for source collection: `db.a`."}},
      {.name = "capped on both sides is ignored on both",
       .build =
           [capped](Side& src, Side& dst) {
             src.Create("db", "cap", capped);
             dst.Create("db", "cap", capped);
           },
       .mismatches = {},
       .logged = {"Ignoring namespace during metadata checks."}},
      {.name = "capped on the source only leaves the destination copy extra",
       .build =
           [capped](Side& src, Side& dst) {
             // The source entry is dropped as capped, but the destination's plain copy has no
             // reason to be ignored. With its partner gone it counts as extra, and the missing
             // capped option is never compared.
             src.Create("db", "cap", capped);
             dst.Create("db", "cap");
           },
       .mismatches = {"extraNsOnDst db.cap"}},
      {.name = "a TTL index ignores the source collection",
       .build =
           [](Side& src, Side& dst) {
             // Only the source gets the TTL index. Its entry is dropped once the indexes have been
             // read, which leaves the destination's copy without a partner.
             src.Create("db", "ttl");
             src.Index("db", "ttl", kTTLIndex);
             dst.Create("db", "ttl");
           },
       .mismatches = {"extraNsOnDst db.ttl"}},
      {.name = "SkipIndexChecks fetches no index, so the TTL index ignores nothing",
       .build =
           [](Side& src, Side& dst) {
             // The catalogs match the case before, but no index is read, so the ignore step has no
             // TTL index to find. Both entries stay, their options are equal, and the missing
             // index is not reported either.
             src.Create("db", "ttl");
             src.Index("db", "ttl", kTTLIndex);
             dst.Create("db", "ttl");
           },
       .mismatches = {},
       .skip_index_checks = true,
       .not_logged = {"Ignoring namespace during metadata checks."}},
      {.name = "options, then indexes, of a common collection",
       .build =
           [](Side& src, Side& dst) {
             // One collection with both kinds of difference, found in the order options, then
             // indexes. The expected list has the index record first only because it is sorted:
             // "missingIndex" comes before "missingSpec".
             src.Create("db", "c", {{"validationLevel", tc::S("moderate")}});
             src.Index("db", "c",
                       tc::Obj({{"key", tc::Obj({{"x", tc::I(1)}})}, {"name", tc::S("x_1")}}));
             dst.Create("db", "c");
           },
       .mismatches = {"missingIndexOnDst db.c x_1", "missingSpecOnDst db.c validationLevel"}},
  });
}

TEST_F(MetadataCheckerRun, CatalogsFromA50SourceAreComparedWhole) {
  // A source before 6.0 turns the ignore step off for both maps. Capped and TTL collections then
  // stay in and go through the same comparison as the rest.
  StartSides(0, "5.0.0", 0);
  Table({
      {.name = "capped on the source only is an option difference",
       .build =
           [](Side& src, Side& dst) {
             // A capped collection stores two options, capped and size, and the destination has
             // neither. That makes two records where the 7.0 source gives a single extra
             // namespace.
             src.Create("db", "cap", {{"capped", tc::Value::Bool(true)}, {"size", tc::I(4096)}});
             dst.Create("db", "cap");
           },
       .mismatches = {"missingSpecOnDst db.cap capped", "missingSpecOnDst db.cap size"},
       .not_logged = {"Ignoring namespace during metadata checks."}},
      {.name = "a TTL index on both sides is compared like any other",
       .build =
           [](Side& src, Side& dst) {
             // The TTL index is equal on both sides, so db.ttl gives no record. The only
             // difference lies in the collation of db.coll, which shows that this namespace was
             // compared and not dropped.
             for (Side* s : {&src, &dst}) {
               s->Create("db", "ttl");
               s->Index("db", "ttl", kTTLIndex);
             }
             src.Create("db", "coll", {{"collation", tc::Obj({{"locale", tc::S("fr")}})}});
             dst.Create("db", "coll");
           },
       .mismatches = {"missingSpecOnDst db.coll collation"},
       .not_logged = {"Ignoring namespace during metadata checks."}},
  });
}

// Reset is not called here, so the listings in each recorder since the start come from the run
// under test.
TEST_F(MetadataCheckerRun, ListingsReadAfterEachSidesOwnTime) {
  StartSides(0, "7.0.0", 0);
  src_.Create("db", "a");
  dst_.Create("db", "a");
  auto [mismatches, err] = RunChecker(settings_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(mismatches.empty());
  for (auto [side, time] : {std::pair{&src_, src_time_}, std::pair{&dst_, dst_time_}}) {
    for (const char* name : {"listDatabases", "listCollections"}) {
      SCOPED_TRACE(name);
      auto sent = side->recorder.Named(name);
      ASSERT_FALSE(sent.empty());
      for (const auto& s : sent) {
        auto rc = quarro::bsoncore::Document(s.command).Lookup("readConcern").DocumentOK();
        ASSERT_TRUE(rc);
        auto t = rc->Lookup("afterClusterTime").TimestampOK();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->t, time.T);
        EXPECT_EQ(t->i, time.I);
      }
    }
  }
  EXPECT_FALSE(
      lines_
          ->WithMessage("Skipping sharding checks because the source and destination are not "
                        "sharded.")
          .empty());
  EXPECT_FALSE(lines_->WithMessage("Starting metadata checks.").empty());
}

TEST_F(MetadataCheckerRun, ElevenNamespacesKeepAtMostTenChecksRunning) {
  StartSides(0, "7.0.0", 0);
  // Every namespace's index differs, so its check sanitizes against the destination.
  for (int i = 0; i < 11; ++i) {
    const std::string coll = "c" + std::to_string(i);
    src_.Create("db", coll);
    dst_.Create("db", coll);
    // The two indexes share a key and a name and differ only in sparse. Each namespace thus gives
    // exactly one record, which is where the 11 below comes from.
    src_.Index("db", coll,
               tc::Obj({{"key", tc::Obj({{"x", tc::I(1)}})},
                        {"name", tc::S("x_1")},
                        {"sparse", tc::Value::Bool(true)}}));
    dst_.Index("db", coll, tc::Obj({{"key", tc::Obj({{"x", tc::I(1)}})}, {"name", tc::S("x_1")}}));
  }
  // Holds each createIndexes on the destination for 30 ms, which stretches the checks so that they
  // overlap. It is turned on after the loop above, because building the destination's indexes uses
  // the same command.
  dst_.Cmd("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                           {"mode", tc::S("alwaysOn")},
                           {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("createIndexes")})},
                                             {"blockConnection", tc::Value::Bool(true)},
                                             {"blockTimeMS", tc::I(30)}})}}));
  auto [mismatches, err] = RunChecker(settings_);
  // Turned off before the assertions, since a failed ASSERT would leave the test at once and skip
  // this line.
  dst_.Cmd("admin", tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(mismatches.size(), 11U);
  int running = 0;
  int most = 0;
  int started = 0;
  std::string all = lines_->All();
  // Replays the log in order, adding one for a start line and taking one away for an end line. Two
  // starts, an end and a start give 1, 2, 1, 2, so most is 2.
  for (size_t pos = 0;
       (pos = all.find("goroutine for metadata checks for", pos)) != std::string::npos; ++pos) {
    // The nine characters before the match are compared with "Starting ", which is eight letters
    // and a space. Any other text there is counted as the end of a check, so the match must not
    // sit at the very start of the log.
    const bool starting = all.compare(pos - 9, 9, "Starting ") == 0;
    if (starting) {
      ++started;
      most = std::max(most, ++running);
    } else {
      --running;
    }
  }
  EXPECT_EQ(started, 11);
  // Back at zero, so each start has its end and Run did not return while a check was still going.
  EXPECT_EQ(running, 0);
  EXPECT_LE(most, kMaxConcurrentNamespaceChecks);
}

TEST_F(MetadataCheckerRun, AFailingNamespaceNamesItsRoutine) {
  StartSides(0, "7.0.0", 0);
  // The same unique index is on both sides of db.bad, so the error comes from the index being
  // unique on the destination and not from a difference. db.ok has no index to fail on.
  const tc::Value unique = tc::Obj({{"key", tc::Obj({{"u", tc::I(1)}})},
                                    {"name", tc::S("u_1")},
                                    {"unique", tc::Value::Bool(true)}});
  for (Side* s : {&src_, &dst_}) {
    s->Create("db", "ok");
    s->Create("db", "bad");
    s->Index("db", "bad", unique);
  }
  auto [mismatches, err] = RunChecker(settings_);
  ASSERT_TRUE(err);
  // The prefix is the label Run gave the task when it queued it, so the error says which namespace
  // failed. The cause is still found by base::Is through that added text.
  EXPECT_TRUE(err.Message().starts_with("metadata checks for `db.bad`: ")) << err.Message();
  EXPECT_TRUE(base::Is(err, errDstIndexIsUnique)) << err.Message();
}

TEST_F(MetadataCheckerRun, IndexMismatchEventsAreRedactedAndNeverFailTheRun) {
  StartSides(0, "7.0.0", 0);
  for (Side* s : {&src_, &dst_}) s->Create("sales", "orders");
  // The two by_amount indexes differ in one number of the filter, 500 against 100, and b_1 is on
  // the source alone. This gives one record of each index kind, one with specifications and one
  // without.
  src_.Index(
      "sales", "orders",
      tc::Obj({{"key", tc::Obj({{"a", tc::I(1)}})},
               {"name", tc::S("by_amount")},
               {"partialFilterExpression", tc::Obj({{"a", tc::Obj({{"$gt", tc::I(500)}})}})}}));
  dst_.Index(
      "sales", "orders",
      tc::Obj({{"key", tc::Obj({{"a", tc::I(1)}})},
               {"name", tc::S("by_amount")},
               {"partialFilterExpression", tc::Obj({{"a", tc::Obj({{"$gt", tc::I(100)}})}})}}));
  src_.Index("sales", "orders",
             tc::Obj({{"key", tc::Obj({{"b", tc::I(1)}})}, {"name", tc::S("b_1")}}));

  std::vector<std::string> first;
  // Both passes use the same catalogs and differ only in whether Track fails. The first pass keeps
  // its records, and the second must give the same ones.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing endpoint" : "working endpoint");
    auto telemetry_client = std::make_shared<RecordingTelemetry>(fail);
    vsettings::Settings s = settings_;
    s.Telemetry = telemetry_client;
    lines_->Clear();
    auto [mismatches, err] = RunChecker(s);
    ASSERT_FALSE(err) << err.Message();
    const std::vector<std::string> got = Sorted(mismatches);
    EXPECT_EQ(got, (std::vector<std::string>{"differentIndexSpecOnDst sales.orders by_amount",
                                             "missingIndexOnDst sales.orders b_1"}));
    auto events = telemetry_client->Events();
    ASSERT_EQ(events.size(), 2U);
    // Sorted by type, so that the checks below can go by position: "differentIndexSpecOnDst" comes
    // before "missingIndexOnDst".
    std::sort(events.begin(), events.end(),
              [](const auto& a, const auto& b) { return a.MismatchType < b.MismatchType; });
    const auto& different = events[0];
    EXPECT_EQ(different.MismatchType, "differentIndexSpecOnDst");
    // Redaction keeps the first and last characters and puts one star for each character between
    // them. The five letters of "sales" give s***s, and the nine characters of "by_amount" give b,
    // seven stars and t.
    EXPECT_EQ(different.DatabaseName, "s***s");
    EXPECT_EQ(different.CollectionName, "o****s");
    EXPECT_EQ(different.IndexName, "b*******t");
    ASSERT_TRUE(different.SrcIndexSpec && different.DstIndexSpec);
    const std::string src_spec = different.SrcIndexSpec->String();
    EXPECT_NE(src_spec.find("b*******t"), std::string::npos) << src_spec;
    // Numbers inside the specification are redacted in the same way, so 500 shows as 5*0. The next
    // line makes sure that the plain value does not also remain somewhere else in the text.
    EXPECT_NE(src_spec.find("5*0"), std::string::npos) << src_spec;
    EXPECT_EQ(src_spec.find("500"), std::string::npos) << src_spec;
    const auto& missing = events[1];
    EXPECT_EQ(missing.MismatchType, "missingIndexOnDst");
    EXPECT_EQ(missing.IndexName, "b*1");
    // A missing index is sent with its name and type only, and neither specification is set.
    EXPECT_FALSE(missing.SrcIndexSpec || missing.DstIndexSpec);
    // A refused event leaves one debug line for its type and nothing else; the run has already
    // been seen to end without an error.
    EXPECT_EQ(lines_->WithMessage("failed to send Index Mismatch telemetry event missingIndexOnDst")
                  .size(),
              fail ? 1U : 0U);
    if (first.empty()) {
      first = got;
    } else {
      EXPECT_EQ(got, first);
    }
  }
}

TEST_F(MetadataCheckerRun, InvariantsAndTheCheckingConstructor) {
  std::vector<std::string> fatals;
  // This function returns, so execution goes on after a failed invariant. That is what lets the
  // test look at the log and at the number of failures afterwards.
  tandry::invariant::SetFatalFuncForTest([&](std::string_view msg) { fatals.emplace_back(msg); });
  Checker checker(settings_, fortest::TraceLogger(lines_), watcher::Client(), watcher::Client(),
                  namespacefilter::Filter());
  // Anything but an index record sent as an event.
  const mismatchList records{
      std::make_shared<const collMismatch>(sharedFields{.ns = {"db", "c"}}, missingNsOnDst)};
  // Called directly, because runForNs only passes index records and a run could not bring this
  // case about.
  checker.sendIndexMismatchEvents(records);
  EXPECT_NE(lines_->All().find("should have received indexMismatch instead of "
                               "metadatachecks.collMismatch"),
            std::string::npos);
  EXPECT_EQ(fatals.size(), 1U);
  // Emptied so that the later check counts only failures of the run below. Its times are {1, 0},
  // which is not zero, and so the invariant must hold.
  fatals.clear();

  // The run's failpoint error ends it before any cluster is asked (these clients are empty).
  vsettings::Settings with_failpoint = settings_;
  with_failpoint.Failpoints = quarrogo::failpoints::New(fortest::TraceLogger(lines_).CoreLogger());
  // The error is attached to the failpoint that Run triggers after the zero-time invariant and
  // before it determines the topologies.
  with_failpoint.Failpoints->EnableFailpoint("RunStarted", nullptr, false,
                                             base::New("stopped at the start"));
  Checker stopped(with_failpoint, fortest::TraceLogger(lines_), watcher::Client(),
                  watcher::Client(), namespacefilter::Filter());
  auto [none, stop_err] = stopped.Run(vcontext::Wrap(base::Context()).WithSettings(with_failpoint),
                                      {.T = 1, .I = 0}, {.T = 1, .I = 0});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(stop_err.Message(), "stopped at the start");
  EXPECT_TRUE(fatals.empty());

  // A mistyped option fails the map, naming the side.
  quarro::CollectionSpecification spec;
  spec.Name = "c";
  spec.Type = "collection";
  // The option holds a string where a boolean belongs. collectionInfo::New refuses it, and
  // createInfoMap passes that error on in place of a map.
  spec.Options = *bson::Marshal(D{{"capped", "yes"}});
  nsSpecMap specs{{shared::ns::Namespace{"db", "c"}, spec}};
  auto map = Checker::createInfoMap("destination", specs);
  ASSERT_FALSE(map);
  EXPECT_TRUE(map.error().Message().starts_with("destination collection `db.c`"))
      << map.error().Message();
}

TEST_F(MetadataCheckerRun, AZeroClusterTimeIsAnInvariantFailure) {
  // Real clusters are needed even though the invariant fails at once: the fatal function returns
  // here, so Run carries on and goes on to use both clients.
  StartSides(0, "7.0.0", 0);
  tandry::invariant::SetFatalFuncForTest([](std::string_view) {});
  Checker checker = NewChecker(settings_);
  const vcontext::Context ctx = vcontext::Wrap(base::Context()).WithSettings(settings_);
  (void)checker.Run(ctx, bson::Timestamp{}, dst_time_);
  // Only the source time is zero, which shows that one zero is enough. The run's own result is
  // ignored, as only the logged text matters.
  EXPECT_NE(lines_->All().find("srcClusterTime and dstClusterTime cannot be zero"),
            std::string::npos);
}

// --- Sharding -----------------------------------------------------------------------------------

collectionInfo Info(std::string_view side, const shared::ns::Namespace& ns, std::optional<D> key) {
  quarro::CollectionSpecification spec;
  spec.Name = ns.Coll;
  spec.Type = "collection";
  auto info = collectionInfo::New(side, ns, std::move(spec));
  EXPECT_TRUE(info);
  info->shardKey = std::move(key);
  return *std::move(info);
}

struct ShardingCase {
  const char* name;
  const clusterTopology* src_topology;
  const clusterTopology* dst_topology;
  std::optional<D> entry;  // the sharding entry of db.c (replica set source)
  std::optional<D> src_key;
  std::optional<D> dst_key;
  std::string mismatch;  // empty: none; else "type entry|src|dst" as the record holds them
};

// Shows an absent document as "-", so a record with only a source key ends in "|-". Keeping the
// three places apart lets one string check which fields are set as well as their values.
std::string Holds(const shardingMismatch& m) {
  auto text = [](const std::optional<D>& d) { return d ? d->String() : std::string("-"); };
  return m.mismatchType + " " + text(m.shardingEntrySpec) + "|" + text(m.srcShardKey) + "|" +
         text(m.dstShardKey);
}

using ShardingComparison = RunFixture;

TEST_F(ShardingComparison, RulesOfBothTopologyPairs) {
  // The keys are chosen in pairs: a and a64 differ only in integer width and must be equal, a and
  // hashed differ in value, and ab and ba hold the same fields in another order and must differ.
  const D a{{"a", int32_t{1}}};
  const D a64{{"a", int64_t{1}}};
  const D hashed{{"a", "hashed"}};
  const D ab{{"a", int32_t{1}}, {"b", int32_t{1}}};
  const D ba{{"b", int32_t{1}}, {"a", int32_t{1}}};
  const std::string A = a.String();
  const std::string H = hashed.String();
  const std::string AB = ab.String();
  const std::string BA = ba.String();
  const auto* rs = &replicaSetTopology;
  const auto* sc = &shardedClusterTopology;
  // Each topology pair is given every mix of key present and absent. The last two cases have a
  // replica set as the destination and carry a key or an entry that would count elsewhere, to show
  // that it is not looked at there.
  const std::vector<ShardingCase> cases = {
      {"sc->sc same key", sc, sc, {}, a, a, ""},
      {"sc->sc int32 and int64 are equal", sc, sc, {}, a, a64, ""},
      {"sc->sc different keys", sc, sc, {}, a, hashed, "shardKeysMismatch -|" + A + "|" + H},
      {"sc->sc order counts", sc, sc, {}, ab, ba, "shardKeysMismatch -|" + AB + "|" + BA},
      {"sc->sc only the source", sc, sc, {}, a, {}, "onlySourceSharded -|" + A + "|-"},
      {"sc->sc only the destination", sc, sc, {}, {}, a, "onlyDestinationSharded -|-|" + A},
      {"sc->sc neither", sc, sc, {}, {}, {}, ""},
      {"rs->sc entry matches", rs, sc, a, {}, a64, ""},
      {"rs->sc entry, unsharded destination",
       rs,
       sc,
       a,
       {},
       {},
       "destinationNotSharded " + A + "|-|-"},
      {"rs->sc entry differs", rs, sc, ab, {}, ba, "shardKeysMismatch " + AB + "|-|" + BA},
      {"rs->sc no entry, sharded destination",
       rs,
       sc,
       {},
       {},
       a,
       "missingShardingEntrySpecOnDst -|-|" + A},
      {"rs->sc no entry, unsharded destination", rs, sc, {}, {}, {}, ""},
      {"replica set destination", sc, rs, {}, a, {}, ""},
      {"replica sets", rs, rs, a, {}, {}, ""},
  };
  const shared::ns::Namespace ns{"db", "c"};
  for (const ShardingCase& c : cases) {
    SCOPED_TRACE(c.name);
    vsettings::Settings s = settings_;
    if (c.entry) s.ShardingEntrySpecs = std::map<shared::ns::Namespace, D>{{ns, *c.entry}};
    // The clients can be empty because nothing here asks a cluster. The topologies are set by hand
    // and the entries come from Info.
    Checker checker(s, fortest::TraceLogger(lines_), watcher::Client(), watcher::Client(),
                    namespacefilter::Filter());
    // Must come before detectShardingMismatches, which picks its rules by the stored topologies.
    // In a full run, Run does this itself.
    checker.setTopologies(*c.src_topology, *c.dst_topology);
    auto got = checker.detectShardingMismatches(ns, Info("source", ns, c.src_key),
                                                Info("destination", ns, c.dst_key));
    ASSERT_TRUE(got) << got.error().Message();
    if (c.mismatch.empty()) {
      // The text after << is evaluated only when the expectation fails, so front is not called on
      // an empty list.
      EXPECT_TRUE(got->empty()) << Holds(got->front());
    } else {
      ASSERT_EQ(got->size(), 1U);
      EXPECT_EQ(Holds(got->front()), c.mismatch);
      EXPECT_EQ(got->front().shared.ns, ns);
    }
  }
}

TEST_F(ShardingComparison, AStoredEmptyKeyIsAnInvariantFailure) {
  tandry::invariant::SetFatalFuncForTest([](std::string_view) {});
  Checker checker(settings_, fortest::TraceLogger(lines_), watcher::Client(), watcher::Client(),
                  namespacefilter::Filter());
  checker.setTopologies(shardedClusterTopology, shardedClusterTopology);
  const shared::ns::Namespace ns{"db", "c"};
  (void)checker.detectShardingMismatches(ns, Info("source", ns, D{{"a", 1}}),
                                         Info("destination", ns, D{}));
  // The fatal function does nothing here, so the broken rule shows only in the log, which names
  // the namespace.
  EXPECT_NE(lines_->All().find("shard key for sharded ns `db.c` from dstNsShardKeyMap cannot be "
                               "nil"),
            std::string::npos);
}

// The command goes to the admin database and takes the full "db.coll" name. The collection is
// expected to exist already, and the topology test creates it first.
void Shard(Side& side, const char* ns, tc::Value key) {
  side.Cmd("admin", tc::D({{"shardCollection", tc::S(ns)}, {"key", std::move(key)}}));
}

struct TopologyCase {
  const char* name;
  int src_routers;
  int dst_routers;
  std::function<void(Side& src, Side& dst)> shard;
  std::string line;
  std::vector<std::string> mismatches;  // sorted
  // Whether a find on the config database is expected. One value serves both sides, so in the
  // first case the replica set source must show such a find as well.
  bool fetches_keys;
};

TEST_F(ShardingComparison, TopologyPairsAgainstRouters) {
  const auto x = [] { return tc::Obj({{"x", tc::I(1)}}); };
  const auto y = [] { return tc::Obj({{"y", tc::I(1)}}); };
  const std::vector<TopologyCase> cases = {
      {"replica set to sharded cluster",
       0,
       1,
       [&](Side&, Side& dst) {
         // The entries set below give db.same and db.wrong the key x. The first then agrees with
         // its destination, the second meets y, and db.extra is sharded without an entry.
         Shard(dst, "db.same", x());
         Shard(dst, "db.wrong", y());
         Shard(dst, "db.extra", x());
       },
       "Will do rs -> sc sharding checks because the destination is sharded.",
       {"missingShardingEntrySpecOnDst db.extra", "shardKeysMismatch db.wrong"},
       true},
      {"sharded cluster to sharded cluster",
       1,
       1,
       [&](Side& src, Side& dst) {
         // Here the source's own keys are compared and the entries play no part. db.wrong is
         // sharded on the source only and db.extra on the destination only, which gives one record
         // of each one-sided kind.
         Shard(src, "db.same", x());
         Shard(dst, "db.same", x());
         Shard(src, "db.wrong", x());
         Shard(dst, "db.extra", x());
       },
       "Will do sc -> sc sharding checks because the source and destination are sharded.",
       {"onlyDestinationSharded db.extra", "onlySourceSharded db.wrong"},
       true},
      {"sharded cluster to replica set",
       1,
       0,
       [&](Side& src, Side&) {
         // The source has shard keys, but with a replica set destination they are neither read nor
         // compared, so no record is expected.
         Shard(src, "db.same", x());
         Shard(src, "db.wrong", x());
       },
       "Skipping sharding checks because the source and destination are not sharded.",
       {},
       false},
  };
  for (const TopologyCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartSides(c.src_routers, "7.0.0", c.dst_routers);
    // All three collections are made on both sides, so no namespace is one-sided and the records
    // can come only from the sharding rules.
    for (Side* s : {&src_, &dst_}) {
      for (const char* coll : {"same", "wrong", "extra"}) s->Create("db", coll);
    }
    c.shard(src_, dst_);
    vsettings::Settings s = settings_;
    // The router's catalog-only sharding keeps no shard index tables; the index checks have
    // tests of their own.
    s.SkipIndexChecks = true;
    // Only a replica set source reads these.
    s.ShardingEntrySpecs = std::map<shared::ns::Namespace, D>{
        {{"db", "same"}, D{{"x", int32_t{1}}}}, {{"db", "wrong"}, D{{"x", int32_t{1}}}}};
    lines_->Clear();
    auto [mismatches, err] = RunChecker(s);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Sorted(mismatches), c.mismatches);
    EXPECT_FALSE(lines_->WithMessage(c.line).empty());
    for (Side* side : {&src_, &dst_}) {
      bool found_key_find = false;
      for (const auto& sent : side->recorder.Named("find")) {
        // Other finds may be recorded too, so only those sent to config count. The recorder was
        // emptied when this case's clusters were started, so nothing from the case before is seen.
        found_key_find = found_key_find || sent.db == "config";
      }
      EXPECT_EQ(found_key_find, c.fetches_keys);
    }
  }
}

}  // namespace run_test
}  // namespace verifier::metadatachecks

#pragma GCC diagnostic pop
