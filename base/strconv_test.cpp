/*
 * Pins the text conversions to exact bytes: quoted forms, parsed values, formatted numbers and
 * error messages are compared in full, so a changed character in any tested text fails here. The
 * table-driven tests loop over local cases, and SCOPED_TRACE names the failing one. Inside those
 * loops a parse result is checked with ASSERT before its value or error is read, because ASSERT
 * leaves the test while EXPECT carries on. Quoting and shortest float formatting are also run
 * backwards through Unquote and ParseFloat, which ties the two directions together. The tests keep
 * no state between them, so they can run in any order.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/unicode.h"

namespace base {
namespace strconv_test {

// Each case runs both ways: Quote must give `out`, and Unquote must turn `out` back into the same
// bytes. A change to the escapes on one side alone therefore fails here.
TEST(Quote, EscapesNonPrintableText) {
  struct Case {
    // An input that holds a NUL needs the string_view constructor with a length. Built from the
    // literal alone, the view would end at the NUL and the case would test an empty string.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"a\tb\n", R"("a\tb\n")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\"\\'", R"("\"\\'")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"ok\xc3", R"("ok\xc3")"},              // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate bytes, one by one
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD prints
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji print
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xee\x80\x80", R"("\ue000")"},               // private use
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(Quote(c.in), c.out);
    // The round trip covers broken UTF-8 too: the lone byte 0xff becomes the four characters \xff
    // inside the quotes and comes back as one byte, not as U+FFFD.
    auto back = Unquote(c.out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
  // AppendQuote must add after what the string already holds, so the prefix x= has to survive in
  // front of the opening quote.
  std::string dst = "x=";
  AppendQuote(dst, "a\"b");
  EXPECT_EQ(dst, R"(x="a\"b")");
}

// Covers the forms that differ from Quote: escaping of printable runes outside ASCII, and single
// quotes around one rune.
TEST(Quote, AsciiAndRuneForms) {
  EXPECT_EQ(QuoteToASCII("h\xc3\xa9llo\xe2\x98\xba\xf0\x9f\x98\x80\n"),
            R"("h\u00e9llo\u263a\U0001f600\n")");
  EXPECT_EQ(QuoteToASCII("\xff"), R"("\xff")");
  struct Case {
    // The surrogate and the value past U+10FFFF are written as char32_t{...} because C++ has no
    // character literal for either. Both come out as the three UTF-8 bytes of U+FFFD, which prints
    // and so is not escaped.
    char32_t in;
    std::string_view out;
  } cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\n', R"('\n')"},
      {U'\0', R"('\x00')"},
      {U'\u263a', "'\xe2\x98\xba'"},
      {U'\u00a0', R"('\u00a0')"},
      {char32_t{0xD800}, "'\xef\xbf\xbd'"},
      {char32_t{0x110000}, "'\xef\xbf\xbd'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(QuoteRune(c.in), c.out);
  }
  EXPECT_EQ(QuoteRuneToASCII(U'\u263a'), R"('\u263a')");
  EXPECT_EQ(QuoteRuneToASCII(U'\U0001F600'), R"('\U0001f600')");
}

// Probes IsPrint, which decides what Quote escapes, on both sides of its edges: 0x7e prints and
// 0x7f does not, U+00A1 prints and U+00A0 does not. Among the spaces tested, only the ASCII one
// prints.
TEST(Quote, IsPrintBoundaries) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(U'\x7f'));
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_TRUE(IsPrint(U'\u00a1'));
  EXPECT_FALSE(IsPrint(U'\u3000'));  // ideographic space
  EXPECT_TRUE(IsPrint(U'\u4e00'));
  EXPECT_FALSE(IsPrint(U'\uffff'));
  EXPECT_TRUE(IsPrint(U'\U00020000'));
  EXPECT_FALSE(IsPrint(U'\U00050000'));
  EXPECT_FALSE(IsPrint(U'\U0010FFFF'));
  EXPECT_FALSE(IsPrint(char32_t{0x110000}));
}

// The rule here is not IsPrint: U+2028 is accepted although Quote escapes it. A newline and a
// carriage return are refused while a tab passes.
TEST(CanBackquote, Table) {
  struct Case {
    std::string_view in;
    bool want;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"a\tb", true},
      {"\xe6\x97\xa5", true},
      {"\xe2\x80\xa8", true},
      {"a\nb", false},
      {"a`b", false},
      {"\x7f", false},
      {"\xff", false},
      {"\xef\xbb\xbf", false},
      {std::string_view("\0", 1), false},
      {"\r", false},
  };
  for (const Case& c : cases) {
    // The inputs include control characters and invalid UTF-8, so the trace shows them quoted to
    // stay readable.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(CanBackquote(c.in), c.want);
  }
}

TEST(Unquote, AcceptsEveryLiteralForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"("\x41\101\u00e9\U0001F600")", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\xff")", "\xff"},
      {R"("\377")", "\xff"},
      {"'a'", "a"},
      {R"('\'')", "'"},
      {"'\xc3\xa9'", "\xc3\xa9"},
      {R"('\u263a')", "\xe2\x98\xba"},
      {"`raw\\n`", "raw\\n"},
      {"`a\r\nb`", "a\nb"},
      {"`\"`", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = Unquote(c.in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.out);
  }
  std::string_view bad[] = {
      "",        "\"",       "\"a",      "a\"",       "'ab'",        "''",
      R"("\'")", R"('\"')",  "\"a\"b\"", R"("\400")", R"("\ud800")", R"("\x4")",
      R"("\q")", "\"a\nb\"", "`a`b`",    "'a",        "x",
  };
  for (std::string_view in : bad) {
    SCOPED_TRACE(std::string(in));
    auto r = Unquote(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrSyntax));
  }
}

// The limits are uneven: 8 bits take 127 but also -128, and 64 bits take one more negative value
// than positive. Base 0 reads 017 as octal, 1*8 + 7 = 15, and allows an underscore right after the
// prefix, as in 0x_1F.
TEST(ParseInt, ValuesSignsBasesAndLimits) {
  struct Case {
    std::string_view in;
    int base, bits;
    int64_t want;
  } cases[] = {
      {"123", 10, 64, 123},
      {"+123", 10, 64, 123},
      {"-123", 10, 64, -123},
      {"-0", 10, 64, 0},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min()},
      {"127", 10, 8, 127},
      {"-128", 10, 8, -128},
      {"ff", 16, 64, 255},
      {"-FF", 16, 16, -255},
      {"z", 36, 64, 35},
      {"0x1F", 0, 64, 31},
      {"-0b101", 0, 64, -5},
      {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0", 0, 64, 0},
      {"1_000", 0, 64, 1000},
      {"0x_1F", 0, 64, 31},
      {"2147483647", 10, 0, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = ParseInt(c.in, c.base, c.bits);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

// Also fixes which error wins. Twenty nines followed by x report a range error, not a syntax
// error, because the digits already exceed 64 bits before the x is reached. Underscores are a
// syntax error in base 10 and, in base 0, when leading, doubled or trailing.
TEST(ParseInt, ErrorTexts) {
  struct Case {
    std::string_view in;
    int base, bits;
    std::string_view message;
  } cases[] = {
      {"", 10, 64, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 10, 64, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"+-1", 10, 64, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"1 ", 10, 64, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"a\tb", 10, 64, R"(strconv.ParseInt: parsing "a\tb": invalid syntax)"},
      {"12", 2, 64, R"(strconv.ParseInt: parsing "12": invalid syntax)"},
      {"1_000", 10, 64, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"_1", 0, 64, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, 64, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"10_", 0, 64, R"(strconv.ParseInt: parsing "10_": invalid syntax)"},
      {"0x", 0, 64, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"9223372036854775808", 10, 64,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 10, 64,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"128", 10, 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 10, 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"1", 1, 64, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    const NumError* ne = As<NumError>(r.error());
    ASSERT_NE(ne, nullptr);
    EXPECT_EQ(ne->Func(), "ParseInt");
    // Num holds the input as it was given, while Message quotes it: for the input with a tab, Num
    // contains the tab itself and the message shows \t.
    EXPECT_EQ(ne->Num(), c.in);
  }
  EXPECT_TRUE(Is(ParseInt("x", 10, 64).error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseInt("128", 10, 8).error(), ErrRange));
  // Atoi must put its own name in the error, not that of ParseInt.
  EXPECT_EQ(Atoi("12a").error().Message(), R"(strconv.Atoi: parsing "12a": invalid syntax)");
  EXPECT_EQ(*Atoi("-42"), -42);
}

// The largest value for n bits is 2^n - 1, so 255 fits 8 bits and 256 does not. Any sign is a
// syntax error, even a plus.
TEST(ParseUint, LimitsAndNoSign) {
  EXPECT_EQ(*ParseUint("18446744073709551615", 10, 64), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*ParseUint("255", 10, 8), 255u);
  EXPECT_EQ(*ParseUint("0xFFFF_FFFF", 0, 32), 0xFFFFFFFFu);
  struct Case {
    std::string_view in;
    int bits;
    std::string_view message;
  } cases[] = {
      {"18446744073709551616", 64,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"256", 8, R"(strconv.ParseUint: parsing "256": value out of range)"},
      // A single digit above a narrow maximum.
      {"9", 3, R"(strconv.ParseUint: parsing "9": value out of range)"},
      {"+1", 64, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 64, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = ParseUint(c.in, 10, c.bits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The overflow appears only at the second digit: F is 15, the 4-bit maximum, and then 15*16 + 10
  // = 250 is too large.
  const auto hex = ParseUint("0x_FA", 0, 4);
  ASSERT_FALSE(hex.has_value());
  EXPECT_TRUE(Is(hex.error(), ErrRange));
  EXPECT_EQ(*ParseUint("1", 10, 1), 1u);
}

TEST(FormatInt, Bases) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  // The minimum has no positive counterpart in int64_t, so negating it as a signed value would
  // overflow. Its digits have to come from an unsigned magnitude.
  EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatInt(35, 36), "z");
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max(), 2), std::string(64, '1'));
  EXPECT_EQ(Itoa(42), "42");
}

TEST(ParseBool, Table) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(std::string(t));
    EXPECT_EQ(ParseBool(t), true);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(std::string(f));
    EXPECT_EQ(ParseBool(f), false);
  }
  auto r = ParseBool("yes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  // Only the listed spellings count; the comparison does not ignore case in general.
  EXPECT_FALSE(ParseBool("tRUE").has_value());
}

// Underflow is not an error: 1e-400 gives zero. In hexadecimal the exponent is a power of two, so
// -0X1.8P1 is -(1.5 * 2) = -3. With 32 bits the value is rounded to float first and then widened,
// which is why 0.1 is compared with 0.1f.
TEST(ParseFloat, Values) {
  struct Case {
    std::string_view in;
    int bits;
    double want;
  } cases[] = {
      {"3.14", 64, 3.14},
      {"+1e3", 64, 1000},
      {"-0", 64, -0.0},
      {".5", 64, 0.5},
      {"5.", 64, 5},
      {"1E-2", 64, 0.01},
      {"1_000.5", 64, 1000.5},
      {"0x1p-2", 64, 0.25},
      {"-0X1.8P1", 64, -3},
      {"0x_1p4", 64, 16},
      {"1e-400", 64, 0},
      {"4.9e-324", 64, 5e-324},
      {"1.7976931348623157e308", 64, 1.7976931348623157e308},
      {"0.1", 32, static_cast<double>(0.1f)},
      {"3.4028235e38", 32, static_cast<double>(std::numeric_limits<float>::max())},
      {"1e-50", 32, 0},
      {"inf", 64, std::numeric_limits<double>::infinity()},
      {"+Inf", 64, std::numeric_limits<double>::infinity()},
      {"-Infinity", 64, -std::numeric_limits<double>::infinity()},
      // Many digits still round correctly: this is just above the halfway point 1 + 2^-53.
      {"1.00000000000000011102230246251565404236316680908203125000000000000000000001", 64,
       1.0000000000000002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = ParseFloat(c.in, c.bits);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    // Zero and negative zero compare equal, so the sign needs its own check; without it, losing
    // the minus of -0 would pass.
    EXPECT_EQ(std::signbit(*r), std::signbit(c.want));
  }
  // NaN is unequal to itself and cannot go through the table's EXPECT_EQ.
  auto nan = ParseFloat("NaN", 64);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseFloat, Errors) {
  struct Case {
    std::string_view in;
    int bits;
    // True when the text is well formed but too large for the width. 3.5e38 fits a double yet
    // exceeds the largest float, about 3.4028e38, and 0x1p1024 is the first power of two past the
    // double range.
    bool range;
  } cases[] = {
      {"", 64, false},      {".", 64, false},     {"1e", 64, false},      {"1e+", 64, false},
      {"0x1", 64, false},   {"0x", 64, false},    {"+nan", 64, false},    {"infin", 64, false},
      {"1.2.3", 64, false}, {" 1", 64, false},    {"1_", 64, false},      {"1__0", 64, false},
      {"1e400", 64, true},  {"-1e400", 64, true}, {"0x1p1024", 64, true}, {"3.5e38", 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = ParseFloat(c.in, c.bits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "strconv.ParseFloat: parsing " + Quote(c.in) + ": " +
                                       (c.range ? "value out of range" : "invalid syntax"));
  }
}

TEST(FormatFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    // With 'g' and precision -1 the exponent form starts at exponent 6 or below -4: 123456 has
    // exponent 5 and stays plain, 1e6 becomes 1e+06, and 0.00001 becomes 1e-05.
    char fmt;
    // Rounding works on the exact binary value, with ties going to the even digit: 2.5 gives 2,
    // 0.125 gives 0.12, and 9.5 with no decimals carries to 1e+01. The double nearest 1.005 lies
    // just below it, hence 1.00. For 'g', precision 0 acts as 1. The width matters for -1: 0.1f
    // needs one digit as a float but 17 as a double.
    int prec, bits;
    std::string_view want;
  } cases[] = {
      {1e6, 'g', -1, 64, "1e+06"},
      {123456, 'g', -1, 64, "123456"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {9.223372036854776e18, 'g', -1, 64, "9.223372036854776e+18"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {3.14, 'g', -1, 64, "3.14"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e-7, 'G', -1, 64, "1E-07"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {100, 'g', 5, 64, "100"},
      {1e6, 'g', 3, 64, "1e+06"},
      {123.456, 'g', 4, 64, "123.5"},
      {0.000123, 'g', 2, 64, "0.00012"},
      {0.1, 'g', 20, 64, "0.10000000000000000555"},
      {2.5, 'g', 0, 64, "2"},
      {3, 'f', 2, 64, "3.00"},
      {2.5, 'f', 0, 64, "2"},
      {0.125, 'f', 2, 64, "0.12"},
      {1.005, 'f', 2, 64, "1.00"},
      {-1.5, 'f', 1, 64, "-1.5"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {123.25, 'f', -1, 64, "123.25"},
      {1.5, 'e', 3, 64, "1.500e+00"},
      {123456, 'e', -1, 64, "1.23456e+05"},
      {123456, 'E', 2, 64, "1.23E+05"},
      {0, 'e', -1, 64, "0e+00"},
      {1e100, 'e', -1, 64, "1e+100"},
      {9.5, 'e', 0, 64, "1e+01"},
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      {16777216, 'g', -1, 32, "1.6777216e+07"},
      {inf, 'f', 2, 64, "+Inf"},
      {-inf, 'g', -1, 64, "-Inf"},
      {std::nan(""), 'e', 3, 64, "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want);
  }
}

TEST(FormatFloat, HugePrecisionPadsWithZeros) {
  // 5e-324 has 751 significant digits; anything asked for past them is zeros.
  std::string e = FormatFloat(5e-324, 'e', 2000, 64);
  EXPECT_EQ(e.substr(0, 12), "4.9406564584");
  EXPECT_EQ(e.substr(e.size() - 8), "000e-324");
  // The length is 2 for the leading digit and point, 2000 decimals, and 5 for e-324.
  EXPECT_EQ(e.size(), 2007u);
  std::string g = FormatFloat(0.1, 'g', 5000, 64);
  // Unlike 'e' and 'f', 'g' adds no trailing zeros, so asking for 5000 digits returns the exact
  // value of the double nearest 0.1 and stops.
  EXPECT_EQ(g, "0.1000000000000000055511151231257827021181583404541015625");
  std::string f = FormatFloat(1, 'f', 3000, 64);
  EXPECT_EQ(f.size(), 3002u);
}

TEST(FormatFloat, ShortestRoundTrips) {
  // The values include 1e23, which no double holds exactly, and one near 1e-300, whose 'f' form
  // has hundreds of zeros after the point.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 6.02214076e23, 1e23, 123456789012345680.0}) {
    SCOPED_TRACE(v);
    for (char fmt : {'e', 'f', 'g'}) {
      std::string text = FormatFloat(v, fmt, -1, 64);
      auto back = ParseFloat(text, 64);
      ASSERT_TRUE(back.has_value()) << text;
      // Equality is exact on purpose: the shortest text must read back as the very same double,
      // and a tolerance would hide a missing last digit.
      EXPECT_EQ(*back, v) << text;
    }
  }
}

}  // namespace strconv_test
}  // namespace base
