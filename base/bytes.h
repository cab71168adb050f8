// Byte-level helpers the standard library lacks: hexadecimal and base64 text, UTF-8 validation,
// decoding and encoding, fixed-width little/big-endian integer loads and stores, and whether one
// view lies within another.
// All functions are pure and may be called from any thread.

#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Returned by HexDecode for input of odd length (after every pair of digits was valid).
inline const Error& ErrHexLength = Sentinel(New("encoding/hex: odd length hex string"));

// Lower-case hexadecimal text of the bytes, two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);

// Decodes hexadecimal text (either case). Errors: "encoding/hex: invalid byte: U+0067 'g'" for a
// byte that is no hex digit (reported before a length fault), ErrHexLength for odd input.
[[nodiscard]] Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// The standard base64 alphabet (A-Z a-z 0-9 + /) with '=' padding to a multiple of four.
std::string Base64Encode(std::span<const uint8_t> bytes);

// Decodes standard, padded base64. Strict: padding is required, the unused low bits of the last
// quantum must be zero, and no line breaks or other bytes are skipped. Errors read
// "illegal base64 data at input byte N" with N the offset where the fault was found.
[[nodiscard]] Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// True when text is well-formed UTF-8: shortest encodings only, no surrogate halves (U+D800 to
// U+DFFF), nothing above U+10FFFF.
bool ValidUTF8(std::string_view text);

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct RuneResult {
  char32_t rune;
  int size;
};

// Decodes the first rune of text. Invalid or truncated encodings give {U+FFFD, 1}; empty text gives
// {U+FFFD, 0}. A literal U+FFFD in the text decodes as {U+FFFD, 3}.
RuneResult DecodeRune(std::string_view text);

// Decodes the last rune of text, with the same conventions as DecodeRune.
RuneResult DecodeLastRune(std::string_view text);

// Number of bytes AppendRune writes for r: 1 to 4, or -1 for a surrogate or a value past U+10FFFF.
int RuneLen(char32_t r);

// True for a rune AppendRune encodes as itself (not a surrogate, not above U+10FFFF).
bool ValidRune(char32_t r);

// Appends the UTF-8 encoding of r to out; invalid runes append U+FFFD (EF BF BD).
void AppendRune(std::string& out, char32_t r);

// True when inner lies within outer (an empty inner anywhere counts): a view into a buffer can
// then be kept by taking the buffer instead of copying the view out of it.
inline bool Within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  if (inner.empty()) return true;
  const std::less_equal<const uint8_t*> le;
  return le(outer.data(), inner.data()) &&
         le(inner.data() + inner.size(), outer.data() + outer.size());
}

// Fixed-width integer loads and stores. REQUIRES: p points at (at least) the value's width in
// bytes.
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) {
  return (static_cast<uint64_t>(LoadBE32(p)) << 32) | static_cast<uint64_t>(LoadBE32(p + 4));
}

inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}

}  // namespace base
