#include "quarro-driver/bson/list_codecs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/codec_support.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/document_codecs.h"

namespace quarro::bson {
namespace {

// Whether the codecs can reach the elements of a list or array type. Types described as opaque
// (reached only through codecs of their own, e.g. bson.RawArray) have no element access and are
// refused rather than walked.
bool HasElementAccess(const reflect::Type* t, bool resizable) {
  return t->elem() != nullptr && t->ops.len != nullptr && t->ops.index != nullptr &&
         (!resizable || (t->ops.resize != nullptr && t->ops.reserve != nullptr));
}

bool IsElementE(const reflect::Type* t) { return t->elem() == reflect::TypeOf<E>(); }
bool IsElementByte(const reflect::Type* t) { return t->elem() == reflect::TypeOf<uint8_t>(); }

// The bytes of a list or array of uint8, which both store contiguously; valid while v is unchanged.
std::span<const uint8_t> ElementBytes(const reflect::Value& v) {
  const size_t n = v.Len();
  if (n == 0) return {};
  return {static_cast<const uint8_t*>(v.Index(0).ptr()), n};
}

// A document of the pairs of a list or array of E, in order, walked in place.
base::Error WriteElementsAsDocument(EncodeContext ec, ValueWriter& vw, const reflect::Value& v) {
  auto dw = vw.WriteDocument();
  if (!dw) return dw.error();
  const size_t n = v.Len();
  for (size_t i = 0; i < n; ++i) {
    const E& e = *static_cast<const E*>(v.Index(i).ptr());
    if (base::Error err = EncodeElement(ec, **dw, e)) return err;
  }
  return (*dw)->WriteDocumentEnd();
}

// An array of the elements, each through the encoder of the declared element type, or, for
// dynamic-value elements whose declared type has none, through the encoder of its content's type.
// An empty dynamic value is written as null.
base::Error WriteElementsAsArray(EncodeContext ec, ValueWriter& vw, const reflect::Value& v) {
  auto aw = vw.WriteArray();
  if (!aw) return aw.error();
  const reflect::Type* et = v.type()->elem();
  const ValueEncoder* enc = nullptr;  // owned by the registry
  if (auto found = ec.FindEncoder(et)) {
    enc = *found;
  } else if (et->kind != reflect::Kind::kInterface) {
    return found.error();
  }
  const size_t n = v.Len();
  for (size_t i = 0; i < n; ++i) {
    ElementEncoder chosen = LookupElementEncoder(ec, enc, v.Index(i));
    const bool empty_slot = chosen.err == ErrInvalidValue;
    if (chosen.err && !empty_slot) return chosen.err;
    auto ew = (*aw)->WriteArrayElement();
    if (!ew) return ew.error();
    base::Error err =
        empty_slot ? (*ew)->WriteNull() : chosen.encoder->EncodeValue(ec, **ew, chosen.value);
    if (err) return err;
  }
  return (*aw)->WriteArrayEnd();
}

base::Error CheckBinarySubtype(const char* codec, const Binary& b) {
  if (b.Subtype == TypeBinaryGeneric || b.Subtype == TypeBinaryBinaryOld) return nullptr;
  return base::New(fmt::format("{} can only be used to decode subtype 0x00 or 0x02 for {}, got {}",
                               codec, bsoncore::String(TypeBinary), b.Subtype));
}

// A target that is absent becomes an empty (present) list with room for n elements.
void MakePresent(const reflect::Value& v, size_t n) {
  if (v.IsNil()) {
    v.SetZero();
    v.Reserve(n);
  }
}

// The list becomes exactly `bytes`, in its own storage.
void StoreBytes(const reflect::Value& v, std::span<const uint8_t> bytes) {
  MakePresent(v, bytes.size());
  v.SetLen(bytes.size());
  if (!bytes.empty()) std::memcpy(v.Index(0).ptr(), bytes.data(), bytes.size());
}

// The list or array (positions 0 onward) takes the pairs. REQUIRES: element type E; for an array,
// elems.size() <= its length.
void StorePairs(const reflect::Value& v, std::vector<E>& elems, bool resize) {
  if (resize) {
    MakePresent(v, elems.size());
    v.SetLen(elems.size());
  }
  for (size_t i = 0; i < elems.size(); ++i) {
    *static_cast<E*>(v.Index(i).ptr()) = std::move(elems[i]);
  }
}

// The list or array (positions 0 onward) takes the decoded values. Values from DecodeDefault may
// designate the target's own slots (a pointer decoded in place), so the positions that exist
// already are assigned before the list is resized: resizing may move its storage. Assigning a
// slot its own handle does nothing.
void StoreValues(const reflect::Value& v, const std::vector<reflect::Value>& vals, bool resize) {
  const size_t n = vals.size();
  const size_t existing = std::min(v.Len(), n);
  for (size_t i = 0; i < existing; ++i) v.Index(i).Set(vals[i]);
  if (!resize) return;
  MakePresent(v, n);
  v.SetLen(n);
  for (size_t i = existing; i < n; ++i) v.Index(i).Set(vals[i]);
}

}  // namespace

// ---- Lists
// ---------------------------------------------------------------------------------------

base::Error SliceCodec::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                    const reflect::Value& v) const {
  if (!v.IsValid() || v.kind() != reflect::Kind::kSlice ||
      !HasElementAccess(v.type(), /*resizable=*/false)) {
    return codec_support::EncoderError("SliceEncodeValue", {}, {reflect::Kind::kSlice}, v);
  }
  if (v.IsNil() && !encode_nil_as_empty_ && !ec.nil_slice_as_empty) return vw.WriteNull();
  if (IsElementByte(v.type())) return vw.WriteBinary(ElementBytes(v));
  if (base::Error err = EnterNested(ec.depth)) return err;
  if (IsElementE(v.type())) return WriteElementsAsDocument(ec, vw, v);
  return WriteElementsAsArray(ec, vw, v);
}

base::Error SliceCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                    const reflect::Value& v) const {
  if (!v.IsValid() || !v.CanSet() || v.kind() != reflect::Kind::kSlice ||
      !HasElementAccess(v.type(), /*resizable=*/true)) {
    return codec_support::DecoderError("SliceDecodeValue", {}, {reflect::Kind::kSlice}, v);
  }
  const reflect::Type* type = v.type();
  const Type t = vr.Type();
  if (bsoncore::Byte(t) == 0 || t == TypeEmbeddedDocument || t == TypeArray) {
    if (t != TypeArray && !IsElementE(type)) {
      return base::New(fmt::format("cannot decode document into {}", type->name));
    }
    if (base::Error err = EnterNested(dc.depth)) return err;
    if (IsElementE(type)) {
      auto elems = DecodeD(dc, vr);
      if (!elems) return elems.error();
      StorePairs(v, *elems, /*resize=*/true);
      return nullptr;
    }
    auto vals = DecodeDefault(dc, vr, v);
    if (!vals) return vals.error();
    StoreValues(v, *vals, /*resize=*/true);
    return nullptr;
  }
  if (t == TypeString) {
    if (!IsElementByte(type)) {
      return base::New(
          fmt::format("SliceDecodeValue can only decode a string into a byte array, got {}",
                      type->elem()->name));
    }
    auto s = vr.ReadString();
    if (!s) return s.error();
    StoreBytes(v, {reinterpret_cast<const uint8_t*>(s->data()), s->size()});
    return nullptr;
  }
  if (t == TypeBinary) {
    if (!IsElementByte(type)) {
      return base::New(
          fmt::format("SliceDecodeValue can only decode a binary into a byte array, got {}",
                      bsoncore::String(t)));
    }
    auto b = vr.ReadBinary();
    if (!b) return b.error();
    if (base::Error err = CheckBinarySubtype("SliceDecodeValue", *b)) return err;
    StoreBytes(v, b->Data);
    return nullptr;
  }
  if (t == TypeUndefined) {
    v.SetNil();
    return vr.ReadUndefined();
  }
  if (t == TypeNull) {
    v.SetNil();
    return vr.ReadNull();
  }
  return base::New(fmt::format("cannot decode {} into a slice", bsoncore::String(t)));
}

// ---- Fixed-length arrays
// -------------------------------------------------------------------------

base::Error ArrayEncodeValue(EncodeContext ec, ValueWriter& vw, const reflect::Value& v) {
  if (!v.IsValid() || v.kind() != reflect::Kind::kArray ||
      !HasElementAccess(v.type(), /*resizable=*/false)) {
    return codec_support::EncoderError("ArrayEncodeValue", {}, {reflect::Kind::kArray}, v);
  }
  // Every position is written, zero-valued pairs too (as an empty key with a null value).
  if (IsElementByte(v.type())) return vw.WriteBinary(ElementBytes(v));
  if (base::Error err = EnterNested(ec.depth)) return err;
  if (IsElementE(v.type())) return WriteElementsAsDocument(ec, vw, v);
  return WriteElementsAsArray(ec, vw, v);
}

base::Error ArrayDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  if (!v.IsValid() || !v.CanSet() || v.kind() != reflect::Kind::kArray ||
      !HasElementAccess(v.type(), /*resizable=*/false)) {
    return codec_support::DecoderError("ArrayDecodeValue", {}, {reflect::Kind::kArray}, v);
  }
  const reflect::Type* type = v.type();
  const size_t len = v.Len();
  const Type t = vr.Type();
  if (bsoncore::Byte(t) == 0 || t == TypeEmbeddedDocument || t == TypeArray) {
    if (t != TypeArray && !IsElementE(type)) {
      return base::New(fmt::format("cannot decode document into {}", type->name));
    }
    if (base::Error err = EnterNested(dc.depth)) return err;
    auto too_many = [&](size_t n) {
      return base::New(
          fmt::format("more elements returned in array than can fit inside {}, got {} elements",
                      type->name, n));
    };
    if (IsElementE(type)) {
      auto elems = DecodeD(dc, vr);
      if (!elems) return elems.error();
      if (elems->size() > len) return too_many(elems->size());
      StorePairs(v, *elems, /*resize=*/false);
      return nullptr;
    }
    auto vals = DecodeDefault(dc, vr, v);
    if (!vals) return vals.error();
    if (vals->size() > len) return too_many(vals->size());
    StoreValues(v, *vals, /*resize=*/false);
    return nullptr;
  }
  if (t == TypeBinary) {
    if (!IsElementByte(type)) {
      return base::New(fmt::format(
          "ArrayDecodeValue can only be used to decode binary into a byte array, got {}",
          bsoncore::String(t)));
    }
    auto b = vr.ReadBinary();
    if (!b) return b.error();
    if (base::Error err = CheckBinarySubtype("ArrayDecodeValue", *b)) return err;
    if (b->Data.size() > len) {
      return base::New(
          fmt::format("more elements returned in array than can fit inside {}", type->name));
    }
    if (!b->Data.empty()) std::memcpy(v.Index(0).ptr(), b->Data.data(), b->Data.size());
    return nullptr;
  }
  if (t == TypeUndefined) {
    v.SetZero();
    return vr.ReadUndefined();
  }
  if (t == TypeNull) {
    v.SetZero();
    return vr.ReadNull();
  }
  return base::New(fmt::format("cannot decode {} into an array", bsoncore::String(t)));
}

// ---- Element-by-element decoding
// -----------------------------------------------------------------

base::Result<std::vector<reflect::Value>> DecodeDefault(DecodeContext dc, ValueReader& vr,
                                                        const reflect::Value& target) {
  auto ar = vr.ReadArray();
  if (!ar) return base::Unexpected(ar.error());
  const reflect::Type* et = target.type()->elem();
  const size_t len = target.Len();
  const bool reuse_slots = et->kind == reflect::Kind::kInterface && len > 0;

  const ValueDecoder* element_decoder = nullptr;      // owned by the registry
  const TypeDecoder* element_type_decoder = nullptr;  // its type-decoding side, if any
  auto lookup_element_decoder = [&]() -> base::Error {
    if (element_decoder != nullptr) return nullptr;
    auto found = dc.FindDecoder(et);
    if (!found) return found.error();
    element_decoder = *found;
    element_type_decoder = dynamic_cast<const TypeDecoder*>(element_decoder);
    return nullptr;
  };
  if (!reuse_slots) {
    if (base::Error err = lookup_element_decoder()) return base::Unexpected(err);
  }

  std::vector<reflect::Value> out;
  for (size_t i = 0;; ++i) {
    auto next = (*ar)->ReadValue();
    if (!next) {
      if (base::Is(next.error(), ErrEOA)) break;
      return base::Unexpected(next.error());
    }
    ValueReader& evr = **next;
    auto at_position = [i](const base::Error& err) {
      return base::Unexpected(NewDecodeError(std::to_string(i), err));
    };

    if (reuse_slots && i < len) {
      reflect::Value slot = target.Index(i);
      reflect::Value content = slot.Elem();
      // An empty slot has no type to keep; it is decoded as a fresh element below.
      if (content.IsValid()) {
        if (content.kind() != reflect::Kind::kPointer || content.IsNil()) {
          // The slot's content cannot be set in place: decode a fresh value of its type.
          auto dec = dc.FindDecoder(content.type());
          if (!dec) return base::Unexpected(dec.error());
          reflect::Value fresh = reflect::Value::New(content.type());
          if (base::Error err = (*dec)->DecodeValue(dc, evr, fresh)) return at_position(err);
          out.push_back(std::move(fresh));
          continue;
        }
        if (evr.Type() == TypeNull) {
          if (base::Error err = evr.ReadNull()) return base::Unexpected(err);
          out.push_back(reflect::Value::New(et));  // an empty dynamic value
          continue;
        }
        // A non-null pointer: fill the object it points to, which the caller may hold too.
        reflect::Value pointee = content.Elem();
        auto dec = dc.FindDecoder(pointee.type());
        if (!dec) return base::Unexpected(dec.error());
        if (base::Error err = (*dec)->DecodeValue(dc, evr, pointee)) return at_position(err);
        out.push_back(std::move(slot));
        continue;
      }
    }

    if (base::Error err = lookup_element_decoder()) return base::Unexpected(err);
    if (et->kind == reflect::Kind::kInterface) {
      // A dynamic value is decoded in place into a fresh slot of its own type.
      reflect::Value fresh = reflect::Value::New(et);
      if (base::Error err = element_decoder->DecodeValue(dc, evr, fresh)) return at_position(err);
      out.push_back(std::move(fresh));
      continue;
    }
    auto decoded = DecodeTypeOrValueWithInfo(*element_decoder, element_type_decoder, dc, evr, et);
    if (!decoded) return at_position(decoded.error());
    out.push_back(*std::move(decoded));
  }
  return out;
}

}  // namespace quarro::bson
