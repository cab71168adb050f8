// Typed reads of the fields of a server reply, with the codec's rules: a missing or null field
// leaves the target at its zero value, an integer target takes any integer or integral double
// that fits, a double target takes any number, and every other mismatch is a decoding error that
// names the field's path and both types ("error decoding key members.0.state: cannot decode
// string into an int32"). Keys are matched exactly, or without regard to ASCII case where a
// record declares no key names. The reads never trust the bytes: a malformed document is an
// error, never a crash. Pure functions; call from any thread.
//
//   int32_t n = 0;
//   if (base::Error err = replyfields::Int32(reply, "n", "n", &n)) return err;

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarrogo::quarroext::replyfields {

// The value under key (the first element with it), none when there is no such element. A
// document whose elements cannot be read is an error.
[[nodiscard]] base::Result<std::optional<quarro::bsoncore::Value>> Find(
    quarro::bsoncore::Document doc, std::string_view key, bool ignore_case = false);

// The name a decoding error gives a BSON type ("string", "int32", "embedded document", ...).
std::string TypeName(const quarro::bsoncore::Value& v);

// "error decoding key <path>: cannot decode <type of v> into <target>".
base::Error TypeError(std::string_view path, const quarro::bsoncore::Value& v,
                      std::string_view target);

// Conversions of one value (path names it in errors). Null converts to the zero value.
[[nodiscard]] base::Error ToInt32(const quarro::bsoncore::Value& v, std::string_view path,
                                  int32_t* out);
[[nodiscard]] base::Error ToInt64(const quarro::bsoncore::Value& v, std::string_view path,
                                  int64_t* out);
[[nodiscard]] base::Error ToUint64(const quarro::bsoncore::Value& v, std::string_view path,
                                   uint64_t* out);
[[nodiscard]] base::Error ToDouble(const quarro::bsoncore::Value& v, std::string_view path,
                                   double* out);
[[nodiscard]] base::Error ToBool(const quarro::bsoncore::Value& v, std::string_view path,
                                 bool* out);
[[nodiscard]] base::Error ToString(const quarro::bsoncore::Value& v, std::string_view path,
                                   std::string* out);
[[nodiscard]] base::Error ToTime(const quarro::bsoncore::Value& v, std::string_view path,
                                 base::Time* out);
// A nested document; null gives the empty document (no bytes).
[[nodiscard]] base::Error ToDocument(const quarro::bsoncore::Value& v, std::string_view path,
                                     quarro::bsoncore::Document* out);
// An array's values in order; null gives none.
[[nodiscard]] base::Error ToValues(const quarro::bsoncore::Value& v, std::string_view path,
                                   std::vector<quarro::bsoncore::Value>* out);

// Find and convert in one step; a missing key leaves out unchanged.
#define QUARROEXT_REPLY_FIELD(Name, T)                                                 \
  [[nodiscard]] base::Error Name(quarro::bsoncore::Document doc, std::string_view key, \
                                 std::string_view path, T* out, bool ignore_case = false);
QUARROEXT_REPLY_FIELD(Int32, int32_t)
QUARROEXT_REPLY_FIELD(Int64, int64_t)
QUARROEXT_REPLY_FIELD(Uint64, uint64_t)
QUARROEXT_REPLY_FIELD(Double, double)
QUARROEXT_REPLY_FIELD(Bool, bool)
QUARROEXT_REPLY_FIELD(String, std::string)
QUARROEXT_REPLY_FIELD(Time, base::Time)
QUARROEXT_REPLY_FIELD(SubDocument, quarro::bsoncore::Document)
QUARROEXT_REPLY_FIELD(Values, std::vector<quarro::bsoncore::Value>)
#undef QUARROEXT_REPLY_FIELD

// path + "." + key, or key alone for an empty path.
std::string Join(std::string_view path, std::string_view key);

}  // namespace quarrogo::quarroext::replyfields
