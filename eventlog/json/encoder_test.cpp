/*
 * Checks the exact bytes the encoder appends, mostly through tables of inputs and expected text.
 * The helpers Str and Float start from an empty string for each case, while other tests make
 * several calls on one buffer, which also shows that a call leaves earlier output in place. Time
 * cases reach the layout formatter through AppendTime. Expected values are raw string literals, so
 * the quotes inside them are part of the output.
 */
#include "eventlog/json/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eventlog/json/time_layout.h"

namespace eventlog::json {
namespace encoder_test {

// Returns what AppendString writes into an empty buffer, surrounding quotes included.
std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendString, EscapeTable) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one input holds a NUL byte and is built with
    // an explicit length of 4.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls and DEL", std::string("\x01\x1f\x7f\0", 4), R"("\u0001\u001f\u007f\u0000")"},
      {"not escaped", "/<>&", R"("/<>&")"},
      {"line separators kept", "\u2028\u2029", "\"\u2028\u2029\""},
      {"valid two-byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"encoded U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"lone 0xFF",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated three-byte at end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"truncated then escape", "\xe2\x82\n", R"("\ufffd\ufffd\n")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"runs around escapes", "ab\"cd\"ef", R"("ab\"cd\"ef")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Str(c.in));
  }
}

TEST(AppendKey, CommaUnlessAfterBrace) {
  std::string buf = "{";
  // The buffer ends with '{', so no comma is written. Before the second key it ends with the digit
  // 1, so one is.
  AppendKey(buf, "a");
  AppendInt(buf, 1);
  AppendKey(buf, "b\"");
  AppendBool(buf, true);
  EXPECT_EQ(R"({"a":1,"b\"":true)", buf);
}

TEST(AppendObjectData, MergesPreEncodedFields) {
  std::string buf = "{";
  // With one byte in the buffer, the leading '{' of the data is dropped and no comma is added.
  AppendObjectData(buf, R"({"a":1)");
  EXPECT_EQ(R"({"a":1)", buf);
  // The buffer now holds 6 bytes, so a comma joins the two sets of fields.
  AppendObjectData(buf, R"({"b":2)");
  EXPECT_EQ(R"({"a":1,"b":2)", buf);
}

// Takes a double even for 32-bit cases, which are cast to float in the tables so that v holds
// exactly a float's value.
std::string Float(double v, int bits, int precision) {
  std::string out;
  AppendFloat(out, v, bits, precision);
  return out;
}

TEST(AppendFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double v;
    int bits;
    int precision;
    std::string want;
  };
  // The cases sit on both sides of the notation limits: 1e-6 and 1e20 stay plain, 9.99e-7 and 1e21
  // take an exponent. A precision of 0 or more always stays plain, so 1e-7 with 2 digits is 0.00.
  // At precision 0 the exact tie 2.5 rounds to the even digit, 2. The largest finite double must
  // not be taken for infinity.
  const Case cases[] = {
      {"zero", 0, 64, -1, "0"},
      {"negative zero", -0.0, 64, -1, "-0"},
      {"one and a half", 1.5, 64, -1, "1.5"},
      {"1e20 plain", 1e20, 64, -1, "100000000000000000000"},
      {"1e21 exponent", 1e21, 64, -1, "1e+21"},
      {"-1e21 exponent", -1e21, 64, -1, "-1e+21"},
      {"1e-6 plain", 1e-6, 64, -1, "0.000001"},
      {"just below 1e-6", 9.99e-7, 64, -1, "9.99e-7"},
      {"1e-7 exponent, one zero dropped", 1e-7, 64, -1, "1e-7"},
      {"1.5e-10", 1.5e-10, 64, -1, "1.5e-10"},
      {"1e-100 keeps digits", 1e-100, 64, -1, "1e-100"},
      {"shortest round trip", 0.1 + 0.2, 64, -1, "0.30000000000000004"},
      {"float32 0.1", static_cast<float>(0.1), 32, -1, "0.1"},
      {"float32 1e21", static_cast<float>(1e21), 32, -1, "1e+21"},
      {"float32 1e-7", static_cast<float>(1e-7), 32, -1, "1e-7"},
      {"float32 widened would show noise", static_cast<float>(3.3), 32, -1, "3.3"},
      {"precision 2", 3.14159, 64, 2, "3.14"},
      {"precision 2 never exponent", 1e-7, 64, 2, "0.00"},
      {"precision 0", 2.5, 64, 0, "2"},
      {"precision on a huge value", 1e22, 64, 1, "10000000000000000000000.0"},
      {"NaN quoted", std::nan(""), 64, -1, R"("NaN")"},
      {"+Inf quoted", inf, 64, -1, R"("+Inf")"},
      {"-Inf quoted", -inf, 64, -1, R"("-Inf")"},
      {"float32 +Inf quoted", static_cast<float>(inf), 32, -1, R"("+Inf")"},
      {"max finite", std::numeric_limits<double>::max(), 64, -1, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Float(c.v, c.bits, c.precision));
  }
}

// Plain notation at precision -1 carries the shortest digits that read back as the same value,
// not the exact binary value padded out to the integer part.
TEST(AppendFloat, ShortestDigitsInPlainNotation) {
  struct Case {
    const char* name;
    double v;
    int bits;
    std::string want;
  };
  // 2^60 is exactly 1152921504606846976, but 1152921504606847 followed by zeros already reads back
  // as the same double, so zeros fill the remaining places. The last case is the float next below
  // the 1e21 limit, which still has to be written in plain notation.
  const Case cases[] = {
      {"float64 1.23456789e20", 1.23456789e20, 64, "123456789000000000000"},
      {"float64 2^60", std::ldexp(1.0, 60), 64, "1152921504606847000"},
      {"float32 3e10", static_cast<float>(3e10), 32, "30000000000"},
      {"float32 just below 1e21", std::nextafter(static_cast<float>(1e21), 0.0f), 32,
       "999999950000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Float(c.v, c.bits, -1));
  }
}

TEST(AppendList, EveryListWritesBracketsAndCommas) {
  std::string out;
  // Each of the seven calls must add its own "[]" with nothing between them, since a list function
  // writes no separator before itself.
  AppendStrings(out, std::vector<std::string>{});
  AppendBools(out, {});
  AppendInts(out, std::vector<int64_t>{});
  AppendUints8(out, std::vector<uint8_t>{});
  AppendFloats64(out, std::vector<double>{}, -1);
  AppendTimes(out, std::vector<base::Time>{}, kTimeFormatUnixMs);
  AppendDurations(out, std::vector<base::Duration>{}, std::chrono::milliseconds(1), false, -1);
  EXPECT_EQ("[][][][][][][]", out);

  out.clear();
  AppendStrings(out, std::vector<std::string>{"a", "b\n"});
  AppendBools(out, {true, false});
  // The extremes of the 8-bit types show that elements come out as numbers and not as characters.
  AppendInts8(out, std::vector<int8_t>{-128, 127});
  AppendUints8(out, std::vector<uint8_t>{0, 255});
  // A NaN inside a list keeps its quotes, so the array stays valid JSON.
  AppendFloats64(out, std::vector<double>{1.5, std::nan("")}, -1);
  EXPECT_EQ(R"(["a","b\n"][true,false][-128,127][0,255][1.5,"NaN"])", out);
}

TEST(AppendHex, LowercasePairs) {
  std::string out;
  AppendHex(out, std::vector<uint8_t>{0x01, 0xab});
  // No bytes still give a pair of quotes.
  AppendHex(out, std::vector<uint8_t>{});
  EXPECT_EQ(R"("01ab""")", out);
}

TEST(AppendTime, Formats) {
  struct Case {
    const char* name;
    base::Time t;
    std::string_view format;
    std::string want;
  };
  const base::Time t = base::Time::Unix(1136214245, 12'345'000);  // 2006-01-02T15:04:05.012345Z
  // This is -1.5 ms: truncation gives -1, where rounding down would give -2.
  const base::Time before_epoch = base::Time::Unix(0, -1'500'000);
  // For 5 ms the general layout shows both kinds of fraction: ".000" writes .005, while ",9" keeps
  // one digit, finds it zero and drops the comma too, which leaves the trailing space. With nine
  // nines, 012345000 loses its three last zeros. One second before the epoch must fall on the
  // previous day at 23:59:59.
  const Case cases[] = {
      {"unix seconds", t, kTimeFormatUnix, "1136214245"},
      {"unix ms", t, kTimeFormatUnixMs, "1136214245012"},
      {"unix micro", t, kTimeFormatUnixMicro, "1136214245012345"},
      {"unix nano", t, kTimeFormatUnixNano, "1136214245012345000"},
      {"ms truncates toward zero", before_epoch, kTimeFormatUnixMs, "-1"},
      {"rfc3339", t, kLayoutRFC3339, R"("2006-01-02T15:04:05Z")"},
      {"rfc3339 micro", t, kLayoutRFC3339Micro, R"("2006-01-02T15:04:05.012345Z")"},
      {"micro keeps zeros", base::Time::Unix(0, 0), kLayoutRFC3339Micro,
       R"("1970-01-01T00:00:00.000000Z")"},
      {"zero time", base::Time(), kLayoutRFC3339, R"("0001-01-01T00:00:00Z")"},
      {"leap day", base::Time::Unix(951782400, 0), kLayoutRFC3339, R"("2000-02-29T00:00:00Z")"},
      {"before the epoch", base::Time::Unix(-1, 0), kLayoutRFC3339Micro,
       R"("1969-12-31T23:59:59.000000Z")"},
      {"general layout", base::Time::Unix(951782400, 5'000'000), "2006/01/02 Jan Mon .000 ,9",
       R"("2000/02/29 Feb Tue .005 ")"},
      {"trimmed fraction", t, "15:04:05.999999999 -07:00 MST Mon Jan",
       R"("15:04:05.012345 +00:00 UTC Mon Jan")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendTime(out, c.t, c.format);
    EXPECT_EQ(c.want, out);
  }
}

TEST(AppendDuration, UnitsAndIntegerFlag) {
  const base::Duration ms = std::chrono::milliseconds(1);
  struct Case {
    base::Duration d;
    bool use_int;
    std::string want;
  };
  // The unit is 1 ms throughout. The same 2500 microseconds give 2.5 as a float and 2 as an
  // integer, and the negative case shows truncation toward zero.
  const Case cases[] = {
      {std::chrono::milliseconds(1500), false, "1500"},
      {std::chrono::microseconds(2500), false, "2.5"},
      {std::chrono::microseconds(1), false, "0.001"},
      {std::chrono::microseconds(2500), true, "2"},
      {std::chrono::microseconds(-2500), true, "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDuration(out, c.d, ms, c.use_int, -1);
    EXPECT_EQ(c.want, out);
  }
  std::string out;
  // use_int is set, yet the zero unit forces the float path: 1 s over 0 is +Inf, and 0 over 0
  // below is NaN.
  AppendDuration(out, std::chrono::seconds(1), base::Duration::zero(), true, -1);
  AppendDuration(out, base::Duration::zero(), base::Duration::zero(), false, -1);
  EXPECT_EQ(R"("+Inf""NaN")", out);
}

TEST(AppendIPAddr, TextForms) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    Bytes ip;
    std::string want;
  };
  const Case cases[] = {
      {{}, R"("<nil>")"},
      {{192, 168, 0, 1}, R"("192.168.0.1")"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, R"("10.0.0.1")"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, R"("2001:db8::1")"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, R"("2001:db8:0:1::1")"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, R"("2001:db8::1:0:0:1")"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1}, R"("2001:db8:1:1:1:1:0:1")"},
      {Bytes(16, 0), R"("::")"},
      {{1, 2, 3}, R"("?010203")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendIPAddr(out, c.ip);
    EXPECT_EQ(c.want, out);
  }
}

TEST(AppendIPPrefix, LengthOrHexMask) {
  std::string out;
  // Two 0xFF bytes and then zeros count as 16.
  AppendIPPrefix(out, std::vector<uint8_t>{10, 1, 0, 0}, std::vector<uint8_t>{255, 255, 0, 0});
  // The ones resume after a zero byte, so there is no prefix length and the mask is written as
  // hex.
  AppendIPPrefix(out, std::vector<uint8_t>{10, 1, 0, 0}, std::vector<uint8_t>{255, 0, 255, 0});
  EXPECT_EQ(R"("10.1.0.0/16""10.1.0.0/ff00ff00")", out);
}

TEST(AppendMACAddr, ColonSeparatedHex) {
  std::string out;
  AppendMACAddr(out, std::vector<uint8_t>{0x00, 0x1a, 0xff});
  // An empty address gives an empty string, unlike the "<nil>" of an empty IP.
  AppendMACAddr(out, std::vector<uint8_t>{});
  EXPECT_EQ(R"("00:1a:ff""")", out);
}

}  // namespace encoder_test
}  // namespace eventlog::json
