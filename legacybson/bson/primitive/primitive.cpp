/*
 * Implements the text and JSON forms of the BSON value types and registers their descriptions for
 * reflection. Dates pass through base::Time in both directions, with milliseconds as the stored
 * unit. The display strings are put together with fmt, and a code value's scope, which may hold
 * different types, is rendered by looking at its type at run time.
 */
#include "legacybson/bson/primitive/primitive.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/reflect/describe.h"
#include "base/strconv.h"

namespace legacybson::primitive {

base::Time DateTime::Time() const { return base::Time::UnixMilli(ms_); }

base::Result<std::string> DateTime::MarshalJSON() const {
  const base::Time t = Time();
  // RFC 3339 has room for four year digits, so other years are refused before formatting.
  if (t.Year() < 0 || t.Year() > 9999) {
    return base::Unexpected(base::New("DateTime.MarshalJSON: year outside of range [0,9999]"));
  }
  return "\"" + t.FormatRFC3339Nano() + "\"";
}

base::Error DateTime::UnmarshalJSON(std::string_view json) {
  if (json == "null") return nullptr;
  // The text is decoded as the JSON string it is, so escapes (\u0030, \/) mean what they say.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON yields a discarded value, which is not a string either, so
  // both cases end here.
  if (!parsed.is_string()) {
    return base::New("DateTime.UnmarshalJSON: input is not a JSON string");
  }
  base::Result<base::Time> t = base::Time::ParseRFC3339(parsed.get_ref<const std::string&>());
  // ms_ is still untouched at this point. On success, 1969-12-31T23:59:58.500Z gives -2 seconds
  // and 500 milliseconds, so -1500.
  if (!t) return t.error();
  // Floor of the seconds, then the whole milliseconds of the second: sub-millisecond parts drop.
  ms_ = t->Unix() * 1000 + t->Nanosecond() / 1'000'000;
  return nullptr;
}

std::string Regex::String() const {
  // Doubled braces are fmt's escape for single ones: pattern a.b with option i prints {"pattern":
  // "a.b", "options": "i"}.
  return fmt::format("{{\"pattern\": \"{}\", \"options\": \"{}\"}}", Pattern, Options);
}

std::string DBPointer::String() const {
  return fmt::format("{{\"db\": \"{}\", \"pointer\": \"{}\"}}", DB, Pointer.String());
}

std::string CodeWithScope::String() const {
  // The scope goes in without quotes, exactly as ScopeText renders it.
  return fmt::format("{{\"code\": \"{}\", \"scope\": {}}}", static_cast<const std::string&>(Code),
                     ScopeText(Scope));
}

// Tries an empty check first, then the type's own String method, then a format chosen by kind. The
// method must come before the switch, or a named type with its own text would print as its bare
// underlying value.
std::string ScopeText(const reflect::Any& value) {
  if (!value.HasValue()) return "<nil>";
  const reflect::Type* type = value.type();
  const reflect::MethodSlot& string_method = type->method(reflect::Method::kString);
  // A method that needs an addressable value is passed over, and the type falls through to its
  // kind.
  if (string_method.fn != nullptr && !string_method.needs_addr) {
    // The cast relies on the kString slot holding a function of type StringFn.
    return reinterpret_cast<reflect::StringFn>(string_method.fn)(value.value().ptr());
  }
  const reflect::Value v = value.value();
  switch (type->kind) {
    case reflect::Kind::kString:
      return v.String();
    case reflect::Kind::kBool:
      return v.Bool() ? "true" : "false";
    case reflect::Kind::kInt:
    case reflect::Kind::kInt8:
    case reflect::Kind::kInt16:
    case reflect::Kind::kInt32:
    case reflect::Kind::kInt64:
      return base::FormatInt(v.Int());
    case reflect::Kind::kUint:
    case reflect::Kind::kUint8:
    case reflect::Kind::kUint16:
    case reflect::Kind::kUint32:
    case reflect::Kind::kUint64:
      return base::FormatUint(v.Uint());
    case reflect::Kind::kFloat32:
    case reflect::Kind::kFloat64:
      return base::FormatFloat(v.Float(), 'g', -1, 64);
    default:
      // Other kinds show only their type name in braces, not their contents.
      return "{" + type->name + "}";
  }
}

M D::Map() const {
  M m;
  // For a repeated key the last value wins: a=1 followed by a=2 gives a=2, where a plain insert
  // would keep 1.
  for (const E& e : *this) m.insert_or_assign(e.Key, e.Value);
  return m;
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_RECORD(Binary, "primitive.Binary", TANDRY_FIELD(Subtype, ""), TANDRY_FIELD(Data, ""))
TANDRY_DEFINE_OPAQUE(ObjectID, "primitive.ObjectID", kArray)
TANDRY_DEFINE_OPAQUE(Decimal128, "primitive.Decimal128", kStruct)
TANDRY_DEFINE_OPAQUE(DateTime, "primitive.DateTime", kInt64)
TANDRY_DEFINE_OPAQUE(Regex, "primitive.Regex", kStruct)
TANDRY_DEFINE_OPAQUE(DBPointer, "primitive.DBPointer", kStruct)
TANDRY_DEFINE_NAMED(JavaScript, "primitive.JavaScript")
TANDRY_DEFINE_NAMED(Symbol, "primitive.Symbol")
TANDRY_DEFINE_OPAQUE(CodeWithScope, "primitive.CodeWithScope", kStruct)
TANDRY_DEFINE_OPAQUE(Timestamp, "primitive.Timestamp", kStruct)
TANDRY_DEFINE_OPAQUE(MinKey, "primitive.MinKey", kStruct)
TANDRY_DEFINE_OPAQUE(MaxKey, "primitive.MaxKey", kStruct)
TANDRY_DEFINE_OPAQUE(Null, "primitive.Null", kStruct)
TANDRY_DEFINE_OPAQUE(Undefined, "primitive.Undefined", kStruct)
TANDRY_DEFINE_RECORD(E, "primitive.E", TANDRY_FIELD(Key, ""), TANDRY_FIELD(Value, ""))
TANDRY_DEFINE_NAMED(M, "primitive.M")
TANDRY_DEFINE_NAMED(D, "primitive.D")
TANDRY_DEFINE_NAMED(A, "primitive.A")

}  // namespace legacybson::primitive
