// quarro-testd's tools against in-process replica sets with access control, as the demo drives
// them: the client mode, data generation, the background workload and the comparison of two
// clusters (which must find one changed byte), and the deployment the demo asks for (version,
// FCV, the sync's privileges, write blocking refusing with 371).

#include "testcluster/tools.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/auth/auth_server.h"
#include "testcluster/cluster.h"
#include "testcluster/commands/workload.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/ext_json.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/quarro_testd_for_test.h"
#include "testcluster/query/id_range.h"
#include "testcluster/raw_client.h"
#include "testcluster/sharded_cluster.h"
#include "testcluster/storage/store.h"

namespace testcluster {
namespace tools_test {

using std::chrono::milliseconds;

// The comma and the equals sign are deliberate test data: this string travels through a password
// file, an environment variable and a "--user NAME:PASSWORD" flag, and must come out unchanged
// from each. It is also searched for in the tools' output, so it must stay distinctive enough not
// to turn up there by chance.
constexpr const char* kPassword = "s3cret-Pass,word=1";

// A one-member replica set at 8.0.5 with access control: ada is root, wes may read and write
// every database (and so is held back by write blocking).
class Deployment {
 public:
  // Starts the cluster first and then creates both users with the same password. A test that needs
  // two clusters with different logins passes its own password for one of them.
  explicit Deployment(const std::string& password = kPassword) {
    ClusterOptions o;
    o.repl_set = "rs0";
    o.members.resize(1);
    o.server.version = "8.0.5";
    o.server.auth = true;
    // SCRAM derives its keys with this many hash rounds, so the count sets what a login costs. The
    // tests log in once per tool run, often in polling loops, and a much larger count would slow
    // them noticeably.
    o.server.auth_options.users = {.scram_sha1_iterations = 4096, .scram_sha256_iterations = 4096};
    o.server.log = log_.log();
    auto c = Cluster::Start(o);
    EXPECT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    // The users go straight into the server's user store, so no login is needed to make the first
    // one. Create's result is true on failure, hence EXPECT_FALSE.
    auth::UserStore& users = cluster_->data().auth->users();
    EXPECT_FALSE(users.Create(
        {.db = "admin", .name = "ada", .password = password, .roles = {{"root", "admin"}}}));
    EXPECT_FALSE(users.Create({.db = "admin",
                               .name = "wes",
                               .password = password,
                               .roles = {{"readWriteAnyDatabase", "admin"}}}));
  }
  std::string address() const { return cluster_->MemberAddresses()[0]; }
  uint16_t port() const { return cluster_->member_port(0); }
  Cluster& cluster() { return *cluster_; }

 private:
  // Declared before cluster_ so that it is destroyed after it: the servers hold this log and may
  // still write to it while they shut down.
  CapturedLog log_;
  std::unique_ptr<Cluster> cluster_;
};

// What one tool run gave. The -1 is outside the tools' own results (0, 1 and 2), so a run that
// never set rc cannot pass for a finished one.
struct ToolRun {
  int rc = -1;
  std::string out, err;
};

// Runs the tools as main would, by their argument words, and hands back the return code and both
// texts. Client gives the raw result, for runs that may fail; Ok builds on it for commands that
// must succeed and parses the reply; Compare does the same job for two deployments.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One file per process: ctest runs the cases side by side.
    password_file_ = fmt::format("{}/tools_test_password_{}", ::testing::TempDir(), getpid());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it. The newline is not part of the password, since the tool takes
    // the first line alone.
    std::ofstream(password_file_) << kPassword << "\n";
  }
  void TearDown() override { std::remove(password_file_.c_str()); }

  // The client mode as ada (or another admin user) on the deployment.
  ToolRun Client(Deployment& d, std::string command, std::string user = "admin.ada",
                 std::vector<std::string> extra = {}) {
    // The two positional words come first, then the login, then the caller's extra flags. An empty
    // user leaves out both login flags, so the tool connects without authenticating, which is how
    // the tests reach the access control refusal.
    std::vector<std::string> args = {d.address(), std::move(command)};
    if (!user.empty()) args.insert(args.end(), {"--user", user, "--passwordFile", password_file_});
    args.insert(args.end(), extra.begin(), extra.end());
    ToolRun r;
    r.rc = RunClientTool(args, r.out, r.err);
    return r;
  }
  // The reply of a command that must succeed.
  Document Ok(Deployment& d, std::string command, std::string user = "admin.ada",
              bool canonical = false) {
    // The command is passed as a copy because the failure message below still prints it. The user
    // is not needed again and is moved.
    ToolRun r =
        Client(d, command, std::move(user),
               canonical ? std::vector<std::string>{"--canonical"} : std::vector<std::string>{});
    EXPECT_EQ(0, r.rc) << command << ": " << r.err;
    // In relaxed form an int64 prints as a plain number and is read back as an int32 if it fits.
    // Pass canonical when the test looks at types or encoded sizes; for comparing values the
    // relaxed reply is enough.
    base::Result<Document> reply = ParseExtendedJson(r.out);
    EXPECT_TRUE(reply) << r.out;
    return reply ? *reply : Document();
  }
  ToolRun Compare(Deployment& a, Deployment& b, std::vector<std::string> extra = {}) {
    // One user and one password file serve both clusters. A test whose clusters differ adds
    // --passwordFile2 through extra, which then applies to the second address.
    std::vector<std::string> args = {a.address(), b.address(),      "--user",
                                     "admin.ada", "--passwordFile", password_file_};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolRun r;
    r.rc = RunCompareTool(args, r.out, r.err);
    return r;
  }

  std::string password_file_;
};

TEST_F(ToolsTest, ClientSendsExtendedJsonAndPrintsTheReply) {
  Deployment d;
  // The database comes from "$db" here and from --db in the find below, so both ways of naming it
  // are covered. The field names without quotes are accepted by the tool's parser too.
  Document inserted = Ok(d,
                         R"({insert: "c", $db: "app", documents: [
                               {_id: 1, when: {"$date": "2024-05-01T10:00:00Z"},
                                n: {"$numberLong": "7"}, dec: {"$numberDecimal": "1.10"},
                                bin: {"$binary": {"base64": "AAE=", "subType": "00"}}}]})");
  EXPECT_EQ(1, inserted.Get("n")->num);
  // The filter's 7 is an int32 while the stored n is an int64, so the match also shows that the
  // server compares numbers by value across widths.
  ToolRun found = Client(d, R"({"find": "c", "filter": {"n": {"$gte": 7}}})", "admin.ada",
                         {"--db", "app", "--canonical"});
  ASSERT_EQ(0, found.rc) << found.err;
  // The reply must keep the field order and each type: _id stays an int32, n an int64, and the
  // decimal keeps its trailing zero. The date 2024-05-01T10:00:00Z is printed as milliseconds
  // since 1970, 1714557600 seconds times 1000.
  EXPECT_NE(std::string::npos,
            found.out.find(R"("firstBatch":[{"_id":{"$numberInt":"1"},"when":{"$date":)"
                           R"({"$numberLong":"1714557600000"}},"n":{"$numberLong":"7"},)"
                           R"("dec":{"$numberDecimal":"1.10"},)"
                           R"("bin":{"$binary":{"base64":"AAE=","subType":"00"}}}])"))
      << found.out;
  EXPECT_TRUE(found.err.empty()) << found.err;

  struct Failing {
    const char* name;
    std::string command;
    std::string user;
    int rc;
    const char* err;
  };
  // A return of 1 means that the server refused the command or the login; 2 means that the tool
  // rejected its own input. The write error case relies on the insert above: _id 1 is already in
  // app.c, so inserting it again is a duplicate key.
  const Failing cases[] = {
      {"a command error", R"({"noSuchCommand": 1})", "admin.ada", 1, "code 59"},
      {"a write error", R"({insert: "c", $db: "app", documents: [{_id: 1}]})", "admin.ada", 1,
       "writeErrors"},
      {"no user under access control", R"({"listDatabases": 1})", "", 1, "code 13"},
      {"an unknown user", R"({"ping": 1})", "admin.nobody", 1, "authentication failed"},
      {"malformed JSON", R"({"ping": )", "admin.ada", 2, "extended JSON"},
      {"an empty command", "{}", "admin.ada", 2, "empty document"},
  };
  for (const Failing& c : cases) {
    ToolRun r = Client(d, c.command, c.user);
    EXPECT_EQ(c.rc, r.rc) << c.name << ": " << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << c.name << ": " << r.err;
    // Checked for each case, the failed login included, since an error text is where a password
    // would most easily slip out.
    EXPECT_EQ(std::string::npos, r.err.find(kPassword)) << c.name;
  }
  ToolRun far;
  // The host is rejected while the arguments are read, which is why this returns 2, a usage error,
  // and not the 1 of a failed run. No connection to that address is tried.
  EXPECT_EQ(2, RunClientTool({"10.1.2.3:27017", R"({"ping": 1})"}, far.out, far.err));
  EXPECT_NE(std::string::npos, far.err.find("127.0.0.1 only")) << far.err;
  ToolRun unknown;
  EXPECT_EQ(2, RunClientTool({d.address(), "{}", "--password", "x"}, unknown.out, unknown.err));
}

// What the demo needs of the deployment: its version and FCV, the privileges the sync checks on
// both sides, and write blocking that holds back everyone without the bypass privilege.
TEST_F(ToolsTest, DeploymentServesWhatTheDemoChecks) {
  Deployment d;
  EXPECT_EQ("8.0.5", Ok(d, R"({"buildInfo": 1})").Get("version")->str);
  Document fcv = Ok(d, R"({"getParameter": 1, "featureCompatibilityVersion": 1})");
  EXPECT_EQ("8.0", fcv.Get("featureCompatibilityVersion")->doc.Get("version")->str);

  Document status = Ok(d, R"({"connectionStatus": 1, "showPrivileges": true})");
  std::vector<std::string> cluster_actions, any_db_actions;
  // Sorts the privileges by resource: one on the cluster goes to cluster_actions, and one whose db
  // and collection are both empty strings, meaning any ordinary database, goes to any_db_actions.
  // Others are skipped. Actions are appended, because several privileges may name the same
  // resource.
  for (const Value* p : status.Get("authInfo")->doc.Get("authenticatedUserPrivileges")->Items()) {
    const Document& resource = p->doc.Get("resource")->doc;
    const Value* db = resource.Get("db");
    const Value* coll = resource.Get("collection");
    std::vector<std::string>* into = nullptr;
    if (resource.Get("cluster") != nullptr) into = &cluster_actions;
    // Both fields must be present as well as empty. A cluster resource has neither, and the null
    // checks keep it from being read as one.
    if (db != nullptr && db->str.empty() && coll != nullptr && coll->str.empty()) {
      into = &any_db_actions;
    }
    if (into == nullptr) continue;
    for (const Value* a : p->doc.Get("actions")->Items()) into->push_back(a->str);
  }
  auto has = [](const std::vector<std::string>& v, const char* a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  for (const char* a : {"setUserWriteBlockMode", "bypassWriteBlockingMode"}) {
    EXPECT_TRUE(has(cluster_actions, a)) << a;
  }
  for (const char* a : {"changeStream", "enableSharding", "insert", "createCollection",
                        "bypassDocumentValidation"}) {
    EXPECT_TRUE(has(any_db_actions, a)) << a;
  }

  // The same kind of insert is tried three times: wes is refused while the block is on, ada gets
  // through, and wes succeeds once it is off. The last step shows that the block caused the
  // refusal, not a role that wes lacks.
  Ok(d, R"({"setUserWriteBlockMode": 1, "global": true})");
  ToolRun refused = Client(d, R"({insert: "c", $db: "app", documents: [{_id: 1}]})", "admin.wes");
  EXPECT_EQ(1, refused.rc);
  EXPECT_NE(std::string::npos, refused.err.find("code 371")) << refused.err;
  Ok(d, R"({insert: "c", $db: "app", documents: [{_id: 2}]})");  // root bypasses
  Ok(d, R"({"setUserWriteBlockMode": 1, "global": false})");
  Ok(d, R"({insert: "c", $db: "app", documents: [{_id: 3}]})", "admin.wes");
}

// A generated collection has its _id order made: a copy of it (what a transaction reads) shares
// the order rather than building one of its own at its first range read, and the order holds
// every generated document, the second command's too.
TEST_F(ToolsTest, GenerateLeavesTheIdOrderMadeForRangeReads) {
  Deployment d;
  Ok(d, R"({"testClusterGenerate": "c", "$db": "app", "count": 3000, "size": 200})");
  Ok(d, R"({"testClusterGenerate": "c", "$db": "app", "count": 500, "size": 200})");
  Store& store = d.cluster().data().store;
  // The servers are still running, so the collection is read under the store's mutex. The lock is
  // declared after the deployment and is therefore released before the deployment is torn down.
  base::MutexLock lock(store.mu);
  Collection* c = store.GetCollection("app", "c");
  ASSERT_NE(c, nullptr);
  Collection copy(*c, nullptr);
  // This must be read before the range read below, which could itself make an order for the copy.
  // The integer division counts full runs: if kRun were 1000, 3500 / 1000 would ask for at least 3
  // shared runs and let the unfilled last one be private.
  EXPECT_GE(copy.SharingForTest().shared_id_order_runs, size_t{3500 / IdOrder::kRun});
  // A default IdRange has no bounds, so the result must hold the documents of both commands, 3000
  // + 500.
  EXPECT_EQ(copy.RecordsInIdRange(IdRange{}).size(), 3500u);
}

TEST_F(ToolsTest, GenerateMakesDocumentsOfTheAskedSizeAndCountsOn) {
  Deployment d;
  Document first = Ok(d, R"({"testClusterGenerate": "c", "$db": "app", "count": 2500,
                             "size": 1024})");
  // _ids start at 0 in an empty collection, so 2500 documents end at 2499. The second command goes
  // on at 2500, and its 10 documents bring the count to 2510.
  EXPECT_EQ(2500, first.Get("inserted")->num);
  EXPECT_EQ(0, first.Get("firstId")->num);
  EXPECT_EQ(2499, first.Get("lastId")->num);
  Document second =
      Ok(d, R"({"testClusterGenerate": "c", "$db": "app", "count": 10, "size": 400})");
  EXPECT_EQ(2500, second.Get("firstId")->num);
  EXPECT_EQ(2510, Ok(d, R"({"count": "c", "$db": "app"})").Get("n")->num);

  // Read in canonical form, so that the int64 fields stay int64.
  Document sized = Ok(d,
                      R"({"find": "c", "$db": "app", "filter": {"_id": {"$in": [0, 2499, 2500]}},
                          "sort": {"_id": 1}})",
                      "admin.ada", true);
  std::vector<const Value*> docs = sized.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(3u, docs.size());
  // The asked size is that of the whole encoded BSON document, not of its padding. The three
  // documents are the first and last of the first command and the first of the second. An int64
  // read back as an int32 would take 4 bytes instead of 8 and make these sums too small.
  EXPECT_EQ(1024u, EncodeDocument(docs[0]->doc).size());
  EXPECT_EQ(1024u, EncodeDocument(docs[1]->doc).size());
  EXPECT_EQ(400u, EncodeDocument(docs[2]->doc).size());
  // Smaller than the fixed fields: no pad, never a failure.
  EXPECT_EQ(0u, GeneratedDocument(5, 1, 9).Get("pad")->str.size());

  struct Bad {
    const char* command;
    const char* err;
  };
  // These commands are well-formed Extended JSON, so the tool sends them and the server refuses
  // them. That is why they return 1, where malformed input returns 2.
  for (const Bad& b : {
           Bad{R"({"testClusterGenerate": "c", "$db": "app"})", "needs a count"},
           Bad{R"({"testClusterGenerate": "c", "$db": "app", "count": -1})", "count must be"},
           Bad{R"({"testClusterGenerate": "c", "$db": "app", "count": 1, "size": 0})",
               "size must be"},
           Bad{R"({"testClusterGenerate": "c", "$db": "app", "count": 1, "other": 0})", "other"},
       }) {
    ToolRun r = Client(d, b.command);
    EXPECT_EQ(1, r.rc) << b.command;
    EXPECT_NE(std::string::npos, r.err.find(b.err)) << b.command << ": " << r.err;
  }
}

// Equal seeds must give equal bytes on separate deployments, so that two clusters can be filled
// alike without copying. The comparison tool is the judge: it reads both sides byte for byte.
TEST_F(ToolsTest, GenerateWithASeedMakesTheSameBytesOnEveryDeployment) {
  Deployment a;
  Deployment b;
  constexpr const char* kSeeded =
      R"({"testClusterGenerate": "c", "$db": "app", "count": 1500, "size": 700, "seed": 42})";
  Ok(a, kSeeded);
  Ok(b, kSeeded);
  // Across a batch boundary (1000 documents) too.
  ToolRun equal = Compare(a, b);
  EXPECT_EQ(0, equal.rc) << equal.out << equal.err;
  EXPECT_EQ("verified: 1 collections, 1500 documents equal\n", equal.out);
  Document first = Ok(a, R"({"find": "c", "$db": "app", "filter": {"_id": 3}})", "admin.ada", true);
  std::vector<const Value*> docs = first.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(1u, docs.size());
  // With a seed, document 3 has 3 in t, a value that follows from its number. One taken from the
  // clock would differ between the two deployments.
  EXPECT_EQ(3, docs[0]->doc.Get("t")->num);

  // Another seed, or none, gives other documents.
  for (const char* other : {
           R"({"testClusterGenerate": "d", "$db": "app", "count": 5, "size": 700, "seed": 43})",
           R"({"testClusterGenerate": "d", "$db": "app", "count": 5, "size": 700})",
       }) {
    // A new pair for each variant, so that the collection c filled above plays no part. Count and
    // size are the same on both sides and the seed alone varies; the difference must show as early
    // as _id 0.
    Deployment x;
    Deployment y;
    Ok(x, R"({"testClusterGenerate": "d", "$db": "app", "count": 5, "size": 700, "seed": 42})");
    Ok(y, other);
    ToolRun differs = Compare(x, y);
    EXPECT_EQ(1, differs.rc) << other << ": " << differs.out;
    EXPECT_NE(std::string::npos, differs.out.find("app.d: _id 0 differs")) << differs.out;
  }
  ToolRun bad = Client(a, R"({"testClusterGenerate": "c", "$db": "app", "count": 1, "seed": "x"})");
  EXPECT_EQ(1, bad.rc);
}

// A counter from a status reply, or -1 if the field is missing. As -1 is below the thresholds, a
// polling loop can start from an empty Document, and a check that errors is 0 fails if the server
// stopped reporting the field.
int64_t Field(const Document& d, std::string_view key) {
  const Value* v = d.Get(key);
  return v == nullptr ? -1 : v->num;
}

TEST_F(ToolsTest, WorkloadWritesAtItsRateUntilStopped) {
  Deployment d;
  Ok(d, R"({"testClusterGenerate": "a", "$db": "app", "count": 200, "size": 200})");
  Ok(d, R"({"create": "capped", "$db": "app", "capped": true, "size": 1000000})");
  Ok(d, R"({"testClusterGenerate": "capped", "$db": "app", "count": 50, "size": 200})");
  // Must equal the "rate" in the start command below, as the limit on the total is computed from
  // it.
  constexpr double kRate = 400;
  // Taken before the start command is sent, and the end time after the stop has returned. The
  // measured time is thus at least the time the workload ran, and the rate check cannot fail
  // because of the round trips.
  auto started = std::chrono::steady_clock::now();
  Document start = Ok(d, R"({"testClusterWorkload": "start", "namespaces": ["app.a", "app.capped"],
                             "rate": 400, "size": 200})");
  EXPECT_TRUE(start.Get("running")->num);
  // A server runs one workload at a time: a second start is refused and leaves the running one as
  // it is.
  ToolRun twice = Client(d, R"({"testClusterWorkload": "start", "namespaces": ["app.a"]})");
  EXPECT_EQ(1, twice.rc);
  EXPECT_NE(std::string::npos, twice.err.find("already running")) << twice.err;

  Document status;
  // Polls until each kind of write has been seen 20 times. The limit of 200 rounds of 50 ms gives
  // a slow machine at least 10 seconds, while a fast one leaves the loop early.
  for (int i = 0; i < 200; ++i) {
    status = Ok(d, R"({"testClusterWorkload": "status"})");
    if (Field(status, "inserts") >= 20 && Field(status, "updates") >= 20 &&
        Field(status, "deletes") >= 20) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The stop reply carries the final counters. The last status is not enough, since writes go on
  // between it and the stop.
  Document stopped = Ok(d, R"({"testClusterWorkload": "stop"})");
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(stopped.Get("running")->num);
  int64_t inserts = Field(stopped, "inserts");
  int64_t total = inserts + Field(stopped, "updates") + Field(stopped, "deletes");
  EXPECT_GE(Field(stopped, "updates"), 20) << ToExtendedJson(stopped);
  EXPECT_GE(Field(stopped, "deletes"), 20) << ToExtendedJson(stopped);
  // Capped collections take the updates (a document keeps its size) and deletes do not fail.
  EXPECT_EQ(0, Field(stopped, "errors")) << ToExtendedJson(stopped);
  // The pace never runs ahead of the rate (one write may start at once).
  EXPECT_LE(static_cast<double>(total), kRate * seconds + 1) << seconds;
  // Nothing is written once stopped.
  int64_t count = Field(Ok(d, R"({"count": "a", "$db": "app"})"), "n");
  // At 400 writes a second, a workload that was still running would make about 40 in this pause,
  // enough to move the count.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(count, Field(Ok(d, R"({"count": "a", "$db": "app"})"), "n"));

  // Inserts alone: each one lands, continuing the _ids past the largest.
  Document before = Ok(d, R"({"find": "a", "$db": "app", "sort": {"_id": -1}, "limit": 1})");
  // The largest _id is read after the first workload has stopped, because its inserts have raised
  // it and its deletes may have removed documents near the top.
  int64_t top = before.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("_id")->num;
  // Turning updates and deletes off makes the result exact: nothing removes a document, so the
  // count and the largest _id must both grow by precisely the number of inserts reported.
  Ok(d, R"({"testClusterWorkload": "start", "namespaces": ["app.a"], "rate": 200, "update": 0,
            "delete": 0})");
  // Emptied so that the inserts counter of the first workload cannot end the loop below before the
  // second has written anything.
  status = Document();
  for (int i = 0; i < 200 && Field(status, "inserts") < 10; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    status = Ok(d, R"({"testClusterWorkload": "status"})");
  }
  int64_t added = Field(Ok(d, R"({"testClusterWorkload": "stop"})"), "inserts");
  EXPECT_GE(added, 10);
  EXPECT_EQ(count + added, Field(Ok(d, R"({"count": "a", "$db": "app"})"), "n"));
  Document after = Ok(d, R"({"find": "a", "$db": "app", "sort": {"_id": -1}, "limit": 1})");
  const Document& last = after.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc;
  // No _id may be skipped or used twice: if the largest was 260 and 12 inserts were reported, the
  // last document has _id 272, and its seq says the same.
  EXPECT_EQ(top + added, last.Get("_id")->num);
  EXPECT_EQ(top + added, last.Get("seq")->num);

  struct Bad {
    const char* command;
    const char* err;
  };
  // The workload is stopped at this point, so the bad start commands fail on their own arguments
  // and not with "already running". The last case shows that the command is accepted on the admin
  // database alone.
  for (const Bad& b : {
           Bad{R"({"testClusterWorkload": "start"})", "needs namespaces"},
           Bad{R"({"testClusterWorkload": "start", "namespaces": ["nodot"]})", "no \"db.coll\""},
           Bad{R"({"testClusterWorkload": "start", "namespaces": ["app.a"], "rate": 0})",
               "rate must be"},
           Bad{R"({"testClusterWorkload": "start", "namespaces": ["app.a"], "insert": 0,
                   "update": 0, "delete": 0})",
               "all 0"},
           Bad{R"({"testClusterWorkload": "pause"})", "takes \"start\""},
           Bad{R"({"testClusterWorkload": "status", "$db": "app"})", "admin database"},
       }) {
    ToolRun r = Client(d, b.command);
    EXPECT_EQ(1, r.rc) << b.command;
    EXPECT_NE(std::string::npos, r.err.find(b.err)) << b.command << ": " << r.err;
  }
}

// Replaces and transactions beside the other writes, and the DDL mix on dyn<N> collections of
// the named databases only: each kind runs without an error on a replica set.
TEST_F(ToolsTest, WorkloadRunsReplacesTransactionsAndDDLOnItsOwnDatabases) {
  Deployment d;
  Ok(d, R"({"testClusterGenerate": "a", "$db": "app", "count": 50, "size": 200})");
  // app.b is named here although nothing has created it, so the workload also has to cope with a
  // collection that is not there yet.
  Ok(d, R"({"testClusterWorkload": "start", "namespaces": ["app.a", "app.b"], "rate": 400,
            "replace": 1, "transaction": 1, "size": 200,
            "ddl": {"rate": 40, "databases": ["dyn0", "dyn1"]}})");
  Document status;
  // At 40 DDL operations a second, the 60 waited for take about 1.5 seconds. The 600 rounds of 50
  // ms allow at least 30 seconds before the checks below fail.
  for (int i = 0; i < 600; ++i) {
    status = Ok(d, R"({"testClusterWorkload": "status"})");
    if (Field(status, "replaces") >= 20 && Field(status, "transactions") >= 20 &&
        Field(status, "ddl") >= 60) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  Document stopped = Ok(d, R"({"testClusterWorkload": "stop"})");
  EXPECT_GE(Field(stopped, "replaces"), 20) << ToExtendedJson(stopped);
  EXPECT_GE(Field(stopped, "transactions"), 20) << ToExtendedJson(stopped);
  EXPECT_GE(Field(stopped, "ddl"), 60) << ToExtendedJson(stopped);
  EXPECT_EQ(0, Field(stopped, "errors")) << ToExtendedJson(stopped);
  // The DDL touched only dyn<N> collections of dyn0 and dyn1.
  Document dbs = Ok(d, R"({"listDatabases": 1, "nameOnly": true})");
  for (const Value* db : dbs.Get("databases")->Items()) {
    const std::string& name = db->doc.Get("name")->str;
    // Other databases are passed over, because app holds the workload's ordinary collections,
    // whose names need not start with "dyn".
    if (name != "dyn0" && name != "dyn1") continue;
    Document colls =
        Ok(d, fmt::format(R"({{"listCollections": 1, "$db": "{}", "nameOnly": true}})", name));
    for (const Value* c : colls.Get("cursor")->doc.Get("firstBatch")->Items()) {
      EXPECT_TRUE(c->doc.Get("name")->str.starts_with("dyn")) << c->doc.Get("name")->str;
    }
  }
  // One case each for missing databases, a rate of 0 and an unknown field. The error must name the
  // path "testClusterWorkload.ddl", so that the user can tell the nested rate from the outer one.
  for (const char* bad : {
           R"({"testClusterWorkload": "start", "namespaces": ["app.a"], "ddl": {"rate": 1}})",
           R"({"testClusterWorkload": "start", "namespaces": ["app.a"],
               "ddl": {"rate": 0, "databases": ["dyn0"]}})",
           R"({"testClusterWorkload": "start", "namespaces": ["app.a"],
               "ddl": {"rate": 1, "databases": ["dyn0"], "when": 1}})",
       }) {
    ToolRun r = Client(d, bad);
    EXPECT_EQ(1, r.rc) << bad;
    EXPECT_NE(std::string::npos, r.err.find("testClusterWorkload.ddl")) << bad << ": " << r.err;
  }
}

// The workload writes as the user who started it: write blocking holds back a user without the
// bypass privilege, and the failures show in its status.
TEST_F(ToolsTest, WorkloadRunsAsItsUserAndStopsWithTheServer) {
  Deployment d;
  Ok(d, R"({"testClusterGenerate": "a", "$db": "app", "count": 10, "size": 400})");
  Ok(d, R"({"setUserWriteBlockMode": 1, "global": true})");
  // Started by wes but polled by ada. Starting is allowed under the block, since it is the writes
  // that are refused, and those carry the identity of wes. Were they made with the server's own
  // rights, inserts would rise and errors stay at 0.
  Ok(d, R"({"testClusterWorkload": "start", "namespaces": ["app.a"], "rate": 1000})", "admin.wes");
  Document status;
  for (int i = 0; i < 200 && Field(status, "errors") < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    status = Ok(d, R"({"testClusterWorkload": "status"})");
  }
  EXPECT_GE(Field(status, "errors"), 5);
  EXPECT_EQ(0, Field(status, "inserts"));
  EXPECT_NE(std::string::npos, status.Get("lastError")->str.find("User writes blocked"))
      << ToExtendedJson(status);
  // Stopping the deployment ends the running workload (no hang, no write after the stop).
  d.cluster().Stop();
}

// Two deployments made equal, then each kind of difference made on the second.
TEST_F(ToolsTest, CompareFindsEveryKindOfDifference) {
  // Gives a deployment one of each thing the comparison reads: a capped collection, a unique and a
  // TTL index, a view, a second database and the given documents. The document in other.c has a
  // fixed _id, as one made by the server would differ between the two sides.
  auto fill = [this](Deployment& d, const std::vector<std::string>& docs) {
    Ok(d, R"({"create": "capped", "$db": "app", "capped": true, "size": 65536})");
    Ok(d, R"({"createIndexes": "c", "$db": "app", "indexes": [
                {"key": {"name": 1}, "name": "name_1", "unique": true},
                {"key": {"t": 1}, "name": "t_1", "expireAfterSeconds": 3600}]})");
    Ok(d, R"({"create": "v", "$db": "app", "viewOn": "c", "pipeline": [{"$match": {"v": 0}}]})");
    Ok(d, R"({"insert": "c", "$db": "other", "documents": [{"_id": "x"}]})");
    std::string all;
    for (const std::string& doc : docs) all += (all.empty() ? "" : ",") + doc;
    Ok(d, fmt::format(R"({{"insert": "c", "$db": "app", "documents": [{}]}})", all));
  };
  // The generated documents of one deployment, copied as Extended JSON (canonical, so the types
  // stay) to the other.
  Deployment source;
  // Generated without a seed, so running the command on both sides would not give equal documents.
  // They are made once here and then inserted into each deployment as text.
  Ok(source, R"({"testClusterGenerate": "c", "$db": "app", "count": 300, "size": 300})");
  // A batchSize above the 300 documents brings the whole collection in the first batch, so no
  // further batches need to be fetched.
  ToolRun all = Client(source, R"({"find": "c", "$db": "app", "batchSize": 1000})", "admin.ada",
                       {"--canonical"});
  ASSERT_EQ(0, all.rc) << all.err;
  base::Result<Document> reply = ParseExtendedJson(all.out);
  ASSERT_TRUE(reply);
  std::vector<std::string> docs;
  for (const Value* v : reply->Get("cursor")->doc.Get("firstBatch")->Items()) {
    docs.push_back(ToExtendedJson(*v, true));
  }
  ASSERT_EQ(300u, docs.size());

  struct Case {
    const char* name;
    std::string change;  // a command run on B, as ada
    const char* want;
  };
  // Each change touches one thing, and the text wanted names it. The width case writes an int32 0
  // over a stored 0 of another width: a comparison by value would miss it, while the encoded bytes
  // differ. _id 299 is the last of the 300 documents, so its loss tests the end of the scan.
  const Case cases[] = {
      {"one changed byte", R"({"update": "c", "$db": "app", "updates": [
                                {"q": {"_id": 7}, "u": {"$set": {"name": "doc-x"}}}]})",
       "app.c: _id 7 differs"},
      {"a number of another width, equal by value", R"({"update": "c", "$db": "app", "updates": [
                                {"q": {"_id": 9}, "u": {"$set": {"v": 0}}}]})",
       "app.c: _id 9 differs"},
      {"a missing document", R"({"delete": "c", "$db": "app", "deletes": [
                                {"q": {"_id": 299}, "limit": 1}]})",
       "app.c: _id 299 is only on A"},
      {"an extra index", R"({"createIndexes": "c", "$db": "app", "indexes": [
                                {"key": {"n": -1}, "name": "n_-1"}]})",
       "index app.c.n_-1 is only on B"},
      {"an index's TTL", R"({"collMod": "c", "$db": "app", "index": {"name": "t_1",
                                "expireAfterSeconds": 60}})",
       "app.c: index t_1 differs"},
      {"collection options",
       R"({"collMod": "c", "$db": "app", "validator": {"n": {"$exists": true}}})",
       "app.c: options differ"},
      {"a view's pipeline", R"({"collMod": "v", "$db": "app", "viewOn": "c", "pipeline": []})",
       "app.v: options differ"},
      {"an extra collection", R"({"create": "extra", "$db": "app"})",
       "collection app.extra is only on B"},
      {"an extra database", R"({"insert": "c", "$db": "more", "documents": [{}]})",
       "database more is only on B"},
  };
  for (const Case& c : cases) {
    // Both sides are new for each case, so changes do not pile up. They are compared once before
    // the change as well, which proves that the difference found afterwards comes from that change
    // alone.
    Deployment a, b;
    fill(a, docs);
    fill(b, docs);
    ToolRun equal = Compare(a, b);
    ASSERT_EQ(0, equal.rc) << c.name << ": " << equal.out << equal.err;
    // c, capped, the view and other.c; every generated document and other.c's one.
    EXPECT_EQ("verified: 4 collections, 301 documents equal\n", equal.out) << c.name;

    Ok(b, c.change);
    ToolRun found = Compare(a, b);
    EXPECT_EQ(1, found.rc) << c.name << ": " << found.out << found.err;
    EXPECT_NE(std::string::npos, found.out.find("difference: " + std::string(c.want)))
        << c.name << ": " << found.out;
    EXPECT_EQ(std::string::npos, found.out.find("verified")) << c.name;
  }
}

// Through routers the comparison reads each collection's sharding: a key or uniqueness that B
// lost, and B's documents that its chunks do not place (twice over, or on a shard holding no
// chunk for them) are differences; B may shard what A does not.
TEST_F(ToolsTest, CompareChecksShardingAndChunkPlacementThroughRouters) {
  // A sharded cluster with a client on its router. The members are destroyed in reverse order: the
  // connection first, then the cluster, then the log it writes to. The router client is optional
  // because it can connect only once the cluster runs.
  struct Sharded {
    CapturedLog log;
    std::unique_ptr<ShardedCluster> cluster;
    std::optional<RawClient> router;
    explicit Sharded() {
      ShardedClusterOptions o;
      o.server.log = log.log();
      auto c = ShardedCluster::Start(std::move(o));
      EXPECT_TRUE(c) << c.error().Message();
      cluster = std::move(*c);
      auto r = RawClient::Connect(cluster->router_port(0));
      EXPECT_TRUE(r);
      router.emplace(std::move(*r));
    }
    // An ASSERT here leaves this function only, not the test. The callers at the end wrap Fill and
    // change in ASSERT_NO_FATAL_FAILURE, which turns such a failure into the end of the test.
    void Run(RawClient& c, std::string_view db, std::string_view json) {
      base::Result<Document> cmd = ParseExtendedJson(json);
      ASSERT_TRUE(cmd) << json;
      base::Result<Document> r = c.Command(db, std::move(*cmd));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(1.0, r->Get("ok")->AsDouble()) << json << ": " << ToExtendedJson(*r);
    }
    void Run(std::string_view db, std::string_view json) { Run(*router, db, json); }
    // db.c on {a: 1} in two chunks, a < 5 on shard0 and the rest on shard1; or, unsharded, with
    // the same index.
    void Fill(bool shard) {
      // The primary shard is fixed so that the collection starts on shard0 and the layout made
      // below is the same in each run.
      Run("admin", R"({"enableSharding": "db", "primaryShard": "shard0"})");
      if (shard) {
        Run("admin", R"({"shardCollection": "db.c", "key": {"a": 1}})");
      } else {
        // Sharding a collection on {a: 1} needs an index on that key. Making the same one by hand
        // here leaves the sharding as the only thing in which the two kinds of fill differ.
        Run("db", R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})");
      }
      std::string docs;
      for (int i = 0; i < 10; ++i)
        docs += fmt::format("{}{{\"_id\": {}, \"a\": {}}}", i ? "," : "", i, i);
      Run("db", fmt::format(R"({{"insert": "c", "documents": [{}]}})", docs));
      if (!shard) return;
      // The split at 5 makes one chunk for a below 5 and one from 5 up. The find on a: 7 picks the
      // upper chunk, so the documents 5 to 9 move to shard1. The cases below rely on _id 7 being
      // there.
      Run("admin", R"({"split": "db.c", "middle": {"a": 5}})");
      Run("admin", R"({"moveChunk": "db.c", "find": {"a": 7}, "to": "shard1"})");
    }
    // Connects to the shard's member itself and not through the router. A write sent this way is
    // stored on that shard whatever the chunks say, which is how the cases put documents in the
    // wrong place.
    RawClient Direct(size_t shard) {
      auto c = RawClient::Connect(cluster->shard(shard).member_port(0));
      EXPECT_TRUE(c);
      return std::move(*c);
    }
  };
  struct Case {
    const char* name;
    bool a_sharded;
    bool b_sharded;
    std::function<void(Sharded&)> change;  // on B, after the fill
    const char* want;                      // empty: equal
  };
  // _id 7 belongs on shard1. Inserting it on shard0 as well makes a second copy; deleting it from
  // shard1 first leaves one copy on a shard without a chunk for it. The unique case edits the
  // sharding metadata in config.collections and leaves the documents alone.
  const Case cases[] = {
      {"equal", true, true, nullptr, ""},
      {"B shards what A does not", false, true, nullptr, ""},
      {"not sharded on B", true, false, nullptr, "db.c: sharded on A by"},
      {"a unique key on B", true, true,
       [](Sharded& b) {
         b.Run("config", R"({"update": "collections", "updates": [{"q": {"_id": "db.c"},
                                 "u": {"$set": {"unique": true}}}]})");
       },
       "on B by {\"a\":1} (unique true)"},
      {"a document on two shards", true, true,
       [](Sharded& b) {
         RawClient shard0 = b.Direct(0);
         b.Run(shard0, "db", R"({"insert": "c", "documents": [{"_id": 7, "a": 7}]})");
       },
       "db.c: _id 7 is on B's shards"},
      {"a document outside its shard's chunks", true, true,
       [](Sharded& b) {
         RawClient shard0 = b.Direct(0), shard1 = b.Direct(1);
         b.Run(shard1, "db", R"({"delete": "c", "deletes": [{"q": {"_id": 7}, "limit": 1}]})");
         b.Run(shard0, "db", R"({"insert": "c", "documents": [{"_id": 7, "a": 7}]})");
       },
       "db.c: _id 7 on B's shard shard0 (key {\"a\":7}) lies in no chunk of that shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sharded a, b;
    ASSERT_NO_FATAL_FAILURE(a.Fill(c.a_sharded));
    ASSERT_NO_FATAL_FAILURE(b.Fill(c.b_sharded));
    // The cases without a change hold a null function, which tests as false here.
    if (c.change) ASSERT_NO_FATAL_FAILURE(c.change(b));
    base::Result<CompareResult> r = CompareClusters(*a.router, *b.router, CompareOptions());
    ASSERT_TRUE(r) << r.error().Message();
    std::string found;
    for (const std::string& d : r->differences) found += d + "\n";
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r->differences.empty()) << found;
      // Each document counts once, however the shards divide them, so 10 is right for sharded and
      // unsharded sides alike.
      EXPECT_EQ(10, r->documents);
    } else {
      EXPECT_NE(std::string::npos, found.find(c.want)) << found;
    }
  }
}

// Option values are compared with their types, and each difference is named by its path.
TEST_F(ToolsTest, CompareReportsOptionValuesWithTheirTypes) {
  struct Case {
    const char* name;
    std::string a, b;  // the options of a create of app.c on each side
    const char* want;  // the difference's text; "" when the two are equal
  };
  // Three cases set the limits of strictness: a different field order inside a value is a
  // difference, because order is part of a BSON document, but the order of the options themselves
  // is not. The width of a capped size does not count either, since both servers list it the same
  // way.
  const Case cases[] = {
      {"an int32 and an int64 of one value", R"("validator": {"n": {"$gt": 1}})",
       R"("validator": {"n": {"$gt": {"$numberLong": "1"}}})",
       "app.c: options differ: validator.n.$gt: int32 1 on A, int64 1 on B"},
      {"an option on one side", R"("validator": {"n": 1})",
       R"("validator": {"n": 1}, "validationAction": "warn")",
       "app.c: options differ: validationAction: only on B (string \"warn\")"},
      {"fields in another order inside a value", R"("validator": {"a": 1, "b": 1})",
       R"("validator": {"b": 1, "a": 1})",
       "app.c: options differ: validator: fields in another order"},
      {"options in another order", R"("validator": {"n": 1}, "validationLevel": "moderate")",
       R"("validationLevel": "moderate", "validator": {"n": 1})", ""},
      {"a capped size of another width lists the same", R"("capped": true, "size": 4194304)",
       R"("capped": true, "size": {"$numberLong": "4194304"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment a, b;
    // The doubled braces are format's way of writing one brace. The options in c.a are an
    // argument, not part of the format string, so their braces are written singly in the table.
    Ok(a, fmt::format(R"({{"create": "c", "$db": "app", {}}})", c.a));
    Ok(b, fmt::format(R"({{"create": "c", "$db": "app", {}}})", c.b));
    ToolRun r = Compare(a, b);
    if (std::string_view(c.want).empty()) {
      EXPECT_EQ(0, r.rc) << r.out << r.err;
      EXPECT_EQ("verified: 1 collections, 0 documents equal\n", r.out);
      continue;
    }
    EXPECT_EQ(1, r.rc) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("difference: " + std::string(c.want))) << r.out;
  }
}

TEST_F(ToolsTest, CompareLeavesOutSystemAndNamedDatabasesAndStopsAtTheLimit) {
  Deployment a, b;
  // The first database is left out because of its name, the second because of the flag. As the
  // first deployment is empty, a failure of either rule would show as a difference.
  Ok(b, R"({"insert": "meta", "$db": "__qdb_internal_sync", "documents": [{}]})");
  Ok(b, R"({"insert": "c", "$db": "scratch", "documents": [{}]})");
  ToolRun excluded = Compare(a, b, {"--excludeDb", "scratch"});
  EXPECT_EQ(0, excluded.rc) << excluded.out << excluded.err;
  EXPECT_EQ("verified: 0 collections, 0 documents equal\n", excluded.out);
  for (int i = 0; i < 5; ++i) {
    Ok(b, fmt::format(R"({{"insert": "c{}", "$db": "scratch2", "documents": [{{}}]}})", i));
  }
  // Gives both sides the database scratch2. Without it the whole database would be reported as one
  // difference; now c1 to c4 are four separate ones, and scratch, no longer excluded, is another.
  // That is more than the limit of 2, so the comparison has to stop early.
  Ok(a, R"({"insert": "c0", "$db": "scratch2", "documents": [{}]})");
  ToolRun limited = Compare(a, b, {"--maxDifferences", "2"});
  EXPECT_EQ(1, limited.rc);
  EXPECT_NE(std::string::npos, limited.out.find("2 difference(s) shown (the comparison stopped"))
      << limited.out;
  ToolRun usage;
  EXPECT_EQ(2, RunCompareTool({a.address()}, usage.out, usage.err));
  EXPECT_NE(std::string::npos, usage.err.find("usage: quarro-testd compare"));
}

TEST_F(ToolsTest, CompareLogsInToEachClusterWithItsOwnPassword) {
  Deployment a, b("another password");
  std::string second = ::testing::TempDir() + fmt::format("/tools_test_password2_{}", getpid());
  std::ofstream(second) << "another password\n";
  // Without --passwordFile2 the first password is used for both clusters, and the second refuses
  // it. The message must say "cluster B", or the user could not tell which login to mend.
  ToolRun wrong = Compare(a, b);
  EXPECT_EQ(1, wrong.rc);
  EXPECT_NE(std::string::npos, wrong.err.find("cluster B: authentication failed")) << wrong.err;
  ToolRun right = Compare(a, b, {"--passwordFile2", second});
  EXPECT_EQ(0, right.rc) << right.out << right.err;
  // TearDown removes only the fixture's own file, so this one is removed here.
  std::remove(second.c_str());
}

#ifdef QUARRO_TESTD_PATH
// Runs the binary with args; stdout and stderr kept apart. The password reaches it only through
// the environment.
ToolRun RunBinary(std::vector<std::string> args) {
  int out[2], err[2];
  EXPECT_EQ(0, pipe(out));
  EXPECT_EQ(0, pipe(err));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The child's standard streams are copies by now, so the original pipe ends can go. A read end
    // left open would serve no purpose in the child.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    setenv("QUARRO_TESTD_PASSWORD", kPassword, 1);
    std::vector<char*> argv = {const_cast<char*>("quarro-testd")};
    // The pointers lead into args, which lives until execv replaces the process. The list must end
    // in a null pointer, as execv has no count to go by.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QUARRO_TESTD_PATH, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be written twice. 127 is the shell's usual
    // code for a command that could not be run.
    _exit(127);
  }
  // The parent has to give up its copies of the write ends: read reports the end of a pipe only
  // when no writer is left, and drain would otherwise wait forever.
  close(out[1]);
  close(err[1]);
  ToolRun r;
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
    close(fd);
  };
  // Both pipes are read at the same time. Read one after the other, a child that filled the second
  // pipe would block on its write while the parent waited for the first to end.
  std::thread e(drain, err[0], &r.err);
  drain(out[0], &r.out);
  e.join();
  int status = 0;
  // Waits only after both pipes have ended. Waiting first could hang, with the child stuck on a
  // full pipe that nobody reads. A child ended by a signal has no exit status and is reported as
  // -1.
  waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(ToolsTest, TheBinaryRunsTheToolModes) {
  Deployment a, b;
  std::string address = a.address();
  ToolRun generated =
      RunBinary({"client", address, R"({"testClusterGenerate": "c", "$db": "app", "count": 100})",
                 "--user", "admin.ada"});
  EXPECT_EQ(0, generated.rc) << generated.err;
  EXPECT_NE(std::string::npos, generated.out.find(R"("inserted":100)")) << generated.out;
  // The password is in the environment here too, but without --user the tool does not log in, so
  // the server refuses the command as unauthorized.
  ToolRun refused = RunBinary({"client", address, R"({"dropDatabase": 1, "$db": "app"})"});
  EXPECT_EQ(1, refused.rc);
  EXPECT_NE(std::string::npos, refused.err.find("code 13")) << refused.err;
  // Comparing a cluster with itself must come out equal. The next run takes an empty second
  // cluster, where the one database is reported as a whole and not document by document.
  ToolRun same = RunBinary({"compare", address, address, "--user", "admin.ada"});
  EXPECT_EQ(0, same.rc) << same.out << same.err;
  EXPECT_EQ("verified: 1 collections, 100 documents equal\n", same.out);
  ToolRun other = RunBinary({"compare", address, b.address(), "--user", "admin.ada"});
  EXPECT_EQ(1, other.rc);
  EXPECT_NE(std::string::npos, other.out.find("database app is only on A")) << other.out;
  for (const ToolRun* r : {&generated, &refused, &same, &other}) {
    EXPECT_EQ(std::string::npos, (r->out + r->err).find(kPassword));
  }
}

// The deployment the demo starts, from the binary's own flags: version 8.0.5, two users, one of
// them without the write-blocking bypass.
TEST_F(ToolsTest, TheBinaryStartsTheDemoDeployment) {
  std::string ada = std::string("admin.ada:") + kPassword;
  std::string wes = std::string("admin.wes:") + kPassword;
  // Only wes is given roles by flag. ada has none listed and must still be able to set the write
  // block and to write through it, which the checks below show.
  QuarroTestdChild child =
      StartQuarroTestd(QUARRO_TESTD_PATH,
                       {"--replSet", "rs0", "--members", "2", "--version", "8.0.5", "--auth",
                        "--user", ada, "--user", wes, "--userRoles",
                        "admin.wes=readWriteAnyDatabase@admin", "--scramSha256Iterations", "4096"});
  base::Result<Document> ready = ParseExtendedJson(child.ready_line);
  ASSERT_TRUE(ready) << child.ready_line;
  std::string address = ready->Get("address")->str;
  // Runs the client tool inside the test process against the server in the child process, so the
  // binary is tested as a server here and not as a tool.
  auto run = [&](const std::string& user, const char* command) {
    ToolRun r;
    r.rc = RunClientTool({address, command, "--user", user, "--passwordFile", password_file_},
                         r.out, r.err);
    return r;
  };
  ToolRun fcv = run("admin.ada", R"({"getParameter": 1, "featureCompatibilityVersion": 1})");
  EXPECT_NE(std::string::npos, fcv.out.find(R"("featureCompatibilityVersion":{"version":"8.0"})"))
      << fcv.out << fcv.err;
  EXPECT_EQ(0, run("admin.ada", R"({"setUserWriteBlockMode": 1, "global": true})").rc);
  ToolRun refused = run("admin.wes", R"({"insert": "c", "$db": "app", "documents": [{}]})");
  EXPECT_EQ(1, refused.rc);
  EXPECT_NE(std::string::npos, refused.err.find("code 371")) << refused.err;
  EXPECT_EQ(0, run("admin.ada", R"({"insert": "c", "$db": "app", "documents": [{}]})").rc);
  EXPECT_EQ(0, StopQuarroTestd(child.pid));

  // The flag is refused at startup, so the process ends by itself. RunBinary depends on that: it
  // reads until the output closes, and a server that stayed up would keep it waiting.
  ToolRun unknown = RunBinary({"--auth", "--userRoles", "admin.nobody=read@app"});
  EXPECT_EQ(2, unknown.rc);
  EXPECT_NE(std::string::npos, unknown.err.find("which no --user makes")) << unknown.err;
}
#endif

}  // namespace tools_test
}  // namespace testcluster
