/*
 * Converts the dynamic document types to and from plain JSON. Writing recurses over the kind of
 * each Value and appends to one shared string, stopping at the first error. Reading runs a
 * streaming parser whose events go to a builder with a stack of open objects and arrays; a
 * finished container moves into its parent, and the outermost one becomes the result. The two
 * directions are not exact inverses: numbers come back as doubles, and an empty array comes back
 * absent and is then written as null.
 */
#include "quarro-driver/bson/document.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json_string.h"
#include "base/reflect/describe.h"
#include "base/strconv.h"

namespace quarro::bson {
namespace {

// ---- Encoding -----------------------------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, {.html = true, .line_separators = true});
}

// The shortest text that reads back as f: plain digits for magnitudes in [1e-6, 1e21), exponent
// form outside it ("1e+21", "1e-7").
base::Error AppendJSONFloat(std::string& out, double f) {
  // JSON has no form for NaN or the infinities, so they fail the whole encoding.
  if (std::isnan(f) || std::isinf(f)) {
    return base::New("json: unsupported value: " + base::FormatFloat(f, 'g', -1, 64));
  }
  const double abs = std::fabs(f);
  // Zero is excluded by hand; its magnitude is below 1e-6 and it would otherwise take the exponent
  // form.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string text = base::FormatFloat(f, exp ? 'e' : 'f', -1, 64);
  const size_t n = text.size();
  // Only negative exponents can need this: 1e-07 loses its 0, 1e-10 has none in that place, and
  // the positive exponents used here start at 21.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);  // e-07 reads e-7
  }
  out += text;
  return nullptr;
}

base::Error AppendJSONValue(std::string& out, const Value& v);
base::Error AppendJSONRecordValue(std::string& out, const Value& v);

// With newlines set, a line break follows each key and each value, so one field a = 1 gives {"a",
// a break, :1, a break and }. Nested documents are written with it off. Fields keep their order,
// and repeated keys are all written.
base::Error AppendJSOND(std::string& out, const D& d, bool newlines) {
  // An absent D is written as null, an empty one as {}.
  if (d.IsNil()) {
    out += "null";
    return nullptr;
  }
  out.push_back('{');
  for (size_t i = 0; i < d.size(); ++i) {
    AppendJSONString(out, d[i].Key);
    if (newlines) out.push_back('\n');
    out.push_back(':');
    if (base::Error err = AppendJSONValue(out, d[i].Value)) return err;
    if (newlines) out.push_back('\n');
    if (i + 1 < d.size()) out.push_back(',');
  }
  out.push_back('}');
  return nullptr;
}

// A record's JSON form: its fields by name, in declaration order.
struct Field {
  std::string_view name;
  // Already encoded JSON that is copied in as it stands, so text must go through JSONString first.
  std::string json;
};
void AppendJSONRecord(std::string& out, std::initializer_list<Field> fields) {
  out.push_back('{');
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, f.name);
    out.push_back(':');
    out += f.json;
  }
  out.push_back('}');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

base::Error AppendJSONValue(std::string& out, const Value& v) {
  // There is no default label, so a new kind needs its own case: without one, control would fall
  // to the end and append nothing.
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      out += "null";
      return nullptr;
    case Value::Kind::kDouble:
      return AppendJSONFloat(out, *v.As<double>());
    case Value::Kind::kString:
      AppendJSONString(out, *v.As<std::string>());
      return nullptr;
    case Value::Kind::kD:
      return AppendJSOND(out, *v.As<D>(), false);
    case Value::Kind::kM: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : *v.As<M>()) {  // std::map: keys already sorted
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, key);
        out.push_back(':');
        if (base::Error err = AppendJSONValue(out, value)) return err;
      }
      out.push_back('}');
      return nullptr;
    }
    case Value::Kind::kA: {
      const A& a = *v.As<A>();
      // As with D, absent and empty differ: null here, [] below.
      if (a.IsNil()) {
        out += "null";
        return nullptr;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (base::Error err = AppendJSONValue(out, a[i])) return err;
      }
      out.push_back(']');
      return nullptr;
    }
    case Value::Kind::kObjectID:
      out += v.As<ObjectID>()->MarshalJSON();
      return nullptr;
    case Value::Kind::kBoolean:
      out += *v.As<bool>() ? "true" : "false";
      return nullptr;
    case Value::Kind::kDateTime: {
      auto json = v.As<DateTime>()->MarshalJSON();
      if (!json) return json.error();
      out += *json;
      return nullptr;
    }
    case Value::Kind::kJavaScript:
      AppendJSONString(out, v.As<JavaScript>()->code);
      return nullptr;
    case Value::Kind::kSymbol:
      AppendJSONString(out, v.As<Symbol>()->symbol);
      return nullptr;
    case Value::Kind::kInt32:
      out += std::to_string(*v.As<int32_t>());
      return nullptr;
    case Value::Kind::kInt64:
      out += std::to_string(*v.As<int64_t>());
      return nullptr;
    case Value::Kind::kDecimal128:
      out += v.As<Decimal128>()->MarshalJSON();
      return nullptr;
    case Value::Kind::kBinary:
    case Value::Kind::kRegex:
    case Value::Kind::kDBPointer:
    case Value::Kind::kCodeWithScope:
    case Value::Kind::kTimestamp:
      return AppendJSONRecordValue(out, v);
    case Value::Kind::kUndefined:
    case Value::Kind::kNull:
    case Value::Kind::kMinKey:
    case Value::Kind::kMaxKey:
      // A BSON null held as a value therefore prints {}, while an empty Value prints null.
      out += "{}";  // records without fields
      return nullptr;
    case Value::Kind::kAny:
      return base::Errorf("json: unsupported type: %s", v.As<base::reflect::Any>()->type()->name);
  }
  return nullptr;
}

// The values written as records, kept out of AppendJSONValue so that its frame, which nested
// documents and arrays repeat once per level, stays small.
[[gnu::noinline]] base::Error AppendJSONRecordValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBinary: {
      const Binary& b = *v.As<Binary>();
      AppendJSONRecord(
          out, {{"Subtype", std::to_string(b.Subtype)},
                {"Data", b.Data.empty() ? "null" : JSONString(base::Base64Encode(b.Data))}});
      return nullptr;
    }
    case Value::Kind::kRegex: {
      const Regex& r = *v.As<Regex>();
      AppendJSONRecord(out,
                       {{"Pattern", JSONString(r.Pattern)}, {"Options", JSONString(r.Options)}});
      return nullptr;
    }
    case Value::Kind::kDBPointer: {
      const DBPointer& p = *v.As<DBPointer>();
      AppendJSONRecord(out, {{"DB", JSONString(p.DB)}, {"Pointer", p.Pointer.MarshalJSON()}});
      return nullptr;
    }
    case Value::Kind::kCodeWithScope: {
      const CodeWithScope& c = *v.As<CodeWithScope>();
      std::string scope;
      // The scope is encoded into its own string first, because the record writer takes finished
      // field texts. This is also where a record can recurse into nested documents.
      if (base::Error err = AppendJSONValue(scope, c.Scope)) return err;
      AppendJSONRecord(out, {{"Code", JSONString(c.Code.code)}, {"Scope", scope}});
      return nullptr;
    }
    case Value::Kind::kTimestamp: {
      const Timestamp& t = *v.As<Timestamp>();
      AppendJSONRecord(out, {{"T", std::to_string(t.T)}, {"I", std::to_string(t.I)}});
      return nullptr;
    }
    // Not reached from AppendJSONValue, which sends only the five kinds handled above.
    default:
      return nullptr;
  }
}

// ---- Decoding -----------------------------------------------------------------------------------

// Deeper JSON is refused: decoding, encoding and destroying a D recurse once per level.
constexpr size_t kMaxJSONDepth = 1000;

// Builds a D from parser events: objects become Ds, arrays As (absent while empty), numbers
// doubles. When only a first scalar is wanted, records its kind instead.
class DBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Add(Value(), "null"); }
  bool boolean(bool b) { return Add(Value(b), "bool"); }
  // Integers are stored as doubles, so beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  bool number_integer(json::number_integer_t n) {
    return Add(Value(static_cast<double>(n)), "number");
  }
  bool number_unsigned(json::number_unsigned_t n) {
    return Add(Value(static_cast<double>(n)), "number");
  }
  bool number_float(json::number_float_t f, const json::string_t&) {
    return Add(Value(f), "number");
  }
  bool string(json::string_t& s) { return Add(Value(std::move(s)), "string"); }
  bool binary(json::binary_t&) { return Add(Value(), "unknown"); }
  bool start_object(size_t) { return Open(true); }
  bool key(json::string_t& k) {
    // The key waits in the open object's frame until its value arrives, which for a nested
    // container is when that container closes.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Returning false stops the parser; the message is kept for UnmarshalJSON to return.
    error_ = base::New(ex.what());
    return false;
  }

  const base::Error& error() const { return error_; }
  std::optional<D>& result() { return result_; }
  const std::string& first_kind() const { return first_kind_; }

 private:
  // One open object or array. Only d or a is filled, depending on `object`.
  struct Frame {
    bool object;
    D d;
    A a = A::Nil();  // an array stays absent until its first element
    std::string key;
  };

  bool Add(Value v, const char* kind) {
    // With nothing open, this is a scalar at the top level: its value is dropped and only its kind
    // is kept, which is enough to tell null from a type error.
    if (stack_.empty()) {
      first_kind_ = kind;
      return true;
    }
    Frame& f = stack_.back();
    if (f.object) {
      // Fields are appended without looking for an earlier one of the same name, so duplicates
      // stay in input order.
      f.d.push_back(E{std::move(f.key), std::move(v)});
    } else {
      f.a.push_back(std::move(v));
    }
    return true;
  }

  bool Open(bool object) {
    // Checked before the push, so 1000 open levels are accepted and the next one is refused.
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = base::New("exceeded max depth");
      return false;
    }
    stack_.push_back(Frame{object, D{}, A::Nil(), {}});
    return true;
  }

  bool Close() {
    // The frame has to leave the stack before Add runs, because Add puts the value into whatever
    // frame is then on top. For {"a":[1]}, the array closes first and lands under a in the
    // object's frame; the object then closes on an empty stack and becomes the result.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      result_ = std::move(f.d);
      return true;
    }
    // The kind is left empty because a parent is open here, and Add records a kind only when none
    // is.
    return f.object ? Add(Value(std::move(f.d)), "") : Add(Value(std::move(f.a)), "");
  }

  std::vector<Frame> stack_;
  std::optional<D> result_;
  std::string first_kind_;
  base::Error error_;
};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset just after the scalar token that starts at pos (already known to be valid).
size_t ScalarTokenEnd(std::string_view json, size_t pos) {
  if (json[pos] == '"') {
    for (size_t i = pos + 1; i < json.size(); ++i) {
      if (json[i] == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string: "a\"b"
        // starting at 0 ends at offset 6.
        ++i;
      } else if (json[i] == '"') {
        return i + 1;
      }
    }
    return json.size();
  }
  // Both true and null have four letters.
  if (json[pos] == 't' || json[pos] == 'n') return pos + 4;
  if (json[pos] == 'f') return pos + 5;
  size_t i = pos;
  while (i < json.size() &&
         std::string_view("0123456789+-.eE").find(json[i]) != std::string_view::npos) {
    ++i;
  }
  return i;
}

}  // namespace

// For a JSON array read into a D this gives "json: cannot unmarshal array into value of type
// quarro::bson::D".
std::string JSONUnmarshalTypeError::Message() const {
  return fmt::format("json: cannot unmarshal {} into value of type {}", value_, type_);
}

base::Result<std::string> D::MarshalJSON() const {
  std::string out;
  // On failure the string may already hold part of the document; it is dropped and only the error
  // is returned.
  if (base::Error err = AppendJSOND(out, *this, true)) return base::Unexpected(err);
  return out;
}

// The first character after white space decides the outcome. An object replaces the document, null
// makes it absent, and an array or another scalar is a type error that leaves the document as it
// was.
base::Error D::UnmarshalJSON(std::string_view json) {
  size_t pos = 0;
  while (pos < json.size() && IsJSONSpace(json[pos])) ++pos;
  // Arrays are refused before any parsing, so even a malformed one gets the type error, with the
  // offset just after its bracket.
  if (pos < json.size() && json[pos] == '[') {
    return base::MakeError<JSONUnmarshalTypeError>("array", "quarro::bson::D",
                                                   static_cast<int64_t>(pos + 1));
  }
  DBuilder builder;
  // Not strict: bytes after the first value are not examined.
  const bool ok =
      nlohmann::json::sax_parse(json.begin() + static_cast<std::ptrdiff_t>(pos), json.end(),
                                &builder, nlohmann::json::input_format_t::json, false);
  const bool object = pos < json.size() && json[pos] == '{';
  if (!ok) {
    // An object that fails to parse clears the document, so neither the old fields nor a partial
    // result remain; other failed input leaves it alone.
    if (object) *this = D::Nil();
    return builder.error() ? builder.error() : base::New("json: invalid input");
  }
  // The builder's result is set here, since a successful parse has closed the outermost object.
  if (object) {
    *this = std::move(*builder.result());
    return nullptr;
  }
  if (builder.first_kind() == "null") {
    *this = D::Nil();
    return nullptr;
  }
  return base::MakeError<JSONUnmarshalTypeError>(builder.first_kind(), "quarro::bson::D",
                                                 static_cast<int64_t>(ScalarTokenEnd(json, pos)));
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_RECORD(E, "bson.E", TANDRY_FIELD(Key, ""), TANDRY_FIELD(Value, ""))
TANDRY_DEFINE_NAMED(D, "bson.D")
TANDRY_DEFINE_NAMED(M, "bson.M")
TANDRY_DEFINE_NAMED(A, "bson.A")

}  // namespace quarro::bson

// Emitted here for files that ask for these descriptions without describe.h (extjson.cpp): an
// optimised build inlines every use in this file and would otherwise emit no symbol for them.
template const base::reflect::Type* base::reflect::TypeOf<quarro::bson::D>();
template const base::reflect::Type* base::reflect::TypeOf<quarro::bson::M>();
