/*
 * Decodes the BSON value a reader stands on into documents, fixed-size arrays, code with scope,
 * and types that decode themselves. Container elements go through the decoder that the context
 * finds for their type, so nested values recurse by way of that lookup. The context is passed by
 * value: a nesting level or ancestor set in one call reaches the elements below it and is gone
 * when the call returns. The two hook decoders instead copy the raw bytes of the value and hand
 * them to the target's own method.
 */
#include "legacybson/bson/bsoncodec/default_decoders.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/codec_internal.h"
#include "legacybson/bson/bsoncodec/decode_error.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/types.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/bsonrw/mode.h"
#include "legacybson/bsoncore/document.h"

namespace legacybson::bsoncodec {
namespace {

using reflect::Kind;

}  // namespace

base::Error DefaultValueDecoders::DDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                               const reflect::Value& val) {
  // A read-only target and one of another type both end as a null pointer here, and so share one
  // refusal before anything is read.
  auto* target = val.CanSet() ? val.As<primitive::D>() : nullptr;
  if (target == nullptr)
    return MakeArgError<ValueDecoderError>("DDecodeValue", {}, {Kind::kSlice}, val);
  const bsontype::Type t = vr.Type();
  if (t == bsontype::Null) {
    target->clear();
    // The null still has to be consumed, or the reader would stay on this value.
    return vr.ReadNull();
  }
  if (!internal_codec::IsDocument(t))
    return base::Errorf("cannot decode %v into a primitive.D", internal_codec::TypeText(t));
  if (base::Error err = EnterNested(dc.depth)) return err;
  // Set before the loop because each element is decoded with this dc; it makes D the type for
  // nested documents that have no type of their own.
  dc.Ancestor = tD();
  auto dr = vr.ReadDocument();
  if (!dr) return dr.error();
  auto dec = dc.LookupDecoder(tEmpty());
  if (!dec) return dec.error();
  // Resolved once for the whole document. It is null when the decoder found is not a typeDecoder,
  // and the helper below receives both forms.
  const auto* td = dynamic_cast<const typeDecoder*>(dec->get());

  // The target is emptied before the first element is read and filled only after the last, so an
  // error in between cannot leave half a document in it. The moved-from vector has no specified
  // content, hence its own clear.
  primitive::D elems = std::move(*target);  // its storage, reused
  elems.clear();
  target->clear();
  for (;;) {
    auto elem = (*dr)->ReadElement();
    if (!elem) {
      // ErrEOD is the normal end of the document; any other error is a real failure.
      if (!base::Is(elem.error(), bsonrw::ErrEOD)) return elem.error();
      break;
    }
    auto v = decodeTypeOrValueWithInfo(**dec, td, dc, *elem->second, tEmpty(), false);
    if (!v) return v.error();
    // An element that already decoded to an Any is stored as it is. Wrapping it again would give
    // an Any inside an Any, and later type checks would see the wrong type.
    const auto* any = v->As<reflect::Any>();
    elems.push_back(primitive::E{elem->first, any != nullptr ? *any : reflect::Any(*v)});
  }
  *target = std::move(elems);
  return nullptr;
}

// Neither counts a nesting level nor sets the ancestor; the caller does what it needs of that
// first, as ArrayDecodeValue does with EnterNested.
base::Result<primitive::D> DefaultValueDecoders::decodeD(DecodeContext dc,
                                                         bsonrw::ValueReader& vr) {
  if (!internal_codec::IsDocument(vr.Type())) {
    return base::Unexpected(
        base::Errorf("cannot decode %v into a D", internal_codec::TypeText(vr.Type())));
  }
  auto dr = vr.ReadDocument();
  if (!dr) return std::unexpected(dr.error());
  return decodeElemsFromDocumentReader(dc, **dr);
}

// Takes only the element type from val and stores nothing in it, so the caller can still refuse
// the result with its target unchanged.
base::Result<std::vector<reflect::Value>> DefaultValueDecoders::decodeDefault(
    DecodeContext dc, bsonrw::ValueReader& vr, const reflect::Value& val) {
  auto ar = vr.ReadArray();
  if (!ar) return std::unexpected(ar.error());
  const reflect::Type* elem_type = val.type()->elem();
  auto dec = dc.LookupDecoder(elem_type);
  if (!dec) return std::unexpected(dec.error());
  const auto* td = dynamic_cast<const typeDecoder*>(dec->get());
  std::vector<reflect::Value> out;
  for (int64_t i = 0;; ++i) {
    auto evr = (*ar)->ReadValue();
    if (!evr) {
      // The end of the array is the one successful way out of the loop; an empty array returns an
      // empty list.
      if (base::Is(evr.error(), bsonrw::ErrEOA)) return out;
      return std::unexpected(evr.error());
    }
    auto v = decodeTypeOrValueWithInfo(**dec, td, dc, **evr, elem_type, true);
    // Positions count from zero, so a failure in the third element is reported under the key "2".
    if (!v) return base::Unexpected(newDecodeError(std::to_string(i), v.error()));
    out.push_back(*std::move(v));
  }
}

// Shared by decodeD and readCodeWithScope, which open the document in different ways. It reads up
// to the end marker and wraps a failure with the element's key, so nested failures build up a
// path.
base::Result<primitive::D> DefaultValueDecoders::decodeElemsFromDocumentReader(
    DecodeContext dc, bsonrw::DocumentReader& dr) {
  auto dec = dc.LookupDecoder(tEmpty());
  if (!dec) return std::unexpected(dec.error());
  primitive::D out;
  for (;;) {
    auto elem = dr.ReadElement();
    if (!elem) {
      if (base::Is(elem.error(), bsonrw::ErrEOD)) return out;
      return std::unexpected(elem.error());
    }
    // Declared inside the loop so that each element starts from an empty Any and takes nothing
    // over from the one before.
    reflect::Any value;
    if (base::Error err = (*dec)->DecodeValue(dc, *elem->second, reflect::Value::Of(value))) {
      return base::Unexpected(newDecodeError(elem->first, err));
    }
    out.push_back(primitive::E{elem->first, std::move(value)});
  }
}

base::Error DefaultValueDecoders::ArrayDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                                   const reflect::Value& val) {
  // A read-only array is refused too: the decoder fills its positions.
  if (!val.CanSet() || val.kind() != Kind::kArray) {
    return MakeArgError<ValueDecoderError>("ArrayDecodeValue", {}, {Kind::kArray}, val);
  }
  const reflect::Type* at = val.type();
  const reflect::Type* elem_type = at->elem();
  const size_t n = at->array_len;
  const bsontype::Type t = vr.Type();
  // Decides the accepted input: arrays of E are filled from a document, whose keys they keep, and
  // other arrays from a BSON array.
  const bool of_e = elem_type == tE();
  if (t == bsontype::Binary) {
    if (elem_type != tByte()) {
      return base::Errorf(
          "ArrayDecodeValue can only be used to decode binary into a byte array, got %v",
          internal_codec::TypeText(t));
    }
    auto bin = vr.ReadBinary();
    if (!bin) return bin.error();
    if (bin->subtype != bsontype::BinaryGeneric && bin->subtype != bsontype::BinaryBinaryOld) {
      return base::Errorf(
          "ArrayDecodeValue can only be used to decode subtype 0x00 or 0x02 for %s, "
          "got %v",
          internal_codec::TypeText(bsontype::Binary), static_cast<int>(bin->subtype));
    }
    // Checked before the first byte is stored, so binary data that is too long leaves the array
    // untouched.
    if (bin->data.size() > n) {
      return base::Errorf("more elements returned in array than can fit inside %s", at->name);
    }
    // Shorter data overwrites only the front: the bytes 9, 8 put into {1, 2, 3, 4} give {9, 8, 3,
    // 4}.
    for (size_t i = 0; i < bin->data.size(); ++i) val.Index(i).SetUint(bin->data[i]);
    return nullptr;
  }
  if (t == bsontype::Null || t == bsontype::Undefined) {
    // Null clears all positions, unlike a short or empty array, which leaves the rest alone.
    val.SetZero();
    return t == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
  }
  if (internal_codec::IsDocument(t) && !of_e) {
    return base::Errorf("cannot decode document into %s", at->name);
  }
  if (!internal_codec::IsDocument(t) && t != bsontype::Array) {
    return base::Errorf("cannot decode %v into an array", internal_codec::TypeText(t));
  }
  if (base::Error err = EnterNested(dc.depth)) return err;

  // Everything is decoded into these holders first and copied to the array at the end. A failing
  // element, or one element too many, therefore leaves the target as it was.
  std::vector<reflect::Value> elems;
  primitive::D members;
  size_t count = 0;
  if (of_e) {
    auto d = decodeD(dc, vr);
    if (!d) return d.error();
    members = *std::move(d);
    count = members.size();
  } else {
    auto list = decodeDefault(dc, vr, val);
    if (!list) return list.error();
    elems = *std::move(list);
    count = elems.size();
  }
  // The count is known only once the whole value has been read: four elements for an array of
  // three are all decoded and then refused.
  if (count > n) {
    return base::Errorf("more elements returned in array than can fit inside %s, got %v elements",
                        at->name, count);
  }
  for (size_t i = 0; i < count; ++i) {
    val.Index(i).Set(of_e ? reflect::Value::OfConst(members[i]) : elems[i]);
  }
  return nullptr;
}

// Gives the target's own method the type code and raw bytes of the value. A null into a pointer
// target sets the pointer to null without calling the method. A target that is not a pointer does
// get the call for null, and has to tell it by the type code.
base::Error DefaultValueDecoders::ValueUnmarshalerDecodeValue(DecodeContext,
                                                              bsonrw::ValueReader& vr,
                                                              const reflect::Value& val) {
  const reflect::Type* hook = tValueUnmarshaler();
  auto refuse = [&] {
    return MakeArgError<ValueDecoderError>("ValueUnmarshalerDecodeValue", {hook}, {}, val);
  };
  if (!val.IsValid() || (!val.type()->Implements(hook) && !val.type()->PointerImplements(hook))) {
    return refuse();
  }
  const bool is_pointer = val.kind() == Kind::kPointer;
  if (vr.Type() == bsontype::Null && is_pointer) {
    if (!val.CanSet()) return refuse();
    val.SetNil();
    return vr.ReadNull();
  }
  // The method needs an object to run on, so a null pointer first gets a new one, which requires a
  // target that may be changed.
  if (is_pointer && val.IsNil()) {
    if (!val.CanSet()) return refuse();
    val.SetNew();
  }
  // Only the pointer provides the hook: it needs the value's address, checked before reading.
  if (!val.type()->Implements(hook) && !val.CanAddr()) return refuse();
  std::vector<uint8_t> bytes;
  auto t = bsonrw::Copier{}.AppendValueBytes(bytes, vr);
  if (!t) return t.error();
  auto bound = val.MethodOf(reflect::Method::kLegacyUnmarshalBSONValue, /*allow_addr=*/true);
  if (!bound) return refuse();
  // The function is stored without its type, so this cast must name the signature that belongs to
  // the method requested just above; the compiler cannot check the match.
  return reinterpret_cast<reflect::UnmarshalBSONValueFn>(bound->fn)(bound->self, t->code, bytes);
}

// Like ValueUnmarshalerDecodeValue, but the method receives only bytes and no type code. Null is
// therefore recognised after reading, by the absence of bytes, and not from the reader's type
// beforehand.
base::Error DefaultValueDecoders::UnmarshalerDecodeValue(DecodeContext, bsonrw::ValueReader& vr,
                                                         const reflect::Value& val) {
  const reflect::Type* hook = tUnmarshaler();
  auto refuse = [&] {
    return MakeArgError<ValueDecoderError>("UnmarshalerDecodeValue", {hook}, {}, val);
  };
  if (!val.IsValid() || (!val.type()->Implements(hook) && !val.type()->PointerImplements(hook))) {
    return refuse();
  }
  const bool is_pointer = val.kind() == Kind::kPointer;
  // Happens before the value is known; if it turns out to carry no bytes, the pointer is set back
  // to null below.
  if (is_pointer && val.IsNil()) {
    if (!val.CanSet()) return refuse();
    val.SetNew();
  }
  std::vector<uint8_t> bytes;
  auto t = bsonrw::Copier{}.AppendValueBytes(bytes, vr);
  if (!t) return t.error();
  // Null, undefined, min key and max key carry no bytes: a pointer target becomes null.
  if (is_pointer && bytes.empty()) {
    if (!val.CanSet()) return refuse();
    val.SetNil();
    return nullptr;
  }
  // The method exists only on the pointer here, so a value without an address cannot offer it.
  if (!val.type()->Implements(hook) && !val.CanAddr()) return refuse();
  auto bound = val.MethodOf(reflect::Method::kUnmarshalBSON, /*allow_addr=*/true);
  if (!bound) return refuse();
  return reinterpret_cast<reflect::UnmarshalBSONFn>(bound->fn)(bound->self, bytes);
}

base::Error DefaultValueDecoders::CoreDocumentDecodeValue(DecodeContext, bsonrw::ValueReader& vr,
                                                          const reflect::Value& val) {
  auto* target = val.CanSet() ? val.As<bsoncore::Document>() : nullptr;
  if (target == nullptr) {
    return MakeArgError<ValueDecoderError>("CoreDocumentDecodeValue", {tCoreDocument()}, {}, val);
  }
  const bsontype::Type t = vr.Type();
  if (t == bsontype::Null || t == bsontype::Undefined) {
    *target = bsoncore::Document();
    return t == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
  }
  // The binary reader would hand over the bytes of whatever value it stands on.
  if (!internal_codec::IsDocument(t)) {
    return base::Errorf("cannot decode %v into a %s", internal_codec::TypeText(t),
                        tCoreDocument()->name);
  }
  std::vector<uint8_t> bytes;
  base::Error err = bsonrw::Copier{}.AppendDocumentBytes(bytes, vr);
  *target = bsoncore::Document::Owning(std::move(bytes));
  return err;
}

// Reads the code first and then the scope through the reader that comes with it. The scope is a
// document of its own and so counts one nesting level. It is stored as a D inside an Any, a form
// that can be encoded again.
base::Result<primitive::CodeWithScope> DefaultValueDecoders::readCodeWithScope(
    DecodeContext dc, bsonrw::ValueReader& vr) {
  auto cws = vr.ReadCodeWithScope();
  if (!cws) return std::unexpected(cws.error());
  if (base::Error err = EnterNested(dc.depth)) return base::Unexpected(err);
  auto elems = decodeElemsFromDocumentReader(dc, *cws->scope);
  if (!elems) return std::unexpected(elems.error());
  primitive::D scope;
  scope.reserve(elems->size());
  for (auto& e : *elems) scope.push_back(std::move(e));
  return primitive::CodeWithScope{primitive::JavaScript(std::move(cws->code)),
                                  reflect::Any::Of(std::move(scope))};
}

// Builds a new value instead of filling an existing one, which lets CodeWithScopeDecodeValue store
// the result only on success.
base::Result<reflect::Value> DefaultValueDecoders::codeWithScopeDecodeType(DecodeContext dc,
                                                                           bsonrw::ValueReader& vr,
                                                                           const reflect::Type* t) {
  if (t != tCodeWithScope()) {
    // There is no target here to describe in the error, so a zero value of the requested type
    // takes its place.
    return base::Unexpected(MakeArgError<ValueDecoderError>(
        "CodeWithScopeDecodeValue", {tCodeWithScope()}, {}, reflect::Value::Zero(t)));
  }
  // Null and undefined leave this as constructed, so they produce an empty code with scope and not
  // an error.
  primitive::CodeWithScope out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::CodeWithScope) {
    auto cws = readCodeWithScope(dc, vr);
    if (!cws) return std::unexpected(cws.error());
    out = *std::move(cws);
  } else if (bt == bsontype::Null || bt == bsontype::Undefined) {
    if (base::Error err = bt == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined()) {
      return base::Unexpected(err);
    }
  } else {
    return base::Unexpected(base::Errorf("cannot decode %v into a primitive.CodeWithScope",
                                         internal_codec::TypeText(bt)));
  }
  reflect::Value v = reflect::Value::New(t);
  *v.As<primitive::CodeWithScope>() = std::move(out);
  return v;
}

base::Error DefaultValueDecoders::CodeWithScopeDecodeValue(DecodeContext dc,
                                                           bsonrw::ValueReader& vr,
                                                           const reflect::Value& val) {
  if (!val.CanSet() || val.type() != tCodeWithScope()) {
    return MakeArgError<ValueDecoderError>("CodeWithScopeDecodeValue", {tCodeWithScope()}, {}, val);
  }
  auto v = codeWithScopeDecodeType(dc, vr, tCodeWithScope());
  if (!v) return v.error();
  // Reached only after a complete decode; on an error the target keeps its old value.
  val.Set(*v);
  return nullptr;
}

}  // namespace legacybson::bsoncodec
