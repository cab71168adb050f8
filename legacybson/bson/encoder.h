// Encoder and Decoder: the older library's joins of a registry to a value writer or reader. Each
// holds a context and pending switches, copied into the context at each Encode (after the encoder
// lookup) or Decode (after the decoder lookup). A new one has neither registry nor writer or
// reader; Encode and Decode refuse to run without them. Used by one task at a time.

#pragma once

#include "base/error.h"
#include "base/reflect/value.h"
#include "legacybson/bson/bsoncodec/codec.h"

namespace legacybson::bson {

class Encoder {
 public:
  // MarshalBSON of a value providing it (its bytes checked, then copied as a document), else the
  // registry's encoder for the value's type.
  [[nodiscard]] base::Error Encode(const base::reflect::Value& val);

  base::Error Reset(bsonrw::ValueWriter* vw) {
    vw_ = vw;
    return nullptr;
  }
  base::Error SetRegistry(const bsoncodec::Registry* r) {
    ec_.Registry = r;
    return nullptr;
  }
  // Replaces the context whole; the pending switches stay.
  base::Error SetContext(bsoncodec::EncodeContext ec) {
    ec_ = ec;
    return nullptr;
  }

  void ErrorOnInlineDuplicates() { errorOnInlineDuplicates_ = true; }
  void IntMinSize() { intMinSize_ = true; }
  void StringifyMapKeysWithFmt() { stringifyMapKeysWithFmt_ = true; }
  void NilMapAsEmpty() { nilMapAsEmpty_ = true; }
  void NilSliceAsEmpty() { nilSliceAsEmpty_ = true; }
  void NilByteSliceAsEmpty() { nilByteSliceAsEmpty_ = true; }
  void OmitZeroStruct() { omitZeroStruct_ = true; }
  void UseJSONStructTags() { useJSONStructTags_ = true; }

 private:
  bsoncodec::EncodeContext ec_;
  bsonrw::ValueWriter* vw_ = nullptr;  // not owned
  bool errorOnInlineDuplicates_ = false;
  bool intMinSize_ = false;
  bool stringifyMapKeysWithFmt_ = false;
  bool nilMapAsEmpty_ = false;
  bool nilSliceAsEmpty_ = false;
  bool nilByteSliceAsEmpty_ = false;
  bool omitZeroStruct_ = false;
  bool useJSONStructTags_ = false;
};

class Decoder {
 public:
  // UnmarshalBSON of a target providing it, else the registry's decoder. A settable handle is the
  // target itself; a read-only one must be a non-null pointer (its pointee is filled) or a
  // non-null map (filled in place): "cannot Decode to nil value", or "argument to Decode must be
  // a pointer or a map, but got %v".
  [[nodiscard]] base::Error Decode(const base::reflect::Value& val);

  base::Error Reset(bsonrw::ValueReader* vr) {
    vr_ = vr;
    return nullptr;
  }
  base::Error SetRegistry(const bsoncodec::Registry* r) {
    dc_.Registry = r;
    return nullptr;
  }
  base::Error SetContext(bsoncodec::DecodeContext dc) {
    dc_ = dc;
    return nullptr;
  }

  void DefaultDocumentM() { defaultDocumentM_ = true; }
  void DefaultDocumentD() { defaultDocumentD_ = true; }
  void BinaryAsSlice() { binaryAsSlice_ = true; }
  void UseJSONStructTags() { useJSONStructTags_ = true; }
  void UseLocalTimeZone() { useLocalTimeZone_ = true; }
  void ZeroMaps() { zeroMaps_ = true; }
  void ZeroStructs() { zeroStructs_ = true; }
  // At once, not pending: a later SetContext undoes it.
  void AllowTruncatingDoubles() { dc_.Truncate = true; }

 private:
  bsoncodec::DecodeContext dc_;
  bsonrw::ValueReader* vr_ = nullptr;  // not owned
  bool defaultDocumentM_ = false;
  bool defaultDocumentD_ = false;
  bool binaryAsSlice_ = false;
  bool useJSONStructTags_ = false;
  bool useLocalTimeZone_ = false;
  bool zeroMaps_ = false;
  bool zeroStructs_ = false;
};

}  // namespace legacybson::bson
