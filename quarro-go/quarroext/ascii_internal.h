// The ASCII case-insensitive comparison that the connection-string redaction and the reply field
// reads share. Internal to quarro-go/quarroext/; pure function.

#pragma once

#include <cstddef>
#include <string_view>

namespace quarrogo::quarroext::internal_ascii {

// Equal under ASCII case folding; bytes outside A-Z compare exactly.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quarrogo::quarroext::internal_ascii
