// Vector: a dense numeric vector (8-bit integers, 32-bit floats or packed bits) that travels in
// BSON as binary data of subtype 9, with the conversions to and from that binary form. A plain
// value, not changed after construction; concurrent reads are safe.
//
//   bson::Vector v = bson::NewVector(std::vector<float>{1.0f});
//   auto bin = v.Binary();                  // {9, 27 00 00 00 80 3f}
//   auto back = bson::NewVectorFromBinary(*bin);
//
// Binary form (the data of the binary value):
//   byte 0   element kind: 0x03 int8, 0x27 float32, 0x10 packed bits
//   byte 1   padding: unused bits at the end of the last packed-bit byte (0..7); 0 for the others
//   2..      int8: one signed byte per element; float32: 4 bytes each, IEEE 754 single precision,
//            little-endian; packed bits: the bit bytes as given

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bson/primitive.h"

namespace quarro::bson {

inline constexpr uint8_t Int8Vector = 0x03;
inline constexpr uint8_t Float32Vector = 0x27;
inline constexpr uint8_t PackedBitVector = 0x10;

inline const base::Error& ErrInsufficientVectorData =
    base::Sentinel(base::New("insufficient data"));
inline const base::Error& ErrNonZeroVectorPadding = base::Sentinel(base::New("padding must be 0"));
inline const base::Error& ErrVectorPaddingTooLarge =
    base::Sentinel(base::New("padding cannot be larger than 7"));

// An accessor was asked for the elements of another kind of vector.
class VectorTypeError final : public base::ErrorImpl {
 public:
  VectorTypeError(std::string method, uint8_t type) : method_(std::move(method)), type_(type) {}
  // "cannot call <method>, on a type <kind> vector" with kind "int8", "float32", "packed bit" or
  // "invalid".
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::VectorTypeError"; }
  const std::string& Method() const { return method_; }
  uint8_t Type() const { return type_; }

 private:
  std::string method_;
  uint8_t type_;
};

struct PackedBits {
  std::span<const uint8_t> bits;  // the vector's own bytes; lives as long as the vector
  uint8_t padding = 0;
};

class Vector {
 public:
  // The zero vector: kind 0, no elements, no binary form.
  Vector() = default;

  // The element kind; 0 for the zero vector.
  uint8_t Type() const { return d_type_; }

  // The elements, as the vector's own lists (they live as long as the vector). The plain forms
  // end the process through base::Panic with a VectorTypeError on a vector of another kind.
  std::span<const int8_t> Int8() const;
  std::span<const float> Float32() const;
  PackedBits PackedBit() const;
  std::optional<std::span<const int8_t>> Int8OK() const;
  std::optional<std::span<const float>> Float32OK() const;
  std::optional<PackedBits> PackedBitOK() const;

  // Subtype 9 and the binary form, in a list of its own. A vector of no known kind (the zero
  // vector) fails with "invalid Vector data type: <kind>".
  [[nodiscard]] base::Result<bson::Binary> Binary() const;

  friend bool operator==(const Vector&, const Vector&) = default;

 private:
  friend Vector NewVector(std::span<const int8_t> data);
  friend Vector NewVector(std::span<const float> data);
  friend base::Result<Vector> NewPackedBitVector(std::span<const uint8_t> bits, uint8_t padding);

  uint8_t d_type_ = 0;
  std::vector<int8_t> int8_data_;
  std::vector<float> float32_data_;
  std::vector<uint8_t> bit_data_;
  uint8_t bit_padding_ = 0;
};

// A vector of kind 0x03 or 0x27 holding a copy of data.
Vector NewVector(std::span<const int8_t> data);
Vector NewVector(std::span<const float> data);

// A packed-bit vector holding a copy of bits. Errors: ErrVectorPaddingTooLarge for padding above
// 7, ErrNonZeroVectorPadding for a padding with no bytes. Padding bits are neither checked nor
// cleared.
[[nodiscard]] base::Result<Vector> NewPackedBitVector(std::span<const uint8_t> bits,
                                                      uint8_t padding);

// The vector in b. Errors: "not a vector" for a subtype other than 9; ErrInsufficientVectorData
// for fewer than two bytes or a float tail that is not a multiple of 4; ErrNonZeroVectorPadding;
// ErrVectorPaddingTooLarge; "invalid Vector data type: <kind>".
[[nodiscard]] base::Result<Vector> NewVectorFromBinary(const bson::Binary& b);

TANDRY_DESCRIBED(Vector);

}  // namespace quarro::bson
