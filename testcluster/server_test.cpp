// The test cluster over a real socket: messages are built here from bytes and appenders, so these
// tests check the server's wire behaviour without any client library.

#include "testcluster/server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.h"

#include "quarro-driver/bsoncore/append.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/quarro_testd_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/replies_for_test.h"
#include "testcluster/wire/compression.h"
#include "testcluster/wire/wire.h"

namespace testcluster {
namespace server_test {

namespace bc = quarro::bsoncore;

// {_id: id, name: name} built with the project's appenders.
std::vector<uint8_t> Person(int32_t id, std::string_view name) {
  // The offset returned by AppendDocumentStart has to go back into AppendDocumentEnd, so the two
  // calls must bracket the elements. AppendDocumentEnd gives back an error, hence the
  // EXPECT_FALSE: a true value there means the document was not closed properly.
  std::vector<uint8_t> d;
  int32_t start = bc::AppendDocumentStart(d);
  bc::AppendInt32Element(d, "_id", id);
  bc::AppendStringElement(d, "name", name);
  EXPECT_FALSE(bc::AppendDocumentEnd(d, start));
  return d;
}

// Googletest builds a fresh fixture for each TEST_F, so each test gets its own server, log and
// empty set of databases. That is why tests can reuse names such as "db" and "c", and can expect
// zero open cursors or an exact list of databases.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server runs as the replica set "rs0", which the handshake and cluster time checks depend
    // on. A failed start is fatal here, and googletest then skips the test body, so tests can use
    // server_ without checking it.
    ServerOptions o;
    o.repl_set = "rs0";
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // Each call opens a separate socket to the same server. Tests use this to hold several
  // connections at once, or to start again after the server has closed one.
  RawClient Connect() {
    auto c = RawClient::Connect(server_->port());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  // Runs a command and expects ok: 1.
  Document Ok(RawClient& c, std::string_view db, Document cmd) {
    // The command name is the key of the first field. It has to be copied out before cmd is moved
    // into Command, because the failure message further down still needs it.
    std::string name = cmd.empty() ? "" : cmd.fields()[0].key;
    base::Result<Document> r = c.Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    // A transport failure is recorded above and gives an empty Document, so a caller that looks up
    // a field in it gets none.
    if (!r) return {};
    const Value* ok = r->Get("ok");
    // The type is checked along with the value: a reply with ok as the int32 1 would fail here.
    // Write errors don't count as failure at this level, since such replies still carry ok: 1 and
    // list their problems in writeErrors.
    EXPECT_TRUE(ok != nullptr && ok->type == Type::kDouble && ok->dbl == 1)
        << name << ": " << ToDebugString(*r);
    return *r;
  }

  // Runs a command and expects an error reply with this code and code name.
  Document Fails(RawClient& c, std::string_view db, Document cmd, int32_t code,
                 std::string_view code_name) {
    // An error reply is still a successful exchange, so the Result must hold a document. Commands
    // that are expected to lose the connection can't go through this helper and call Command
    // directly.
    base::Result<Document> r = c.Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->Get("ok")->dbl, 0) << ToDebugString(*r);
    // Both fields are checked for presence before they are read, so a reply without them is
    // reported with its full text instead of dereferencing a null pointer.
    if (r->Get("code") == nullptr || r->Get("codeName") == nullptr) {
      ADD_FAILURE() << "no error: " << ToDebugString(*r);
      return *r;
    }
    EXPECT_EQ(r->Get("code")->num, code) << ToDebugString(*r);
    EXPECT_EQ(r->Get("codeName")->str, code_name);
    // Error replies must carry the cluster times just as successful ones do, so each use of this
    // helper checks that as well.
    EXPECT_NE(r->Get("$clusterTime"), nullptr);
    EXPECT_NE(r->Get("operationTime"), nullptr);
    return *r;
  }

  CapturedLog log_;  // declared first: the server logs into it until it stops
  std::unique_ptr<Server> server_;
};

// Sends the old isMaster handshake as a raw OP_QUERY and takes the OP_REPLY apart by byte offset,
// then checks that an ordinary command sent the same way is refused. The field checks pin down
// what a driver learns about a one-member replica set from its first reply.
TEST_F(ServerTest, AnswersTheLegacyHandshakeWithOpReply) {
  RawClient c = Connect();
  Document hello = D({{"isMaster", I(1)},
                      {"helloOk", Value::Bool(true)},
                      {"compression", Value::Array({S("zstd"), S("lz4"), S("snappy")})},
                      {"client", Obj({{"application", Obj({{"name", S("tests")}})}})}});
  // The request id 42 is chosen here so that it can be recognised as responseTo in the reply. The
  // message is written raw because RawClient::Command would not produce this opcode.
  std::vector<uint8_t> query = BuildOpQuery(42, 4, "admin.$cmd", 0, -1, EncodeDocument(hello));
  ASSERT_FALSE(c.Write(query));
  base::Result<std::vector<uint8_t>> reply = c.Read();
  ASSERT_TRUE(reply) << reply.error().Message();

  MessageHeader h = ReadHeader(*reply);
  EXPECT_EQ(h.op_code, kOpReply);
  EXPECT_EQ(h.response_to, 42);
  // responseFlags 0, cursorID 0, startingFrom 0, numberReturned 1.
  const std::vector<uint8_t> fixed = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  // The fixed part of an OP_REPLY follows the 16-byte header: 4 bytes of flags, 8 of cursor id, 4
  // of startingFrom and 4 of numberReturned, 20 in all. The document therefore starts at 16 + 20 =
  // 36, the offset used for both replies in this test.
  EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 16, reply->begin() + 36), fixed);
  base::Result<Document> doc = ParseDocument(std::span(*reply).subspan(36));
  ASSERT_TRUE(doc) << doc.error().Message();

  EXPECT_EQ(doc->Get("ok")->type, Type::kDouble);
  EXPECT_EQ(doc->Get("ok")->dbl, 1);
  // The legacy command answers with "ismaster" and must leave out "isWritablePrimary". The hello
  // test below checks the reverse.
  EXPECT_TRUE(doc->Get("ismaster")->num);
  EXPECT_EQ(doc->Get("isWritablePrimary"), nullptr);
  EXPECT_TRUE(doc->Get("helloOk")->num);
  EXPECT_EQ(doc->Get("setName")->str, "rs0");
  // With a single member, the server that answers is also the primary and the first host, so all
  // three fields must hold the same address.
  EXPECT_EQ(doc->Get("me")->str, server_->address());
  EXPECT_EQ(doc->Get("primary")->str, server_->address());
  EXPECT_EQ(doc->Get("hosts")->doc.fields()[0].value.str, server_->address());
  EXPECT_EQ(doc->Get("maxWireVersion")->num, 21);
  EXPECT_EQ(doc->Get("maxBsonObjectSize")->num, 16 * 1024 * 1024);
  EXPECT_EQ(doc->Get("electionId")->type, Type::kObjectId);
  EXPECT_EQ(doc->Get("topologyVersion")->doc.Get("processId")->type, Type::kObjectId);
  EXPECT_EQ(doc->Get("topologyVersion")->doc.Get("counter")->type, Type::kInt64);
  EXPECT_NE(doc->Get("lastWrite")->doc.Get("opTime"), nullptr);
  // The client offered zstd, lz4 and snappy. The reply keeps those the server supports, in the
  // order offered, so lz4 drops out.
  EXPECT_EQ(ToDebugString(*doc->Get("compression")), "[ \"zstd\", \"snappy\" ]");
  EXPECT_EQ(doc->Get("$clusterTime")->doc.Get("clusterTime")->type, Type::kTimestamp);
  EXPECT_EQ(doc->Get("operationTime")->type, Type::kTimestamp);

  // Only the handshake may use OP_QUERY.
  Document find = D({{"find", S("c")}});
  // The refusal comes as an OP_REPLY too, which is why the document is again read from offset 36.
  // The connection stays usable after the first exchange, so both requests share it.
  ASSERT_FALSE(c.Write(BuildOpQuery(43, 0, "db.$cmd", 0, -1, EncodeDocument(find))));
  reply = c.Read();
  ASSERT_TRUE(reply);
  doc = ParseDocument(std::span(*reply).subspan(36));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Get("code")->num, 352);
}

// Over OP_MSG the primary state is reported as "isWritablePrimary" and the legacy "ismaster" field
// must be absent, so a client can tell which form of the handshake was answered.
TEST_F(ServerTest, HelloOverOpMsgReportsWritablePrimary) {
  RawClient c = Connect();
  Document r = Ok(c, "admin", D({{"hello", I(1)}}));
  EXPECT_TRUE(r.Get("isWritablePrimary")->num);
  EXPECT_EQ(r.Get("ismaster"), nullptr);
  EXPECT_EQ(r.Get("helloOk"), nullptr);  // only echoed when asked for
  EXPECT_EQ(r.Get("connectionId")->type, Type::kInt64);
}

// Follows one cursor through its whole life: seven documents are inserted, read back in batches of
// 3, 3 and 1, and then the finished cursor is asked for once more.
TEST_F(ServerTest, InsertsWithADocumentSequenceThenReadsThreeBatches) {
  RawClient c = Connect();
  std::vector<std::vector<uint8_t>> people;
  for (int i = 1; i <= 7; ++i) people.push_back(Person(i, "p" + std::to_string(i)));
  DocumentSequence seq{"documents", {}};
  for (const auto& p : people) seq.documents.push_back(p);
  // The body names the collection but has no "documents" field; the separate sequence section with
  // that name supplies it. "$db" is written by hand because this message bypasses
  // RawClient::Command, which otherwise adds it.
  Document insert = D({{"insert", S("people")}, {"$db", S("app")}});
  ASSERT_FALSE(c.Write(BuildOpMsg(1, 0, 0, EncodeDocument(insert), {seq})));
  base::Result<std::vector<uint8_t>> reply = c.Read();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(ReadHeader(*reply).response_to, 1);
  Document r = Body(*reply);
  EXPECT_EQ(r.Get("n")->num, 7);
  EXPECT_EQ(r.Get("ok")->dbl, 1);

  // Sorting by _id descending gives 7 to 1, so the first batch is p7, p6, p5. The projection
  // removes _id from the output, yet the order still follows it, which shows that sorting uses the
  // stored document and not the projected one.
  Document first = Ok(c, "app",
                      D({{"find", S("people")},
                         {"filter", Obj({{"_id", Obj({{"$gte", I(1)}})}})},
                         {"sort", Obj({{"_id", I(-1)}})},
                         {"projection", Obj({{"name", I(1)}, {"_id", I(0)}})},
                         {"batchSize", I(3)}}));
  const Document& cursor = first.Get("cursor")->doc;
  EXPECT_EQ(cursor.Get("ns")->str, "app.people");
  EXPECT_EQ(ToDebugString(*cursor.Get("firstBatch")),
            "[ { name: \"p7\" }, { name: \"p6\" }, { name: \"p5\" } ]");
  // A nonzero id means that the cursor stays open on the server with documents left. It is copied
  // out because the later getMore commands and the final error message need it.
  int64_t id = cursor.Get("id")->num;
  ASSERT_NE(id, 0);

  Document more =
      Ok(c, "app",
         D({{"getMore", Value::Int64(id)}, {"collection", S("people")}, {"batchSize", I(3)}}));
  EXPECT_EQ(ToDebugString(*more.Get("cursor")->doc.Get("nextBatch")),
            "[ { name: \"p4\" }, { name: \"p3\" }, { name: \"p2\" } ]");
  // The id is repeated while documents remain. The batch after this one holds the single leftover
  // document and reports id 0, which tells the client that the cursor is finished and need not be
  // killed.
  EXPECT_EQ(more.Get("cursor")->doc.Get("id")->num, id);

  Document last =
      Ok(c, "app",
         D({{"getMore", Value::Int64(id)}, {"collection", S("people")}, {"batchSize", I(3)}}));
  EXPECT_EQ(ToDebugString(*last.Get("cursor")->doc.Get("nextBatch")), "[ { name: \"p1\" } ]");
  EXPECT_EQ(last.Get("cursor")->doc.Get("id")->num, 0);

  // The server dropped the cursor when it ran out, so its old id must now be unknown instead of
  // giving another empty batch.
  Document gone = Fails(c, "app", D({{"getMore", Value::Int64(id)}, {"collection", S("people")}}),
                        43, "CursorNotFound");
  EXPECT_EQ(gone.Get("errmsg")->str, fmt::format("cursor id {} not found", id));

  // skip, limit, $natural order and count.
  Document page = Ok(c, "app",
                     D({{"find", S("people")},
                        {"sort", Obj({{"$natural", I(-1)}})},
                        {"skip", I(1)},
                        {"limit", I(2)}}));
  EXPECT_EQ(ToDebugString(*page.Get("cursor")->doc.Get("firstBatch")),
            "[ { _id: 6, name: \"p6\" }, { _id: 5, name: \"p5\" } ]");
  EXPECT_EQ(page.Get("cursor")->doc.Get("id")->num, 0);
  // Of the ids 2, 3 and 9 only the first two were inserted, so the count is 2: an $in value
  // without a document adds nothing.
  Document count =
      Ok(c, "app",
         D({{"count", S("people")},
            {"query", Obj({{"_id", Obj({{"$in", Value::Array({I(2), I(3), I(9)})}})}})}}));
  EXPECT_EQ(count.Get("n")->num, 2);
}

// Kills one real cursor and one made-up id in a single command. The command succeeds as a whole,
// and each id must turn up in the array that fits its outcome.
TEST_F(ServerTest, KillCursorsReportsWhatItKilled) {
  RawClient c = Connect();
  for (int i = 0; i < 3; ++i)
    Ok(c, "db", D({{"insert", S("c")}, {"documents", Value::Array({Obj({{"i", I(i)}})})}}));
  // Three documents with a batch size of 1 leave two unread, which keeps the cursor open for the
  // kill.
  Document f = Ok(c, "db", D({{"find", S("c")}, {"batchSize", I(1)}}));
  int64_t id = f.Get("cursor")->doc.Get("id")->num;
  ASSERT_NE(id, 0);
  Document k = Ok(c, "db",
                  D({{"killCursors", S("c")},
                     {"cursors", Value::Array({Value::Int64(id), Value::Int64(12345)})}}));
  EXPECT_EQ(k.Get("cursorsKilled")->doc.fields()[0].value.num, id);
  EXPECT_EQ(k.Get("cursorsNotFound")->doc.fields()[0].value.num, 12345);
  // Looks at the server's own cursor table instead of trusting the reply, so a cursor that was
  // reported as killed but kept would be caught.
  EXPECT_EQ(server_->StateForTest().cursors.OpenCountForTest(), 0u);
}

// A cursor opened in a session is served only in that session, and killCursors checks the
// namespace as getMore does.
TEST_F(ServerTest, CursorsBelongToTheirSessionAndNamespace) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("c")},
        {"documents",
         Value::Array({Obj({{"i", I(1)}}), Obj({{"i", I(2)}}), Obj({{"i", I(3)}})})}}));
  // Builds a session id from 16 equal bytes with binary subtype 4, the UUID subtype. The tag 'a'
  // is 0x61, so the server prints that session as 61616161-6161-6161-6161-616161616161, and 'b'
  // gives the same pattern with 62.
  auto lsid = [](uint8_t tag) {
    return Obj({{"id", Value::Binary(4, std::vector<uint8_t>(16, tag))}});
  };
  // The cursor is opened in session 'a' with one of three documents read. The refusals that follow
  // all use this one cursor, so each of them must leave it open for the next.
  Document f = Ok(c, "db", D({{"find", S("c")}, {"batchSize", I(1)}, {"lsid", lsid('a')}}));
  int64_t id = f.Get("cursor")->doc.Get("id")->num;
  ASSERT_NE(id, 0);
  Document other = Fails(
      c, "db", D({{"getMore", Value::Int64(id)}, {"collection", S("c")}, {"lsid", lsid('b')}}),
      50738, "Location50738");
  EXPECT_EQ(other.Get("errmsg")->str,
            fmt::format("Cannot run getMore on cursor {}, which was created in session "
                        "61616161-6161-6161-6161-616161616161, in session "
                        "62626262-6262-6262-6262-626262626262",
                        id));
  Fails(c, "db", D({{"getMore", Value::Int64(id)}, {"collection", S("c")}}), 50737,
        "Location50737");
  // The right session is used on purpose, so the negative batchSize is the one thing left to
  // refuse.
  Fails(c, "db",
        D({{"getMore", Value::Int64(id)},
           {"collection", S("c")},
           {"batchSize", I(-1)},
           {"lsid", lsid('a')}}),
        51024, "Location51024");
  // The id exists but belongs to db.c, so naming db.other is answered with an error for the whole
  // command and not with an entry in cursorsNotFound.
  Fails(c, "db", D({{"killCursors", S("other")}, {"cursors", Value::Array({Value::Int64(id)})}}),
        13, "Unauthorized");
  // After four refusals the owner can still read on and gets exactly the one document it asked
  // for. The third document stays unread, so the cursor is still open when it is killed below.
  Document more = Ok(c, "db",
                     D({{"getMore", Value::Int64(id)},
                        {"collection", S("c")},
                        {"batchSize", I(1)},
                        {"lsid", lsid('a')}}));
  EXPECT_EQ(more.Get("cursor")->doc.Get("nextBatch")->doc.size(), 1u);
  Ok(c, "db",
     D({{"killCursors", S("c")},
        {"cursors", Value::Array({Value::Int64(id)})},
        {"lsid", lsid('a')}}));
  EXPECT_EQ(server_->StateForTest().cursors.OpenCountForTest(), 0u);
}

// A getMore continues a cursor only in the session that opened it, or without one when it was
// opened without one; each mismatch has its own code and names both sides, and a refused getMore
// leaves the cursor's next document to the right caller.
TEST_F(ServerTest, GetMoreKeepsToTheSessionThatOpenedTheCursor) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("c")},
        {"documents", Arr({Obj({{"_id", I(1)}}), Obj({{"_id", I(2)}}), Obj({{"_id", I(3)}})})}}));
  auto lsid = [](uint8_t tag) {
    return Obj({{"id", Value::Binary(4, std::vector<uint8_t>(16, tag))}});
  };
  // The command is taken by value, so the caller's document isn't changed. The lsid is appended at
  // the end, which keeps the command name as the first field; with no session the command goes out
  // as it was given.
  auto with_session = [&](Document cmd, std::optional<uint8_t> session) {
    if (session) cmd.Append("lsid", lsid(*session));
    return cmd;
  };
  constexpr std::string_view kA = "61616161-6161-6161-6161-616161616161";
  constexpr std::string_view kB = "62626262-6262-6262-6262-626262626262";
  // One pairing of the session that opens the cursor with the session that asks for more. An empty
  // optional stands for a command without an lsid.
  struct Case {
    const char* name;
    std::optional<uint8_t> opened_in, by;
    int32_t code;  // 0: served
    std::string rest_of_message;
  };
  // Covers no session and a session on the opening side against the callers that matter for each.
  // The message text starts after the cursor id, because the id isn't known until the loop has
  // opened the cursor.
  const Case cases[] = {
      {"no session, getMore without one", std::nullopt, std::nullopt, 0, ""},
      {"no session, getMore in one", std::nullopt, 'b', 50736,
       fmt::format("which was not created in a session, in session {}", kB)},
      {"a session, getMore without one", 'a', std::nullopt, 50737,
       fmt::format("which was created in session {}, without an lsid", kA)},
      {"a session, getMore in another", 'a', 'b', 50738,
       fmt::format("which was created in session {}, in session {}", kA, kB)},
      {"a session, getMore in it", 'a', 'a', 0, ""},
  };
  // Each round opens its own cursor and kills it at the end, so no case depends on what an earlier
  // one left behind.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Document found =
        Ok(c, "db", with_session(D({{"find", S("c")}, {"batchSize", I(1)}}), k.opened_in));
    const int64_t id = found.Get("cursor")->doc.Get("id")->num;
    ASSERT_NE(id, 0);
    auto get_more = [&](std::optional<uint8_t> session) {
      return with_session(
          D({{"getMore", Value::Int64(id)}, {"collection", S("c")}, {"batchSize", I(1)}}), session);
    };
    // Only the mismatched cases make this extra call. In the other two, the getMore after this
    // block is the call under test, since "by" and "opened_in" are the same there.
    if (k.code != 0) {
      Document refused = Fails(c, "db", get_more(k.by), k.code, fmt::format("Location{}", k.code));
      ASSERT_NE(refused.Get("errmsg"), nullptr);
      EXPECT_EQ(refused.Get("errmsg")->str,
                fmt::format("Cannot run getMore on cursor {}, {}", id, k.rest_of_message));
    }
    // The first batch held _id 1, so the opener must now get _id 2. If a refused getMore had
    // consumed a document, this would return 3 instead.
    Document more = Ok(c, "db", get_more(k.opened_in));
    const Value* batch = more.Get("cursor")->doc.Get("nextBatch");
    // The size check is fatal because the next line indexes the first item.
    ASSERT_EQ(batch->Items().size(), 1u) << ToDebugString(more);
    EXPECT_EQ(batch->Items()[0]->doc.Get("_id")->num, 2);
    // Document 3 is still unread, so the cursor is open and has to be killed in the session it
    // belongs to.
    Ok(c, "db",
       with_session(D({{"killCursors", S("c")}, {"cursors", Arr({Value::Int64(id)})}}),
                    k.opened_in));
  }
}

// batchSize 0 asks for the cursor alone: an empty first batch, and the documents on getMore.
TEST_F(ServerTest, FindWithBatchSizeZeroOpensACursorWithAnEmptyFirstBatch) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("c")},
        {"documents", Arr({Obj({{"_id", I(1)}}), Obj({{"_id", I(2)}}), Obj({{"_id", I(3)}})})}}));
  struct Case {
    const char* name;
    Document filter;
    size_t later;  // documents the getMore brings; none means no cursor
  };
  // The collection holds ids 1 to 3, so the empty filter leaves 3 documents for getMore, "$gte 2"
  // leaves 2, and _id 9 leaves none.
  const Case cases[] = {
      {"every document", Document(), 3},
      {"some", D({{"_id", Obj({{"$gte", I(2)}})}}), 2},
      {"none match", D({{"_id", I(9)}}), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Document f =
        Ok(c, "db", D({{"find", S("c")}, {"filter", Value::Doc(k.filter)}, {"batchSize", I(0)}}));
    const Document& cursor = f.Get("cursor")->doc;
    EXPECT_TRUE(cursor.Get("firstBatch")->doc.empty());
    int64_t id = cursor.Get("id")->num;
    // Even with batchSize 0 the server must notice that nothing matches and return id 0, so a
    // client isn't sent back for documents that don't exist. There is then no cursor to continue,
    // and the round ends here.
    if (k.later == 0) {
      EXPECT_EQ(id, 0);
      continue;
    }
    ASSERT_NE(id, 0);
    // No batchSize is given, so everything that is left arrives in one batch and the cursor
    // closes, which the id 0 confirms.
    Document more = Ok(c, "db", D({{"getMore", Value::Int64(id)}, {"collection", S("c")}}));
    EXPECT_EQ(more.Get("cursor")->doc.Get("nextBatch")->doc.size(), k.later);
    EXPECT_EQ(more.Get("cursor")->doc.Get("id")->num, 0);
  }
}

// Sends one compressed insert for each supported compressor and checks the reply both as it looks
// on the wire and after it has been unpacked.
TEST_F(ServerTest, RoundTripsCompressedMessages) {
  for (CompressorId id : {CompressorId::kSnappy, CompressorId::kZlib, CompressorId::kZstd}) {
    SCOPED_TRACE(std::string(CompressorName(id)));
    // Compressors are agreed in the hello of a connection, so each one is tried on a new
    // connection that offers nothing else. The "compression" field in the reply shows that the
    // offer was accepted.
    RawClient c = Connect();
    Document hello = Ok(
        c, "admin", D({{"hello", I(1)}, {"compression", Value::Array({S(CompressorName(id))})}}));
    ASSERT_NE(hello.Get("compression"), nullptr);

    Document insert = D({{"insert", S("z")},
                         {"documents", Value::Array({Obj({{"text", S(std::string(3000, 'z'))}})})},
                         {"$db", S("db")}});
    // CompressMessage wraps a complete OP_MSG, so request id 77 is set on the inner message and
    // must come back as responseTo once the reply is unpacked.
    base::Result<std::vector<uint8_t>> packed =
        CompressMessage(id, BuildOpMsg(77, 0, 0, EncodeDocument(insert)));
    ASSERT_TRUE(packed);
    ASSERT_FALSE(c.Write(*packed));
    base::Result<std::vector<uint8_t>> reply = c.Read();
    ASSERT_TRUE(reply) << reply.error().Message();
    // The reply is compressed with the request's compressor and answers request 77.
    ASSERT_EQ(ReadHeader(*reply).op_code, kOpCompressed);
    // In an OP_COMPRESSED message the 16-byte header is followed by 4 bytes of original opcode and
    // 4 bytes of uncompressed size, which puts the compressor id at byte 24.
    EXPECT_EQ((*reply)[24], static_cast<uint8_t>(id));
    CompressorId seen;
    base::Result<std::vector<uint8_t>> plain = DecompressMessage(*reply, 1 << 24, &seen);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(ReadHeader(*plain).response_to, 77);
    EXPECT_EQ(Body(*plain).Get("n")->num, 1);
  }
}

// Duplicate keys are failures of single statements, so the commands here go through Ok and the
// details are read from writeErrors. The test covers ordered and unordered inserts, then a unique
// secondary index, with each step building on the documents the earlier ones stored.
TEST_F(ServerTest, DuplicateKeysAreWriteErrorsWithTheServerText) {
  RawClient c = Connect();
  // The email is derived from the id, so id 1 gets "e1". Repeating an id repeats its email too,
  // and the later index on email has predictable values to collide with.
  auto docs = [](std::initializer_list<int32_t> ids) {
    std::vector<Value> out;
    for (int32_t id : ids)
      out.push_back(Obj({{"_id", I(id)}, {"email", S("e" + std::to_string(id))}}));
    return Value::Array(std::move(out));
  };
  // An ordered insert stops at its first error. Of the ids 1, 1, 2 the first is stored, the second
  // fails at index 1 and the third is not attempted, so n is 1.
  Document ordered = Ok(c, "shop", D({{"insert", S("users")}, {"documents", docs({1, 1, 2})}}));
  EXPECT_EQ(ordered.Get("n")->num, 1);
  const Document& err = ordered.Get("writeErrors")->doc.fields()[0].value.doc;
  EXPECT_EQ(err.Get("index")->num, 1);
  EXPECT_EQ(err.Get("code")->num, 11000);
  EXPECT_EQ(err.Get("errmsg")->str,
            "E11000 duplicate key error collection: shop.users index: _id_ dup key: { _id: 1 }");
  EXPECT_EQ(ToDebugString(*err.Get("keyPattern")), "{ _id: 1 }");
  EXPECT_EQ(ToDebugString(*err.Get("keyValue")), "{ _id: 1 }");

  // An unordered insert carries on after errors. Id 1 collides with the document stored above, 3
  // goes in, the second 3 collides, and 4 goes in: n is 2 with two errors. The collection now
  // holds the ids 1, 3 and 4.
  Document unordered = Ok(c, "shop",
                          D({{"insert", S("users")},
                             {"documents", docs({1, 3, 3, 4})},
                             {"ordered", Value::Bool(false)}}));
  EXPECT_EQ(unordered.Get("n")->num, 2);
  EXPECT_EQ(unordered.Get("writeErrors")->doc.size(), 2u);

  // A unique secondary index: creating it over duplicates fails; once built it is enforced on
  // inserts and updates.
  Ok(c, "shop",
     D({{"createIndexes", S("users")},
        {"indexes", Value::Array({Obj({{"key", Obj({{"email", I(1)}})},
                                       {"name", S("email_1")},
                                       {"unique", Value::Bool(true)}})})}}));
  // _id 9 is new, so the collision can only come from "e1" in the email index. The message must
  // name email_1 and not _id_.
  Document dup = Ok(c, "shop",
                    D({{"insert", S("users")},
                       {"documents", Value::Array({Obj({{"_id", I(9)}, {"email", S("e1")}})})}}));
  ASSERT_NE(dup.Get("writeErrors"), nullptr) << ToDebugString(dup);
  EXPECT_EQ(dup.Get("writeErrors")->doc.fields()[0].value.doc.Get("errmsg")->str,
            "E11000 duplicate key error collection: shop.users index: email_1 dup key: { email: "
            "\"e1\" }");
  // Document 3 holds "e3" and tries to take "e4", which belongs to document 4. The index has to
  // refuse the update, and nModified 0 shows that it isn't counted as a change.
  Document upd = Ok(
      c, "shop",
      D({{"update", S("users")},
         {"updates", Value::Array({Obj({{"q", Obj({{"_id", I(3)}})},
                                        {"u", Obj({{"$set", Obj({{"email", S("e4")}})}})}})})}}));
  ASSERT_NE(upd.Get("writeErrors"), nullptr) << ToDebugString(upd);
  EXPECT_EQ(upd.Get("writeErrors")->doc.fields()[0].value.doc.Get("code")->num, 11000);
  EXPECT_EQ(upd.Get("nModified")->num, 0);
}

// Runs update statements one after another on the same three documents, then reads the collection
// back to confirm that the reported counts agree with what was stored.
TEST_F(ServerTest, UpdatesReportMatchedModifiedAndUpserted) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("u")},
        {"documents",
         Value::Array({Obj({{"_id", I(1)}, {"a", I(1)}}), Obj({{"_id", I(2)}, {"a", I(1)}}),
                       Obj({{"_id", I(3)}, {"a", I(2)}})})}}));
  // Sends a single statement per command, so the counts in each reply belong to that statement
  // alone.
  auto update = [&](Document stmt) {
    return Ok(c, "db",
              D({{"update", S("u")}, {"updates", Value::Array({Value::Doc(std::move(stmt))})}}));
  };
  // Documents 1 and 2 have a: 1 and both become 11. Document 3 has a: 2 and is left alone, so
  // matched and modified are both 2.
  Document multi = update(D({{"q", Obj({{"a", I(1)}})},
                             {"u", Obj({{"$inc", Obj({{"a", I(10)}})}})},
                             {"multi", Value::Bool(true)}}));
  EXPECT_EQ(multi.Get("n")->num, 2);
  EXPECT_EQ(multi.Get("nModified")->num, 2);

  // Document 3 already has a: 2, so it is matched but not modified. The two counters must differ
  // here.
  Document same =
      update(D({{"q", Obj({{"_id", I(3)}})}, {"u", Obj({{"$set", Obj({{"a", I(2)}})}})}}));
  EXPECT_EQ(same.Get("n")->num, 1);
  EXPECT_EQ(same.Get("nModified")->num, 0);

  // Without update operators the document is replaced: the final read shows that "a" is gone, "b"
  // is there and the _id has been kept.
  Document replaced = update(D({{"q", Obj({{"_id", I(3)}})}, {"u", Obj({{"b", S("new")}})}}));
  EXPECT_EQ(replaced.Get("nModified")->num, 1);

  // Nothing has _id 8, so the upsert creates it from the query and the $set. It counts in n but
  // not in nModified, and "upserted" ties the new _id to statement 0.
  Document upsert = update(D({{"q", Obj({{"_id", I(8)}})},
                              {"u", Obj({{"$set", Obj({{"z", I(1)}})}})},
                              {"upsert", Value::Bool(true)}}));
  EXPECT_EQ(upsert.Get("n")->num, 1);
  EXPECT_EQ(upsert.Get("nModified")->num, 0);
  EXPECT_EQ(ToDebugString(*upsert.Get("upserted")), "[ { index: 0, _id: 8 } ]");

  Document all = Ok(c, "db", D({{"find", S("u")}, {"sort", Obj({{"_id", I(1)}})}}));
  EXPECT_EQ(ToDebugString(*all.Get("cursor")->doc.Get("firstBatch")),
            "[ { _id: 1, a: 11 }, { _id: 2, a: 11 }, { _id: 3, b: \"new\" }, { _id: 8, z: 1 } ]");

  // The first statement removes one of the two documents with a: 11, because its limit is 1. The
  // second, with limit 0, removes the three that remain, so n is 1 + 3 = 4.
  Document del = Ok(c, "db",
                    D({{"delete", S("u")},
                       {"deletes", Value::Array({Obj({{"q", Obj({{"a", I(11)}})}, {"limit", I(1)}}),
                                                 Obj({{"q", Obj({})}, {"limit", I(0)}})})}}));
  EXPECT_EQ(del.Get("n")->num, 4);
  // A delete limit must be 0 or 1. The value 2 is reported as an error of that statement, while
  // the command itself still answers ok: 1.
  Document bad = Ok(
      c, "db",
      D({{"delete", S("u")}, {"deletes", Value::Array({Obj({{"q", Obj({})}, {"limit", I(2)}})})}}));
  EXPECT_EQ(bad.Get("writeErrors")->doc.fields()[0].value.doc.Get("code")->num, 9);
}

// Takes one database from its first collection to dropDatabase. The steps depend on each other:
// the view reads the capped collection, the index commands need that collection, and the late
// checks rely on what has been dropped by then.
TEST_F(ServerTest, CatalogCommands) {
  RawClient c = Connect();
  Ok(c, "cat",
     D({{"create", S("capped")},
        {"capped", Value::Bool(true)},
        {"size", I(4096)},
        {"validator", Obj({{"a", Obj({{"$exists", Value::Bool(true)}})}})}}));
  Fails(c, "cat", D({{"create", S("capped")}}), 48, "NamespaceExists");
  Ok(c, "cat",
     D({{"create", S("v")},
        {"viewOn", S("capped")},
        {"pipeline", Value::Array({Obj({{"$match", Obj({})}})})}}));

  Document list = Ok(c, "cat", D({{"listCollections", I(1)}}));
  // This reference and the ones taken from it point into "list", which stays unchanged for the
  // rest of the test.
  const Document& batch = list.Get("cursor")->doc.Get("firstBatch")->doc;
  ASSERT_EQ(batch.size(), 2u);
  const Document& coll = batch.fields()[0].value.doc;
  EXPECT_EQ(coll.Get("name")->str, "capped");
  EXPECT_EQ(coll.Get("type")->str, "collection");
  // The options come back as they were given to create, but without the command name itself.
  EXPECT_EQ(ToDebugString(*coll.Get("options")),
            "{ capped: true, size: 4096, validator: { a: { $exists: true } } }");
  EXPECT_FALSE(coll.Get("info")->doc.Get("readOnly")->num);
  EXPECT_EQ(coll.Get("info")->doc.Get("uuid")->subtype, 4);
  EXPECT_EQ(coll.Get("idIndex")->doc.Get("name")->str, "_id_");
  const Document& view = batch.fields()[1].value.doc;
  EXPECT_EQ(view.Get("type")->str, "view");
  // A view has no storage of its own, so it has no uuid and no _id index, and it is reported as
  // read-only.
  EXPECT_EQ(view.Get("info")->doc.Get("uuid"), nullptr);
  EXPECT_TRUE(view.Get("info")->doc.Get("readOnly")->num);
  EXPECT_EQ(view.Get("idIndex"), nullptr);

  // The filter works on the fields of the listing, here "type", and nameOnly cuts each entry down
  // to name and type.
  Document names = Ok(c, "cat",
                      D({{"listCollections", I(1)},
                         {"nameOnly", Value::Bool(true)},
                         {"filter", Obj({{"type", S("view")}})}}));
  EXPECT_EQ(ToDebugString(*names.Get("cursor")->doc.Get("firstBatch")),
            "[ { name: \"v\", type: \"view\" } ]");

  // A fresh server lists no databases of its own, so the one created by this test is the whole
  // list.
  Document dbs = Ok(c, "admin", D({{"listDatabases", I(1)}, {"nameOnly", Value::Bool(true)}}));
  EXPECT_EQ(ToDebugString(*dbs.Get("databases")), "[ { name: \"cat\" } ]");

  Ok(c, "cat",
     D({{"createIndexes", S("capped")},
        {"indexes",
         Value::Array({Obj({{"key", Obj({{"a", I(1)}, {"b", I(-1)}})}, {"name", S("a_b")}})})}}));
  // The _id index is listed first although no command created it, and each index gets v: 2, which
  // the request didn't contain.
  Document idx = Ok(c, "cat", D({{"listIndexes", S("capped")}}));
  EXPECT_EQ(ToDebugString(*idx.Get("cursor")->doc.Get("firstBatch")),
            "[ { v: 2, key: { _id: 1 }, name: \"_id_\" }, { v: 2, key: { a: 1, b: -1 }, name: "
            "\"a_b\" } ]");
  Fails(c, "cat", D({{"dropIndexes", S("capped")}, {"index", S("nope")}}), 27, "IndexNotFound");
  Ok(c, "cat", D({{"dropIndexes", S("capped")}, {"index", S("*")}}));

  Document dropped = Ok(c, "cat", D({{"drop", S("capped")}}));
  EXPECT_EQ(dropped.Get("ns")->str, "cat.capped");
  Document missing = Fails(c, "cat", D({{"drop", S("capped")}}), 26, "NamespaceNotFound");
  EXPECT_EQ(missing.Get("errmsg")->str, "ns not found");
  // The view still exists after the collection it reads has been dropped, so the insert is refused
  // for being aimed at a view and not for a missing namespace.
  Fails(c, "cat", D({{"insert", S("v")}, {"documents", Value::Array({Obj({})})}}), 166,
        "CommandNotSupportedOnView");
  Ok(c, "cat", D({{"dropDatabase", I(1)}}));
  // Dropping the database takes the remaining view with it, so the list must now be empty.
  dbs = Ok(c, "admin", D({{"listDatabases", I(1)}}));
  EXPECT_TRUE(dbs.Get("databases")->doc.empty());
}

TEST_F(ServerTest, AdminFacts) {
  RawClient c = Connect();
  Document build = Ok(c, "admin", D({{"buildInfo", I(1)}}));
  EXPECT_EQ(build.Get("version")->str, "7.0.18");
  EXPECT_EQ(ToDebugString(*build.Get("versionArray")), "[ 7, 0, 18, 0 ]");
  // Only the parameter that was asked for may be returned, which is why logLevel must be absent.
  // Asking for no parameter at all is an error and not an empty reply, as the next check shows.
  Document param =
      Ok(c, "admin", D({{"getParameter", I(1)}, {"featureCompatibilityVersion", I(1)}}));
  EXPECT_EQ(ToDebugString(*param.Get("featureCompatibilityVersion")), "{ version: \"7.0\" }");
  EXPECT_EQ(param.Get("logLevel"), nullptr);
  Fails(c, "admin", D({{"getParameter", I(1)}}), 72, "InvalidOptions");
  Document host = Ok(c, "admin", D({{"hostInfo", I(1)}}));
  EXPECT_EQ(host.Get("os")->doc.Get("type")->str, "Linux");
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  // endSessions accepts a binary id even though no earlier command used that session. A numeric id
  // is refused for its type.
  Ok(c, "admin", D({{"endSessions", Value::Array({Obj({{"id", Value::Binary(4, uuid)}})})}}));
  Fails(c, "admin", D({{"endSessions", Value::Array({Obj({{"id", I(1)}})})}}), 14, "TypeMismatch");
  // Two databases are created so that the filter has something to exclude: "$ne db" must leave
  // just "other".
  Ok(c, "db", D({{"insert", S("a")}, {"documents", Value::Array({Obj({})})}}));
  Ok(c, "other", D({{"insert", S("a")}, {"documents", Value::Array({Obj({})})}}));
  Document dbs =
      Ok(c, "admin",
         D({{"listDatabases", I(1)}, {"filter", Obj({{"name", Obj({{"$ne", S("db")}})}})}}));
  ASSERT_EQ(dbs.Get("databases")->doc.size(), 1u);
  const Document& entry = dbs.Get("databases")->doc.fields()[0].value.doc;
  EXPECT_EQ(entry.Get("name")->str, "other");
  EXPECT_GT(entry.Get("sizeOnDisk")->num, 0);
  EXPECT_FALSE(entry.Get("empty")->num);
  // With one entry left after filtering, the total must equal that entry's size, so the space used
  // by "db" is not counted.
  EXPECT_EQ(dbs.Get("totalSize")->num, entry.Get("sizeOnDisk")->num);
}

// Pins down how refusals differ: an unknown command, an unknown field and a known but unsupported
// option each get their own code, so a caller can tell a typing mistake from a gap in the test
// cluster.
TEST_F(ServerTest, UnknownAndUnsupportedRequestsFailClearly) {
  RawClient c = Connect();
  Document r = Fails(c, "db", D({{"frobnicate", I(1)}}), 59, "CommandNotFound");
  EXPECT_EQ(r.Get("errmsg")->str, "no such command: 'frobnicate'");
  r = Fails(c, "db", D({{"find", S("c")}, {"bogus", I(1)}}), 40415, "Location40415");
  EXPECT_EQ(r.Get("errmsg")->str, "BSON field 'find.bogus' is an unknown field.");
  // "collation" is a real find option, so the answer is 238 and not the 40415 that the invented
  // field gets above.
  r = Fails(c, "db", D({{"find", S("c")}, {"collation", Obj({{"locale", S("fr")}})}}), 238,
            "NotImplemented");
  EXPECT_EQ(r.Get("errmsg")->str, "find option 'collation' is not implemented by the test cluster");
  Fails(c, "db", D({{"find", S("c")}, {"filter", Obj({{"a", Obj({{"$bad", I(1)}})}})}}), 2,
        "BadValue");
  // startTransaction is sent with neither an lsid nor a txnNumber, so there is no transaction it
  // could start.
  Fails(c, "db",
        D({{"insert", S("c")},
           {"documents", Value::Array({Obj({})})},
           {"startTransaction", Value::Bool(true)}}),
        72, "InvalidOptions");
  // The same command is accepted in the tests below when it goes to "admin"; sent to another
  // database it is refused.
  Fails(c, "db", D({{"configureFailPoint", S("failCommand")}, {"mode", S("off")}}), 13,
        "Unauthorized");
}

TEST_F(ServerTest, DistinctSpreadsArraysAndFollowsDottedKeys) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("d")},
        {"documents", Arr({Obj({{"a", I(1)}, {"t", S("x")}}),
                           Obj({{"a", Arr({I(1), I(2), Arr({I(3)})})}, {"t", S("x")}}),
                           Obj({{"a", Obj({{"b", S("p")}})}, {"t", S("y")}}),
                           Obj({{"a", Arr({Obj({{"b", S("q")}}), Obj({{"b", S("p")}})})}}),
                           Obj({{"t", S("x")}})})}}));
  struct Case {
    const char* key;
    Document query;
    const char* values;
  };
  // For "a", arrays are spread by one level: 1 and [1, 2, [3]] give 1, 2 and [3], with the
  // repeated 1 dropped and the inner array kept whole. For "a.b" the path goes into the embedded
  // document and into each array element, so p, q, p becomes p and q. Documents without the key
  // add nothing.
  const Case cases[] = {
      {"a", D({{"t", S("x")}}), "[ 1, 2, [ 3 ] ]"},
      {"a.b", Document(), "[ \"p\", \"q\" ]"},
      {"t", Document(), "[ \"x\", \"y\" ]"},
      {"missing", Document(), "[]"},
  };
  for (const Case& k : cases) {
    Document r =
        Ok(c, "db", D({{"distinct", S("d")}, {"key", S(k.key)}, {"query", Value::Doc(k.query)}}));
    EXPECT_EQ(ToDebugString(*r.Get("values")), k.values) << k.key;
  }
  // A collection that doesn't exist gives an empty list and no error. A missing key and a key of
  // the wrong type are errors with different codes.
  Document r = Ok(c, "db", D({{"distinct", S("none")}, {"key", S("a")}}));
  EXPECT_EQ(ToDebugString(*r.Get("values")), "[]");
  Fails(c, "db", D({{"distinct", S("d")}}), 9, "FailedToParse");
  Fails(c, "db", D({{"distinct", S("d")}, {"key", I(1)}}), 14, "TypeMismatch");
}

// Runs pipelines that return documents, then ones that write to a collection, then ones that must
// be refused. The grouping stage is kept in a variable because both the cursor part and the $out
// part use it.
TEST_F(ServerTest, AggregateOnACollectionAndTheDatabase) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("src")},
        {"documents", Arr({Obj({{"_id", I(1)}, {"k", S("a")}}), Obj({{"_id", I(2)}, {"k", S("a")}}),
                           Obj({{"_id", I(3)}, {"k", S("b")}})})}}));
  Document group = Obj({{"$group", Obj({{"_id", S("$k")}, {"n", Obj({{"$sum", I(1)}})}})}}).doc;
  // Documents 1 and 2 share k "a" and document 3 has "b", so the groups are a: 2 and b: 1. The
  // sort fixes their order, and batch size 1 leaves the second group for getMore.
  Document r = Ok(c, "db",
                  D({{"aggregate", S("src")},
                     {"pipeline", Arr({Value::Doc(group), Obj({{"$sort", Obj({{"_id", I(1)}})}})})},
                     {"cursor", Obj({{"batchSize", I(1)}})}}));
  // This refers into r, which is assigned again for the $out step, so "cursor" must not be read
  // after that point.
  const Document& cursor = r.Get("cursor")->doc;
  EXPECT_EQ(ToDebugString(*cursor.Get("firstBatch")), "[ { _id: \"a\", n: 2 } ]");
  EXPECT_EQ(cursor.Get("ns")->str, "db.src");
  Document more = Ok(c, "db", D({{"getMore", *cursor.Get("id")}, {"collection", S("src")}}));
  EXPECT_EQ(ToDebugString(*more.Get("cursor")->doc.Get("nextBatch")), "[ { _id: \"b\", n: 1 } ]");

  // $out replaces the target; $merge merges by _id and inserts the rest.
  Ok(c, "db", D({{"insert", S("dst")}, {"documents", Arr({Obj({{"_id", S("z")}})})}}));
  // The document "z" put into dst beforehand is gone afterwards, which shows replacement and not
  // addition. The results go to the collection, so the first batch is empty.
  r = Ok(c, "db",
         D({{"aggregate", S("src")},
            {"pipeline", Arr({Value::Doc(group), Obj({{"$out", S("dst")}})})},
            {"cursor", Obj({})}}));
  EXPECT_EQ(ToDebugString(*r.Get("cursor")->doc.Get("firstBatch")), "[]");
  Document found = Ok(c, "db", D({{"find", S("dst")}, {"sort", Obj({{"_id", I(1)}})}}));
  EXPECT_EQ(ToDebugString(*found.Get("cursor")->doc.Get("firstBatch")),
            "[ { _id: \"a\", n: 2 }, { _id: \"b\", n: 1 } ]");
  // The match keeps documents 1 and 2, which the projection turns into {_id: "a", m: 1} and {_id:
  // "a", m: 2}. Both merge into the existing "a": the later one leaves m: 2, and n: 2 survives
  // because a merge keeps the other fields. "b" isn't touched.
  Ok(c, "db",
     D({{"aggregate", S("src")},
        {"pipeline", Arr({Obj({{"$match", Obj({{"_id", Obj({{"$lt", I(3)}})}})}}),
                          Obj({{"$project", Obj({{"_id", S("$k")}, {"m", S("$_id")}})}}),
                          Obj({{"$merge", Obj({{"into", S("dst")}})}})})},
        {"cursor", Obj({})}}));
  found = Ok(c, "db", D({{"find", S("dst")}, {"sort", Obj({{"_id", I(1)}})}}));
  EXPECT_EQ(ToDebugString(*found.Get("cursor")->doc.Get("firstBatch")),
            "[ { _id: \"a\", n: 2, m: 2 }, { _id: \"b\", n: 1 } ]");

  // The value 1 in place of a collection name runs the pipeline on the database. $match needs
  // documents from a collection, so it can't come first there.
  Fails(c, "db",
        D({{"aggregate", I(1)},
           {"pipeline", Arr({Obj({{"$match", Obj({})}})})},
           {"cursor", Obj({})}}),
        73, "InvalidNamespace");
  // The "cursor" field is missing here, and that alone makes the command invalid, since an empty
  // pipeline is accepted further down.
  Fails(c, "db", D({{"aggregate", S("src")}, {"pipeline", Arr({})}}), 9, "FailedToParse");
  // $out must be the last stage, so a $match behind it is refused.
  Fails(c, "db",
        D({{"aggregate", S("src")},
           {"pipeline", Arr({Obj({{"$out", S("x")}}), Obj({{"$match", Obj({})}})})},
           {"cursor", Obj({})}}),
        40601, "Location40601");
  Fails(c, "db",
        D({{"aggregate", S("src")},
           {"pipeline", Arr({Obj({{"$lookup", Obj({})}})})},
           {"cursor", Obj({})}}),
        238, "NotImplemented");
  Fails(c, "db",
        D({{"aggregate", S("src")},
           {"pipeline", Arr({})},
           {"cursor", Obj({})},
           {"collation", Obj({{"locale", S("fr")}})}}),
        238, "NotImplemented");
  // The "simple" locale asks for plain binary comparison and is accepted, whereas "fr" just above
  // is refused as not implemented.
  Ok(c, "db",
     D({{"aggregate", S("src")},
        {"pipeline", Arr({})},
        {"cursor", Obj({})},
        {"collation", Obj({{"locale", S("simple")}})}}));
}

TEST_F(ServerTest, FindAndModify) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("f")},
        {"documents",
         Arr({Obj({{"_id", I(1)}, {"n", I(5)}}), Obj({{"_id", I(2)}, {"n", I(3)}})})}}));
  // One findAndModify call without its command name, along with the expected lastErrorObject and
  // value as text.
  struct Case {
    const char* name;
    Document cmd;
    const char* last_error;
    const char* value;
  };
  Value inc = Obj({{"$inc", Obj({{"n", I(1)}})}});
  // The order of the cases matters, since each starts from what the earlier ones stored. For
  // document 2, n goes from 3 to 4 in the first case and to 5 in the second, and the last case
  // returns that 5 as the old value before it adds one more. Document 9 is missing, then upserted,
  // removed, and missing again.
  const Case cases[] = {
      {"update, sorted, old value",
       D({{"query", Obj({})}, {"sort", Obj({{"n", I(1)}})}, {"update", inc}}),
       "{ n: 1, updatedExisting: true }", "{ _id: 2, n: 3 }"},
      {"update, new value, fields",
       D({{"query", Obj({{"_id", I(2)}})},
          {"update", inc},
          {"new", Value::Bool(true)},
          {"fields", Obj({{"_id", I(0)}})}}),
       "{ n: 1, updatedExisting: true }", "{ n: 5 }"},
      {"pipeline update",
       D({{"query", Obj({{"_id", I(1)}})},
          {"update", Arr({Obj({{"$set", Obj({{"m", S("$n")}})}}), Obj({{"$unset", S("n")}})})},
          {"new", Value::Bool(true)}}),
       "{ n: 1, updatedExisting: true }", "{ _id: 1, m: 5 }"},
      {"replacement",
       D({{"query", Obj({{"_id", I(1)}})},
          {"update", Obj({{"r", I(1)}})},
          {"new", Value::Bool(true)}}),
       "{ n: 1, updatedExisting: true }", "{ _id: 1, r: 1 }"},
      {"no match", D({{"query", Obj({{"_id", I(9)}})}, {"update", inc}}),
       "{ n: 0, updatedExisting: false }", "null"},
      {"upsert",
       D({{"query", Obj({{"_id", I(9)}})},
          {"update", inc},
          {"upsert", Value::Bool(true)},
          {"new", Value::Bool(true)}}),
       "{ n: 1, updatedExisting: false, upserted: 9 }", "{ _id: 9, n: 1 }"},
      {"remove", D({{"query", Obj({{"_id", I(9)}})}, {"remove", Value::Bool(true)}}), "{ n: 1 }",
       "{ _id: 9, n: 1 }"},
      {"remove nothing", D({{"query", Obj({{"_id", I(9)}})}, {"remove", Value::Bool(true)}}),
       "{ n: 0 }", "null"},
      {"hint by name, let",
       D({{"query", Obj({{"_id", I(2)}})},
          {"update", inc},
          {"hint", S("_id_")},
          {"let", Obj({{"x", I(1)}})},
          {"bypassDocumentValidation", Value::Bool(true)}}),
       "{ n: 1, updatedExisting: true }", "{ _id: 2, n: 5 }"},
  };
  for (const Case& k : cases) {
    Document cmd = D({{"findAndModify", S("f")}});
    // The fields are appended to a document that already starts with findAndModify, because the
    // first key is taken as the command name.
    for (const Field& f : k.cmd.fields()) cmd.Append(f.key, f.value);
    Document r = Ok(c, "db", cmd);
    EXPECT_EQ(ToDebugString(*r.Get("lastErrorObject")), k.last_error) << k.name;
    EXPECT_EQ(ToDebugString(*r.Get("value")), k.value) << k.name;
  }
  // The command needs exactly one of "update" and "remove": neither and both are refused with the
  // same code.
  Fails(c, "db", D({{"findAndModify", S("f")}}), 9, "FailedToParse");
  Fails(c, "db", D({{"findAndModify", S("f")}, {"remove", Value::Bool(true)}, {"update", inc}}), 9,
        "FailedToParse");
  Fails(c, "db", D({{"findAndModify", S("f")}, {"update", inc}, {"hint", S("nope")}}), 2,
        "BadValue");
  // The pipeline would change the _id of the document it picked. That is refused, even though the
  // update is otherwise well formed.
  Fails(c, "db",
        D({{"findAndModify", S("f")}, {"update", Arr({Obj({{"$set", Obj({{"_id", I(7)}})}})})}}),
        66, "ImmutableField");
}

TEST_F(ServerTest, WriteStatementOptions) {
  RawClient c = Connect();
  Ok(c, "db",
     D({{"insert", S("w")},
        {"documents",
         Arr({Obj({{"_id", I(1)}, {"n", I(5)}}), Obj({{"_id", I(2)}, {"n", I(3)}})})}}));
  // "sort" picks the document a single update takes; a pipeline computes the new one.
  Ok(c, "db",
     D({{"update", S("w")},
        {"updates", Arr({Obj({{"q", Obj({})},
                              {"u", Arr({Obj({{"$set", Obj({{"low", Value::Bool(true)}})}})})},
                              {"sort", Obj({{"n", I(1)}})}})})}}));
  // The empty query matches both documents. Sorting by n puts document 2 (n: 3) ahead of document
  // 1 (n: 5), so only document 2 may carry the new field.
  Document found =
      Ok(c, "db", D({{"find", S("w")}, {"filter", Obj({{"low", Value::Bool(true)}})}}));
  EXPECT_EQ(ToDebugString(*found.Get("cursor")->doc.Get("firstBatch")),
            "[ { _id: 2, n: 3, low: true } ]");

  // An unknown hint fails 2 on update, delete and count; a known one is taken.
  Value bad_hint = Obj({{"zz", I(1)}});
  // For update and delete the bad hint is an error of the statement, so the command answers ok: 1
  // and the code is found in writeErrors. Count has no statements, so there the whole command
  // fails with the same code.
  Document r = Ok(c, "db",
                  D({{"update", S("w")},
                     {"updates", Arr({Obj({{"q", Obj({})},
                                           {"u", Obj({{"$set", Obj({{"a", I(1)}})}})},
                                           {"hint", bad_hint}})})}}));
  EXPECT_EQ(r.Get("writeErrors")->doc.fields()[0].value.doc.Get("code")->num, 2)
      << ToDebugString(r);
  r = Ok(c, "db",
         D({{"delete", S("w")},
            {"deletes", Arr({Obj({{"q", Obj({})}, {"limit", I(1)}, {"hint", bad_hint}})})}}));
  EXPECT_EQ(r.Get("writeErrors")->doc.fields()[0].value.doc.Get("code")->num, 2)
      << ToDebugString(r);
  Fails(c, "db", D({{"count", S("w")}, {"hint", bad_hint}}), 2, "BadValue");
  // Passes a valid hint, the simple collation and "let" together, to show that they are accepted
  // and that the delete still removes its one document.
  r = Ok(c, "db",
         D({{"delete", S("w")},
            {"deletes", Arr({Obj({{"q", Obj({{"_id", I(1)}})},
                                  {"limit", I(1)},
                                  {"hint", S("_id_")},
                                  {"collation", Obj({{"locale", S("simple")}})}})})},
            {"let", Obj({{"x", I(1)}})}}));
  EXPECT_EQ(r.Get("n")->num, 1);
  Fails(c, "db", D({{"count", S("w")}, {"collation", Obj({{"locale", S("de")}})}}), 238,
        "NotImplemented");
  // rawData is a field of servers from wire version 27 (this one reports 21).
  Fails(c, "db", D({{"count", S("w")}, {"rawData", Value::Bool(true)}}), 40415, "Location40415");
}

TEST_F(ServerTest, MaxTimeMSBoundsABlockedCommand) {
  // The fail point would hold each find for 2000 ms, far longer than the 50 ms limit sent with the
  // command.
  RawClient c = Connect();
  Ok(c, "admin",
     D({{"configureFailPoint", S("failCommand")},
        {"mode", S("alwaysOn")},
        {"data", Obj({{"failCommands", Arr({S("find")})},
                      {"blockConnection", Value::Bool(true)},
                      {"blockTimeMS", I(2000)}})}}));
  auto start = std::chrono::steady_clock::now();
  Document r = Fails(c, "db", D({{"find", S("c")}, {"maxTimeMS", I(50)}}), 50, "MaxTimeMSExpired");
  // The bound lies well below the 2000 ms block, so passing it shows that the time limit cut the
  // wait short instead of being checked after it. The gap down to 50 ms leaves room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.Get("errmsg")->str, "operation exceeded time limit");
  // With the fail point off, the same limit must no longer cause an error, which ties the earlier
  // failure to the block.
  Ok(c, "admin", D({{"configureFailPoint", S("failCommand")}, {"mode", S("off")}}));
  Ok(c, "db", D({{"find", S("c")}, {"maxTimeMS", I(50)}}));
  Fails(c, "db", D({{"find", S("c")}, {"maxTimeMS", I(-1)}}), 2, "BadValue");
  Fails(c, "db", D({{"find", S("c")}, {"maxTimeMS", S("x")}}), 2, "BadValue");
}

TEST_F(ServerTest, ClusterTimeAdvancesWithWrites) {
  RawClient c = Connect();
  // The timestamp is compared as an unsigned 64-bit value. A BSON timestamp has its seconds in the
  // high half and a counter in the low half, so this order is also the order in time, even for two
  // writes within one second.
  auto time_of = [](const Document& r) {
    return static_cast<uint64_t>(r.Get("operationTime")->num);
  };
  Document a = Ok(c, "db", D({{"insert", S("t")}, {"documents", Value::Array({Obj({})})}}));
  Document b = Ok(c, "db", D({{"insert", S("t")}, {"documents", Value::Array({Obj({})})}}));
  // A ping writes nothing, so it must report the time of the last insert unchanged, both as
  // operationTime and inside $clusterTime.
  Document p = Ok(c, "db", D({{"ping", I(1)}}));
  EXPECT_LT(time_of(a), time_of(b));
  EXPECT_EQ(time_of(b), time_of(p));
  EXPECT_EQ(static_cast<uint64_t>(p.Get("$clusterTime")->doc.Get("clusterTime")->num), time_of(b));
}

// Sends an unacknowledged insert and then a ping on the same connection. Had the server answered
// the insert, that reply would arrive first and carry responseTo 5.
TEST_F(ServerTest, MoreToComeRequestsGetNoReply) {
  RawClient c = Connect();
  Document insert = D({{"insert", S("m")},
                       {"documents", Value::Array({Obj({{"_id", I(1)}})})},
                       {"writeConcern", Obj({{"w", I(0)}})},
                       {"$db", S("db")}});
  // The moreToCome flag goes together with w: 0: the client announces that it won't read a reply
  // to this message.
  ASSERT_FALSE(c.Write(BuildOpMsg(5, 0, kMsgMoreToCome, EncodeDocument(insert))));
  Document ping = D({{"ping", I(1)}, {"$db", S("db")}});
  ASSERT_FALSE(c.Write(BuildOpMsg(6, 0, 0, EncodeDocument(ping))));
  base::Result<std::vector<uint8_t>> reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadHeader(*reply).response_to, 6);  // the first reply answers the ping
  // No reply doesn't mean no effect, so the count checks that the insert was carried out.
  Document count = Ok(c, "db", D({{"count", S("m")}}));
  EXPECT_EQ(count.Get("n")->num, 1);
}

TEST_F(ServerTest, FailCommandClosesTheConnectionOnce) {
  // The fail point is set on one connection and triggered on another, so it has to belong to the
  // server and not to the connection that configured it.
  RawClient admin = Connect();
  Ok(admin, "admin",
     D({{"configureFailPoint", S("failCommand")},
        {"mode", Obj({{"times", I(1)}})},
        {"data", Obj({{"failCommands", Value::Array({S("find")})},
                      {"closeConnection", Value::Bool(true)}})}}));
  RawClient c = Connect();
  base::Result<Document> r = c.Command("db", D({{"find", S("x")}}));
  // The connection ends without a reply, so the Result itself holds the error. Neither Ok nor
  // Fails could express that.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionClosed)) << r.error().Message();

  // The earlier connection is closed, so a new one is needed to see that the single use has been
  // spent.
  RawClient again = Connect();
  Ok(again, "db", D({{"find", S("x")}}));  // used up
}

TEST_F(ServerTest, FailCommandReturnsCodesLabelsAndWriteConcernErrors) {
  RawClient c = Connect();
  Ok(c, "admin",
     D({{"configureFailPoint", S("failCommand")},
        {"mode", S("alwaysOn")},
        {"data", Obj({{"failCommands", Value::Array({S("insert")})},
                      {"errorCode", I(91)},
                      {"errorLabels", Value::Array({S("RetryableWriteError")})}})}}));
  // The fail point supplied only the number 91; the server adds the matching code name itself. The
  // insert is sent twice because "alwaysOn" must not wear off after the first hit.
  Document r = Fails(c, "db", D({{"insert", S("c")}, {"documents", Value::Array({Obj({})})}}), 91,
                     "ShutdownInProgress");
  EXPECT_EQ(ToDebugString(*r.Get("errorLabels")), "[ \"RetryableWriteError\" ]");
  Fails(c, "db", D({{"insert", S("c")}, {"documents", Value::Array({Obj({})})}}), 91,
        "ShutdownInProgress");
  Ok(c, "db", D({{"find", S("c")}}));  // not listed

  // This setting takes the place of the earlier one: no error code or label is left over.
  Ok(c, "admin",
     D({{"configureFailPoint", S("failCommand")},
        {"mode", Obj({{"times", I(1)}})},
        {"data", Obj({{"failCommands", Value::Array({S("insert")})},
                      {"writeConcernError", Obj({{"code", I(64)}, {"errmsg", S("waiting")}})}})}}));
  // A write concern error comes on top of a write that did happen, so the reply has ok: 1 and n: 1
  // next to the error. Compare errorCode above, where the command itself fails.
  Document wce = Ok(c, "db", D({{"insert", S("c")}, {"documents", Value::Array({Obj({})})}}));
  EXPECT_EQ(wce.Get("n")->num, 1);
  EXPECT_EQ(wce.Get("writeConcernError")->doc.Get("code")->num, 64);
  Ok(c, "admin", D({{"configureFailPoint", S("failCommand")}, {"mode", S("off")}}));

  // An option in "data" that the test cluster doesn't support is refused instead of being ignored,
  // so a test can't rely on it by accident.
  Fails(c, "admin",
        D({{"configureFailPoint", S("failCommand")},
           {"mode", S("alwaysOn")},
           {"data",
            Obj({{"failCommands", Value::Array({S("find")})}, {"shuffle", Value::Bool(true)}})}}),
        238, "NotImplemented");
}

TEST_F(ServerTest, BlockConnectionDelaysTheCommand) {
  RawClient c = Connect();
  Ok(c, "admin",
     D({{"configureFailPoint", S("failCommand")},
        {"mode", Obj({{"times", I(1)}})},
        {"data", Obj({{"failCommands", Value::Array({S("ping")})},
                      {"blockConnection", Value::Bool(true)},
                      {"blockTimeMS", I(200)}})}}));
  auto start = std::chrono::steady_clock::now();
  Ok(c, "db", D({{"ping", I(1)}}));
  // The lower bound is 190 ms and not 200 to leave a little room for timer rounding. There is no
  // upper bound, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

// One hello with the exhaust flag must bring a stream of replies. The test writes a single request
// and then only reads.
TEST_F(ServerTest, StreamsHelloWhenExhaustIsAllowed) {
  RawClient c = Connect();
  Document first = Ok(c, "admin", D({{"hello", I(1)}}));
  // Sending back the topologyVersion from the first hello tells the server which state the client
  // has already seen. With nothing new to report, the server may hold each reply for up to
  // maxAwaitTimeMS, kept at 50 so that three replies arrive quickly.
  Document streaming = D({{"hello", I(1)},
                          {"topologyVersion", *first.Get("topologyVersion")},
                          {"maxAwaitTimeMS", I(50)},
                          {"$db", S("admin")}});
  ASSERT_FALSE(c.Write(BuildOpMsg(9, 0, kMsgExhaustAllowed, EncodeDocument(streaming))));
  // Replies in the stream form a chain: the first answers request 9, and each later one names the
  // request id of the reply before it. The moreToCome flag on each tells the client to keep
  // reading without asking again.
  int32_t previous = 9;
  for (int i = 0; i < 3; ++i) {
    base::Result<std::vector<uint8_t>> reply = c.Read();
    ASSERT_TRUE(reply) << reply.error().Message();
    MessageHeader h = ReadHeader(*reply);
    EXPECT_EQ(h.response_to, previous);
    EXPECT_EQ(Flags(*reply) & kMsgMoreToCome, kMsgMoreToCome);
    previous = h.request_id;
  }
}

// Checks that Stop doesn't wait for a command that is stuck in a fail point, here for 60 seconds.
TEST_F(ServerTest, StopEndsBlockedConnections) {
  RawClient c = Connect();
  Ok(c, "admin",
     D({{"configureFailPoint", S("failCommand")},
        {"mode", S("alwaysOn")},
        {"data", Obj({{"failCommands", Value::Array({S("ping")})},
                      {"blockConnection", Value::Bool(true)},
                      {"blockTimeMS", I(60000)}})}}));
  Document ping = D({{"ping", I(1)}, {"$db", S("db")}});
  // The ping is written without reading a reply, because Ok would block until the fail point lets
  // go.
  ASSERT_FALSE(c.Write(BuildOpMsg(2, 0, 0, EncodeDocument(ping))));
  // Gives the server time to read the ping and enter the block. Without the pause, Stop could run
  // before there was a blocked command to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ServerTest, BrokenFramesCloseTheConnectionOrFailTheCommand) {
  // A body whose last byte is not the closing NUL frames correctly but is not a document.
  std::vector<uint8_t> bad_body = {12, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 1};
  {
    // These errors lie inside a well-framed message, so the server answers each one and the
    // connection stays usable: all three requests in this block share it.
    RawClient c = Connect();
    ASSERT_FALSE(c.Write(BuildOpMsg(1, 0, 0, bad_body)));
    base::Result<std::vector<uint8_t>> reply = c.Read();
    ASSERT_TRUE(reply) << reply.error().Message();
    Document r = Body(*reply);
    EXPECT_EQ(r.Get("code")->num, 22);
    EXPECT_EQ(r.Get("codeName")->str, "InvalidBSON");
    // A body of only $db names "$db" as its command.
    EXPECT_EQ(Fails(c, "db", Document(), 59, "CommandNotFound").Get("errmsg")->str,
              "no such command: '$db'");
    // Built by hand, since Command would add the $db that has to be absent here.
    std::vector<uint8_t> no_db = EncodeDocument(D({{"ping", I(1)}}));
    ASSERT_FALSE(c.Write(BuildOpMsg(2, 0, 0, no_db)));
    reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Body(*reply).Get("code")->num, 40571);
  }
  // Each of these ends the connection, and the log says why in one line.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;  // what the line says was wrong
  };
  // The opcode takes up bytes 12 to 15 of the header, lowest byte first, so D2 07 reads as 0x07D2.
  // The rest of the message stays as built, which leaves the opcode as the one thing to object to.
  std::vector<uint8_t> legacy_insert = BuildOpMsg(3, 0, 0, EncodeDocument(D({{"a", I(1)}})));
  legacy_insert[12] = 0xD2;  // opcode 2002
  legacy_insert[13] = 0x07;
  std::vector<uint8_t> ping = BuildOpMsg(5, 0, 0, EncodeDocument(D({{"ping", I(1)}})));
  base::Result<std::vector<uint8_t>> lying = CompressMessage(CompressorId::kZlib, ping);
  ASSERT_TRUE(lying);
  // The stated size follows the header (16 bytes) and the original opcode (4 bytes), so it sits at
  // offset 20. The true size is 20: 4 bytes of flags, 1 for the section kind and 15 for {ping: 1}.
  // That is the second number in the expected log text.
  base::StoreLE32(lying->data() + 20, 1000);  // uncompressedSize, far more than the data holds
  // The first two lengths lie on either side of the accepted range: 10 is less than the 16-byte
  // header, and 0x7F000000 is 2130706432, above the maximum of 48000000. The flag bit 0x4 is in
  // the half of the flags that a receiver must refuse if it doesn't know them.
  const Case cases[] = {
      {"length below the header",
       {10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xDD, 7, 0, 0},
       "\"msg\":\"Error receiving request from client. Ending connection from remote\",\"attr\":{"
       "\"connectionId\":"},
      {"length above maxMessageSizeBytes",
       {0, 0, 0, 0x7f, 1, 0, 0, 0, 0, 0, 0, 0, 0xDD, 7, 0, 0},
       "\"error\":\"ProtocolError: recv(): message msgLen 2130706432 is invalid. Min 16 Max: "
       "48000000\"}"},
      {"unsupported opcode", legacy_insert,
       "\"msg\":\"Operation isn't supported\",\"attr\":{\"connectionId\":"},
      {"unknown required flag bit", BuildOpMsg(4, 0, 4, EncodeDocument(D({{"ping", I(1)}}))),
       "\"error\":\"ProtocolError: OP_MSG has unknown required flag bits 0x4\"}"},
      {"lying uncompressed size", *lying,
       "\"error\":\"ProtocolError: Decompressing message returned less data than expected: "
       "OP_COMPRESSED states 1000 bytes but the zlib data inflates to 20\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of lines is taken before the client connects and handed to WaitFor, so that a
    // matching line from an earlier case isn't mistaken for this one.
    size_t before = log_.Lines().size();
    RawClient client = Connect();
    ASSERT_FALSE(client.Write(c.bytes));
    base::Result<std::vector<uint8_t>> reply = client.Read();
    // No error document is expected: the client must see the connection close and nothing else.
    ASSERT_FALSE(reply);
    EXPECT_TRUE(base::Is(reply.error(), ErrConnectionClosed)) << reply.error().Message();
    // The line is written by the server while the client is already seeing the close, so the test
    // has to wait for it. An empty string means that it didn't appear, and all captured lines are
    // then printed.
    std::string line = log_.WaitFor(c.logged, before);
    EXPECT_FALSE(line.empty()) << testing::PrintToString(log_.Lines());
    EXPECT_NE(line.find("\"remote\":\"127.0.0.1:"), std::string::npos) << line;
  }
}

// Uses its own server instead of the fixture, because it needs a small size limit and no replica
// set name. The limit must show up in hello and also be applied to inserts.
TEST(ServerLimits, DocumentsAboveMaxBsonObjectSizeAreRefused) {
  ServerOptions o;
  o.max_bson_object_size = 100;
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  auto c = RawClient::Connect((*server)->port());
  ASSERT_TRUE(c);
  base::Result<Document> hello = c->Command("admin", D({{"hello", I(1)}}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Get("maxBsonObjectSize")->num, 100);
  EXPECT_EQ(hello->Get("setName"), nullptr);  // standalone

  // The insert is unordered so that the small second document is still stored after the first is
  // refused, giving n: 1 next to one write error.
  base::Result<Document> r = c->Command(
      "db", D({{"insert", S("c")},
               {"documents", Value::Array({Obj({{"_id", I(1)}, {"s", S(std::string(200, 'x'))}}),
                                           Obj({{"_id", I(2)}})})},
               {"ordered", Value::Bool(false)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("n")->num, 1);
  const Document& err = r->Get("writeErrors")->doc.fields()[0].value.doc;
  EXPECT_EQ(err.Get("code")->num, 10334);
  // The 222 bytes are 4 for the length, 9 for the int32 _id, 208 for "s" (type byte, 2-byte name,
  // 4-byte length, 200 characters and a NUL) and 1 for the closing NUL.
  EXPECT_EQ(err.Get("errmsg")->str,
            "object to insert too large. size in bytes: 222, max size: 100");
}

#ifdef QUARRO_TESTD_PATH
// The binary: start it on port 0, read its ready line, say hello, stop it with SIGTERM.
TEST(QuarroTestd, StartsAnswersAndStopsOnSigterm) {
  // Port 0 lets the system choose free ports, so the real ones have to be read from the ready
  // line. The options differ from the defaults on purpose, so that the replies below show they
  // were taken.
  QuarroTestdChild child = StartQuarroTestd(
      QUARRO_TESTD_PATH, {"--port", "0", "--replSet", "rs0", "--members", "3", "--member",
                          "2:priority=0", "--maxWireVersion", "17", "--hostInfo", "numCores=3"});
  ASSERT_FALSE(child.ready_line.empty());
  pid_t pid = child.pid;
  std::string text = child.ready_line;
  size_t at = text.find("\"port\":");
  ASSERT_NE(at, std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("{\"address\":\"127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find("\"replSet\":\"rs0\""), std::string::npos) << text;
  // The key with its quotes and colon is 7 characters long, so the number starts at at + 7. stoi
  // stops at the first character that isn't a digit.
  uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(at + 7)));
  // "members" lists the three members, the first one at "address".
  size_t list = text.find("\"members\":[\"127.0.0.1:" + std::to_string(port) + "\",\"");
  ASSERT_NE(list, std::string::npos) << text;
  // The inner search finds the separator in front of the second member. Starting one character
  // later, the outer search finds the one in front of the third. The separator with the address
  // and colon is 13 characters long, so the port begins at third + 13.
  size_t third = text.find("\",\"127.0.0.1:", text.find("\",\"127.0.0.1:", list) + 1);
  ASSERT_NE(third, std::string::npos) << text;
  uint16_t third_port = static_cast<uint16_t>(std::stoi(text.substr(third + 13)));

  auto c = RawClient::Connect(port);
  ASSERT_TRUE(c) << c.error().Message();
  base::Result<Document> hello = c->Command("admin", D({{"hello", I(1)}}));
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->Get("setName")->str, "rs0");
  EXPECT_EQ(hello->Get("maxWireVersion")->num, 17);
  // Members are numbered from 0, so "2:priority=0" applies to the third. A member with priority 0
  // can't become primary and is listed under "passives", which leaves two of the three under
  // "hosts".
  EXPECT_EQ(hello->Get("hosts")->doc.size(), 2u);
  EXPECT_EQ(hello->Get("passives")->doc.size(), 1u);
  base::Result<Document> host = c->Command("admin", D({{"hostInfo", I(1)}}));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Get("system")->doc.Get("numCores")->num, 3);
  // The third member listens on its own port. Asking it directly must show it as passive and
  // secondary, in line with what the first member says about it.
  auto passive = RawClient::Connect(third_port);
  ASSERT_TRUE(passive) << passive.error().Message();
  base::Result<Document> third_hello = passive->Command("admin", D({{"hello", I(1)}}));
  ASSERT_TRUE(third_hello);
  EXPECT_TRUE(third_hello->Get("passive")->num);
  EXPECT_TRUE(third_hello->Get("secondary")->num);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Waiting collects the child and its status. WIFEXITED is true only if the process ended by
  // itself, so together with status 0 it shows that SIGTERM was handled with an orderly exit and
  // didn't simply kill the process.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace server_test
}  // namespace testcluster
