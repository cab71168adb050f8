#include "quarro-driver/internal/binaryutil/binaryutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quarro::binaryutil {
namespace binaryutil_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

TEST(ReadIntegers, LittleEndianWithRest) {
  const Bytes src = {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80, 0xAA};
  auto i32 = ReadI32(src);
  ASSERT_TRUE(i32.ok);
  EXPECT_EQ(i32.value, -2);
  EXPECT_EQ(i32.rest.size(), 5u);
  EXPECT_EQ(i32.rest.data(), src.data() + 4);  // a view, not a copy

  auto u32 = ReadU32(src);
  ASSERT_TRUE(u32.ok);
  EXPECT_EQ(u32.value, 0xFFFFFFFEu);

  auto i64 = ReadI64(src);
  ASSERT_TRUE(i64.ok);
  EXPECT_EQ(i64.value, static_cast<int64_t>(0x80000001FFFFFFFEull));
  EXPECT_THAT(i64.rest, ElementsAre(0xAA));

  auto u64 = ReadU64(src);
  ASSERT_TRUE(u64.ok);
  EXPECT_EQ(u64.value, 0x80000001FFFFFFFEull);
}

TEST(ReadIntegers, ShortInputFailsWithInputUnchanged) {
  const Bytes src = {1, 2, 3, 4, 5, 6, 7};
  auto i32 = ReadI32(std::span(src).first(3));
  EXPECT_FALSE(i32.ok);
  EXPECT_EQ(i32.value, 0);
  EXPECT_EQ(i32.rest.size(), 3u);

  auto i64 = ReadI64(src);
  EXPECT_FALSE(i64.ok);
  EXPECT_EQ(i64.value, 0);
  EXPECT_EQ(i64.rest.data(), src.data());
  EXPECT_EQ(i64.rest.size(), 7u);
  EXPECT_FALSE(ReadU64(src).ok);
  EXPECT_FALSE(ReadU32(Bytes{}).ok);
}

TEST(AppendIntegers, WritesLittleEndianAfterExistingBytes) {
  Bytes dst = {0x99};
  Append32(dst, int32_t{-2});
  Append32(dst, uint32_t{0x01020304});
  Append64(dst, int64_t{-1});
  Append64(dst, uint64_t{0x0102030405060708});
  EXPECT_THAT(dst, ElementsAreArray<uint8_t>({0x99, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08,
                                              0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

TEST(ReadCString, SplitsAtFirstZero) {
  struct Case {
    const char* name;
    Bytes src;
    bool ok;
    std::string text;
    size_t rest;
  };
  const Case cases[] = {
      {"text then rest", {'a', 'b', 0x00, 'c', 0x00}, true, "ab", 2},
      {"empty text", {0x00, 'x'}, true, "", 1},
      {"no terminator", {'a', 'b'}, false, "", 2},
      {"empty input", {}, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = ReadCString(c.src);
    EXPECT_EQ(copied.ok, c.ok);
    EXPECT_EQ(copied.value, c.text);
    EXPECT_EQ(copied.rest.size(), c.rest);
    auto view = ReadCStringBytes(c.src);
    EXPECT_EQ(view.ok, c.ok);
    EXPECT_EQ(std::string(view.value.begin(), view.value.end()), c.text);
    EXPECT_EQ(view.rest.size(), c.rest);
    if (c.ok) {
      EXPECT_EQ(view.value.data(), c.src.data());
    }
  }
}

}  // namespace binaryutil_test
}  // namespace quarro::binaryutil
