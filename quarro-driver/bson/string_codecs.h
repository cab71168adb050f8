// The codec objects for texts (every type of kind string), the unsigned integer kinds, points in
// time (base::Time) and the unnamed byte list (std::vector<uint8_t>). Each is an encoder, a
// decoder and a type decoder in one; RegisterScalarCodecs registers instances with every flag
// off, so the context flags alone decide.
//
// The codecs are immutable after construction: one instance serves any number of threads.

#pragma once

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

// Texts: written as a BSON string; read from a string, a symbol, a binary of subtype 0x00 or 0x02
// (its bytes, unchecked), an ObjectID (as 24 hexadecimal digits, only with
// object_id_as_hex_string), or undefined and null (the empty text).
class StringCodec final : public ValueEncoder, public ValueDecoder, public TypeDecoder {
 public:
  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  // The result is a plain std::string whatever text type t is.
  [[nodiscard]] base::Result<reflect::Value> DecodeType(DecodeContext dc, ValueReader& vr,
                                                        const reflect::Type* t) const override;
};

// Kinds uint, uint8, uint16, uint32 and uint64. uint8 and uint16 are always written as int32;
// the wider kinds as int64, or as int32 when they fit and minimum size applies (the context's
// min_size, or `encode_to_min_size` for every kind but uint64); values past the int64 range fail.
// Decoding reads any BSON number, boolean, undefined or null and checks it fits the target kind
// (at most 2^63 - 1 even for uint64, since BSON has no wider integer).
class UintCodec final : public ValueEncoder, public ValueDecoder, public TypeDecoder {
 public:
  explicit UintCodec(bool encode_to_min_size = false) : encode_to_min_size_(encode_to_min_size) {}

  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  // The result has the kind's base type (Uint, uint8_t ... uint64_t).
  [[nodiscard]] base::Result<reflect::Value> DecodeType(DecodeContext dc, ValueReader& vr,
                                                        const reflect::Type* t) const override;

 private:
  const bool encode_to_min_size_;
};

// base::Time, written as a UTC datetime (milliseconds since the epoch, sub-millisecond parts
// dropped toward the earlier millisecond). Read from a datetime or int64 (milliseconds), a
// timestamp (its seconds), a string in RFC 3339 form, or undefined and null (the zero time).
// base::Time carries no zone, so `use_local_time_zone` (the flag here or the context's) cannot
// give a local reading: the instant is kept, in UTC.
class TimeCodec final : public ValueEncoder, public ValueDecoder, public TypeDecoder {
 public:
  explicit TimeCodec(bool use_local_time_zone = false)
      : use_local_time_zone_(use_local_time_zone) {}

  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Result<reflect::Value> DecodeType(DecodeContext dc, ValueReader& vr,
                                                        const reflect::Type* t) const override;

 private:
  const bool use_local_time_zone_;
};

// Exactly std::vector<uint8_t>, written as binary subtype 0x00 (an empty list as binary with no
// data: the list type cannot be null, so the null form and `encode_nil_as_empty` never come into
// play). Read from a binary of subtype 0x00 or 0x02, a string or a symbol (their bytes), or
// undefined and null (the empty list).
class ByteSliceCodec final : public ValueEncoder, public ValueDecoder, public TypeDecoder {
 public:
  explicit ByteSliceCodec(bool encode_nil_as_empty = false)
      : encode_nil_as_empty_(encode_nil_as_empty) {}

  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Result<reflect::Value> DecodeType(DecodeContext dc, ValueReader& vr,
                                                        const reflect::Type* t) const override;

 private:
  const bool encode_nil_as_empty_;
};

}  // namespace quarro::bson
