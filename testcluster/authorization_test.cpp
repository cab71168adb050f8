// Role-based authorization over real connections: a user's built-in roles decide which guarded
// commands it may run (13 Unauthorized otherwise), root and connections without a user keep every
// right, and connectionStatus reports the privileges of the user's roles.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testcluster/auth/auth_server.h"
#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/commands/authorization.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace authorization_test {

// Tests of which commands a logged-in user may run. The fixture starts a server, As() creates a
// user in its state and logs in over a new connection, Run() sends a command there, and Code()
// turns the reply into a number to compare. The tests then check refusals role by role, the
// privileges reported for a user with two roles, and the listing of users through system.users.
constexpr int32_t kIterations = 4096;

// GoogleTest builds a new fixture for each test, so users never carry over; that is why two tests
// can both create "ops".
class Authorization : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.auth_options.users = {.scram_sha1_iterations = kIterations,
                            .scram_sha256_iterations = kIterations};
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  // A connection authenticated as a new user with the given roles.
  RawClient As(const std::string& name, std::vector<auth::Role> roles) {
    // Creates the user directly in the server's state, so no privileged connection is needed
    // first. The result converts to true on failure, hence EXPECT_FALSE.
    EXPECT_FALSE(server_->StateForTest().auth.users().Create(
        {.db = "admin", .name = name, .password = "pw", .roles = std::move(roles)}));
    auto c = RawClient::Connect(server_->port());
    EXPECT_TRUE(c);
    auth::ScramClientForTest scram{.hash = auth::Hash::kSha256, .user = name, .password = "pw"};
    // The first reply supplies two things the second step needs: the conversationId to continue
    // and the server's payload, from which Final() computes the client's proof.
    Document first = Run(*c, "admin", auth::SaslStartCommand(auth::kScramSha256, scram.First()));
    std::string server_final;
    Document last =
        Run(*c, "admin",
            auth::SaslContinueCommand(static_cast<int32_t>(first.Get("conversationId")->num),
                                      scram.Final(first.Get("payload")->str, &server_final)));
    // A failed login must show up here. A connection left without a user is refused nothing, so
    // later checks would no longer measure the roles.
    EXPECT_EQ(1, last.Get("ok")->dbl) << ToDebugString(Value::Doc(last));
    return std::move(*c);
  }
  static Document Run(RawClient& c, std::string_view db, Document cmd) {
    base::Result<Document> r = c.Command(db, std::move(cmd));
    // ASSERT_* needs a function returning void, so this records the failure and returns an empty
    // document. Code() reads that as 0, but the test has already failed.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  static int64_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c == nullptr ? 0 : c->num;
  }

  std::unique_ptr<Server> server_;
};

TEST_F(Authorization, RolesDecideTheGuardedCommands) {
  struct Case {
    std::string name;
    std::vector<auth::Role> roles;
    std::string db;
    std::string command;  // "dropDatabase", "insert" or "find"
    // 0 means that the reply carries no error code.
    int64_t want_code;
  };
  // Each role is a name and the database it is granted on, and that database matters: dbAdmin on
  // "other" cannot drop "app", while dbAdmin on "app" can. The rows share one server, but none
  // reads back data left by another.
  const std::vector<Case> cases = {
      {"readWriteAnyDatabase cannot drop a database",
       {{"readWriteAnyDatabase", "admin"}},
       "app",
       "dropDatabase",
       kUnauthorized},
      {"dbAdminAnyDatabase may", {{"dbAdminAnyDatabase", "admin"}}, "app", "dropDatabase", 0},
      {"dbAdmin of another database may not",
       {{"dbAdmin", "other"}},
       "app",
       "dropDatabase",
       kUnauthorized},
      {"dbAdmin of the database may", {{"dbAdmin", "app"}}, "app", "dropDatabase", 0},
      {"read cannot write", {{"read", "app"}}, "app", "insert", kUnauthorized},
      {"readWrite may", {{"readWrite", "app"}}, "app", "insert", 0},
      {"an any-database role counts only on admin",
       {{"readWriteAnyDatabase", "app"}},
       "app",
       "insert",
       kUnauthorized},
      {"root may do anything", {{"root", "admin"}}, "app", "dropDatabase", 0},
      {"unguarded commands need no action", {}, "app", "find", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives every row its own user, u0 to u8, because they are all created on the same
    // server.
    RawClient conn = As("u" + std::to_string(n++), c.roles);
    // A command name other than "insert" or "find" falls through to dropDatabase.
    Document cmd = c.command == "insert"
                       ? D({{"insert", S("c")}, {"documents", Arr({Obj({{"x", I(1)}})})}})
                   : c.command == "find" ? D({{"find", S("c")}})
                                         : D({{"dropDatabase", I(1)}});
    Document reply = Run(conn, c.db, std::move(cmd));
    EXPECT_EQ(c.want_code, Code(reply)) << ToDebugString(Value::Doc(reply));
    if (c.want_code == kUnauthorized) {
      // The expected text spells out "app", so a refused row has to use that database.
      EXPECT_EQ("not authorized on app to execute command { " + c.command + ": ... }",
                reply.Get("errmsg")->str);
    }
  }
  // Without a user nothing is refused.
  auto open = RawClient::Connect(server_->port());
  ASSERT_TRUE(open);
  EXPECT_EQ(0, Code(Run(*open, "app", D({{"dropDatabase", I(1)}}))));
}

TEST_F(Authorization, ConnectionStatusReportsTheRolesPrivileges) {
  RawClient conn = As("ops", {{"dbAdminAnyDatabase", "admin"}, {"read", "app"}});
  Document reply =
      Run(conn, "admin", D({{"connectionStatus", I(1)}, {"showPrivileges", Value::Bool(true)}}));
  std::vector<const Value*> privileges =
      reply.Get("authInfo")->doc.Get("authenticatedUserPrivileges")->Items();
  // Several privilege entries may concern the same kind of resource, so the flags are gathered
  // with |= and one fitting entry is enough.
  bool any_db_drop = false, app_find = false, cluster_list = false;
  for (const Value* p : privileges) {
    const Document& resource = p->doc.Get("resource")->doc;
    std::vector<std::string> actions;
    for (const Value* a : p->doc.Get("actions")->Items()) actions.push_back(a->str);
    auto has = [&](const char* a) {
      return std::find(actions.begin(), actions.end(), a) != actions.end();
    };
    // Cluster entries are picked out first, so that "db" is looked up only on entries without
    // "cluster".
    if (resource.Get("cluster") != nullptr) {
      cluster_list |= has("listDatabases");
    } else if (resource.Get("db")->str.empty()) {
      any_db_drop |= has("dropDatabase");
    } else if (resource.Get("db")->str == "app") {
      // Both conditions are tested on one entry: read on "app" must give find there without
      // insert.
      app_find |= has("find") && !has("insert");
    }
  }
  EXPECT_TRUE(any_db_drop);
  EXPECT_TRUE(app_find);
  EXPECT_TRUE(cluster_list);
  EXPECT_EQ("dropDatabase", RequiredAction("dropDatabase"));
  EXPECT_EQ("", RequiredAction("find"));
}

TEST_F(Authorization, SystemUsersListsTheUsersWithoutCredentials) {
  RawClient conn = As("ops", {{"root", "admin"}});
  // Only the new user matters here; the returned connection is dropped at once. With "ops" this
  // makes the two users counted below.
  As("reader", {{"read", "app"}});
  Document count = Run(conn, "admin", D({{"count", Value::String("system.users")}}));
  EXPECT_EQ(2, count.Get("n")->AsDouble()) << ToDebugString(count);
  // The same count through a pipeline: $count yields a single row whose n must agree with the
  // count command.
  Document agg =
      Run(conn, "admin",
          D({{"aggregate", Value::String("system.users")},
             {"pipeline", Value::Array({Value::Doc(D({{"$count", Value::String("n")}}))})},
             {"cursor", Value::Doc(Document())}}));
  std::vector<const Value*> rows = agg.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(1u, rows.size()) << ToDebugString(agg);
  EXPECT_EQ(2, rows[0]->doc.Get("n")->AsDouble());
  Document found = Run(conn, "admin",
                       D({{"find", Value::String("system.users")},
                          {"filter", Value::Doc(D({{"user", Value::String("reader")}}))}}));
  std::vector<const Value*> users = found.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(1u, users.size()) << ToDebugString(found);
  // The _id joins the user's database and name. As() creates users in admin, so it starts with
  // "admin" although the role is on "app".
  EXPECT_EQ("admin.reader", users[0]->doc.Get("_id")->str);
  EXPECT_EQ(nullptr, users[0]->doc.Get("credentials"));
  // Another database's system.users is an ordinary (here missing) collection.
  Document other = Run(conn, "app", D({{"count", Value::String("system.users")}}));
  EXPECT_EQ(0, other.Get("n")->AsDouble());
}

}  // namespace authorization_test
}  // namespace testcluster
