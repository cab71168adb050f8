/*
 * Carries lists between reflected values and BSON, with the element type deciding the wire form:
 * bytes travel as a binary value, E members as a document, other elements as an array. Encoding
 * writes while it walks the list, so an error part way leaves an unfinished value in the writer.
 * Decoding branches on the incoming BSON type, checks that the element type fits, and lets Fill
 * store a result that is already complete. Nesting is counted through EnterNested for documents
 * and arrays, not for bytes.
 */
#include "legacybson/bson/bsoncodec/slice_codec.h"

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/reflect/any.h"
#include "legacybson/bson/bsoncodec/codec_internal.h"
#include "legacybson/bson/bsoncodec/default_decoders.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/types.h"

namespace legacybson::bsoncodec {
namespace {

using reflect::Kind;

// Sets the list to exactly `n` elements given by at(i), reusing its storage.
template <class At>
void Fill(const reflect::Value& list, size_t n, At at) {
  // Shrinking to 0 first ends the old elements, so the values are set into new slots and not over
  // old contents.
  list.SetLen(0);
  list.SetLen(n);
  for (size_t i = 0; i < n; ++i) list.Index(i).Set(at(i));
}

}  // namespace

const std::shared_ptr<const SliceCodec>& defaultSliceCodec() {
  // The pointer is made once, on the first call, and never deleted, so the returned reference
  // stays usable even while other static objects are being destroyed.
  static const auto* const c =
      new std::shared_ptr<const SliceCodec>(std::make_shared<SliceCodec>());
  return *c;
}

base::Error encodeElement(const EncodeContext& ec, bsonrw::DocumentWriter& dw,
                          const primitive::E& e) {
  // The key goes out before the encoder is looked up, so a type without an encoder is reported
  // with the element already begun.
  auto vw = dw.WriteDocumentElement(e.Key);
  if (!vw) return vw.error();
  if (!e.Value.HasValue()) return (*vw)->WriteNull();
  auto enc = ec.LookupEncoder(e.Value.type());
  if (!enc) return enc.error();
  return (*enc)->EncodeValue(ec, **vw, e.Value.value());
}

base::Error encodeArrayElements(const EncodeContext& ec, bsonrw::ArrayWriter& aw,
                                const EncoderPtr& enc, const reflect::Value& list) {
  for (size_t i = 0; i < list.Len(); ++i) {
    ElementEncoder e = lookupElementEncoder(ec, enc, list.Index(i));
    // errInvalidValue marks a slot that holds nothing and is kept for the null below; another
    // error returns before the element is begun.
    if (e.err != nullptr && !base::Is(e.err, errInvalidValue)) return e.err;
    auto vw = aw.WriteArrayElement();
    if (!vw) return vw.error();
    if (e.err != nullptr) {
      if (base::Error err = (*vw)->WriteNull()) return err;
      continue;
    }
    if (base::Error err = e.enc->EncodeValue(ec, **vw, e.val)) return err;
  }
  return nullptr;
}

base::Error SliceCodec::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                    const reflect::Value& val) const {
  if (!val.IsValid() || val.kind() != Kind::kSlice) {
    return MakeArgError<ValueEncoderError>("SliceEncodeValue", {}, {Kind::kSlice}, val);
  }
  // This comes before the choice by element type, so null lists of bytes and of E become null too.
  // With either option on, the list goes on with length 0.
  if (val.IsNil() && !EncodeNilAsEmpty && !ec.nilSliceAsEmpty) return vw.WriteNull();
  const reflect::Type* elem_type = val.type()->elem();
  // The element type counts and not the list type, so a named list such as Bytes in the tests is
  // also written as binary.
  if (elem_type == tByte()) {
    std::vector<uint8_t> bytes(val.Len());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(val.Index(i).Uint());
    return vw.WriteBinary(bytes);
  }
  if (base::Error err = EnterNested(ec.depth)) return err;
  if (elem_type == tE()) {
    auto dw = vw.WriteDocument();
    if (!dw) return dw.error();
    for (size_t i = 0; i < val.Len(); ++i) {
      if (base::Error err = encodeElement(ec, **dw, *val.Index(i).As<primitive::E>())) return err;
    }
    return (*dw)->WriteDocumentEnd();
  }
  auto aw = vw.WriteArray();
  if (!aw) return aw.error();
  EncoderPtr enc;
  // An interface type may have no encoder of its own; enc then stays null and encodeArrayElements
  // finds one from what the slot holds.
  if (auto found = ec.LookupEncoder(elem_type)) {
    enc = *std::move(found);
  } else if (elem_type->kind != Kind::kInterface) {
    return found.error();
  }
  if (base::Error err = encodeArrayElements(ec, **aw, enc, val)) return err;
  return (*aw)->WriteArrayEnd();
}

base::Error SliceCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                    const reflect::Value& val) const {
  if (!val.CanSet() || val.kind() != Kind::kSlice) {
    return MakeArgError<ValueDecoderError>("SliceDecodeValue", {}, {Kind::kSlice}, val);
  }
  const reflect::Type* elem_type = val.type()->elem();
  const bsontype::Type t = vr.Type();
  if (t == bsontype::Null || t == bsontype::Undefined) {
    val.SetNil();
    return t == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
  }
  if (t == bsontype::String) {
    if (elem_type != tByte()) {
      return base::Errorf("SliceDecodeValue can only decode a string into a byte array, got %v",
                          elem_type->name);
    }
    auto s = vr.ReadString();
    if (!s) return s.error();
    // The characters are viewed as unsigned bytes, so 0xC3 is stored as 195 and not as a negative
    // number.
    Fill(val, s->size(), [&](size_t i) {
      return reflect::Value::OfConst(*reinterpret_cast<const uint8_t*>(&(*s)[i]));
    });
    return nullptr;
  }
  if (t == bsontype::Binary) {
    if (elem_type != tByte()) {
      return base::Errorf("SliceDecodeValue can only decode a binary into a byte array, got %v",
                          internal_codec::TypeText(t));
    }
    auto b = vr.ReadBinary();
    if (!b) return b.error();
    if (b->subtype != bsontype::BinaryGeneric && b->subtype != bsontype::BinaryBinaryOld) {
      return base::Errorf(
          "SliceDecodeValue can only be used to decode subtype 0x00 or 0x02 for %s, got %v",
          internal_codec::TypeText(t), static_cast<int>(b->subtype));
    }
    Fill(val, b->data.size(), [&](size_t i) { return reflect::Value::OfConst(b->data[i]); });
    return nullptr;
  }
  const bool of_e = elem_type == tE();
  if (internal_codec::IsDocument(t) && !of_e) {
    return base::Errorf("cannot decode document into %s", val.type()->name);
  }
  // An array aimed at a list of E passes both checks and is turned down by decodeD, whose error is
  // returned.
  if (!internal_codec::IsDocument(t) && t != bsontype::Array) {
    return base::Errorf("cannot decode %v into a slice", internal_codec::TypeText(t));
  }
  if (base::Error err = EnterNested(dc.depth)) return err;
  if (of_e) {
    DecodeContext members_dc = dc;
    members_dc.Ancestor = val.type();
    auto d = DefaultValueDecoders::decodeD(members_dc, vr);
    if (!d) return d.error();
    Fill(val, d->size(), [&](size_t i) { return reflect::Value::OfConst((*d)[i]); });
    return nullptr;
  }
  auto elems = DefaultValueDecoders::decodeDefault(dc, vr, val);
  if (!elems) return elems.error();
  Fill(val, elems->size(), [&](size_t i) { return (*elems)[i]; });
  return nullptr;
}

}  // namespace legacybson::bsoncodec
