// Character tests and texts that the Extended JSON scanner, parser and fused converter share.
// Internal to quarro-driver/bson/; pure functions.

#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace quarro::bson::internal_text {

// JSON's insignificant whitespace.
inline bool IsWhitespace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The character whose code point is the byte's value, as UTF-8 (what %c prints for a byte).
inline std::string CharText(uint8_t c) {
  std::string out;
  base::AppendRune(out, c);
  return out;
}

}  // namespace quarro::bson::internal_text
