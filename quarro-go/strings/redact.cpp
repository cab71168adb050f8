/*
 * Masks a text in one pass over its decoded characters, copying the outer two and starring the
 * rest.
 */
#include "quarro-go/strings/redact.h"

#include "base/bytes.h"

namespace quarrogo::qstrings {

std::string Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  bool first = true;
  while (offset < text.size()) {
    const base::RuneResult r = base::DecodeRune(text.substr(offset));
    // For "abc" at offset 2, 2 + 1 reaches the size 3, so "c" is kept.
    const bool last = offset + static_cast<std::size_t>(r.size) >= text.size();
    if (first || last) {
      base::AppendRune(out, r.rune);
    } else {
      out.push_back('*');
    }
    first = false;
    offset += static_cast<std::size_t>(r.size);
  }
  return out;
}

}  // namespace quarrogo::qstrings
