/*
 * Loads a YAML configuration from a local path or over HTTP and puts its top-level values into the
 * flags that the command line left unset. LoadYAMLSource obtains the text, InputSource::FromYAML
 * parses it into values typed by how each scalar is written, and ApplyInputSource looks these up
 * by flag name and converts them to the flag's kind. The command line has to be in the Context
 * before ApplyInputSource runs, since that is how it knows which flags to leave alone. Exceptions
 * from parsing are turned into base::Error values in FromYAML.
 */
#include "quarro-go/cliapp/yaml_source.h"

// g++ 12 reports the move of a FlagValue holding a list into a base::Result as a read of
// uninitialized memory (a known false positive of its variant move constructor).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/format.h"

namespace quarrogo::cliapp {
namespace {

using Type = SourceValue::Type;

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Digits of `base` with underscores between them (YAML 1.1 allows "1_000"); at least one digit.
bool Digits(std::string_view s, int base_) {
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    // 99 is above each base in use (2, 8, 10 and 16), so a character that is no digit fails the
    // test below.
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base_) return false;
    any = true;
  }
  return any;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// A plain integer: optional sign, then 0x, 0o, 0b, a leading 0 (octal) or decimal digits.
bool ResolveInt(std::string_view s, SourceValue& v) {
  // v is written only on success, so that ResolveScalar can go on to ResolveFloat with v as it
  // was.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base_ = 10;
  // Only lower-case prefixes count: "0X1F" falls to the octal branch, fails on the X and ends as
  // text.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base_ = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base_ = 8;
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '_' || !Digits(body, base_)) return false;
  std::string digits = WithoutUnderscores(body);
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base_);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (magnitude > kMax + (negative ? 1 : 0)) return false;  // read as a float instead
  v.type = Type::kInt;
  // Subtracting in unsigned arithmetic avoids signed overflow for -9223372036854775808, whose
  // magnitude does not fit in int64_t.
  v.i = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ResolveFloat(std::string_view s, SourceValue& v) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    v.type = Type::kFloat;
    v.f = std::numeric_limits<double>::infinity();
    return true;
  }
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    v.type = Type::kFloat;
    v.f = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) {
    v.type = Type::kFloat;
    v.f = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The form is checked by hand first because from_chars would also take "inf" or "nan", which
  // without a leading point are plain text here.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  // Digits with at most one point, then an optional exponent; at least one digit.
  size_t i = 0;
  bool digit = false;
  bool point = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '_' && digit) {
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digit) return false;
  // What follows the digits must be a whole exponent: "1e5" passes, while "1e" and "1.2.3" do not
  // and stay text.
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return false;
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    if (i == body.size()) return false;
    for (; i < body.size(); ++i) {
      if (body[i] < '0' || body[i] > '9') return false;
    }
  }
  // from_chars reads a minus but neither a plus nor underscores. s[0] exists because a digit was
  // found above.
  std::string text = WithoutUnderscores(s[0] == '+' ? s.substr(1) : s);
  double f = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec == std::errc::result_out_of_range) {
    f = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  v.type = Type::kFloat;
  v.f = f;
  return true;
}

// A scalar typed by the YAML core rules: quoted or tagged !!str text stays text; a plain scalar
// is null, a boolean, an integer or a float when it reads as one, else text.
SourceValue ResolveScalar(const YAML::Node& node) {
  SourceValue v;
  // The text is kept for typed scalars too: FromSource uses it for list entries, durations and
  // error messages.
  v.text = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp gives a quoted scalar the tag "!", so "123" in quotes stays text and suits a string
  // flag.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    v.type = Type::kString;
    return v;
  }
  const std::string& s = v.text;
  // The order of the tests matters: an integer such as 27182 would also read as a float, which an
  // int flag refuses, so ResolveInt goes before ResolveFloat.
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) {
    v.type = Type::kNull;
  } else if (OneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) {
    v.type = Type::kBool;
    v.b = true;
  } else if (OneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) {
    v.type = Type::kBool;
  } else if (!ResolveInt(s, v) && !ResolveFloat(s, v)) {
    v.type = Type::kString;
  }
  return v;
}

// The value of a node; the entries of a list only when `with_entries` (the top level).
SourceValue Convert(const YAML::Node& node, bool with_entries) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return ResolveScalar(node);
    case YAML::NodeType::Sequence: {
      SourceValue v;
      v.type = Type::kList;
      if (with_entries) {
        // Entries are converted without entries of their own: FromSource refuses a list or map
        // inside a list by its type alone.
        for (const YAML::Node& entry : node) v.list.push_back(Convert(entry, false));
      }
      return v;
    }
    case YAML::NodeType::Map: {
      SourceValue v;
      v.type = Type::kMap;
      return v;
    }
    default:
      return SourceValue{};
  }
}

base::Error LoadError(std::string_view name, std::string_view why) {
  return base::Errorf("Unable to load Yaml file '%s': inner error: \n'%v'", name, why);
}

// The address with any user name and password removed, for messages.
std::string WithoutCredentials(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  // Only an @ between the scheme and the first slash, question mark or hash ends the credentials;
  // one later in the path or query is kept. Of several in that stretch the last is taken, so the
  // text before it goes as a whole.
  size_t host_start = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
}

std::string LowerScheme(std::string_view url, size_t scheme_end) {
  std::string scheme(url.substr(0, scheme_end));
  // tolower is undefined for negative char values other than EOF, hence the cast.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

base::Result<InputSource> Fetch(const base::Context& ctx, std::string_view url,
                                const SourceOptions& options) {
  // Messages and the source's name use shown; only the request carries the address as given.
  const std::string shown = WithoutCredentials(url);
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, options.FetchTimeout);
  quarro::httputil::Request req;
  req.URL = std::string(url);
  base::Result<quarro::httputil::Response> resp =
      quarro::httputil::Do(fetch_ctx, req, options.Transport);
  // Do has returned by now, so cancelling here releases the timeout for each of the returns below.
  cancel();
  if (!resp) {
    // The transport's message quotes the address as given; show it without credentials.
    std::string why = resp.error().Message();
    // Stepping past the replacement keeps the search moving: without credentials shown equals url,
    // and a search from the same place would find it again forever.
    for (size_t at = why.find(url); at != std::string::npos; at = why.find(url, at)) {
      why.replace(at, url.size(), shown);
      at += shown.size();
    }
    return base::Unexpected(LoadError(shown, why));
  }
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return base::Unexpected(LoadError(shown, "GET " + shown + ": " + resp->Status));
  }
  if (resp->Body.size() > options.MaxBytes) {
    return base::Unexpected(
        LoadError(shown, base::Sprintf("the file is larger than %d bytes", options.MaxBytes)));
  }
  return InputSource::FromYAML(resp->Body, shown);
}

}  // namespace

std::string_view SourceValue::TypeName() const {
  switch (type) {
    case Type::kNull:
      return "<nil>";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kFloat:
      return "float64";
    case Type::kString:
      return "string";
    case Type::kList:
      return "[]interface {}";
    case Type::kMap:
      return "map[interface {}]interface {}";
  }
  return "";
}

base::Result<InputSource> InputSource::FromYAML(std::string_view text, std::string_view name) {
  YAML::Node root;
  // yaml-cpp reports malformed text by throwing; the exception becomes an error value here.
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::Unexpected(LoadError(name, e.what()));
  }
  InputSource source;
  // An empty document gives a source without keys, not an error.
  if (root.IsNull() || !root.IsDefined()) return source;
  if (!root.IsMap()) {
    return base::Unexpected(LoadError(
        name, base::Sprintf("yaml: the document is a %s, not a mapping of flag names to values",
                            Convert(root, false).TypeName())));
  }
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;  // never a flag name
      const std::string& key = kv.first.Scalar();
      // Tested before the assignment below, which creates the key. A key that comes twice keeps
      // its first place in the order and takes the later value.
      if (!source.values_.contains(key)) source.keys_.push_back(key);
      source.values_[key] = Convert(kv.second, true);
    }
  } catch (const std::exception& e) {
    return base::Unexpected(LoadError(name, e.what()));
  }
  return source;
}

// The pointer refers into the source and is good only while the source lives.
const SourceValue* InputSource::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

base::Result<InputSource> LoadYAMLSource(const base::Context& ctx, std::string_view path,
                                         const SourceOptions& options) {
  if (size_t scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
    std::string scheme = LowerScheme(path, scheme_end);
    if (scheme == "http" || scheme == "https") return Fetch(ctx, path, options);
    return base::Unexpected(base::Errorf("scheme of %s is unsupported", WithoutCredentials(path)));
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(path), ec)) {
    return base::Unexpected(
        base::Errorf("Cannot read from file: '%s' because it does not exist.", path));
  }
  // On Linux an ifstream can open a directory and fails only when read, so without this test a
  // directory would load as an empty configuration.
  if (std::filesystem::is_directory(std::filesystem::path(path), ec)) {
    return base::Unexpected(LoadError(path, base::Sprintf("read %s: is a directory", path)));
  }
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    return base::Unexpected(
        LoadError(path, base::Sprintf("open %s: %s", path, std::strerror(errno))));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return InputSource::FromYAML(text.str(), path);
}

namespace {

base::Error Mismatch(const Flag& flag, std::string_view expected, const SourceValue& v) {
  // %T of the value the file held, in the form the reader names its types.
  return base::New(base::Sprintf("Mismatched type for flag '%s'. Expected '%s' but actual is '",
                                 flag.Name, expected) +
                   std::string(v.TypeName()) + "'");
}

base::Error Invalid(const Flag& flag, std::string_view text, const base::Error& why) {
  return base::Errorf("invalid value %q for flag -%s: %v", text, flag.Name, why);
}

// A case that breaks has a value of the wrong type and ends in the mismatch error below the
// switch; a value of an accepted type that is out of range or does not parse returns the error
// made by Invalid.
base::Result<FlagValue> FromSource(const Flag& flag, const SourceValue& v) {
  switch (flag.Kind) {
    case FlagKind::kBool:
      if (v.type != Type::kBool) break;
      return FlagValue(v.b);
    case FlagKind::kInt:
      if (v.type != Type::kInt) break;
      // Compared as 64-bit values before the cast, which would otherwise change 3000000000 without
      // notice.
      if (v.i < std::numeric_limits<int>::min() || v.i > std::numeric_limits<int>::max()) {
        return base::Unexpected(Invalid(flag, v.text, base::New("value out of range")));
      }
      return FlagValue(static_cast<int>(v.i));
    case FlagKind::kFloat64:
      // A whole number such as 1 resolves to kInt, so a float flag has to take both types.
      if (v.type == Type::kInt) return FlagValue(static_cast<double>(v.i));
      if (v.type != Type::kFloat) break;
      return FlagValue(v.f);
    case FlagKind::kString:
      // Unquoted 123 or yes resolves to a number or a boolean, so a string flag needs quotes
      // around them.
      if (v.type != Type::kString) break;
      return FlagValue(v.text);
    case FlagKind::kStringSlice: {
      if (v.type != Type::kList) break;
      std::vector<std::string> list;
      for (const SourceValue& entry : v.list) {
        if (entry.type == Type::kList || entry.type == Type::kMap) {
          return base::Unexpected(Mismatch(flag, "string", entry));
        }
        // Scalar entries keep their spelling whatever their type: [1, yes] gives "1" and "yes".
        list.push_back(entry.text);
      }
      return FlagValue(std::move(list));
    }
    case FlagKind::kDuration: {
      // "30s" resolves to text and a bare whole number to kInt; both go to ParseDuration as
      // written, which decides whether the unit may be missing.
      if (v.type != Type::kString && v.type != Type::kInt) break;
      base::Result<base::Duration> d = base::ParseDuration(v.text);
      if (!d) return base::Unexpected(Invalid(flag, v.text, d.error()));
      return FlagValue(*d);
    }
  }
  return base::Unexpected(Mismatch(flag, KindTypeName(flag.Kind), v));
}

}  // namespace

// Walks the flags, not the keys, in definition order and stops at the first error; flags before it
// keep the values already set from the file. Keys that name no flag are passed over without an
// error.
base::Error ApplyInputSource(const InputSource& source, Context& ctx,
                             const std::vector<std::string>& skip) {
  for (const Flag& flag : ctx.Flags()) {
    if (ctx.IsSetOnCommandLine(flag.Name)) continue;
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || s == flag.Name;
    if (skipped) continue;
    const SourceValue* v = source.Get(flag.Name);
    // A key with a null value counts as not given, so the flag is left as it was.
    if (v == nullptr || v->type == Type::kNull) continue;
    base::Result<FlagValue> value = FromSource(flag, *v);
    if (!value) return value.error();
    ctx.SetFromFile(flag, std::move(*value));
  }
  return nullptr;
}

}  // namespace quarrogo::cliapp
