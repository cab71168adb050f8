// The kind codecs for lists (std::vector and the named list types: D, A, lists of records, named
// byte lists) and fixed-length arrays (std::array), and DecodeDefault, the element-by-element array
// decoder both use. A list of E (D included) is written and read as a BSON document, a list or
// array of uint8 as BSON binary, every other one as a BSON array. The unnamed byte list
// (std::vector<uint8_t>) and bsoncore::Array have exact-type codecs of their own.
//
// The codecs hold only their option flag, fixed at construction: any number of calls may run at
// once, each on its own reader or writer. RegisterListCodecs puts them into a registry.

#pragma once

#include <vector>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

class SliceCodec final : public ValueEncoder, public ValueDecoder {
 public:
  // `encode_nil_as_empty`: write an absent list as an empty one instead of BSON null (the encode
  // context's nil_slice_as_empty does the same for one call).
  explicit SliceCodec(bool encode_nil_as_empty = false)
      : encode_nil_as_empty_(encode_nil_as_empty) {}

  base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                          const reflect::Value& v) const override;
  // Arrays (and, for lists of E, documents), binary and strings into byte-element lists, null and
  // undefined as the absent list. The target is changed only once every element has decoded, and
  // keeps its storage.
  base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                          const reflect::Value& v) const override;

 private:
  bool encode_nil_as_empty_;
};

[[nodiscard]] base::Error ArrayEncodeValue(EncodeContext ec, ValueWriter& vw,
                                           const reflect::Value& v);
// Elements beyond the decoded ones keep their values; more elements than the array holds is an
// error that leaves the array unchanged. Null and undefined zero the whole array.
[[nodiscard]] base::Error ArrayDecodeValue(DecodeContext dc, ValueReader& vr,
                                           const reflect::Value& v);

// Reads the array the reader stands on as values of the target's element type, in array order;
// the target (a list or a fixed-length array) is not changed. Where the element type is the
// dynamic value and the target already has elements, each position below its length keeps the
// type its slot holds: a slot holding an int64 yields an int64, and a slot holding a non-null
// pointer has the pointed-to object decoded in place (the result then designates that slot).
// An element's decode error carries its position as its key ("0", "1", ...).
[[nodiscard]] base::Result<std::vector<reflect::Value>> DecodeDefault(DecodeContext dc,
                                                                      ValueReader& vr,
                                                                      const reflect::Value& target);

}  // namespace quarro::bson
