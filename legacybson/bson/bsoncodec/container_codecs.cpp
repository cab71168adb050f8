/*
 * Encodes and decodes raw BSON arrays, byte lists, dynamic values and pointers. The codecs check
 * the type or kind of what they are given, and for DecodeValue that it can be set, before they
 * touch the reader or writer. For byte lists and dynamic values DecodeValue goes through
 * decodeType and sets the target only on success, so a failure leaves the old value in place.
 * Dynamic values and pointers count a nesting level, then pass their content to a codec found
 * through the context. Pointers remember those codecs in caches shared between calls, which
 * ReleaseCaches empties.
 */
#include "legacybson/bson/bsoncodec/container_codecs.h"

#include <string>

#include "base/format.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/types.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/primitive/primitive.h"
#include "legacybson/bsoncore/document.h"

namespace legacybson::bsoncodec {

namespace {

base::Error CannotDecode(bsontype::Type bt, const reflect::Type* into) {
  return base::Errorf("cannot decode %v into a %s", std::string(bt.String()), into->name);
}

}  // namespace

// The shared_ptr is allocated once and never deleted, so the returned reference stays usable even
// while other static objects are being destroyed. The language makes the first initialization
// thread-safe. The two accessors below work the same way.
const std::shared_ptr<const ArrayCodec>& defaultArrayCodec() {
  static const auto* const c =
      new std::shared_ptr<const ArrayCodec>(std::make_shared<ArrayCodec>());
  return *c;
}

const std::shared_ptr<const ByteSliceCodec>& defaultByteSliceCodec() {
  static const auto* const c =
      new std::shared_ptr<const ByteSliceCodec>(std::make_shared<ByteSliceCodec>());
  return *c;
}

const std::shared_ptr<const EmptyInterfaceCodec>& defaultEmptyInterfaceCodec() {
  static const auto* const c =
      new std::shared_ptr<const EmptyInterfaceCodec>(std::make_shared<EmptyInterfaceCodec>());
  return *c;
}

// ArrayCodec.

base::Error ArrayCodec::EncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                    const reflect::Value& val) const {
  const auto* array = val.As<bsoncore::Array>();
  if (array == nullptr) {
    return MakeArgError<ValueEncoderError>("CoreArrayEncodeValue", {tCoreArray()}, {}, val);
  }
  return bsonrw::Copier{}.CopyArrayFromBytes(vw, array->bytes());
}

base::Error ArrayCodec::DecodeValue(DecodeContext, bsonrw::ValueReader& vr,
                                    const reflect::Value& val) const {
  // An unsettable target and one of another type both end as a null pointer here and share one
  // error.
  auto* array = val.CanSet() ? val.As<bsoncore::Array>() : nullptr;
  if (array == nullptr) {
    return MakeArgError<ValueDecoderError>("CoreArrayDecodeValue", {tCoreArray()}, {}, val);
  }
  const bsontype::Type t = vr.Type();
  // Null and undefined both reset the target to an empty array, yet the value must still be
  // consumed with the read call that matches its type.
  if (t == bsontype::Null || t == bsontype::Undefined) {
    *array = bsoncore::Array();
    return t == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
  }
  // The binary reader would hand over the bytes of whatever value it stands on.
  if (t != bsontype::Array) return CannotDecode(t, tCoreArray());
  std::vector<uint8_t> bytes;
  // The error is returned only after the assignment, so a failed copy still replaces the target,
  // with whatever bytes had been appended by then.
  base::Error err = bsonrw::Copier{}.AppendArrayBytes(bytes, vr);
  *array = bsoncore::Array::Owning(std::move(bytes));
  return err;
}

// ByteSliceCodec.

base::Error ByteSliceCodec::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                        const reflect::Value& val) const {
  if (!val.IsValid() || val.type() != tByteSlice()) {
    return MakeArgError<ValueEncoderError>("ByteSliceEncodeValue", {tByteSlice()}, {}, val);
  }
  const auto& bytes = *val.As<std::vector<uint8_t>>();
  // Either switch, the codec's own or the context's, turns a nil list into an empty binary value.
  // A list that is empty but not nil is written as binary regardless.
  if (val.IsNil() && !EncodeNilAsEmpty && !ec.nilByteSliceAsEmpty) return vw.WriteNull();
  return vw.WriteBinary(bytes);
}

base::Result<reflect::Value> ByteSliceCodec::decodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                        const reflect::Type* t) const {
  if (t != tByteSlice()) {
    // No target value exists at this point, so a zero value of t supplies the type that the error
    // reports as received.
    return std::unexpected(MakeArgError<ValueDecoderError>("ByteSliceDecodeValue", {tByteSlice()},
                                                           {}, reflect::Value::Zero(t)));
  }
  std::vector<uint8_t> out;
  switch (vr.Type().code) {
    case bsontype::String.code: {
      auto s = vr.ReadString();
      if (!s) return std::unexpected(s.error());
      // Text is taken byte for byte, with no decoding: "ab" becomes 0x61 0x62. Symbols are treated
      // alike.
      out.assign(s->begin(), s->end());
      break;
    }
    case bsontype::Symbol.code: {
      auto s = vr.ReadSymbol();
      if (!s) return std::unexpected(s.error());
      out.assign(s->begin(), s->end());
      break;
    }
    case bsontype::Binary.code: {
      auto b = vr.ReadBinary();
      if (!b) return std::unexpected(b.error());
      // The subtype is known only after the read, so a refused value, say of subtype 0x05, has
      // already been consumed.
      if (b->subtype != bsontype::BinaryGeneric && b->subtype != bsontype::BinaryBinaryOld) {
        return std::unexpected(
            base::Error(std::make_shared<decodeBinaryError>(b->subtype, tByteSlice()->name)));
      }
      out = std::move(b->data);
      break;
    }
    // Null and undefined are consumed and leave out empty, so they give a list without bytes, just
    // as an empty string does.
    case bsontype::Null.code:
      if (base::Error err = vr.ReadNull()) return std::unexpected(err);
      break;
    case bsontype::Undefined.code:
      if (base::Error err = vr.ReadUndefined()) return std::unexpected(err);
      break;
    default:
      return std::unexpected(CannotDecode(vr.Type(), tByteSlice()));
  }
  reflect::Value v = reflect::Value::New(tByteSlice());
  *v.As<std::vector<uint8_t>>() = std::move(out);
  return v;
}

base::Error ByteSliceCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                        const reflect::Value& val) const {
  if (!val.CanSet() || val.type() != tByteSlice()) {
    return MakeArgError<ValueDecoderError>("ByteSliceDecodeValue", {tByteSlice()}, {}, val);
  }
  auto v = decodeType(dc, vr, tByteSlice());
  if (!v) return v.error();
  val.Set(*v);
  return nullptr;
}

// EmptyInterfaceCodec.

base::Error EmptyInterfaceCodec::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                             const reflect::Value& val) const {
  if (!val.IsValid() || val.type() != tEmpty()) {
    return MakeArgError<ValueEncoderError>("EmptyInterfaceEncodeValue", {tEmpty()}, {}, val);
  }
  reflect::Value held = val.Elem();
  // Writing null comes before the nesting check, so a dynamic value that holds nothing costs no
  // level.
  if (!held.IsValid()) return vw.WriteNull();
  // ec is this call's own copy, so the raised depth reaches the nested codec but not the caller. A
  // depth of 399 becomes 400 and passes; 400 becomes 401 and fails.
  if (base::Error err = EnterNested(ec.depth)) return err;
  auto enc = ec.LookupEncoder(held.type());
  if (!enc) return enc.error();
  return (*enc)->EncodeValue(ec, vw, held);
}

// Picks the type to decode into when the target doesn't name one. For documents the context's
// default wins, then the enclosing container's type, then the type map; other values go straight
// to the type map.
base::Result<const reflect::Type*> EmptyInterfaceCodec::getEmptyInterfaceDecodeType(
    DecodeContext dc, bsontype::Type bt) const {
  const bool document = bt.code == 0 || bt == bsontype::EmbeddedDocument;
  if (document) {
    if (dc.defaultDocumentType != nullptr) return dc.defaultDocumentType;
    if (dc.Ancestor != nullptr) return dc.Ancestor;
  }
  auto t = dc.LookupTypeMapEntry(bt);
  if (t || !document) return t;
  // Top-level documents report code 0 and nested ones EmbeddedDocument, so a type map with an
  // entry for just one of them serves both.
  return dc.LookupTypeMapEntry(bt.code == 0 ? bsontype::EmbeddedDocument : bsontype::Type{0});
}

base::Result<reflect::Value> EmptyInterfaceCodec::decodeType(DecodeContext dc,
                                                             bsonrw::ValueReader& vr,
                                                             const reflect::Type* t) const {
  if (t != tEmpty()) {
    return std::unexpected(MakeArgError<ValueDecoderError>("EmptyInterfaceDecodeValue", {tEmpty()},
                                                           {}, reflect::Value::Zero(t)));
  }
  auto r = getEmptyInterfaceDecodeType(dc, vr.Type());
  if (!r) {
    // Reached only when the type map has no entry for null; a registered one takes the normal path
    // below and decides the result.
    if (vr.Type() == bsontype::Null) {
      if (base::Error err = vr.ReadNull()) return std::unexpected(err);
      return reflect::Value::New(t);
    }
    return std::unexpected(r.error());
  }
  if (base::Error err = EnterNested(dc.depth)) return std::unexpected(err);
  auto dec = dc.LookupDecoder(*r);
  if (!dec) return std::unexpected(dec.error());
  // Uses the decoder's type-decoding side if it has one, and converts the result to *r where the
  // types differ.
  auto elem = decodeTypeOrValue(**dec, dc, vr, *r);
  if (!elem) return std::unexpected(elem.error());
  reflect::Value out = reflect::Value::New(t);
  const auto* bin = elem->As<primitive::Binary>();
  // Only the two plain byte subtypes are unwrapped, since a bare byte list can't carry a subtype;
  // with any other, the Binary is kept whole.
  if ((DecodeBinaryAsSlice || dc.binaryAsSlice) && bin != nullptr &&
      (bin->Subtype == bsontype::BinaryGeneric || bin->Subtype == bsontype::BinaryBinaryOld)) {
    std::vector<uint8_t> data = bin->Data;
    out.SetInterface(reflect::Value::Of(data));
  } else {
    out.SetInterface(*elem);
  }
  return out;
}

base::Error EmptyInterfaceCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                             const reflect::Value& val) const {
  if (!val.CanSet() || val.type() != tEmpty()) {
    return MakeArgError<ValueDecoderError>("EmptyInterfaceDecodeValue", {tEmpty()}, {}, val);
  }
  auto v = decodeType(dc, vr, val.type());
  if (!v) return v.error();
  val.Set(*v);
  return nullptr;
}

// PointerCodec.

template <class Codec>
const Codec* PointerCodec::Cache<Codec>::LoadOrStore(const reflect::Type* t,
                                                     std::shared_ptr<const Codec> c) const {
  base::MutexLock lock(mu);
  // The first codec stored for a type wins. When two threads miss at once, the later one gets the
  // earlier one's pointer and its own c is let go.
  if (const auto* found = static_cast<const Codec*>(table.Find(t))) return found;
  // The table holds plain pointers, so kept must own each codec for as long as its entry exists. A
  // null c leaves a null entry, which the test above treats as a miss, so a later successful
  // lookup can still fill it.
  table.Set(t, c.get());
  const Codec* out = c.get();
  if (c != nullptr) kept.push_back(std::move(c));
  return out;
}

// Clears the table and its owning list under one lock, so no lookup finds a pointer whose owner is
// gone. Pointers handed out earlier lose this cache's protection, so no call may still depend on
// it.
template <class Codec>
void PointerCodec::Cache<Codec>::Release() const {
  std::vector<std::shared_ptr<const Codec>> dropped;
  {
    base::MutexLock lock(mu);
    table.Clear();
    dropped.swap(kept);
  }
  // Destroyed outside the lock: a codec released here may release caches of its own.
}

void PointerCodec::ReleaseCaches() const {
  ecache.Release();
  dcache.Release();
}

base::Error PointerCodec::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val) const {
  // An invalid handle isn't of pointer kind either, so it is sorted out here and written as null
  // instead of being refused.
  if (val.kind() != reflect::Kind::kPointer) {
    if (!val.IsValid()) return vw.WriteNull();
    return MakeArgError<ValueEncoderError>("PointerCodec.EncodeValue", {},
                                           {reflect::Kind::kPointer}, val);
  }
  if (val.IsNil()) return vw.WriteNull();
  if (base::Error err = EnterNested(ec.depth)) return err;
  // The key is the pointer type, but the codec stored is the one for its pointee. Once filled, the
  // entry answers without asking the context's registry again.
  const ValueEncoder* enc = ecache.Load(val.type());
  if (enc == nullptr) {
    // A failed lookup stores nothing usable, so every call repeats it and returns its error.
    auto found = ec.LookupEncoder(val.type()->elem());
    if (!found) {
      ecache.LoadOrStore(val.type(), nullptr);
      return found.error();
    }
    enc = ecache.LoadOrStore(val.type(), *found);
  }
  return enc->EncodeValue(ec, vw, val.Elem());
}

base::Error PointerCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                      const reflect::Value& val) const {
  if (!val.CanSet() || val.kind() != reflect::Kind::kPointer) {
    return MakeArgError<ValueDecoderError>("PointerCodec.DecodeValue", {},
                                           {reflect::Kind::kPointer}, val);
  }
  // The pointer is cleared before the read, so it ends up nil even when consuming the null fails.
  // Neither this case nor undefined counts a nesting level.
  if (vr.Type() == bsontype::Null) {
    val.SetNil();
    return vr.ReadNull();
  }
  if (vr.Type() == bsontype::Undefined) {
    val.SetNil();
    return vr.ReadUndefined();
  }
  if (base::Error err = EnterNested(dc.depth)) return err;
  // A pointer that is already set keeps its pointee, which is decoded into in place. A nil one is
  // filled before the lookup, so it stays set even if no decoder is found.
  if (val.IsNil()) val.SetNew();
  const ValueDecoder* dec = dcache.Load(val.type());
  if (dec == nullptr) {
    auto found = dc.LookupDecoder(val.type()->elem());
    if (!found) {
      dcache.LoadOrStore(val.type(), nullptr);
      return found.error();
    }
    dec = dcache.LoadOrStore(val.type(), *found);
  }
  return dec->DecodeValue(dc, vr, val.Elem());
}

}  // namespace legacybson::bsoncodec
