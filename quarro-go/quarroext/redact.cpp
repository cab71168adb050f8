#include "quarro-go/quarroext/redact.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_string.h"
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

// Where the next connection string in text starts at or after from (npos: none); its slashes
// may be escaped as a JSON text writes them.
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
    if (rest.starts_with("://") || rest.starts_with(R"(:\/\/)")) return i;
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
    std::string token(text.substr(at, end - at));
    // An escaped slash is a slash: the escape must not hide where the password ends.
    ReplaceAll(token, R"(\/)", "/");
    // The scheme's letter case is the client's business; the parser takes only lower case.
    const size_t scheme_end = token.find("://");
    for (size_t k = 0; k < scheme_end && k < token.size(); ++k) {
      token[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(token[k])));
    }
    out += RedactPasswordsInURI(token);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

bool IsSecretKey(std::string_view key) {
  constexpr std::string_view kNames[] = {"password",   "passwd",       "pwd",        "secret",
                                         "token",      "apikey",       "credential", "privatekey",
                                         "passphrase", "authorization"};
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  for (std::string_view name : kNames) {
    if (folded.find(name) != std::string::npos) return true;
  }
  return false;
}

namespace {

using Json = nlohmann::json;

// A decoded string: one that starts as a connection string is one whole (a blank in it cannot
// end it early and leave the rest of a password behind); any other has the connection strings
// in it redacted.
std::string RedactDecodedString(const std::string& s) {
  if (FindConnString(s, 0) != 0) return RedactPasswordsInText(s);
  std::string token = s;
  ReplaceAll(token, R"(\/)", "/");
  const size_t scheme_end = token.find(':');
  for (size_t k = 0; k < scheme_end; ++k) {
    token[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(token[k])));
  }
  return RedactPasswordsInURI(token);
}

// Writes the document back from the parser's events, compact, with each string redacted and the
// values of secret keys replaced; notes whether anything changed. A value being dropped (under a
// secret key) is skipped whole, its nested containers counted.
class RedactingWriter final : public nlohmann::json_sax<Json> {
 public:
  bool changed() const { return changed_; }
  std::string&& out() && { return std::move(out_); }

  bool null() override { return Scalar("null"); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  // The number as written: no round trip through a double.
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text); }
  bool string(string_t& v) override {
    if (Skipped()) return true;
    BeforeValue();
    AppendRedacted(v);
    return true;
  }
  // A JSON text has no binary values.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open('{'); }
  bool end_object() override { return Close('}'); }
  bool start_array(std::size_t) override { return Open('['); }
  bool end_array() override { return Close(']'); }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    AppendRedacted(k);
    out_ += ':';
    if (IsSecretKey(k)) {
      out_ += R"("<REDACTED>")";
      changed_ = true;
      drop_next_ = true;
    }
    after_key_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // True when the value starting now is dropped: a scalar under a secret key, or anything inside
  // a dropped container.
  bool Skipped() {
    if (skip_depth_ > 0) return true;
    if (drop_next_) {
      drop_next_ = false;
      after_key_ = false;
      return true;
    }
    return false;
  }
  // The separator before a value in an array (a value after a key has had its own).
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  bool Scalar(std::string_view text) {
    if (Skipped()) return true;
    BeforeValue();
    out_ += text;
    return true;
  }
  bool Open(char bracket) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (drop_next_) {
      drop_next_ = false;
      after_key_ = false;
      skip_depth_ = 1;
      return true;
    }
    BeforeValue();
    out_ += bracket;
    first_.push_back(true);
    return true;
  }
  bool Close(char bracket) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    first_.pop_back();
    out_ += bracket;
    return true;
  }
  void AppendRedacted(const std::string& s) {
    std::string redacted = RedactDecodedString(s);
    if (redacted != s) changed_ = true;
    base::AppendJSONString(out_, redacted);
  }

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  int64_t skip_depth_ = 0;   // open containers of a dropped value
  bool drop_next_ = false;   // the next value is a secret key's
  bool after_key_ = false;   // the next value follows a key
  bool changed_ = false;
};

}  // namespace

std::optional<std::string> RedactSecretsInJSON(std::string_view json) {
  // No JSON text holds a NUL byte, and the parser would take one for the end of its input, so
  // that what follows it would pass unread.
  if (json.find('\0') != std::string_view::npos) return std::nullopt;
  RedactingWriter writer;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json.begin(), json.end(), &writer, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return std::nullopt;
  if (!writer.changed()) return std::string(json);
  return std::move(writer).out();
}

std::string RedactSecretsInBody(std::string_view body) {
  if (body.empty()) return "";
  if (std::optional<std::string> json = RedactSecretsInJSON(body)) return std::move(*json);
  return base::Sprintf("<%d bytes, not JSON>", body.size());
}

}  // namespace quarrogo::quarroext
