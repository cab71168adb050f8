// base::URL: a reference in generic URI syntax (scheme ":" [ "//" authority ] path [ "?" query ]
// [ "#" fragment ]) split into its parts, with Parse to split a text and String to put the parts
// back together. A plain value type; copies may be read from any thread.
//
//   auto u = base::URL::Parse("https://bob@example.com:8443/a%20b?x=1#top");
//   u->Host;        // "example.com:8443"
//   u->Path;        // "/a%20b" (parts keep their percent-escapes)
//   u->String();    // the same text again
//
// The parts are kept exactly as written (still percent-escaped), so String() needs no escaping
// rules and Parse(u.String()) gives back a URL equal to u for every u that Parse returned.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reflect/type.h"

namespace base {

struct URL {
  std::string Scheme{};     // without the ':'; letters kept as written
  std::string Opaque{};     // what follows "scheme:" when it does not start with '/'
  std::string User{};       // the userinfo before '@', "name" or "name:password"
  std::string Host{};       // host, or host ":" port; an IPv6 literal keeps its brackets
  std::string Path{};       // percent-escaped
  std::string RawQuery{};   // after '?', without it
  std::string Fragment{};   // after '#', without it
  bool ForceQuery = false;  // the text ended its path with a '?' and an empty query

  // Splits text. Errors read `parse "<text>": <reason>`, the reason one of "missing protocol
  // scheme", "first path segment in URL cannot contain colon", `invalid URL escape "%zz"`,
  // "invalid control character in URL", `invalid port ":x" after host`,
  // `invalid character " " in host name`, "missing ']' in host".
  [[nodiscard]] static Result<URL> Parse(std::string_view text);

  // The text form: scheme ":" then the opaque part, or "//" userinfo "@" host when there is a
  // user or host (or when the path itself starts with "//"), then the path, "?" query and
  // "#" fragment when present. A relative path whose first segment holds a ':' is written with
  // "./" in front so that it does not read as a scheme.
  std::string String() const;

  friend bool operator==(const URL&, const URL&) = default;
};

TANDRY_DESCRIBED(URL);

}  // namespace base
