// Container codecs of the older library: raw arrays copied as bytes, byte lists as binary values,
// the empty interface (a reflect::Any), and pointers with a per-pointer-type table of pointee
// codecs. Each composite codec counts one nesting level (EnterNested). Codecs keep no per-call
// state and serve any number of threads; the pointer codec's tables are shared by every registry
// holding the instance.

#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/reflect/type_table.h"
#include "base/thread_annotations.h"
#include "legacybson/bson/bsoncodec/codec.h"

namespace legacybson::bsoncodec {

// bsoncore::Array to and from the stream as raw array bytes. Decoding accepts an array (null and
// undefined give the empty array) and refuses any other value, target unchanged, rather than
// storing that value's bytes as an array.
class ArrayCodec final : public ValueEncoder, public ValueDecoder {
 public:
  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
};

class ByteSliceCodec final : public ValueEncoder, public ValueDecoder, public typeDecoder {
 public:
  bool EncodeNilAsEmpty = false;

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
  base::Result<reflect::Value> decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                          const reflect::Type* t) const override;
};

class EmptyInterfaceCodec final : public ValueEncoder, public ValueDecoder, public typeDecoder {
 public:
  bool DecodeBinaryAsSlice = false;

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
  base::Result<reflect::Value> decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                          const reflect::Type* t) const override;
  // The type a document or other value of code bt becomes in an empty interface. Without a
  // default document type, an ancestor or a type-map entry for either document code, documents
  // fail (the current library falls back to D; this one does not).
  base::Result<const reflect::Type*> getEmptyInterfaceDecodeType(DecodeContext dc,
                                                                 bsontype::Type bt) const;
};

class PointerCodec final : public ValueEncoder, public ValueDecoder {
 public:
  PointerCodec() = default;
  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;

 private:
  void ReleaseCaches() const override;

  // Pointer type -> pointee codec (null after a failed lookup, which reads as absent and is
  // looked up again). Reads lock-free; writers serialised by mu_; every codec stored is kept in
  // kept_ until ReleaseCaches, so one a reader found stays valid.
  template <class Codec>
  struct Cache {
    const Codec* Load(const reflect::Type* t) const {
      return static_cast<const Codec*>(table.Find(t));
    }
    const Codec* LoadOrStore(const reflect::Type* t, std::shared_ptr<const Codec> c) const
        EXCLUDES(mu);
    void Release() const EXCLUDES(mu);
    mutable base::Mutex mu;
    mutable reflect::TypeTable table;  // read lock-free, written under mu
    mutable std::vector<std::shared_ptr<const Codec>> kept GUARDED_BY(mu);
  };
  Cache<ValueEncoder> ecache;
  Cache<ValueDecoder> dcache;
};

// The package's default instances, made once.
const std::shared_ptr<const ArrayCodec>& defaultArrayCodec();
const std::shared_ptr<const ByteSliceCodec>& defaultByteSliceCodec();
const std::shared_ptr<const EmptyInterfaceCodec>& defaultEmptyInterfaceCodec();

}  // namespace legacybson::bsoncodec
