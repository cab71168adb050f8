/*
 * Checks the wire code from both sides: hand-written bytes go to the parsers, and messages from
 * the builders are parsed back or measured. Concat and WithHeader give hand-written messages a
 * matching header, so that the part under test decides the outcome. The compression tests pack a
 * message, then unpack and compare it, or first alter one field. Their offsets follow one layout:
 * a 16-byte header, the original opcode at 16, the uncompressed size at 20, the compressor ID at
 * 24, then the data.
 */
#include "testcluster/wire/wire.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/wire/compression.h"

namespace testcluster {
namespace wire_test {

// {"a": 1} as bytes.
const std::vector<uint8_t> kDocA = {12, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0};
// {"b": 2}
const std::vector<uint8_t> kDocB = {12, 0, 0, 0, 0x10, 'b', 0, 2, 0, 0, 0, 0};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Header with a patched length; requestID 7, responseTo 0.
std::vector<uint8_t> WithHeader(int32_t op, std::vector<uint8_t> rest) {
  // Length, requestID and responseTo, four little-endian bytes each; the opcode pushed next
  // completes the 16-byte header.
  std::vector<uint8_t> m = {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(op >> (8 * i)));
  m.insert(m.end(), rest.begin(), rest.end());
  // Writes the lowest length byte alone, so the whole message must stay under 256 bytes; the
  // largest one built here has 72.
  m[0] = static_cast<uint8_t>(m.size());
  return m;
}

// The sequence's size field is 4 + 10 + 24 = 38: it counts itself, the name with its terminator
// and two 12-byte documents, but not the kind byte before it.
TEST(ParseOpMsg, ReadsBodyAndSequencesFromHandWrittenBytes) {
  // flags 0; kind 1 "documents" with two docs; kind 0 body after it (order is free).
  std::vector<uint8_t> seq = {1,   4 + 10 + 24, 0,   0,   0,   'd', 'o', 'c',
                              'u', 'm',         'e', 'n', 't', 's', 0};
  std::vector<uint8_t> msg =
      WithHeader(kOpMsg, Concat({{0, 0, 0, 0}, seq, kDocA, kDocB, {0}, kDocA}));
  base::Result<OpMsg> parsed = ParseOpMsg(msg);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->flags, 0u);
  EXPECT_EQ(std::vector<uint8_t>(parsed->body.begin(), parsed->body.end()), kDocA);
  ASSERT_EQ(parsed->sequences.size(), 1u);
  EXPECT_EQ(parsed->sequences[0].identifier, "documents");
  ASSERT_EQ(parsed->sequences[0].documents.size(), 2u);
  // Byte 5 comes after the 4-byte length and the type byte, so it is the key's letter and tells
  // kDocB from kDocA.
  EXPECT_EQ(parsed->sequences[0].documents[1][5], 'b');
}

TEST(ParseOpMsg, VerifiesAndStripsTheChecksum) {
  // Flag bit 0 announces a checksum in the last four bytes. They start as zeros so that the
  // header's length, 37, already counts them when the CRC is taken over the first 33.
  std::vector<uint8_t> msg = WithHeader(kOpMsg, Concat({{1, 0, 0, 0}, {0}, kDocA, {0, 0, 0, 0}}));
  uint32_t crc = Crc32c(std::span(msg).first(msg.size() - 4));
  for (int i = 0; i < 4; ++i) msg[msg.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  base::Result<OpMsg> parsed = ParseOpMsg(msg);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->body.size(), kDocA.size());

  // Offset 28 is header and flags (20), the kind byte, then length, type and key (7). The document
  // stays well formed, so it is the checksum that must refuse it.
  msg[20 + 1 + 7] ^= 1;  // flip a bit of the body's value
  EXPECT_FALSE(ParseOpMsg(msg));
}

TEST(ParseOpMsg, RejectsMalformedMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  // WithHeader states the true length in each case, so the refusal has to come from the flags or
  // sections. The truncated body, for example, claims 12 bytes and has 5.
  const Case cases[] = {
      {"no flags", WithHeader(kOpMsg, {0, 0})},
      {"no body", WithHeader(kOpMsg, {0, 0, 0, 0})},
      {"two bodies", WithHeader(kOpMsg, Concat({{0, 0, 0, 0, 0}, kDocA, {0}, kDocB}))},
      {"unknown section kind", WithHeader(kOpMsg, Concat({{0, 0, 0, 0, 2}, kDocA}))},
      {"unknown required flag", WithHeader(kOpMsg, Concat({{4, 0, 0, 0, 0}, kDocA}))},
      {"truncated body", WithHeader(kOpMsg, {0, 0, 0, 0, 0, 12, 0, 0, 0, 0x10})},
      {"sequence size past the end",
       WithHeader(kOpMsg, Concat({{0, 0, 0, 0, 0}, kDocA, {1, 99, 0, 0, 0, 'x', 0}}))},
      {"sequence with a partial document",
       WithHeader(kOpMsg, Concat({{0, 0, 0, 0, 0}, kDocA, {1, 10, 0, 0, 0, 'x', 0, 5, 0, 0}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseOpMsg(c.msg));
  }
}

// Documents found while a message arrived, all of a section or a prefix of it, or a hint for
// another place: the parse comes out the same, with the hint's checked count where it applied.
TEST(ParseOpMsg, TakesKnownDocumentsAndWalksOnFromThem) {
  DocumentSequence seq{"documents", {kDocA, kDocB, kDocA}};
  std::vector<uint8_t> msg = BuildOpMsg(3, 0, 0, kDocA, {seq});
  base::Result<OpMsg> plain = ParseOpMsg(msg);
  ASSERT_TRUE(plain);
  // These spans point into msg, so msg must stay alive and unchanged through the loop. Both parses
  // read the same buffer, which lets the test compare addresses.
  const std::vector<std::span<const uint8_t>>& docs = plain->sequences[0].documents;
  struct Case {
    const char* name;
    size_t known;    // how many of the section's first documents the hint holds
    bool elsewhere;  // the hint begins one document later than the section
    size_t checked;  // what the parse should report
  };
  for (const Case& c :
       {Case{"whole", 3, false, 3}, Case{"prefix", 1, false, 1}, Case{"elsewhere", 2, true, 0}}) {
    SCOPED_TRACE(c.name);
    KnownSequence k;
    // A hint is tied to its place by the address of its first document. One that starts at docs[1]
    // does not match the section's start, so the parse must report 0 checked.
    size_t from = c.elsewhere ? 1 : 0;
    k.first = docs[from].data();
    k.documents.assign(docs.begin() + static_cast<std::ptrdiff_t>(from),
                       docs.begin() + static_cast<std::ptrdiff_t>(from + c.known));
    k.checked = c.known;
    k.id_hashes.assign(c.known, 0);
    std::vector<KnownSequence> known = {k};
    base::Result<OpMsg> hinted = ParseOpMsg(msg, known);
    ASSERT_TRUE(hinted);
    ASSERT_EQ(hinted->sequences.size(), 1u);
    EXPECT_EQ(hinted->sequences[0].checked, c.checked);
    ASSERT_EQ(hinted->sequences[0].documents.size(), docs.size());
    // Documents 0 and 2 hold equal bytes, so comparing contents could miss a skipped or repeated
    // document; addresses cannot.
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(hinted->sequences[0].documents[i].data(), docs[i].data());
      EXPECT_EQ(hinted->sequences[0].documents[i].size(), docs[i].size());
    }
  }
}

// The 21 bytes are the header (16), the flags (4) and the body's kind byte (1), so a 12-byte body
// makes 33.
TEST(BuildOpMsg, IsTwentyOneBytesLongerThanItsBody) {
  std::vector<uint8_t> msg = BuildOpMsg(5, 9, kMsgMoreToCome, kDocA);
  ASSERT_EQ(msg.size(), kDocA.size() + 21);
  MessageHeader h = ReadHeader(msg);
  EXPECT_EQ(h.length, static_cast<int32_t>(msg.size()));
  EXPECT_EQ(h.request_id, 5);
  EXPECT_EQ(h.response_to, 9);
  EXPECT_EQ(h.op_code, kOpMsg);

  DocumentSequence seq{"updates", {kDocA, kDocB}};
  std::vector<uint8_t> with_seq = BuildOpMsg(5, 0, 0, kDocA, {seq});
  // kind byte + size field (4 + "updates\0" + two documents)
  EXPECT_EQ(with_seq.size(), msg.size() + 1 + 4 + 8 + 24);
  base::Result<OpMsg> back = ParseOpMsg(with_seq);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequences[0].identifier, "updates");
  EXPECT_EQ(back->sequences[0].documents.size(), 2u);
}

TEST(OpQuery, RoundTripsTheLegacyHandshake) {
  std::vector<uint8_t> msg = BuildOpQuery(3, 4, "admin.$cmd", 0, -1, kDocA);
  base::Result<OpQuery> q = ParseOpQuery(msg);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->flags, 4);
  EXPECT_EQ(q->full_collection_name, "admin.$cmd");
  EXPECT_EQ(q->number_to_return, -1);
  EXPECT_EQ(q->query.size(), kDocA.size());

  std::vector<uint8_t> reply = BuildOpReply(8, 3, kDocB);
  MessageHeader h = ReadHeader(reply);
  EXPECT_EQ(h.op_code, kOpReply);
  EXPECT_EQ(h.response_to, 3);
  // The 20 bytes are flags (4), cursor ID (8), starting position (4) and returned count (4), which
  // puts the count at 16 + 16 = 32.
  EXPECT_EQ(reply.size(), 16 + 20 + kDocB.size());
  EXPECT_EQ(reply[32], 1);  // numberReturned
}

TEST(OpQuery, RejectsTruncatedMessages) {
  const std::vector<uint8_t> ok = BuildOpQuery(3, 0, "admin.$cmd", 0, -1, kDocA);
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  // The cut copies keep the length field of the full 51-byte message. Header plus 8 bytes ends
  // after the flags and "admi", before the name's terminator; the hand-written case has 2 of the 8
  // count bytes.
  const Case cases[] = {
      {"shorter than a header", std::vector<uint8_t>(ok.begin(), ok.begin() + 10)},
      {"header only", std::vector<uint8_t>(ok.begin(), ok.begin() + kHeaderSize)},
      {"name not terminated", std::vector<uint8_t>(ok.begin(), ok.begin() + kHeaderSize + 8)},
      {"no skip and return counts", WithHeader(kOpQuery, {0, 0, 0, 0, 'a', 0, 1, 0})},
      {"partial query document", std::vector<uint8_t>(ok.begin(), ok.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseOpQuery(c.msg));
  }
}

TEST(Crc32c, MatchesTheKnownCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc32c(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
            0xE3069283u);
}

TEST(CompressMessage, RoundTripsWithEveryCompressor) {
  // Equal bytes shrink under each compressor, which the size check below relies on.
  std::vector<uint8_t> big(5000, 'q');
  std::vector<uint8_t> msg = BuildOpMsg(11, 0, 0, kDocA);
  msg.insert(msg.end(), big.begin(), big.end());  // payload bytes need not parse here
  // The append made the length stale: the header would still state 33 instead of 5033 bytes.
  PatchLength(msg, 0);
  for (CompressorId id : {CompressorId::kSnappy, CompressorId::kZlib, CompressorId::kZstd}) {
    SCOPED_TRACE(std::string(CompressorName(id)));
    base::Result<std::vector<uint8_t>> packed = CompressMessage(id, msg);
    ASSERT_TRUE(packed) << packed.error().Message();
    MessageHeader h = ReadHeader(*packed);
    EXPECT_EQ(h.op_code, kOpCompressed);
    EXPECT_EQ(h.request_id, 11);
    EXPECT_LT(packed->size(), msg.size());
    // kNoop is not among the IDs tried, so the last check shows that DecompressMessage stored the
    // ID it found.
    CompressorId seen = CompressorId::kNoop;
    base::Result<std::vector<uint8_t>> back = DecompressMessage(*packed, 1 << 20, &seen);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, msg);
    EXPECT_EQ(seen, id);
  }
}

TEST(DecompressMessage, RefusesBadHeaders) {
  std::vector<uint8_t> msg = BuildOpMsg(1, 0, 0, kDocA);
  base::Result<std::vector<uint8_t>> packed = CompressMessage(CompressorId::kSnappy, msg);
  ASSERT_TRUE(packed);
  CompressorId id;

  std::vector<uint8_t> wrong_size = *packed;
  // The 33-byte message has 17 bytes after its header, so this field goes from 17 to 16, the two
  // numbers in the error.
  wrong_size[20] -= 1;  // uncompressedSize one less than the snappy block states
  base::Result<std::vector<uint8_t>> r = DecompressMessage(wrong_size, 1 << 20, &id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Compressed message was invalid or corrupted: snappy block of 17 bytes is larger than "
            "the stated 16");

  std::vector<uint8_t> unknown = *packed;
  unknown[24] = 4;
  r = DecompressMessage(unknown, 1 << 20, &id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Cannot find compressor for message: compressor ID 4");

  // The limit counts the header too: the 17-byte body would fit into 30, the full 33 bytes do not.
  EXPECT_FALSE(DecompressMessage(*packed, 30, &id));  // over the size limit, never inflated
  // Ends just before the compressor ID at offset 24.
  EXPECT_FALSE(DecompressMessage(std::span(*packed).first(24), 1 << 20, &id));
}

// Every compressor is held to the size the message states, and memory follows what the data
// really inflates to: a 48 MB claim over a few bytes of data reserves a few kilobytes.
TEST(DecompressMessage, RefusesSizesTheDataDoesNotBearOut) {
  std::vector<uint8_t> msg = BuildOpMsg(1, 0, 0, kDocA);
  const int32_t body = static_cast<int32_t>(msg.size() - kHeaderSize);
  for (CompressorId id :
       {CompressorId::kNoop, CompressorId::kSnappy, CompressorId::kZlib, CompressorId::kZstd}) {
    SCOPED_TRACE(std::string(CompressorName(id)));
    base::Result<std::vector<uint8_t>> packed = CompressMessage(id, msg);
    ASSERT_TRUE(packed);
    struct Lie {
      int32_t stated;
      std::string_view says;
    };
    // 47999984 is the 48000000 limit less the 16-byte header, so it passes the limit and the data
    // itself must expose it. body - 1 is 16, one less than the data yields.
    for (Lie lie : {Lie{47999984, "Decompressing message returned less data than expected"},
                    Lie{body - 1, "Compressed message was invalid or corrupted"}}) {
      SCOPED_TRACE(lie.stated);
      std::vector<uint8_t> lying = *packed;
      base::StoreLE32(lying.data() + 20, static_cast<uint32_t>(lie.stated));
      // Declared outside the block to outlive the buffer: held() can then show that destroying the
      // buffer gave its memory back.
      BufferGauge gauge;
      CompressorId seen;
      {
        GrowingBuffer out(&gauge);
        base::Error err = DecompressMessage(lying, 48000000, &seen, out);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.Message().starts_with(lie.says)) << err.Message();
      }
      EXPECT_LE(gauge.peak(), static_cast<int64_t>(GrowingBuffer::kInitialReserve));
      EXPECT_EQ(gauge.held(), 0);
    }
  }
}

// A streaming encoder that is not told the size writes no content size and its level's window
// (2 MiB at level 3) over a hello of a few dozen bytes: the frame is valid and is taken under a
// 48 MB message limit; only a limit below the window refuses it.
TEST(DecompressMessage, TakesAZstdWindowLargerThanTheMessage) {
  std::vector<uint8_t> hello =
      BuildOpMsg(5, 0, 0, EncodeDocument(D({{"hello", I(1)}, {"$db", S("admin")}})));
  std::span<const uint8_t> body = std::span(hello).subspan(kHeaderSize);
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ASSERT_NE(cctx, nullptr);
  ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3)));
  ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 21)));
  std::vector<uint8_t> frame(ZSTD_compressBound(body.size()) + 64);
  ZSTD_outBuffer dst{frame.data(), frame.size(), 0};
  ZSTD_inBuffer src{body.data(), body.size(), 0};
  // The order matters: if the first call already carried ZSTD_e_end, zstd would know the full size
  // and write it into the frame, and the check for an unknown content size would fail.
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &dst, &src, ZSTD_e_continue)));
  // ZSTD_e_end returns the number of bytes still to flush, so the frame is complete at 0; starting
  // from 1 enters the loop.
  size_t left = 1;
  while (left != 0) {
    left = ZSTD_compressStream2(cctx.get(), &dst, &src, ZSTD_e_end);
    ASSERT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
  }
  frame.resize(dst.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  std::vector<uint8_t> packed;
  // The length stays 0 until PatchLength runs below. Request ID 5 repeats hello's, because the
  // unpacked message is compared whole, header included.
  AppendHeader(packed, MessageHeader{0, 5, 0, kOpCompressed});
  for (uint32_t field : {static_cast<uint32_t>(kOpMsg), static_cast<uint32_t>(body.size())}) {
    uint8_t le[4];
    base::StoreLE32(le, field);
    packed.insert(packed.end(), le, le + 4);
  }
  packed.push_back(static_cast<uint8_t>(CompressorId::kZstd));
  packed.insert(packed.end(), frame.begin(), frame.end());
  PatchLength(packed, 0);

  CompressorId seen = CompressorId::kNoop;
  base::Result<std::vector<uint8_t>> back = DecompressMessage(packed, 48000000, &seen);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, hello);
  EXPECT_EQ(seen, CompressorId::kZstd);

  // 2^20 is below the window of 2^21 = 2097152 bytes, so the same message is refused although its
  // content would fit easily.
  base::Result<std::vector<uint8_t>> small = DecompressMessage(packed, 1 << 20, &seen);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(),
            "Compressed message was invalid or corrupted: zstd Frame requires too much memory for "
            "decoding");
}

}  // namespace wire_test
}  // namespace testcluster
