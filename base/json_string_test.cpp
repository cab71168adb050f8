/*
 * Compares the exact quoted text under three sets of escape options. A table of inputs runs
 * through Quote for string output, and a second test calls the byte vector overload directly. Both
 * start from a non-empty buffer, so a writer that replaced its output instead of appending would
 * fail.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace json_string_test {

constexpr JSONEscapes kPlain{};
constexpr JSONEscapes kHTML{.html = true, .line_separators = true};
constexpr JSONEscapes kLog{.del = true};

std::string Quote(std::string_view s, JSONEscapes escapes) {
  std::string out = "prefix:";
  AppendJSONString(out, s, escapes);
  // Drops the 7 characters of "prefix:".
  return out.substr(7);
}

TEST(JSONString, EscapesWhatEachCallerAsksFor) {
  struct Case {
    std::string_view in;
    JSONEscapes escapes;
    std::string_view want;
  };
  const Case cases[] = {
      {"", kPlain, R"("")"},
      {"plain text", kPlain, R"("plain text")"},
      {"a\"b\\c", kPlain, R"("a\"b\\c")"},
      {"\b\t\n\f\r", kPlain, R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), kPlain, R"("\u0000\u0001\u001f")"},
      {"<a&b>", kPlain, R"("<a&b>")"},
      {"<a&b>", kHTML, R"("\u003ca\u0026b\u003e")"},
      {"\x7f", kPlain, "\"\x7f\""},
      {"\x7f", kLog, R"("\u007f")"},
      {"x\u2028y\u2029", kPlain, "\"x\u2028y\u2029\""},
      {"x\u2028y\u2029", kHTML, R"("x\u2028y\u2029")"},
      // Valid multi-byte characters stay; a byte that starts no character becomes U+FFFD, and so
      // does each byte of a truncated sequence.
      {"é😀", kHTML, "\"é😀\""},
      {"a\xff"
       "b",
       kPlain, R"("a\ufffdb")"},
      {"\xe2\x82", kLog, R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", kPlain, "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in, c.escapes), c.want) << "input: " << c.in;
  }
}

TEST(JSONString, ByteBuffersGetTheSameText) {
  std::vector<uint8_t> out = {'[', ' '};
  AppendJSONString(out, "<\n\xc3", kHTML);
  EXPECT_EQ(std::string(out.begin(), out.end()), R"([ "\u003c\n\ufffd")");
}

}  // namespace json_string_test
}  // namespace base
