/*
 * Checks the byte sources at their edges: how many bytes a read hands out, what is reported when
 * the input runs short, and how far the position moves. Drain pulls a ByteStream dry and can
 * record the size of each read, so the in-memory streams are tested by content and by chunking.
 * The buffered source runs over a fixed byte list, the streaming one over a string stream. Within
 * a test the order of calls matters, since later expectations build on the position that earlier
 * calls left.
 */
#include "quarro-driver/bson/byte_source.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quarro::bson {
namespace byte_source_test {

// Everything a stream serves, read in buffers of `buf` bytes.
std::string Drain(ByteStream& in, size_t buf, std::vector<size_t>* counts = nullptr) {
  std::string out;
  std::vector<uint8_t> p(buf);
  for (;;) {
    base::Result<size_t> n = in.Read(p);
    // An error is the only way out of the loop, so a stream that never reports one would hang the
    // test.
    if (!n) {
      EXPECT_EQ(n.error(), ErrEOF);
      return out;
    }
    if (counts != nullptr) counts->push_back(*n);
    out.append(reinterpret_cast<const char*>(p.data()), *n);
  }
}

TEST(MemoryByteStream, ServesAtMostMaxReadBytesPerReadThenEOF) {
  std::vector<size_t> counts;
  MemoryByteStream in(std::string_view("abcdefg"), 3);
  EXPECT_EQ(Drain(in, 5, &counts), "abcdefg");
  EXPECT_EQ(counts, (std::vector<size_t>{3, 3, 1}));
  std::vector<uint8_t> one(1);
  EXPECT_EQ(in.Read(one).error(), ErrEOF);

  MemoryByteStream empty(std::string_view(""));
  EXPECT_EQ(Drain(empty, 4), "");
}

TEST(MemoryByteStream, CopyOutlivesTheCallersBytes) {
  std::unique_ptr<MemoryByteStream> in;
  {
    std::string text(100, 'x');
    in = MemoryByteStream::Copy(text, 64);
    // If the stream still viewed the caller's string, the drained text would show y instead of x.
    text.assign(100, 'y');
  }
  EXPECT_EQ(Drain(*in, 1000), std::string(100, 'x'));
}

TEST(BufferedByteSrc, ShortInputReportsWhatWasThere) {
  const std::vector<uint8_t> bytes{1, 2, 3};
  BufferedByteSrc src(bytes);
  ViewResult peek = src.Peek(5);
  EXPECT_EQ(peek.err, ErrEOF);
  EXPECT_EQ(peek.bytes.size(), 3u);
  EXPECT_EQ(src.Pos(), 0);

  CountResult skipped = src.Discard(5);
  EXPECT_EQ(skipped.n, 3);
  EXPECT_EQ(skipped.err, ErrEOF);
  EXPECT_EQ(src.Pos(), 3);
  EXPECT_EQ(src.ReadByte().error(), ErrEOF);

  BufferedByteSrc partial(bytes);
  uint8_t out[8];
  EXPECT_EQ(partial.ReadExact(out).n, 3);  // as much as remains, no error
  EXPECT_EQ(partial.ReadExact(out).err, ErrEOF);
}

TEST(BufferedByteSrc, SliceAndRegexLength) {
  const std::vector<uint8_t> bytes{'a', 'b', 0, 'i', 0, 'z'};
  BufferedByteSrc src(bytes);
  // Counts through the second zero byte: a, b, 0, i, 0 makes 5. The position stays at 0, so the
  // slice below starts at a.
  EXPECT_EQ(src.RegexLength().value_or(-1), 5);
  auto slice = src.ReadSlice(0);
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(slice->size(), 3u);
  EXPECT_EQ(src.Pos(), 3);
  EXPECT_EQ(src.RegexLength().error(), ErrEOF);  // only one zero byte left
  (void)src.ReadSlice(0);
  EXPECT_EQ(src.ReadSlice(0).error(), ErrEOF);
  EXPECT_EQ(src.Pos(), 5);  // nothing consumed by the failed slice
}

TEST(StreamingByteSrc, ReadExactAllOrNothing) {
  std::istringstream in(std::string("\x01\x02\x03", 3));
  IstreamByteStream stream(in);
  StreamingByteSrc src(stream);
  uint8_t two[2];
  EXPECT_FALSE(src.ReadExact(two).err);
  EXPECT_EQ(src.Pos(), 2);
  EXPECT_EQ(src.ReadExact(two).err, ErrUnexpectedEOF);  // one byte was there
  EXPECT_EQ(src.Pos(), 2);
  // The failed read used up the lone third byte although Pos stayed at 2, so nothing is left.
  EXPECT_EQ(src.ReadExact(two).err, ErrEOF);
  src.Reset();
  EXPECT_EQ(src.Pos(), 0);
}

TEST(StreamingByteSrc, PeekBeyondBufferIsRefused) {
  std::istringstream in(std::string(5000, 'x'));
  IstreamByteStream stream(in);
  StreamingByteSrc src(stream);
  EXPECT_FALSE(src.Peek(StreamingByteSrc::kBufferSize).err);
  EXPECT_EQ(src.Peek(StreamingByteSrc::kBufferSize + 1).err, ErrBufferFull);
  EXPECT_EQ(src.Discard(4999).n, 4999);
  EXPECT_EQ(src.Peek(2).err, ErrEOF);
  EXPECT_EQ(src.Pos(), 4999);
}

}  // namespace byte_source_test
}  // namespace quarro::bson
