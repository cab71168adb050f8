/*
 * Builds vectors of one of three element kinds and converts them to and from BSON binary values. A
 * kind tag says which of the vector's data members is in use, and the accessors check it before
 * they hand out that data. In binary form a vector is a kind byte, a padding byte and then the
 * elements; both directions keep to that layout, so a vector written out can be read in again.
 */
#include "quarro-driver/bson/vector.h"

#include <fmt/format.h>

#include <cstring>

#include "base/bytes.h"
#include "base/panic.h"
#include "base/reflect/describe.h"

namespace quarro::bson {
namespace {

std::string_view KindName(uint8_t t) {
  switch (t) {
    case Int8Vector:
      return "int8";
    case Float32Vector:
      return "float32";
    case PackedBitVector:
      return "packed bit";
  }
  return "invalid";
}

base::Error InvalidKind(uint8_t t) {
  return base::New(fmt::format("invalid Vector data type: {}", t));
}

[[noreturn]] void PanicWrongKind(const char* method, uint8_t t) {
  base::Panic(VectorTypeError(method, t).Message());
}

}  // namespace

std::string VectorTypeError::Message() const {
  return fmt::format("cannot call {}, on a type {} vector", method_, KindName(type_));
}

// Copies the elements, so the vector does not depend on the caller's span afterwards.
Vector NewVector(std::span<const int8_t> data) {
  Vector v;
  v.d_type_ = Int8Vector;
  v.int8_data_.assign(data.begin(), data.end());
  return v;
}

Vector NewVector(std::span<const float> data) {
  Vector v;
  v.d_type_ = Float32Vector;
  v.float32_data_.assign(data.begin(), data.end());
  return v;
}

base::Result<Vector> NewPackedBitVector(std::span<const uint8_t> bits, uint8_t padding) {
  // Padding counts unused bits in the last byte, so it stays within 0 to 7 and needs a byte to
  // apply to: one byte with padding 3 holds 5 bits, while padding 3 with no bytes is refused.
  if (padding > 7) return base::Unexpected(ErrVectorPaddingTooLarge);
  if (padding > 0 && bits.empty()) return base::Unexpected(ErrNonZeroVectorPadding);
  Vector v;
  v.d_type_ = PackedBitVector;
  v.bit_data_.assign(bits.begin(), bits.end());
  v.bit_padding_ = padding;
  return v;
}

// The span points into the vector's own storage. Asking for the wrong kind panics, where Int8OK
// answers with nullopt.
std::span<const int8_t> Vector::Int8() const {
  if (d_type_ != Int8Vector) PanicWrongKind("bson.Vector.Int8", d_type_);
  return int8_data_;
}

std::span<const float> Vector::Float32() const {
  if (d_type_ != Float32Vector) PanicWrongKind("bson.Vector.Float32", d_type_);
  return float32_data_;
}

PackedBits Vector::PackedBit() const {
  if (d_type_ != PackedBitVector) PanicWrongKind("bson.Vector.PackedBit", d_type_);
  return PackedBits{bit_data_, bit_padding_};
}

// An empty int8 vector gives an empty span; nullopt is kept for a wrong kind.
std::optional<std::span<const int8_t>> Vector::Int8OK() const {
  if (d_type_ != Int8Vector) return std::nullopt;
  return std::span<const int8_t>(int8_data_);
}

std::optional<std::span<const float>> Vector::Float32OK() const {
  if (d_type_ != Float32Vector) return std::nullopt;
  return std::span<const float>(float32_data_);
}

std::optional<PackedBits> Vector::PackedBitOK() const {
  if (d_type_ != PackedBitVector) return std::nullopt;
  return PackedBits{bit_data_, bit_padding_};
}

base::Result<bson::Binary> Vector::Binary() const {
  std::vector<uint8_t> data;
  switch (d_type_) {
    case Int8Vector:
      data.reserve(2 + int8_data_.size());
      data = {Int8Vector, 0};
      for (int8_t e : int8_data_) data.push_back(static_cast<uint8_t>(e));
      break;
    case Float32Vector:
      data.reserve(2 + 4 * float32_data_.size());
      data = {Float32Vector, 0};
      for (float e : float32_data_) {
        uint32_t bits;
        // Takes the bit pattern as an integer so that StoreLE32 can fix the byte order on any
        // machine: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
        std::memcpy(&bits, &e, 4);
        uint8_t le[4];
        base::StoreLE32(le, bits);
        data.insert(data.end(), le, le + 4);
      }
      break;
    case PackedBitVector:
      data.reserve(2 + bit_data_.size());
      data = {PackedBitVector, bit_padding_};
      data.insert(data.end(), bit_data_.begin(), bit_data_.end());
      break;
    default:
      return base::Unexpected(InvalidKind(d_type_));
  }
  return bson::Binary{TypeBinaryVector, std::move(data)};
}

base::Result<Vector> NewVectorFromBinary(const bson::Binary& b) {
  if (b.Subtype != TypeBinaryVector) return base::Unexpected(base::New("not a vector"));
  // Both header bytes must exist before they are read. Exactly two bytes are enough: with a known
  // kind and padding 0 they give an empty vector.
  if (b.Data.size() < 2) return base::Unexpected(ErrInsufficientVectorData);
  const uint8_t kind = b.Data[0];
  const uint8_t padding = b.Data[1];
  const auto rest = std::span<const uint8_t>(b.Data).subspan(2);
  switch (kind) {
    case Int8Vector: {
      if (padding != 0) return base::Unexpected(ErrNonZeroVectorPadding);
      std::vector<int8_t> elems;
      elems.reserve(rest.size());
      for (uint8_t e : rest) elems.push_back(static_cast<int8_t>(e));
      return NewVector(elems);
    }
    case Float32Vector: {
      if (padding != 0) return base::Unexpected(ErrNonZeroVectorPadding);
      // A float takes 4 bytes, so 8 bytes give two elements and 6 are refused; the division below
      // then loses nothing.
      if (rest.size() % 4 != 0) return base::Unexpected(ErrInsufficientVectorData);
      std::vector<float> elems(rest.size() / 4);
      for (size_t i = 0; i < elems.size(); ++i) {
        const uint32_t bits = base::LoadLE32(rest.data() + 4 * i);
        std::memcpy(&elems[i], &bits, 4);
      }
      return NewVector(elems);
    }
    case PackedBitVector:
      // The bit constructor checks the padding, so both ways of building such a vector follow the
      // same rules.
      return NewPackedBitVector(rest, padding);
    default:
      return base::Unexpected(InvalidKind(kind));
  }
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_OPAQUE(Vector, "bson.Vector", kStruct)

}  // namespace quarro::bson
