#include "quarro-go/quarroext/redact.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "quarro-go/quarroext/ascii_internal.h"
#include "quarro-go/quarroext/connstring.h"

namespace quarrogo::quarroext {
namespace {

constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kEscapedRedacted = "%3CREDACTED%3E";
constexpr std::string_view kSessionToken = "AWS_SESSION_TOKEN";

// The first position at or after `from` where `needle` occurs in `text` without regard to ASCII
// case, or npos.
size_t FindFold(std::string_view text, std::string_view needle, size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (internal_ascii::EqualFold(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// An element of the mechanism properties that holds the session token: its key, then a colon
// written as it is or percent-encoded. The key is matched without regard to case, as the client
// reads it.
bool IsSessionTokenElement(std::string_view element) {
  if (element.size() < kSessionToken.size() ||
      !internal_ascii::EqualFold(element.substr(0, kSessionToken.size()), kSessionToken)) {
    return false;
  }
  const std::string_view rest = element.substr(kSessionToken.size());
  return rest.starts_with(':') || internal_ascii::EqualFold(rest.substr(0, 3), "%3A");
}

std::string RedactQueryValue(std::string_view option, std::string_view value) {
  if (!internal_ascii::EqualFold(option, "authMechanismProperties")) return std::string(kRedacted);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    const std::string_view element = value.substr(start, comma - start);
    if (start != 0) out += ',';
    if (IsSessionTokenElement(element)) {
      out += kSessionToken;
      out += ':';
      out += kRedacted;
    } else {
      out += element;
    }
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Every occurrence of `option` in the query part (after the first "?") keeps its name and the one
// character after it; the value, up to the next "&" or ";", is replaced by its redacted form.
void RedactQueryOption(std::string& uri, std::string_view option) {
  const size_t query = uri.find('?');
  if (query == std::string::npos) return;
  size_t from = query + 1;
  while (true) {
    const size_t at = FindFold(uri, option, from);
    if (at == std::string::npos) return;
    const size_t value_start = std::min(uri.size(), at + option.size() + 1);
    size_t value_end = uri.find_first_of("&;", value_start);
    if (value_end == std::string::npos) value_end = uri.size();
    const std::string redacted =
        RedactQueryValue(std::string_view(uri).substr(at, option.size()),
                         std::string_view(uri).substr(value_start, value_end - value_start));
    uri.replace(value_start, value_end - value_start, redacted);
    from = value_start + redacted.size();
  }
}

}  // namespace

std::string RedactPasswordsInURI(std::string_view conn_string) {
  auto url = ParseConnStringURL(conn_string);
  if (!url) return "<unparsable URI>";
  // The user information is kept as written (still escaped); only a password is replaced, by the
  // escaped marker that the step below turns back into "<REDACTED>".
  if (const size_t colon = url->User.find(':'); colon != std::string::npos) {
    url->User = url->User.substr(0, colon + 1) + std::string(kEscapedRedacted);
  }
  std::string out = url->String();
  ReplaceAll(out, kEscapedRedacted, kRedacted);
  for (std::string_view option :
       {"proxyPassword", "tlsCertificateKeyFilePassword", "authMechanismProperties"}) {
    RedactQueryOption(out, option);
  }
  return out;
}

namespace {

// Where the next connection string in text starts at or after from (npos: none).
size_t FindConnString(std::string_view text, size_t from) {
  constexpr std::string_view kName = "quarrodb";
  for (size_t i = from; i + kName.size() < text.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < kName.size() && match; ++j) {
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + j]))) == kName[j];
    }
    if (!match) continue;
    std::string_view rest = text.substr(i + kName.size());
    if (rest.size() >= 4 && std::tolower(static_cast<unsigned char>(rest[0])) == '+' &&
        std::tolower(static_cast<unsigned char>(rest[1])) == 's' &&
        std::tolower(static_cast<unsigned char>(rest[2])) == 'r' &&
        std::tolower(static_cast<unsigned char>(rest[3])) == 'v') {
      rest.remove_prefix(4);
    }
    if (rest.starts_with("://")) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string RedactPasswordsInText(std::string_view text) {
  constexpr std::string_view kEnd = " \t\r\n\"'`<>";
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t at = FindConnString(text, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    size_t end = at;
    while (end < text.size() && kEnd.find(text[end]) == std::string_view::npos) {
      end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
    }
    end = std::min(end, text.size());
    // The scheme's letter case is the client's business; the parser takes only lower case.
    std::string token(text.substr(at, end - at));
    const size_t scheme_end = token.find("://");
    for (size_t k = 0; k < scheme_end; ++k) {
      token[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(token[k])));
    }
    out += RedactPasswordsInURI(token);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace quarrogo::quarroext
