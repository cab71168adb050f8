/*
 * Carries dynamic values between BSON and the program types they hold. Encoding unwraps the held
 * value and passes it to that type's encoder; decoding picks a type with
 * GetEmptyInterfaceDecodeType, finds its decoder and fills a fresh value, which DecodeValue then
 * moves into the caller's target. Both directions count one nesting level before calling the inner
 * codec, so values nested too deeply end in an error instead of exhausting the stack.
 */
#include "quarro-driver/bson/empty_interface_codec.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/codec_support.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace quarro::bson {
namespace {

constexpr std::string_view kDecodeName = "EmptyInterfaceDecodeValue";

}  // namespace

base::Error EmptyInterfaceCodec::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                             const reflect::Value& v) const {
  if (!v.IsValid() || v.type() != EmptyInterfaceType()) {
    return codec_support::EncoderError("EmptyInterfaceEncodeValue", {EmptyInterfaceType()}, {}, v);
  }
  if (v.IsNil()) return vw.WriteNull();
  reflect::Value held = v.Elem();
  auto enc = ec.FindEncoder(held.type());
  if (!enc) return enc.error();
  if (base::Error err = EnterNested(ec.depth)) return err;
  return (*enc)->EncodeValue(ec, vw, held);
}

base::Result<const reflect::Type*> GetEmptyInterfaceDecodeType(DecodeContext dc, Type t) {
  const bool document = t == Type{0} || t == TypeEmbeddedDocument;
  if (document && dc.default_document_type != nullptr) return dc.default_document_type;
  auto entry = dc.LookupTypeMapEntry(t);
  if (entry) return entry;
  if (document) {
    auto other = dc.LookupTypeMapEntry(t == Type{0} ? TypeEmbeddedDocument : Type{0});
    if (other) return other;
    return reflect::TypeOf<D>();
  }
  return entry;
}

base::Result<reflect::Value> EmptyInterfaceCodec::DecodeType(DecodeContext dc, ValueReader& vr,
                                                             const reflect::Type* t) const {
  if (t != EmptyInterfaceType()) {
    return base::Unexpected(codec_support::DecoderError(kDecodeName, {EmptyInterfaceType()}, {},
                                                        codec_support::ZeroOf(t)));
  }
  reflect::Value out = reflect::Value::New(EmptyInterfaceType());
  const Type bt = vr.Type();
  auto chosen = GetEmptyInterfaceDecodeType(dc, bt);
  if (!chosen) {
    // The type map is asked first, so an entry registered for null wins. Without one, the null
    // must still be read here to move the reader past it.
    if (bt == TypeNull) {
      if (base::Error err = vr.ReadNull()) return base::Unexpected(err);
      return out;  // holds nothing
    }
    return std::unexpected(chosen.error());
  }
  auto dec = dc.FindDecoder(*chosen);
  if (!dec) return std::unexpected(dec.error());
  if (base::Error err = EnterNested(dc.depth)) return base::Unexpected(err);

  Value* slot = out.As<Value>();
  if (const auto* td = dynamic_cast<const TypeDecoder*>(*dec); td != nullptr) {
    auto decoded = DecodeTypeOrValueWithInfo(**dec, td, dc, vr, *chosen);
    if (!decoded) return std::unexpected(decoded.error());
    out.SetInterface(*decoded);
  } else {
    // Decode straight into the storage the dynamic value will hold, so that nested documents
    // are not copied once more at every level.
    out.SetInterface(reflect::Value::Zero(*chosen));
    void* held = nullptr;
    // held points into the storage of out, so out must not be given another value until the
    // decoder has finished writing there.
    const reflect::Type* held_type = EmptyInterfaceType()->ops.iface_get(slot, &held);
    if (held_type != *chosen || held == nullptr) {
      return base::Unexpected(base::MakeError<ErrNoDecoder>(*chosen));
    }
    if (base::Error err = (*dec)->DecodeValue(dc, vr, reflect::Value(*chosen, held, true, true))) {
      return base::Unexpected(err);
    }
  }

  // Runs after both decoding paths. Binary{0x00, {1, 2}} becomes the byte vector {1, 2}; a subtype
  // such as 0x04 stays a Binary, because a plain vector could not carry it.
  if (*chosen == reflect::TypeOf<Binary>() && (decode_binary_as_slice_ || dc.binary_as_slice)) {
    const Binary* b = slot->As<Binary>();
    if (b != nullptr && (b->Subtype == 0x00 || b->Subtype == 0x02)) {
      // Copied out first, because b points into the very value that the assignment to *slot
      // replaces.
      std::vector<uint8_t> data = b->Data;
      *slot = Value::Of(std::move(data));
    }
  }
  return out;
}

base::Error EmptyInterfaceCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                             const reflect::Value& v) const {
  if (!v.CanSet() || v.type() != EmptyInterfaceType()) {
    return codec_support::DecoderError(kDecodeName, {EmptyInterfaceType()}, {}, v);
  }
  // Decoding goes into a separate value, so a failure part way through leaves the caller's old
  // value in place.
  auto decoded = DecodeType(dc, vr, EmptyInterfaceType());
  if (!decoded) return decoded.error();
  *v.As<Value>() = std::move(*decoded->As<Value>());
  return nullptr;
}

}  // namespace quarro::bson
