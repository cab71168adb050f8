// PrimitiveCodecs: the four codecs that let Raw and RawValue travel through any encoder or decoder
// unchanged; NewRegistryBuilder registers them last. Plain functions without state.

#pragma once

#include "legacybson/bson/bsoncodec/codec.h"

namespace legacybson::bsoncodec {
class RegistryBuilder;
}

namespace legacybson::bson {

struct PrimitiveCodecs {
  // REQUIRES: rb not null (else the fatal path).
  static void RegisterPrimitiveCodecs(bsoncodec::RegistryBuilder* rb);

  // The value's bytes are checked (a type byte naming a type, exactly one value) before they are
  // copied, so a wrong RawValue fails instead of corrupting the output.
  static base::Error RawValueEncodeValue(bsoncodec::EncodeContext ec, bsonrw::ValueWriter& vw,
                                         const base::reflect::Value& val);
  static base::Error RawValueDecodeValue(bsoncodec::DecodeContext dc, bsonrw::ValueReader& vr,
                                         const base::reflect::Value& val);
  static base::Error RawEncodeValue(bsoncodec::EncodeContext ec, bsonrw::ValueWriter& vw,
                                    const base::reflect::Value& val);
  // Only a document (null and undefined give the empty Raw); any other value is refused with
  // "cannot decode %v into a %s", target unchanged.
  static base::Error RawDecodeValue(bsoncodec::DecodeContext dc, bsonrw::ValueReader& vr,
                                    const base::reflect::Value& val);
};

}  // namespace legacybson::bson
