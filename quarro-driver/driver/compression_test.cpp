/*
 * Checks CompressPayload and DecompressPayload by round trips, against the test cluster's separate
 * codecs, and by the exact text of their errors. Sample makes the input, Opts the options, and
 * ErrorText turns a result into a string to compare. The input is deterministic, so two compressed
 * results can be compared byte for byte, which is how pooled encoder reuse and the shared zstd
 * presets are tested. The inflating tests vary the stated size, from slightly wrong to more than
 * the format could hold. The last test runs the codecs on eight threads, which share the pools.
 */
#include "quarro-driver/driver/compression.h"

#include <gtest/gtest.h>
#include <snappy-c.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testcluster/wire/compression.h"

namespace quarro::driver {
namespace compression_test {

using wiremessage::CompressorID;
using Bytes = std::vector<uint8_t>;

// Builds n bytes from a fixed seed, so each call with the same n gives the same bytes. Of every 64
// bytes, 48 come from the 24-character phrase and 16 from the generator's top byte. The phrase
// index runs on i, not on the block: the block at 64 starts at character 16 (64 % 24).
Bytes Sample(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly repetitive text with some noise, so every codec finds something to shrink.
    b[i] = (i % 64 < 48) ? static_cast<uint8_t>("documents of the sample "[i % 24])
                         : static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// A size of 0 suits calls that compress, since the stated size matters when inflating. The levels
// stay at their defaults unless a test sets them.
CompressionOpts Opts(CompressorID id, int32_t size = 0) {
  CompressionOpts o;
  o.Compressor = id;
  o.UncompressedSize = size;
  return o;
}

// A success becomes "<no error>", so a check for a message fails readably when the call
// unexpectedly works.
std::string ErrorText(const base::Result<Bytes>& r) {
  return r ? std::string("<no error>") : r.error().Message();
}

// The test cluster's codecs are an independent reading of the formats: each side must read what
// the other writes.
TEST(CompressPayload, EachCodecAgainstTheTestClustersCodec) {
  struct Codec {
    CompressorID id;
    testcluster::CompressorId peer;
  } codecs[] = {
      {CompressorID::CompressorSnappy, testcluster::CompressorId::kSnappy},
      {CompressorID::CompressorZLib, testcluster::CompressorId::kZlib},
      {CompressorID::CompressorZstd, testcluster::CompressorId::kZstd},
  };
  // Size 0 makes every codec write and read an empty body, with a stated size of 0.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 20}) {
    const Bytes in = Sample(n);
    for (const Codec& c : codecs) {
      SCOPED_TRACE(std::string(wiremessage::String(c.id)) + " " + std::to_string(n));
      auto ours = CompressPayload(in, Opts(c.id));
      ASSERT_TRUE(ours) << ErrorText(ours);
      // Shrinkage is checked on the 1 MiB input alone, because on tiny inputs the format's own
      // header and trailer can outweigh the savings. A quarter of the sample is noise, which
      // leaves room below the limit of one half.
      if (n == size_t{1} << 20) {
        EXPECT_LT(ours->size(), n / 2);
      }
      auto theirs_read = testcluster::DecompressPayload(static_cast<uint8_t>(c.id), *ours,
                                                        static_cast<int32_t>(n));
      ASSERT_TRUE(theirs_read) << theirs_read.error().Message();
      EXPECT_EQ(in, *theirs_read);

      auto theirs = testcluster::CompressPayload(c.peer, in);
      ASSERT_TRUE(theirs);
      auto ours_read = DecompressPayload(*theirs, Opts(c.id, static_cast<int32_t>(n)));
      ASSERT_TRUE(ours_read) << ErrorText(ours_read);
      EXPECT_EQ(in, *ours_read);
    }
  }
}

TEST(CompressPayload, ZlibLevels) {
  const Bytes in = Sample(50000);
  for (int level = -2; level <= 9; ++level) {
    SCOPED_TRACE(level);
    CompressionOpts o = Opts(CompressorID::CompressorZLib, static_cast<int32_t>(in.size()));
    o.ZlibLevel = level;
    auto out = CompressPayload(in, o);
    ASSERT_TRUE(out) << ErrorText(out);
    auto back = DecompressPayload(*out, o);
    ASSERT_TRUE(back) << ErrorText(back);
    EXPECT_EQ(in, *back);
    // Twice: the second call takes the pooled encoder, which must start a fresh stream.
    auto again = CompressPayload(in, o);
    ASSERT_TRUE(again);
    // State left over from the first call would show up here as different bytes, even if the
    // stream still inflated.
    EXPECT_EQ(*out, *again);
  }
  // These are the nearest values outside the accepted range of -2 to 9.
  for (int level : {-3, 10}) {
    CompressionOpts o = Opts(CompressorID::CompressorZLib);
    o.ZlibLevel = level;
    EXPECT_EQ("invalid zlib compression level: " + std::to_string(level),
              ErrorText(CompressPayload(in, o)));
  }
  // Huffman-only coding finds no repeats, so it compresses the sample less than level 1 does.
  CompressionOpts huffman = Opts(CompressorID::CompressorZLib), fast = huffman;
  huffman.ZlibLevel = -2;
  fast.ZlibLevel = 1;
  EXPECT_GT(CompressPayload(in, huffman)->size(), CompressPayload(in, fast)->size());
}

TEST(CompressPayload, ZstdLevelsShareTheirPresets) {
  const Bytes in = Sample(200000);
  // A failed call yields an empty vector, and two of those would compare equal, so the EXPECT_TRUE
  // inside is what reports the failure.
  auto at = [&](int level) {
    CompressionOpts o = Opts(CompressorID::CompressorZstd);
    o.ZstdLevel = level;
    auto out = CompressPayload(in, o);
    EXPECT_TRUE(out);
    return out.value_or(Bytes{});
  };
  // Each pair takes levels that map to one preset, so equal bytes are expected: 0, 1 and 2 share
  // the first, 3 and 5 the second, 6 and 9 the third, 10 and 20 the last.
  EXPECT_EQ(at(1), at(0));
  EXPECT_EQ(at(1), at(2));
  EXPECT_EQ(at(3), at(5));
  EXPECT_EQ(at(6), at(9));
  EXPECT_EQ(at(10), at(20));
  auto back = DecompressPayload(
      at(20), Opts(CompressorID::CompressorZstd, static_cast<int32_t>(in.size())));
  ASSERT_TRUE(back);
  EXPECT_EQ(in, *back);
}

TEST(CompressPayload, NoOpAndUnknownIds) {
  const Bytes in = {1, 2, 3};
  EXPECT_EQ(in, *CompressPayload(in, Opts(CompressorID::CompressorNoOp)));
  // The stated size of 99 does not match the three bytes, which shows that the no-op codec ignores
  // it.
  EXPECT_EQ(in, *DecompressPayload(in, Opts(CompressorID::CompressorNoOp, 99)));
  const auto four = static_cast<CompressorID>(4);
  EXPECT_EQ("unknown compressor ID CompressorInvalid", ErrorText(CompressPayload(in, Opts(four))));
  EXPECT_EQ("unknown compressor ID CompressorInvalid",
            ErrorText(DecompressPayload(in, Opts(four, 3))));
}

TEST(DecompressPayload, SizesTheDataDoesNotBearOut) {
  const Bytes hundred = Sample(100);
  auto snappy = *CompressPayload(hundred, Opts(CompressorID::CompressorSnappy));
  auto zlib = *CompressPayload(hundred, Opts(CompressorID::CompressorZLib));
  auto zstd = *CompressPayload(hundred, Opts(CompressorID::CompressorZstd));

  EXPECT_EQ("unexpected decompression size, expected 99 but got 100",
            ErrorText(DecompressPayload(snappy, Opts(CompressorID::CompressorSnappy, 99))));
  // Each 0xff has its continuation bit set, so the length that opens a snappy block never ends
  // within the five bytes it may take.
  EXPECT_EQ("decoding compressed length snappy: corrupt input",
            ErrorText(DecompressPayload(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                        Opts(CompressorID::CompressorSnappy, 5))));

  // zlib reads exactly the stated size: short fails, long is cut.
  EXPECT_EQ("unexpected EOF",
            ErrorText(DecompressPayload(zlib, Opts(CompressorID::CompressorZLib, 101))));
  // The stream holds 100 bytes, and a stated size of 60 yields its first 60 without an error.
  auto cut = DecompressPayload(zlib, Opts(CompressorID::CompressorZLib, 60));
  ASSERT_TRUE(cut) << ErrorText(cut);
  EXPECT_EQ(Bytes(hundred.begin(), hundred.begin() + 60), *cut);
  // A zlib stream's first byte has 8 in its low four bits to name deflate; here it is 1.
  EXPECT_EQ("zlib: invalid header",
            ErrorText(DecompressPayload(Bytes{1, 2, 3}, Opts(CompressorID::CompressorZLib, 3))));
  Bytes truncated(zlib.begin(), zlib.begin() + static_cast<ptrdiff_t>(zlib.size() / 2));
  EXPECT_FALSE(DecompressPayload(truncated, Opts(CompressorID::CompressorZLib, 100)));

  // zstd must come to the stated size exactly.
  EXPECT_EQ("unexpected decompression size, expected 101 but got 100",
            ErrorText(DecompressPayload(zstd, Opts(CompressorID::CompressorZstd, 101))));
  EXPECT_EQ("unexpected decompression size, expected 99 but got more",
            ErrorText(DecompressPayload(zstd, Opts(CompressorID::CompressorZstd, 99))));

  // A hostile stated size is refused before anything is allocated.
  for (CompressorID id : {CompressorID::CompressorSnappy, CompressorID::CompressorZLib,
                          CompressorID::CompressorZstd}) {
    SCOPED_TRACE(wiremessage::String(id));
    // The same zstd bytes go to every codec. The size has to be checked before the data is read,
    // or snappy and zlib would report bad input instead.
    EXPECT_EQ("invalid uncompressed size: -1", ErrorText(DecompressPayload(zstd, Opts(id, -1))));
    EXPECT_EQ("invalid uncompressed size: 48000001",
              ErrorText(DecompressPayload(zstd, Opts(id, kMaxUncompressedSize + 1))));
  }
}

// A stated size the compressed bytes cannot come to, even at the format's largest ratio, is
// refused before its room is allocated; the most repetitive input each codec compresses (48 MB
// of one byte value) still inflates.
TEST(DecompressPayload, AStatedSizeBeyondTheFormatsLargestRatioIsRefused) {
  const Bytes same(static_cast<size_t>(kMaxUncompressedSize), 'a');
  for (CompressorID id : {CompressorID::CompressorSnappy, CompressorID::CompressorZLib,
                          CompressorID::CompressorZstd}) {
    SCOPED_TRACE(wiremessage::String(id));
    auto small = CompressPayload(Bytes(100, 'a'), Opts(id));
    ASSERT_TRUE(small) << ErrorText(small);
    // At the largest ratios, 48000000 bytes need at least 2181819 compressed bytes for snappy,
    // 46512 for zlib and 1465 for zstd. A hundred equal bytes compress to far fewer than each of
    // these.
    EXPECT_EQ(base::Sprintf("uncompressed size 48000000 is more than %d compressed bytes can hold",
                            small->size()),
              ErrorText(DecompressPayload(*small, Opts(id, kMaxUncompressedSize))));
    auto whole = CompressPayload(same, Opts(id));
    ASSERT_TRUE(whole) << ErrorText(whole);
    auto back = DecompressPayload(*whole, Opts(id, kMaxUncompressedSize));
    ASSERT_TRUE(back) << ErrorText(back);
    EXPECT_TRUE(*back == same);
  }
}

TEST(CompressPayload, ManyThreadsAtOnce) {
  const Bytes in = Sample(30000);
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      // Gives ids 1 to 3 in turn, so threads 0, 3 and 6 share one codec and compete for the same
      // pooled state.
      const CompressorID id = static_cast<CompressorID>(1 + t % 3);
      for (int i = 0; i < 50; ++i) {
        auto out = CompressPayload(in, Opts(id));
        // A compression error is carried into `back`, so one test below counts a failure of either
        // direction.
        auto back = out ? DecompressPayload(*out, Opts(id, static_cast<int32_t>(in.size())))
                        : base::Result<Bytes>(base::Unexpected(out.error()));
        if (!back || *back != in) failures.fetch_add(1);
      }
    });
  }
  // Clearing the vector joins the threads. That must happen before the count is read, and before
  // `failures` goes out of scope, since it is declared after `threads` and destroyed first.
  threads.clear();
  EXPECT_EQ(0, failures.load());
}

}  // namespace compression_test
}  // namespace quarro::driver
