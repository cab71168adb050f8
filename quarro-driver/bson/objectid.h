// ObjectID: the 12-byte BSON object identifier (type 0x07), which orders roughly by creation time
// and is unique across processes, with its generator and its hexadecimal, text and JSON forms.
// A plain value; generation uses one process-wide atomic counter and may run from any number of
// threads at once.
//
//   quarro::bson::ObjectID id = quarro::bson::NewObjectID();
//   auto same = quarro::bson::ObjectIDFromHex(id.Hex());  // *same == id

#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/time.h"

namespace quarro::bson {

// Returned by ObjectIDFromHex for text that is not 24 characters long.
inline const base::Error& ErrInvalidHex =
    base::Sentinel(base::New("the provided hex string is not a valid ObjectID"));

// Byte layout, in this order on the wire:
//   0..3   seconds since the Unix epoch at creation (low 32 bits), big-endian
//   4..8   five random bytes drawn once per process
//   9..11  low 24 bits of the process-wide counter, big-endian
class ObjectID : public std::array<uint8_t, 12> {
 public:
  constexpr ObjectID() : std::array<uint8_t, 12>{} {}
  constexpr explicit ObjectID(const std::array<uint8_t, 12>& bytes)
      : std::array<uint8_t, 12>(bytes) {}

  // The creation second in UTC, bytes 0..3 read as an unsigned count (never before 1970).
  base::Time Timestamp() const;

  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  // ObjectID("<24 hex digits>").
  std::string String() const;
  // True when all twelve bytes are zero.
  bool IsZero() const;

  // The Hex digits; never fails.
  std::string MarshalText() const;
  // Empty text: no change. Otherwise the identifier becomes ObjectIDFromHex of the text; on an
  // error it is left unchanged and the error returned.
  [[nodiscard]] base::Error UnmarshalText(std::string_view text);

  // The Hex digits as a JSON string (26 bytes), never the extended JSON object; never fails.
  std::string MarshalJSON() const;
  // Accepts, in this order: exactly "null" (no change); a JSON string of hexadecimal digits
  // (between the first and the last byte, not unescaped); twelve bytes that are not valid JSON,
  // taken as the identifier's bytes; an object with a "$oid" string member (name matched in any
  // letter case). On an error the identifier is unchanged.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);

  friend constexpr bool operator==(const ObjectID&, const ObjectID&) = default;
  friend constexpr auto operator<=>(const ObjectID&, const ObjectID&) = default;
};

// The identifier of twelve zero bytes.
inline constexpr ObjectID NilObjectID{};

// A new identifier for the current time.
ObjectID NewObjectID();

// A new identifier carrying the seconds of t (truncated to their low 32 bits).
ObjectID NewObjectIDFromTimestamp(base::Time t);

// Parses 24 hexadecimal digits of either case. Errors: ErrInvalidHex for another length; the
// hexadecimal decoder's invalid-byte error ("encoding/hex: invalid byte: U+0067 'g'").
[[nodiscard]] base::Result<ObjectID> ObjectIDFromHex(std::string_view hex);

// Sets the process-wide counter, so a test can watch it wrap. Returns the previous value.
uint32_t SetObjectIDCounterForTest(uint32_t value);

// Seen by the codecs as a fixed array of 12 bytes (never empty by length; IsZero decides).
TANDRY_DESCRIBED(ObjectID);

}  // namespace quarro::bson
