// A cursor's replies on the wire: written uncompressed (gathered from the reply's own bytes and
// the stored documents where they lie) they are byte for byte what the whole encoding of the
// reply is, and the same, ids and times aside, as the compressed replies encoded whole.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/wire/compression.h"
#include "testcluster/wire/wire.h"

namespace testcluster {
namespace cursor_reply_test {

using Bytes = std::vector<uint8_t>;

// One command on a raw connection, compressed when `compressor` is set; the reply message whole
// as it arrived.
Bytes Exchange(RawClient& client, int32_t request_id, Document cmd,
               std::optional<CompressorId> compressor) {
  cmd.Append("$db", S("db"));
  Bytes msg = BuildOpMsg(request_id, 0, 0, EncodeDocument(cmd));
  if (compressor) {
    base::Result<Bytes> packed = CompressMessage(*compressor, msg);
    EXPECT_TRUE(packed) << packed.error().Message();
    msg = std::move(*packed);
  }
  EXPECT_FALSE(client.Write(msg));
  base::Result<Bytes> reply = client.Read();
  EXPECT_TRUE(reply) << reply.error().Message();
  return reply ? *reply : Bytes();
}

// The reply body after checking the message around it: a compressed reply to a compressed
// request, the header's length the message's, an OP_MSG of one body section answering
// `request_id`, and a body that is exactly the encoding of the document it holds.
Document CheckedBody(const Bytes& message, int32_t request_id,
                     std::optional<CompressorId> compressor) {
  if (message.size() < kHeaderSize) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  EXPECT_EQ(ReadHeader(message).length, static_cast<int32_t>(message.size()));
  Bytes plain = message;
  if (compressor) {
    EXPECT_EQ(ReadHeader(message).op_code, kOpCompressed);
    CompressorId id = CompressorId::kNoop;
    base::Result<Bytes> inflated = DecompressMessage(message, 64 * 1024 * 1024, &id);
    EXPECT_TRUE(inflated) << inflated.error().Message();
    if (!inflated) return {};
    EXPECT_EQ(id, *compressor);
    plain = std::move(*inflated);
  }
  MessageHeader h = ReadHeader(plain);
  EXPECT_EQ(h.op_code, kOpMsg);
  EXPECT_EQ(h.response_to, request_id);
  base::Result<OpMsg> msg = ParseOpMsg(plain);
  EXPECT_TRUE(msg) << msg.error().Message();
  if (!msg) return {};
  EXPECT_EQ(msg->flags, 0u);
  EXPECT_TRUE(msg->sequences.empty());
  // One section: the kind byte and the body fill the message after the flags.
  EXPECT_EQ(msg->body.size(), plain.size() - kHeaderSize - 5);
  base::Result<Document> body = ParseDocument(msg->body);
  EXPECT_TRUE(body) << body.error().Message();
  if (!body) return {};
  EXPECT_EQ(EncodeDocument(*body), Bytes(msg->body.begin(), msg->body.end()));
  return *body;
}

// The body with what differs between two cursors over the same documents taken out: the cursor
// id (kept as whether it is 0) and the times.
Bytes Comparable(Document body) {
  if (Value* cursor = body.Get("cursor"); cursor != nullptr) {
    if (Value* id = cursor->doc.Get("id")) *id = Value::Bool(id->num != 0);
  }
  body.Remove("$clusterTime");
  body.Remove("operationTime");
  return EncodeDocument(body);
}

// Documents of 1 KiB and of 60 bytes, mixed, so that a batch holds documents both borrowed and
// copied into the reply.
std::vector<Document> MixedDocuments(int n) {
  std::vector<Document> docs;
  for (int i = 0; i < n; ++i) {
    size_t pad = i % 3 == 1 ? 40 : 1000;
    docs.push_back(
        D({{"_id", I(i)}, {"pad", S(std::string(pad, static_cast<char>('a' + i % 26)))}}));
  }
  return docs;
}

// Documents of exactly 1 MiB: sixteen of them fill a batch to its byte limit.
std::vector<Document> MebibyteDocuments(int n) {
  std::vector<Document> docs;
  for (int i = 0; i < n; ++i) {
    docs.push_back(D({{"_id", I(i)}, {"pad", S(std::string(1024 * 1024 - 24, 'm'))}}));
    EXPECT_EQ(EncodeDocument(docs.back()).size(), 1024u * 1024);
  }
  return docs;
}

class CursorReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  RawClient Connect() {
    base::Result<RawClient> c = RawClient::Connect(server_->port());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  void Insert(std::string_view coll, const std::vector<Document>& docs) {
    RawClient c = Connect();
    for (size_t i = 0; i < docs.size(); i += 8) {
      std::vector<Value> some;
      for (size_t j = i; j < docs.size() && j < i + 8; ++j) some.push_back(Value::Doc(docs[j]));
      base::Result<Document> r =
          c.Command("db", D({{"insert", S(coll)}, {"documents", Value::Array(std::move(some))}}));
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->Get("ok")->AsDouble(), 1) << ToDebugString(*r);
    }
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
};

struct Reading {
  std::vector<size_t> batch_sizes;
  std::vector<Bytes> documents;
};

// Reads a whole cursor over `coll` on two connections in step, one plain and one compressed,
// checking every reply and that the two agree; what the plain one read.
Reading ReadBoth(RawClient& plain, RawClient& packed, std::string_view coll,
                 std::optional<int32_t> first_batch, std::optional<int32_t> batch_size) {
  Reading reading;
  int32_t request_id = 1;
  Document find = D({{"find", S(coll)}});
  if (first_batch) find.Append("batchSize", I(*first_batch));
  int64_t ids[2] = {0, 0};
  std::string_view key = "firstBatch";
  Document cmd[2] = {find, find};
  while (true) {
    Document bodies[2];
    for (int side = 0; side < 2; ++side) {
      std::optional<CompressorId> compressor;
      if (side == 1) compressor = CompressorId::kSnappy;
      Bytes reply = Exchange(side == 0 ? plain : packed, request_id, cmd[side], compressor);
      bodies[side] = CheckedBody(reply, request_id, compressor);
    }
    ++request_id;
    EXPECT_EQ(Comparable(bodies[0]), Comparable(bodies[1]));
    const Value* cursor = bodies[0].Get("cursor");
    if (cursor == nullptr) {
      ADD_FAILURE() << ToDebugString(bodies[0]);
      return reading;
    }
    const Value* batch = cursor->doc.Get(key);
    if (batch == nullptr) {
      ADD_FAILURE() << ToDebugString(bodies[0]);
      return reading;
    }
    reading.batch_sizes.push_back(batch->doc.size());
    for (const Field& f : batch->doc.fields())
      reading.documents.push_back(EncodeDocument(f.value.doc));
    for (int side = 0; side < 2; ++side) ids[side] = bodies[side].Get("cursor")->doc.Get("id")->num;
    if (ids[0] == 0 || ids[1] == 0) {
      EXPECT_EQ(ids[0], ids[1]);
      return reading;
    }
    key = "nextBatch";
    for (int side = 0; side < 2; ++side) {
      cmd[side] = D({{"getMore", Value::Int64(ids[side])}, {"collection", S(coll)}});
      if (batch_size) cmd[side].Append("batchSize", I(*batch_size));
    }
  }
}

TEST_F(CursorReplyTest, BatchesArriveExactlyAsEncodedWholeAndAsCompressed) {
  std::vector<Document> mixed = MixedDocuments(3000);
  std::vector<Document> mebibytes = MebibyteDocuments(33);
  Insert("mixed", mixed);
  Insert("mib", mebibytes);
  struct Case {
    std::string name;
    std::string coll;
    std::optional<int32_t> first_batch;
    std::optional<int32_t> batch_size;
    std::vector<size_t> want_batches;
  };
  std::vector<Case> cases = {
      {"default batches", "mixed", std::nullopt, std::nullopt, {101, 2899}},
      {"an empty first batch", "mixed", 0, 1000, {0, 1000, 1000, 1000}},
      {"small batches", "mixed", 7, 7, {}},
      {"batches at the byte limit", "mib", 0, std::nullopt, {0, 16, 16, 1}},
  };
  RawClient plain = Connect();
  RawClient packed = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r = ReadBoth(plain, packed, c.coll, c.first_batch, c.batch_size);
    const std::vector<Document>& source = c.coll == "mixed" ? mixed : mebibytes;
    if (!c.want_batches.empty()) EXPECT_EQ(r.batch_sizes, c.want_batches);
    ASSERT_EQ(r.documents.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      ASSERT_EQ(r.documents[i], EncodeDocument(source[i])) << i;
    }
  }
}

TEST_F(CursorReplyTest, ErrorRepliesArriveExactlyAsEncodedWhole) {
  RawClient plain = Connect();
  RawClient packed = Connect();
  Document more = D({{"getMore", Value::Int64(12345)}, {"collection", S("c")}});
  Document bodies[2];
  bodies[0] = CheckedBody(Exchange(plain, 5, more, std::nullopt), 5, std::nullopt);
  bodies[1] = CheckedBody(Exchange(packed, 5, more, CompressorId::kZstd), 5, CompressorId::kZstd);
  EXPECT_EQ(Comparable(bodies[0]), Comparable(bodies[1]));
  ASSERT_NE(bodies[0].Get("code"), nullptr) << ToDebugString(bodies[0]);
  EXPECT_EQ(bodies[0].Get("code")->num, 43);
}

// A client that goes away while a full batch is on its way ends its own connection only: the
// documents the reply was sent from stay whole for every other reader.
TEST_F(CursorReplyTest, AClientThatClosesMidReplyLeavesTheDocumentsWhole) {
  std::vector<Document> docs = MebibyteDocuments(40);
  Insert("mib", docs);
  for (int round = 0; round < 3; ++round) {
    RawClient leaving = Connect();
    Document first = CheckedBody(
        Exchange(leaving, 1, D({{"find", S("mib")}, {"batchSize", I(0)}}), std::nullopt), 1,
        std::nullopt);
    int64_t id = first.Get("cursor")->doc.Get("id")->num;
    ASSERT_NE(id, 0);
    Document more = D({{"getMore", Value::Int64(id)}, {"collection", S("mib")}, {"$db", S("db")}});
    ASSERT_FALSE(leaving.Write(BuildOpMsg(2, 0, 0, EncodeDocument(more))));
    // Gone before reading a byte of the 16 MiB reply.
  }
  RawClient plain = Connect();
  RawClient packed = Connect();
  Reading r = ReadBoth(plain, packed, "mib", 0, std::nullopt);
  EXPECT_EQ(r.batch_sizes, (std::vector<size_t>{0, 16, 16, 8}));
  ASSERT_EQ(r.documents.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) ASSERT_EQ(r.documents[i], EncodeDocument(docs[i])) << i;
}

}  // namespace cursor_reply_test
}  // namespace testcluster
