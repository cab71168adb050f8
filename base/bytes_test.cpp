/*
 * Checks the text and byte helpers mostly through tables of literal inputs with exact expected
 * results, error text included. Hex and base64 cases go out through the encoder and back through
 * the decoder, while the strict base64 table pins the offset each fault reports. The UTF-8 table
 * holds forward decoding, decoding from the end and validation to one shared verdict per input.
 * The endian test reuses one buffer, so each load depends on the stores before it.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace bytes_test {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Hex, RoundTripsAndDecodesEitherCase) {
  std::vector<uint8_t> all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256. All 256
  // values together exercise every digit in both halves of a pair.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  std::string text = HexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = HexDecode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);

  auto upper = HexDecode("DEADbeef");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(HexEncode({}), "");
}

// Pairs are decoded from the front, so "zz0" fails on its first 'z' before the length is looked
// at. A newline is not printable and gets no quoted part, while 0xFF is read as U+00FF and quoted
// as its two UTF-8 bytes C3 BF.
TEST(Hex, ReportsInvalidBytesBeforeOddLength) {
  struct Case {
    std::string_view in;
    std::string message;
  } cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz0", "encoding/hex: invalid byte: U+007A 'z'"},
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},  // invalid last digit beats odd length
      {std::string_view("0\n", 2), "encoding/hex: invalid byte: U+000A"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto odd = HexDecode("abc");
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(Is(odd.error(), ErrHexLength));
  EXPECT_EQ(odd.error().Message(), "encoding/hex: odd length hex string");
}

// For "foob" the tail 'b' is 0x62, or 01100010: its top six bits give 24 ('Y') and the other two,
// shifted up, give 32 ('g'), hence "Yg==". The bytes FB FF BF split into 62, 63, 62, 63, covering
// the two symbols that are not letters or digits.
TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Base64Encode(Bytes(c.in)), c.out);
    auto back = Base64Decode(c.out);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, Bytes(c.in));
  }
}

// Input that ends early reports the start of its quantum: "Zg" stops after two characters, so 2 -
// 2 gives 0. In "Zh==" the 'h' is 33 (100001), whose low four bits are 0001, and the fault points
// at that character. In "Zm9=" the '9' is 61 (111101) with low bits 01, and the offset is that of
// the '='.
TEST(Base64, StrictDecodingErrors) {
  struct Case {
    std::string_view in;
    int offset;
  } cases[] = {
      {"Zg", 0},          // padding is required
      {"Zm9vY", 4},       // a lone character in the last quantum
      {"Zg=", 3},         // "==" needs its second '='
      {"Z===", 1},        // padding after a single character
      {"Zg=x", 2},        // the character after the first '=' is not '='
      {"Zm9v\nYmFy", 4},  // line breaks are not skipped
      {"Zm!v", 2},        // not in the alphabet
      {"Zg==Zg==", 4},    // data after the padding
      {"Zh==", 2},        // the unused bits of 'h' are not zero
      {"Zm9=", 3},        // likewise for a two-byte tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(UTF8, DecodeRuneTable) {
  struct Case {
    std::string_view name;
    std::string_view in;
    char32_t rune;
    int size;
  } cases[] = {
      {"empty", "", kRuneError, 0},
      {"ascii", "a", U'a', 1},
      {"nul", std::string_view("\0", 1), 0, 1},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2},
      {"three bytes", "\xe2\x82\xac", U'\u20ac', 3},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"max rune", "\xf4\x8f\xbf\xbf", kMaxRune, 4},
      {"literal U+FFFD", "\xef\xbf\xbd", kRuneError, 3},
      {"lone continuation", "\x80", kRuneError, 1},
      {"truncated two", "\xc3", kRuneError, 1},
      {"truncated three", "\xe2\x82", kRuneError, 1},
      {"truncated four", "\xf0\x9f\x98", kRuneError, 1},
      {"bad continuation", "\xe2\x28\xa1", kRuneError, 1},
      {"overlong two", "\xc0\xaf", kRuneError, 1},
      {"overlong three", "\xe0\x80\xaf", kRuneError, 1},
      {"overlong four", "\xf0\x80\x80\xaf", kRuneError, 1},
      {"surrogate low end", "\xed\xa0\x80", kRuneError, 1},
      {"surrogate high end", "\xed\xbf\xbf", kRuneError, 1},
      {"last before surrogates", "\xed\x9f\xbf", U'\uD7FF', 3},
      {"past max rune", "\xf4\x90\x80\x80", kRuneError, 1},
      {"f5 lead", "\xf5\x80\x80\x80", kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RuneResult r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.size, c.size);
    // The size separates failure from a literal U+FFFD, which yields the same rune but has size 3.
    // Empty input counts as not valid here although ValidUTF8 accepts it, so the next check adds
    // it back.
    const bool valid = !(c.rune == kRuneError && c.size <= 1);
    EXPECT_EQ(ValidUTF8(c.in), valid || c.in.empty());
    // The same rune decodes from the back when it ends the text.
    RuneResult last = DecodeLastRune(c.in);
    // Each valid input holds exactly one rune, so both directions must agree on rune and size. For
    // the others only the replacement rune is compared, since the size is 0 for empty text and 1
    // otherwise.
    if (valid) {
      EXPECT_EQ(last.rune, c.rune);
      EXPECT_EQ(last.size, c.size);
    } else {
      EXPECT_EQ(last.rune, kRuneError);
    }
  }
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
  // The lead byte C3 announces two bytes but the text ends after it, so validation must stop
  // before reading the second.
  EXPECT_FALSE(ValidUTF8("ok\xc3"));
}

TEST(UTF8, AppendRuneRoundTripsAndReplacesInvalid) {
  // These values sit on both sides of each length change: 7F and 80, 7FF and 800, FFFF and 10000,
  // plus the highest rune.
  for (char32_t r :
       {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', kMaxRune}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(static_cast<int>(s.size()), RuneLen(r));
    RuneResult back = DecodeRune(s);
    EXPECT_EQ(back.rune, r);
    EXPECT_EQ(back.size, RuneLen(r));
  }
  for (char32_t r :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\xef\xbf\xbd");
    EXPECT_EQ(RuneLen(r), -1);
  }
}

TEST(Endian, LoadsAndStoresBothOrders) {
  uint8_t buf[8];
  // Memory now holds 08 07 06 05 04 03 02 01. The narrower little-endian loads therefore see the
  // low-order part, and the big-endian load sees the digits reversed.
  StoreLE64(buf, 0x0102030405060708ULL);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[7], 0x01);
  EXPECT_EQ(LoadLE64(buf), 0x0102030405060708ULL);
  EXPECT_EQ(LoadLE32(buf), 0x05060708U);
  EXPECT_EQ(LoadLE16(buf), 0x0708);
  EXPECT_EQ(LoadBE64(buf), 0x0807060504030201ULL);
  StoreBE32(buf, 0xA1B2C3D4U);
  EXPECT_EQ(buf[0], 0xA1);
  EXPECT_EQ(LoadBE32(buf), 0xA1B2C3D4U);
  EXPECT_EQ(LoadBE16(buf), 0xA1B2);
  StoreLE32(buf, 0xFFFFFFFFU);
  EXPECT_EQ(LoadLE32(buf), 0xFFFFFFFFU);
  StoreBE16(buf, 0xBEEF);
  // The first four bytes become BE EF EF BE, the same value in both orders side by side.
  StoreLE16(buf + 2, 0xBEEF);
  EXPECT_EQ(buf[0], 0xBE);
  EXPECT_EQ(buf[2], 0xEF);
  StoreBE64(buf, 0x8000000000000001ULL);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[7], 0x01);
}

}  // namespace bytes_test
}  // namespace base
