// The field-order comparer against two in-process test clusters whose clients record every
// command: the skip without IDs, the one aggregation per database and side (collections in byte
// order under the budget of 20), the bound of 40 databases, pairs that differ only in field order,
// and the failures (pairs equal after all, documents gone from either side, a fetch that fails),
// each with the counters and the telemetry event they leave; the event as the analytics endpoint
// (a loopback server) receives it from the real client; then the grouping of fetched rows.

#include "verifier/fieldorder/comparer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/telemetry/events.h"

namespace verifier::fieldorder {
namespace comparer_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
using bson::D;
using bson::Value;

// Records every field-order event; fails every Track when asked to.
class RecordingTelemetry final : public shared::telemetry::Client {
 public:
  base::Error Close() override { return nullptr; }
  base::Error Connect() override { return nullptr; }
  bool IsNoOp() const override { return false; }
  base::Error Track(const shared::telemetry::Event* event) override {
    // Track and Events lock the same mutex, so a test can read the events whatever thread the
    // comparer sends them from.
    std::lock_guard lock(mu_);
    // Events of other types are not kept, though they still meet the fail check below.
    if (const auto* e = dynamic_cast<const telemetry::FieldOrderMismatchEvent*>(event)) {
      events_.push_back(*e);
    }
    // The refusal comes after the recording, so a refused event still shows up in Events(). The
    // tracking-failure test relies on this to see that exactly one send was tried.
    if (fail) return base::New("endpoint refused the event");
    return nullptr;
  }
  void UpdateMigrationProperties(const quarrogo::uuid::UUID&, const std::string&,
                                 const std::string&) override {}
  // Returns a copy made under the lock, so the caller can go on reading it while further events
  // arrive.
  std::vector<telemetry::FieldOrderMismatchEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Read by Track without regard to the event's type. Tests set it before they start the check.
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<telemetry::FieldOrderMismatchEvent> events_;
};

// The analytics endpoint on loopback: keeps the body of every batch it is sent.
class AnalyticsEndpoint {
 public:
  AnalyticsEndpoint() {
    // The pattern matches every path, so the endpoint does not depend on which URL path the
    // telemetry client posts to.
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // With exceptions turned off, a body that is not JSON becomes a discarded value. It still
        // ends the wait in WaitForMessages, which then skips it because it is not an object.
        bodies_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      }
      // Called after the inner block has released the mutex, so a woken waiter can take it at
      // once.
      cv_.notify_all();
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    // Binding comes before the thread starts, so port_ is fixed by the time URL() can be called
    // and the listening thread never writes it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence its own thread. The loop after it holds the
    // constructor back until the server is running, so no client can be given the URL too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AnalyticsEndpoint() {
    // The stop has to come first: the thread leaves listen_after_bind only then, and the join
    // would otherwise wait forever.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The tracked messages received so far, waiting (bounded) for at least one.
  std::vector<nlohmann::json> WaitForMessages() {
    std::unique_lock lock(mu_);
    // The predicate covers a body that arrived before the wait began. After 30 seconds without one
    // the result is empty, so the caller's size assertion fails instead of the test hanging.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !bodies_.empty(); });
    std::vector<nlohmann::json> out;
    for (const auto& b : bodies_) {
      if (b.is_object() && b.contains("batch")) {
        // One body can carry several messages: {"batch":[m1,m2]} adds two entries. The bodies are
        // kept, so a second call returns the same messages again.
        for (const auto& m : b["batch"]) out.push_back(m);
      }
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the server's handler appends while the test's thread waits and reads.
  std::vector<nlohmann::json> bodies_;
};

// One cluster together with the client that talks to it and the recorder that sees that client's
// commands. Members are destroyed in reverse order, so the client goes before the recorder and the
// cluster it uses.
struct Side {
  fortest::StartedCluster cluster;
  quarro::testing::Recorder recorder;
  watcher::Client client;

  void Insert(const std::string& db, const std::string& coll, const std::vector<D>& docs) {
    auto res = client->Database(db).Collection(coll).InsertMany(base::Context(), docs);
    // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
    // after the call.
    ASSERT_FALSE(res.err) << res.err.Message();
  }
  // The aggregate commands sent, as raw documents.
  std::vector<bson::Raw> Aggregates() const {
    // Covers what was recorded since the recorder was last cleared, which SetUp does before each
    // test.
    std::vector<bson::Raw> out;
    for (const auto& s : recorder.Named("aggregate"))
      out.emplace_back(bson::SharedBytes(s.command));
    return out;
  }
};

hashcomp::Key KeyOf(int32_t id) {
  // The _id is stored as an int32, which is why the expected pipelines and error texts show it as
  // $numberInt.
  auto bytes = bson::Marshal(D{{"_id", Value(id)}});
  EXPECT_TRUE(bytes);
  return hashcomp::Key(*bytes);
}

// {_id, a, b} in that order, or {_id, b, a} when swapped.
D Doc(int32_t id, bool swapped = false, int32_t a = 1) {
  // Swapping alone gives a pair that differs only in order, while another value of a makes a real
  // difference whichever order is used. Against Doc(2), Doc(2, true) differs in order only, and
  // Doc(2, true, 6) in order and value.
  if (swapped) return D{{"_id", Value(id)}, {"b", Value("x")}, {"a", Value(a)}};
  return D{{"_id", Value(id)}, {"a", Value(a)}, {"b", Value("x")}};
}

// The two clusters are started once and shared by the whole suite. Settings, telemetry, log lines
// and the list of databases belong to a single test, because gtest builds a new fixture object for
// each.
class FieldOrderComparer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Goes over the addresses of the static pointers, so that each new Side is stored in src_ or
    // dst_ itself and not in a loop copy.
    for (Side** s : {&src_, &dst_}) {
      *s = new Side();
      auto started = fortest::Start();
      ASSERT_TRUE(started) << started.error().Message();
      (*s)->cluster = std::move(*started);
      auto opts = quarro::options::Client();
      opts->ApplyURI((*s)->cluster.uri);
      // The monitor has to be in the options before Connect, since the client is built from them.
      // Each side has its own recorder, so commands can be told apart by cluster.
      opts->SetMonitor((*s)->recorder.monitor());
      auto client = quarro::Client::Connect({opts});
      ASSERT_TRUE(client) << client.error().Message();
      (*s)->client = watcher::Client(
          *client, opts, quarrogo::versions::ServerVersion(7, 0),
          *s == src_ ? quarrogo::clienttype::Source : quarrogo::clienttype::Destination);
    }
  }
  static void TearDownTestSuite() {
    for (Side** s : {&src_, &dst_}) {
      // A set-up that stopped early leaves a null pointer or a Side whose client was never
      // assigned, and neither has anything to disconnect.
      if (*s != nullptr && !(*s)->client.IsEmpty()) {
        (void)(*s)->client->Disconnect(base::Context());
      }
      delete *s;
      *s = nullptr;
    }
  }
  void SetUp() override {
    ASSERT_NE(src_, nullptr);
    // When the source side fails to start, the suite's set-up returns before dst_ is assigned, so
    // this check catches that case too.
    ASSERT_NE(dst_, nullptr);
    vsettings::Settings s;
    // Sets both limits to two seconds, so that retrying cannot hold a failing test up for long.
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    s.Telemetry = telemetry_;
    settings_ = vsettings::New(s);
    // The recorders outlive a single test. Without clearing them, the aggregate commands of
    // earlier tests would add to the counts checked here.
    src_->recorder.Clear();
    dst_->recorder.Clear();
  }
  void TearDown() override {
    // The fail point is switched off first and on both sides, since one still armed would carry
    // over into the next test on the shared clusters.
    for (Side* s : {src_, dst_}) {
      (void)fortest::Raw(s->cluster.port, "admin",
                         fortest::tc::D({{"configureFailPoint", fortest::tc::S("failCommand")},
                                         {"mode", fortest::tc::S("off")}}));
      for (const std::string& db : dbs_) {
        (void)s->client->Database(db).Drop(base::Context());
      }
    }
  }

  // A fresh database name for this test.
  std::string DB(const std::string& base) {
    // The counter is static and never reset, so names stay distinct across the suite even for the
    // same base: two calls with "many" might give many7 and many8.
    std::string name = base + std::to_string(counter_++);
    dbs_.push_back(name);
    return name;
  }
  std::unique_ptr<Comparer> NewComparer() {
    // The comparer starts with an empty ID map, and tests fill it through AddMismatchedID. It
    // takes settings_ as they are now, so a test that changes the telemetry client must do so
    // before this call.
    return std::make_unique<Comparer>(src_->client, dst_->client, fortest::TraceLogger(lines_),
                                      IDMap{}, settings_);
  }
  base::Error Check(Comparer& c) {
    // The same settings travel twice, in the comparer and in the context, so both have to come
    // from settings_ to agree.
    return c.CheckForFieldOrderDifferences(vcontext::Wrap(base::Context()).WithSettings(settings_));
  }

  static inline Side* src_ = nullptr;
  static inline Side* dst_ = nullptr;
  static inline int counter_ = 0;
  std::vector<std::string> dbs_;
  vsettings::Settings settings_;
  // Shared with the settings handed to the comparer, so the test reads the very object the
  // comparer reports to.
  std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
};

TEST_F(FieldOrderComparer, WithoutIDsSkipsTheCheck) {
  auto c = NewComparer();
  ASSERT_FALSE(Check(*c));
  EXPECT_EQ(lines_
                ->WithMessage("Skipping field-order mismatches checks since no documents have "
                              "content mismatches.")
                .size(),
            1u);
  // With no IDs the check must return before it contacts either cluster.
  EXPECT_TRUE(src_->Aggregates().empty());
  EXPECT_TRUE(dst_->Aggregates().empty());
  EXPECT_TRUE(telemetry_->Events().empty());
  // No database task may be started either.
  EXPECT_EQ(lines_->All().find("Starting goroutine"), std::string::npos);
}

TEST_F(FieldOrderComparer, OneAggregationPerSideTakesCollectionsInByteOrderWithinTheBudget) {
  const std::string db = DB("budget");
  // b: 15 ids, a: 10 ids. Every b document and the even a documents differ only in field order.
  std::vector<D> src_b, dst_b, src_a, dst_a;
  // The b ids run from 100 to 114 and the a ids from 0 to 9, so each id in the pipeline shows
  // which collection it belongs to.
  for (int32_t i = 0; i < 15; ++i) {
    src_b.push_back(Doc(100 + i));
    dst_b.push_back(Doc(100 + i, true));
  }
  for (int32_t i = 0; i < 10; ++i) {
    src_a.push_back(Doc(i));
    // Even ids are swapped with a still 1, odd ids keep the order with a changed to 2. So id 4
    // differs in order only, and id 5 really differs.
    dst_a.push_back(Doc(i, i % 2 == 0, i % 2 == 0 ? 1 : 2));
  }
  src_->Insert(db, "b", src_b);
  dst_->Insert(db, "b", dst_b);
  src_->Insert(db, "a", src_a);
  dst_->Insert(db, "a", dst_a);
  auto c = NewComparer();
  // b is filed before a, so a pipeline built in insertion order would put b first and fail the
  // comparison below.
  for (int32_t i = 0; i < 15; ++i) c->AddMismatchedID(db, "b", KeyOf(100 + i));
  for (int32_t i = 0; i < 10; ++i) c->AddMismatchedID(db, "a", KeyOf(i));

  ASSERT_FALSE(Check(*c));

  // The stage for a with its 10 ids, then b with its first 10.
  auto ids = [](int32_t from, int32_t n) {
    std::string out;
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      // The ids in canonical extended JSON: ids(100, 2) gives
      // {"$numberInt":"100"},{"$numberInt":"101"}.
      out += "{\"$numberInt\":\"" + std::to_string(from + i) + "\"}";
    }
    return out;
  };
  auto stage = [&](const std::string& coll, int32_t from) {
    return "{\"$unionWith\":{\"coll\":\"" + coll +
           "\",\"pipeline\":[{\"$match\":{\"_id\":{\"$in\":[" + ids(from, 10) +
           "]}}},{\"$addFields\":{\"tandry_mismatched_doc_coll\":\"" + coll + "\"}}]}}";
  };
  // a takes 10 of the budget of 20, which leaves 10 for b: ids 100 to 109. The last five b ids,
  // 110 to 114, are not fetched.
  const std::string want_pipeline = "[" + stage("a", 0) + "," + stage("b", 100) + "]";
  for (Side* s : {src_, dst_}) {
    const std::vector<bson::Raw> aggs = s->Aggregates();
    ASSERT_EQ(aggs.size(), 1u);
    const bson::Raw& cmd = aggs[0];
    EXPECT_EQ(cmd.Lookup("aggregate").StringValue(), kAggregatedCollName);
    EXPECT_EQ(cmd.Lookup("$db").StringValue(), db);
    EXPECT_EQ(cmd.Lookup("readConcern", "level").StringValue(), "majority");
    // Comparing the rendered text fixes the order of stages, keys and ids as well as their values,
    // and both sides must be sent the same pipeline.
    EXPECT_EQ(cmd.Lookup("pipeline").String(), want_pipeline);
  }
  // 10 pairs from a and 10 from b. The odd a pairs count as compared although they really differ.
  EXPECT_EQ(c->DocumentsCompared(), 20);
  // The 10 b pairs and the 5 even a pairs.
  EXPECT_EQ(c->FieldOrderMismatches(), 15);
  const auto warnings =
      lines_->WithMessage("Mismatches for document are purely based on field-order.");
  EXPECT_EQ(warnings.size(), 15u);
  EXPECT_EQ(lines_->WithMessage("Checked 20 documents for field-order mismatches.").size(), 1u);
  const auto events = telemetry_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].NumDocsCompared, 20);
  EXPECT_EQ(events[0].NumDocsCheckedWithMismatchedFieldOrder, 15);
}

TEST_F(FieldOrderComparer, AFieldOrderOnlyPairWarnsOnceAndTheEventCarriesIt) {
  const std::string db = DB("order");
  src_->Insert(db, "people", {Doc(7)});
  dst_->Insert(db, "people", {Doc(7, true)});
  auto c = NewComparer();
  c->AddMismatchedID(db, "people", KeyOf(7));
  ASSERT_FALSE(Check(*c));
  const auto warnings =
      lines_->WithMessage("Mismatches for document are purely based on field-order.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("level", ""), "warn");
  // A missing field reads as the empty string here, so it fails the expectation instead of
  // throwing.
  EXPECT_EQ(warnings[0].value("database", ""), db);
  EXPECT_EQ(warnings[0].value("collection", ""), "people");
  EXPECT_TRUE(warnings[0].contains("_id")) << warnings[0].dump();
  EXPECT_EQ(c->FieldOrderMismatches(), 1);
  EXPECT_EQ(c->DocumentsCompared(), 1);
  const auto events = telemetry_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name(), "Field Order Document Mismatches");
  EXPECT_EQ(events[0].NumDocsCompared, 1);
  EXPECT_EQ(events[0].NumDocsCheckedWithMismatchedFieldOrder, 1);
}

TEST_F(FieldOrderComparer, ComparesAtMostFortyDatabases) {
  auto c = NewComparer();
  // 41 is one more than kMaxDatabases, and each database holds one pair that differs only in
  // order, so a database left out lowers every count by one.
  for (int i = 0; i < 41; ++i) {
    const std::string db = DB("many");
    src_->Insert(db, "c", {Doc(1)});
    dst_->Insert(db, "c", {Doc(1, true)});
    c->AddMismatchedID(db, "c", KeyOf(1));
  }
  ASSERT_FALSE(Check(*c));
  // The database beyond the limit is dropped on both sides alike: neither cluster gets a fetch for
  // it.
  EXPECT_EQ(src_->Aggregates().size(), 40u);
  EXPECT_EQ(dst_->Aggregates().size(), 40u);
  EXPECT_EQ(c->DocumentsCompared(), 40);
  EXPECT_EQ(c->FieldOrderMismatches(), 40);
  const auto events = telemetry_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].NumDocsCompared, 40);
}

TEST_F(FieldOrderComparer, FailuresFailTheCheckWithoutEventOrCount) {
  struct Case {
    const char* name;
    std::vector<D> src;  // in collection "c"
    std::vector<D> dst;
    std::vector<int32_t> ids;
    // The error's text, and the fixed error it must wrap (or null).
    std::string want;
    const base::Error* wraps = nullptr;
    bool fail_fetch_on_dst = false;
  };
  // A deletion is played by leaving a listed id out of one side's documents. Where every document
  // is gone, that side holds Doc(9) instead, whose _id is not in ids, so its collection exists but
  // the fetch finds nothing in it.
  const std::vector<Case> cases = {
      {.name = "pair equal including order",
       .src = {Doc(1)},
       .dst = {Doc(1)},
       .ids = {1},
       .want = "verifier indicated that document contents for _id: {\"$numberInt\":\"1\"} in "
               "namespace: %s.c were mismatched, but they are equal"},
      {.name = "document deleted from the destination",
       .src = {Doc(1), Doc(2)},
       .dst = {Doc(1, true)},
       .ids = {1, 2},
       .want = "could not find document with _id: {\"$numberInt\":\"2\"} in namespace: %s.c on "
               "the destination: " +
               errDstDeletePostComparison.Message(),
       .wraps = &errDstDeletePostComparison},
      {.name = "every document deleted from the destination",
       .src = {Doc(1)},
       .dst = {Doc(9)},
       .ids = {1},
       .want = "could not find any mismatched documents in namespace: %s.c on the destination but "
               "found some on the source: " +
               errDstDeletePostComparison.Message(),
       .wraps = &errDstDeletePostComparison},
      // The source pass compares the pair of 1 before the destination pass fails: nothing is
      // counted.
      {.name = "document deleted from the source",
       .src = {Doc(1)},
       .dst = {Doc(1, true), Doc(2)},
       .ids = {1, 2},
       .want = "could not find document with _id: {\"$numberInt\":\"2\"} in namespace: %s.c on "
               "the source: " +
               errSrcDeletePostComparison.Message(),
       .wraps = &errSrcDeletePostComparison},
      {.name = "every document deleted from the source",
       .src = {Doc(9)},
       .dst = {Doc(1)},
       .ids = {1},
       .want = "could not find any mismatched documents in namespace: %s.c on the source but "
               "found some on the destination: " +
               errSrcDeletePostComparison.Message(),
       .wraps = &errSrcDeletePostComparison},
      {.name = "fetch fails on the destination",
       .src = {Doc(1)},
       .dst = {Doc(1, true)},
       .ids = {1},
       .want = "failed to fetch documents for database: %s",
       .fail_fetch_on_dst = true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string db = DB("fail");
    src_->Insert(db, "c", tc.src);
    dst_->Insert(db, "c", tc.dst);
    // Armed only after the inserts and on the destination alone, so the source's fetch can still
    // succeed.
    if (tc.fail_fetch_on_dst) {
      // 2: BadValue, which is never retried.
      ASSERT_TRUE(fortest::FailCommand(dst_->cluster.port, {"aggregate"}, 1, 2));
    }
    auto c = NewComparer();
    for (int32_t id : tc.ids) c->AddMismatchedID(db, "c", KeyOf(id));
    // The cases share one set of log lines, so what earlier cases wrote is removed before the
    // check runs.
    lines_->Clear();
    base::Error err = Check(*c);
    ASSERT_TRUE(err);
    // Looks for the text anywhere in the message, since callers may wrap it with more context.
    EXPECT_NE(err.Message().find(base::Sprintf(tc.want, db)), std::string::npos) << err.Message();
    if (tc.wraps != nullptr) {
      // Checks that the fixed error itself is in the chain, which matching text alone would not
      // show.
      EXPECT_TRUE(base::Is(err, *tc.wraps)) << err.Message();
    }
    // A database whose comparison fails adds nothing to this count, even if some of its pairs were
    // compared first.
    EXPECT_EQ(c->DocumentsCompared(), 0);
    EXPECT_TRUE(lines_->WithMessage("Checked 0 documents for field-order mismatches.").empty());
    // The recorder is not cleared between cases, so an event sent by any earlier case would fail
    // this too.
    EXPECT_TRUE(telemetry_->Events().empty());
  }
}

TEST_F(FieldOrderComparer, RealDifferencesAreComparedButNotCountedAndATrackingFailureIsLogged) {
  const std::string db = DB("real");
  src_->Insert(db, "c", {Doc(1), Doc(2)});
  // Pair 1 has the same order but another value of a; pair 2 differs in both order and value.
  // Neither is purely a matter of order, so both count as compared and no more.
  dst_->Insert(db, "c", {Doc(1, false, 5), Doc(2, true, 6)});
  telemetry_->fail = true;
  auto c = NewComparer();
  c->AddMismatchedID(db, "c", KeyOf(1));
  c->AddMismatchedID(db, "c", KeyOf(2));
  // Succeeds although Track fails: a refused event must not turn a finished check into an error.
  ASSERT_FALSE(Check(*c));
  EXPECT_EQ(c->DocumentsCompared(), 2);
  EXPECT_EQ(c->FieldOrderMismatches(), 0);
  EXPECT_TRUE(
      lines_->WithMessage("Mismatches for document are purely based on field-order.").empty());
  ASSERT_EQ(telemetry_->Events().size(), 1u);
  const auto failed = lines_->WithMessage("Failed to send Field-Order Mismatches telemetry event.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("level", ""), "debug");
  // Searches the whole log line, so the test does not depend on which field holds the error.
  EXPECT_NE(failed[0].dump().find("endpoint refused the event"), std::string::npos);
}

TEST_F(FieldOrderComparer, TheEventReachesTheAnalyticsEndpoint) {
  const std::string db = DB("endpoint");
  src_->Insert(db, "c", {Doc(1), Doc(2), Doc(3)});
  // Pairs 1 and 2 differ only in order and pair 3 in the value of a, which gives the 3 compared
  // and 2 mismatched expected below.
  dst_->Insert(db, "c", {Doc(1, true), Doc(2, true), Doc(3, false, 9)});
  unsetenv("TANDRY_TELEMETRY_URL");
  AnalyticsEndpoint endpoint;
  auto client = std::make_shared<shared::telemetry::SegmentTelemetry>(
      "write-key", quarrogo::uuid::UUID::New(), fortest::TraceLogger(lines_),
      shared::telemetry::MigrationProperties{.TdID = "td"},
      shared::telemetry::SegmentTelemetry::Settings{.DefaultEndpoint = endpoint.URL()});
  ASSERT_FALSE(client->Connect());
  // Replaces the recording client for this test, and has to happen before NewComparer hands the
  // settings on.
  settings_.Telemetry = client;
  auto c = NewComparer();
  for (int32_t id : {1, 2, 3}) c->AddMismatchedID(db, "c", KeyOf(id));
  ASSERT_FALSE(Check(*c));
  // settings_ also holds the client, which therefore outlives the endpoint declared in this body.
  // Closing it here sends the queued event while the endpoint is still listening.
  ASSERT_FALSE(client->Close());  // sends what is queued
  const std::vector<nlohmann::json> messages = endpoint.WaitForMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["event"], "Field Order Document Mismatches");
  const nlohmann::json& props = messages[0]["properties"];
  EXPECT_EQ(props["num_docs_compared"], 3) << props.dump();
  EXPECT_EQ(props["num_docs_checked_with_mismatched_field_order"], 2) << props.dump();
  // This property comes from the client's migration properties, not from the event, so the message
  // has to combine both.
  EXPECT_EQ(props["td_id"], "td") << props.dump();
}

// Needs no cluster: the grouping is a static function over marshaled rows.
TEST(FieldOrderComparerRows, GroupingByCollectionAndKey) {
  auto raw = [](const D& d) { return *bson::Marshal(d); };
  const std::string field(kMismatchedDocCollField);
  struct Case {
    const char* name;
    std::vector<D> rows;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"no _id", {D{{"a", Value(1)}, {field, Value("c")}}}, "element not found"},
      {"no collection field", {D{{"_id", Value(1)}}}, "element not found"},
      {"collection field not a string",
       {D{{"_id", Value(1)}, {field, Value(int32_t{3})}}},
       "tandry_mismatched_doc_coll value is not of type string"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::vector<uint8_t>> rows;
    for (const D& d : tc.rows) rows.push_back(raw(d));
    auto got = Comparer::generateIDtoDocMapForDB(rows);
    ASSERT_FALSE(got);
    // Compares the whole message, so any context added around these errors would fail the test.
    EXPECT_EQ(got.error().Message(), tc.error);
  }

  // Two collections; the stored document keeps its order and the added field.
  const D first{{"_id", Value(int32_t{1})}, {"z", Value(1)}, {field, Value("c1")}};
  // Has the same _id as the first row but another collection. Keys are kept per collection, so
  // neither row may replace the other.
  const D second{{"_id", Value(int32_t{1})}, {field, Value("c2")}};
  auto got = Comparer::generateIDtoDocMapForDB({raw(first), raw(second)});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const auto& c1 = got->at("c1");
  ASSERT_EQ(c1.size(), 1u);
  // The key equals one built from the _id alone, so the row's other fields must not enter into it.
  EXPECT_EQ(c1.begin()->first, KeyOf(1));
  // A comparison of bytes, which also fails if fields were reordered or the added collection field
  // were removed.
  EXPECT_EQ(*bson::Marshal(c1.begin()->second), raw(first));
  EXPECT_EQ(got->at("c2").size(), 1u);
}

TEST(FieldOrderComparerIDs, AddedIDsKeepTheirOrderPerCollection) {
  // Empty clients are enough here, because filing IDs contacts no cluster.
  Comparer c(watcher::Client(), watcher::Client(), shared::logger::Logger(), IDMap{},
             vsettings::Default());
  // The ids are deliberately out of numeric order, so a map that sorted them would return 3 first
  // and fail below.
  for (int32_t id : {5, 3, 9}) c.AddMismatchedID("db", "c", KeyOf(id));
  c.AddMismatchedID("db", "d", KeyOf(1));
  c.AddMismatchedID("db", "d", hashcomp::Key());  // no _id: ignored
  const auto& ids = c.MismatchedIDs().at("db");
  ASSERT_EQ(ids.at("c").size(), 3u);
  EXPECT_EQ(ids.at("c")[0].Int32(), 5);
  EXPECT_EQ(ids.at("c")[1].Int32(), 3);
  EXPECT_EQ(ids.at("c")[2].Int32(), 9);
  EXPECT_EQ(ids.at("d").size(), 1u);
}

}  // namespace comparer_test
}  // namespace verifier::fieldorder
