// Masking of names for analytics events: only the outer characters of a name are kept, so the
// telemetry of index names and index specifications shows their shape without their contents.
// Pure function; call from any thread.

#pragma once

#include <string>
#include <string_view>

namespace quarrogo::qstrings {

// text with every character but the first and the last replaced by one "*", so the result has as
// many characters as text: "a" and "ab" come back unchanged, "abc" gives "a*c", the empty text
// stays empty. Characters are UTF-8; a byte that does not start a valid character counts as one
// character and is written as U+FFFD where it is kept. A multi-byte last character is kept like a
// single-byte one.
std::string Redact(std::string_view text);

}  // namespace quarrogo::qstrings
