// RedactConnString: the host list of a connection string, the only part of it that the
// coordinator shows in its restart, start, progress and telemetry texts and stores to compare at a
// restart. Pure function; call from any thread.

#pragma once

#include <string>
#include <string_view>

namespace tandry {

// Given when the host list cannot be told apart from a password or an option value.
inline constexpr std::string_view kUnparsableConnString = "<unparsable connection string>";

// The host list: the text after the scheme, after the last "@" and before the first "/" or "?"
// ("quarrodb://u:p@h1:1,h2:2/db?x=1" gives "h1:1,h2:2"; a seed-list string gives its seed name;
// a text with neither gives itself). Never returns a password or an option value: when the text
// cannot be split that way safely (an "@" inside an option value, an unescaped "/" or "?" in the
// password), the host list is read as the connection-string parser reads it, at the first "@",
// or, when that is not a clean host list either, kUnparsableConnString. Only a password that
// itself holds a raw "@" followed by "/?" can still be misread, as the parser misreads it.
std::string RedactConnString(std::string_view conn_string);

}  // namespace tandry
