// The older library's entry points: one value to BSON value bytes or Extended JSON text through a
// registry, one BSON value back into a program value, and the default registry (made on first
// use, then shared by every thread). The type codes and binary subtypes under this package's
// names. All functions are safe to call from any thread.
//
//   auto [t, bytes] = *bson::MarshalValueWithRegistry(bson::DefaultRegistry().get(), list);
//   base::Error err = bson::UnmarshalValueWithRegistry(bson::DefaultRegistry().get(), t, bytes,
//                                                      &out);

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/value.h"
#include "legacybson/bson/bsontype/bsontype.h"
#include "legacybson/bson/raw.h"

namespace legacybson::bsoncodec {
class Registry;
class RegistryBuilder;
struct EncodeContext;
}  // namespace legacybson::bsoncodec

namespace legacybson::bson {

inline constexpr bsontype::Type TypeDouble = bsontype::Double;
inline constexpr bsontype::Type TypeString = bsontype::String;
inline constexpr bsontype::Type TypeEmbeddedDocument = bsontype::EmbeddedDocument;
inline constexpr bsontype::Type TypeArray = bsontype::Array;
inline constexpr bsontype::Type TypeBinary = bsontype::Binary;
inline constexpr bsontype::Type TypeUndefined = bsontype::Undefined;
inline constexpr bsontype::Type TypeObjectID = bsontype::ObjectID;
inline constexpr bsontype::Type TypeBoolean = bsontype::Boolean;
inline constexpr bsontype::Type TypeDateTime = bsontype::DateTime;
inline constexpr bsontype::Type TypeNull = bsontype::Null;
inline constexpr bsontype::Type TypeRegex = bsontype::Regex;
inline constexpr bsontype::Type TypeDBPointer = bsontype::DBPointer;
inline constexpr bsontype::Type TypeJavaScript = bsontype::JavaScript;
inline constexpr bsontype::Type TypeSymbol = bsontype::Symbol;
inline constexpr bsontype::Type TypeCodeWithScope = bsontype::CodeWithScope;
inline constexpr bsontype::Type TypeInt32 = bsontype::Int32;
inline constexpr bsontype::Type TypeTimestamp = bsontype::Timestamp;
inline constexpr bsontype::Type TypeInt64 = bsontype::Int64;
inline constexpr bsontype::Type TypeDecimal128 = bsontype::Decimal128;
inline constexpr bsontype::Type TypeMinKey = bsontype::MinKey;
inline constexpr bsontype::Type TypeMaxKey = bsontype::MaxKey;
inline constexpr uint8_t TypeBinaryGeneric = bsontype::BinaryGeneric;
inline constexpr uint8_t TypeBinaryFunction = bsontype::BinaryFunction;
inline constexpr uint8_t TypeBinaryBinaryOld = bsontype::BinaryBinaryOld;
inline constexpr uint8_t TypeBinaryUUIDOld = bsontype::BinaryUUIDOld;
inline constexpr uint8_t TypeBinaryUUID = bsontype::BinaryUUID;
inline constexpr uint8_t TypeBinaryMD5 = bsontype::BinaryMD5;
inline constexpr uint8_t TypeBinaryEncrypted = bsontype::BinaryEncrypted;
inline constexpr uint8_t TypeBinaryColumn = bsontype::BinaryColumn;
inline constexpr uint8_t TypeBinarySensitive = bsontype::BinarySensitive;
inline constexpr uint8_t TypeBinaryUserDefined = bsontype::BinaryUserDefined;

// A builder holding the default encoders, the default decoders and the primitive codecs.
std::unique_ptr<bsoncodec::RegistryBuilder> NewRegistryBuilder();
std::shared_ptr<bsoncodec::Registry> NewRegistry();
// Made on first use and kept for the process.
const std::shared_ptr<bsoncodec::Registry>& DefaultRegistry();

// One value as its type code and value bytes (no key).
[[nodiscard]] base::Result<std::pair<bsontype::Type, std::vector<uint8_t>>>
MarshalValueWithRegistry(const bsoncodec::Registry* r, const base::reflect::Value& val);
// The same with a whole context; the bytes are appended to `dst` (expected empty) and returned.
[[nodiscard]] base::Result<std::pair<bsontype::Type, std::vector<uint8_t>>>
MarshalValueAppendWithContext(const bsoncodec::EncodeContext* ec, std::vector<uint8_t> dst,
                              const base::reflect::Value& val);
// A value that encodes as a document, as Extended JSON text.
[[nodiscard]] base::Result<std::vector<uint8_t>> MarshalExtJSONWithRegistry(
    const bsoncodec::Registry* r, const base::reflect::Value& val, bool canonical, bool escapeHTML);
[[nodiscard]] base::Result<std::vector<uint8_t>> MarshalExtJSONAppendWithContext(
    const bsoncodec::EncodeContext* ec, std::vector<uint8_t> dst, const base::reflect::Value& val,
    bool canonical, bool escapeHTML);

// Decodes the value of type t held in `bytes` into `target` (see Decoder::Decode for the targets
// accepted; a settable handle is filled itself).
[[nodiscard]] base::Error UnmarshalValueWithRegistry(const bsoncodec::Registry* r, bsontype::Type t,
                                                     std::span<const uint8_t> bytes,
                                                     const base::reflect::Value& target);
// Into *target; a null pointer gives "cannot Decode to nil value".
template <class T>
[[nodiscard]] base::Error UnmarshalValueWithRegistry(const bsoncodec::Registry* r, bsontype::Type t,
                                                     std::span<const uint8_t> bytes, T* target) {
  if (target == nullptr) return ErrDecodeToNil;
  return UnmarshalValueWithRegistry(r, t, bytes, base::reflect::Value::Of(*target));
}

template <class T>
base::Error RawValue::Unmarshal(T* target) const {
  return UnmarshalWithRegistry(DefaultRegistry().get(), target);
}

}  // namespace legacybson::bson
