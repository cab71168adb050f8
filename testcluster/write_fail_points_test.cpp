// The failCommand forms the sync's error handling is tested against: single documents of an
// insert failing, a command applied whose reply never comes, and a getMore whose plan is killed.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace write_fail_points_test {

// Each test gets its own server, log and client, so fail points and data do not carry over.
// Members are destroyed in reverse order: the client, then the server, and last the log that the
// server was given.
class WriteFailPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    o.repl_set = "rs";
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    client_.emplace(Connect());
  }

  // Opens a further connection beside client_. Tests that expect the server to hang up use one, so
  // client_ stays open for setting fail points and reading data back.
  RawClient Connect() {
    auto client = RawClient::Connect(server_->port());
    EXPECT_TRUE(client) << client.error().Message();
    return std::move(*client);
  }

  // Fails the test when no reply comes. An error the server reports is still a reply, and its code
  // is left for the caller to check.
  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // A mode of {times: 1} is used up by the next matching command, so set the fail point just
  // before the command it is meant for. The ASSERT leaves this helper, not the test that called
  // it.
  void FailPoint(Value mode, Value data) {
    Document r = Run("admin", D({{"configureFailPoint", S("failCommand")},
                                 {"mode", std::move(mode)},
                                 {"data", std::move(data)}}));
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
  }

  // Lists the _ids in the order returned, each followed by a space, as in "0 2 4 ". It reads the
  // first batch alone, which holds the few documents used here.
  std::string Ids(std::string_view coll) {
    Document r = Run("db", D({{"find", S(coll)}, {"projection", Obj({{"_id", I(1)}})}}));
    std::string out;
    for (const Value* d : r.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out += ToDebugString(*d->doc.Get("_id")) + " ";
    }
    return out;
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

Value Docs(int n) {
  std::vector<Value> docs;
  for (int i = 0; i < n; ++i) docs.push_back(Obj({{"_id", I(i)}}));
  return Arr(std::move(docs));
}

TEST_F(WriteFailPoints, ChosenDocumentsOfAnInsertFail) {
  struct Case {
    const char* name;
    Value which;  // failDocuments
    bool ordered;
    int64_t n;
    std::string errors;  // index:code of each write error
    std::string stored;
  };
  // Docs(5) has _ids 0 to 4. Unordered, positions 1 and 3 fail and the other three are stored.
  // Ordered, the insert stops at position 1, so one document is stored and position 3 reports no
  // error.
  const Case cases[] = {
      {"by position, unordered", Arr({Obj({{"index", I(1)}}), Obj({{"index", I(3)}})}), false, 3,
       "1:11000 3:11000 ", "0 2 4 "},
      {"by position, ordered", Arr({Obj({{"index", I(1)}}), Obj({{"index", I(3)}})}), true, 1,
       "1:11000 ", "0 "},
      {"by _id", Arr({Obj({{"_id", I(2)}})}), false, 4, "2:11000 ", "0 1 3 4 "},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string coll = "c" + std::to_string(k++);
    FailPoint(Obj({{"times", I(1)}}),
              Obj({{"failCommands", Arr({S("insert")})},
                   {"failDocuments", c.which},
                   {"errorCode", I(11000)},
                   {"errmsg", S("E11000 duplicate key error (injected)")}}));
    Document r =
        Run("db",
            D({{"insert", S(coll)}, {"documents", Docs(5)}, {"ordered", Value::Bool(c.ordered)}}));
    // Documents that fail are listed in writeErrors while the command itself still reports
    // success.
    EXPECT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
    EXPECT_EQ(r.Get("n")->num, c.n);
    std::string errors;
    for (const Value* e : r.Get("writeErrors")->Items()) {
      errors +=
          ToDebugString(*e->doc.Get("index")) + ":" + ToDebugString(*e->doc.Get("code")) + " ";
      EXPECT_EQ(e->doc.Get("errmsg")->str, "E11000 duplicate key error (injected)");
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(Ids(coll), c.stored);
  }
}

TEST_F(WriteFailPoints, ApplyThenCloseRunsTheCommandWithoutAReply) {
  FailPoint(Obj({{"times", I(1)}}), Obj({{"failCommands", Arr({S("insert")})},
                                         {"closeConnectionAfterCommand", Value::Bool(true)}}));
  RawClient victim = Connect();
  base::Result<Document> r = victim.Command("db", D({{"insert", S("c")}, {"documents", Docs(2)}}));
  EXPECT_FALSE(r);  // the connection closed instead of replying
  // Read through client_, the two documents prove that the insert ran before the connection
  // closed.
  EXPECT_EQ(Ids("c"), "0 1 ");
}

TEST_F(WriteFailPoints, ApplyThenCloseCommitsATransactionWithoutAReply) {
  // Sent as binary subtype 4, a UUID: 0x47 carries the version (4) and 0x89 the variant bits.
  uint8_t uuid[16] = {7, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  Value lsid = Obj({{"id", Value::Binary(4, uuid)}});
  RawClient victim = Connect();
  base::Result<Document> r = victim.Command("db", D({{"insert", S("t")},
                                                     {"documents", Docs(3)},
                                                     {"lsid", lsid},
                                                     {"txnNumber", Value::Int64(1)},
                                                     {"startTransaction", Value::Bool(true)},
                                                     {"autocommit", Value::Bool(false)}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Get("n")->num, 3) << ToDebugString(*r);
  // Set after the insert, and it names commitTransaction, so the commit is what loses its reply.
  // The commit must repeat the insert's lsid and txnNumber to mean the same transaction.
  FailPoint(Obj({{"times", I(1)}}), Obj({{"failCommands", Arr({S("commitTransaction")})},
                                         {"closeConnectionAfterCommand", Value::Bool(true)}}));
  r = victim.Command("admin", D({{"commitTransaction", I(1)},
                                 {"lsid", lsid},
                                 {"txnNumber", Value::Int64(1)},
                                 {"autocommit", Value::Bool(false)}}));
  EXPECT_FALSE(r);
  // A read outside the transaction sees these documents once the commit has taken effect, even
  // though victim got no answer.
  EXPECT_EQ(Ids("t"), "0 1 2 ");
}

TEST_F(WriteFailPoints, QueryPlanKilledOnGetMoreEndsTheCursor) {
  Run("db", D({{"insert", S("c")}, {"documents", Docs(5)}}));
  // Taking 2 of 5 documents leaves the cursor open; an id of 0 would mean it was already
  // exhausted.
  Document first = Run("db", D({{"find", S("c")}, {"batchSize", I(2)}}));
  int64_t id = first.Get("cursor")->doc.Get("id")->num;
  ASSERT_NE(id, 0);
  FailPoint(Obj({{"times", I(1)}}),
            Obj({{"failCommands", Arr({S("getMore")})}, {"errorCode", I(175)}}));
  Document more = Run("db", D({{"getMore", Value::Int64(id)}, {"collection", S("c")}}));
  EXPECT_EQ(more.Get("code")->num, 175) << ToDebugString(more);
  EXPECT_EQ(more.Get("codeName")->str, "QueryPlanKilled");
  // The first getMore used up the fail point, so this error is the server's own answer to an
  // unknown cursor id.
  more = Run("db", D({{"getMore", Value::Int64(id)}, {"collection", S("c")}}));
  EXPECT_EQ(more.Get("code")->num, 43) << ToDebugString(more);  // the cursor is gone
}

}  // namespace write_fail_points_test
}  // namespace testcluster
