// The scheme test of connection strings: a text that starts with "quarrodb://" or
// "quarrodb+srv://" is parsed as a generic URL. Pure functions; call from any thread.

#pragma once

#include <string_view>

#include "base/error.h"
#include "base/url/url.h"

namespace quarrogo::quarroext {

inline const base::Error ErrNotQuarroURLScheme =
    base::New("connection string does not have a quarrodb scheme");

// The parsed URL; ErrNotQuarroURLScheme for any other scheme, else the URL parser's error.
[[nodiscard]] base::Result<base::URL> ParseConnStringURL(std::string_view conn_string);

}  // namespace quarrogo::quarroext
