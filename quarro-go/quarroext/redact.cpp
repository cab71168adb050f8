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
  std::string uri(conn_string);
  // A password written unencoded may hold any character, one the parser reads as the end of the
  // authority among them: all from the colon after the user name to the last "@" is taken for
  // it, and replaced before the parser can misread it.
  for (std::string_view scheme : {"quarrodb://", "quarrodb+srv://"}) {
    if (!uri.starts_with(scheme)) continue;
    const size_t colon = uri.find_first_of(":@/?#", scheme.size());
    const size_t last_at = uri.rfind('@');
    if (colon == std::string::npos || uri[colon] != ':' || last_at == std::string::npos ||
        last_at < colon) {
      continue;
    }
    // A "?" before that "@" may instead start the options, an "@" in one of their values: the
    // secret options of that reading are redacted first, so that neither reading shows one.
    if (uri.find('?', colon) < last_at) {
      for (std::string_view option :
           {"proxyPassword", "tlsCertificateKeyFilePassword", "authMechanismProperties"}) {
        RedactQueryOption(uri, option);
      }
    }
    // The last "@" may have been in a value just redacted: then the next one before it ends
    // the password, or none does and all after the colon goes.
    const size_t end = uri.rfind('@');
    uri.replace(colon + 1,
                end == std::string::npos || end < colon ? std::string::npos : end - colon - 1,
                kEscapedRedacted);
  }
  auto url = ParseConnStringURL(uri);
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

// The index just after the slashes of the connection string that FindConnString found at `at`.
size_t AuthorityStart(std::string_view text, size_t at) {
  size_t i = at + std::string_view("quarrodb").size();
  if (text[i] == '+') i += std::string_view("+srv").size();
  return text.substr(i).starts_with("://") ? i + 3 : i + std::string_view(R"(:\/\/)").size();
}

// The colon after the user name of the connection string in text whose user information starts
// at from, or npos when the authority or the quoted text ends first. Blanks do not end a user
// name here, so that a name that holds one cannot hide the password after it.
size_t PasswordColon(std::string_view text, size_t from) {
  constexpr std::string_view kStops = "@/?#\"'`<>\r\n";
  for (size_t j = from; j < text.size(); ++j) {
    const char c = text[j];
    if (c == ':') return j;
    if (c == '\\') {
      // An escaped slash ends the authority; any other escape is part of the name.
      if (j + 1 < text.size() && text[j + 1] == '/') return std::string_view::npos;
      ++j;
      continue;
    }
    if (kStops.find(c) != std::string_view::npos) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// Where a connection string's text that runs on from `from` ends: at the next blank, quote,
// backtick or angle bracket; a backslash takes the character after it in.
size_t TokenEnd(std::string_view text, size_t from) {
  constexpr std::string_view kEnd = " \t\r\n\"'`<>";
  size_t end = from;
  while (end < text.size() && kEnd.find(text[end]) == std::string_view::npos) {
    end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
  }
  return std::min(end, text.size());
}

}  // namespace

size_t ConnStringEndInText(std::string_view text, size_t at) {
  // A password, which may hold blanks and quotes, runs to the last "@" of its line (or before
  // the next connection string): none of it may stay in view.
  if (const size_t colon = PasswordColon(text, AuthorityStart(text, at));
      colon != std::string_view::npos) {
    const size_t bound = std::min(FindConnString(text, at + 1), text.find_first_of("\r\n", colon));
    const size_t last_at = text.substr(0, bound).rfind('@');
    if (last_at != std::string_view::npos && last_at > colon) {
      return std::min(TokenEnd(text, last_at + 1), bound);
    }
  }
  return TokenEnd(text, at);
}

std::string RedactPasswordsInText(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t at = FindConnString(text, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    const size_t end = ConnStringEndInText(text, at);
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
  // Roots that hardly occur in a name but for a secret's; "key" and "pw" are judged by words,
  // so that "stopwatch" or "keystone" stay readable.
  constexpr std::string_view kRoots[] = {"pass", "pwd",        "secret", "token",
                                         "auth", "credential", "session"};
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  for (std::string_view root : kRoots) {
    if (folded.find(root) != std::string::npos) return true;
  }
  const auto is_alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const auto is_upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  const auto is_lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  std::string word;
  const auto secret_word = [&word] {
    return word.ends_with("pw") || word.ends_with("key") || word.ends_with("keys");
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!is_alnum(c)) {
      if (secret_word()) return true;
      word.clear();
      continue;
    }
    if (!word.empty()) {
      const char prev = key[i - 1];
      const bool boundary =
          is_digit(c) != is_digit(prev) || (is_upper(c) && is_lower(prev)) ||
          (is_upper(c) && is_upper(prev) && i + 1 < key.size() && is_lower(key[i + 1]));
      if (boundary) {
        if (secret_word()) return true;
        word.clear();
      }
    }
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return secret_word();
}

const KnownKeys::Node* KnownKeys::Node::Find(std::string_view key) const {
  for (const Node& child : children) {
    if (internal_ascii::EqualFold(child.name, key)) return &child;
  }
  return nullptr;
}

KnownKeys::KnownKeys(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    // Only the node's own children grow below, so the pointer stays valid.
    Node* node = &root_;
    size_t start = 0;
    while (true) {
      const size_t dot = path.find('.', start);
      const std::string_view part = path.substr(start, dot - start);
      if (part == "*") {
        node->all_below = true;
        break;
      }
      std::string name;
      for (char c : part) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      Node* child = nullptr;
      for (Node& existing : node->children) {
        if (existing.name == name) child = &existing;
      }
      if (child == nullptr) {
        node->children.push_back(Node{.name = std::move(name), .all_below = false, .children = {}});
        child = &node->children.back();
      }
      node = child;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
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
  // REQUIRES: known, when given, outlives the writer.
  explicit RedactingWriter(const KnownKeys* known)
      : root_{.node = known != nullptr ? &known->Root() : nullptr, .all = false} {}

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
    Frame& frame = frames_.back();
    if (!frame.first) out_ += ',';
    frame.first = false;
    AppendRedacted(k);
    out_ += ':';
    const KnownKeys::Node* child =
        frame.known.node != nullptr ? frame.known.node->Find(k) : nullptr;
    next_ = Known{.node = child, .all = frame.known.all || (child != nullptr && child->all_below)};
    if (!frame.known.all && child == nullptr && IsSecretKey(k)) {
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
    if (!frames_.empty()) {
      if (!frames_.back().first) out_ += ',';
      frames_.back().first = false;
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
    // A value after a key has what is known below that key; an element, its array's.
    Known known = root_;
    if (after_key_) {
      known = next_;
    } else if (!frames_.empty()) {
      known = frames_.back().known;
    }
    BeforeValue();
    out_ += bracket;
    frames_.push_back(Frame{.first = true, .known = known});
    return true;
  }
  bool Close(char bracket) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    out_ += bracket;
    return true;
  }
  void AppendRedacted(const std::string& s) {
    std::string redacted = RedactDecodedString(s);
    if (redacted != s) changed_ = true;
    base::AppendJSONString(out_, redacted);
  }

  // What is known of the keys of a value: its node among the known keys (null: none), or that
  // every key below it is known.
  struct Known {
    const KnownKeys::Node* node = nullptr;
    bool all = false;
  };
  struct Frame {
    bool first = true;  // no element written yet
    Known known;
  };

  const Known root_;
  std::string out_;
  std::vector<Frame> frames_;  // per open container
  Known next_;                 // of the value after the last key
  int64_t skip_depth_ = 0;     // open containers of a dropped value
  bool drop_next_ = false;     // the next value is a secret key's
  bool after_key_ = false;     // the next value follows a key
  bool changed_ = false;
};

}  // namespace

std::optional<std::string> RedactSecretsInJSON(std::string_view json, const KnownKeys* known) {
  // No JSON text holds a NUL byte, and the parser would take one for the end of its input, so
  // that what follows it would pass unread.
  if (json.find('\0') != std::string_view::npos) return std::nullopt;
  RedactingWriter writer(known);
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

std::string RedactSecretsInBody(std::string_view body, const KnownKeys* known) {
  if (body.empty()) return "";
  if (std::optional<std::string> json = RedactSecretsInJSON(body, known)) return std::move(*json);
  return base::Sprintf("<%d bytes, not JSON>", body.size());
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with its percent escapes decoded; a "%" that starts no escape stays as written. A "+" stays
// a "+": read as a blank, it would hide the scheme "quarrodb+srv".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A decoded part of a target written back: what would change how the target reads is escaped.
std::string EscapeTargetPart(std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '%' || c == '&' || c == ';' || c == '#' || b <= 0x20 || b >= 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// A part of a target (the path, a name or a value) with the connection strings in its decoded
// form redacted; as sent when it holds none.
std::string RedactTargetPart(std::string_view raw) {
  const std::string decoded = PercentDecode(raw);
  const std::string redacted = RedactDecodedString(decoded);
  return redacted == decoded ? std::string(raw) : EscapeTargetPart(redacted);
}

}  // namespace

std::string RedactSecretsInTarget(std::string_view target) {
  const size_t q = target.find('?');
  std::string out = RedactTargetPart(target.substr(0, q));
  if (q == std::string_view::npos) return out;
  out += '?';
  const std::string_view query = target.substr(q + 1);
  size_t start = 0;
  while (true) {
    const size_t sep = query.find_first_of("&;", start);
    const std::string_view param = query.substr(start, sep - start);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      out += RedactTargetPart(param);
    } else {
      const std::string_view name = param.substr(0, eq);
      out += RedactTargetPart(name);
      out += '=';
      if (IsSecretKey(PercentDecode(name))) {
        out += kRedacted;
      } else {
        out += RedactTargetPart(param.substr(eq + 1));
      }
    }
    if (sep == std::string_view::npos) break;
    out += query[sep];
    start = sep + 1;
  }
  return out;
}

std::string CutForLog(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The byte after the cut continues a character (10xxxxxx): the cut moves before that
  // character's first byte, at most three bytes back.
  size_t cut = max_bytes;
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++k) {
    --cut;
  }
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace quarrogo::quarroext
