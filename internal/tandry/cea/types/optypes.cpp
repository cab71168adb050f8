/*
 * Renders a set of operation types as bracketed text, such as [create drop], or [] when empty.
 */
#include "internal/tandry/cea/types/optypes.h"

namespace tandry::cea::types {

std::string OpTypeSetString(const OpTypeSet& set) {
  std::string out = "[";
  for (const std::string& t : set) {
    if (out.size() > 1) out.push_back(' ');
    out.append(t);
  }
  out.push_back(']');
  return out;
}

}  // namespace tandry::cea::types
