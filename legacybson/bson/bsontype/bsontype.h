// The type byte of the older BSON library kept for the set container, its named codes and the
// binary subtypes. Plain values; use from any thread.

#pragma once

#include <cstdint>
#include <string_view>

#include "base/reflect/hook_family.h"

namespace legacybson::bsontype {

// One type byte. Any byte may be held; codes that name no type print as "invalid".
struct Type {
  uint8_t code = 0;

  // "double", "embedded document", "UTC datetime", ...; "invalid" for 0x00 and every code that
  // names no type. The text is static.
  std::string_view String() const;

  // True for 0x01..0x13, 0x7F and 0xFF.
  constexpr bool IsValid() const {
    return (code >= 0x01 && code <= 0x13) || code == 0x7F || code == 0xFF;
  }

  friend constexpr bool operator==(Type, Type) = default;
};

inline constexpr Type Double{0x01};
inline constexpr Type String{0x02};
inline constexpr Type EmbeddedDocument{0x03};
inline constexpr Type Array{0x04};
inline constexpr Type Binary{0x05};
inline constexpr Type Undefined{0x06};
inline constexpr Type ObjectID{0x07};
inline constexpr Type Boolean{0x08};
inline constexpr Type DateTime{0x09};
inline constexpr Type Null{0x0A};
inline constexpr Type Regex{0x0B};
inline constexpr Type DBPointer{0x0C};
inline constexpr Type JavaScript{0x0D};
inline constexpr Type Symbol{0x0E};
inline constexpr Type CodeWithScope{0x0F};
inline constexpr Type Int32{0x10};
inline constexpr Type Timestamp{0x11};
inline constexpr Type Int64{0x12};
inline constexpr Type Decimal128{0x13};
inline constexpr Type MaxKey{0x7F};
inline constexpr Type MinKey{0xFF};

// Binary subtypes.
inline constexpr uint8_t BinaryGeneric = 0x00;
inline constexpr uint8_t BinaryFunction = 0x01;
inline constexpr uint8_t BinaryBinaryOld = 0x02;
inline constexpr uint8_t BinaryUUIDOld = 0x03;
inline constexpr uint8_t BinaryUUID = 0x04;
inline constexpr uint8_t BinaryMD5 = 0x05;
inline constexpr uint8_t BinaryEncrypted = 0x06;
inline constexpr uint8_t BinaryColumn = 0x07;
inline constexpr uint8_t BinarySensitive = 0x08;
inline constexpr uint8_t BinaryUserDefined = 0x80;

}  // namespace legacybson::bsontype

// Value hooks whose type code is this library's belong to this library's registry, never to the
// current one's (and the other way round).
template <>
struct base::reflect::ValueHookFamilyOf<legacybson::bsontype::Type> {
  static constexpr HookFamily value = HookFamily::kLegacy;
};
