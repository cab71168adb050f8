// Real exchanges with the test cluster: the legacy handshake, OP_MSG, and OP_MSG compressed with
// each codec, each reply decoded by DecodeReply. With TANDRY_WIRE_REPLY_SEEDS set to a directory
// the replies are also written there, as seeds of the wire_reply fuzz target.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/compression.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::driver {
namespace wire_live_test {

namespace wm = wiremessage;
namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

// Does nothing unless the variable names a non-empty directory. A second run with the same
// directory replaces the earlier seed of that name, because the stream truncates the file on
// opening. An unwritable directory is not reported, so saving seeds has no effect on the test
// result.
void SaveSeed(const std::string& name, const Bytes& message) {
  const char* dir = std::getenv("TANDRY_WIRE_REPLY_SEEDS");
  if (dir == nullptr || *dir == 0) return;
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(message.data()),
             static_cast<std::streamsize>(message.size()));
}

// The command name is the key of the first element, with the value 1, so one builder serves both
// "isMaster" and "hello". Pass with_db for OP_MSG, which carries its database in the body; a
// legacy query names it in the collection name instead.
Bytes HelloBody(std::string_view name, bool with_db) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendInt32Element(b, name, 1);
  const int32_t arr = bc::AppendArrayElementStart(b, "compression");
  bc::AppendStringElement(b, "0", "zstd");
  bc::AppendStringElement(b, "1", "zlib");
  bc::AppendStringElement(b, "2", "snappy");
  EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
  if (with_db) bc::AppendStringElement(b, "$db", "admin");
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// The value is the collection name for "insert" and "find". Documents to insert are not part of
// this body; they go into a section of their own, which Msg appends.
Bytes Command(std::string_view name, std::string_view value, std::string_view db) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendStringElement(b, name, value);
  bc::AppendStringElement(b, "$db", db);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// PatchLength has to come last, since it fills in the length that AppendHeaderStart left open, and
// that length must cover the optional sequence too. An empty seq_id leaves the sequence out.
Bytes Msg(const Bytes& body, std::string_view seq_id = {}, const Bytes& seq = {}) {
  Bytes m;
  const int32_t at = wm::AppendHeaderStart(m, wm::NextRequestID(), 0, wm::OpCode::OpMsg);
  AppendMsgFlagsAndBody(m, 0, body);
  if (!seq_id.empty()) AppendDocumentSequence(m, seq_id, seq);
  wm::PatchLength(m, at);
  return m;
}

class WireLive : public ::testing::Test {
 protected:
  // Each test gets a fresh server, so the collections it reads hold only what it wrote itself. A
  // fatal assertion here makes gtest skip the test body, which may therefore use client_
  // unchecked.
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::make_unique<testcluster::RawClient>(std::move(*client));
  }

  // Sends one message and decodes the reply; the reply's bytes are kept as a seed.
  DecodedReply RoundTrip(const std::string& seed, const Bytes& message) {
    // The checks are EXPECT because ASSERT needs a function returning void. If the read fails, the
    // empty reply has a null error, and it is the failed EXPECT that marks the test. The seed is
    // saved before decoding, because DecodeReply takes over the bytes. The null extractor means an
    // error reported by the server stays in the document and does not appear in the error field.
    EXPECT_FALSE(client_->Write(message));
    auto reply = client_->Read();
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return {};
    SaveSeed(seed, *reply);
    return DecodeReply(std::move(*reply), nullptr);
  }

  // Members are destroyed in reverse order, so the client goes away before the server it is
  // connected to.
  std::unique_ptr<testcluster::Server> server_;
  std::unique_ptr<testcluster::RawClient> client_;
};

TEST_F(WireLive, LegacyHandshakeThenMessagesInEachCodec) {
  Bytes legacy;
  const int32_t at = wm::AppendHeaderStart(legacy, wm::NextRequestID(), 0, wm::OpCode::OpQuery);
  // The database is passed separately and becomes "admin.$cmd", hence no $db element in this body.
  AppendLegacyQuery(legacy, wm::SecondaryOK, "admin", HelloBody("isMaster", false));
  wm::PatchLength(legacy, at);
  DecodedReply hello = RoundTrip("live-legacy-isMaster", legacy);
  ASSERT_FALSE(hello.error) << hello.error.Message();
  // The reply field is all lower case, unlike the command name. A missing or non-boolean field
  // counts as false and fails the check.
  EXPECT_TRUE(bc::Document(hello.document()).Lookup("ismaster").BooleanOK().value_or(false));
  auto compression = bc::Document(hello.document()).Lookup("compression").ArrayOK();
  ASSERT_TRUE(compression);
  // All three offered codecs must come back, as the loop below uses each of them on this same
  // connection.
  EXPECT_EQ(3u, compression->Values()->size());

  DecodedReply msg = RoundTrip("live-msg-hello", Msg(HelloBody("hello", true)));
  ASSERT_FALSE(msg.error) << msg.error.Message();

  // An insert with a document sequence, and a find, compressed with each codec.
  Bytes docs;
  // The documents are laid end to end with no separator, which is the form a document sequence
  // takes; each one's own length prefix marks where the next begins.
  for (int i = 0; i < 3; ++i) {
    const int32_t d = bc::AppendDocumentStart(docs);
    bc::AppendInt32Element(docs, "_id", i);
    bc::AppendStringElement(docs, "text", std::string(200, 'x'));
    ASSERT_FALSE(bc::AppendDocumentEnd(docs, d));
  }
  // The body names only the collection and the database. The three documents travel in a kind-1
  // section whose identifier is "documents".
  DecodedReply inserted =
      RoundTrip("live-msg-insert", Msg(Command("insert", "c", "db"), "documents", docs));
  ASSERT_FALSE(inserted.error) << inserted.error.Message();
  EXPECT_EQ(3, bc::Document(inserted.document()).Lookup("n").Int32OK().value_or(-1));

  for (auto id : {wm::CompressorID::CompressorSnappy, wm::CompressorID::CompressorZLib,
                  wm::CompressorID::CompressorZstd}) {
    SCOPED_TRACE(wm::String(id));
    CompressionOpts opts;
    opts.Compressor = id;
    Bytes compressed;
    // The input is a complete plain message, because AppendCompressedMessage takes the request id
    // and the opcode to wrap from its header.
    ASSERT_FALSE(AppendCompressedMessage(Msg(Command("find", "c", "db")), compressed, opts));
    DecodedReply found =
        RoundTrip("live-compressed-find-" + std::string(wm::String(id)), compressed);
    ASSERT_FALSE(found.error) << found.error.Message();
    auto batch = bc::Document(found.document()).Lookup("cursor", "firstBatch").ArrayOK();
    ASSERT_TRUE(batch);
    // The insert above ran once, so each codec must bring back the same three documents.
    EXPECT_EQ(3u, batch->Values()->size());
  }

  // A failed command: the reply still decodes; the error is the extractor's business.
  DecodedReply failed =
      RoundTrip("live-msg-unknown-command", Msg(Command("noSuchCommand", "x", "db")));
  // No extractor was given, so a null error says only that the bytes were well formed. The
  // server's refusal shows in the document as ok being 0, and the fallback of -1 keeps a missing
  // field from passing.
  EXPECT_FALSE(failed.error);
  EXPECT_EQ(0.0, bc::Document(failed.document()).Lookup("ok").AsFloat64OK().value_or(-1));
}

// Ten bytes are too few for the 16-byte header. With zlib the header is read before anything is
// appended, so dst keeps its single byte. Default options select no compression, which copies the
// source without looking at a header: 1 + 10 = 11 bytes.
TEST(AppendCompressedMessage, ShortSourceAndNoOp) {
  const Bytes ten(10, 7);
  CompressionOpts zlib;
  zlib.Compressor = wm::CompressorID::CompressorZLib;
  Bytes dst = {1};
  base::Error err = AppendCompressedMessage(ten, dst, zlib);
  EXPECT_EQ("wiremessage is too short to compress, less than 16 bytes", err.Message());
  EXPECT_EQ(Bytes{1}, dst);
  ASSERT_FALSE(AppendCompressedMessage(ten, dst, CompressionOpts{}));
  EXPECT_EQ(11u, dst.size());
}

}  // namespace wire_live_test
}  // namespace quarro::driver
