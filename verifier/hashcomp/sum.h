// Sum: a 64-bit document hash or a collection checksum (the XOR of the sums of the documents a
// collection holds). A plain value; read it from any thread.
//
//   Sum total;
//   total ^= doc_sum;            // a document comes in (or goes out)
//   total.String();              // "0x7e1de54d9f36b36b"

#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bsoncore/type.h"

namespace verifier::hashcomp {

class Sum {
 public:
  constexpr Sum() = default;
  constexpr explicit Sum(uint64_t value) : value_(value) {}

  constexpr uint64_t Value() const { return value_; }

  // "0x" and the value in lower-case hexadecimal without leading zeros ("0x0" for zero).
  std::string String() const;

  // BSON value hooks. A sum is stored as an int64 whose 8 little-endian bytes are the sum's bits
  // unchanged, so a sum at or above 2^63 reads as a negative number and back to the same bits.
  [[nodiscard]] base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>>
  MarshalBSONValue() const;
  // Accepts only an int64. Errors: "cannot decode BSON value of type <type> as a checksum",
  // "failed to parse BSON value [<bytes>] as BSON int64" (fewer than 8 bytes). On an error the
  // sum is unchanged.
  [[nodiscard]] base::Error UnmarshalBSONValue(quarro::bsoncore::Type type,
                                               std::span<const uint8_t> data);

  constexpr Sum operator^(Sum other) const { return Sum(value_ ^ other.value_); }
  constexpr Sum& operator^=(Sum other) {
    value_ ^= other.value_;
    return *this;
  }
  friend constexpr bool operator==(Sum, Sum) = default;
  friend constexpr auto operator<=>(Sum, Sum) = default;

 private:
  uint64_t value_ = 0;
};

// Records may hold a Sum: it is written through its value hooks.
TANDRY_DESCRIBED(Sum);

}  // namespace verifier::hashcomp
