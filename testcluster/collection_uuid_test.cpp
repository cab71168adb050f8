// Commands that name a collection and the UUID they expect it to have: a name that belongs to
// another collection, or to none, fails with 361 and says where the UUID is now.

#include <functional>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace collection_uuid_test {

// Starts a fresh server for each test and talks to it over one client connection, so collections
// and their UUIDs never carry over from one test to the next.
class CollectionUuid : public ::testing::Test {
 protected:
  // Reads repl_set_ while filling the options, so a derived fixture has to set it before calling
  // this. A failed ASSERT here is fatal, and gtest then skips the test body, which would otherwise
  // use an empty client_.
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    o.repl_set = repl_set_;
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // Only a failure to get a reply counts as a test failure here. A reply with ok 0 comes back as
  // an ordinary document, which the tests need in order to look at refusals. After a failure the
  // empty document lets the caller go on.
  Document Run(Document cmd) {
    base::Result<Document> r = client_->Command("db", std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // The UUID listCollections reports for coll.
  Value UuidOf(std::string_view coll) {
    // The filter on the exact name leaves at most one entry in the first batch, so no further
    // batch has to be fetched.
    Document r = Run(D({{"listCollections", I(1)}, {"filter", Obj({{"name", S(coll)}})}}));
    std::vector<const Value*> batch = r.Get("cursor")->doc.Get("firstBatch")->Items();
    EXPECT_EQ(1u, batch.size());
    // With no such collection the expectation above has already failed; the default Value avoids
    // indexing an empty vector.
    return batch.empty() ? Value() : *batch[0]->doc.Get("info")->doc.Get("uuid");
  }

  // A reply without n, such as an error, gives -1, which no real count can equal, so the caller's
  // comparison fails instead of a null pointer being read.
  int64_t Count(std::string_view coll) {
    Document r = Run(D({{"count", S(coll)}}));
    const Value* n = r.Get("n");
    return n != nullptr ? n->num : -1;
  }

  std::string repl_set_;  // a standalone when empty
  // Members are destroyed in reverse order: the client goes first, then the server, and the log
  // the server writes to goes last. Keep this order when adding members.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

// The same on a replica set, where transactions and snapshot reads run.
class CollectionUuidInSnapshots : public CollectionUuid {
 protected:
  // The name must be in place before the base SetUp copies it into the server's options.
  void SetUp() override {
    repl_set_ = "rs0";
    CollectionUuid::SetUp();
  }
};

// The command's error, or its first write error for the write commands.
const Document* ErrorOf(const Document& reply, bool write) {
  // Write commands report a failed statement inside the reply, others make the whole reply the
  // error. An array is held as a document whose fields are its elements, hence fields()[0]. The
  // result points into reply, which must outlive it, and is null when there is no write error.
  if (!write) return &reply;
  const Value* errors = reply.Get("writeErrors");
  return errors != nullptr && !errors->doc.empty() ? &errors->doc.fields()[0].value.doc : nullptr;
}

// Both collections start with one document, so a count of 1 after each refused command shows that
// it neither added nor removed anything.
TEST_F(CollectionUuid, MismatchAcrossCommands) {
  Run(D({{"insert", S("a")}, {"documents", Arr({Obj({{"x", I(1)}})})}}));
  Run(D({{"insert", S("b")}, {"documents", Arr({Obj({{"x", I(1)}})})}}));
  const Value uuid_a = UuidOf("a");
  const Value uuid_b = UuidOf("b");
  ASSERT_EQ(Type::kBinary, uuid_a.type);
  // A well-formed UUID, of the right subtype and length, so it gets past argument checks and fails
  // only because no collection has it.
  const Value unknown = Value::Binary(4, std::vector<uint8_t>(16, 0xab));

  struct Case {
    const char* name;
    // Builds a new document on each call, because the test appends collectionUUID to the result
    // and moves it away.
    std::function<Document(std::string_view coll)> command;
    bool write;  // the error comes back as a write error
  };
  // The second loop runs these top to bottom on one collection, so each must succeed after those
  // above it: delete empties b, and findAndModify then matches nothing but still has to reply ok.
  const Case cases[] = {
      {"find",
       [](auto c) {
         return D({{"find", S(c)}, {"filter", Obj({})}});
       },
       false},
      {"aggregate",
       [](auto c) {
         return D({{"aggregate", S(c)}, {"pipeline", Arr({})}, {"cursor", Obj({})}});
       },
       false},
      {"count",
       [](auto c) {
         return D({{"count", S(c)}});
       },
       false},
      {"distinct",
       [](auto c) {
         return D({{"distinct", S(c)}, {"key", S("x")}});
       },
       false},
      {"insert",
       [](auto c) {
         return D({{"insert", S(c)}, {"documents", Arr({Obj({{"x", I(2)}})})}});
       },
       true},
      {"update",
       [](auto c) {
         return D({{"update", S(c)},
                   {"updates",
                    Arr({Obj({{"q", Obj({})}, {"u", Obj({{"$set", Obj({{"y", I(1)}})}})}})})}});
       },
       true},
      {"delete",
       [](auto c) {
         // A limit of 0 deletes every match, so a delete that ran before the UUID check would
         // leave b with a count of 0.
         return D({{"delete", S(c)}, {"deletes", Arr({Obj({{"q", Obj({})}, {"limit", I(0)}})})}});
       },
       true},
      {"findAndModify",
       [](auto c) {
         return D({{"findAndModify", S(c)},
                   {"query", Obj({})},
                   {"update", Obj({{"$set", Obj({{"z", I(1)}})}})}});
       },
       false},
      {"createIndexes",
       [](auto c) {
         return D({{"createIndexes", S(c)},
                   {"indexes", Arr({Obj({{"key", Obj({{"x", I(1)}})}, {"name", S("x_1")}})})}});
       },
       false},
      {"listIndexes",
       [](auto c) {
         return D({{"listIndexes", S(c)}});
       },
       false},
      {"collMod",
       [](auto c) {
         return D({{"collMod", S(c)}});
       },
       false},
      {"drop",
       [](auto c) {
         return D({{"drop", S(c)}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "b" named with a's UUID, with a UUID no collection has, and a missing collection named
    // with a's UUID; nothing runs.
    struct Mismatch {
      // The name the command uses, the UUID it claims, and what actualCollection should then hold:
      // the name of the UUID's real owner, or null when nobody owns it.
      std::string_view coll;
      const Value* uuid;
      Value actual;
    };
    // For example, the first entry sends "b" with a's UUID: the error must give "b" as
    // expectedCollection and "a" as actualCollection.
    for (const Mismatch& m :
         {Mismatch{"b", &uuid_a, S("a")}, Mismatch{"b", &unknown, Value::Null()},
          Mismatch{"gone", &uuid_a, S("a")}}) {
      SCOPED_TRACE(m.coll);
      Document cmd = c.command(m.coll);
      // Appended after the command is built, since the first field of a command document has to
      // stay the command's name.
      cmd.Append("collectionUUID", *m.uuid);
      Document reply = Run(std::move(cmd));
      const Document* err = ErrorOf(reply, c.write);
      ASSERT_NE(nullptr, err) << ToDebugString(Value::Doc(reply));
      // A write command that fails in its statements still replies ok 1; the others reply ok 0.
      EXPECT_EQ(c.write ? 1.0 : 0.0, reply.Get("ok")->dbl);
      ASSERT_NE(nullptr, err->Get("code"));
      EXPECT_EQ(361, err->Get("code")->num) << ToDebugString(Value::Doc(reply));
      if (!c.write) {
        EXPECT_EQ("CollectionUUIDMismatch", err->Get("codeName")->str);
      }
      ASSERT_NE(nullptr, err->Get("db"));
      EXPECT_EQ("db", err->Get("db")->str);
      // The bytes of a binary are compared through str, which does not cover the subtype, so that
      // is checked on its own.
      EXPECT_EQ(m.uuid->str, err->Get("collectionUUID")->str);
      EXPECT_EQ(4, err->Get("collectionUUID")->subtype);
      EXPECT_EQ(m.coll, err->Get("expectedCollection")->str);
      // The type is compared as well as the text, so that a null is told apart from an empty
      // string.
      EXPECT_EQ(m.actual.type, err->Get("actualCollection")->type);
      EXPECT_EQ(m.actual.str, err->Get("actualCollection")->str);
    }
    EXPECT_EQ(1, Count("b"));
    EXPECT_EQ(1, Count("a"));
  }
  // An insert or createIndexes on a missing name normally creates the collection, so the UUID has
  // to be checked before that step.
  Document listed = Run(D({{"listCollections", I(1)}, {"filter", Obj({{"name", S("gone")}})}}));
  EXPECT_TRUE(listed.Get("cursor")->doc.Get("firstBatch")->doc.empty())
      << "a refused insert or createIndexes made the collection";

  // With b's own UUID every command runs (drop last: it takes b away).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document cmd = c.command("b");
    cmd.Append("collectionUUID", uuid_b);
    Document reply = Run(std::move(cmd));
    EXPECT_EQ(1.0, reply.Get("ok")->dbl) << ToDebugString(Value::Doc(reply));
    // For the write commands ok 1 alone proves little, because they report failed statements with
    // ok 1 too.
    EXPECT_EQ(nullptr, reply.Get("writeErrors")) << ToDebugString(Value::Doc(reply));
  }
}

// Covers two things: how many write errors a mismatch gives, and how values that are not UUIDs are
// turned away.
TEST_F(CollectionUuid, UnorderedWritesFailEveryStatementAndBadUuidsAreRefused) {
  Run(D({{"insert", S("a")}, {"documents", Arr({Obj({{"x", I(1)}})})}}));
  const Value unknown = Value::Binary(4, std::vector<uint8_t>(16, 0x01));
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    Document reply = Run(D({{"insert", S("a")},
                            {"documents", Arr({Obj({{"x", I(2)}}), Obj({{"x", I(3)}})})},
                            {"ordered", Value::Bool(ordered)},
                            {"collectionUUID", unknown}}));
    EXPECT_EQ(0, reply.Get("n")->num);
    std::vector<const Value*> errors = reply.Get("writeErrors")->Items();
    // An ordered insert stops at its first failure, so two documents give one error with index 0.
    // An unordered one tries both and gives errors with index 0 and 1.
    ASSERT_EQ(ordered ? 1u : 2u, errors.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(static_cast<int64_t>(i), errors[i]->doc.Get("index")->num);
      EXPECT_EQ(361, errors[i]->doc.Get("code")->num);
    }
  }
  // Four documents were sent over the two passes and none was stored, which leaves the one
  // inserted at the start.
  EXPECT_EQ(1, Count("a"));

  // A string, a binary of the right length with the wrong subtype, and one with the right subtype
  // but only 3 bytes.
  for (const Value& bad : {S("not a uuid"), Value::Binary(0, std::vector<uint8_t>(16, 1)),
                           Value::Binary(4, std::vector<uint8_t>(3, 1))}) {
    SCOPED_TRACE(ToDebugString(bad));
    // Collection "a" exists, so the error can come only from the collectionUUID value.
    Document reply = Run(D({{"find", S("a")}, {"collectionUUID", bad}}));
    EXPECT_EQ(14, reply.Get("code")->num) << ToDebugString(Value::Doc(reply));
  }
}

// A transaction or a snapshot read that names a renamed collection's old name with its UUID
// learns the new name, as it would outside them. A router starts each shard's part of a
// transaction at the time it chose, and such a transaction's store holds only the collections its
// statements named: the new name must still be found.
TEST_F(CollectionUuidInSnapshots, MismatchNamesTheRenamedCollection) {
  Run(D({{"insert", S("a")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}));
  Run(D({{"insert", S("other")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}));
  // Taken before the rename, which keeps a collection's UUID: the same value must later lead to
  // "b".
  const Value uuid = UuidOf("a");
  base::Result<Document> renamed =
      client_->Command("admin", D({{"renameCollection", S("db.a")}, {"to", S("db.b")}}));
  ASSERT_TRUE(renamed) << renamed.error().Message();
  ASSERT_EQ(1.0, renamed->Get("ok")->dbl) << ToDebugString(Value::Doc(*renamed));
  // The time of the rename itself, so a snapshot taken at it already sees the collection as "b".
  const Value now = *renamed->Get("operationTime");
  const Value unknown = Value::Binary(4, std::vector<uint8_t>(16, 0xab));

  uint8_t session = 0;
  // The statements of one transaction on a new session, the last one naming "a" with `given`; the
  // reply of that last one.
  auto in_txn = [&](std::optional<Value> at, std::vector<Document> before, Document last,
                    const Value& given) {
    // Only the first byte changes from call to call. That gives each call its own session, so
    // txnNumber 1 can be used every time.
    uint8_t id[16] = {++session, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
    const Value lsid = Obj({{"id", Value::Binary(4, id)}});
    // The last statement joins the others first, so collectionUUID lands on it alone and the
    // earlier ones run without the check.
    before.push_back(std::move(last));
    before.back().Append("collectionUUID", given);
    Document reply;
    for (size_t i = 0; i < before.size(); ++i) {
      Document cmd = before[i];
      cmd.Append("lsid", lsid)
          .Append("txnNumber", Value::Int64(1))
          .Append("autocommit", Value::Bool(false));
      // Only the first statement opens the transaction and sets its read concern; later ones join
      // it through the same lsid and txnNumber.
      if (i == 0) {
        cmd.Append("startTransaction", Value::Bool(true));
        Document rc = D({{"level", S("snapshot")}});
        // Without a given time the server picks the snapshot's time itself.
        if (at) rc.Append("atClusterTime", *at);
        cmd.Append("readConcern", Value::Doc(std::move(rc)));
      }
      reply = Run(std::move(cmd));
    }
    return reply;
  };
  const Document insert = D({{"insert", S("a")}, {"documents", Arr({Obj({{"_id", I(2)}})})}});
  const Document find_other = D({{"find", S("other")}});
  struct Case {
    const char* name;
    std::function<Document(const Value& given)> run;
    bool write;
  };
  // The lambdas hold references to the locals above, so they may be called only inside this test.
  const Case cases[] = {
      {"a transaction at the time a router chose",
       [&](const Value& given) { return in_txn(now, {}, insert, given); }, true},
      {"a later statement of a transaction at a chosen time",
       [&](const Value& given) { return in_txn(now, {find_other}, insert, given); }, true},
      {"a transaction at its own time",
       [&](const Value& given) { return in_txn(std::nullopt, {}, insert, given); }, true},
      {"a snapshot read at a given time",
       [&](const Value& given) {
         // A find outside any transaction, so its error is the reply itself and not a write error.
         return Run(D({{"find", S("a")},
                       {"readConcern", Obj({{"level", S("snapshot")}, {"atClusterTime", now}})},
                       {"collectionUUID", given}}));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice: the renamed collection's UUID must lead to "b", and the unknown one to
    // null.
    for (const auto& [given, actual] :
         {std::pair<const Value*, Value>{&uuid, S("b")}, {&unknown, Value::Null()}}) {
      Document reply = c.run(*given);
      const Document* err = ErrorOf(reply, c.write);
      ASSERT_NE(nullptr, err) << ToDebugString(Value::Doc(reply));
      ASSERT_NE(nullptr, err->Get("code")) << ToDebugString(Value::Doc(reply));
      EXPECT_EQ(361, err->Get("code")->num) << ToDebugString(Value::Doc(reply));
      ASSERT_NE(nullptr, err->Get("actualCollection")) << ToDebugString(Value::Doc(reply));
      EXPECT_EQ(actual.type, err->Get("actualCollection")->type)
          << ToDebugString(Value::Doc(reply));
      EXPECT_EQ(actual.str, err->Get("actualCollection")->str);
    }
  }
  EXPECT_EQ(1, Count("b"));
}

}  // namespace collection_uuid_test
}  // namespace testcluster
