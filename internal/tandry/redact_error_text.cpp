#include "internal/tandry/redact_error_text.h"

#include <algorithm>

#include "internal/tandry/redact_conn_string.h"
#include "quarro-go/quarroext/redact.h"

namespace tandry {
namespace {

constexpr std::string_view kScheme = "quarrodb://";
constexpr std::string_view kSrvScheme = "quarrodb+srv://";

std::string RedactOne(std::string_view token) {
  const std::string_view scheme = token.starts_with(kSrvScheme) ? kSrvScheme : kScheme;
  const std::string hosts = RedactConnString(token);
  if (hosts == kUnparsableConnString) return std::string(scheme) + std::string(hosts);
  // The host list stands right after the scheme or right after an "@".
  size_t pos = token.find(hosts, scheme.size());
  while (pos != std::string_view::npos && pos != scheme.size() && token[pos - 1] != '@') {
    pos = token.find(hosts, pos + 1);
  }
  if (pos == std::string_view::npos)
    return std::string(scheme) + std::string(kUnparsableConnString);
  const std::string_view rest = token.substr(pos + hosts.size());
  const std::string without_user = std::string(scheme) + hosts + std::string(rest);
  std::string redacted = quarrogo::quarroext::RedactPasswordsInURI(without_user);
  if (redacted.find("<unparsable") == std::string::npos) return redacted;
  return std::string(scheme) + hosts + std::string(rest.substr(0, rest.find('?')));
}

}  // namespace

std::string RedactConnectionStringsInText(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t a = text.find(kScheme, i);
    const size_t b = text.find(kSrvScheme, i);
    const size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    // One with a password runs to its password's end, whatever the password holds.
    const size_t end = quarrogo::quarroext::ConnStringEndInText(text, at);
    out += RedactOne(text.substr(at, end - at));
    i = end;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace tandry
