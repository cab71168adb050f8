/*
 * Holds the pieces that codecs share: context lookups forwarded to the registry, the texts of
 * argument errors, dispatch on addressability, and decoding into a requested type.
 * decodeTypeOrValue finds the decoder's type-decoding side and leaves the work to
 * decodeTypeOrValueWithInfo, which callers may also use directly. The context's Registry pointer
 * is followed without a test, so it must be set before a lookup.
 */
#include "legacybson/bson/bsoncodec/codec.h"

#include "base/format.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/codec_internal.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec {

void DecodeContext::DefaultDocumentM() { defaultDocumentType = reflect::TypeOf<primitive::M>(); }
void DecodeContext::DefaultDocumentD() { defaultDocumentType = reflect::TypeOf<primitive::D>(); }

base::Result<EncoderPtr> EncodeContext::LookupEncoder(const reflect::Type* t) const {
  return Registry->LookupEncoder(t);
}
base::Result<DecoderPtr> DecodeContext::LookupDecoder(const reflect::Type* t) const {
  return Registry->LookupDecoder(t);
}
base::Result<const reflect::Type*> DecodeContext::LookupTypeMapEntry(bsontype::Type bt) const {
  return Registry->LookupTypeMapEntry(bt);
}

std::string CodecArgumentError::Expected() const {
  std::string out;
  auto add = [&out](std::string_view name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  // Types come before kinds: one type named T plus the map kind gives "T, map[string]*".
  for (const reflect::Type* t : Types) add(internal_codec::TypeText(t));
  for (reflect::Kind k : Kinds) {
    add(k == reflect::Kind::kMap ? "map[string]*" : reflect::KindName(k));
  }
  return out;
}

std::string CodecArgumentError::ReceivedText() const {
  return Received == nullptr ? std::string(reflect::KindName(reflect::Kind::kInvalid))
                             : Received->name;
}

std::string ValueEncoderError::Message() const {
  return base::Sprintf("%s can only encode valid %s, but got %s", Name, Expected(), ReceivedText());
}

// Unlike the current library's, the received part never says "unsettable".
std::string ValueDecoderError::Message() const {
  return base::Sprintf("%s can only decode valid and settable %s, but got %s", Name, Expected(),
                       ReceivedText());
}

std::string decodeBinaryError::Message() const {
  // subtype is a uint8_t, a character type in C++; the cast passes it on as a plain integer, 0x05
  // as 5.
  return base::Sprintf(
      "only binary values with subtype 0x00 or 0x02 can be decoded into %s, but got subtype %v",
      typeName, static_cast<int>(subtype));
}

base::Error condAddrEncoder::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                         const reflect::Value& val) const {
  // Decided on every call, because values of one type can arrive both addressable and not.
  if (val.CanAddr()) return canAddrEnc->EncodeValue(ec, vw, val);
  if (elseEnc != nullptr) return elseEnc->EncodeValue(ec, vw, val);
  return base::Error(std::make_shared<ErrNoEncoder>(val.type()));
}

base::Error condAddrDecoder::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                         const reflect::Value& val) const {
  if (val.CanAddr()) return canAddrDec->DecodeValue(dc, vr, val);
  if (elseDec != nullptr) return elseDec->DecodeValue(dc, vr, val);
  return base::Error(std::make_shared<ErrNoDecoder>(val.type()));
}

ElementEncoder lookupElementEncoder(const EncodeContext& ec, const EncoderPtr& orig,
                                    const reflect::Value& val) {
  // A null orig with a val that is not an interface comes back as a null encoder with a null
  // error, so the caller must test enc as well as err.
  if (orig != nullptr || val.kind() != reflect::Kind::kInterface) return {orig, val, nullptr};
  reflect::Value held = val.Elem();
  if (!held.IsValid()) return {nullptr, held, errInvalidValue};
  auto enc = ec.LookupEncoder(held.type());
  if (!enc) return {nullptr, held, enc.error()};
  return {*std::move(enc), held, nullptr};
}

base::Result<reflect::Value> decodeTypeOrValue(const ValueDecoder& vd, DecodeContext dc,
                                               bsonrw::ValueReader& vr, const reflect::Type* t) {
  // The two interfaces are unrelated by inheritance, so this cast looks at the object itself: a
  // decodeAdapter yields its type-decoding side, a ValueDecoderFunc yields null.
  return decodeTypeOrValueWithInfo(vd, dynamic_cast<const typeDecoder*>(&vd), dc, vr, t, true);
}

base::Result<reflect::Value> decodeTypeOrValueWithInfo(const ValueDecoder& vd,
                                                       const typeDecoder* td, DecodeContext dc,
                                                       bsonrw::ValueReader& vr,
                                                       const reflect::Type* t, bool convert) {
  if (td != nullptr) {
    base::Result<reflect::Value> v = td->decodeType(dc, vr, t);
    // With convert off, the result may have a type other than t, and the caller must cope with
    // that.
    if (!v || !convert || v->type() == t) return v;
    if (!v->CanConvert(t)) {
      return std::unexpected(base::Errorf("cannot convert a decoded %s to %s",
                                          internal_codec::TypeText(v->type()),
                                          internal_codec::TypeText(t)));
    }
    // Setting the converted value into a new one of type t gives this path the same form of result
    // as the DecodeValue path below.
    reflect::Value out = reflect::Value::New(t);
    out.Set(v->Convert(t));
    return out;
  }
  reflect::Value v = reflect::Value::New(t);
  if (base::Error err = vd.DecodeValue(dc, vr, v)) return std::unexpected(err);
  return v;
}

}  // namespace legacybson::bsoncodec
