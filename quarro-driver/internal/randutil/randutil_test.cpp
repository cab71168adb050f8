/*
 * Checks how seeds are assembled and how jitter is bounded. A supplied reader stands in for the
 * system source where exact bytes or a failure are needed; the other tests draw real randomness
 * and so assert only ranges and inequality.
 */
#include "quarro-driver/internal/randutil/randutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"

#include <chrono>
#include <cstring>

namespace quarro::randutil {
namespace randutil_test {

using namespace std::chrono_literals;

TEST(CryptoSeed, EightBytesReadLittleEndian) {
  const uint64_t seed = CryptoSeedFrom([](std::span<uint8_t> buf) -> base::Error {
    EXPECT_EQ(buf.size(), 8u);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i + 1);
    return nullptr;
  });
  // The first byte read, 1, ends up lowest because CryptoSeedFrom shifts the bytes in from the
  // last to the first.
  EXPECT_EQ(seed, 0x0807060504030201u);
  // The system source answers; two seeds agreeing would be a one in 2^64 event.
  EXPECT_NE(CryptoSeed(), CryptoSeed());
}

TEST(CryptoSeedFatal, AFailedReadStopsTheProcess) {
  EXPECT_THAT(base::PanicMessageForTest([&] {
                CryptoSeedFrom([](std::span<uint8_t>) { return base::New("no entropy"); });
              }),
              testing::Optional(testing::HasSubstr(
                  "could not read 8 bytes from the cryptographic random source: no entropy")));
}

TEST(NewLockedRand, EachGeneratorHasItsOwnSeed) {
  auto a = NewLockedRand();
  auto b = NewLockedRand();
  // The seeds cannot be read back from a Rand, so the first outputs are compared instead.
  EXPECT_NE(a->Uint64(), b->Uint64());
}

TEST(JitterDuration, BelowTheGivenDuration) {
  EXPECT_EQ(JitterDuration(0ms), 0ms);
  bool varied = false;
  const base::Duration first = JitterDuration(100ms);
  for (int i = 0; i < 1000; ++i) {
    const base::Duration d = JitterDuration(100ms);
    EXPECT_GE(d, 0ms);
    EXPECT_LT(d, 100ms);
    // Guards against a constant result, which the range checks alone would accept.
    varied = varied || d != first;
  }
  EXPECT_TRUE(varied);
  // The largest count checks that the scaled product still fits when converted back to an integer.
  const base::Duration huge = JitterDuration(base::Duration::max());
  EXPECT_GE(huge, 0ms);
  EXPECT_LT(huge, base::Duration::max());
}

}  // namespace randutil_test
}  // namespace quarro::randutil
