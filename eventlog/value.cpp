/*
 * Turns a Value into general-purpose JSON text and into a readable type name, choosing the form by
 * its kind. DefaultInterfaceMarshal, the initial InterfaceMarshalFunc, starts Encode at depth 0 on
 * an empty string; Encode appends to that one string and calls itself for the members of lists and
 * maps. Failure travels back as a base::Error, with null meaning success. TimeFieldFormat,
 * DurationFieldUnit and FloatingPointPrecision are not read here, so this output can differ from
 * that of typed log fields. Object and array marshalers are handed over to their own operations
 * instead of being described here.
 */
#include "eventlog/value.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "base/bytes.h"
#include "base/json_string.h"
#include "eventlog/array.h"
#include "eventlog/event.h"
#include "eventlog/fields.h"
#include "eventlog/json/encoder.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace {

using Kind = Value::Kind;

// Deeply nested lists and maps are refused rather than allowed to exhaust the stack.
constexpr int kMaxDepth = 100;

// Gives the fixed name of each kind. TypeName relies on it where the kind alone settles the name,
// and as the fallback for lists and maps with no recorded C++ type.
std::string_view BaseTypeName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kString:
      return "std::string";
    case Kind::kBool:
      return "bool";
    // Value::Assign gives this kind to long long itself; other signed 8-byte integers, such as
    // long on 64-bit Linux, become kInt64. kUint and kUint64 are split the same way.
    case Kind::kInt:
      return "long long";
    case Kind::kInt8:
      return "int8_t";
    case Kind::kInt16:
      return "int16_t";
    case Kind::kInt32:
      return "int32_t";
    case Kind::kInt64:
      return "int64_t";
    case Kind::kUint:
      return "unsigned long long";
    case Kind::kUint8:
      return "uint8_t";
    case Kind::kUint16:
      return "uint16_t";
    case Kind::kUint32:
      return "uint32_t";
    case Kind::kUint64:
      return "uint64_t";
    case Kind::kFloat32:
      return "float";
    case Kind::kFloat64:
      return "double";
    case Kind::kTime:
      return "base::Time";
    case Kind::kDuration:
      return "base::Duration";
    // A std::span of bytes is stored under this kind too, so it is also named as a vector.
    case Kind::kBytes:
      return "std::vector<uint8_t>";
    case Kind::kStrings:
      return "std::vector<std::string>";
    case Kind::kBools:
      return "std::vector<bool>";
    case Kind::kInts:
      return "std::vector<long long>";
    case Kind::kInts8:
      return "std::vector<int8_t>";
    case Kind::kInts16:
      return "std::vector<int16_t>";
    case Kind::kInts32:
      return "std::vector<int32_t>";
    case Kind::kInts64:
      return "std::vector<int64_t>";
    case Kind::kUints:
      return "std::vector<unsigned long long>";
    case Kind::kUints16:
      return "std::vector<uint16_t>";
    case Kind::kUints32:
      return "std::vector<uint32_t>";
    case Kind::kUints64:
      return "std::vector<uint64_t>";
    case Kind::kFloats32:
      return "std::vector<float>";
    case Kind::kFloats64:
      return "std::vector<double>";
    case Kind::kTimes:
      return "std::vector<base::Time>";
    case Kind::kDurations:
      return "std::vector<base::Duration>";
    case Kind::kErrors:
      return "std::vector<base::Error>";
    case Kind::kError:
      return "base::Error";
    case Kind::kObject:
      return "eventlog::LogObjectMarshaler";
    case Kind::kArray:
      return "eventlog::LogArrayMarshaler";
    case Kind::kIPAddr:
      return "eventlog::IPAddress";
    case Kind::kIPPrefix:
      return "eventlog::IPNetwork";
    case Kind::kMACAddr:
      return "eventlog::HardwareAddress";
    case Kind::kRawJSON:
      return "eventlog::RawMessage";
    case Kind::kList:
      return "std::vector";
    case Kind::kMap:
      return "std::map";
    // Empty because such a value names itself: TypeName asks the OtherValue and does not come
    // here.
    case Kind::kOther:
      return "";
  }
  return "";
}

// A JSON string as a general-purpose encoder writes it: the logger's string rule, plus \u2028 and
// \u2029 escaped so that the text is also safe inside script sources.
void AppendGeneralString(std::string& dst, std::string_view s) {
  base::AppendJSONString(dst, s, {.line_separators = true, .del = true});
}

// JSON has no number for NaN or the infinities, so they are refused before anything is appended.
// The caller passes the width, 32 or 64, because a float arrives already widened to double.
base::Error AppendGeneralFloat(std::string& dst, double v, int bits) {
  if (std::isnan(v)) return base::New("json: unsupported value: NaN");
  if (std::isinf(v))
    return base::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  json::AppendFloat(dst, v, bits, -1);
  return nullptr;
}

base::Error Encode(std::string& dst, const Value& v, int depth);

// Appends one JSON array, with fn appending each element; an empty sequence gives []. The first
// failing element stops the loop and leaves dst unfinished: the floats 1 and NaN leave "[1,"
// behind, so a caller must discard dst on error.
template <class Seq, class Fn>
base::Error EncodeSeq(std::string& dst, const Seq& seq, Fn fn) {
  dst.push_back('[');
  bool first = true;
  for (const auto& e : seq) {
    if (!first) dst.push_back(',');
    first = false;
    if (base::Error err = fn(e)) return err;
  }
  dst.push_back(']');
  return nullptr;
}

// Encodes like a general-purpose JSON encoder: bytes as base64, times as RFC 3339 text with
// nanoseconds, durations as integer nanoseconds, maps with sorted keys, non-finite floats refused,
// errors as their message, object and array marshalers through their own operations.
base::Error Encode(std::string& dst, const Value& v, int depth) {
  // The outermost value is at depth 0 and each list or map adds one, so depth 100 is accepted and
  // 101 refused. A number inside 100 nested lists is written; inside 101 it fails. Nesting that
  // happens within marshalers is not counted.
  if (depth > kMaxDepth) return base::New("json: exceeded max depth");
  switch (v.kind()) {
    case Kind::kNull:
      json::AppendNil(dst);
      return nullptr;
    case Kind::kString:
      AppendGeneralString(dst, v.text());
      return nullptr;
    case Kind::kBytes: {
      // The bytes are held as a std::string, hence the cast. Base64 text has no character that
      // JSON must escape, so plain quotes around it are enough.
      const std::string& t = v.text();
      dst.push_back('"');
      dst.append(base::Base64Encode(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size())));
      dst.push_back('"');
      return nullptr;
    }
    case Kind::kBool:
      json::AppendBool(dst, v.boolean());
      return nullptr;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      // Assign widened each signed width to int64_t, so one accessor serves these five kinds.
      json::AppendInt(dst, v.int_value());
      return nullptr;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      json::AppendUint(dst, v.uint_value());
      return nullptr;
    case Kind::kFloat32:
      return AppendGeneralFloat(dst, v.float_value(), 32);
    case Kind::kFloat64:
      return AppendGeneralFloat(dst, v.float_value(), 64);
    case Kind::kTime:
      AppendGeneralString(dst, v.time().FormatRFC3339Nano());
      return nullptr;
    case Kind::kDuration:
      // The raw count is written, whatever unit the settings choose: 1.5 s becomes 1500000000.
      json::AppendInt(dst, v.duration().count());
      return nullptr;
    case Kind::kStrings:
      return EncodeSeq(dst, v.strings(), [&](const std::string& s) {
        AppendGeneralString(dst, s);
        // A null error tells EncodeSeq to go on; appending text cannot report a failure.
        return base::Error();
      });
    case Kind::kBools:
      return EncodeSeq(dst, v.bools(), [&](bool b) {
        json::AppendBool(dst, b);
        return base::Error();
      });
    case Kind::kInts:
    case Kind::kInts8:
    case Kind::kInts16:
    case Kind::kInts32:
    case Kind::kInts64:
      return EncodeSeq(dst, v.ints(), [&](int64_t i) {
        json::AppendInt(dst, i);
        return base::Error();
      });
    case Kind::kUints:
    case Kind::kUints16:
    case Kind::kUints32:
    case Kind::kUints64:
      return EncodeSeq(dst, v.uints(), [&](uint64_t u) {
        json::AppendUint(dst, u);
        return base::Error();
      });
    case Kind::kFloats32:
    case Kind::kFloats64: {
      // Both kinds store doubles, so the kind is the only record of the original width.
      const int bits = v.kind() == Kind::kFloats32 ? 32 : 64;
      return EncodeSeq(dst, v.floats(), [&](double f) { return AppendGeneralFloat(dst, f, bits); });
    }
    case Kind::kTimes:
      return EncodeSeq(dst, v.times(), [&](base::Time t) {
        AppendGeneralString(dst, t.FormatRFC3339Nano());
        return base::Error();
      });
    case Kind::kDurations:
      return EncodeSeq(dst, v.durations(), [&](base::Duration d) {
        json::AppendInt(dst, d.count());
        return base::Error();
      });
    case Kind::kErrors:
      // A null element keeps its place as null. Unlike a single error, an element that also
      // implements LogObjectMarshaler is still written as its message.
      return EncodeSeq(dst, v.errors(), [&](const base::Error& e) {
        if (e) {
          AppendGeneralString(dst, e.Message());
        } else {
          json::AppendNil(dst);
        }
        return base::Error();
      });
    case Kind::kError:
      // The object form wins over the message. A null error yields no marshaler and falls through
      // to null.
      if (const LogObjectMarshaler* obj = v.AsObjectMarshaler()) {
        AppendObject(dst, *obj);
      } else if (v.error()) {
        AppendGeneralString(dst, v.error().Message());
      } else {
        json::AppendNil(dst);
      }
      return nullptr;
    case Kind::kObject:
      // The pointer can be dereferenced because Assign leaves the value absent when given a null
      // marshaler pointer; arrays follow the same rule.
      AppendObject(dst, *v.object());
      return nullptr;
    case Kind::kArray: {
      Array a = Arr();
      v.array()->MarshalEventArray(a);
      a.Write(dst);
      return nullptr;
    }
    case Kind::kIPAddr:
      json::AppendIPAddr(dst, v.address());
      return nullptr;
    case Kind::kIPPrefix:
      json::AppendIPPrefix(dst, v.network().ip, v.network().mask);
      return nullptr;
    case Kind::kMACAddr:
      json::AppendMACAddr(dst, v.address());
      return nullptr;
    case Kind::kRawJSON:
      // Copied without parsing, so the result is valid JSON only if the caller supplied one
      // complete value.
      dst.append(v.text());
      return nullptr;
    case Kind::kList:
      return EncodeSeq(dst, v.list(), [&](const Value& e) { return Encode(dst, e, depth + 1); });
    case Kind::kMap: {
      dst.push_back('{');
      bool first = true;
      // Assign already sorted the entries by key, so this loop only keeps their order: b=1, a=2
      // comes out as {"a":2,"b":1}.
      for (const auto& [key, val] : v.map()) {
        if (!first) dst.push_back(',');
        first = false;
        AppendGeneralString(dst, key);
        dst.push_back(':');
        if (base::Error err = Encode(dst, val, depth + 1)) return err;
      }
      dst.push_back('}');
      return nullptr;
    }
    case Kind::kOther: {
      // The type's own text is appended unchanged; a failure is wrapped with the type's name so
      // the log shows which type refused.
      base::Result<std::string> out = v.other()->MarshalJSON();
      if (!out) {
        return base::New(fmt::format("json: error calling MarshalJSON for type {}: {}",
                                     v.other()->TypeName(), out.error().Message()));
      }
      dst.append(*out);
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

namespace internal_value {
// With a null buffer, __cxa_demangle allocates the result with malloc, so it is copied and then
// released with std::free. A name that cannot be demangled is returned as it came.
std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string name(out);
  std::free(out);
  return name;
}
}  // namespace internal_value

// A reference adds a single star however many pointers were followed: a pointer to an int holding
// 3 gives "int32_t*", while a null one gives "<nil>". Pointers to marshalers do not set ref_ and
// get no star.
std::string Value::TypeName() const {
  // The absent value, an absent reference and a null error have no value to name.
  if (kind_ == Kind::kNull || (kind_ == Kind::kError && !error())) return "<nil>";
  std::string name;
  switch (kind_) {
    case Kind::kError:
      name = std::string(error().TypeName());
      break;
    case Kind::kOther:
      name = other()->TypeName();
      break;
    case Kind::kObject: {
      // typeid on a reference to a polymorphic object gives its dynamic type, so the concrete
      // class is named, not the interface.
      const LogObjectMarshaler& marshaler = *object();
      name = internal_value::Demangle(typeid(marshaler).name());
      break;
    }
    case Kind::kArray: {
      const LogArrayMarshaler& marshaler = *array();
      name = internal_value::Demangle(typeid(marshaler).name());
      break;
    }
    case Kind::kList:
    case Kind::kMap:
      // type_ keeps the full container type with its element types, which the kind alone has lost.
      name = type_ != nullptr ? internal_value::Demangle(type_->name())
                              : std::string(BaseTypeName(kind_));
      break;
    default:
      name = std::string(BaseTypeName(kind_));
  }
  // A present reference is named as a pointer to what it refers to.
  if (ref_) name.push_back('*');
  return name;
}

// The result points into what the Value holds or borrows, so it must not be kept beyond the Value
// or a borrowed marshaler.
const LogObjectMarshaler* Value::AsObjectMarshaler() const {
  if (kind_ == Kind::kObject) return object();
  if (kind_ == Kind::kError && error()) {
    // A cast across to an interface that the error's base class need not know; it gives null when
    // the concrete error does not implement it.
    return dynamic_cast<const LogObjectMarshaler*>(error().get());
  }
  return nullptr;
}

// A null err still yields a Value of kind kError, for which IsNull() is false; error() must be
// tested as well.
Value DefaultErrorMarshal(const base::Error& err) { return Value(err); }

// The text is built in a local string, so whatever a failed Encode left half-written is dropped
// and the caller receives only the error.
base::Result<std::string> DefaultInterfaceMarshal(const Value& v) {
  std::string out;
  if (base::Error err = Encode(out, v, 0)) return base::Unexpected(err);
  return out;
}

}  // namespace eventlog
