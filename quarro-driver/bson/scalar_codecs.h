// The default codecs of the scalar program values: booleans, signed integers and floats (served by
// kind), the library's own BSON value types (Binary, Vector, Undefined, ObjectID, DateTime, Null,
// Regex, DBPointer, Timestamp, MinKey, MaxKey, Decimal128, JavaScript, Symbol), the JSON number
// text and the parsed URL. Each moves one BSON value between a reader or writer and one program
// value reached through a value handle; RegisterScalarCodecs puts them into a registry.
//
// The functions keep no state: any number may run at once on different readers and writers.
//
// Shapes: XEncodeValue(ec, vw, v) makes at most one writer call; XDecodeType(dc, vr, t) decodes
// the current value into a fresh value of type t (for the kind decoders, of the kind's base type:
// bool, Int, int8_t ... int64_t, float, double); XDecodeValue(dc, vr, v) checks the settable
// target v, decodes with XDecodeType and stores the result. A refused target or type gives a
// ValueDecoderError or ValueEncoderError before anything is read or written.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsonnumber/json_number.h"
#include "base/reflect/type.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

// A number held as its JSON text ("42", "-1.5e3"). Encoded as a 64-bit integer when the text is a
// decimal int64, else as a double; decoded from any BSON number. One type for both BSON libraries.
using JSONNumber = base::JSONNumber;

// A binary value whose subtype cannot be read as text or bytes: "only binary values with subtype
// 0x00 or 0x02 can be decoded into <type name>, but got subtype <subtype in decimal>".
class DecodeBinaryError final : public base::ErrorImpl {
 public:
  DecodeBinaryError(uint8_t subtype, std::string type_name)
      : subtype_(subtype), type_name_(std::move(type_name)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::DecodeBinaryError"; }

  uint8_t subtype() const { return subtype_; }
  const std::string& type_name() const { return type_name_; }

 private:
  uint8_t subtype_;
  std::string type_name_;
};

// A double that is not integral (or a float32 target that cannot hold it exactly) while the
// decode context does not allow truncation. Compared with base::Is.
inline const base::Error& ErrCannotTruncate = base::Sentinel(base::New(
    "float64 can only be truncated to a lower precision type when truncation is enabled"));

// "%g overflows int64" with %g the shortest exact text of d ("9.223372036854776e+18", "+Inf").
[[nodiscard]] base::Error Int64OverflowError(double d);
// The double d as an int64 for an integer target: integral unless `truncate` (else
// ErrCannotTruncate), within [-2^63, 2^63) (else Int64OverflowError), then truncated toward zero.
// Shared with the unsigned-integer decoder.
[[nodiscard]] base::Result<int64_t> DoubleToInt64(double d, bool truncate);

#define TANDRY_BSON_SCALAR_CODEC_(X)                                                          \
  [[nodiscard]] base::Error X##EncodeValue(EncodeContext ec, ValueWriter& vw,                 \
                                           const reflect::Value& v);                          \
  [[nodiscard]] base::Result<reflect::Value> X##DecodeType(DecodeContext dc, ValueReader& vr, \
                                                           const reflect::Type* t);           \
  [[nodiscard]] base::Error X##DecodeValue(DecodeContext dc, ValueReader& vr,                 \
                                           const reflect::Value& v);

// Booleans: double (non-zero, NaN included, is true), boolean, int32 and int64 (non-zero is true).
TANDRY_BSON_SCALAR_CODEC_(Boolean)
// Signed integers: kinds int, int8, int16, int32, int64. Written as int32 for the narrow kinds and
// for an Int that fits, as int64 otherwise (an int64_t as int32 only under min_size).
TANDRY_BSON_SCALAR_CODEC_(Int)
// Kinds float32 and float64, written as a double.
TANDRY_BSON_SCALAR_CODEC_(Float)
TANDRY_BSON_SCALAR_CODEC_(JavaScript)
TANDRY_BSON_SCALAR_CODEC_(Symbol)
TANDRY_BSON_SCALAR_CODEC_(Binary)
TANDRY_BSON_SCALAR_CODEC_(Vector)
TANDRY_BSON_SCALAR_CODEC_(Undefined)
TANDRY_BSON_SCALAR_CODEC_(ObjectID)
TANDRY_BSON_SCALAR_CODEC_(DateTime)
TANDRY_BSON_SCALAR_CODEC_(Null)
TANDRY_BSON_SCALAR_CODEC_(Regex)
TANDRY_BSON_SCALAR_CODEC_(DBPointer)
TANDRY_BSON_SCALAR_CODEC_(Timestamp)
TANDRY_BSON_SCALAR_CODEC_(MinKey)
TANDRY_BSON_SCALAR_CODEC_(MaxKey)
TANDRY_BSON_SCALAR_CODEC_(Decimal128)
TANDRY_BSON_SCALAR_CODEC_(JSONNumber)
// base::URL itself (not a pointer to one), written as its text.
TANDRY_BSON_SCALAR_CODEC_(URL)

#undef TANDRY_BSON_SCALAR_CODEC_

}  // namespace quarro::bson
