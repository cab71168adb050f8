// Connect and Version against the in-process test cluster: the client's settings and the trace
// of its commands, a first ping that stops at once on an authentication failure and never shows a
// password, failures before any ping, and the server version of servers of several versions,
// with and without a version array.

#include "verifier/clientutil/connect.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "shared/logger/user_data.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::clientutil {
namespace connect_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
using fortest::LogLines;

// Settings whose retry budget leaves room for a second attempt (the first sleep is one second).
vcontext::Context ShortBudget() {
  vsettings::Settings s;
  s.RetryDurationLimit = std::chrono::seconds(3);
  return vcontext::Wrap(base::Context()).WithSettings(vsettings::New(s));
}

// Runs cmd and keeps only its error, so a true result means that the command failed; the reply is
// dropped.
base::Error RunOn(quarro::Client& client, std::string db, const bson::D& cmd) {
  return client.Database(std::move(db))
      .RunCommand(base::Context(), base::reflect::Value::OfConst(cmd))
      .Err();
}

// Gives each test a fresh line store and a trace logger writing to it. The order of the two fields
// matters: logger_ is initialized from lines_, and members are initialized in the order of
// declaration.
class ConnectTest : public ::testing::Test {
 protected:
  // The user-data switch is global, not part of the fixture, so a test that turns it on would
  // otherwise change what later tests log.
  void TearDown() override { shared::logger::SetCanLogUserDataForTest(false); }

  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  shared::logger::Logger logger_ = fortest::TraceLogger(lines_);
};

// Checks the options handed back by Connect, then the trace lines of real commands: the ping of
// Connect itself, and two commands that a fail point makes fail.
TEST_F(ConnectTest, SettingsAndCommandTrace) {
  auto started = fortest::Start();
  ASSERT_TRUE(started) << started.error().Message();
  // Without the switch the command text would be "{}", and the search for "ping" in it below would
  // fail.
  shared::logger::SetCanLogUserDataForTest(true);
  auto c = Connect(ShortBudget(), started->uri, logger_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->options->AppName.value_or(""), "Tandry embedded verifier");
  ASSERT_NE(c->options->ReadConcern, nullptr);
  EXPECT_EQ(c->options->ReadConcern->Level, "majority");
  EXPECT_EQ(c->options->ReadPreference->Mode(), quarro::readpref::PrimaryMode);
  ASSERT_NE(c->options->WriteConcern, nullptr);
  EXPECT_EQ(std::get<std::string>(c->options->WriteConcern->W), "majority");

  // Exactly one start means that the first ping succeeded and the loop made no second attempt.
  auto pings = lines_->ForCommand("Command started.", "ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["database"], "admin");
  EXPECT_NE(pings[0]["command"].get<std::string>().find("\"ping\""), std::string::npos);

  // A failing oplog note is traced when it starts and not when it fails; other failures are.
  ASSERT_TRUE(fortest::FailCommand(started->port, {"appendOplogNote", "find"}, 2, 2));
  // The fail point was set for two runs: the note uses up the first and the find the second, so
  // both calls must return an error.
  EXPECT_TRUE(
      RunOn(*c->client, "admin",
            bson::D{{"appendOplogNote", int32_t{1}}, {"data", bson::D{{"n", int32_t{1}}}}}));
  EXPECT_TRUE(RunOn(*c->client, "db", bson::D{{"find", "c"}}));
  // The started handler has no filter on the command name, so the note shows up here although its
  // failure is left out.
  EXPECT_EQ(lines_->ForCommand("Command started.", "appendOplogNote").size(), 1u);
  EXPECT_TRUE(lines_->ForCommand("Command failed.", "appendOplogNote").empty());
  auto failed = lines_->ForCommand("Command failed.", "find");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["isDriverLog"], true);
  EXPECT_TRUE(failed[0].contains("failure"));
  // Successes are not traced.
  EXPECT_TRUE(lines_->WithMessage("Command succeeded.").empty());
  (void)c->client->Disconnect(base::Context());
}

// Connects once with the right password and once with a wrong one, and counts the attempts and
// searches the log after each.
TEST_F(ConnectTest, AuthenticationFailureIsNotRetriedAndThePasswordStaysHidden) {
  tc::ClusterOptions o;
  o.server.auth = true;
  o.server.auth_options.users = {.scram_sha1_iterations = 4096, .scram_sha256_iterations = 4096};
  auto started = fortest::Start(0, "7.0.0", std::move(o));
  ASSERT_TRUE(started) << started.error().Message();
  // The user is created directly on the cluster object, before any client connects. Create returns
  // an error, so false is success.
  ASSERT_FALSE(started->cluster->data().auth->users().Create(
      {.db = "admin", .name = "ada", .password = "pencil"}));
  // The connection strings are put together by hand because started->uri carries no credentials.
  const std::string host = started->cluster->MemberAddresses()[0];
  const std::string query = "/?replicaSet=rs&serverSelectionTimeoutMS=5000";

  auto ok = Connect(ShortBudget(), "quarrodb://ada:pencil@" + host + query, logger_);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto tries = lines_->WithMessage("Trying operation.");
  ASSERT_EQ(tries.size(), 1u);
  const std::string description = tries[0]["operation"];
  // Only the password is gone from the description; the check below shows that the user name "ada"
  // stays readable.
  EXPECT_EQ(description.find("pencil"), std::string::npos) << description;
  EXPECT_TRUE(description.starts_with("Pinging deployment at quarrodb://ada:")) << description;
  EXPECT_TRUE(description.ends_with(" to establish initial connection.")) << description;
  EXPECT_EQ(lines_->All().find("pencil"), std::string::npos);
  (void)ok->client->Disconnect(base::Context());

  // Empties the store so that the attempt counted below belongs to the wrong password alone.
  lines_->Clear();
  auto bad = Connect(ShortBudget(), "quarrodb://ada:quill@" + host + query, logger_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("error pinging cluster after initial connection: "))
      << bad.error().Message();
  // The budget of three seconds has room for a second try after the one-second sleep, so a single
  // line shows that the error itself ended the loop and not the lack of time.
  EXPECT_EQ(lines_->WithMessage("Trying operation.").size(), 1u);
  EXPECT_EQ(lines_->All().find("quill"), std::string::npos);
}

// One string has an option value that is not a number, the other an unknown scheme. Creating and
// validating the options wrap their errors in the same words, so the test need not know which of
// the two refuses.
TEST_F(ConnectTest, OptionFailuresComeBeforeAnyPing) {
  const char* const uris[] = {"quarrodb://127.0.0.1:1/?maxPoolSize=x", "notascheme://x"};
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    lines_->Clear();
    auto c = Connect(ShortBudget(), uri, logger_);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Message().starts_with("failed to create new client options: "))
        << c.error().Message();
    // No attempt line means that the retry loop was never entered, so nothing has to listen at
    // these addresses.
    EXPECT_TRUE(lines_->WithMessage("Trying operation.").empty());
  }
}

// Starts one cluster per row and compares the parsed numbers; "5.0.12" must give 5 and 0, with the
// patch number ignored.
TEST(Version, FromBuildInformation) {
  struct Case {
    const char* version;
    bool version_array;
    int64_t major, minor;
  };
  // The last row turns the version array off, so 6 and 3 can only come from the text "6.3.2".
  const Case cases[] = {{"4.4.0", true, 4, 4},
                        {"5.0.12", true, 5, 0},
                        {"6.0.3", true, 6, 0},
                        {"7.0.1", true, 7, 0},
                        {"6.3.2", false, 6, 3}};
  auto lines = std::make_shared<LogLines>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.version_array ? "" : " without version array"));
    auto started = fortest::Start(0, c.version);
    ASSERT_TRUE(started) << started.error().Message();
    // The probe fact has to change before Version asks for the build information.
    if (!c.version_array) {
      ASSERT_TRUE(fortest::Raw(started->port, "admin",
                               tc::D({{"testClusterSetProbeFacts", tc::I(1)},
                                      {"versionArray", tc::Value::Bool(false)}})));
    }
    auto conn = Connect(ShortBudget(), started->uri, fortest::TraceLogger(lines));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto v = Version(ShortBudget(), fortest::TraceLogger(lines), *conn->client,
                     ShortBudget().Settings());
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Major(), c.major);
    EXPECT_EQ(v->Minor(), c.minor);
    EXPECT_FALSE(v->IsDisagg());
    (void)conn->client->Disconnect(base::Context());
  }
}

// Makes one buildInfo fail and checks the wrapping text and the name of the operation in the log.
TEST(Version, FailureIsWrapped) {
  auto started = fortest::Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto lines = std::make_shared<LogLines>();
  auto conn = Connect(ShortBudget(), started->uri, fortest::TraceLogger(lines));
  ASSERT_TRUE(conn) << conn.error().Message();
  // Set after Connect has finished, so that the single failure is left for Version.
  ASSERT_TRUE(fortest::FailCommand(started->port, {"buildInfo"}, 1, 2));
  auto v =
      Version(ShortBudget(), fortest::TraceLogger(lines), *conn->client, ShortBudget().Settings());
  // The fail point covers one run only, so a second attempt would have succeeded. The error
  // therefore also shows that the loop does not retry this code.
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with("error getting cluster version: "))
      << v.error().Message();
  // The store also holds the attempt line of the ping from Connect, which is why the last line is
  // the one examined.
  auto tries = lines->WithMessage("Trying operation.");
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries.back()["operation"], "getting build info");
  (void)conn->client->Disconnect(base::Context());
}

}  // namespace connect_test
}  // namespace verifier::clientutil
