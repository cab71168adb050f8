// The older library's codecs of texts, time instants and unsigned integers: StringCodec for the
// string kind, TimeCodec for base::Time (as a UTC datetime), UIntCodec for the unsigned integer
// kinds. Each also offers decodeType, a fresh value of the plain type for the requested kind. The
// option fields are set when a codec is made and only read afterwards; the shared instances serve
// any number of threads.

#pragma once

#include <memory>

#include "legacybson/bson/bsoncodec/codec.h"

namespace legacybson::bsoncodec {

class StringCodec final : public ValueEncoder, public ValueDecoder, public typeDecoder {
 public:
  bool DecodeObjectIDAsHex = true;  // an ObjectID as its 24 hex digits, else its 12 raw bytes

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
  base::Result<reflect::Value> decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                          const reflect::Type* t) const override;
};

// Instants are milliseconds since the Unix epoch, rounded toward negative infinity; one whose
// milliseconds do not fit 64 bits is refused. base::Time keeps no time zone, so the local-zone
// switches leave the decoded instant as it is.
class TimeCodec final : public ValueEncoder, public ValueDecoder, public typeDecoder {
 public:
  bool UseLocalTimeZone = false;

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
  base::Result<reflect::Value> decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                          const reflect::Type* t) const override;
};

// uint8 and uint16 as int32; uint, uint32 and uint64 as int64, or int32 when they fit under the
// minimum-size rule (the context's MinSize, or EncodeToMinSize for all but uint64).
class UIntCodec final : public ValueEncoder, public ValueDecoder, public typeDecoder {
 public:
  bool EncodeToMinSize = false;

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
  base::Result<reflect::Value> decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                          const reflect::Type* t) const override;
};

// The package's default instances, made once.
const std::shared_ptr<const StringCodec>& defaultStringCodec();
const std::shared_ptr<const TimeCodec>& defaultTimeCodec();
const std::shared_ptr<const UIntCodec>& defaultUIntCodec();

}  // namespace legacybson::bsoncodec
