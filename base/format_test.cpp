/*
 * Pins down the exact text that Sprintf and Errorf produce, comparing real calls with literal
 * expected strings. The Sprintf tests build tables whose initialisers already make the calls, so
 * formatting is finished before Check walks the finished strings. A few small sample types steer
 * MakeFormatArg into its String(), GoString() and enum branches. The Errorf tests look past the
 * message as well, at which causes Unwrap returns and what Is can reach. A change to padding, flag
 * precedence or mistake texts shows up here as a differing string.
 */
#include "base/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"

namespace base {
namespace format_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes the String() path alone, and names itself through kTypeName rather than a TypeNameOf
// specialisation. A verb that text cannot take, such as %d, reports that name together with the %v
// text: "%!d(test.Point=(1,2))".
struct Point {
  static constexpr std::string_view kTypeName = "test.Point";
  int x, y;
  std::string String() const { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }
};

struct Token {
  std::string value;
};
// Has to live in Token's namespace, because HasGoString finds it by argument-dependent lookup.
// Token has no String(), so its string_fn stays null and plain %v is expected to show this text
// too.
std::string GoString(const Token& t) { return "test.Token{" + t.value + "}"; }

struct Both {
  std::string String() const { return "plain"; }
};
// With both functions present, %v must choose String() and only %#v this one.
std::string GoString(const Both&) { return "test.Both{}"; }

enum class Color : int { kRed = 1, kBlue = 4 };

}  // namespace format_test

// A specialisation has to be declared in namespace base and before the first use that would
// instantiate the primary template, which is why format_test is closed above and reopened below.
// Without it %T would print the demangled C++ name.
template <>
struct TypeNameOf<format_test::Color> {
  static std::string Name() { return "test.Color"; }
};

namespace format_test {

// One formatted text and the text Go's fmt prints for the same call.
struct Case {
  // Owns its text, since Sprintf returns a temporary; want can be a mere view because the tables
  // fill it from string literals.
  std::string got;
  std::string_view want;
};

void Check(std::span<const Case> cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index and expected text identify the failing row, as a failure inside this shared loop
    // would otherwise give only the loop's own line. EXPECT rather than ASSERT lets the remaining
    // rows run.
    SCOPED_TRACE(::testing::Message() << "case " << i << ": " << cases[i].want);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

// Zero padding is turned into a precision: "%05d" of -42 gives up one of its 5 places to the sign,
// yielding "0042" and then "-0042". The 0x prefix gets no such allowance, so "%#08x" of 255 has 8
// digits plus the prefix, 10 characters. An explicit precision or a minus flag switches zero
// padding off.
TEST(Sprintf, Integers) {
  // The extremes guard the unsigned arithmetic: negating the int64 minimum wraps to 2^63, which is
  // its correct magnitude. For %c, -1 seen as unsigned lies above kMaxRune and becomes U+FFFD.
  // Adding 0 to a char promotes it to int, so it is passed as a signed integer instead of a byte.
  const Case cases[] = {
      {Sprintf("%d", 12345), "12345"},
      {Sprintf("%v", -12345), "-12345"},
      {Sprintf("%+d", 12345), "+12345"},
      {Sprintf("% d", 12345), " 12345"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%-010d|", 42), "42        |"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%6.3d", 7), "   007"},
      {Sprintf("%06.3d", 7), "   007"},
      {Sprintf("%.0d|%3.0d|", 0, 0), "|   |"},
      {Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%o %#o %O", 8, 8, 8), "10 010 0o10"},
      {Sprintf("%b %#b", 5, 5), "101 0b101"},
      {Sprintf("%c%c", 65, 0x65e5), "A\xe6\x97\xa5"},
      {Sprintf("%c", -1), "\xef\xbf\xbd"},
      {Sprintf("%q %+q", 'x' + 0, 0x263a), R"('x' '\u263a')"},
      {Sprintf("%U %#U %#U", 0x1F600, 'A' + 0, 0x7f), "U+1F600 U+0041 'A' U+007F"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%x", std::numeric_limits<int64_t>::min()), "-8000000000000000"},
      {Sprintf("%#v %#v", 5u, -5), "0x5 -5"},
      {Sprintf("%v %c", 'a', 'a'), "97 a"},
      {Sprintf("%v %d", Color::kBlue, Color::kRed), "4 1"},
      {Sprintf("%v", static_cast<uint8_t>(200)), "200"},
      {Sprintf("%d", int8_t{-8}), "-8"},
  };
  Check(cases);
}

// With zero padding a shown sign is written first: "-3.142" is 6 characters, so width 8 puts two
// zeros after the minus, "-003.142". Infinities and NaN are padded with spaces even under the 0
// flag.
TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Under # a %g without precision fills up to 6 significant digits, so 1.0 becomes "1.00000", but
  // it never cuts: 123456789.0 keeps all nine. 0.1f must print as a float32, not with the extra
  // digits it shows once widened to double.
  const Case cases[] = {
      {Sprintf("%v %v %v %v", 1e6, 3.14, 1e21, 100000.0), "1e+06 3.14 1e+21 100000"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v %v", 0.1f, 1e-5), "0.1 1e-05"},
      {Sprintf("%v", 9.223372036854776e18), "9.223372036854776e+18"},
      {Sprintf("%g %G", 1e-7, 1e-10), "1e-07 1E-10"},
      {Sprintf("%f %.2f %F", 3.14159, 3.14159, 1.0), "3.141590 3.14 1.000000"},
      {Sprintf("%8.3f|%-8.3f|", 3.14159, 3.14159), "   3.142|3.142   |"},
      {Sprintf("%08.3f %08.3f", 3.14159, -3.14159), "0003.142 -003.142"},
      {Sprintf("%+.2f % .2f", 1.5, 1.5), "+1.50  1.50"},
      {Sprintf("%e %E", 1234.5678, 1234.5678), "1.234568e+03 1.234568E+03"},
      {Sprintf("%.3g %.3e", 1234.5678, 0.0), "1.23e+03 0.000e+00"},
      {Sprintf("%.0f %.1f", 2.5, 0.05), "2 0.1"},
      {Sprintf("%v %v %v", inf, -inf, std::nan("")), "+Inf -Inf NaN"},
      {Sprintf("%+f % f", std::nan(""), std::nan("")), "+NaN  NaN"},
      {Sprintf("%5.2f|%06f|%f", inf, inf, -inf), " +Inf|  +Inf|-Inf"},
      {Sprintf("%#g %#.0f %#.3g %#e", 1.0, 1.0, 1.0, 1.0), "1.00000 1. 1.00 1.000000e+00"},
      {Sprintf("%#g %#g", 123456789.0, 1e6), "1.23456789e+08 1.00000e+06"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%s", 2.5f), "%!s(float32=2.5)"},
  };
  Check(cases);
}

TEST(Sprintf, StringsAndBools) {
  const std::string s = "abc";
  const std::string_view view = "view";
  const char* cstr = "cstr";
  // A null C string is erased to kNil and loses its type name, hence "%!s(<nil>)" with no
  // "string=".
  const char* null_cstr = nullptr;
  // Precision cuts before quoting and counts runes, as width does: "%5.1s" keeps one three-byte
  // character and adds four spaces. %#q falls back to double quotes when the text holds a
  // backquote or a newline.
  const Case cases[] = {
      {Sprintf("%s %v %s %s", s, s, view, cstr), "abc abc view cstr"},
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("%#q %#q %#q", "abc", "a`b", "a\nb"), "`abc` \"a`b\" \"a\\nb\""},
      {Sprintf("%+q", "\xe6\x97\xa5\xe6\x9c\xac"), R"("\u65e5\u672c")"},
      {Sprintf("%x %X", "hello", "hi"), "68656c6c6f 6869"},
      {Sprintf("% x|%#x|%# x", "hi", "hi", "hi"), "68 69|0x6869|0x68 0x69"},
      {Sprintf("%8x|%-6x|%x|", "hi", "hi", ""), "    6869|6869  ||"},
      {Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Sprintf("%.2s|%.1s|%5.1s|", "abc", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5x"),
       "ab|\xe6\x97\xa5|    \xe6\x97\xa5|"},
      {Sprintf("%4s|", "\xe6\x97\xa5"), "   \xe6\x97\xa5|"},  // width counts runes
      {Sprintf("%05s", "ab"), "000ab"},
      {Sprintf("%8q|%.1q", "a", "abc"), R"(     "a"|"a")"},
      {Sprintf("%#v", "a"), R"("a")"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", null_cstr), "%!s(<nil>)"},
      {Sprintf("%t %v %5t|", true, false, true), "true false  true|"},
      {Sprintf("%d", true), "%!d(bool=true)"},
  };
  Check(cases);
}

TEST(Sprintf, ErrorsAndDurations) {
  const Error boom = New("boom");
  // A default-constructed Error is null yet still of kind kError; %v accepts it, while %s reports
  // a bad verb.
  const Error none;
  // %w is valid only through Errorf, so Sprintf treats it as a bad verb. Durations of any unit are
  // converted to nanoseconds first, and %d prints that count.
  const Case cases[] = {
      {Sprintf("%v|%s|%q|%x", boom, boom, boom, boom), R"(boom|boom|"boom"|626f6f6d)"},
      {Sprintf("%10v|%-6s|", boom, boom), "      boom|boom  |"},
      {Sprintf("%v %s", none, none), "<nil> %!s(<nil>)"},
      {Sprintf("%d", boom), "%!d(base::StringError=boom)"},
      {Sprintf("%T %T", boom, none), "base::StringError <nil>"},
      {Sprintf("%w", boom), "%!w(base::StringError=boom)"},
      {Sprintf("%v", std::vector<Error>{none, boom}), "[<nil> boom]"},
      {Sprintf("%v %s", milliseconds(1500), seconds(90)), "1.5s 1m30s"},
      {Sprintf("%d %q", nanoseconds(1500), seconds(1)), R"(1500 "1s")"},
      {Sprintf("%8v|%T", seconds(1), Duration(0)), "      1s|base::Duration"},
      {Sprintf("%v", milliseconds(-500)), "-500ms"},
  };
  Check(cases);
}

// Verb, width and mistakes apply to each element, not to the list: "%3d" of {1, 2} gives "[  1
// 2]". Sequences of uint8_t are the exception, being one kBytes value that %s, %x and %q treat as
// text.
TEST(Sprintf, Containers) {
  const std::vector<int> ints = {1, 2, 3};
  const int raw[] = {4, 5};
  const std::vector<uint8_t> bytes = {'h', 'i'};
  // The containers built inside the calls are only viewed by FormatArg; they live until the end of
  // the full expression, by which time Sprintf has returned its own string.
  const Case cases[] = {
      {Sprintf("%v %d", ints, ints), "[1 2 3] [1 2 3]"},
      {Sprintf("%x", std::vector<int>{10, 255}), "[a ff]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]"},
      {Sprintf("%T %T", ints, std::vector<std::string>{}), "[]int []string"},
      {Sprintf("%#v", std::vector<int>{1, 2}), "[]int{1, 2}"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]"},
      {Sprintf("%t", std::vector<int>{1}), "[%!t(int=1)]"},
      {Sprintf("%v %T", std::array<int, 2>{1, 2}, std::array<int, 2>{}), "[1 2] [2]int"},
      {Sprintf("%v", std::vector<bool>{true, false}), "[true false]"},
      {Sprintf("%v", std::span<const int>(raw)), "[4 5]"},
      {Sprintf("%v", std::vector<Duration>{seconds(1), milliseconds(2)}), "[1s 2ms]"},
      {Sprintf("%v|%s|%x|%q", bytes, bytes, bytes, bytes), R"([104 105]|hi|6869|"hi")"},
      {Sprintf("%T %#v", bytes, std::vector<uint8_t>{1, 2}), "[]uint8 []byte{0x1, 0x2}"},
      {Sprintf("%c", bytes), "[h i]"},
      {Sprintf("%v", std::span<const uint8_t>(bytes)), "[104 105]"},
      {Sprintf("%v %v", std::optional<int>(5), std::optional<int>()), "5 <nil>"},
      {Sprintf("%T %d", std::optional<int>(), std::optional<int>()), "*int %!d(*int=<nil>)"},
  };
  Check(cases);
}

TEST(Sprintf, PointersAndUserTypes) {
  int x = 7;
  // Unlike nullptr, a typed null pointer keeps its type for %T, and %p shows it as 0x0 where %v
  // says "<nil>".
  int* null_int = nullptr;
  const Point p{1, 2};
  const Case cases[] = {
      {Sprintf("%v %T", nullptr, nullptr), "<nil> <nil>"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%v %p %T", null_int, null_int, null_int), "<nil> 0x0 *int"},
      {Sprintf("%p", 5), "%!p(int=5)"},
      {Sprintf("%v|%s|%q|%10s|", p, p, p, p), R"x((1,2)|(1,2)|"(1,2)"|     (1,2)|)x"},
      {Sprintf("%d %T", p, p), "%!d(test.Point=(1,2)) test.Point"},
      {Sprintf("%v", std::vector<Point>{{1, 2}, {3, 4}}), "[(1,2) (3,4)]"},
      {Sprintf("%#v %v", Token{"t"}, Token{"t"}), "test.Token{t} test.Token{t}"},
      {Sprintf("%v %#v", Both{}, Both{}), "plain test.Both{}"},
      {Sprintf("%T", Color::kRed), "test.Color"},
  };
  Check(cases);
  // The address changes from run to run, so the expected text is computed with fmt instead of
  // written out.
  EXPECT_EQ(Sprintf("%p", &x), fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&x)));
  EXPECT_EQ(Sprintf("%v", &x), Sprintf("%p", &x));
}

// Only int and unsigned print without a width; other integers are named by size and signedness. A
// vector of errors says "error" because there is no single value whose TypeName() could be asked.
TEST(Sprintf, TypeNames) {
  const Case cases[] = {
      {Sprintf("%T %T %T %T", 5, int64_t{5}, 5u, uint8_t{5}), "int int64 uint uint8"},
      {Sprintf("%T %T %T %T", 1.0, 1.0f, "x", std::string("x")), "float64 float32 string string"},
      {Sprintf("%T %T %T", true, 'a', U'a'), "bool uint8 int32"},
      {Sprintf("%T %T %T", int16_t{1}, uint16_t{1}, static_cast<const char*>("c")),
       "int16 uint16 string"},
      {Sprintf("%T %T", std::vector<const char*>{}, std::vector<Error>{}), "[]string []error"},
      {Sprintf("%10T|", 5), "       int|"},
  };
  Check(cases);
}

TEST(Sprintf, ArgumentMistakes) {
  // Mistakes are reported inside the text, and printing goes on: a bad width still consumes its
  // argument and 42 follows. After "%[1]d" the next verb takes argument 2, and a negative "*"
  // width means left-justify.
  const Case cases[] = {
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)"},
      {Sprintf("a", nullptr), "a%!(EXTRA <nil>)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
      {Sprintf("100%% %5%|"), "100% %|"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %[1]d", 7), "7 7"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[1]d %d", 5), "5 %!d(MISSING)"},
      {Sprintf("%[x]d", 5), "%!d(BADINDEX)"},
      {Sprintf("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%[2]*[1]d", 12, 5), "   12"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {Sprintf("%5t", 1), "%!t(int=    1)"},
      {Sprintf("no verbs"), "no verbs"},
  };
  Check(cases);
}

TEST(Errorf, WrapsTheErrorsOfW) {
  const Error a = New("a");
  const Error b = New("b");

  Error plain = Errorf("no wrap %d: %v", 1, a);
  EXPECT_EQ(plain.Message(), "no wrap 1: a");
  EXPECT_TRUE(plain.Unwrap().empty());
  EXPECT_FALSE(Is(plain, a));

  Error one = Errorf("ctx: %w", a);
  EXPECT_EQ(one.Message(), "ctx: a");
  // Must be an ASSERT, as the next line indexes the first cause.
  ASSERT_EQ(one.Unwrap().size(), 1u);
  EXPECT_EQ(one.Unwrap()[0], a);
  EXPECT_TRUE(Is(one, a));

  Error two = Errorf("%w and %w", a, b);
  EXPECT_EQ(two.Message(), "a and b");
  EXPECT_EQ(two.Unwrap(), (std::vector<Error>{a, b}));
  EXPECT_TRUE(Is(two, b));

  // Naming one argument twice prints it twice but records a single cause.
  Error same_twice = Errorf("%[1]w %[1]w", a);
  EXPECT_EQ(same_twice.Message(), "a a");
  EXPECT_EQ(same_twice.Unwrap(), (std::vector<Error>{a}));

  // Causes come back in argument order even though the message follows the format's order.
  Error reordered = Errorf("%[2]w %[1]w", a, b);
  EXPECT_EQ(reordered.Message(), "b a");
  EXPECT_EQ(reordered.Unwrap(), (std::vector<Error>{a, b}));
}

TEST(Errorf, WOfANonErrorWrapsNothing) {
  const Error none;
  // Keeps the Error itself, unlike the outer Case, so that its causes can be checked along with
  // its message.
  struct Case {
    Error err;
    std::string_view message;
  } cases[] = {
      {Errorf("bad: %w", 5), "bad: %!w(int=5)"},
      {Errorf("bad: %w", "text"), "bad: %!w(string=text)"},
      {Errorf("bad: %w", none), "bad: %!w(<nil>)"},
      {Errorf("bad: %w"), "bad: %!w(MISSING)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    // A failed %w must still yield a non-null error; stopping here avoids querying a null one.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_TRUE(c.err.Unwrap().empty());
  }
  // One bad %w does not spoil the others: the real error is still wrapped, and 3 adds no cause.
  Error mixed = Errorf("%w %w", New("x"), 3);
  EXPECT_EQ(mixed.Message(), "x %!w(int=3)");
  EXPECT_EQ(mixed.Unwrap().size(), 1u);
}

}  // namespace format_test
}  // namespace base
