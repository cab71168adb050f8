// Redact: the text form of a connection string that is safe to log. It follows the parser's own
// cuts (user information to the first "@", options after the first "?" behind the hosts) so that
// whatever the parser would take as a secret is hidden, for well-formed and malformed strings alike.

#include "quarro-driver/driver/connstring/apply_option.h"
#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-driver/driver/connstring/unescape.h"

namespace quarro::connstring {
namespace {

constexpr std::string_view kMask = "xxxxx";

}  // namespace

std::string Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  if (const size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    pos = scheme_end + 3;
  }
  out.append(text.substr(0, pos));
  std::string_view rest = text.substr(pos);

  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const size_t colon = userinfo.find(':');
    out.append(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      out += ':';
      out.append(kMask);
    }
    out += '@';
    rest = rest.substr(at + 1);
  }

  const size_t q = rest.find('?');
  out.append(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = rest.substr(q + 1);
  // Keep every separator and every pair; replace only the values of secret options.
  size_t start = 0;
  while (start <= query.size()) {
    const size_t sep = query.find_first_of(";&", start);
    const size_t end = sep == std::string_view::npos ? query.size() : sep;
    const std::string_view pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    bool secret = false;
    if (eq != std::string_view::npos) {
      auto key = QueryUnescape(pair.substr(0, eq));
      const std::string lower = internal_connstring::ToLower(key ? *key : pair.substr(0, eq));
      secret = internal_connstring::IsSecretOption(lower);
    }
    if (secret) {
      out.append(pair.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (sep == std::string_view::npos) break;
    out += query[sep];
    start = sep + 1;
  }
  return out;
}

}  // namespace quarro::connstring
