// Typed extractors of raw BSON values (64-bit integer, binary, string bytes) and the three-way
// comparators built on them, as the change-event applier reads the binary collation keys of the
// destination's last-write records. Pure functions over views; call from any thread.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarrogo::bsontools {

using quarro::bsoncore::Type;
using quarro::bsoncore::Value;

// An extractor found a value of another type: "cannot cast BSON <found> to <target>", the
// target being "64-bit integer" or "binary".
class CannotCastError final : public base::ErrorImpl {
 public:
  CannotCastError(Type found, Type target) : found_(found), target_(target) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsontools.cannotCastError"; }
  Type found() const { return found_; }
  Type target() const { return target_; }

 private:
  Type found_;
  Type target_;
};

// A BSON 64-bit integer with its eight bytes; any other type (32-bit integers and doubles too)
// is a CannotCastError.
[[nodiscard]] base::Result<int64_t> RawValueToInt64(const Value& v);

// A binary value's subtype and data (a view into v).
struct BinaryValue {
  uint8_t subtype = 0;
  std::span<const uint8_t> data;
};
[[nodiscard]] base::Result<BinaryValue> RawValueToBinary(const Value& v);

// The bytes of a string value without its length header and terminating byte, as a view into v.
// Errors: "expected BSON string but found <type>", "too few bytes (<n>) in BSON string",
// "BSON string header says <h> bytes but found <n>".
[[nodiscard]] base::Result<std::string_view> RawValueToStringBytes(const Value& v);

// -1, 0 or 1. Both values must be of the comparator's type; the first value's error comes first.
// Strings compare byte by byte without collation; binaries shorter first, then by lower subtype,
// then byte by byte.
[[nodiscard]] base::Result<int> CompareInt64s(const Value& a, const Value& b);
[[nodiscard]] base::Result<int> CompareStrings(const Value& a, const Value& b);
[[nodiscard]] base::Result<int> CompareBinaries(const Value& a, const Value& b);

// The comparator of a type: 64-bit integer, string and binary have one; null for the others.
using Comparator = base::Result<int> (*)(const Value&, const Value&);
Comparator ComparatorByType(Type type);

}  // namespace quarrogo::bsontools
