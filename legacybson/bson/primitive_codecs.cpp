/*
 * Connects Raw and RawValue to the codec registry, so that their stored bytes are copied to a
 * writer or filled from a reader without being turned into program values. Registration stores the
 * four functions under the two types. Each function first checks that the reflected value really
 * holds its type, and the encoders then check the bytes before bsonrw::Copier moves them.
 */
#include "legacybson/bson/primitive_codecs.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/panic.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/default_encoders.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/raw.h"

namespace legacybson::bson {

namespace reflect = base::reflect;
using bsoncodec::MakeArgError;
using bsoncodec::ValueDecoderError;
using bsoncodec::ValueEncoderError;

// Encoders and decoders are stored under the exact types RawValue and Raw, in the registry that rb
// holds. The null check has to come first because rb is dereferenced right after it.
void PrimitiveCodecs::RegisterPrimitiveCodecs(bsoncodec::RegistryBuilder* rb) {
  if (rb == nullptr) base::Panic("argument to RegisterPrimitiveCodecs must not be nil");
  bsoncodec::Registry& r = *rb->registry;
  r.RegisterTypeEncoder(reflect::TypeOf<RawValue>(), bsoncodec::EncoderOf(&RawValueEncodeValue));
  r.RegisterTypeEncoder(reflect::TypeOf<Raw>(), bsoncodec::EncoderOf(&RawEncodeValue));
  r.RegisterTypeDecoder(reflect::TypeOf<RawValue>(), bsoncodec::DecoderOf(&RawValueDecodeValue));
  r.RegisterTypeDecoder(reflect::TypeOf<Raw>(), bsoncodec::DecoderOf(&RawDecodeValue));
}

base::Error PrimitiveCodecs::RawValueEncodeValue(bsoncodec::EncodeContext, bsonrw::ValueWriter& vw,
                                                 const reflect::Value& val) {
  const auto* rv = val.IsValid() ? val.As<RawValue>() : nullptr;
  if (rv == nullptr) {
    return MakeArgError<ValueEncoderError>("RawValueEncodeValue", {reflect::TypeOf<RawValue>()}, {},
                                           val);
  }
  // The type code is tested before the bytes, since how the bytes are to be read depends on it.
  if (!rv->Type.IsValid()) {
    return base::Errorf("the RawValue Type specifies an invalid BSON type: %#x",
                        static_cast<int>(rv->Type.code));
  }
  // Checking before copying means that a bad value returns its error before anything has been
  // passed to vw.
  if (base::Error err = bsoncodec::checkValueBytes("the RawValue", rv->Type, rv->Value)) return err;
  return bsonrw::Copier{}.CopyValueFromBytes(vw, rv->Type, rv->Value);
}

base::Error PrimitiveCodecs::RawValueDecodeValue(bsoncodec::DecodeContext, bsonrw::ValueReader& vr,
                                                 const reflect::Value& val) {
  // Decoding assigns through the pointer, so a handle that can't be set is refused like one of the
  // wrong type.
  auto* rv = val.CanSet() ? val.As<RawValue>() : nullptr;
  if (rv == nullptr) {
    return MakeArgError<ValueDecoderError>("RawValueDecodeValue", {reflect::TypeOf<RawValue>()}, {},
                                           val);
  }
  // The bytes are gathered in a local vector and assigned only after the read succeeds, so a
  // failed read leaves the old RawValue in place.
  std::vector<uint8_t> bytes;
  auto t = bsonrw::Copier{}.AppendValueBytes(bytes, vr);
  if (!t) return t.error();
  *rv = RawValue{*t, std::move(bytes)};
  return nullptr;
}

base::Error PrimitiveCodecs::RawEncodeValue(bsoncodec::EncodeContext, bsonrw::ValueWriter& vw,
                                            const reflect::Value& val) {
  const auto* raw = val.IsValid() ? val.As<Raw>() : nullptr;
  if (raw == nullptr) {
    return MakeArgError<ValueEncoderError>("RawEncodeValue", {reflect::TypeOf<Raw>()}, {}, val);
  }
  // A Raw carries no type code of its own, so its bytes are checked as those of an embedded
  // document.
  if (base::Error err = bsoncodec::checkValueBytes("the Raw", bsontype::EmbeddedDocument, *raw)) {
    return err;
  }
  return bsonrw::Copier{}.CopyDocumentFromBytes(vw, *raw);
}

base::Error PrimitiveCodecs::RawDecodeValue(bsoncodec::DecodeContext, bsonrw::ValueReader& vr,
                                            const reflect::Value& val) {
  auto* raw = val.CanSet() ? val.As<Raw>() : nullptr;
  if (raw == nullptr) {
    return MakeArgError<ValueDecoderError>("RawDecodeValue", {reflect::TypeOf<Raw>()}, {}, val);
  }
  // A type code of 0 passes the test below as well and is copied as a document.
  const bsontype::Type t = vr.Type();
  if (t == bsontype::Null || t == bsontype::Undefined) {
    raw->clear();
    // The null or undefined must still be read, or the reader would stay on it.
    return t == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
  }
  // The binary reader would hand over the bytes of whatever value it stands on.
  if (t.code != 0 && t != bsontype::EmbeddedDocument) {
    return base::Errorf("cannot decode %v into a %s", std::string(t.String()),
                        reflect::TypeOf<Raw>()->name);
  }
  // The copier appends, so old bytes left here would end up in front of the new document. They are
  // gone even if the copy then fails.
  raw->clear();  // storage kept
  return bsonrw::Copier{}.AppendDocumentBytes(*raw, vr);
}

}  // namespace legacybson::bson
