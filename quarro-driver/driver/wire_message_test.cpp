/*
 * Checks the building of requests, the decoding of replies and the pooling of message buffers in
 * memory, without a server. Request tests call the appenders and then compare lengths, offsets and
 * bytes of the result. Reply tests go the other way: small helpers assemble a document, wrap it in
 * sections or reply fields, put a header in front and hand the whole message to DecodeReply. The
 * helpers do not check that the parts fit together, which is how the malformed cases are made.
 * Compressed replies come from the test cluster's codec instead of the driver's.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "testcluster/wire/compression.h"

namespace quarro::driver {
namespace wire_message_test {

namespace wm = wiremessage;
namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

// A document with one int32 element. Its size is 11 bytes plus the key: 4 for the length, 1 for
// the type, the key and its zero, 4 for the value and 1 for the terminator. Doc("ok", 1) is thus
// 13 bytes.
Bytes Doc(std::string_view key, int32_t value) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendInt32Element(b, key, value);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A whole message: header with the opcode, then body.
Bytes Message(wm::OpCode op, const Bytes& body, int32_t response_to = 7) {
  Bytes m;
  const int32_t at = wm::AppendHeaderStart(m, 3, response_to, op);
  m.insert(m.end(), body.begin(), body.end());
  // The length is patched after the body is in, so it is right even when the body itself is
  // malformed. Cases that need a wrong length alter the finished message.
  wm::PatchLength(m, at);
  return m;
}

// Sections are copied as raw bytes, kind byte included, so a caller can pass an unknown kind or a
// section that is cut short. An empty list leaves just the four flag bytes.
Bytes MsgBody(std::initializer_list<Bytes> sections, uint32_t flags = 0) {
  Bytes b;
  wm::AppendMsgFlags(b, flags);
  for (const Bytes& s : sections) b.insert(b.end(), s.begin(), s.end());
  return b;
}

Bytes Kind0(const Bytes& doc) { return Cat({Bytes{0}, doc}); }
// Goes through the driver's own AppendDocumentSequence, so the decoder is also tested on what the
// request side writes.
Bytes Kind1(std::string_view id, const Bytes& docs) {
  Bytes b;
  AppendDocumentSequence(b, id, docs);
  return b;
}

// Four fixed fields come first, 20 bytes in all: flags, a zero cursor id, a zero starting position
// and the count. The count is a separate argument so that it can disagree with the documents that
// follow.
Bytes ReplyBody(int32_t flags, int32_t returned, std::initializer_list<Bytes> docs) {
  Bytes b;
  binaryutil::Append32(b, flags);
  binaryutil::Append64(b, int64_t{0});
  binaryutil::Append32(b, 0);
  binaryutil::Append32(b, returned);
  for (const Bytes& d : docs) b.insert(b.end(), d.begin(), d.end());
  return b;
}

std::string Text(const base::Error& err) { return err ? err.Message() : "<nil>"; }

TEST(AppendMsgRequest, LengthsOfBodyAndSequences) {
  const Bytes body = Doc("insert", 1);
  Bytes m;
  const int32_t at = wm::AppendHeaderStart(m, 9, 0, wm::OpCode::OpMsg);
  AppendMsgFlagsAndBody(m, 0, body);
  wm::PatchLength(m, at);
  // The 21 bytes are the 16-byte header, 4 bytes of flags and 1 byte for the section kind.
  EXPECT_EQ(body.size() + 21, m.size());
  EXPECT_EQ(static_cast<int32_t>(m.size()), wm::ReadHeader(m).value.length);

  const Bytes docs = Cat({Doc("a", 1), Doc("b", 2)});
  const size_t before = m.size();
  AppendDocumentSequence(m, "documents", docs);
  // The section was added after the first patch, so the header length has to be written again.
  wm::PatchLength(m, at);
  // The size field sits right after the kind byte, hence before + 1. It counts itself (4),
  // "documents" with its zero (10) and the documents (12 + 12), which makes 38. The kind byte is
  // outside it, so the message ends at before + 1 + 38.
  const int32_t size = binaryutil::ReadI32(std::span(m).subspan(before + 1)).value;
  EXPECT_EQ(4 + 10 + static_cast<int32_t>(docs.size()), size);
  EXPECT_EQ(before + 1 + static_cast<size_t>(size), m.size());

  auto seqs = RecordDocumentSequences(m, before);
  ASSERT_EQ(1u, seqs.size());
  EXPECT_EQ("documents", seqs[0].identifier);
  EXPECT_EQ(docs, Bytes(seqs[0].data.begin(), seqs[0].data.end()));
  // One byte earlier is the zero that terminates the body document. It is not the kind byte of a
  // sequence, so the scan ends at once with nothing recorded.
  EXPECT_TRUE(RecordDocumentSequences(m, before - 1).empty());  // not a 1 byte: stop

  Bytes shown;
  const int32_t doc_at = bc::AppendDocumentStart(shown);
  // The two trailing bytes are too short to be a document. AppendDocumentArray stops there without
  // an error and still closes the array, leaving the two whole documents as elements 0 and 1.
  ASSERT_FALSE(AppendDocumentArray(shown, "documents", Cat({docs, Bytes{1, 2}})));
  ASSERT_FALSE(bc::AppendDocumentEnd(shown, doc_at));
  EXPECT_EQ(R"({"documents": [{"a": {"$numberInt":"1"}},{"b": {"$numberInt":"2"}}]})",
            bc::Document(shown).String());
}

// Streaming support contributes 65536 and an unacknowledged write contributes 2, so both together
// give 65538. Batching cancels only the 2, since a write with more batches to come still waits for
// its reply.
TEST(MsgRequestFlags, Table) {
  struct Case {
    bool streaming, unacknowledged, batching;
    uint32_t want;
  } cases[] = {
      {false, false, false, 0},    {false, true, false, 2},    {false, true, true, 0},
      {true, false, false, 65536}, {true, true, false, 65538}, {true, false, true, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.streaming << c.unacknowledged << c.batching);
    EXPECT_EQ(c.want, MsgRequestFlags(c.streaming, c.unacknowledged, c.batching));
  }
}

TEST(LegacyHandshake, FormAndFlags) {
  // The legacy form needs both a handshake operation and a wire version that is unknown or 0. A
  // known version such as 25 is enough to leave it.
  EXPECT_TRUE(IsLegacyHandshake(true, std::nullopt));
  EXPECT_TRUE(IsLegacyHandshake(true, 0));
  EXPECT_FALSE(IsLegacyHandshake(true, 25));
  EXPECT_FALSE(IsLegacyHandshake(false, std::nullopt));

  using description::ServerKind;
  using description::TopologyKind;
  // On a Single topology a server of a kind other than Quarros gets the flag whatever the read
  // preference is. In the other cases the read preference alone decides.
  EXPECT_EQ(4, LegacySecondaryOKFlags(TopologyKind::Single, ServerKind::Standalone, false));
  EXPECT_EQ(0, LegacySecondaryOKFlags(TopologyKind::Single, ServerKind::Quarros, false));
  EXPECT_EQ(4, LegacySecondaryOKFlags(TopologyKind::Sharded, ServerKind::Quarros, true));
  EXPECT_EQ(0, LegacySecondaryOKFlags(TopologyKind::ReplicaSet, ServerKind::Unknown, false));

  const Bytes hello = Doc("isMaster", 1);
  Bytes m;
  const int32_t at = wm::AppendHeaderStart(m, 5, 0, wm::OpCode::OpQuery);
  AppendLegacyQuery(m, LegacySecondaryOKFlags(TopologyKind::Single, ServerKind::Unknown, false),
                    "admin", hello);
  wm::PatchLength(m, at);
  // These are the 23 bytes between header and document: flags 4, "admin.$cmd" with its zero in 11
  // bytes, 0 to skip, and -1 to return as four 0xff bytes. The document therefore starts at 16 +
  // 23 = 39.
  const Bytes want_fields = {4,   0,   0, 0, 'a', 'd', 'm', 'i',  'n',  '.',  '$', 'c',
                             'm', 'd', 0, 0, 0,   0,   0,   0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(want_fields, Bytes(m.begin() + 16, m.begin() + 16 + 23));
  EXPECT_EQ(hello, Bytes(m.begin() + 39, m.end()));
  EXPECT_EQ(static_cast<int32_t>(m.size()), wm::ReadHeader(m).value.length);
}

TEST(CanCompress, HandshakeAndAuthenticationStayPlain) {
  // These are the eleven names CanCompress refuses. A name added there is not tested until it is
  // added here as well.
  for (const char* name :
       {"isMaster", "hello", "saslStart", "saslContinue", "getnonce", "authenticate", "createUser",
        "updateUser", "copydbSaslStart", "copydbgetnonce", "copydb"}) {
    EXPECT_FALSE(CanCompress(name)) << name;
  }
  EXPECT_TRUE(CanCompress("find"));
  EXPECT_TRUE(CanCompress("ismaster"));  // the names are case-sensitive
}

// What the pool keeps is read from what it reports and from the capacity it hands back, never
// from addresses: a freed buffer's address may well come back from malloc.
TEST(MessageBufferPool, KeepsOnlyWellUsedBuffersBelow16MiB) {
  // All cases share this pool, so each has to leave it empty for the next one's Idle check to mean
  // anything.
  MessageBufferPool pool;
  Bytes fresh = pool.Get();
  EXPECT_EQ(1024u, fresh.capacity());
  EXPECT_EQ(0u, pool.Idle());

  // A buffer is kept when twice its size exceeds its capacity and the capacity is below
  // kLargeBytes. For 1024 bytes, 513 gives 1026 and is kept, while 512 gives exactly 1024 and is
  // dropped.
  struct Case {
    const char* name;
    size_t capacity;
    size_t size;
    bool kept;
  } cases[] = {
      {"more than half used", 1024, 513, true},
      {"exactly half used", 1024, 512, false},
      {"grown, well used", 4096, 3000, true},
      {"grown, little used", 4096, 100, false},
      {"just below 16 MiB, full", MessageBufferPool::kLargeBytes - 1,
       MessageBufferPool::kLargeBytes - 1, true},
      {"16 MiB, full", MessageBufferPool::kLargeBytes, MessageBufferPool::kLargeBytes, false},
      {"16 MiB, little used", MessageBufferPool::kLargeBytes, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    // Reserving first fixes the capacity; the resize then stays within it and does not reallocate.
    b.reserve(c.capacity);
    b.resize(c.size);
    // Read back because reserve may allocate more than was asked for, and read before the move,
    // after which b no longer holds the buffer.
    const size_t capacity = b.capacity();
    pool.Put(std::move(b));
    ASSERT_EQ(c.kept ? 1u : 0u, pool.Idle());
    Bytes again = pool.Get();
    EXPECT_EQ(0u, pool.Idle());
    EXPECT_TRUE(again.empty());
    // A kept buffer comes back with the capacity it went in with. Otherwise the pool is empty and
    // Get makes a new one of 1024 bytes.
    EXPECT_EQ(c.kept ? capacity : 1024u, again.capacity());
  }
}

// Stands in for the server error extractor. Only an int32 ok of 0 counts as an error; a missing
// field or another type yields null, so Doc("n", 2) passes as a success.
base::Error ExtractOkZero(std::span<const uint8_t> doc) {
  auto ok = bc::Document(doc).Lookup("ok");
  if (ok.Int32OK() == std::optional<int32_t>(0)) return base::New("server said no");
  return nullptr;
}

// The short bodies each end just before the field named in the error. For OP_COMPRESSED the fields
// take 4, 4 and 1 bytes, so 3, 7 and 8 bytes stop at the first, second and third. For OP_REPLY
// they take 4, 8, 4 and 4, so 3, 11, 12 and 16 bytes stop at one field after another. The expected
// document is empty in each row except successes and the server error, which keeps its document.
TEST(DecodeReply, Table) {
  const Bytes a = Doc("ok", 1), b = Doc("n", 2), fail = Doc("ok", 0);
  Bytes bad = a;
  // The length prefix is still correct, so the section reader accepts the document and only
  // validation rejects it.
  bad[bad.size() - 1] = 1;  // no terminator
  struct Case {
    const char* name;
    Bytes message;
    std::string error;  // "<nil>" for none
    Bytes document;
  } cases[] = {
      {"msg", Message(wm::OpCode::OpMsg, MsgBody({Kind0(a)})), "<nil>", a},
      {"kind 0 after kind 1", Message(wm::OpCode::OpMsg, MsgBody({Kind1("x", b), Kind0(a)})),
       "<nil>", a},
      {"two kind 0: the second", Message(wm::OpCode::OpMsg, MsgBody({Kind0(b), Kind0(a)})), "<nil>",
       a},
      {"server error keeps its document", Message(wm::OpCode::OpMsg, MsgBody({Kind0(fail)})),
       "server said no", fail},
      {"kind 2",
       Message(wm::OpCode::OpMsg, MsgBody({Bytes{2}, a})),
       "malformed wire message: unknown section type 2",
       {}},
      {"no flags",
       Message(wm::OpCode::OpMsg, Bytes{0, 0}),
       "malformed wire message: missing OP_MSG flags",
       {}},
      {"cut document",
       Message(wm::OpCode::OpMsg, MsgBody({Bytes{0, 9, 0, 0, 0}})),
       "malformed wire message: insufficient bytes to read single document",
       {}},
      {"cut sequence",
       Message(wm::OpCode::OpMsg, MsgBody({Bytes{1, 90, 0, 0, 0, 'x', 0}})),
       "malformed wire message: insufficient bytes to read document sequence",
       {}},
      {"no kind 0",
       Message(wm::OpCode::OpMsg, MsgBody({})),
       "malformed OP_MSG: invalid document: ",
       {}},
      {"invalid document",
       Message(wm::OpCode::OpMsg, MsgBody({Kind0(bad)})),
       "malformed OP_MSG: invalid document: ",
       {}},
      {"15 bytes", Bytes(15, 0), "malformed wire message: insufficient bytes", {}},
      {"length past the bytes",
       [&] {
         Bytes m = Message(wm::OpCode::OpMsg, MsgBody({Kind0(a)}));
         // Dropped after the length was patched, so the header claims one byte more than there is.
         m.pop_back();
         return m;
       }(),
       "malformed wire message: insufficient bytes",
       {}},
      {"compressed, 3 bytes",
       Message(wm::OpCode::OpCompressed, Bytes{1, 2, 3}),
       "malformed OP_COMPRESSED: missing original opcode",
       {}},
      {"compressed, 7 bytes",
       Message(wm::OpCode::OpCompressed, Bytes{0xdd, 7, 0, 0, 1, 0, 0}),
       "malformed OP_COMPRESSED: missing uncompressed size",
       {}},
      {"compressed, 8 bytes",
       Message(wm::OpCode::OpCompressed, Bytes{0xdd, 7, 0, 0, 1, 0, 0, 0}),
       "malformed OP_COMPRESSED: missing compressor ID",
       {}},
      {"compressed, id 4",
       Message(wm::OpCode::OpCompressed, Bytes{0xdd, 7, 0, 0, 1, 0, 0, 0, 4}),
       "unknown compressor ID CompressorInvalid",
       {}},
      {"reply", Message(wm::OpCode::OpReply, ReplyBody(0, 1, {a})), "<nil>", a},
      {"reply, 1 returned and none sent",
       Message(wm::OpCode::OpReply, ReplyBody(0, 1, {})),
       ErrReplyDocumentMismatch.Message(),
       {}},
      {"reply, 2 documents",
       Message(wm::OpCode::OpReply, ReplyBody(0, 2, {a, b})),
       ErrMultiDocCommandResponse.Message(),
       {}},
      {"reply, none",
       Message(wm::OpCode::OpReply, ReplyBody(0, 0, {})),
       ErrNoDocCommandResponse.Message(),
       {}},
      {"reply, flags 3 is a query failure",
       Message(wm::OpCode::OpReply, ReplyBody(3, 1, {Doc("$err", 1)})),
       R"(command failure: {"$err":{"$numberInt":"1"}})",
       {}},
      {"reply, query failure without a document",
       Message(wm::OpCode::OpReply, ReplyBody(2, 0, {})),
       "malformed OP_REPLY: query failure without a document: no documents",
       {}},
      {"reply, cursor not found",
       Message(wm::OpCode::OpReply, ReplyBody(1, 1, {a})),
       ErrCursorNotFound.Message(),
       {}},
      {"reply, invalid document",
       Message(wm::OpCode::OpReply, ReplyBody(0, 1, {bad})),
       "malformed OP_REPLY: invalid document: ",
       {}},
      {"reply without numberReturned",
       Message(wm::OpCode::OpReply, Bytes(16, 0)),
       "malformed OP_REPLY: missing numberReturned",
       {}},
      {"reply without startingFrom",
       Message(wm::OpCode::OpReply, Bytes(12, 0)),
       "malformed OP_REPLY: missing startingFrom",
       {}},
      {"reply without cursor",
       Message(wm::OpCode::OpReply, Bytes(11, 0)),
       "malformed OP_REPLY: missing cursorID",
       {}},
      {"reply without flags",
       Message(wm::OpCode::OpReply, Bytes(3, 0)),
       "malformed OP_REPLY: missing flags",
       {}},
      {"OP_QUERY", Message(wm::OpCode::OpQuery, a), "cannot decode result from OP_QUERY", {}},
      {"unknown opcode",
       Message(static_cast<wm::OpCode>(77), a),
       "cannot decode result from <invalid opcode>",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedReply r = DecodeReply(c.message, &ExtractOkZero);
    const std::string got = Text(r.error);
    // An expected text ending in ": " is a prefix, because the validator's own message follows it.
    // Those errors must also be of type ResponseError, which callers can look for by type.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << got;
      EXPECT_NE(nullptr, base::As<ResponseError>(r.error));
    } else {
      EXPECT_EQ(c.error, got);
    }
    // Checked on failures too, so a row also fails if a document is handed out where none should
    // be.
    EXPECT_EQ(c.document, Bytes(r.document().begin(), r.document().end()));
  }
}

TEST(DecodeReply, QueryFailureCarriesItsDocument) {
  const Bytes d = Doc("code", 11);
  DecodedReply r = DecodeReply(Message(wm::OpCode::OpReply, ReplyBody(2, 1, {d})), nullptr);
  const auto* qf = base::As<QueryFailureError>(r.error);
  ASSERT_NE(nullptr, qf);
  // The error holds its own copy of the document, so the failure can be inspected without the
  // reply's buffer.
  EXPECT_EQ(d, qf->response);
}

// Replies compressed by the test cluster's own codec decode as their plain form does.
TEST(DecodeReply, CompressedByThePeer) {
  const Bytes a = Doc("ok", 1);
  // The sequence comes first, so the decoder has to step over a section in the inflated bytes
  // before it reaches the document.
  const Bytes plain = Message(wm::OpCode::OpMsg, MsgBody({Kind1("x", Doc("y", 1)), Kind0(a)}));
  for (auto id : {testcluster::CompressorId::kSnappy, testcluster::CompressorId::kZlib,
                  testcluster::CompressorId::kZstd}) {
    SCOPED_TRACE(static_cast<int>(id));
    auto compressed = testcluster::CompressMessage(id, plain);
    ASSERT_TRUE(compressed);
    DecodedReply r = DecodeReply(*compressed, nullptr);
    EXPECT_EQ("<nil>", Text(r.error));
    EXPECT_EQ(a, Bytes(r.document().begin(), r.document().end()));

    // The stated size one short of the data: the codec notices.
    Bytes lying = *compressed;
    // Offset 20 follows the 16-byte header and the 4-byte original opcode, so it is the low byte
    // of the little-endian uncompressed size. The plain body has 4 + 19 + 14 = 37 bytes, and the
    // altered message claims 36.
    lying[20] = static_cast<uint8_t>(lying[20] - 1);
    EXPECT_NE(nullptr, DecodeReply(lying, nullptr).error);
  }
}

}  // namespace wire_message_test
}  // namespace quarro::driver
