/*
 * Checks the BSON readers against hand-written bytes and, for ReadElement, also against
 * ValueLength on pseudo-random input. Table-driven tests name the row with SCOPED_TRACE, so a
 * failure tells which input broke. Readable inputs often end in 0xEE, a byte outside the value, so
 * that the rest shows exactly where the reader stopped; failing inputs are expected to come back
 * whole as rest. Where a test looks at a returned view, it keeps the input in a named vector,
 * because the view points into that buffer. The tests share no state and can run in any order.
 */
#include "quarro-driver/bsoncore/read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace quarro::bsoncore {
namespace read_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

// Besides the 21 type bytes, the table holds the values right next to them (0x00, 0x14, 0x7E,
// 0x80, 0xFE), so a range that is off by one shows up as a name other than "invalid".
TEST(TypeString, NamesEveryTypeAndInvalidOtherwise) {
  struct Case {
    uint8_t byte;
    const char* name;
  };
  const Case cases[] = {
      {0x01, "double"},
      {0x02, "string"},
      {0x03, "embedded document"},
      {0x04, "array"},
      {0x05, "binary"},
      {0x06, "undefined"},
      {0x07, "objectID"},
      {0x08, "boolean"},
      {0x09, "UTC datetime"},
      {0x0A, "null"},
      {0x0B, "regex"},
      {0x0C, "dbPointer"},
      {0x0D, "javascript"},
      {0x0E, "symbol"},
      {0x0F, "code with scope"},
      {0x10, "32-bit integer"},
      {0x11, "timestamp"},
      {0x12, "64-bit integer"},
      {0x13, "128-bit decimal"},
      {0x7F, "max key"},
      {0xFF, "min key"},
      {0x00, "invalid"},
      {0x14, "invalid"},
      {0x7E, "invalid"},
      {0x80, "invalid"},
      {0xFE, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(String(static_cast<Type>(c.byte)), c.name);
  }
}

// ReadElement over hand-written inputs; readable ones carry trailing bytes to show where the rest
// starts.
TEST(ReadElement, SplitsExactlyOneElement) {
  struct Case {
    const char* name;
    Bytes src;
    size_t element_length;  // 0: the read must fail
  };
  // Lengths count the type byte, the key with its 0x00 and the value. "string" is 1 + 2 + 4 + 2 =
  // 9 and "db pointer" is 1 + 2 + 4 + 1 + 12 = 20. A document's declared length already includes
  // its length field, so a declared 0 adds nothing and the element ends after the key, at 3; a
  // string's does not, so a declared 0 still leaves the four length bytes, 3 + 4 = 7.
  const Case cases[] = {
      {"empty input", {}, 0},
      {"document terminator alone", {0x00}, 0},
      {"null with empty key", {0x0A, 0x00, 0xEE}, 2},
      {"string with empty key", {0x02, 0x00, 2, 0, 0, 0, 'x', 0x00, 0xEE}, 8},
      {"key without terminator", {0x10, 'a', 'b'}, 0},
      {"type byte naming no type", {0x14, 'a', 0x00, 0xEE}, 0},
      {"type byte zero", {0x00, 'a', 0x00, 0xEE}, 0},
      {"int32", {0x10, 'a', 0x00, 1, 0, 0, 0, 0xEE}, 7},
      {"int32 short", {0x10, 'a', 0x00, 1, 0, 0}, 0},
      {"string", {0x02, 'a', 0x00, 2, 0, 0, 0, 'x', 0x00, 0xEE}, 9},
      {"string length 0x7FFFFFFF does not wrap",
       {0x02, 'a', 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 'x', 0},
       0},
      {"string length negative", {0x02, 'a', 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE}, 0},
      {"string length 0 still splits", {0x02, 'a', 0x00, 0, 0, 0, 0, 0xEE}, 7},
      {"string longer than input", {0x02, 'a', 0x00, 5, 0, 0, 0, 'x', 0x00}, 0},
      {"document", {0x03, 'd', 0x00, 5, 0, 0, 0, 0, 0xEE}, 8},
      {"document declared length 0 counts", {0x03, 'd', 0x00, 0, 0, 0, 0, 0xEE}, 3},
      {"document length negative", {0x03, 'd', 0x00, 0, 0, 0, 0x80, 0xEE}, 0},
      {"binary", {0x05, 'b', 0x00, 1, 0, 0, 0, 0x00, 0xAA, 0xEE}, 9},
      {"binary length 0x7FFFFFFF does not wrap", {0x05, 'b', 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0}, 0},
      {"regex", {0x0B, 'r', 0x00, 'a', 0x00, 'i', 0x00, 0xEE}, 7},
      {"regex without options terminator", {0x0B, 'r', 0x00, 'a', 0x00, 'i'}, 0},
      {"db pointer",
       {0x0C, 'p', 0x00, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE},
       20},
      {"db pointer short identifier", {0x0C, 'p', 0x00, 1, 0, 0, 0, 0, 1, 2, 3}, 0},
      {"min key", {0xFF, 'k', 0x00, 0xEE}, 3},
      {"int32 under a 7-byte key", {0x10, 'k', 'e', 'y', 'k', 'e', 'y', 'k', 0x00, 1, 0, 0, 0}, 13},
      {"int32 under an 8-byte key",
       {0x10, 'k', 'e', 'y', 'k', 'e', 'y', 'k', 'k', 0x00, 1, 0, 0, 0},
       14},
      // No terminator among the key's first 8 bytes: the element is still a double, not a string
      // (the next type byte) with an empty key.
      {"double under an 8-byte key",
       {0x01, 'k', 'e', 'y', 'k', 'e', 'y', 'k', 'k', 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
       18},
      {"decimal128 short", {0x13, 'm', 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [element, rest, ok] = ReadElement(c.src);
    // Zero is free to mean failure because the shortest element takes two bytes: a type byte and
    // the 0x00 of an empty key.
    if (c.element_length == 0) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(element.empty());
      // Comparing the pointer as well as the size proves that rest is the input itself and not
      // merely equal bytes.
      EXPECT_EQ(rest.data(), c.src.data());
      EXPECT_EQ(rest.size(), c.src.size());
      // Failing rows are not padded and read again: with more bytes behind it, an input such as
      // "int32 short" would become readable.
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(element.size(), c.element_length);
    EXPECT_EQ(element.data(), c.src.data());  // a view
    EXPECT_EQ(rest.data(), c.src.data() + c.element_length);
    EXPECT_EQ(rest.size(), c.src.size() - c.element_length);
    // With more bytes after it the element takes the jump of long inputs, and it must split the
    // same way and give the key and value a fresh reading of its bytes gives.
    Bytes padded = c.src;
    // The filler goes in before the second read, since insert may move the buffer and would leave
    // earlier views into it dangling. The expected length stays the same, because it comes from
    // the element's own fields and not from the size of the input.
    padded.insert(padded.end(), 40, 0xEE);
    auto [long_element, long_rest, long_ok] = ReadElement(padded);
    ASSERT_TRUE(long_ok);
    EXPECT_EQ(long_element.size(), c.element_length);
    // Built from the bytes alone, whereas long_element was handed the key end that ReadElement
    // found. Comparing pointers as well as sizes exposes a wrong key end even where the bytes on
    // both sides look alike, and for empty values too.
    const Element fresh(long_element.bytes());
    EXPECT_EQ(long_element.KeyBytes().data(), fresh.KeyBytes().data());
    EXPECT_EQ(long_element.KeyBytes().size(), fresh.KeyBytes().size());
    EXPECT_EQ(long_element.Value().type, fresh.Value().type);
    EXPECT_EQ(long_element.Value().data.data(), fresh.Value().data.data());
    EXPECT_EQ(long_element.Value().data.size(), fresh.Value().data.size());
  }
}

// ReadElement takes its lengths from a lookup table; ValueLength's switch is the reference. Random
// elements of every type byte, with keys and regex texts around the eight-byte word the key scan
// tests at once and length fields near the bytes at hand, must split (or fail) identically.
TEST(ReadElement, AgreesWithValueLengthOnRandomInput) {
  // The fixed seed gives every run the same inputs, so the round number in a failure message can
  // be reproduced.
  uint64_t state = 99;
  // A linear congruential step that wraps modulo 2^64. The shift drops the low 33 bits, which
  // repeat with short periods in such a generator, and leaves a value from 0 to 2^31 - 1.
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  const uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                            0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x7F, 0xFF};
  int readable = 0;
  for (int round = 0; round < 50000; ++round) {
    Bytes src;
    // About one round in four takes an arbitrary byte, so bytes that name no type are covered too.
    // The 21 must match the number of entries in kTypes; a larger number would index past its end.
    src.push_back(next() % 4 == 0 ? static_cast<uint8_t>(next()) : kTypes[next() % 21]);
    // Keys have 0 to 11 letters, so their terminators fall on both sides of the eight-byte word,
    // and no letter is 0x00 to end a key early.
    const std::size_t key_length = next() % 12;
    for (std::size_t i = 0; i < key_length; ++i) src.push_back(static_cast<uint8_t>('a' + i));
    // Roughly one round in eight leaves the terminator out. The key then runs on into the random
    // value bytes up to the first zero there, or has no end at all and the read must fail.
    if (next() % 8 != 0) src.push_back(0x00);
    const std::size_t value_size = next() % 40;
    const std::size_t value_start = src.size();
    for (std::size_t i = 0; i < value_size; ++i) {
      // Mostly small bytes, so zeros (C-string ends) and short lengths are common.
      src.push_back(static_cast<uint8_t>(next() % 3 == 0 ? next() : next() % 8));
    }
    // The size check keeps the four copied bytes inside src.
    if (value_size >= 4 && next() % 2 == 0) {
      // A length field close to what is at hand, or a negative one.
      const int32_t n = next() % 16 == 0 ? -static_cast<int32_t>(next() % 5 + 1)
                                         : static_cast<int32_t>(next() % (value_size + 4));
      std::memcpy(src.data() + value_start, &n, 4);
    }

    std::size_t want = 0;
    // src holds at least the type byte, so skipping one byte is valid even when nothing follows
    // it.
    auto key = binaryutil::ReadCStringBytes(std::span<const uint8_t>(src).subspan(1));
    if (key.ok) {
      if (auto length = ValueLength(key.rest, static_cast<Type>(src[0]))) {
        // The difference of the sizes is the type byte plus the key with its terminator. For an
        // int32 under the key "a" with 10 bytes after it, 13 - 10 + 4 = 7.
        want = src.size() - key.rest.size() + *length;
      }
    }
    auto [element, rest, ok] = ReadElement(src);
    readable += ok;
    // A failed read must also return an empty element, so the size is compared with want even when
    // want is 0.
    if (ok != (want != 0) || element.size() != want) {
      ADD_FAILURE() << "round " << round << ": ReadElement split " << element.size()
                    << " bytes (ok " << ok << "), ValueLength says " << want;
      // One mismatch is enough; going on could print thousands of similar reports.
      break;
    }
  }
  // Agreement would prove little if nearly every input failed or nearly every one was readable.
  // The bounds keep both outcomes above a tenth of the 50000 rounds, and guard against changes to
  // the generator that upset the mix.
  EXPECT_GT(readable, 5000);
  EXPECT_LT(readable, 45000);
}

// The value keeps its length field: 4 + 3 = 7 bytes, where the declared 3 covers "hi" and its
// terminator. A null has no value bytes, so it succeeds and leaves the whole input as rest.
// Decimal128 needs 16 bytes and finds 8.
TEST(ReadValue, SplitsAtTheTypesLength) {
  const Bytes src = {3, 0, 0, 0, 'h', 'i', 0x00, 0xEE};
  auto [value, rest, ok] = ReadValue(src, TypeString);
  ASSERT_TRUE(ok);
  EXPECT_EQ(value.type, TypeString);
  EXPECT_EQ(value.data.size(), 7u);
  EXPECT_THAT(rest, ElementsAre(0xEE));

  auto none = ReadValue(src, TypeNull);
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.data.empty());
  EXPECT_EQ(none.rest.size(), src.size());

  EXPECT_FALSE(ReadValue(src, TypeDecimal128).ok);
  EXPECT_FALSE(ReadValue(src, static_cast<Type>(0x20)).ok);
}

TEST(ReadString, CountedStrings) {
  struct Case {
    const char* name;
    Bytes src;
    bool ok;
    std::string text;
  };
  // The declared length counts the terminator, so "ab" is stored with 3, and 0 is refused because
  // it leaves no room for one. The expected text with an inner zero needs its explicit length 2,
  // as a plain literal would end at the first 0x00.
  const Case cases[] = {
      {"text", {3, 0, 0, 0, 'a', 'b', 0x00, 0xEE}, true, "ab"},
      {"length 1 is the empty text", {1, 0, 0, 0, 0x00, 0xEE}, true, ""},
      {"terminator not checked", {2, 0, 0, 0, 'a', 'Z', 0xEE}, true, "a"},
      {"inner zero kept", {3, 0, 0, 0, 0x00, 'b', 0x00, 0xEE}, true, std::string("\0b", 2)},
      {"length 0", {0, 0, 0, 0, 0xEE}, false, ""},
      {"negative length", {0xFE, 0xFF, 0xFF, 0xFF, 0xEE}, false, ""},
      {"longer than input", {9, 0, 0, 0, 'a', 0x00}, false, ""},
      {"length field short", {1, 0, 0}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Strings, JavaScript code and symbols share one encoding, so every row must give the same
    // result through all three readers.
    for (auto read : {ReadString, ReadJavaScript, ReadSymbol}) {
      auto [text, rest, ok] = read(c.src);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(text, c.text);
      if (ok) {
        EXPECT_THAT(rest, ElementsAre(0xEE));
      } else {
        EXPECT_EQ(rest.size(), c.src.size());
      }
    }
  }
}

TEST(ReadDocument, LengthPrefixedBlocks) {
  struct Case {
    const char* name;
    Bytes src;
    size_t block;  // 0: fails
  };
  // The declared length includes its own four bytes, which makes 4 the smallest block accepted. A
  // length of 3 fails here although ValueLength counts it, so an element can split cleanly and
  // still hold a document that does not open.
  const Case cases[] = {
      {"empty document", {5, 0, 0, 0, 0, 0xEE}, 5},
      {"length 4, no terminator, accepted", {4, 0, 0, 0, 0xEE}, 4},
      {"contents not checked", {6, 0, 0, 0, 0xFF, 0xFF, 0xEE}, 6},
      {"length 3", {3, 0, 0, 0, 0xEE}, 0},
      {"length past input", {9, 0, 0, 0, 0}, 0},
      {"negative", {0xFF, 0xFF, 0xFF, 0xFF, 0}, 0},
      {"short", {5, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ReadDocument(c.src);
    auto arr = ReadArray(c.src);
    EXPECT_EQ(doc.ok, c.block != 0);
    EXPECT_EQ(arr.ok, c.block != 0);
    // This holds for failing rows as well, since the zero result has size 0, the same number that
    // marks failure in the table.
    EXPECT_EQ(doc.value.size(), c.block);
    EXPECT_EQ(arr.value.size(), c.block);
    if (c.block != 0) {
      EXPECT_EQ(doc.value.data(), c.src.data());
      EXPECT_THAT(doc.rest, ElementsAre(0xEE));
    }
  }
}

TEST(ReadBinary, PlainAndOldSubtype) {
  struct Case {
    const char* name;
    Bytes src;
    bool ok;
    uint8_t subtype;
    Bytes data;
    // Bytes left over; on failure this is the size of the whole input.
    size_t rest;
  };
  // For the old subtype the outer length covers the inner length field too: 7 = 4 + 3 data bytes.
  // In "old subtype inner data short" the outer 4 leaves 0 bytes for data while the inner field
  // claims 5, so the two disagree and the read fails.
  const Case cases[] = {
      {"plain", {2, 0, 0, 0, 0x80, 0xAA, 0xBB, 0xEE}, true, 0x80, {0xAA, 0xBB}, 1},
      {"empty data", {0, 0, 0, 0, 0x04, 0xEE}, true, 0x04, {}, 1},
      {"old subtype strips the inner length",
       {7, 0, 0, 0, 0x02, 3, 0, 0, 0, 1, 2, 3, 0xEE},
       true,
       0x02,
       {1, 2, 3},
       1},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, false, 0, {}, 5},
      {"no subtype byte", {0, 0, 0, 0}, false, 0, {}, 4},
      {"data short", {3, 0, 0, 0, 0x00, 1, 2}, false, 0, {}, 7},
      {"old subtype inner length short", {2, 0, 0, 0, 0x02, 1, 0}, false, 0, {}, 7},
      {"old subtype inner length negative",
       {4, 0, 0, 0, 0x02, 0xFF, 0xFF, 0xFF, 0xFF},
       false,
       0,
       {},
       9},
      {"old subtype inner data short", {4, 0, 0, 0, 0x02, 5, 0, 0, 0, 1}, false, 0, {}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bin, rest, ok] = ReadBinary(c.src);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(bin.subtype, c.subtype);
    EXPECT_THAT(bin.data, ElementsAreArray(c.data));
    EXPECT_EQ(rest.size(), c.rest);
  }
}

TEST(ReadCodeWithScope, CodeAndScope) {
  // total 17 = 4 (itself) + 8 (counted string "f()") + 5 (empty scope)
  const Bytes src = {17, 0, 0, 0, 4, 0, 0, 0, 'f', '(', ')', 0x00, 5, 0, 0, 0, 0, 0xEE};
  auto [cws, rest, ok] = ReadCodeWithScope(src);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cws.code, "f()");
  EXPECT_EQ(cws.scope.size(), 5u);
  // The scope is a view into src that starts after the total (4 bytes) and the counted string (8
  // bytes).
  EXPECT_EQ(cws.scope.data(), src.data() + 12);
  EXPECT_THAT(rest, ElementsAre(0xEE));

  struct Case {
    const char* name;
    Bytes src;
  };
  // In the two "unreadable" rows the total is right, 14 = 4 + 5 + 5, so the failure must come from
  // the part itself: a code length of 0, or a scope length of 3, below the minimum of 4.
  const Case bad[] = {
      {"total past input", {40, 0, 0, 0, 1, 0, 0, 0, 0x00, 5, 0, 0, 0, 0}},
      {"negative total", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0x00, 5, 0, 0, 0, 0}},
      {"code unreadable", {14, 0, 0, 0, 0, 0, 0, 0, 0x00, 5, 0, 0, 0, 0}},
      {"scope unreadable", {14, 0, 0, 0, 1, 0, 0, 0, 0x00, 3, 0, 0, 0, 0}},
      {"short", {1, 0}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = ReadCodeWithScope(c.src);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rest.size(), c.src.size());
  }
}

TEST(ReadFixedWidth, ScalarsAndTheirShortForms) {
  // The two halves differ, so swapping increment (first four bytes, 2) and seconds (last four, 1)
  // would be noticed.
  const Bytes eight = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xEE};
  auto ts = ReadTimestamp(eight);
  ASSERT_TRUE(ts.ok);
  EXPECT_EQ(ts.value.t, 1u);
  EXPECT_EQ(ts.value.i, 2u);
  EXPECT_THAT(ts.rest, ElementsAre(0xEE));

  const Bytes dbl = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};  // 1.5
  EXPECT_EQ(ReadDouble(dbl).value, 1.5);

  // The bytes are little-endian: the final 0x40, 0x30 become the top of the high word, 0x3040, and
  // the leading 1 is the low word.
  const Bytes dec = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x30};
  auto d = ReadDecimal128(dec);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.value.low, 1u);
  EXPECT_EQ(d.value.high, 0x3040000000000000u);

  EXPECT_TRUE(ReadBoolean(Bytes{0x01}).value);
  // A byte other than 0x00 or 0x01 still reads successfully but as false; the flag says only that
  // a byte was there.
  auto two = ReadBoolean(Bytes{0x02});
  EXPECT_TRUE(two.ok);
  EXPECT_FALSE(two.value);

  const Bytes oid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE};
  auto id = ReadObjectID(oid);
  ASSERT_TRUE(id.ok);
  EXPECT_THAT(id.value, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
  EXPECT_THAT(id.rest, ElementsAre(0xEE));

  EXPECT_EQ(ReadInt32(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).value, -1);
  EXPECT_EQ(ReadInt64(Bytes{1, 0, 0, 0, 0, 0, 0, 0}).value, 1);
  EXPECT_EQ(ReadDateTime(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).value, -1);
  EXPECT_EQ(ReadLength(Bytes{5, 0, 0, 0}).value, 5);
  EXPECT_EQ(ReadType(Bytes{0x7F}).value, TypeMaxKey);

  // Parentheses matter here: Bytes(7, 0) is seven zero bytes, while braces would make the two
  // bytes 7 and 0. Each input below is one byte shorter than its type needs.
  const Bytes seven(7, 0);
  EXPECT_FALSE(ReadDouble(seven).ok);
  EXPECT_FALSE(ReadTimestamp(seven).ok);
  EXPECT_FALSE(ReadInt64(seven).ok);
  EXPECT_FALSE(ReadDateTime(seven).ok);
  EXPECT_FALSE(ReadDecimal128(Bytes(15, 0)).ok);
  EXPECT_FALSE(ReadObjectID(Bytes(11, 0)).ok);
  EXPECT_FALSE(ReadInt32(Bytes(3, 0)).ok);
  EXPECT_FALSE(ReadBoolean(Bytes{}).ok);
  EXPECT_FALSE(ReadType(Bytes{}).ok);
}

TEST(ReadText, KeysRegexesAndPointers) {
  const Bytes key_bytes = {'k', 'e', 'y', 0x00, 0xEE};
  auto key = ReadKey(key_bytes);
  ASSERT_TRUE(key.ok);
  EXPECT_EQ(key.value, "key");
  EXPECT_THAT(key.rest, ElementsAre(0xEE));
  EXPECT_FALSE(ReadKey(Bytes{'k'}).ok);

  const Bytes regex_bytes = {'a', '+', 0x00, 'x', 'i', 0x00, 0xEE};
  auto regex = ReadRegex(regex_bytes);
  ASSERT_TRUE(regex.ok);
  EXPECT_EQ(regex.value.pattern, "a+");
  // The options come back in input order; sorting them is left to SortedOptions when text is
  // rendered.
  EXPECT_EQ(regex.value.options, "xi");
  EXPECT_THAT(regex.rest, ElementsAre(0xEE));
  EXPECT_FALSE(ReadRegex(Bytes{'a', 0x00, 'i'}).ok);

  const Bytes ptr = {3, 0, 0, 0, 'd', 'b', 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE};
  auto p = ReadDBPointer(ptr);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.value.ns, "db");
  EXPECT_EQ(p.value.oid[11], 12);
  EXPECT_THAT(p.rest, ElementsAre(0xEE));
  // Fifteen bytes hold the complete namespace (4 + 3) but only 8 of the 12 identifier bytes, so
  // the read fails after its first part has succeeded.
  auto short_ptr = ReadDBPointer(std::span(ptr).first(15));
  EXPECT_FALSE(short_ptr.ok);
  EXPECT_EQ(short_ptr.rest.size(), 15u);  // the input, not the bytes after the namespace
}

}  // namespace read_test
}  // namespace quarro::bsoncore
