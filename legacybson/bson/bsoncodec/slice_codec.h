// SliceCodec: lists (the slice kind) as BSON arrays; lists of bytes as binary values; lists of E
// members (D and its kin) as documents. encodeElement writes one member of an ordered document
// and is shared with the other document encoders. The option is set when the codec is made and
// only read afterwards; the shared instance serves any number of threads.

#pragma once

#include <memory>

#include "legacybson/bson/bsoncodec/codec.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec {

class SliceCodec final : public ValueEncoder, public ValueDecoder {
 public:
  bool EncodeNilAsEmpty = false;  // a null list as an empty array (or empty binary, document)

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  // The elements are gathered first and stored at the end, so a failing element leaves the
  // target as it was; a target's storage is reused when it is large enough.
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
};

// One member of an ordered document: its key, then null for a member holding nothing, else the
// held value through the encoder of its own type.
[[nodiscard]] base::Error encodeElement(const EncodeContext& ec, bsonrw::DocumentWriter& dw,
                                        const primitive::E& e);

// The element loop of list and array encoders: each element through `enc` (null for an
// interface element type, resolved per element), a slot holding nothing as null.
[[nodiscard]] base::Error encodeArrayElements(const EncodeContext& ec, bsonrw::ArrayWriter& aw,
                                              const EncoderPtr& enc, const reflect::Value& list);

const std::shared_ptr<const SliceCodec>& defaultSliceCodec();

}  // namespace legacybson::bsoncodec
