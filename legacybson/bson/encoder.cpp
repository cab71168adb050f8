/*
 * Runs one value through a writer or reader, preferring the type's own BSON hook and falling back
 * to the codec the registry holds for that type. Both directions refuse to start without a writer
 * or reader and a registry, then try the hook, then look up a codec, then copy the pending
 * switches into the stored context that the codec receives. A hook exchanges whole documents as
 * bytes, so on that path neither the lookup nor the switches play a part.
 */
#include "legacybson/bson/encoder.h"

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/reflect/any.h"
#include "legacybson/bson/bsoncodec/default_encoders.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/primitive/primitive.h"
#include "legacybson/bson/raw.h"

namespace legacybson::bson {

namespace reflect = base::reflect;

base::Error Encoder::Encode(const reflect::Value& val) {
  if (vw_ == nullptr) return base::New("bson: the encoder has no writer");
  if (ec_.Registry == nullptr) return ErrNilRegistry;
  if (val.IsValid() && val.type()->Implements(bsoncodec::tMarshaler())) {
    if (auto bound = val.MethodOf(reflect::Method::kMarshalBSON, false)) {
      auto doc = reinterpret_cast<reflect::MarshalBSONFn>(bound->fn)(bound->self);
      if (!doc) return doc.error();
      // Checked before the copier touches the writer, so a malformed document from the hook is
      // reported with none of it written.
      if (base::Error err =
              bsoncodec::checkValueBytes("MarshalBSON", bsontype::EmbeddedDocument, *doc)) {
        return err;
      }
      return bsonrw::Copier{}.CopyDocumentFromBytes(*vw_, *doc);
    }
  }
  auto enc = ec_.LookupEncoder(val.type());
  if (!enc) return enc.error();
  // Switches are only turned on here: one that is false leaves the setting supplied by SetContext
  // as it was. The context is a member, so what is turned on also holds for later calls until the
  // context is replaced.
  if (errorOnInlineDuplicates_) ec_.ErrorOnInlineDuplicates();
  if (intMinSize_) ec_.MinSize = true;
  if (stringifyMapKeysWithFmt_) ec_.StringifyMapKeysWithFmt();
  if (nilMapAsEmpty_) ec_.NilMapAsEmpty();
  if (nilSliceAsEmpty_) ec_.NilSliceAsEmpty();
  if (nilByteSliceAsEmpty_) ec_.NilByteSliceAsEmpty();
  if (omitZeroStruct_) ec_.OmitZeroStruct();
  if (useJSONStructTags_) ec_.UseJSONStructTags();
  return (*enc)->EncodeValue(ec_, *vw_, val);
}

base::Error Decoder::Decode(const reflect::Value& val) {
  if (vr_ == nullptr) return base::New("bson: the decoder has no reader");
  if (dc_.Registry == nullptr) return ErrNilRegistry;
  reflect::Value target = val;
  if (!val.CanSet()) {
    if (val.kind() == reflect::Kind::kMap) {
      if (val.IsNil()) return ErrDecodeToNil;
    } else if (val.kind() == reflect::Kind::kPointer) {
      if (val.IsNil()) return ErrDecodeToNil;
      // From here on the pointee is the target, so the hook test and the decoder lookup go by its
      // type, not the pointer's.
      target = val.Elem();
    } else if (!val.IsValid()) {
      return ErrDecodeToNil;
    } else {
      return base::Errorf("argument to Decode must be a pointer or a map, but got %v",
                          primitive::ScopeText(reflect::Any(val)));
    }
  }
  // The hook may belong to the pointer type alone, which helps only if the target has an address
  // to pass as the receiver.
  if (target.type()->Implements(bsoncodec::tUnmarshaler()) ||
      (target.CanAddr() && target.type()->PointerImplements(bsoncodec::tUnmarshaler()))) {
    if (auto bound = target.MethodOf(reflect::Method::kUnmarshalBSON, true)) {
      std::vector<uint8_t> doc;
      // The hook takes bytes, not a reader, so the whole document is first drawn out of the reader
      // into a buffer.
      if (base::Error err = bsonrw::Copier{}.AppendDocumentBytes(doc, *vr_)) return err;
      return reinterpret_cast<reflect::UnmarshalBSONFn>(bound->fn)(bound->self, doc);
    }
  }
  auto dec = dc_.LookupDecoder(target.type());
  if (!dec) return dec.error();
  if (defaultDocumentM_) dc_.DefaultDocumentM();
  if (defaultDocumentD_) dc_.DefaultDocumentD();
  if (binaryAsSlice_) dc_.BinaryAsSlice();
  if (useJSONStructTags_) dc_.UseJSONStructTags();
  if (useLocalTimeZone_) dc_.UseLocalTimeZone();
  if (zeroMaps_) dc_.ZeroMaps();
  if (zeroStructs_) dc_.ZeroStructs();
  return (*dec)->DecodeValue(dc_, *vr_, target);
}

}  // namespace legacybson::bson
