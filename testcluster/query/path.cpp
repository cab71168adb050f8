/*
 * Cuts dotted paths into views in one left-to-right scan and decides whether a component is an
 * array index.
 */
#include "testcluster/query/path.h"

#include <charconv>

namespace testcluster {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ParseArrayIndex(std::string_view component, size_t* out) {
  if (component.empty() || (component.size() > 1 && component[0] == '0')) return false;
  auto [p, ec] = std::from_chars(component.data(), component.data() + component.size(), *out);
  // from_chars stops at the first non-digit, so without the end check "1x" would read as 1;
  // overflow shows in ec.
  return ec == std::errc() && p == component.data() + component.size();
}

}  // namespace testcluster
