// The older library's default encoder set: DefaultValueEncoders holds the encoders of the scalar
// and special BSON types and the three hook encoders (MarshalBSONValue with this library's type
// code, MarshalBSON, ProxyBSON); RegisterDefaultEncoders fills a builder with them and the default
// codec instances, by type, by kind and by hook, in that order. Plain functions without state;
// any number may run at once.
//
// What a hook hands over is checked before the binary writer copies it (the type byte names a
// type, the bytes are exactly one value, documents are sound at the top level), so a wrong length
// from a hook fails the encoding instead of corrupting the output.

#pragma once

#include <span>
#include <string_view>

#include "legacybson/bson/bsoncodec/codec.h"

namespace legacybson::bsoncodec {

class RegistryBuilder;

struct DefaultValueEncoders {
  // REQUIRES: rb not null (else the fatal path).
  static void RegisterDefaultEncoders(RegistryBuilder* rb);

  static base::Error BooleanEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                        const reflect::Value& val);
  // int8, int16 and int32 as int32; int as int32 when it fits; int64 as int32 only under MinSize.
  static base::Error IntEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                    const reflect::Value& val);
  static base::Error FloatEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val);
  static base::Error ObjectIDEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                         const reflect::Value& val);
  static base::Error Decimal128EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                           const reflect::Value& val);
  // A decimal int64 text as an integer (MinSize applies), any other number text as a double.
  static base::Error JSONNumberEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                           const reflect::Value& val);
  static base::Error URLEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                    const reflect::Value& val);
  // Arrays of E as documents, of bytes as binary values, others as arrays.
  static base::Error ArrayEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val);
  static base::Error ValueMarshalerEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                               const reflect::Value& val);
  static base::Error MarshalerEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                          const reflect::Value& val);
  // The value the hook names, encoded in the receiver's place; each step counts a nesting level,
  // so an endless chain of proxies fails with the depth error.
  static base::Error ProxyEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val);
  static base::Error JavaScriptEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                           const reflect::Value& val);
  static base::Error SymbolEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                       const reflect::Value& val);
  static base::Error BinaryEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                       const reflect::Value& val);
  static base::Error UndefinedEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                          const reflect::Value& val);
  static base::Error DateTimeEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                         const reflect::Value& val);
  static base::Error NullEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                     const reflect::Value& val);
  static base::Error RegexEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val);
  static base::Error DBPointerEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                          const reflect::Value& val);
  static base::Error TimestampEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                          const reflect::Value& val);
  static base::Error MinKeyEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                       const reflect::Value& val);
  static base::Error MaxKeyEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                       const reflect::Value& val);
  static base::Error CoreDocumentEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                             const reflect::Value& val);
  // The scope is encoded into a pooled writer first, both given back on every path.
  static base::Error CodeWithScopeEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                              const reflect::Value& val);
};

// Whether v is a null pointer whose base type (all pointer levels stripped) provides `hook`.
bool isImplementationNil(const reflect::Value& v, const reflect::Type* hook);

// Bytes handed over for one value of type t are that: a type byte naming a type, exactly one
// value's bytes, a sound document or array at the top level. `source` names the giver in errors.
[[nodiscard]] base::Error checkValueBytes(std::string_view source, bsontype::Type t,
                                          std::span<const uint8_t> bytes);

}  // namespace legacybson::bsoncodec
