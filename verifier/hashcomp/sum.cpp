/*
 * Turns a sum into text and into an eight-byte BSON int64 and back, keeping all 64 bits.
 */
#include "verifier/hashcomp/sum.h"

#include <fmt/format.h>

#include <cstring>

#include "base/reflect/describe.h"
#include "quarro-go/truncate/truncate.h"

namespace verifier::hashcomp {

namespace bsoncore = quarro::bsoncore;

TANDRY_DEFINE_OPAQUE(Sum, "hashcomp.Sum", kUint64)

std::string Sum::String() const { return fmt::format("0x{:x}", value_); }

base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> Sum::MarshalBSONValue() const {
  std::vector<uint8_t> bytes(8);
  // Shifts fix the order as little-endian whatever the host's own: 0x0102 is written as 02 01
  // followed by six zero bytes.
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value_ >> (8 * i));
  return std::pair{bsoncore::TypeInt64, std::move(bytes)};
}

base::Error Sum::UnmarshalBSONValue(bsoncore::Type type, std::span<const uint8_t> data) {
  if (type != bsoncore::TypeInt64) {
    return base::New(
        fmt::format("cannot decode BSON value of type {} as a checksum", bsoncore::String(type)));
  }
  // Only a short input is refused. Bytes past the eighth are not looked at.
  if (data.size() < 8) {
    return base::New(fmt::format("failed to parse BSON value {} as BSON int64",
                                 quarrogo::truncate::TruncateBytes(data)));
  }
  uint64_t v = 0;
  // Widening to 64 bits comes before the shift, which reaches 56 for the last byte.
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  value_ = v;
  return nullptr;
}

}  // namespace verifier::hashcomp
