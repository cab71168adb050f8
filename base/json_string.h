// The one JSON string writer of the system: the event logger, the Extended JSON writer, the BSON
// document texts and the raw-BSON debug texts all quote strings through it, each with its own
// choice of the optional escapes below.
//
// Always escaped: the double quote and the backslash (\" and \\), the control characters below
// 0x20 (\b \t \n \f \r, the rest as \u00XX with lower-case hex digits), and every byte that does
// not start a valid UTF-8 sequence, which becomes \ufffd. Valid multi-byte characters are copied
// as they are unless an option below names them. Runs of bytes that need no change are copied in
// one piece. All functions are pure and may be called from any thread.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct JSONEscapes {
  // <, > and & as \u003c, \u003e and \u0026, so that the text is safe inside HTML.
  bool html = false;
  // U+2028 and U+2029 as \u2028 and \u2029, so that the text is safe inside script sources.
  bool line_separators = false;
  // DEL (0x7F) as \u007f.
  bool del = false;
};

// Appends s to dst as a quoted JSON string.
void AppendJSONString(std::string& dst, std::string_view s, JSONEscapes escapes = {});
void AppendJSONString(std::vector<uint8_t>& dst, std::string_view s, JSONEscapes escapes = {});

}  // namespace base
