/*
 * Walks the input once, remembering where the current run of unchanged bytes began, and writes
 * that run out whenever an escape must follow it. Bytes below 0x80 are settled by one of four
 * tables built at compile time, the others by DecodeRune. Both public overloads share one
 * template, which appends after whatever dst already holds; the AppendRaw overloads absorb the
 * difference between the two output types.
 */
#include "base/json_string.h"

#include <array>

#include "base/bytes.h"
#include "base/hex_internal.h"

namespace base {
namespace {

// Which bytes below 0x80 are copied unchanged, one table per choice of the html and del escapes
// (index html * 2 + del).
using SafeTable = std::array<bool, 128>;

constexpr SafeTable MakeSafeTable(bool html, bool del) {
  // Entries below 0x20 stay false from this initialiser, so control characters always take the
  // escape path.
  SafeTable t{};
  for (int c = 0x20; c < 0x80; ++c) {
    bool safe = c != '"' && c != '\\';
    if (html && (c == '<' || c == '>' || c == '&')) safe = false;
    if (del && c == 0x7F) safe = false;
    t[static_cast<size_t>(c)] = safe;
  }
  return t;
}

constexpr std::array<SafeTable, 4> kSafeTables = {
    MakeSafeTable(false, false), MakeSafeTable(false, true), MakeSafeTable(true, false),
    MakeSafeTable(true, true)};

void AppendRaw(std::string& dst, const char* p, size_t n) { dst.append(p, n); }
void AppendRaw(std::vector<uint8_t>& dst, const char* p, size_t n) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  dst.insert(dst.end(), b, b + n);
}

template <class Out>
void AppendLiteral(Out& dst, std::string_view lit) {
  AppendRaw(dst, lit.data(), lit.size());
}

template <class Out>
void AppendQuoted(Out& dst, std::string_view s, JSONEscapes escapes) {
  const SafeTable& safe = kSafeTables[(escapes.html ? 2 : 0) + (escapes.del ? 1 : 0)];
  dst.push_back('"');
  const char* data = s.data();
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      // Writes the pending run [start, i) before the escape. For a"b that is a; start then moves
      // to 2, and b goes out after the loop.
      AppendRaw(dst, data + start, i - start);
      switch (b) {
        case '"':
          AppendLiteral(dst, "\\\"");
          break;
        case '\\':
          AppendLiteral(dst, "\\\\");
          break;
        case '\b':
          AppendLiteral(dst, "\\b");
          break;
        case '\t':
          AppendLiteral(dst, "\\t");
          break;
        case '\n':
          AppendLiteral(dst, "\\n");
          break;
        case '\f':
          AppendLiteral(dst, "\\f");
          break;
        case '\r':
          AppendLiteral(dst, "\\r");
          break;
        default: {
          using hex_internal::kHexDigits;
          const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
          AppendRaw(dst, esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    const RuneResult r = DecodeRune(s.substr(i));
    if (r.size <= 1) {  // a byte that starts no valid character
      AppendRaw(dst, data + start, i - start);
      AppendLiteral(dst, "\\ufffd");
      start = ++i;
      continue;
    }
    if (escapes.line_separators && (r.rune == U'\u2028' || r.rune == U'\u2029')) {
      AppendRaw(dst, data + start, i - start);
      AppendLiteral(dst, r.rune == U'\u2028' ? "\\u2028" : "\\u2029");
      i += static_cast<size_t>(r.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(r.size);
  }
  AppendRaw(dst, data + start, i - start);
  dst.push_back('"');
}

}  // namespace

void AppendJSONString(std::string& dst, std::string_view s, JSONEscapes escapes) {
  AppendQuoted(dst, s, escapes);
}

void AppendJSONString(std::vector<uint8_t>& dst, std::string_view s, JSONEscapes escapes) {
  AppendQuoted(dst, s, escapes);
}

}  // namespace base
