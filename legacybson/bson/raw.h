// Raw, RawElement and RawValue: the older library's top-level raw types. Raw holds one whole
// document's bytes, RawElement one element's (type byte, key, value), RawValue one value with its
// type code. They own their bytes (results read from a Raw are copies of the parts they cover), so
// each can outlive what it was read from. Plain values; concurrent reads are safe.
//
//   bson::Raw doc(bytes);
//   auto v = doc.LookupErr({"a", "b"});          // a RawValue
//   int32_t n = 0;
//   base::Error err = v->UnmarshalWithRegistry(bson::DefaultRegistry().get(), &n);

#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/reflect/value.h"
#include "base/time.h"
#include "legacybson/bson/bsontype/bsontype.h"
#include "legacybson/bson/primitive/decimal128.h"
#include "legacybson/bson/primitive/objectid.h"

namespace legacybson::bsoncodec {
class Registry;
struct DecodeContext;
}  // namespace legacybson::bsoncodec

namespace legacybson::bson {

// "Registry cannot be nil", "DecodeContext cannot be nil", "cannot Decode to nil value".
extern const base::Error ErrNilRegistry;
extern const base::Error ErrNilContext;
extern const base::Error ErrDecodeToNil;

class Raw;

struct RawValue {
  bsontype::Type Type;
  std::vector<uint8_t> Value;  // without type byte or key

  bool IsZero() const { return Type.code == 0 && Value.empty(); }
  // Same type and bytes.
  bool Equal(const RawValue& other) const { return Type == other.Type && Value == other.Value; }
  friend bool operator==(const RawValue& a, const RawValue& b) { return a.Equal(b); }

  // Decodes the value into *target through the registry's decoder for T.
  template <class T>
  [[nodiscard]] base::Error UnmarshalWithRegistry(const bsoncodec::Registry* r, T* target) const {
    return UnmarshalWithRegistryInto(
        r, target == nullptr ? base::reflect::Value() : base::reflect::Value::Of(*target),
        target == nullptr);
  }
  template <class T>
  [[nodiscard]] base::Error Unmarshal(T* target) const;  // with DefaultRegistry (marshal.h)
  template <class T>
  [[nodiscard]] base::Error UnmarshalWithContext(const bsoncodec::DecodeContext* dc,
                                                 T* target) const {
    return UnmarshalWithContextInto(
        dc, target == nullptr ? base::reflect::Value() : base::reflect::Value::Of(*target),
        target == nullptr);
  }
  // The untyped forms: `target` is the pointee's handle (invalid for a null pointer).
  [[nodiscard]] base::Error UnmarshalWithRegistryInto(const bsoncodec::Registry* r,
                                                      const base::reflect::Value& target,
                                                      bool null_pointer) const;
  [[nodiscard]] base::Error UnmarshalWithContextInto(const bsoncodec::DecodeContext* dc,
                                                     const base::reflect::Value& target,
                                                     bool null_pointer) const;

  [[nodiscard]] base::Error Validate() const;
  // Double, 32-bit and 64-bit integers and Decimal128.
  bool IsNumber() const;
  std::string String() const;
  std::string DebugString() const;

  // Typed accessors: the plain form fails through the fatal path as the raw layer's does on a
  // type mismatch or short bytes; the OK form answers nullopt instead.
  double Double() const;
  std::optional<double> DoubleOK() const;
  std::string StringValue() const;
  std::optional<std::string> StringValueOK() const;
  Raw Document() const;
  std::optional<Raw> DocumentOK() const;
  Raw Array() const;
  std::optional<Raw> ArrayOK() const;
  std::pair<uint8_t, std::vector<uint8_t>> Binary() const;
  std::optional<std::pair<uint8_t, std::vector<uint8_t>>> BinaryOK() const;
  primitive::ObjectID ObjectID() const;
  std::optional<primitive::ObjectID> ObjectIDOK() const;
  bool Boolean() const;
  std::optional<bool> BooleanOK() const;
  int64_t DateTime() const;
  std::optional<int64_t> DateTimeOK() const;
  base::Time Time() const;
  std::optional<base::Time> TimeOK() const;
  std::pair<std::string, std::string> Regex() const;
  std::optional<std::pair<std::string, std::string>> RegexOK() const;
  std::pair<std::string, primitive::ObjectID> DBPointer() const;
  std::optional<std::pair<std::string, primitive::ObjectID>> DBPointerOK() const;
  std::string JavaScript() const;
  std::optional<std::string> JavaScriptOK() const;
  std::string Symbol() const;
  std::optional<std::string> SymbolOK() const;
  std::pair<std::string, Raw> CodeWithScope() const;
  std::optional<std::pair<std::string, Raw>> CodeWithScopeOK() const;
  int32_t Int32() const;
  std::optional<int32_t> Int32OK() const;
  int32_t AsInt32() const;
  std::optional<int32_t> AsInt32OK() const;
  std::pair<uint32_t, uint32_t> Timestamp() const;
  std::optional<std::pair<uint32_t, uint32_t>> TimestampOK() const;
  int64_t Int64() const;
  std::optional<int64_t> Int64OK() const;
  int64_t AsInt64() const;
  std::optional<int64_t> AsInt64OK() const;
  primitive::Decimal128 Decimal128() const;
  std::optional<primitive::Decimal128> Decimal128OK() const;
};

class RawElement : public std::vector<uint8_t> {
 public:
  using std::vector<uint8_t>::vector;
  explicit RawElement(std::span<const uint8_t> b) : std::vector<uint8_t>(b.begin(), b.end()) {}

  std::string Key() const;
  [[nodiscard]] base::Result<std::string> KeyErr() const;
  RawValue Value() const;
  [[nodiscard]] base::Result<RawValue> ValueErr() const;
  [[nodiscard]] base::Error Validate() const;
  // Canonical Extended JSON of a one-member document holding this element, or "<malformed>".
  std::string String() const;
  std::string DebugString() const;
};

class Raw : public std::vector<uint8_t> {
 public:
  using std::vector<uint8_t>::vector;
  explicit Raw(std::span<const uint8_t> b) : std::vector<uint8_t>(b.begin(), b.end()) {}

  [[nodiscard]] base::Error Validate() const;
  RawValue Lookup(std::initializer_list<std::string_view> keys) const;
  [[nodiscard]] base::Result<RawValue> LookupErr(
      std::initializer_list<std::string_view> keys) const;
  // No bytes: no elements and no error; otherwise the raw layer's listing, or its error alone.
  [[nodiscard]] base::Result<std::vector<RawElement>> Elements() const;
  [[nodiscard]] base::Result<std::vector<RawValue>> Values() const;
  // Past the last element: the fatal path, as the raw layer's Index.
  RawElement Index(size_t i) const;
  [[nodiscard]] base::Result<RawElement> IndexErr(size_t i) const;
  std::string String() const;
};

TANDRY_DESCRIBED(Raw);
TANDRY_DESCRIBED(RawValue);

}  // namespace legacybson::bson
