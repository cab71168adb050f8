// Sessions, retryable writes, transactions and snapshot reads over a real socket.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace session_test {

Value Lsid(uint8_t tag) {
  uint8_t id[16] = {tag, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  return Obj({{"id", Value::Binary(4, id)}});
}

Value L(int64_t v) { return Value::Int64(v); }

int32_t Code(const Document& r) {
  const Value* c = r.Get("code");
  return c != nullptr ? static_cast<int32_t>(c->num) : 0;
}

std::string LabelsOf(const Document& r) {
  const Value* l = r.Get("errorLabels");
  return l != nullptr ? ToDebugString(*l) : "";
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.repl_set = "rs0";
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->StateForTest().data->sessions.SetClockForTest([this] { return now_ms_.load(); });
    auto c = RawClient::Connect(server_->port());
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }

  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd), reply_timeout_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  Document Run(Document cmd) { return Run("db", std::move(cmd)); }

  // The documents of db.c, in natural order, read outside any session.
  std::string All() {
    Document r = Run(D({{"find", S("c")}}));
    return ToDebugString(*r.Get("cursor")->doc.Get("firstBatch"));
  }

  // A command of transaction n on session tag: the first one starts it.
  Document InTxn(uint8_t tag, int64_t n, Document cmd, bool start = false,
                 std::string_view db = "db") {
    cmd.Append("lsid", Lsid(tag)).Append("txnNumber", L(n));
    if (start) cmd.Append("startTransaction", Value::Bool(true));
    cmd.Append("autocommit", Value::Bool(false));
    return Run(db, std::move(cmd));
  }
  Document Commit(uint8_t tag, int64_t n) {
    return InTxn(tag, n, D({{"commitTransaction", I(1)}}), false, "admin");
  }
  Document Abort(uint8_t tag, int64_t n) {
    return InTxn(tag, n, D({{"abortTransaction", I(1)}}), false, "admin");
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
  std::atomic<int64_t> now_ms_{1'000'000'000};
  // How long Run waits for a reply before the test fails.
  std::chrono::milliseconds reply_timeout_ = std::chrono::seconds(10);
};

Document Insert(Value doc) { return D({{"insert", S("c")}, {"documents", Arr({std::move(doc)})}}); }

Document Retryable(Document cmd, uint8_t tag, int64_t n) {
  cmd.Append("lsid", Lsid(tag)).Append("txnNumber", L(n));
  return cmd;
}

TEST_F(SessionTest, RetriedWriteAfterALostReplyIsAnsweredFromTheFirstReply) {
  ASSERT_EQ(Run("admin", D({{"configureFailPoint", S("onPrimaryTransactionalWrite")},
                            {"mode", Obj({{"times", I(1)}})},
                            {"data", Obj({{"closeConnection", Value::Bool(true)}})}}))
                .Get("ok")
                ->dbl,
            1);
  Document insert = Retryable(Insert(Obj({{"x", I(1)}})), 1, 1);
  EXPECT_FALSE(client_->Command("db", insert));  // applied, then the connection dropped
  auto again = RawClient::Connect(server_->port());
  ASSERT_TRUE(again);
  client_.emplace(std::move(*again));
  Document r = Run(insert);
  EXPECT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
  Document found = Run(D({{"find", S("c")}, {"projection", Obj({{"_id", I(0)}})}}));
  EXPECT_EQ(ToDebugString(*found.Get("cursor")->doc.Get("firstBatch")), "[ { x: 1 } ]");

  // Each retryable write kind runs once per transaction number.
  Document update = Retryable(
      D({{"update", S("c")},
         {"updates", Arr({Obj({{"q", Obj({})}, {"u", Obj({{"$inc", Obj({{"x", I(1)}})}})}})})}}),
      1, 2);
  EXPECT_EQ(Run(update).Get("nModified")->num, 1);
  EXPECT_EQ(Run(update).Get("nModified")->num, 1);
  found = Run(D({{"find", S("c")}, {"projection", Obj({{"_id", I(0)}})}}));
  EXPECT_EQ(ToDebugString(*found.Get("cursor")->doc.Get("firstBatch")), "[ { x: 2 } ]");
  Document del = Retryable(
      D({{"delete", S("c")}, {"deletes", Arr({Obj({{"q", Obj({})}, {"limit", I(1)}})})}}), 1, 3);
  EXPECT_EQ(Run(del).Get("n")->num, 1);
  Run(Insert(Obj({{"y", I(1)}})));
  EXPECT_EQ(Run(del).Get("n")->num, 1);  // the stored answer; the new document stays
  EXPECT_NE(All(), "[]");

  // An older number is refused; the newest one is still answered.
  r = Run(Retryable(Insert(Obj({})), 1, 2));
  EXPECT_EQ(Code(r), 225) << ToDebugString(r);
  EXPECT_EQ(r.Get("codeName")->str, "TransactionTooOld");
  EXPECT_EQ(Run(del).Get("n")->num, 1);
}

TEST_F(SessionTest, SessionsEndAndExpire) {
  Document insert = Retryable(Insert(Obj({{"x", I(1)}})), 7, 1);
  auto count = [&] {
    Document r = Run(D({{"count", S("c")}}));
    return r.Get("n")->num;
  };
  Run(insert);
  Run(insert);
  EXPECT_EQ(count(), 1);
  ASSERT_EQ(Run("admin", D({{"endSessions", Arr({Lsid(7)})}})).Get("ok")->dbl, 1);
  Run(insert);  // a new session: the write runs again
  EXPECT_EQ(count(), 2);

  now_ms_ += 29 * 60 * 1000;  // within logicalSessionTimeoutMinutes (30)
  Run(insert);
  EXPECT_EQ(count(), 2);
  now_ms_ += 30 * 60 * 1000 + 1;  // past it: the session is forgotten
  Run(insert);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(server_->StateForTest().data->sessions.CountForTest(), 1u);

  struct Case {
    const char* name;
    Document cmd;
    int32_t code;
  };
  const Case cases[] = {
      {"lsid id not a UUID", D({{"find", S("c")}, {"lsid", Obj({{"id", I(1)}})}}), 14},
      {"lsid without id", D({{"find", S("c")}, {"lsid", Obj({})}}), 40414},
      {"txnNumber a string",
       D({{"insert", S("c")},
          {"documents", Arr({Obj({})})},
          {"lsid", Lsid(1)},
          {"txnNumber", S("1")}}),
       14},
      {"txnNumber negative", Retryable(Insert(Obj({})), 1, -1), 2},
      {"txnNumber without lsid",
       D({{"insert", S("c")}, {"documents", Arr({Obj({})})}, {"txnNumber", L(1)}}), 72},
      {"txnNumber on a read", Retryable(D({{"find", S("c")}}), 1, 1), 50768},
      {"autocommit true",
       D({{"find", S("c")},
          {"lsid", Lsid(1)},
          {"txnNumber", L(1)},
          {"autocommit", Value::Bool(true)}}),
       72},
  };
  for (const Case& c : cases) {
    Document r = Run(c.cmd);
    EXPECT_EQ(Code(r), c.code) << c.name << ": " << ToDebugString(r);
  }
  EXPECT_EQ(count(), 3);
}

// Each session is forgotten a timeout after its own last use, whichever sessions were used
// since, and a retried write on a forgotten session runs again.
TEST_F(SessionTest, SessionsExpireEachAfterItsOwnLastUse) {
  constexpr int64_t kMinute = 60 * 1000;
  auto count = [&] { return Run(D({{"count", S("c")}})).Get("n")->num; };
  Document early = Retryable(Insert(Obj({{"s", I(1)}})), 1, 1);
  Document late = Retryable(Insert(Obj({{"s", I(2)}})), 2, 1);
  Run(early);
  now_ms_ += 20 * kMinute;
  Run(late);
  now_ms_ += 11 * kMinute;  // 31 minutes after the early one, 11 after the late one
  Run(late);
  EXPECT_EQ(count(), 2) << "the late session answers from its first reply";
  Run(early);
  EXPECT_EQ(count(), 3) << "the early session was forgotten: its write ran again";
  now_ms_ += 29 * kMinute;
  Run(late);
  EXPECT_EQ(count(), 3) << "a use keeps a session";
  now_ms_ += 31 * kMinute;
  Run(late);
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(server_->StateForTest().data->sessions.CountForTest(), 1u);
}

// The catalog keeps its sessions apart by key: a use of any session after the timeout forgets
// every session that passed it, wherever it is kept, and only those.
TEST_F(SessionTest, AUseForgetsEveryExpiredSession) {
  constexpr int64_t kMinute = 60 * 1000;
  constexpr int kSessions = 40;
  auto count = [&] { return Run(D({{"count", S("c")}})).Get("n")->num; };
  auto write = [](int tag) { return Retryable(Insert(Obj({{"s", I(tag)}})), tag, 1); };
  for (int tag = 1; tag <= kSessions; ++tag) Run(write(tag));
  now_ms_ += 20 * kMinute;
  for (int tag = 1; tag <= kSessions; tag += 2) Run(write(tag));  // the odd ones' stored replies
  EXPECT_EQ(count(), kSessions);
  now_ms_ += 11 * kMinute;  // past the timeout for the even sessions only
  Run(write(1));
  EXPECT_EQ(server_->StateForTest().data->sessions.CountForTest(), size_t{kSessions / 2});
  for (int tag = 1; tag <= kSessions; ++tag) Run(write(tag));
  EXPECT_EQ(count(), kSessions + kSessions / 2) << "each even session's write ran again";
}

TEST_F(SessionTest, Transactions) {
  // Commit: the transaction sees its own writes, others see them only at commit.
  Document r = InTxn(1, 1, Insert(Obj({{"_id", I(1)}, {"a", I(0)}})), true);
  EXPECT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
  EXPECT_EQ(All(), "[]");
  r = InTxn(1, 1, D({{"find", S("c")}}));
  EXPECT_EQ(ToDebugString(*r.Get("cursor")->doc.Get("firstBatch")), "[ { _id: 1, a: 0 } ]");
  EXPECT_EQ(Commit(1, 1).Get("ok")->dbl, 1);
  EXPECT_EQ(All(), "[ { _id: 1, a: 0 } ]");
  EXPECT_EQ(Commit(1, 1).Get("ok")->dbl, 1);  // a repeated commit succeeds
  EXPECT_EQ(Code(Abort(1, 1)), 256);
  EXPECT_EQ(Code(InTxn(1, 1, D({{"find", S("c")}}))), 256);

  // Abort: nothing is applied; the transaction is gone.
  InTxn(1, 2, Insert(Obj({{"_id", I(2)}})), true);
  EXPECT_EQ(Abort(1, 2).Get("ok")->dbl, 1);
  EXPECT_EQ(All(), "[ { _id: 1, a: 0 } ]");
  r = Commit(1, 2);
  EXPECT_EQ(Code(r), 251) << ToDebugString(r);
  EXPECT_EQ(LabelsOf(r), "[ \"TransientTransactionError\" ]");

  // Snapshot isolation, then a conflict with a writer that changed the document since.
  r = InTxn(1, 3, D({{"find", S("c")}}), true);
  Run(D({{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", Obj({{"$set", Obj({{"a", I(5)}})}})}})})}}));
  r = InTxn(1, 3, D({{"find", S("c")}}));
  EXPECT_EQ(ToDebugString(*r.Get("cursor")->doc.Get("firstBatch")), "[ { _id: 1, a: 0 } ]");
  r = InTxn(
      1, 3,
      D({{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", Obj({{"$set", Obj({{"a", I(9)}})}})}})})}}));
  EXPECT_EQ(Code(r), 112) << ToDebugString(r);
  EXPECT_EQ(LabelsOf(r), "[ \"TransientTransactionError\" ]");
  EXPECT_EQ(Code(Commit(1, 3)), 251);
  EXPECT_EQ(All(), "[ { _id: 1, a: 5 } ]");

  // Two transactions writing one document: the second one conflicts.
  Document set_a =
      D({{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", Obj({{"$set", Obj({{"a", I(6)}})}})}})})}});
  EXPECT_EQ(InTxn(1, 4, set_a, true).Get("nModified")->num, 1);
  EXPECT_EQ(Code(InTxn(2, 1, set_a, true)), 112);
  EXPECT_EQ(Commit(1, 4).Get("ok")->dbl, 1);
  EXPECT_EQ(All(), "[ { _id: 1, a: 6 } ]");

  // Past transactionLifetimeLimitSeconds the transaction is aborted.
  InTxn(1, 5, Insert(Obj({{"_id", I(3)}})), true);
  now_ms_ += 61 * 1000;
  r = Commit(1, 5);
  EXPECT_EQ(Code(r), 251) << ToDebugString(r);
  EXPECT_EQ(All(), "[ { _id: 1, a: 6 } ]");

  // What a transaction refuses.
  InTxn(1, 6, D({{"find", S("c")}}), true);
  struct Case {
    const char* name;
    Document reply;
    int32_t code;
  };
  const Case cases[] = {
      {"readConcern after the first command",
       InTxn(1, 6, D({{"find", S("c")}, {"readConcern", Obj({{"level", S("snapshot")}})}})), 72},
      {"starting the same number again", InTxn(1, 6, D({{"find", S("c")}}), true), 117},
      {"an older number", InTxn(1, 5, D({{"find", S("c")}})), 225},
      {"a newer number without startTransaction", InTxn(1, 7, D({{"find", S("c")}})), 251},
      {"a command not allowed", InTxn(1, 6, D({{"count", S("c")}})), 263},
      {"commit outside a session", Run("admin", D({{"commitTransaction", I(1)}})), 72},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Code(c.reply), c.code) << c.name << ": " << ToDebugString(c.reply);
  EXPECT_EQ(Commit(1, 6).Get("ok")->dbl, 1);

  // A failed statement aborts its transaction.
  r = InTxn(1, 8, Insert(Obj({{"_id", I(1)}})), true);
  ASSERT_NE(r.Get("writeErrors"), nullptr);
  EXPECT_EQ(Code(Commit(1, 8)), 251);
}

// The shape of a copier's transactions: update commands of thousands of upserts ($set beside an
// $inc that creates its field) and a multi-statement delete, about 13 MiB in all, committed at
// once; a transaction on other documents commits beside it.
TEST_F(SessionTest, LargeTransactionsOfManyStatements) {
  // Each update command carries 6.5 MiB of statements: about a second of work in a sanitized
  // build, and several times that on a loaded machine, past the usual ten seconds.
  reply_timeout_ = std::chrono::minutes(2);
  const std::string pad(1000, 'x');
  constexpr int kPerCommand = 6500;
  for (int part = 0; part < 2; ++part) {
    std::vector<Value> updates;
    for (int i = 0; i < kPerCommand; ++i) {
      int id = part * kPerCommand + i;
      updates.push_back(
          Obj({{"q", Obj({{"_id", I(id)}})},
               {"u", Obj({{"$set", Obj({{"pad", S(pad)}})}, {"$inc", Obj({{"n", I(1)}})}})},
               {"upsert", Value::Bool(true)}}));
    }
    Document r =
        InTxn(1, 1, D({{"update", S("c")}, {"updates", Arr(std::move(updates))}}), part == 0);
    ASSERT_EQ(r.Get("n")->num, kPerCommand) << ToDebugString(*r.Get("ok"));
    ASSERT_EQ(r.Get("upserted")->Items().size(), static_cast<size_t>(kPerCommand));
  }
  std::vector<Value> deletes;
  for (int id = 0; id < 100; ++id) {
    deletes.push_back(Obj({{"q", Obj({{"_id", I(id)}})}, {"limit", I(1)}}));
  }
  Document r = InTxn(1, 1, D({{"delete", S("c")}, {"deletes", Arr(std::move(deletes))}}));
  EXPECT_EQ(r.Get("n")->num, 100) << ToDebugString(r);
  // Another session's transaction on documents of its own commits too.
  r = InTxn(2, 1, Insert(Obj({{"_id", S("other")}})), true);
  EXPECT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
  EXPECT_EQ(Commit(2, 1).Get("ok")->dbl, 1);
  EXPECT_EQ(Run(D({{"count", S("c")}})).Get("n")->num, 1);
  r = Commit(1, 1);
  ASSERT_EQ(r.Get("ok")->dbl, 1) << ToDebugString(r);
  EXPECT_EQ(Run(D({{"count", S("c")}})).Get("n")->num, 2 * kPerCommand - 100 + 1);
  r = Run(D({{"find", S("c")}, {"filter", Obj({{"_id", I(12999)}})}}));
  const Document& doc = r.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc;
  EXPECT_EQ(doc.Get("n")->num, 1);
  EXPECT_EQ(doc.Get("pad")->str.size(), pad.size());
}

// Transactions over a collection of many records (many record runs and _id chunks, which each
// transaction shares with the store until one side writes): each reads the state at its start
// while writes outside it and other transactions commit, a write to a document changed since
// conflicts, and an abort leaves nothing behind.
TEST_F(SessionTest, TransactionsOverManyRecordsReadTheirStart) {
  constexpr int kDocs = 2000;
  std::vector<Value> docs;
  for (int i = 0; i < kDocs; ++i) docs.push_back(Obj({{"_id", I(i)}, {"a", I(0)}}));
  ASSERT_EQ(Run(D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}})).Get("n")->num, kDocs);
  auto range = [](int from, int to) {
    return Obj({{"_id", Obj({{"$gte", I(from)}, {"$lt", I(to)}})}});
  };
  auto set_a = [](Value filter, int a) {
    return D({{"update", S("c")},
              {"updates", Arr({Obj({{"q", std::move(filter)},
                                    {"u", Obj({{"$set", Obj({{"a", I(a)}})}})},
                                    {"multi", Value::Bool(true)}})})}});
  };
  // The a of _id id as transaction n of session tag reads it (the first read starts it), -1 when
  // missing; outside any transaction for tag 0.
  auto a_of = [&](uint8_t tag, int64_t n, int id, bool start = false) -> int64_t {
    Document find = D({{"find", S("c")}, {"filter", Obj({{"_id", I(id)}})}});
    Document r = tag == 0 ? Run(std::move(find)) : InTxn(tag, n, std::move(find), start);
    const Value* cursor = r.Get("cursor");
    if (cursor == nullptr) return -2;
    const std::vector<const Value*> batch = cursor->doc.Get("firstBatch")->Items();
    return batch.empty() ? -1 : static_cast<int64_t>(batch[0]->doc.Get("a")->num);
  };

  ASSERT_EQ(a_of(1, 1, 0, true), 0);
  EXPECT_EQ(Run(set_a(range(0, 1000), 1)).Get("nModified")->num, 1000);
  Run(D(
      {{"delete", S("c")}, {"deletes", Arr({Obj({{"q", range(1500, 1510)}, {"limit", I(0)}})})}}));
  Run(Insert(Obj({{"_id", I(5000)}, {"a", I(1)}})));
  struct Read {
    int id;
    int64_t in_txn;
    int64_t outside;
  };
  const Read reads[] = {{10, 0, 1}, {999, 0, 1}, {1000, 0, 0}, {1505, 0, -1}, {5000, -1, 1}};
  for (const Read& r : reads) {
    EXPECT_EQ(a_of(1, 1, r.id), r.in_txn) << "_id " << r.id;
    EXPECT_EQ(a_of(0, 0, r.id), r.outside) << "_id " << r.id;
  }
  Document r = InTxn(1, 1, set_a(Obj({{"_id", I(1999)}}), 7));
  EXPECT_EQ(r.Get("nModified")->num, 1) << ToDebugString(r);
  EXPECT_EQ(a_of(1, 1, 1999), 7) << "its own write";
  EXPECT_EQ(a_of(0, 0, 1999), 0) << "not before the commit";
  r = InTxn(1, 1, set_a(Obj({{"_id", I(5)}}), 7));
  EXPECT_EQ(Code(r), 112) << ToDebugString(r);
  EXPECT_EQ(LabelsOf(r), "[ \"TransientTransactionError\" ]");
  EXPECT_EQ(Code(Commit(1, 1)), 251);
  EXPECT_EQ(a_of(0, 0, 1999), 0) << "the conflict aborted it";

  // An abort leaves nothing of a hundred updates.
  r = InTxn(2, 1, set_a(range(1000, 1100), 2), true);
  EXPECT_EQ(r.Get("nModified")->num, 100) << ToDebugString(r);
  EXPECT_EQ(Abort(2, 1).Get("ok")->dbl, 1);
  EXPECT_EQ(a_of(0, 0, 1050), 0);

  // A transaction open while another commits a hundred updates keeps reading its start, and
  // conflicts on what the other changed.
  ASSERT_EQ(a_of(3, 1, 1200, true), 0);
  r = InTxn(4, 1, set_a(range(1000, 1100), 3), true);
  EXPECT_EQ(r.Get("nModified")->num, 100) << ToDebugString(r);
  EXPECT_EQ(Commit(4, 1).Get("ok")->dbl, 1);
  EXPECT_EQ(a_of(0, 0, 1050), 3);
  EXPECT_EQ(a_of(3, 1, 1050), 0);
  EXPECT_EQ(a_of(3, 1, 10), 1) << "committed before it started";
  EXPECT_EQ(Code(InTxn(3, 1, set_a(Obj({{"_id", I(1050)}}), 9))), 112);
}

// A transaction reads every collection as of its first statement, also one it comes to later
// after others changed it, and a write to a document changed since conflicts: with a few
// collections (all copied at the first statement) and with more than a transaction copies at
// once (each copied as a statement names it, the later commits undone in the copy).
TEST_F(SessionTest, ATransactionReadsEveryCollectionAtItsFirstStatement) {
  auto find = [](std::string_view coll) { return D({{"find", S(coll)}}); };
  auto batch = [](const Document& r) {
    const Value* cursor = r.Get("cursor");
    return cursor != nullptr ? ToDebugString(*cursor->doc.Get("firstBatch")) : ToDebugString(r);
  };
  auto insert = [](std::string_view coll, Value doc) {
    return D({{"insert", S(coll)}, {"documents", Arr({std::move(doc)})}});
  };
  for (int many = 0; many < 2; ++many) {
    SCOPED_TRACE(many ? "many collections" : "a few collections");
    if (many) {
      for (int i = 0; i < 80; ++i) Run(insert("other" + std::to_string(i), Obj({})));
    }
    const std::string c = "c" + std::to_string(many), d = "d" + std::to_string(many);
    const uint8_t tag = static_cast<uint8_t>(10 + 2 * many);
    const uint8_t next = static_cast<uint8_t>(tag + 1);
    Run(insert(c, Obj({{"_id", I(1)}, {"a", I(0)}})));
    Run(insert(d, Obj({{"_id", I(1)}, {"a", I(0)}})));
    EXPECT_EQ(batch(InTxn(tag, 1, find(c), true)), "[ { _id: 1, a: 0 } ]");
    Run(D({{"update", S(d)},
           {"updates", Arr({Obj({{"q", Obj({{"_id", I(1)}})},
                                 {"u", Obj({{"$set", Obj({{"a", I(1)}})}})}})})}}));
    Run(insert(d, Obj({{"_id", I(2)}})));
    EXPECT_EQ(batch(InTxn(tag, 1, find(d))), "[ { _id: 1, a: 0 } ]");
    EXPECT_EQ(batch(Run(find(d))), "[ { _id: 1, a: 1 }, { _id: 2 } ]");
    Document r = InTxn(tag, 1, insert(d, Obj({{"_id", I(2)}})));
    EXPECT_EQ(Code(r), 112) << ToDebugString(r);
    EXPECT_EQ(Code(Commit(tag, 1)), 251);

    // A transaction reads what committed before its first statement, and its writes commit.
    r = InTxn(next, 1, insert("e" + std::to_string(many), Obj({{"_id", I(1)}})), true);
    EXPECT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
    EXPECT_EQ(batch(InTxn(next, 1, find(d))), "[ { _id: 1, a: 1 }, { _id: 2 } ]");
    r = InTxn(next, 1, insert(d, Obj({{"_id", I(3)}})));
    EXPECT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
    EXPECT_EQ(Commit(next, 1).Get("ok")->dbl, 1);
    EXPECT_EQ(batch(Run(find(d))), "[ { _id: 1, a: 1 }, { _id: 2 }, { _id: 3 } ]");
    EXPECT_EQ(batch(Run(find("e" + std::to_string(many)))), "[ { _id: 1 } ]");
  }
}

// A transaction's claims on the documents it wrote go when it ends, and only its own: not those
// of a transaction running beside it, nor one that took over a claim of an expired transaction.
// A transaction's inserts, replaces and deletes spread over a collection of many records: other
// readers see none of them until the commit and all of them after it, as one set of change events
// at one time naming the session; a document of the transaction changed outside it before the
// commit fails the commit with WriteConflict, and nothing of the transaction is applied.
TEST_F(SessionTest, ACommitAppliesAllItsWritesAtOnceOrNone) {
  constexpr int kDocs = 600;
  // What db.c holds in natural order: _id and a (none for a document without one).
  std::vector<std::pair<int, std::optional<int>>> model;
  std::vector<Value> docs;
  for (int id = 0; id < kDocs; ++id) {
    docs.push_back(Obj({{"_id", I(id)}, {"a", I(0)}}));
    model.emplace_back(id, 0);
  }
  Run(D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));
  auto find_all = [&] {
    Document r = Run(D({{"find", S("c")}, {"batchSize", I(kDocs + 10)}}));
    return ToDebugString(*r.Get("cursor")->doc.Get("firstBatch"));
  };
  auto modelled = [&] {
    std::vector<Value> items;
    for (const auto& [id, a] : model) {
      items.push_back(a ? Obj({{"_id", I(id)}, {"a", I(*a)}}) : Obj({{"_id", I(id)}}));
    }
    return ToDebugString(Arr(std::move(items)));
  };
  auto at = [&](int id) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == id; });
  };
  auto replace = [](int id, int a) {
    return D({{"update", S("c")},
              {"updates", Arr({Obj({{"q", Obj({{"_id", I(id)}})},
                                    {"u", Obj({{"_id", I(id)}, {"a", I(a)}})},
                                    {"upsert", Value::Bool(true)}})})}});
  };
  auto remove = [](int id) {
    return D({{"delete", S("c")},
              {"deletes", Arr({Obj({{"q", Obj({{"_id", I(id)}})}, {"limit", I(1)}})})}});
  };
  struct Case {
    const char* name;
    bool outside;  // the last document the transaction writes is replaced outside it first
  };
  const Case cases[] = {{"commits", false}, {"conflicts at the commit", true}};
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const int first = 5 + static_cast<int>(n), middle = 300 + static_cast<int>(n);
    const int last = 580 + static_cast<int>(n), added = static_cast<int>(n) * 1000;
    ASSERT_EQ(find_all(), modelled());
    Document watch = Run(D({{"aggregate", S("c")},
                            {"pipeline", Arr({Obj({{"$changeStream", Obj({})}})})},
                            {"cursor", Obj({})}}));
    ASSERT_NE(watch.Get("cursor"), nullptr) << ToDebugString(watch);
    const int64_t stream = watch.Get("cursor")->doc.Get("id")->num;
    ASSERT_EQ(InTxn(1, n, remove(first), true).Get("n")->num, 1);
    ASSERT_EQ(InTxn(1, n, replace(middle, added)).Get("nModified")->num, 1);
    ASSERT_EQ(InTxn(1, n, Insert(Obj({{"_id", I(added)}}))).Get("n")->num, 1);
    ASSERT_EQ(InTxn(1, n, remove(last)).Get("n")->num, 1);
    Document own = InTxn(1, n, D({{"find", S("c")}, {"filter", Obj({{"_id", I(last)}})}}));
    EXPECT_EQ(ToDebugString(*own.Get("cursor")->doc.Get("firstBatch")), "[]");
    EXPECT_EQ(find_all(), modelled()) << "nothing shows before the commit";
    if (c.outside) {
      ASSERT_EQ(Run(replace(last, -1)).Get("nModified")->num, 1);
      at(last)->second = -1;
    }
    Document r = Commit(1, n);
    if (c.outside) {
      EXPECT_EQ(Code(r), 112) << ToDebugString(r);
      EXPECT_EQ(LabelsOf(r), "[ \"TransientTransactionError\" ]");
      EXPECT_EQ(find_all(), modelled()) << "none of the transaction's writes";
      continue;
    }
    ASSERT_EQ(r.Get("ok")->dbl, 1) << ToDebugString(r);
    model.erase(at(first));
    at(middle)->second = added;
    model.emplace_back(added, std::nullopt);
    model.erase(at(last));
    EXPECT_EQ(find_all(), modelled());
    std::vector<std::string> events;
    std::set<std::string> times;
    for (int tries = 0; events.size() < 4 && tries < 100; ++tries) {
      Document more = Run(D({{"getMore", Value::Int64(stream)},
                             {"collection", S("c")},
                             {"maxTimeMS", Value::Int64(50)}}));
      ASSERT_NE(more.Get("cursor"), nullptr) << ToDebugString(more);
      for (const Value* e : more.Get("cursor")->doc.Get("nextBatch")->Items()) {
        events.push_back(e->doc.Get("operationType")->str + " " +
                         ToDebugString(*e->doc.Get("documentKey")->doc.Get("_id")));
        times.insert(ToDebugString(*e->doc.Get("clusterTime")));
        EXPECT_EQ(ToDebugString(*e->doc.Get("lsid")), ToDebugString(Lsid(1)));
        EXPECT_EQ(e->doc.Get("txnNumber")->num, n);
      }
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "delete " + std::to_string(first), "replace " + std::to_string(middle),
                          "insert " + std::to_string(added), "delete " + std::to_string(last)}));
    EXPECT_EQ(times.size(), 1u) << "one commit, one time";
  }
}

// A transaction's writes over its snapshot, in a collection with a unique index on u: each case
// runs its statements in a transaction of its own (the reply's n, nModified or error code), reads
// c inside it, then commits. A transaction reads its own inserts, replacements and removals (the
// same _id written again included) and none of the writes made outside it meanwhile; a duplicate
// _id or u fails the write that makes it, against the transaction's own earlier insert as against
// a committed document, and aborts the transaction, which leaves nothing.
TEST_F(SessionTest, ATransactionsWritesReadOverItsSnapshot) {
  Run(D({{"createIndexes", S("c")},
         {"indexes", Arr({Obj({{"key", Obj({{"u", I(1)}})},
                               {"name", S("u_1")},
                               {"unique", Value::Bool(true)}})})}}));
  Run(D({{"insert", S("c")},
         {"documents",
          Arr({Obj({{"_id", I(1)}, {"u", I(1)}}), Obj({{"_id", I(2)}, {"u", I(2)}})})}}));
  auto insert = [](int id, int u) { return Insert(Obj({{"_id", I(id)}, {"u", I(u)}})); };
  auto replace = [](int id, int u) {
    return D(
        {{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(id)}})}, {"u", Obj({{"_id", I(id)}, {"u", I(u)}})}})})}});
  };
  auto remove = [](int id) {
    return D({{"delete", S("c")},
              {"deletes", Arr({Obj({{"q", Obj({{"_id", I(id)}})}, {"limit", I(1)}})})}});
  };
  // n or nModified of a write, or the code of its error.
  auto outcome = [](const Document& r) -> int64_t {
    if (const Value* errors = r.Get("writeErrors")) {
      return static_cast<int64_t>(errors->Items()[0]->doc.Get("code")->num);
    }
    if (const Value* m = r.Get("nModified")) return m->num;
    return r.Get("n") != nullptr ? r.Get("n")->num : Code(r);
  };
  auto batch = [](const Document& r) {
    const Value* cursor = r.Get("cursor");
    return cursor != nullptr ? ToDebugString(*cursor->doc.Get("firstBatch")) : ToDebugString(r);
  };
  struct Step {
    Document command;
    int64_t outcome;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string inside;  // what a find in the transaction reads after its steps ("" for none)
    std::string after;   // what c holds after the commit (or the failed one)
  };
  const std::string start = "[ { _id: 1, u: 1 }, { _id: 2, u: 2 } ]";
  const Case cases[] = {
      {"its own writes, the same _id again",
       {{insert(10, 10), 1},
        {replace(10, 11), 1},
        {remove(1), 1},
        {insert(1, 12), 1},
        {replace(2, 1), 1},
        {remove(10), 1},
        {insert(10, 13), 1}},
       "[ { _id: 2, u: 1 }, { _id: 1, u: 12 }, { _id: 10, u: 13 } ]",
       "[ { _id: 2, u: 1 }, { _id: 1, u: 12 }, { _id: 10, u: 13 } ]"},
      {"a duplicate _id of its own insert",
       {{insert(20, 20), 1}, {insert(20, 21), 11000}},
       "",
       "[ { _id: 2, u: 1 }, { _id: 1, u: 12 }, { _id: 10, u: 13 } ]"},
      {"a duplicate _id of a committed document",
       {{insert(2, 30), 11000}},
       "",
       "[ { _id: 2, u: 1 }, { _id: 1, u: 12 }, { _id: 10, u: 13 } ]"},
      {"a duplicate u of its own insert",
       {{insert(40, 40), 1}, {insert(41, 40), 11000}},
       "",
       "[ { _id: 2, u: 1 }, { _id: 1, u: 12 }, { _id: 10, u: 13 } ]"},
      {"a duplicate u of a committed document",
       {{replace(1, 13), 11000}},
       "",
       "[ { _id: 2, u: 1 }, { _id: 1, u: 12 }, { _id: 10, u: 13 } ]"},
      {"a u its own removal freed",
       {{remove(10), 1}, {replace(1, 13), 1}},
       "[ { _id: 2, u: 1 }, { _id: 1, u: 13 } ]",
       "[ { _id: 2, u: 1 }, { _id: 1, u: 13 } ]"},
  };
  ASSERT_EQ(All(), start);
  int64_t n = 0;
  int outside_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string before = All();
    ASSERT_EQ(batch(InTxn(7, n, D({{"find", S("c")}}), true)), before);
    // Written outside after the snapshot: never read inside, committed beside it.
    Run(insert(outside_id, outside_id));
    bool failed = false;
    for (const Step& step : c.steps) {
      Document r = InTxn(7, n, step.command);
      EXPECT_EQ(outcome(r), step.outcome)
          << ToDebugString(step.command) << ": " << ToDebugString(r);
      failed = failed || step.outcome > 1;
    }
    if (!failed) {
      EXPECT_EQ(batch(InTxn(7, n, D({{"find", S("c")}}))), c.inside);
      EXPECT_EQ(All(), before.substr(0, before.size() - 2) +
                           ", { _id: " + std::to_string(outside_id) +
                           ", u: " + std::to_string(outside_id) + " } ]")
          << "nothing of the transaction before its commit";
    }
    Document r = Commit(7, n);
    EXPECT_EQ(Code(r), failed ? 251 : 0) << ToDebugString(r);
    Run(remove(outside_id++));
    EXPECT_EQ(All(), c.after);
  }
}

// Two transactions write one document: whichever way their commits fall, the one that writes it
// second fails with WriteConflict (while the first is open, or after it committed since the
// second's snapshot) and the document holds the first one's write.
TEST_F(SessionTest, TwoTransactionsWritingOneDocumentConflict) {
  Run(Insert(Obj({{"_id", I(1)}, {"a", I(0)}})));
  auto set_a = [](int a) {
    return D(
        {{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", Obj({{"$set", Obj({{"a", I(a)}})}})}})})}});
  };
  struct Case {
    const char* name;
    bool first_commits_before_the_second_writes;
  };
  const Case cases[] = {{"the second writes while the first is open", false},
                        {"the first commits before the second writes", true}};
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const int first = static_cast<int>(10 * n), second = first + 1;
    ASSERT_EQ(InTxn(1, n, set_a(first), true).Get("nModified")->num, 1);
    // The second's snapshot is taken before the first commits.
    ASSERT_NE(InTxn(2, n, D({{"find", S("c")}}), true).Get("cursor"), nullptr);
    if (c.first_commits_before_the_second_writes) {
      EXPECT_EQ(Commit(1, n).Get("ok")->dbl, 1);
    }
    Document r = InTxn(2, n, set_a(second));
    EXPECT_EQ(Code(r), 112) << ToDebugString(r);
    EXPECT_EQ(LabelsOf(r), "[ \"TransientTransactionError\" ]");
    EXPECT_EQ(Code(Commit(2, n)), 251) << "the conflict aborted it";
    if (!c.first_commits_before_the_second_writes) {
      EXPECT_EQ(Commit(1, n).Get("ok")->dbl, 1);
    }
    EXPECT_EQ(All(), "[ { _id: 1, a: " + std::to_string(first) + " } ]");
  }
}

// A transaction's write to a collection that is dropped or renamed before the commit must not
// land under the old name: the commit conflicts and leaves the catalog as the DDL left it. A
// collection the transaction made itself commits as usual.
TEST_F(SessionTest, ACommitNeverRecreatesACollectionDroppedOrRenamedAfterItsWrites) {
  auto docs = [&](std::string_view coll) {
    Document r = Run(D({{"find", S(coll)}}));
    return ToDebugString(*r.Get("cursor")->doc.Get("firstBatch"));
  };
  auto names = [&] {
    Document r = Run(D({{"listCollections", I(1)}, {"nameOnly", Value::Bool(true)}}));
    std::set<std::string> out;
    for (const Value* v : r.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.insert(v->doc.Get("name")->str);
    }
    return out;
  };
  struct Case {
    const char* name;
    // What runs outside the transaction after its write to db.<coll>.
    std::function<void(const std::string& coll)> ddl;
    std::set<std::string> want_names;  // of the collections the case touches ("x": coll)
    std::string want_docs;             // of db.<coll> after the commit ("" when gone)
  };
  const Case cases[] = {
      {"dropped",
       [&](const std::string& c) {
         Run(D({{"drop", S(c)}}));
       },
       {},
       ""},
      {"renamed",
       [&](const std::string& c) {
         Run("admin", D({{"renameCollection", S("db." + c)}, {"to", S("db." + c + "r")}}));
       },
       {"r"},
       ""},
      {"dropped and made again",
       [&](const std::string& c) {
         Run(D({{"drop", S(c)}}));
         Run(D({{"create", S(c)}}));
       },
       {"x"},
       "[]"},
      {"the database dropped",
       [&](const std::string&) {
         Run(D({{"dropDatabase", I(1)}}));
       },
       {},
       ""},
  };
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string coll = "t" + std::to_string(n);
    Run(D({{"insert", S(coll)}, {"documents", Arr({Obj({{"_id", I(1)}, {"a", I(0)}})})}}));
    Document u = InTxn(7, n,
                       D({{"update", S(coll)},
                          {"updates", Arr({Obj({{"q", Obj({{"_id", I(1)}})},
                                                {"u", Obj({{"$set", Obj({{"a", I(1)}})}})}})})}}),
                       true);
    ASSERT_EQ(u.Get("nModified")->num, 1) << ToDebugString(u);
    c.ddl(coll);
    Document r = Commit(7, n);
    EXPECT_EQ(Code(r), 112) << ToDebugString(r);
    std::set<std::string> got;
    for (const std::string& name : names()) {
      if (name == coll) got.insert("x");
      if (name == coll + "r") got.insert("r");
    }
    EXPECT_EQ(got, c.want_names);
    if (!c.want_docs.empty()) EXPECT_EQ(docs(coll), c.want_docs);
    if (c.want_names.contains("r")) EXPECT_EQ(docs(coll + "r"), "[ { _id: 1, a: 0 } ]");
  }
  SCOPED_TRACE("a collection the transaction made");
  ++n;
  Document w =
      InTxn(7, n, D({{"insert", S("made")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}), true);
  ASSERT_EQ(w.Get("n")->num, 1) << ToDebugString(w);
  EXPECT_EQ(Commit(7, n).Get("ok")->dbl, 1);
  EXPECT_EQ(docs("made"), "[ { _id: 1 } ]");
}

TEST_F(SessionTest, ClaimsGoWithTheirTransactionOnly) {
  std::vector<Value> docs;
  for (int id = 1; id <= 3; ++id) docs.push_back(Obj({{"_id", I(id)}, {"a", I(0)}}));
  Run(D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));
  auto set_a = [](int id, int a) {
    return D(
        {{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(id)}})}, {"u", Obj({{"$set", Obj({{"a", I(a)}})}})}})})}});
  };
  auto modified = [](const Document& r) {
    const Value* n = r.Get("nModified");
    return n != nullptr ? n->num : -Code(r);
  };
  EXPECT_EQ(modified(InTxn(1, 1, set_a(1, 1), true)), 1);
  EXPECT_EQ(modified(InTxn(2, 1, set_a(2, 2), true)), 1);
  EXPECT_EQ(modified(InTxn(3, 1, set_a(1, 3), true)), -112);
  EXPECT_EQ(Abort(2, 1).Get("ok")->dbl, 1);
  EXPECT_EQ(modified(InTxn(4, 1, set_a(2, 4), true)), 1) << "the aborted one's claim went";
  EXPECT_EQ(modified(InTxn(4, 1, set_a(1, 4))), -112) << "the other one's stays";
  EXPECT_EQ(Commit(1, 1).Get("ok")->dbl, 1);

  // A claim taken over from a transaction past its lifetime stays when that one ends.
  EXPECT_EQ(modified(InTxn(5, 1, set_a(3, 5), true)), 1);
  now_ms_ += 61 * 1000;
  EXPECT_EQ(modified(InTxn(6, 1, set_a(3, 6), true)), 1);
  EXPECT_EQ(Code(Commit(5, 1)), 251) << "past its lifetime";
  EXPECT_EQ(modified(InTxn(7, 1, set_a(3, 7), true)), -112);
  EXPECT_EQ(Commit(6, 1).Get("ok")->dbl, 1);
  EXPECT_EQ(All(), "[ { _id: 1, a: 1 }, { _id: 2, a: 0 }, { _id: 3, a: 6 } ]");
}

TEST_F(SessionTest, SnapshotReads) {
  Document first = Run(Insert(Obj({{"_id", I(1)}, {"v", I(1)}})));
  Value t1 = *first.Get("operationTime");
  Run(D({{"update", S("c")},
         {"updates", Arr({Obj({{"q", Obj({})}, {"u", Obj({{"$set", Obj({{"v", I(2)}})}})}})})}}));
  Run(Insert(Obj({{"_id", I(2)}, {"v", I(1)}})));

  Document r = Run(D(
      {{"find", S("c")}, {"readConcern", Obj({{"level", S("snapshot")}, {"atClusterTime", t1}})}}));
  const Document& cursor = r.Get("cursor")->doc;
  EXPECT_EQ(ToDebugString(*cursor.Get("firstBatch")), "[ { _id: 1, v: 1 } ]");
  EXPECT_EQ(ToDebugString(*cursor.Get("atClusterTime")), ToDebugString(t1));

  r = Run(D({{"find", S("c")}, {"readConcern", Obj({{"level", S("snapshot")}})}}));
  EXPECT_EQ(ToDebugString(*r.Get("cursor")->doc.Get("firstBatch")),
            "[ { _id: 1, v: 2 }, { _id: 2, v: 1 } ]");
  EXPECT_EQ(ToDebugString(*r.Get("cursor")->doc.Get("atClusterTime")),
            ToDebugString(*r.Get("operationTime")));

  // A transaction reads at the time it is given.
  r = InTxn(3, 1,
            D({{"find", S("c")},
               {"readConcern", Obj({{"level", S("snapshot")}, {"atClusterTime", t1}})}}),
            true);
  EXPECT_EQ(ToDebugString(*r.Get("cursor")->doc.Get("firstBatch")), "[ { _id: 1, v: 1 } ]");

  r = Run(D({{"find", S("c")},
             {"readConcern",
              Obj({{"level", S("snapshot")}, {"atClusterTime", Value::Timestamp(1, 1)}})}}));
  EXPECT_EQ(Code(r), 239) << ToDebugString(r);
  EXPECT_EQ(r.Get("codeName")->str, "SnapshotTooOld");
  r = Run(D({{"find", S("c")},
             {"readConcern", Obj({{"level", S("snapshot")},
                                  {"atClusterTime", Value::Timestamp(0xffffffffu, 1)}})}}));
  EXPECT_EQ(Code(r), 2) << ToDebugString(r);
  r = Run(D({{"count", S("c")}, {"readConcern", Obj({{"level", S("snapshot")}})}}));
  EXPECT_EQ(Code(r), 72) << ToDebugString(r);
}

// Transactions of many connections at once, as a change event applier's are: each thread's
// transaction reads its own document (which only it writes, now and then outside a transaction)
// as its last write left it, reads a shared document alike twice while others commit, and writes
// its own document and, every other time, the shared one. Commits queue together, and each must
// apply once, with its own session: what committed is all that the documents hold, and the change
// events of each commit name its lsid and txnNumber. A write to the shared document that another
// commit beat fails with WriteConflict and aborts the transaction, which leaves nothing.
TEST_F(SessionTest, ConcurrentTransactionsCommitOnceEachWithTheirOwnSession) {
  constexpr int kThreads = 12;
  constexpr int kTxns = 40;  // each thread's
  std::vector<Value> docs{Obj({{"_id", S("shared")}, {"n", I(0)}})};
  for (int t = 0; t < kThreads; ++t) docs.push_back(Obj({{"_id", I(t)}, {"n", I(0)}}));
  Run(D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));
  Document watch = Run(D({{"aggregate", S("c")},
                          {"pipeline", Arr({Obj({{"$changeStream", Obj({})}})})},
                          {"cursor", Obj({})}}));
  ASSERT_NE(watch.Get("cursor"), nullptr) << ToDebugString(watch);
  const int64_t stream = watch.Get("cursor")->doc.Get("id")->num;

  struct Outcome {
    std::vector<std::pair<int64_t, bool>> committed;  // txnNumber, wrote the shared document
    int conflicts = 0;
    int plain = 0;  // writes outside a transaction
    std::string failure;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Outcome& out = outcomes[t];
      base::Result<RawClient> conn = RawClient::Connect(server_->port());
      if (!conn) {
        out.failure = conn.error().Message();
        return;
      }
      const uint8_t tag = static_cast<uint8_t>(100 + t);
      auto run = [&](int64_t n, Document cmd, bool start = false,
                     std::string_view db = "db") -> Document {
        cmd.Append("lsid", Lsid(tag)).Append("txnNumber", L(n));
        if (start) cmd.Append("startTransaction", Value::Bool(true));
        cmd.Append("autocommit", Value::Bool(false));
        base::Result<Document> r = conn->Command(db, std::move(cmd));
        return r ? *r : D({{"ok", I(0)}, {"errmsg", S(r.error().Message())}});
      };
      auto n_of = [](const Document& r) -> int64_t {
        const Value* cursor = r.Get("cursor");
        if (cursor == nullptr) return -1;
        const std::vector<const Value*> batch = cursor->doc.Get("firstBatch")->Items();
        return batch.size() == 1 ? static_cast<int64_t>(batch[0]->doc.Get("n")->num) : -1;
      };
      auto inc = [](Value id) {
        return D({{"update", S("c")},
                  {"updates", Arr({Obj({{"q", Obj({{"_id", std::move(id)}})},
                                        {"u", Obj({{"$inc", Obj({{"n", I(1)}})}})}})})}});
      };
      auto find = [](Value id) { return D({{"find", S("c")}, {"filter", Obj({{"_id", id}})}}); };
      for (int64_t n = 1; n <= kTxns && out.failure.empty(); ++n) {
        if (n % 5 == 0) {
          base::Result<Document> plain = conn->Command("db", inc(I(t)));
          if (!plain || plain->Get("nModified") == nullptr || plain->Get("nModified")->num != 1) {
            out.failure = "a write outside a transaction failed";
            break;
          }
          ++out.plain;
        }
        const int64_t own = n_of(run(n, find(I(t)), true));
        if (own != static_cast<int64_t>(out.committed.size()) + out.plain) {
          out.failure = "txn " + std::to_string(n) + " read its own document at " +
                        std::to_string(own) + " after " + std::to_string(out.committed.size()) +
                        " commits and " + std::to_string(out.plain) + " other writes";
          break;
        }
        const int64_t shared = n_of(run(n, find(S("shared"))));
        Document r = run(n, inc(I(t)));
        if (r.Get("nModified") == nullptr || r.Get("nModified")->num != 1) {
          out.failure = "own update: " + ToDebugString(r);
          break;
        }
        if (n_of(run(n, find(S("shared")))) != shared) {
          out.failure = "the shared document changed inside transaction " + std::to_string(n);
          break;
        }
        const bool write_shared = n % 2 == 0;
        bool aborted = false;
        if (write_shared) {
          r = run(n, inc(S("shared")));
          if (Code(r) == 112) {
            aborted = true;
            if (LabelsOf(r) != "[ \"TransientTransactionError\" ]") out.failure = ToDebugString(r);
          } else if (r.Get("nModified") == nullptr || r.Get("nModified")->num != 1) {
            out.failure = "shared update: " + ToDebugString(r);
          }
        }
        r = run(n, D({{"commitTransaction", I(1)}}), false, "admin");
        if (r.Get("ok")->AsDouble() == 1) {
          if (aborted) out.failure = "a transaction that conflicted committed";
          out.committed.emplace_back(n, write_shared);
          continue;
        }
        if (!aborted && Code(r) != 112) out.failure = "commit: " + ToDebugString(r);
        if (LabelsOf(r) != "[ \"TransientTransactionError\" ]") {
          out.failure = "commit: " + ToDebugString(r);
        }
        ++out.conflicts;
      }
    });
  }
  for (std::thread& th : threads) th.join();

  int64_t shared_commits = 0;
  size_t events_due = 0;
  size_t plain_due = 0;
  std::map<std::string, int> session_of;
  for (int t = 0; t < kThreads; ++t) {
    const Outcome& out = outcomes[t];
    ASSERT_EQ(out.failure, "") << "thread " << t;
    EXPECT_EQ(out.committed.size() + static_cast<size_t>(out.conflicts), size_t{kTxns});
    events_due += static_cast<size_t>(out.plain);
    plain_due += static_cast<size_t>(out.plain);
    for (const auto& [n, shared] : out.committed) {
      shared_commits += shared ? 1 : 0;
      events_due += shared ? 2 : 1;
    }
    session_of[ToDebugString(Lsid(static_cast<uint8_t>(100 + t)))] = t;
    Document r = Run(D({{"find", S("c")}, {"filter", Obj({{"_id", I(t)}})}}));
    EXPECT_EQ(r.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("n")->num,
              static_cast<int64_t>(out.committed.size()) + out.plain)
        << "thread " << t;
  }
  Document r = Run(D({{"find", S("c")}, {"filter", Obj({{"_id", S("shared")}})}}));
  EXPECT_EQ(r.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("n")->num, shared_commits);

  // Every commit's events, with their session: (thread, txnNumber) -> the _ids written.
  std::map<std::pair<int, int64_t>, std::vector<std::string>> seen;
  size_t events = 0;
  size_t plain = 0;
  for (int tries = 0; events < events_due && tries < 10000; ++tries) {
    r = Run(D({{"getMore", Value::Int64(stream)},
               {"collection", S("c")},
               {"maxTimeMS", Value::Int64(50)}}));
    ASSERT_NE(r.Get("cursor"), nullptr) << ToDebugString(r);
    for (const Value* e : r.Get("cursor")->doc.Get("nextBatch")->Items()) {
      ++events;
      const Value* lsid = e->doc.Get("lsid");
      const Value* txn = e->doc.Get("txnNumber");
      if (lsid == nullptr && txn == nullptr) {
        ++plain;
        continue;
      }
      ASSERT_TRUE(lsid != nullptr && txn != nullptr) << ToDebugString(*e);
      auto who = session_of.find(ToDebugString(*lsid));
      ASSERT_NE(who, session_of.end()) << ToDebugString(*e);
      seen[{who->second, txn->num}].push_back(
          ToDebugString(*e->doc.Get("documentKey")->doc.Get("_id")));
    }
  }
  EXPECT_EQ(events, events_due);
  EXPECT_EQ(plain, plain_due);
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& [n, shared] : outcomes[t].committed) {
      std::vector<std::string> want{std::to_string(t)};
      if (shared) want.push_back("\"shared\"");
      EXPECT_EQ(seen[std::make_pair(t, n)], want) << "thread " << t << " txn " << n;
    }
  }
  EXPECT_EQ(seen.size(), events_due - plain_due - static_cast<size_t>(shared_commits))
      << "no other commits";
}

TEST(RouterTransactionTest, RepliesCarryARecoveryToken) {
  ClusterOptions o;
  o.routers = 1;
  CapturedLog log;
  o.server.log = log.log();
  auto cluster = Cluster::Start(o);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto c = RawClient::Connect((*cluster)->router_port(0));
  ASSERT_TRUE(c);
  Document cmd = Insert(Obj({{"_id", I(1)}}));
  cmd.Append("lsid", Lsid(1))
      .Append("txnNumber", L(1))
      .Append("startTransaction", Value::Bool(true))
      .Append("autocommit", Value::Bool(false));
  base::Result<Document> r = c->Command("db", cmd);
  ASSERT_TRUE(r);
  ASSERT_NE(r->Get("recoveryToken"), nullptr) << ToDebugString(*r);
  EXPECT_EQ(r->Get("recoveryToken")->type, Type::kDocument);
}

}  // namespace session_test
}  // namespace testcluster
