/*
 * Looks up a field of a BSON document by key and converts its value to a C++ type, or returns an
 * error that names the field's path. The per-type readers at the end come from one macro: each
 * calls Find, then hands the value to its converter. The integer converters share ToInteger and
 * differ only in bounds and target name. No state is kept between calls; results go through the
 * out pointer, and the path serves only for messages.
 */
#include "quarro-go/quarroext/reply_fields.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-go/quarroext/ascii_internal.h"

namespace quarrogo::quarroext::replyfields {

namespace bc = quarro::bsoncore;

namespace {

bool IsNull(const bc::Value& v) { return v.type == bc::TypeNull || v.type == bc::TypeUndefined; }

// An integer in [lo, hi] from any integer or integral double.
template <class T>
base::Error ToInteger(const bc::Value& v, std::string_view path, std::string_view target, T* out,
                      long double lo, long double hi) {
  // Null skips the range check, since zero lies within the bounds of each of the three callers.
  if (IsNull(v)) {
    *out = 0;
    return nullptr;
  }
  long double n = 0;
  if (auto i = v.Int32OK()) {
    n = *i;
  } else if (auto l = v.Int64OK()) {
    n = static_cast<long double>(*l);
  } else if (auto d = v.DoubleOK()) {
    // Infinity equals its own floor, so the integral test alone would let it through. 3.0 passes
    // as 3, while 3.5 is an error.
    if (!std::isfinite(*d) || std::floor(*d) != *d) {
      return base::New(base::Sprintf("error decoding key %s: cannot decode double %v into %s", path,
                                     *d, target));
    }
    n = *d;
  } else {
    return TypeError(path, v, target);
  }
  // Both bounds are inclusive: 2147483648 is rejected for an int32 and -1 for a uint64. This must
  // come before the casts below, because converting an out-of-range floating value to an integer
  // is undefined behavior.
  if (n < lo || n > hi) {
    return base::New(base::Sprintf("error decoding key %s: %v overflows %s", path,
                                   bc::Value(v).String(), target));
  }
  // An int64 is copied from the integer itself, not from n: where long double has fewer than 64
  // bits of precision, n may already be rounded.
  if (auto l = v.Int64OK()) {
    *out = static_cast<T>(*l);
  } else {
    *out = static_cast<T>(n);
  }
  return nullptr;
}

}  // namespace

// Nested reads build their path step by step: "members" and "0" give "members.0", and adding
// "state" gives "members.0.state". The empty path adds no leading dot.
std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

base::Result<std::optional<bc::Value>> Find(bc::Document doc, std::string_view key,
                                            bool ignore_case) {
  if (doc.empty()) return std::optional<bc::Value>();
  base::Result<std::vector<bc::Element>> elems = doc.Elements();
  if (!elems) return base::Unexpected(elems.error());
  // The first match in document order wins: {n: 1, n: 2} gives 1. With ignore_case, an earlier "N"
  // is taken even when an exact "n" follows.
  for (const bc::Element& e : *elems) {
    std::string k = e.Key();
    if (ignore_case ? internal_ascii::EqualFold(k, key) : k == key)
      return std::optional<bc::Value>(e.Value());
  }
  return std::optional<bc::Value>();
}

std::string TypeName(const bc::Value& v) {
  // Zero is no BSON element type, so it gets a word of its own for the message.
  if (static_cast<uint8_t>(v.type) == 0) return "nothing";
  return std::string(bc::String(v.type));
}

base::Error TypeError(std::string_view path, const bc::Value& v, std::string_view target) {
  return base::New(
      base::Sprintf("error decoding key %s: cannot decode %s into %s", path, TypeName(v), target));
}

base::Error ToInt32(const bc::Value& v, std::string_view path, int32_t* out) {
  return ToInteger(v, path, "an int32", out, std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max());
}

base::Error ToInt64(const bc::Value& v, std::string_view path, int64_t* out) {
  // Doubles beyond 2^63 do not fit; the bound is the largest double below it.
  return ToInteger(v, path, "an int64", out, -9223372036854775808.0L, 9223372036854775807.0L);
}

// An int32 or int64 can fail the range check here only by being negative; the upper bound matters
// for doubles.
base::Error ToUint64(const bc::Value& v, std::string_view path, uint64_t* out) {
  return ToInteger(v, path, "a uint64", out, 0.0L, 18446744073709551615.0L);
}

// Large int64 values are rounded without an error: 9007199254740993 becomes 9007199254740992.
// Unlike the integer conversions, there is no range check.
base::Error ToDouble(const bc::Value& v, std::string_view path, double* out) {
  if (IsNull(v)) {
    *out = 0;
  } else if (auto d = v.DoubleOK()) {
    *out = *d;
  } else if (auto i = v.Int32OK()) {
    *out = *i;
  } else if (auto l = v.Int64OK()) {
    *out = static_cast<double>(*l);
  } else {
    return TypeError(path, v, "a float64");
  }
  return nullptr;
}

base::Error ToBool(const bc::Value& v, std::string_view path, bool* out) {
  if (IsNull(v)) {
    *out = false;
  } else if (auto b = v.BooleanOK()) {
    *out = *b;
  } else {
    return TypeError(path, v, "a boolean");
  }
  return nullptr;
}

base::Error ToString(const bc::Value& v, std::string_view path, std::string* out) {
  if (IsNull(v)) {
    out->clear();
  } else if (auto s = v.StringValueOK()) {
    *out = std::move(*s);
  } else {
    return TypeError(path, v, "a string");
  }
  return nullptr;
}

// Only a BSON date-time is accepted, read as milliseconds since the Unix epoch; a plain number is
// a type error, not a timestamp.
base::Error ToTime(const bc::Value& v, std::string_view path, base::Time* out) {
  if (IsNull(v)) {
    *out = base::Time();
  } else if (auto t = v.DateTimeOK()) {
    *out = base::Time::UnixMilli(*t);
  } else {
    return TypeError(path, v, "a date-time");
  }
  return nullptr;
}

base::Error ToDocument(const bc::Value& v, std::string_view path, bc::Document* out) {
  if (IsNull(v)) {
    *out = bc::Document();
    return nullptr;
  }
  std::optional<bc::Document> d = v.DocumentOK();
  if (!d) return TypeError(path, v, "a document");
  // Validated before the assignment, so a malformed nested document leaves out as it was.
  if (base::Error err = d->Validate()) {
    return base::Wrap(err, base::Sprintf("error decoding key %s", path));
  }
  *out = *d;
  return nullptr;
}

base::Error ToValues(const bc::Value& v, std::string_view path, std::vector<bc::Value>* out) {
  // Cleared first, so out is empty after null and after a failure. The other conversions leave out
  // untouched when they fail.
  out->clear();
  if (IsNull(v)) return nullptr;
  std::optional<bc::Array> a = v.ArrayOK();
  if (!a) return TypeError(path, v, "an array");
  base::Result<std::vector<bc::Value>> values = a->Values();
  if (!values) return base::Wrap(values.error(), base::Sprintf("error decoding key %s", path));
  *out = std::move(*values);
  return nullptr;
}

// A missing key returns success without calling Convert, whereas a null value reaches it and
// resets the target. With out holding 5, a missing key keeps 5 and a null makes it 0, so a reused
// target must be reset by the caller.
#define QUARROEXT_REPLY_FIELD(Name, T, Convert)                                           \
  base::Error Name(bc::Document doc, std::string_view key, std::string_view path, T* out, \
                   bool ignore_case) {                                                    \
    base::Result<std::optional<bc::Value>> v = Find(doc, key, ignore_case);               \
    if (!v) return base::Wrap(v.error(), base::Sprintf("error decoding key %s", path));   \
    if (!v->has_value()) return nullptr;                                                  \
    return Convert(**v, path, out);                                                       \
  }
QUARROEXT_REPLY_FIELD(Int32, int32_t, ToInt32)
QUARROEXT_REPLY_FIELD(Int64, int64_t, ToInt64)
QUARROEXT_REPLY_FIELD(Uint64, uint64_t, ToUint64)
QUARROEXT_REPLY_FIELD(Double, double, ToDouble)
QUARROEXT_REPLY_FIELD(Bool, bool, ToBool)
QUARROEXT_REPLY_FIELD(String, std::string, ToString)
QUARROEXT_REPLY_FIELD(Time, base::Time, ToTime)
QUARROEXT_REPLY_FIELD(SubDocument, bc::Document, ToDocument)
QUARROEXT_REPLY_FIELD(Values, std::vector<bc::Value>, ToValues)
#undef QUARROEXT_REPLY_FIELD

}  // namespace quarrogo::quarroext::replyfields
