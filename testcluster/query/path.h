// Dotted field paths ("a.b.0.c") as queries and updates walk them: splitting into components
// and reading a component as an array index. Pure functions; safe from any thread.

#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace testcluster {

// The components of path split at every '.', empty ones kept ("a..b" has three). The views
// point into path and live as long as its characters do.
std::vector<std::string_view> SplitPath(std::string_view path);

// Reads a path component as an array index: plain decimal digits without a leading zero ("0"
// itself is fine). False, leaving *out unspecified, for anything else.
bool ParseArrayIndex(std::string_view component, size_t* out);

}  // namespace testcluster
