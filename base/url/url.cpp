#include "base/url/url.h"

#include <fmt/format.h>

#include "base/reflect/describe.h"
#include "base/strconv.h"

namespace base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<URL> Run() {
    for (char c : text_) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return Fail("invalid control character in URL");
      }
    }
    URL u;
    std::string_view rest = text_;
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      u.Fragment = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
      if (Error err = CheckEscapes(u.Fragment)) return Unexpected(err);
    }

    auto scheme = SplitScheme(rest);
    if (!scheme) return Unexpected(scheme.error());
    u.Scheme = std::string(*scheme);

    // A lone '?' at the very end is kept as a wish for an empty query; otherwise the first '?'
    // starts the query.
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      u.ForceQuery = true;
      rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
      u.RawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
      if (!u.Scheme.empty()) {
        // "mailto:bob@example.com": no hierarchy, the rest is taken as it is.
        u.Opaque = std::string(rest);
        return u;
      }
      // Without a scheme, "a:b" would read back as scheme "a"; refuse it as the path's start.
      std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        return Fail("first path segment in URL cannot contain colon");
      }
    }

    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      size_t end = rest.find('/');
      std::string_view authority = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.User = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
        if (Error err = CheckEscapes(u.User)) return Unexpected(err);
      }
      if (Error err = CheckHost(authority)) return Unexpected(err);
      u.Host = std::string(authority);
    }
    if (Error err = CheckEscapes(rest)) return Unexpected(err);
    u.Path = std::string(rest);
    return u;
  }

 private:
  Error FailErr(std::string_view reason) const {
    return New(fmt::format("parse {}: {}", Quote(text_), reason));
  }
  std::unexpected<Error> Fail(std::string_view reason) const { return Unexpected(FailErr(reason)); }

  // The scheme before the first ':' when the text starts with one (a letter, then letters,
  // digits, '+', '-' or '.'); removed from rest with its ':'. Empty when there is none.
  Result<std::string_view> SplitScheme(std::string_view& rest) const {
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (IsAlpha(c)) continue;
      if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
        if (i == 0) return std::string_view();
        continue;
      }
      if (c == ':') {
        if (i == 0) return Fail("missing protocol scheme");
        std::string_view scheme = rest.substr(0, i);
        rest.remove_prefix(i + 1);
        return scheme;
      }
      return std::string_view();
    }
    return std::string_view();
  }

  // Every '%' is followed by two hexadecimal digits.
  Error CheckEscapes(std::string_view s) const {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') continue;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return FailErr(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      i += 2;
    }
    return nullptr;
  }

  // host, host ":" port, "[" IPv6 "]", "[" IPv6 "]:" port; the port is decimal digits or empty.
  Error CheckHost(std::string_view host) const {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return FailErr("missing ']' in host");
      name = host.substr(0, close + 1);
      port = host.substr(close + 1);
      if (!port.empty() && port[0] != ':') {
        return FailErr(fmt::format("invalid port {} after host", Quote(port)));
      }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon);
    }
    for (size_t i = 1; i < port.size(); ++i) {
      if (!IsDigit(port[i])) {
        return FailErr(fmt::format("invalid port {} after host", Quote(port)));
      }
    }
    for (char c : name) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}') {
        return FailErr(
            fmt::format("invalid character {} in host name", Quote(std::string_view(&c, 1))));
      }
    }
    return CheckEscapes(name);
  }

  std::string_view text_;
};

}  // namespace

Result<URL> URL::Parse(std::string_view text) { return Parser(text).Run(); }

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    const bool has_authority = !Host.empty() || !User.empty();
    // A path that starts with "//" would read back as an authority unless one (empty) is written.
    if (((!Scheme.empty() || has_authority) && (has_authority || !Path.empty())) ||
        Path.starts_with("//")) {
      out += "//";
      if (!User.empty()) {
        out += User;
        out += '@';
      }
      out += Host;
      if (!Path.empty() && Path[0] != '/') out += '/';
    } else if (Scheme.empty()) {
      std::string_view segment = std::string_view(Path).substr(0, Path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += Fragment;
  }
  return out;
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_RECORD(URL, "url.URL", TANDRY_FIELD(Scheme, ""), TANDRY_FIELD(Opaque, ""),
                     TANDRY_FIELD(User, ""), TANDRY_FIELD(Host, ""), TANDRY_FIELD(Path, ""),
                     TANDRY_FIELD(RawQuery, ""), TANDRY_FIELD(Fragment, ""),
                     TANDRY_FIELD(ForceQuery, ""))

}  // namespace base
