// Redact: the text form of a connection string that is safe to log. It follows the parser's own
// cuts (user information, hosts, options after the first "?" behind the hosts) so that whatever
// the parser would take as a secret is hidden, for well-formed and malformed strings alike. The
// secret ranges are marked on the text first and then replaced; overlapping ones become one mask.

#include <algorithm>
#include <vector>

#include "quarro-driver/driver/connstring/apply_option.h"
#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-driver/driver/connstring/secrets.h"
#include "quarro-driver/driver/connstring/unescape.h"

namespace quarro::connstring {
namespace {

using internal_connstring::kMask;

// A range [begin, end) of the text after the scheme that is printed as the mask.
struct Mark {
  size_t begin = 0;
  size_t end = 0;
};

// Where the user information ends: at the first "@", moved on over every further "@" that comes
// before a "/" or "?" (the parser refuses such an "@" as part of the user information, so a
// password holding one is still the password). npos when there is no "@".
size_t UserInfoEnd(std::string_view rest) {
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return at;
  for (size_t next = rest.find_first_of("/?@", at + 1);
       next != std::string_view::npos && rest[next] == '@';
       next = rest.find_first_of("/?@", at + 1)) {
    at = next;
  }
  return at;
}

// Marks the value of every secret option in the pairs of rest[from, end).
void MarkSecretOptions(std::string_view rest, size_t from, std::vector<Mark>& marks) {
  size_t start = from;
  while (start <= rest.size()) {
    const size_t sep = rest.find_first_of(";&", start);
    const size_t end = sep == std::string_view::npos ? rest.size() : sep;
    const std::string_view pair = rest.substr(start, end - start);
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      const std::string_view raw_key = pair.substr(0, eq);
      auto key = QueryUnescape(raw_key);
      if (internal_connstring::IsSecretOption(internal_connstring::ToLower(key ? *key : raw_key))) {
        marks.push_back({start + eq + 1, end});
      }
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
}

// Marks what follows the user information from `from` on: port texts of the hosts that are not
// numbers, and secret option values.
void MarkAfterUserInfo(std::string_view rest, size_t from, std::vector<Mark>& marks) {
  size_t hosts_end = rest.find_first_of("/?", from);
  if (hosts_end == std::string_view::npos) hosts_end = rest.size();
  for (size_t start = from; start <= hosts_end;) {
    size_t comma = rest.find(',', start);
    if (comma == std::string_view::npos || comma > hosts_end) comma = hosts_end;
    if (auto port = internal_connstring::HiddenPortStart(rest.substr(start, comma - start))) {
      marks.push_back({start + *port, comma});
    }
    start = comma + 1;
  }
  if (const size_t q = rest.find('?', hosts_end); q != std::string_view::npos) {
    MarkSecretOptions(rest, q + 1, marks);
  }
}

}  // namespace

std::string Redact(std::string_view text) {
  size_t pos = 0;
  if (const size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    pos = scheme_end + 3;
  }
  const std::string_view rest = text.substr(pos);

  std::vector<Mark> marks;
  if (const size_t at = UserInfoEnd(rest); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) marks.push_back({colon + 1, at});
    MarkAfterUserInfo(rest, at + 1, marks);
    // A "?" in the user name means the "@" was most likely an unescaped one in an option value,
    // which makes the parser take hosts and options for user information. Either reading may
    // hold a secret, so everything after that "?" is hidden: the result then has no "@" and
    // reads the same when it is redacted again.
    if (const size_t q = userinfo.substr(0, colon).find('?'); q != std::string_view::npos) {
      marks.push_back({q + 1, rest.size()});
    }
  } else {
    MarkAfterUserInfo(rest, 0, marks);
  }

  std::sort(marks.begin(), marks.end(),
            [](const Mark& a, const Mark& b) { return a.begin < b.begin; });
  std::string out(text.substr(0, pos));
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < marks.size();) {
    Mark m = marks[i++];
    while (i < marks.size() && (marks[i].begin < m.end || marks[i].begin == m.begin)) {
      m.end = std::max(m.end, marks[i++].end);
    }
    out.append(rest.substr(copied, m.begin - copied));
    out.append(kMask);
    copied = m.end;
  }
  out.append(rest.substr(copied));
  return out;
}

}  // namespace quarro::connstring
