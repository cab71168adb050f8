// The default decoders of the older library for structured values: the ordered document D,
// fixed-size arrays, the raw bsoncore::Document, CodeWithScope, and the two hooks through which a
// program type decodes itself (UnmarshalBSONValue with this library's type code, UnmarshalBSON),
// with the element readers the list codec shares. Every container decoder counts one nesting
// level. Plain functions without state; any number may run at once on different readers.

#pragma once

#include <vector>

#include "legacybson/bson/bsoncodec/codec.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec {

struct DefaultValueDecoders {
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

}  // namespace legacybson::bsoncodec
