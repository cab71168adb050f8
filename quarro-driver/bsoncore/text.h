// The text forms of raw BSON shown to people (log lines, error messages, command monitoring):
// canonical Extended JSON written straight from the bytes, optionally cut at a byte limit, and a
// structural debug form. The StringN/String/DebugString members of Value, Element, Document and
// Array (text.cpp) render through this file's helpers. Pure functions; call from any thread.
//
// The canonical text wraps every typed value the canonical way ({"$numberInt":"1"}), separates a
// key from its value with a colon and one space, elements with a bare comma, and writes keys
// without escaping:
//
//   {"a": {"$numberInt":"1"},"b": true}
//
// A limit n < 0 means none; n = 0 gives the empty text, truncated; n > 0 bounds the text to at most
// n bytes, never cutting inside a UTF-8 character (a character that ends exactly at the limit is
// dropped as well). Malformed input gives the empty text, not truncated.
//
// Nested documents are walked with an explicit stack, not by recursion, so the depth of the input
// never costs thread stack. Nesting deeper than kMaxTextDepth documents, arrays and code scopes
// counts as malformed all the same: the whole text is then empty (the debug text "<malformed>").

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarro::bsoncore {

// The deepest nesting of documents, arrays and code scopes the text forms render; the outermost
// document is level 1. Stored documents nest at most 100 levels; commands and replies wrap them in
// a few more.
inline constexpr int kMaxTextDepth = 200;

// A text cut at a limit, and whether the limit ended the rendering early.
struct TruncatedText {
  std::string text;
  bool truncated = false;

  friend bool operator==(const TruncatedText&, const TruncatedText&) = default;
};

// The text in double quotes, safe to embed in HTML: bytes 0x00-0x1F, ", &, <, > and \ are escaped
// (\b \t \n \f \r \" \\, the rest as \u00XX in lower-case hex), bytes that do not start a valid
// UTF-8 character become \ufffd one byte at a time, U+2028 and U+2029 become \u2028 and \u2029;
// everything else, DEL included, is copied.
std::string EscapeString(std::string_view text);
void AppendEscapedString(std::string& out, std::string_view text);

// The shortest text that reads back as exactly f: plain notation for decimal exponents -4 to 5
// ("123456.0", "0.0001", "-0.0"), otherwise E notation with a signed exponent of at least two
// digits ("1E+06", "1.234567E+06", "1E-05"); ".0" is appended to a plain integer. "Infinity",
// "-Infinity", "NaN".
std::string FormatDouble(double f);
// Regular-expression options with their code points in ascending order (an invalid UTF-8 byte
// counts as U+FFFD), as every text form writes them.
std::string SortedOptions(std::string_view options);

// FormatDouble's text written into out, which must hold kMaxDoubleTextLength bytes; returns the
// text's length. Builds no string, for writers that append the text to their own buffer.
inline constexpr std::size_t kMaxDoubleTextLength = 32;
std::size_t FormatDoubleInto(char* out, double f);

}  // namespace quarro::bsoncore
