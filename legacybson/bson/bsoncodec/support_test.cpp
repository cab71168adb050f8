// The shared test registry of codec_test_support.h.

#include "legacybson/bson/bsoncodec/codec_test_support.h"

#include "base/format.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec::testing {

// Serves all five signed integer kinds registered below, so each width goes out as a BSON int32
// and test values have to fit in 32 bits.
base::Error EncodeInt32(EncodeContext, bsonrw::ValueWriter& vw, const reflect::Value& v) {
  return vw.WriteInt32(static_cast<int32_t>(v.Int()));
}
base::Error DecodeInt32(DecodeContext, bsonrw::ValueReader& vr, const reflect::Value& v) {
  // Checked before the read, so a target that cannot be set fails without the reader having
  // consumed the value.
  if (!v.CanSet()) return base::New("int32 target not settable");
  auto i = vr.ReadInt32();
  if (!i) return i.error();
  v.SetInt(*i);
  return nullptr;
}
base::Error EncodeString(EncodeContext, bsonrw::ValueWriter& vw, const reflect::Value& v) {
  return vw.WriteString(v.String());
}
base::Error DecodeString(DecodeContext, bsonrw::ValueReader& vr, const reflect::Value& v) {
  // The wire type is tested first so that a mismatch reports the type that was found; the integer
  // decoder leaves that check to ReadInt32.
  if (vr.Type() != bsontype::String) {
    return base::Errorf("cannot decode %v into a string type", std::string(vr.Type().String()));
  }
  auto s = vr.ReadString();
  if (!s) return s.error();
  v.SetString(*std::move(s));
  return nullptr;
}

// Kind entries cover whole families of types, while the tEmpty entries match one exact type.
// Struct, map, pointer and empty-interface codecs serve both directions, so one object is
// registered as encoder and decoder.
CodecRegistry::CodecRegistry() : r(std::make_unique<Registry>()), structs(newDefaultStructCodec()) {
  for (reflect::Kind k : {reflect::Kind::kInt, reflect::Kind::kInt8, reflect::Kind::kInt16,
                          reflect::Kind::kInt32, reflect::Kind::kInt64}) {
    r->RegisterKindEncoder(k, EncoderOf(&EncodeInt32));
    r->RegisterKindDecoder(k, DecoderOf(&DecodeInt32));
  }
  r->RegisterKindEncoder(reflect::Kind::kString, EncoderOf(&EncodeString));
  r->RegisterKindDecoder(reflect::Kind::kString, DecoderOf(&DecodeString));
  r->RegisterKindEncoder(reflect::Kind::kStruct, structs);
  r->RegisterKindDecoder(reflect::Kind::kStruct, structs);
  r->RegisterKindEncoder(reflect::Kind::kMap, defaultMapCodec());
  r->RegisterKindDecoder(reflect::Kind::kMap, defaultMapCodec());
  r->RegisterKindEncoder(reflect::Kind::kPointer, pointers);
  r->RegisterKindDecoder(reflect::Kind::kPointer, pointers);
  r->RegisterTypeEncoder(tEmpty(), defaultEmptyInterfaceCodec());
  r->RegisterTypeDecoder(tEmpty(), defaultEmptyInterfaceCodec());
  // The type map tells a decoder with an empty-interface target which type to build: an int32 on
  // the wire becomes int32_t, an embedded document becomes primitive::M.
  r->RegisterTypeMapEntry(bsontype::Int32, reflect::TypeOf<int32_t>());
  r->RegisterTypeMapEntry(bsontype::String, reflect::TypeOf<std::string>());
  r->RegisterTypeMapEntry(bsontype::EmbeddedDocument, reflect::TypeOf<primitive::M>());
}
CodecRegistry::~CodecRegistry() = default;

base::Result<std::vector<uint8_t>> Encode(const Registry& r, const reflect::Value& v,
                                          EncodeContext ec) {
  // The context is a by-value copy, so setting the registry here leaves the caller's context alone
  // while nested codecs can look up their own element types.
  ec.Registry = &r;
  bsonrw::SliceWriter sink;
  // The pool is released from its owner and held by a static pointer, so it is shared by later
  // calls and never destroyed.
  static auto* pool = bsonrw::NewBSONValueWriterPool().release();
  auto vw = pool->Get(&sink);
  auto enc = r.LookupEncoder(v.type());
  if (!enc) return std::unexpected(enc.error());
  base::Error err = (*enc)->EncodeValue(ec, *vw, v);
  // The writer goes back before the error is looked at, so a failed encode returns it too.
  pool->Put(vw);
  if (err) return std::unexpected(err);
  return sink.buf;
}

base::Error Decode(const Registry& r, const std::vector<uint8_t>& doc, const reflect::Value& v,
                   DecodeContext dc) {
  dc.Registry = &r;
  // The bytes are presented as a document, so v needs a type whose decoder accepts one, such as a
  // struct or a map.
  auto vr = bsonrw::NewBSONValueReader(bsontype::EmbeddedDocument, doc);
  auto dec = r.LookupDecoder(v.type());
  if (!dec) return dec.error();
  return (*dec)->DecodeValue(dc, *vr, v);
}

}  // namespace legacybson::bsoncodec::testing
