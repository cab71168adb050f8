// The HTTP request the signer works on: method, URL parts, an optional host override, the header
// map (canonical names to lists of values), an optional body and a context. It is only a record;
// the AWS mechanism builds one and never sends it. One thread at a time.

#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "quarro-driver/internal/aws/body.h"

namespace quarro::aws {

struct URL {
  std::string Scheme{};    // empty for a request built without one
  std::string Opaque{};    // "//host/rest" for an opaque URL, else empty
  std::string Host{};      // host or host:port
  std::string Path{};      // already percent-escaped, as it travels
  std::string RawQuery{};  // without the "?"
};

// "content-type" -> "Content-Type": the first letter and every letter after a "-" upper case,
// the others lower case. A name with a byte outside the token characters is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string Method = "GET";
  aws::URL URL;
  std::string Host;  // the host override; empty: URL.Host
  std::map<std::string, std::vector<std::string>> Header;
  std::shared_ptr<Reader> Body;  // the payload, or null
  base::Context Ctx;             // the background context unless the caller gives one

  // Replaces the values of the header (its canonical name).
  void SetHeader(std::string_view name, std::string value);
  // The first value of the header, or empty.
  std::string GetHeader(std::string_view name) const;
};

}  // namespace quarro::aws
