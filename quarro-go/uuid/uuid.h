// `UUID` is the program's one type for 16-byte identifiers: the collection UUIDs that servers
// assign (the key of per-collection metadata, statistics and partitions) and the random
// identifiers the program makes itself. It travels as a BSON binary of subtype 4, as its canonical
// 36-character text (logs, messages, field names of UUID-keyed documents) and as that text inside
// a JSON string. A UUID is a plain value; share and copy it freely.
//
//   UUID id = UUID::New();                          // random, version 4
//   auto parsed = UUID::Parse("{0f4e...}");         // 36, 38 (braced or quoted), 45 (urn) or 32
//   std::string text = id.String();                 // "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"

#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-go/option/option.h"

namespace quarrogo::uuid {

// The BSON binary subtype of a UUID.
inline constexpr uint8_t kUUIDSubtype = 0x04;

// A BSON binary value: its subtype and a copy of its data.
struct Binary {
  uint8_t Subtype = 0;
  std::vector<uint8_t> Data;
};

class UUID {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  // The empty UUID: all 16 bytes zero. It is what an unset UUID field holds.
  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the system's cryptographic source. A failing source stops the
  // process; there is no error result.
  static UUID New();
  // The same, from random bytes each thread fetches for 32 UUIDs at once, so most make no system
  // call: for ids that only label, such as log lines' (a process forked without exec goes on with
  // its parent's stock).
  static UUID NewFromThreadStock();

  // Parses a text by its length: 36 (canonical), 38 (canonical between any two characters, such
  // as braces or double quotes), 45 ("urn:uuid:" in any case, then canonical) or 32 (hexadecimal
  // digits only); digits may be upper or lower case. Errors: "invalid UUID length: N",
  // "invalid urn prefix: \"...\"", "invalid UUID format".
  [[nodiscard]] static base::Result<UUID> Parse(std::string_view text);

  bool IsEmpty() const { return *this == UUID(); }
  const Bytes& bytes() const { return bytes_; }

  // The canonical text: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits joined by "-".
  std::string String() const;

  // Subtype 4 and a copy of the 16 bytes.
  Binary AsBinary() const;

  // BSON value hooks. The value bytes are the binary form: int32 length 16, subtype 0x04, then the
  // 16 bytes (21 bytes); the element type is binary (0x05). Marshalling never fails.
  [[nodiscard]] base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>>
  MarshalBSONValue() const;
  // Accepts only a binary of subtype 4 whose payload is exactly 16 bytes; on any error the UUID is
  // left unchanged.
  [[nodiscard]] base::Error UnmarshalBSONValue(quarro::bsoncore::Type type,
                                               std::span<const uint8_t> data);

  // Map-key hooks: the canonical text as a document field name, and back through Parse.
  [[nodiscard]] base::Result<std::string> MarshalKey() const { return String(); }
  // On failure: "error parsing string as UUID: <parser error>", wrapping the parser's error.
  [[nodiscard]] base::Error UnmarshalKey(std::string_view key);

  // JSON hooks: the canonical text in double quotes, and back from the raw token (quotes
  // included, which the 38-character form accepts).
  [[nodiscard]] base::Result<std::string> MarshalJSON() const { return "\"" + String() + "\""; }
  // On failure: "failed to parse string (<token>) as UUID: <parser error>", with the stack.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view raw_token);

  friend constexpr bool operator==(const UUID&, const UUID&) = default;
  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

// The UUID in data, which must be exactly 16 bytes; the subtype is not examined. Any other length
// is an error "invalid UUID (got N bytes)" rather than a partial copy.
[[nodiscard]] base::Result<UUID> ParseBinary(const Binary& binary);
[[nodiscard]] base::Result<UUID> ParseBinary(std::span<const uint8_t> data);

// Absent for no binary; otherwise ParseBinary's result.
[[nodiscard]] base::Result<option::Option<UUID>> MaybeParseBinary(const Binary* binary);

// Record fields may hold a UUID: it is written through its value hooks (binary subtype 4).
TANDRY_DESCRIBED(UUID);

}  // namespace quarrogo::uuid

template <>
struct std::hash<quarrogo::uuid::UUID> {
  std::size_t operator()(const quarrogo::uuid::UUID& u) const noexcept;
};
