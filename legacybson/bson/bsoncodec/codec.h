// The older library's codec vocabulary: the encoder and decoder interfaces, the function adapters,
// the encode and decode contexts with their switches, decodeTypeOrValue, the argument errors and
// the address-conditional codecs the registry builds for hooks only a pointer provides.
//
// Contexts are passed by value into every codec call; a codec changes only its own copy. Codecs
// keep no per-call state and may serve any number of threads at once.

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/reflect/value.h"
#include "legacybson/bson/bsonrw/reader.h"
#include "legacybson/bson/bsonrw/writer.h"
#include "legacybson/bson/bsontype/bsontype.h"

namespace legacybson::bsoncodec {

namespace reflect = base::reflect;

class Registry;
class ValueEncoder;
class ValueDecoder;
using EncoderPtr = std::shared_ptr<const ValueEncoder>;
using DecoderPtr = std::shared_ptr<const ValueDecoder>;

// How deep composite codecs nest (records, maps, pointers, dynamic values, lists, documents) before
// failing, so hostile nesting or a cyclic pointer graph is an error, never a stack overflow. The
// same limit and text as the current library's.
inline constexpr int kMaxNestingDepth = 400;
inline const base::Error ErrMaxNestingDepth = base::New("maximum nesting depth of 400 exceeded");
[[nodiscard]] inline base::Error EnterNested(int& depth) {
  return ++depth > kMaxNestingDepth ? ErrMaxNestingDepth : nullptr;
}

struct EncodeContext {
  const ::legacybson::bsoncodec::Registry* Registry = nullptr;  // outlives the call
  bool MinSize = false;
  bool errorOnInlineDuplicates = false;
  bool stringifyMapKeysWithFmt = false;
  bool nilMapAsEmpty = false;
  bool nilSliceAsEmpty = false;
  bool nilByteSliceAsEmpty = false;
  bool omitZeroStruct = false;
  bool useJSONStructTags = false;
  int depth = 0;  // nesting level, see EnterNested

  void ErrorOnInlineDuplicates() { errorOnInlineDuplicates = true; }
  void StringifyMapKeysWithFmt() { stringifyMapKeysWithFmt = true; }
  void NilMapAsEmpty() { nilMapAsEmpty = true; }
  void NilSliceAsEmpty() { nilSliceAsEmpty = true; }
  void NilByteSliceAsEmpty() { nilByteSliceAsEmpty = true; }
  void OmitZeroStruct() { omitZeroStruct = true; }
  void UseJSONStructTags() { useJSONStructTags = true; }

  [[nodiscard]] base::Result<EncoderPtr> LookupEncoder(const reflect::Type* t) const;
};

struct DecodeContext {
  const ::legacybson::bsoncodec::Registry* Registry = nullptr;
  bool Truncate = false;
  const reflect::Type* Ancestor = nullptr;  // the enclosing container's type, set by map decoders
  const reflect::Type* defaultDocumentType = nullptr;
  bool binaryAsSlice = false;
  bool useJSONStructTags = false;
  bool useLocalTimeZone = false;
  bool zeroMaps = false;
  bool zeroStructs = false;
  int depth = 0;

  void BinaryAsSlice() { binaryAsSlice = true; }
  void UseJSONStructTags() { useJSONStructTags = true; }
  void UseLocalTimeZone() { useLocalTimeZone = true; }
  void ZeroMaps() { zeroMaps = true; }
  void ZeroStructs() { zeroStructs = true; }
  // Documents decoded into an empty interface become M (or D); the later call wins.
  void DefaultDocumentM();
  void DefaultDocumentD();

  [[nodiscard]] base::Result<DecoderPtr> LookupDecoder(const reflect::Type* t) const;
  [[nodiscard]] base::Result<const reflect::Type*> LookupTypeMapEntry(bsontype::Type bt) const;
};

// How many registries hold a codec. When the last one lets go, the codec drops the caches it keeps
// (which may refer back to codecs of the same registries, itself included), breaking the cycles.
class CodecHolds {
 public:
  virtual ~CodecHolds() = default;
  void Hold() const { holders_.fetch_add(1, std::memory_order_relaxed); }
  void Unhold() const {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseCaches();
  }

 protected:
  virtual void ReleaseCaches() const {}

 private:
  mutable std::atomic<int> holders_{0};
};

class ValueEncoder : public virtual CodecHolds {
 public:
  [[nodiscard]] virtual base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                                const reflect::Value& val) const = 0;
};

// The target must be settable for decoders that fill it.
class ValueDecoder : public virtual CodecHolds {
 public:
  [[nodiscard]] virtual base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                                const reflect::Value& val) const = 0;
};

// Decodes the current value into a new value of type t (or the decoder's own type, converted by
// decodeTypeOrValueWithInfo). On failure the value is invalid unless a decoder says otherwise.
class typeDecoder {
 public:
  virtual ~typeDecoder() = default;
  [[nodiscard]] virtual base::Result<reflect::Value> decodeType(DecodeContext dc,
                                                                bsonrw::ValueReader& vr,
                                                                const reflect::Type* t) const = 0;
};

using EncodeFn = base::Error (*)(EncodeContext, bsonrw::ValueWriter&, const reflect::Value&);
using DecodeFn = base::Error (*)(DecodeContext, bsonrw::ValueReader&, const reflect::Value&);
using DecodeTypeFn = base::Result<reflect::Value> (*)(DecodeContext, bsonrw::ValueReader&,
                                                      const reflect::Type*);

class ValueEncoderFunc final : public ValueEncoder {
 public:
  explicit ValueEncoderFunc(EncodeFn fn) : fn_(fn) {}
  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override {
    return fn_(ec, vw, val);
  }

 private:
  EncodeFn fn_;
};

class ValueDecoderFunc final : public ValueDecoder {
 public:
  explicit ValueDecoderFunc(DecodeFn fn) : fn_(fn) {}
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override {
    return fn_(dc, vr, val);
  }

 private:
  DecodeFn fn_;
};

class typeDecoderFunc final : public typeDecoder {
 public:
  explicit typeDecoderFunc(DecodeTypeFn fn) : fn_(fn) {}
  base::Result<reflect::Value> decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                          const reflect::Type* t) const override {
    return fn_(dc, vr, t);
  }

 private:
  DecodeTypeFn fn_;
};

// A value decoder and a type decoder as one.
class decodeAdapter final : public ValueDecoder, public typeDecoder {
 public:
  decodeAdapter(DecodeFn value_fn, DecodeTypeFn type_fn) : value_(value_fn), type_(type_fn) {}
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override {
    return value_.DecodeValue(dc, vr, val);
  }
  base::Result<reflect::Value> decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                          const reflect::Type* t) const override {
    return type_.decodeType(dc, vr, t);
  }

 private:
  ValueDecoderFunc value_;
  typeDecoderFunc type_;
};

inline EncoderPtr EncoderOf(EncodeFn fn) { return std::make_shared<ValueEncoderFunc>(fn); }
inline DecoderPtr DecoderOf(DecodeFn fn) { return std::make_shared<ValueDecoderFunc>(fn); }
inline DecoderPtr DecoderOf(DecodeFn value_fn, DecodeTypeFn type_fn) {
  return std::make_shared<decodeAdapter>(value_fn, type_fn);
}

// Through td's decodeType when present (converting a result of another type to t when `convert`
// is set), else by decoding into a fresh settable zero value of t, which is returned also with an
// error.
[[nodiscard]] base::Result<reflect::Value> decodeTypeOrValue(const ValueDecoder& vd,
                                                             DecodeContext dc,
                                                             bsonrw::ValueReader& vr,
                                                             const reflect::Type* t);
// As above with vd's type-decoding side found once by the caller (null when it has none).
[[nodiscard]] base::Result<reflect::Value> decodeTypeOrValueWithInfo(
    const ValueDecoder& vd, const typeDecoder* td, DecodeContext dc, bsonrw::ValueReader& vr,
    const reflect::Type* t, bool convert);

// The encoder for one element of a container: `orig` (the encoder of the declared element type)
// with `val` unchanged when there is one or val is not a dynamic value; otherwise the encoder of
// the type val holds, with the held value, or errInvalidValue when it holds nothing.
struct ElementEncoder {
  EncoderPtr enc;
  reflect::Value val;
  base::Error err;
};
ElementEncoder lookupElementEncoder(const EncodeContext& ec, const EncoderPtr& orig,
                                    const reflect::Value& val);

// What a refusing codec was given: the type (null for the invalid handle).
class CodecArgumentError : public base::ErrorImpl {
 public:
  CodecArgumentError(std::string name, std::vector<const reflect::Type*> types,
                     std::vector<reflect::Kind> kinds, const reflect::Value& received)
      : Name(std::move(name)),
        Types(std::move(types)),
        Kinds(std::move(kinds)),
        Received(received.type()) {}
  std::string Name;
  std::vector<const reflect::Type*> Types;
  std::vector<reflect::Kind> Kinds;
  const reflect::Type* Received;

 protected:
  std::string Expected() const;      // the names joined with ", "; the map kind "map[string]*"
  std::string ReceivedText() const;  // the type's display name, or "invalid"
};

// "%s can only encode valid %s, but got %s".
class ValueEncoderError final : public CodecArgumentError {
 public:
  using CodecArgumentError::CodecArgumentError;
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncodec.ValueEncoderError"; }
};

// "%s can only decode valid and settable %s, but got %s".
class ValueDecoderError final : public CodecArgumentError {
 public:
  using CodecArgumentError::CodecArgumentError;
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncodec.ValueDecoderError"; }
};

// A binary subtype other than 0x00 or 0x02 met where a byte list was wanted.
class decodeBinaryError final : public base::ErrorImpl {
 public:
  decodeBinaryError(uint8_t subtype, std::string type_name)
      : subtype(subtype), typeName(std::move(type_name)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncodec.decodeBinaryError"; }
  uint8_t subtype;
  std::string typeName;
};

template <class E>
base::Error MakeArgError(std::string name, std::vector<const reflect::Type*> types,
                         std::vector<reflect::Kind> kinds, const reflect::Value& received) {
  return base::Error(
      std::make_shared<E>(std::move(name), std::move(types), std::move(kinds), received));
}

// An addressable value goes to canAddrEnc, any other to elseEnc; without elseEnc the no-encoder
// error for the value's type, nothing written.
class condAddrEncoder final : public ValueEncoder {
 public:
  condAddrEncoder(EncoderPtr can_addr, EncoderPtr otherwise)
      : canAddrEnc(std::move(can_addr)), elseEnc(std::move(otherwise)) {}
  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  const EncoderPtr canAddrEnc;
  const EncoderPtr elseEnc;
};

class condAddrDecoder final : public ValueDecoder {
 public:
  condAddrDecoder(DecoderPtr can_addr, DecoderPtr otherwise)
      : canAddrDec(std::move(can_addr)), elseDec(std::move(otherwise)) {}
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;
  const DecoderPtr canAddrDec;
  const DecoderPtr elseDec;
};

}  // namespace legacybson::bsoncodec
