/*
 * Checks the wire message readers and appenders against small hand-built buffers, mostly at the
 * edges of what each accepts. Doc, Concat and Sequence build the inputs, and Sequence can be given
 * a size that disagrees with its contents. Failing reads are checked for the rest they return as
 * well as for ok, since callers rely on getting their input back. The request identifier test
 * depends on process-wide state, so it must run before anything else in the process takes an
 * identifier.
 */
#include "quarro-driver/driver/wiremessage/wiremessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarro::driver::wiremessage {
namespace wiremessage_test {

using Bytes = std::vector<uint8_t>;

void Append32(Bytes& b, int32_t v) { binaryutil::Append32(b, v); }

// A minimal document: {} is 5 bytes; a filler document of n bytes (n >= 5) holds zero padding
// inside a binary-free layout that the readers never look into.
Bytes Doc(int32_t n) {
  Bytes b;
  Append32(b, n);
  // Growing from the four length bytes leaves them in place and fills the remainder with zeros.
  b.resize(static_cast<size_t>(n), 0);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NextRequestID, FirstIsOneAndConcurrentTakersNeverShare) {
  // Holds only while the counter is untouched; the other tests here pass literal request ids and
  // leave it alone.
  EXPECT_EQ(1, NextRequestID());
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int32_t>> got(kThreads);
  {
    // The inner scope joins the threads: each jthread joins in its destructor, so got is complete
    // before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends only to its own vector, and the outer vector is never resized, so no
        // lock is needed.
        for (int i = 0; i < kEach; ++i) got[t].push_back(NextRequestID());
      });
    }
  }
  std::set<int32_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // A shared identifier would collapse in the set and leave fewer than 16000 entries.
  EXPECT_EQ(size_t{kThreads * kEach}, all.size());
  // The check at the top took 1, so the threads receive 2 through 16001 with no gaps.
  EXPECT_EQ(2, *all.begin());
  EXPECT_EQ(kThreads * kEach + 1, *all.rbegin());
}

TEST(OpCode, Names) {
  EXPECT_EQ("OP_REPLY", String(OpCode::OpReply));
  EXPECT_EQ("OP_COMMANDREPLY", String(OpCode::OpCommandReply));
  EXPECT_EQ("OP_GET_MORE", String(OpCode::OpGetMore));
  EXPECT_EQ("OP_MSG", String(OpCode::OpMsg));
  EXPECT_EQ("<invalid opcode>", String(static_cast<OpCode>(0)));
  // 2003 lies in the gap between OpInsert (2002) and OpQuery (2004), so a lookup by range would
  // get it wrong.
  EXPECT_EQ("<invalid opcode>", String(static_cast<OpCode>(2003)));
  EXPECT_EQ("CompressorZstd", String(CompressorID::CompressorZstd));
  EXPECT_EQ("CompressorInvalid", String(static_cast<CompressorID>(4)));
}

TEST(Header, AppendPatchReadRoundTrip) {
  Bytes b = {9, 9};  // a header need not start the buffer
  const int32_t at = AppendHeaderStart(b, 7, -3, OpCode::OpMsg);
  EXPECT_EQ(2, at);
  AppendMsgFlags(b, MoreToCome);
  PatchLength(b, at);
  auto h = ReadHeader(std::span(b).subspan(2));
  ASSERT_TRUE(h.ok);
  // 16 header bytes plus 4 flag bytes; the two bytes ahead of the header are not counted.
  EXPECT_EQ(20, h.value.length);
  EXPECT_EQ(7, h.value.request_id);
  EXPECT_EQ(-3, h.value.response_to);
  EXPECT_EQ(OpCode::OpMsg, h.value.opcode);
  EXPECT_EQ(4u, h.rest.size());
  EXPECT_TRUE(IsMsgMoreToCome(std::span(b).subspan(2)));

  // 15 bytes are too few; the input comes back unchanged.
  auto short_read = ReadHeader(std::span(b).subspan(2, 15));
  EXPECT_FALSE(short_read.ok);
  EXPECT_EQ(15u, short_read.rest.size());
}

TEST(IsMsgMoreToCome, Cases) {
  auto message = [](OpCode op, uint32_t flags, size_t keep) {
    Bytes b;
    const int32_t at = AppendHeaderStart(b, 1, 0, op);
    AppendMsgFlags(b, flags);
    PatchLength(b, at);
    // Cutting after PatchLength leaves a header that still claims 20 bytes, so the 19-byte case
    // shows that the size of the span decides, not the length field.
    b.resize(keep);
    return b;
  };
  struct Case {
    const char* name;
    Bytes message;
    bool want;
  } cases[] = {
      {"msg with bit 1", message(OpCode::OpMsg, MoreToCome, 20), true},
      {"msg with exhaust too", message(OpCode::OpMsg, MoreToCome | ExhaustAllowed, 20), true},
      {"msg without bit 1", message(OpCode::OpMsg, ExhaustAllowed | ChecksumPresent, 20), false},
      {"19 bytes", message(OpCode::OpMsg, MoreToCome, 19), false},
      {"not OP_MSG", message(OpCode::OpReply, MoreToCome, 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, IsMsgMoreToCome(c.message));
  }
}

// Covers both ends of the accepted range: a length of 4, the bare length field, passes and 3
// fails, while 6 declared over 5 bytes is one too many. In the failing rows rest_size equals the
// whole input and the document view is empty.
TEST(ReadMsgSectionSingleDocument, Boundaries) {
  const Bytes five = Doc(5);
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    size_t doc_size;
    size_t rest_size;
  } cases[] = {
      {"exact", five, true, 5, 0},
      {"with trailing bytes", Concat({five, {1, 2}}), true, 5, 2},
      {"length 4 is accepted", Bytes{4, 0, 0, 0}, true, 4, 0},
      {"length 3", Bytes{3, 0, 0, 0}, false, 0, 4},
      {"negative length", Bytes{0xff, 0xff, 0xff, 0xff, 0}, false, 0, 5},
      {"one past the bytes", Bytes{6, 0, 0, 0, 0}, false, 0, 5},
      {"three bytes", Bytes{5, 0, 0}, false, 0, 3},
      {"empty", Bytes{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadMsgSectionSingleDocument(c.in);
    EXPECT_EQ(c.ok, r.ok);
    EXPECT_EQ(c.doc_size, r.value.size());
    EXPECT_EQ(c.rest_size, r.rest.size());
  }
}

// A kind-1 section body (after the kind byte) with the given size field.
Bytes Sequence(int32_t size, std::string_view id, std::initializer_list<Bytes> docs) {
  Bytes b;
  // The size is written as given rather than computed, which lets the cases below declare too much
  // or too little.
  Append32(b, size);
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(0);
  for (const Bytes& d : docs) b.insert(b.end(), d.begin(), d.end());
  return b;
}

TEST(ReadMsgSectionDocumentSequence, Boundaries) {
  const Bytes d5 = Doc(5), d7 = Doc(7);
  // The total is 26: the size field, the identifier with its NUL, and the two documents. The kind
  // byte is not part of it.
  const int32_t full = 4 + 10 + 5 + 7;  // "documents\0" is 10 bytes
  {
    // The 0xAA byte lies just past the 26 declared bytes, so it must come back as rest and not be
    // taken for document data.
    Bytes in = Concat({Sequence(full, "documents", {d5, d7}), {0xAA}});
    auto r = ReadMsgSectionDocumentSequence(in);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ("documents", r.value.identifier);
    ASSERT_EQ(2u, r.value.documents.size());
    EXPECT_EQ(7u, r.value.documents[1].size());
    ASSERT_EQ(1u, r.rest.size());
    EXPECT_EQ(0xAA, r.rest[0]);

    auto raw = ReadMsgSectionRawDocumentSequence(in);
    ASSERT_TRUE(raw.ok);
    // The raw form keeps both documents as one view of 5 + 7 bytes.
    EXPECT_EQ(12u, raw.value.data.size());
  }
  struct Case {
    const char* name;
    Bytes in;
    // The two results differ when the size cuts the documents: at 25 the data is 11 bytes, the
    // first document takes 5, and the 6 left cannot hold the declared 7. The raw reader does not
    // look inside the data, so it still succeeds.
    bool raw_ok;
    bool split_ok;
  } cases[] = {
      {"no documents", Sequence(4 + 2, "d", {}), true, true},
      {"size 4 has no room for the identifier", Sequence(4, "", {}), false, false},
      {"size 3", Sequence(3, "", {}), false, false},
      {"size one past the bytes", Sequence(full + 1, "documents", {d5, d7}), false, false},
      {"identifier without NUL inside the size", Sequence(4 + 3, "documents", {}), false, false},
      {"documents cut by the size", Sequence(full - 1, "documents", {d5, d7}), true, false},
      {"three bytes", Bytes{9, 0, 0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = ReadMsgSectionRawDocumentSequence(c.in);
    EXPECT_EQ(c.raw_ok, raw.ok);
    auto split = ReadMsgSectionDocumentSequence(c.in);
    EXPECT_EQ(c.split_ok, split.ok);
    if (!split.ok) {
      // The rest must be the entire input even where the raw read succeeded and only the split
      // failed.
      EXPECT_EQ(c.in.size(), split.rest.size());
    }
  }
}

TEST(ReadReplyDocuments, StopsAtTheFirstUnreadableDocument) {
  // The last entry declares 9 bytes but has 5, so reading stops there and those 5 stay in rest.
  Bytes in = Concat({Doc(5), Doc(6), Bytes{9, 0, 0, 0, 0}});
  auto r = ReadReplyDocuments(in);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(2u, r.value.size());
  EXPECT_EQ(5u, r.rest.size());
  // An empty input is a success with no documents, not a failure.
  auto none = ReadReplyDocuments({});
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.value.empty());
}

TEST(FixedFields, ReadBackWhatWasAppendedAndFailShort) {
  Bytes b;
  AppendQueryFlags(b, SecondaryOK);
  AppendQueryFullCollectionName(b, "admin.$cmd");
  AppendQueryNumberToSkip(b, 0);
  AppendQueryNumberToReturn(b, -1);
  // The name takes 11 bytes with its NUL, for 23 in total.
  ASSERT_EQ(4u + 11 + 4 + 4, b.size());
  EXPECT_EQ(Bytes({4,   0,   0, 0, 'a', 'd', 'm', 'i',  'n',  '.',  '$', 'c',
                   'm', 'd', 0, 0, 0,   0,   0,   0xff, 0xff, 0xff, 0xff}),
            b);

  Bytes c;
  AppendCompressedOriginalOpCode(c, OpCode::OpMsg);
  AppendCompressedUncompressedSize(c, 99);
  AppendCompressedCompressorID(c, CompressorID::CompressorZLib);
  auto op = ReadCompressedOriginalOpCode(c);
  // Each reader starts at the rest of the one before, so a field read at the wrong width would
  // also spoil those after it.
  auto size = ReadCompressedUncompressedSize(op.rest);
  auto id = ReadCompressedCompressorID(size.rest);
  ASSERT_TRUE(op.ok && size.ok && id.ok);
  EXPECT_EQ(OpCode::OpMsg, op.value);
  EXPECT_EQ(99, size.value);
  EXPECT_EQ(CompressorID::CompressorZLib, id.value);
  EXPECT_TRUE(id.rest.empty());
  // The compressor id was the last byte, so a second read has nothing left and fails.
  EXPECT_FALSE(ReadCompressedCompressorID(id.rest).ok);

  Bytes reply;
  Append32(reply, CursorNotFound | QueryFailure);
  // A negative cursor id sets the high bytes, so reading only the low four as unsigned would show
  // up.
  binaryutil::Append64(reply, int64_t{-2});
  Append32(reply, 5);
  Append32(reply, 1);
  auto flags = ReadReplyFlags(reply);
  auto cursor = ReadReplyCursorID(flags.rest);
  auto from = ReadReplyStartingFrom(cursor.rest);
  auto n = ReadReplyNumberReturned(from.rest);
  ASSERT_TRUE(flags.ok && cursor.ok && from.ok && n.ok);
  // 3 is CursorNotFound (1) and QueryFailure (2) together.
  EXPECT_EQ(3, flags.value);
  EXPECT_EQ(-2, cursor.value);
  EXPECT_EQ(5, from.value);
  EXPECT_EQ(1, n.value);
  // Seven of the eight cursor bytes are given, one short of what the read needs; the flag read
  // below is likewise one byte short.
  EXPECT_FALSE(ReadReplyCursorID(std::span(reply).subspan(4, 7)).ok);
  EXPECT_FALSE(ReadMsgFlags(std::span(reply).first(3)).ok);
  EXPECT_FALSE(ReadMsgSectionType({}).ok);
}

}  // namespace wiremessage_test
}  // namespace quarro::driver::wiremessage
