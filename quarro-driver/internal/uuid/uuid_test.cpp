/*
 * Checks UUID generation and formatting with readers whose output is known. A counting reader
 * makes the expected text exact, including when the bytes arrive in pieces, while failing and
 * empty readers exercise both error exits. The last test uses the process-wide generator and then
 * compares a Source over a seeded Rand with a plain PCGSource given the same seed.
 */
#include "quarro-driver/internal/uuid/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "quarro-driver/internal/rand/rand.h"

namespace quarro::uuid {
namespace uuid_test {

// A reader over the bytes 00, 01, 02, ... handing out at most `chunk` bytes per call.
Reader Counting(size_t chunk) {
  // The counter sits behind a shared_ptr because a Reader is a std::function: copies of it must
  // continue one sequence.
  auto next = std::make_shared<uint8_t>(0);
  return [next, chunk](std::span<uint8_t> buf) -> base::Result<size_t> {
    const size_t n = std::min(chunk, buf.size());
    for (size_t i = 0; i < n; ++i) buf[i] = (*next)++;
    return n;
  };
}

TEST(Source, MarksSixteenBytesAsVersionFour) {
  // With 5 bytes per call the Source reads 5, 5, 5 and 1. Bytes 06 and 08 come out as 46 and 88.
  for (size_t chunk : {16, 5, 1}) {
    SCOPED_TRACE(chunk);
    auto id = Source(Counting(chunk)).New();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->String(), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  }
}

TEST(Source, ReaderFailures) {
  const base::Error boom = base::New("reader failed");
  auto failed = Source([&](std::span<uint8_t>) -> base::Result<size_t> {
                  return base::Unexpected(boom);
                }).New();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), boom);

  auto dry = Source([](std::span<uint8_t>) -> base::Result<size_t> { return 0; }).New();
  ASSERT_FALSE(dry.has_value());
  EXPECT_EQ(dry.error().Message(), "uuid: the random source returned no bytes");
}

TEST(UUID, TextOfAllBitsSet) {
  UUID id;
  // Filling the bytes directly skips the version marking, so the third group stays abab.
  id.Bytes.fill(0xAB);
  EXPECT_EQ(id.String(), "abababab-abab-abab-abab-abababababab");
}

TEST(New, DistinctVersionFourIdentifiersFromTheSeededGenerator) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = New();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->Bytes[6] >> 4, 4);
    EXPECT_EQ(id->Bytes[8] >> 6, 2);
    seen.insert(id->String());
  }
  EXPECT_EQ(seen.size(), 200u);

  // Over a Rand the bytes are the generator's, lowest byte first.
  auto r = std::make_shared<rand::Rand>(std::make_unique<rand::PCGSource>());
  r->Seed(1);
  auto from_rand =
      Source([r](std::span<uint8_t> b) -> base::Result<size_t> { return r->Read(b); }).New();
  ASSERT_TRUE(from_rand.has_value());
  rand::PCGSource plain;
  plain.Seed(1);
  const uint64_t first = plain.Uint64();
  // Bytes 0 and 5 are compared because the marking rewrites bytes 6 and 8.
  EXPECT_EQ(from_rand->Bytes[0], static_cast<uint8_t>(first));
  EXPECT_EQ(from_rand->Bytes[5], static_cast<uint8_t>(first >> 40));
}

}  // namespace uuid_test
}  // namespace quarro::uuid
