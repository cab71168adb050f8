// Percent-decoding of the parts of a connection string. Path decoding turns "%XX" into that byte
// and keeps everything else ("+" included); query decoding also turns "+" into a blank. Pure
// functions; callable from any thread.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarro::connstring {

// A "%" not followed by two hexadecimal digits: `invalid URL escape "%zz"`, quoting the "%" and at
// most two bytes after it. A redacted error (made for secret texts) omits the quoted fragment.
class EscapeError final : public base::ErrorImpl {
 public:
  EscapeError(std::string fragment, bool redacted)
      : fragment_(std::move(fragment)), redacted_(redacted) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::connstring::EscapeError"; }

 private:
  std::string fragment_;
  bool redacted_;
};

// REQUIRES: nothing; `redact` hides the offending fragment in the error of a secret text.
[[nodiscard]] base::Result<std::string> PathUnescape(std::string_view s, bool redact = false);
[[nodiscard]] base::Result<std::string> QueryUnescape(std::string_view s, bool redact = false);

}  // namespace quarro::connstring
