// ObjectID: the older library's 12-byte object identifier (BSON type 0x07) with its hexadecimal,
// text and JSON forms. This library only reads and prints identifiers; it makes none. A plain
// value; safe from any number of threads.
//
//   auto id = legacybson::primitive::ObjectIDFromHex("5f1a2b3c4d5e6f7081920a1b");
//   id->String();  // ObjectID("5f1a2b3c4d5e6f7081920a1b")

#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/time.h"

namespace legacybson::primitive {

// Returned by ObjectIDFromHex for text that is not 24 bytes long.
inline const base::Error ErrInvalidHex =
    base::New("the provided hex string is not a valid ObjectID");

class ObjectID : public std::array<uint8_t, 12> {
 public:
  static constexpr std::string_view kTypeName = "primitive.ObjectID";

  constexpr ObjectID() : std::array<uint8_t, 12>{} {}
  constexpr explicit ObjectID(const std::array<uint8_t, 12>& bytes)
      : std::array<uint8_t, 12>(bytes) {}

  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  // ObjectID("<24 hex digits>").
  std::string String() const;
  // True when all twelve bytes are zero.
  bool IsZero() const;
  // Bytes 0..3 as big-endian unsigned seconds since the Unix epoch, in UTC.
  base::Time Timestamp() const;

  // The Hex digits; never fails.
  std::string MarshalText() const;
  // ObjectIDFromHex of the text (so empty text fails with ErrInvalidHex); on an error the
  // identifier is unchanged.
  [[nodiscard]] base::Error UnmarshalText(std::string_view text);

  // The Hex digits as a JSON string.
  std::string MarshalJSON() const;
  // In this order: exactly "null" (no change); exactly 12 bytes, taken raw as the identifier
  // (before any JSON reading, so a quoted 10-character string too); a JSON string, or an object
  // whose "$oid" member is a string. The text must then be empty (NilObjectID) or 24 hexadecimal
  // digits. JSON errors come back as the JSON reader gives them. On an error the identifier is
  // unchanged.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);

  friend constexpr bool operator==(const ObjectID&, const ObjectID&) = default;
  friend constexpr auto operator<=>(const ObjectID&, const ObjectID&) = default;
};

// The identifier of twelve zero bytes.
inline constexpr ObjectID NilObjectID{};

// 24 hexadecimal digits of either case. Errors: ErrInvalidHex for another length; the hexadecimal
// decoder's invalid-byte error ("encoding/hex: invalid byte: U+0067 'g'").
[[nodiscard]] base::Result<ObjectID> ObjectIDFromHex(std::string_view hex);

TANDRY_DESCRIBED(ObjectID);

}  // namespace legacybson::primitive
