/*
 * Decodes percent escapes in one left-to-right pass shared by path and query decoding, which
 * differ only in how "+" is read. The first bad escape ends the pass with an EscapeError, and the
 * bytes decoded so far are dropped.
 */
#include "quarro-driver/driver/connstring/unescape.h"

#include "base/strconv.h"

namespace quarro::connstring {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space, bool redact) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // substr clips at the end of s, so a trailing "%4" is reported as just those two bytes.
        return base::Unexpected(base::MakeError<EscapeError>(std::string(s.substr(i, 3)), redact));
      }
      // "%4a" gives 4 * 16 + 10 = 74, "J". Output is not scanned again: "%2541" becomes "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string EscapeError::Message() const {
  if (redacted_) return "invalid URL escape";
  return "invalid URL escape " + base::Quote(fragment_);
}

base::Result<std::string> PathUnescape(std::string_view s, bool redact) {
  return Unescape(s, false, redact);
}

base::Result<std::string> QueryUnescape(std::string_view s, bool redact) {
  return Unescape(s, true, redact);
}

}  // namespace quarro::connstring
