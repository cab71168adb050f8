/*
 * Drives JsonScanner over short texts and checks the type, value and position of its tokens, or
 * the message of the error that ends the scan. ChunkStream plays the source and fixes where fills
 * break and how the stream ends. ScanAll pulls tokens until end of input or the first error, and
 * First and ErrorOf reduce its result to one token or one message. Since ChunkStream is not a
 * MemoryByteStream, these scans go through the scanner's buffer, not the in-place path. Some tests
 * hold a scanner themselves because they call NextToken again after the end or an error.
 */
#include "quarro-driver/bson/extjson_scanner.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarro::bson {
namespace extjson_scanner_test {

using T = JsonTokenType;

// Serves a text in chunks of a fixed size, then ends with end_err (ErrEOF unless set). Counts the
// reads so tests can see that a failed stream is not asked again.
class ChunkStream final : public ByteStream {
 public:
  explicit ChunkStream(std::string text, size_t chunk = 512, base::Error end_err = ErrEOF)
      : text_(std::move(text)), chunk_(chunk), end_err_(std::move(end_err)) {}

  base::Result<size_t> Read(std::span<uint8_t> p) override {
    ++reads_;
    // Empty answers come before the text and before the end, so a test can place them ahead of the
    // first byte. They still count in reads_.
    if (empty_reads_left_ > 0) {
      --empty_reads_left_;
      return 0;
    }
    // The end is reported by a read of its own after the last bytes, and again by later reads. An
    // empty text therefore ends on its first read unless empty answers are pending.
    if (off_ == text_.size()) return base::Unexpected(end_err_);
    const size_t n = std::min({chunk_, p.size(), text_.size() - off_});
    std::memcpy(p.data(), text_.data() + off_, n);
    off_ += n;
    return n;
  }

  // The next reads answer with neither bytes nor an error.
  void set_empty_reads(int n) { empty_reads_left_ = n; }
  int reads() const { return reads_; }

 private:
  std::string text_;
  size_t chunk_;
  base::Error end_err_;
  size_t off_ = 0;
  int empty_reads_left_ = 0;
  int reads_ = 0;
};

// All tokens up to and including the end-of-input token, or the first error.
struct Scan {
  std::vector<JsonToken> tokens;
  base::Error err;
};

// Tokens read before an error stay in the result, so a test can check how far the scan came. The
// loop is bounded so that a scanner which keeps returning tokens fails the test instead of hanging
// it.
Scan ScanAll(ByteStream& in) {
  JsonScanner js(in);
  Scan out;
  for (int i = 0; i < 10000; ++i) {
    auto tok = js.NextToken();
    if (!tok) {
      out.err = tok.error();
      return out;
    }
    out.tokens.push_back(*tok);
    if (tok->t == T::kEOF) return out;
  }
  ADD_FAILURE() << "no end of input";
  return out;
}

Scan ScanAll(const std::string& text, size_t chunk = 512) {
  ChunkStream in(text, chunk);
  return ScanAll(in);
}

// The first token of text, which must scan without error.
JsonToken First(const std::string& text) {
  // EXPECT_FALSE does not stop the test, so a scan that failed before its first token goes on with
  // a default one. Its value is std::monostate, and a caller's std::get for another type then
  // throws.
  Scan s = ScanAll(text);
  EXPECT_FALSE(s.err) << s.err.Message();
  return s.tokens.empty() ? JsonToken{} : s.tokens[0];
}

std::string ErrorOf(const std::string& text, size_t chunk = 512) {
  Scan s = ScanAll(text, chunk);
  return s.err ? s.err.Message() : "<no error>";
}

TEST(JsonScannerTest, EmptyInputIsEndOfInputForever) {
  for (const char* text : {"", " \t\r\n  "}) {
    SCOPED_TRACE(text);
    ChunkStream in(text);
    JsonScanner js(in);
    for (int i = 0; i < 3; ++i) {
      auto tok = js.NextToken();
      ASSERT_TRUE(tok.has_value());
      EXPECT_EQ(tok->t, T::kEOF);
      EXPECT_EQ(tok->p, 0);
    }
  }
}

TEST(JsonScannerTest, PunctuationCarriesItsByteAndPosition) {
  Scan s = ScanAll(" {\t}[\n]:\r, ");
  ASSERT_FALSE(s.err);
  const std::vector<std::pair<T, int64_t>> want = {
      {T::kBeginObject, 1}, {T::kEndObject, 3}, {T::kBeginArray, 4}, {T::kEndArray, 6},
      {T::kColon, 7},       {T::kComma, 9},     {T::kEOF, 0}};
  ASSERT_EQ(s.tokens.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.tokens[i].t, want[i].first) << i;
    EXPECT_EQ(s.tokens[i].p, want[i].second) << i;
  }
  EXPECT_EQ(std::get<uint8_t>(s.tokens[0].v), '{');
  EXPECT_EQ(std::get<uint8_t>(s.tokens[5].v), ',');
}

TEST(JsonScannerTest, NumbersAreClassifiedByForm) {
  struct Case {
    const char* text;
    JsonTokenValue want;
  };
  // The pairs around 2147483647 and 9223372036854775807 pin the steps from int32_t to int64_t to
  // double. -0 is an integer and loses its sign. The int64_t minimum is written as a subtraction
  // because 9223372036854775808 does not fit a signed 64-bit literal.
  const Case cases[] = {
      {"0", int32_t{0}},
      {"-0", int32_t{0}},
      {"7", int32_t{7}},
      {"2147483647", int32_t{2147483647}},
      {"-2147483648", int32_t{-2147483647 - 1}},
      {"2147483648", int64_t{2147483648}},
      {"-2147483649", int64_t{-2147483649}},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"-9223372036854775808", int64_t{-9223372036854775807 - 1}},
      {"9223372036854775808", 9.223372036854776e18},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"25e-2", 0.25},
      {"-12.5e1", -125.0},
      {"0.1", 0.1},
      {"1e-400", 0.0},  // too small to hold: zero, not an error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Alone, and followed by each terminator.
    for (const char* tail : {"", ",", "]", "}", " ", "\t", "\r", "\n"}) {
      Scan s = ScanAll(std::string(c.text) + tail);
      ASSERT_FALSE(s.err) << s.err.Message();
      EXPECT_EQ(s.tokens[0].v, c.want);
      // index() counts the alternatives of JsonTokenValue: 0 is std::monostate, 1 uint8_t, 2
      // int32_t, 3 int64_t and 4 double. Reordering that variant breaks this mapping.
      EXPECT_EQ(s.tokens[0].t, c.want.index() == 2   ? T::kInt32
                               : c.want.index() == 3 ? T::kInt64
                                                     : T::kDouble);
      EXPECT_EQ(s.tokens[0].p, 0);
      // The terminator is not swallowed.
      if (tail[0] == ',' || tail[0] == ']' || tail[0] == '}') {
        // The scanner has to read one byte past the number to find its end. If that byte were not
        // given back, the next token here would be kEOF. The index is valid because an error-free
        // scan ends in a kEOF token after the number.
        EXPECT_NE(s.tokens[1].t, T::kEOF);
      }
    }
  }
  const double neg_zero = std::get<double>(First("-0.0").v);
  EXPECT_EQ(neg_zero, 0.0);
  EXPECT_TRUE(std::signbit(neg_zero));
}

TEST(JsonScannerTest, MalformedNumbersFail) {
  const char* invalid[] = {"01",    "-",   "-a",  "1.",   "1e",   "1e+",   "1..5",
                           "1.5.2", "12a", "12:", "1.e5", "0x10", "1e5.0", "--1"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    // Position names the number's first byte, not the byte that spoils it: 12a reports 0 although
    // the a is at 1.
    EXPECT_EQ(ErrorOf(text), "invalid JSON number. Position: 0");
  }
  EXPECT_EQ(ErrorOf("[1, 12a]"), "invalid JSON number. Position: 4");
  // Not a number start at all.
  EXPECT_EQ(ErrorOf("+1"), "invalid JSON input. Position: 0. Character: +");
  EXPECT_EQ(ErrorOf(" .5"), "invalid JSON input. Position: 1. Character: .");
  // Beyond the double range: the conversion's own error.
  EXPECT_EQ(ErrorOf("1e400"), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(ErrorOf("-" + std::string(400, '9')).substr(0, 28), "strconv.ParseFloat: parsing ");
}

TEST(JsonScannerTest, BytesThatStartNoToken) {
  EXPECT_EQ(ErrorOf("\f"), "invalid JSON input. Position: 0. Character: \f");
  EXPECT_EQ(ErrorOf("[\v]"), "invalid JSON input. Position: 1. Character: \v");
  // %c of a byte prints the character with that code point.
  EXPECT_EQ(ErrorOf("\xE9"), "invalid JSON input. Position: 0. Character: \xC3\xA9");
  EXPECT_EQ(ErrorOf("'a'"), "invalid JSON input. Position: 0. Character: '");
}

TEST(JsonScannerTest, Literals) {
  Scan s = ScanAll("true}");
  ASSERT_FALSE(s.err);
  ASSERT_EQ(s.tokens.size(), 3u);
  EXPECT_EQ(s.tokens[0].t, T::kBool);
  EXPECT_EQ(s.tokens[0].v, JsonTokenValue(true));
  EXPECT_EQ(s.tokens[1].t, T::kEndObject);
  EXPECT_EQ(s.tokens[1].p, 4);

  struct Case {
    const char* text;
    T t;
    JsonTokenValue v;
  };
  const Case ok[] = {
      {"true", T::kBool, true},    {"false", T::kBool, false}, {"null", T::kNull, {}},
      {"false]", T::kBool, false}, {"null,", T::kNull, {}},    {"true\n", T::kBool, true},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    JsonToken tok = First(c.text);
    EXPECT_EQ(tok.t, c.t);
    EXPECT_EQ(tok.v, c.v);
  }

  // A word cut short inside its first four letters: the stream's own end-of-input error.
  for (const char* text : {"tru", "f", "nu"}) {
    Scan cut = ScanAll(text);
    EXPECT_TRUE(base::Is(cut.err, ErrEOF)) << text;
  }
  // The message shows four bytes whatever the word: falsey gives fals, and nul, includes the
  // comma. A word that is right so far still fails when the next byte is no terminator, as in
  // trueX or true:.
  const std::pair<const char*, const char*> bad[] = {
      {"trueX", "invalid JSON literal. Position: 0, literal: true"},
      {"falsy", "invalid JSON literal. Position: 0, literal: fals"},
      {"falsey", "invalid JSON literal. Position: 0, literal: fals"},
      {"nul,", "invalid JSON literal. Position: 0, literal: nul,"},
      {"true:", "invalid JSON literal. Position: 0, literal: true"},
      {"[1,nil]", "invalid JSON literal. Position: 3, literal: nil]"},
      {"TRUE", "invalid JSON input. Position: 0. Character: T"},
  };
  for (const auto& [text, msg] : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf(text), msg);
  }
}

TEST(JsonScannerTest, StringsResolveEscapes) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u0041\u00E9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800x")", "\xEF\xBF\xBDx"},
      {R"("\uD800")", "\xEF\xBF\xBD"},
      {R"("\uDC00\uD800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\uDC00\uDC00")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\uD83D\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\uD83D\uZZZZ")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\uD800\n")", "\xEF\xBF\xBD\n"},
      {R"("\uD800\\")", "\xEF\xBF\xBD\\"},
      {R"("\uZZZZ")", "\xEF\xBF\xBD"},
      {R"("\u12G4")", "\xEF\xBF\xBD"},
      // Raw control characters and bytes that are not UTF-8 pass unchanged.
      {"\"a\tb\nc\"", "a\tb\nc"},
      {"\"\xFF\xC3\"", "\xFF\xC3"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    JsonToken tok = First(text);
    EXPECT_EQ(tok.t, T::kString);
    EXPECT_EQ(std::get<std::string>(tok.v), want);
  }
  JsonToken tok = First(R"(  "x")");
  EXPECT_EQ(tok.p, 2);  // the opening quote
}

TEST(JsonScannerTest, BrokenStrings) {
  const std::string kBadUnicode = "invalid unicode sequence in JSON string: ";
  const std::pair<const char*, std::string> cases[] = {
      {R"("abc)", "end of input in JSON string"},
      {R"("abc\)", "end of input in JSON string"},
      {R"("\uD800)", "end of input in JSON string"},
      {R"("\uD800\)", "end of input in JSON string"},
      {R"("\x")", "invalid escape sequence in JSON string '\\x'"},
      {R"("\U0041")", "invalid escape sequence in JSON string '\\U'"},
      {R"("\uD800\q")", "invalid escape sequence in JSON string '\\q'"},
      // Fewer than four bytes after \u: the four-byte buffer as read, zeros where reading failed.
      {R"("\u12)", kBadUnicode + std::string("12\0\0", 4)},
      {R"("\u)", kBadUnicode + std::string(4, '\0')},
      // The second unit of a pair reuses the buffer of the first.
      {R"("\uD83D\uDE)", kBadUnicode + std::string("DE\0D", 4)},
  };
  for (const auto& [text, msg] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf(text), msg);
  }
}

TEST(JsonScannerTest, TokensAcrossRefills) {
  const std::string doc =
      R"({"key": [1, -22, 3.5e1, true, false, null, "s\u00e9\uD83D\uDE00", 9223372036854775808]})";
  Scan whole = ScanAll(doc);
  ASSERT_FALSE(whole.err) << whole.err.Message();
  // A chunk of 1 puts a fill boundary between any two bytes, inside escapes, surrogate pairs,
  // words and digits, so text must survive a refill and the look-ahead byte must still be given
  // back. Positions are left out of the comparison because they restart with each fill.
  for (size_t chunk : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(chunk);
    Scan pieces = ScanAll(doc, chunk);
    ASSERT_FALSE(pieces.err) << pieces.err.Message();
    ASSERT_EQ(pieces.tokens.size(), whole.tokens.size());
    for (size_t i = 0; i < whole.tokens.size(); ++i) {
      EXPECT_EQ(pieces.tokens[i].t, whole.tokens[i].t) << i;
      EXPECT_EQ(pieces.tokens[i].v, whole.tokens[i].v) << i;
    }
  }
}

TEST(JsonScannerTest, PositionsCountFromTheCurrentFill) {
  // With 512-byte fills the token at input offset 600 lies 88 bytes into the second fill.
  Scan s = ScanAll(std::string(600, ' ') + "12");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.tokens[0].p, 88);
  EXPECT_EQ(ErrorOf(std::string(600, ' ') + "1x"), "invalid JSON number. Position: 88");
  // A source that delivers fewer bytes per read moves the origin accordingly.
  EXPECT_EQ(ErrorOf("[1, 2, x]", 4), "invalid JSON input. Position: 3. Character: x");
}

TEST(JsonScannerTest, StreamErrorsPassThroughAndStick) {
  const base::Error broken = base::New("connection reset");
  for (const char* text : {"", "[1, ", "\"abc", "\"\\u12", "12", "-", "tr"}) {
    SCOPED_TRACE(text);
    ChunkStream in(text, 512, broken);
    Scan s = ScanAll(in);
    if (std::string(text) == "[1, ") {
      EXPECT_EQ(s.tokens.size(), 3u);
    }
    if (std::string(text) == "\"\\u12") {
      // Running out inside the four hex digits is reported as a bad sequence, whatever the
      // stream's error was.
      EXPECT_EQ(s.err.Message(),
                "invalid unicode sequence in JSON string: " + std::string("12\0\0", 4));
    } else {
      EXPECT_EQ(s.err, broken);
    }
  }
  // After a whole word the failed look-ahead makes the word itself invalid.
  ChunkStream word("true", 512, broken);
  EXPECT_EQ(ScanAll(word).err.Message(), "invalid JSON literal. Position: 0, literal: true");
  ChunkStream in("[", 512, broken);
  JsonScanner js(in);
  ASSERT_TRUE(js.NextToken().has_value());
  EXPECT_EQ(js.NextToken().error(), broken);
  const int reads = in.reads();
  EXPECT_EQ(js.NextToken().error(), broken);
  EXPECT_EQ(in.reads(), reads);  // never asked again
}

TEST(JsonScannerTest, EmptyReadsDoNotSpin) {
  ChunkStream some("[1]");
  some.set_empty_reads(3);
  Scan s = ScanAll(some);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.tokens.size(), 4u);

  ChunkStream none("[1]");
  // Far more empty answers than kMaxEmptyReads, so the text is never reached and the scanner's own
  // limit has to end the loop.
  none.set_empty_reads(1 << 30);
  JsonScanner js(none);
  EXPECT_EQ(js.NextToken().error(), ErrNoProgress);
  EXPECT_EQ(none.reads(), JsonScanner::kMaxEmptyReads);
  EXPECT_EQ(js.NextToken().error(), ErrNoProgress);
  // Still 100 reads: the second call repeats the kept error without a read.
  EXPECT_EQ(none.reads(), JsonScanner::kMaxEmptyReads);
}

}  // namespace extjson_scanner_test
}  // namespace quarro::bson
