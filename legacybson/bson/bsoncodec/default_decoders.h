// The default decoders of the older library: one pair (a value form and a type form) for each
// BSON value type, the JSON number text and the URL, and the boolean, signed integer and float
// kinds (default_decoders.cpp); the decoders of structured values, the ordered document D,
// fixed-size arrays, the raw bsoncore::Document, CodeWithScope, and the two hooks through which a
// program type decodes itself (UnmarshalBSONValue with this library's type code, UnmarshalBSON),
// with the element readers the list codec shares (document_decoders.cpp). RegisterDefaultDecoders
// installs them and the default codecs in a builder. Every container decoder counts one nesting
// level. Plain functions without state; any number may run at once on different readers.

#pragma once

#include <vector>

#include "legacybson/bson/bsoncodec/codec.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec {

class RegistryBuilder;

#define LEGACY_BSONCODEC_DECODER_PAIR_(VALUE, TYPE)                                               \
  static base::Error VALUE(DecodeContext dc, bsonrw::ValueReader& vr, const reflect::Value& val); \
  static base::Result<reflect::Value> TYPE(DecodeContext dc, bsonrw::ValueReader& vr,             \
                                           const reflect::Type* t)

struct DefaultValueDecoders {
  // Type decoders, kind decoders, type-map entries and hooks, in that order. REQUIRES: rb not
  // null (else the fatal path).
  static void RegisterDefaultDecoders(RegistryBuilder* rb);

  // The scalar pairs. The type form gives a fresh value of the decoder's own type (the exact-width
  // integer or float of the requested kind), the value form stores it into a settable target.
  LEGACY_BSONCODEC_DECODER_PAIR_(BooleanDecodeValue, booleanDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(IntDecodeValue, intDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(FloatDecodeValue, floatDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(JavaScriptDecodeValue, javaScriptDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(SymbolDecodeValue, symbolDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(BinaryDecodeValue, binaryDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(UndefinedDecodeValue, undefinedDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(ObjectIDDecodeValue, objectIDDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(DateTimeDecodeValue, dateTimeDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(NullDecodeValue, nullDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(RegexDecodeValue, regexDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(DBPointerDecodeValue, dBPointerDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(TimestampDecodeValue, timestampDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(MinKeyDecodeValue, minKeyDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(MaxKeyDecodeValue, maxKeyDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(Decimal128DecodeValue, decimal128DecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(JSONNumberDecodeValue, jsonNumberDecodeType);
  LEGACY_BSONCODEC_DECODER_PAIR_(URLDecodeValue, urlDecodeType);

  // Null gives the empty D; a document its elements in order (nested documents become D unless
  // the context names a default document type). An element's error comes back without its key,
  // the target left empty.
  static base::Error DDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                  const reflect::Value& val);
  // A fixed-size array from a BSON array, from a document (arrays of E), from a binary (arrays
  // of bytes), or zeroed by null or undefined. Positions past the decoded ones keep their values.
  static base::Error ArrayDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                      const reflect::Value& val);
  static base::Error ValueUnmarshalerDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                                 const reflect::Value& val);
  static base::Error UnmarshalerDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                            const reflect::Value& val);
  // A document into a bsoncore::Document that owns its bytes; null and undefined give the empty
  // document; any other value is refused, target unchanged.
  static base::Error CoreDocumentDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                             const reflect::Value& val);
  static base::Error CodeWithScopeDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                              const reflect::Value& val);
  static base::Result<reflect::Value> codeWithScopeDecodeType(DecodeContext dc,
                                                              bsonrw::ValueReader& vr,
                                                              const reflect::Type* t);

  // The members of a document, for a list or array of E.
  static base::Result<primitive::D> decodeD(DecodeContext dc, bsonrw::ValueReader& vr);
  // The elements of a BSON array as owned values of val's element type; a failing element comes
  // back with its position as the key.
  static base::Result<std::vector<reflect::Value>> decodeDefault(DecodeContext dc,
                                                                 bsonrw::ValueReader& vr,
                                                                 const reflect::Value& val);
  static base::Result<primitive::D> decodeElemsFromDocumentReader(DecodeContext dc,
                                                                  bsonrw::DocumentReader& dr);
  static base::Result<primitive::CodeWithScope> readCodeWithScope(DecodeContext dc,
                                                                  bsonrw::ValueReader& vr);
};

#undef LEGACY_BSONCODEC_DECODER_PAIR_

}  // namespace legacybson::bsoncodec
