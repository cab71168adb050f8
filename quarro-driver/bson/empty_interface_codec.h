// The dynamic-value codec: serves bson::Value, the type that can hold a value of any type.
// Encoding hands the held value to the codec of its own type (an empty Value is BSON null);
// decoding picks the program type from the BSON type through the registry's type map (documents
// honour the decode context's default document type) and decodes into a fresh value of it.
//
// Thread safety: stateless apart from its fixed setting; any number of calls may run at once.

#pragma once

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"

namespace quarro::bson {

class EmptyInterfaceCodec final : public ValueEncoder, public ValueDecoder, public TypeDecoder {
 public:
  // `decode_binary_as_slice`: as the decode context's binary_as_slice, for every call.
  explicit EmptyInterfaceCodec(bool decode_binary_as_slice = false)
      : decode_binary_as_slice_(decode_binary_as_slice) {}

  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  // Returns an owned, settable bson::Value holding the decoded value (empty for BSON null).
  [[nodiscard]] base::Result<reflect::Value> DecodeType(DecodeContext dc, ValueReader& vr,
                                                        const reflect::Type* t) const override;

 private:
  bool decode_binary_as_slice_;
};

// The program type a BSON value of type `t` becomes in a dynamic value: for a document (type 0,
// as a reader reports the top level, or an embedded document) the context's default document
// type when set; otherwise the type map's entry for t; otherwise, for a document, the entry of
// the other document byte, else D; otherwise the type map's error.
[[nodiscard]] base::Result<const reflect::Type*> GetEmptyInterfaceDecodeType(DecodeContext dc,
                                                                             Type t);

}  // namespace quarro::bson
