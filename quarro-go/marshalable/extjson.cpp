/*
 * Turns BSON documents and single values into Extended JSON, either canonical, with numbers
 * wrapped under a type key, or relaxed, with finite numbers written plainly. A Writer serves one
 * conversion and appends to one string: Value picks the form by kind and hands containers to
 * Object and Array, which call Value again for their entries. The nesting level travels down as an
 * argument and is checked when a container opens. An error stops the recursion at once, and the
 * entry points then return it in place of the partial text.
 */
#include "quarro-go/marshalable/extjson.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/time.h"
#include "quarro-driver/bsoncore/text.h"

namespace quarrogo::marshalable {
namespace {

namespace bson = quarro::bson;

// Built on the first call, which the language makes thread-safe for a local static, and shared by
// later calls.
const base::Error& ErrTooDeep() {
  static const base::Error err =
      base::New(fmt::format("value nests deeper than {} levels", kMaxExtJSONDepth));
  return err;
}

const base::Error& ErrAbsentDocument() {
  static const base::Error err =
      base::New("cannot convert an absent document to Extended JSON: a document is required");
  return err;
}

// A JSON string: quote, backslash and control bytes escaped (\b \f \n \r \t, others \u00XX), and
// each byte that does not start a valid UTF-8 character replaced by \ufffd.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    // ASCII bytes are complete characters, so they are handled here without decoding.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const base::RuneResult r = base::DecodeRune(s);
    // Size 1 marks an invalid byte. A genuine U+FFFD in the text takes three bytes, so it goes to
    // the other branch and is copied unchanged.
    if (r.rune == U'\uFFFD' && r.size == 1) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(r.size)));
    }
    s.remove_prefix(static_cast<std::size_t>(r.size));
  }
  out.push_back('"');
}

// Holds the chosen form and the text so far. Output is only ever appended, so the order of the
// calls is the order of the text.
class Writer {
 public:
  explicit Writer(bool canonical) : canonical_(canonical) {}

  base::Error Value(const bson::Value& v, int depth);
  // A D or an M at nesting level depth.
  template <class Doc>
  base::Error Object(const Doc& doc, int depth);

  // Returned as a mutable reference so the finished text can be moved out; the writer is not used
  // after that.
  std::string& out() { return out_; }

 private:
  base::Error Array(const bson::A& a, int depth);
  void Double(double f);
  // A plain number in the relaxed form, wrapped under `wrapper` in the canonical one.
  void Integer(std::string_view wrapper, int64_t n) {
    if (canonical_) {
      // The digits go out as a string: 5 under $numberInt becomes {"$numberInt":"5"}.
      Wrapped(wrapper, std::to_string(n));
    } else {
      out_ += std::to_string(n);
    }
  }
  void Wrapped(std::string_view key, std::string_view text) {
    // The key is written without escaping, so it must be a plain literal such as $oid; only the
    // text is escaped.
    out_ += "{\"";
    out_ += key;
    out_ += "\":";
    AppendString(out_, text);
    out_ += '}';
  }

  bool canonical_;
  std::string out_;
};

void Writer::Double(double f) {
  const std::string text = quarro::bsoncore::FormatDouble(f);
  // JSON has no literal for infinity or NaN, so these are wrapped in the relaxed form too.
  if (canonical_ || !std::isfinite(f)) {
    Wrapped("$numberDouble", text);
  } else {
    out_ += text;
  }
}

// The key and value of an entry of a D or an M.
const std::string& KeyOf(const bson::E& e) { return e.Key; }
const bson::Value& ValueOf(const bson::E& e) { return e.Value; }
const std::string& KeyOf(const std::pair<const std::string, bson::Value>& e) { return e.first; }
const bson::Value& ValueOf(const std::pair<const std::string, bson::Value>& e) { return e.second; }

// Serves D and M alike through the KeyOf and ValueOf overloads. Entries come out in the
// container's own iteration order, and a key that occurs twice in a D is written twice.
template <class Doc>
base::Error Writer::Object(const Doc& doc, int depth) {
  // Bounds the recursion, so deeply nested input gives an error before it can exhaust the stack.
  if (depth > kMaxExtJSONDepth) return ErrTooDeep();
  out_ += '{';
  bool first = true;
  for (const auto& entry : doc) {
    if (!first) out_ += ',';
    first = false;
    AppendString(out_, KeyOf(entry));
    out_ += ':';
    // Passes this object's own level; Value adds one if the entry is a container. In {"a":{"b":1}}
    // the outer object is level 1 and the inner one level 2.
    if (base::Error err = Value(ValueOf(entry), depth)) return err;
  }
  out_ += '}';
  return nullptr;
}

// Arrays count against the same depth limit as documents, so a mix of both cannot nest deeper.
base::Error Writer::Array(const bson::A& a, int depth) {
  if (depth > kMaxExtJSONDepth) return ErrTooDeep();
  out_ += '[';
  bool first = true;
  for (const bson::Value& v : a) {
    if (!first) out_ += ',';
    first = false;
    if (base::Error err = Value(v, depth)) return err;
  }
  out_ += ']';
  return nullptr;
}

// `depth` is the nesting level of the container holding v.
base::Error Writer::Value(const bson::Value& v, int depth) {
  using Kind = bson::Value::Kind;
  switch (v.kind()) {
    case Kind::kEmpty:
    case Kind::kNull:
      out_ += "null";
      return nullptr;
    case Kind::kDouble:
      Double(*v.As<double>());
      return nullptr;
    case Kind::kString:
      AppendString(out_, *v.As<std::string>());
      return nullptr;
    case Kind::kD: {
      const bson::D& d = *v.As<bson::D>();
      // A nil D inside another value is written as null, whereas MarshalExtJSON refuses one as the
      // whole document.
      if (d.IsNil()) {
        out_ += "null";
        return nullptr;
      }
      return Object(d, depth + 1);
    }
    case Kind::kM:
      return Object(*v.As<bson::M>(), depth + 1);
    case Kind::kA: {
      const bson::A& a = *v.As<bson::A>();
      if (a.IsNil()) {
        out_ += "null";
        return nullptr;
      }
      return Array(a, depth + 1);
    }
    case Kind::kBinary: {
      const bson::Binary& b = *v.As<bson::Binary>();
      out_ += "{\"$binary\":{\"base64\":";
      AppendString(out_, base::Base64Encode(b.Data));
      // Doubled braces are fmt's escape, so the four at the end print two, closing both objects.
      // The subtype has at least two hex digits: 0 gives "00".
      out_ += fmt::format(",\"subType\":\"{:02x}\"}}}}", b.Subtype);
      return nullptr;
    }
    case Kind::kUndefined:
      out_ += "{\"$undefined\":true}";
      return nullptr;
    case Kind::kObjectID:
      Wrapped("$oid", v.As<bson::ObjectID>()->Hex());
      return nullptr;
    case Kind::kBoolean:
      out_ += *v.As<bool>() ? "true" : "false";
      return nullptr;
    case Kind::kDateTime: {
      const int64_t ms = v.As<bson::DateTime>()->Millis();
      const base::Time t = base::Time::UnixMilli(ms);
      // The relaxed text form covers 1970 through year 9999. Other dates keep the number even when
      // relaxed: -1 gives {"$date":{"$numberLong":"-1"}}.
      if (!canonical_ && ms >= 0 && t.Year() <= 9999) {
        Wrapped("$date", t.FormatRFC3339Nano());
      } else {
        out_ += "{\"$date\":";
        Wrapped("$numberLong", std::to_string(ms));
        out_ += '}';
      }
      return nullptr;
    }
    case Kind::kRegex: {
      const bson::Regex& r = *v.As<bson::Regex>();
      out_ += "{\"$regularExpression\":{\"pattern\":";
      AppendString(out_, r.Pattern);
      out_ += ",\"options\":";
      AppendString(out_, r.Options);
      out_ += "}}";
      return nullptr;
    }
    case Kind::kDBPointer: {
      const bson::DBPointer& p = *v.As<bson::DBPointer>();
      out_ += "{\"$dbPointer\":{\"$ref\":";
      AppendString(out_, p.DB);
      out_ += ",\"$id\":";
      Wrapped("$oid", p.Pointer.Hex());
      out_ += "}}";
      return nullptr;
    }
    case Kind::kJavaScript:
      Wrapped("$code", v.As<bson::JavaScript>()->code);
      return nullptr;
    case Kind::kSymbol:
      Wrapped("$symbol", v.As<bson::Symbol>()->symbol);
      return nullptr;
    case Kind::kCodeWithScope: {
      const bson::CodeWithScope& c = *v.As<bson::CodeWithScope>();
      out_ += "{\"$code\":";
      AppendString(out_, c.Code.code);
      out_ += ",\"$scope\":";
      // The $code wrapper counts as a level of its own: inside a level 1 document, a scope
      // document is opened at level 3.
      if (base::Error err = Value(c.Scope, depth + 1)) return err;
      out_ += '}';
      return nullptr;
    }
    case Kind::kInt32:
      Integer("$numberInt", *v.As<int32_t>());
      return nullptr;
    case Kind::kTimestamp: {
      const bson::Timestamp& ts = *v.As<bson::Timestamp>();
      // Both parts are plain numbers in either form.
      out_ += fmt::format("{{\"$timestamp\":{{\"t\":{},\"i\":{}}}}}", ts.T, ts.I);
      return nullptr;
    }
    case Kind::kInt64:
      Integer("$numberLong", *v.As<int64_t>());
      return nullptr;
    case Kind::kDecimal128:
      Wrapped("$numberDecimal", v.As<bson::Decimal128>()->String());
      return nullptr;
    case Kind::kMinKey:
      out_ += "{\"$minKey\":1}";
      return nullptr;
    case Kind::kMaxKey:
      out_ += "{\"$maxKey\":1}";
      return nullptr;
    case Kind::kAny:
      break;  // program values need the codecs: see the error below
  }
  // Reached by kAny through the break above, and by a kind that no case lists.
  return base::New("value of an unknown kind has no Extended JSON form");
}

template <class Doc>
base::Result<std::string> Finish(const Doc& doc, bool canonical) {
  Writer w(canonical);
  // The document itself is level 1, so exactly kMaxExtJSONDepth nested levels are accepted.
  if (base::Error err = w.Object(doc, 1)) return base::Unexpected(std::move(err));
  return std::move(w.out());
}

}  // namespace

base::Result<std::string> MarshalExtJSON(const bson::D& doc, bool canonical) {
  // Only a nil D is refused; one that is merely empty gives {}.
  if (doc.IsNil()) return base::Unexpected(ErrAbsentDocument());
  return Finish(doc, canonical);
}

base::Result<std::string> MarshalExtJSON(const bson::M& doc, bool canonical) {
  return Finish(doc, canonical);
}

base::Result<std::string> MarshalValueExtJSON(const bson::Value& value, bool canonical) {
  Writer w(canonical);
  // A bare value sits in no container, so it starts at level 0; a document passed here then opens
  // at level 1 and meets the same limit as in MarshalExtJSON.
  if (base::Error err = w.Value(value, 0)) return base::Unexpected(std::move(err));
  return std::move(w.out());
}

}  // namespace quarrogo::marshalable
