#include "quarro-driver/bson/document_codecs.h"

#include <fmt/format.h>

#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/codec_support.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/read.h"

namespace quarro::bson {
namespace {

bool IsDocumentStart(Type t) { return bsoncore::Byte(t) == 0 || t == TypeEmbeddedDocument; }

// The target as a T when it can be set and its type is exactly T, else null.
template <class T>
T* SettableAs(const reflect::Value& v) {
  return v.IsValid() && v.CanSet() ? v.As<T>() : nullptr;
}

// What a hook (or a RawValue) hands over is copied into the output as it is by the binary writer,
// so it is checked first: the type byte must name a type and the bytes must be exactly one value
// of that type (for documents and arrays also structurally sound at the top level). Without the
// check a wrong length would shift every byte after it and corrupt the whole document.
base::Error CheckValueBytes(std::string_view source, Type t, std::span<const uint8_t> bytes) {
  if (!IsValid(t)) {
    return base::New(fmt::format("{} gave the type byte {:#x}, which names no BSON type", source,
                                 bsoncore::Byte(t)));
  }
  std::optional<size_t> n = bsoncore::ValueLength(bytes, t);
  if (!n || *n != bytes.size()) {
    return base::New(fmt::format("{} gave {} bytes that are not one {} value", source, bytes.size(),
                                 bsoncore::String(t)));
  }
  if (t == TypeEmbeddedDocument || t == TypeArray) {
    if (base::Error err = bsoncore::Document(bytes).Validate()) {
      return base::Wrap(err, fmt::format("{} gave an invalid {}", source, bsoncore::String(t)));
    }
  }
  return nullptr;
}

}  // namespace

// ---- D and elements ----------------------------------------------------------------------------

base::Error DDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  D* target = SettableAs<D>(v);
  if (target == nullptr) {
    return codec_support::DecoderError("DDecodeValue", {}, {reflect::Kind::kSlice}, v);
  }
  const Type t = vr.Type();
  if (IsDocumentStart(t)) {
    if (base::Error err = EnterNested(dc.depth)) return err;
    auto dr = vr.ReadDocument();
    if (!dr) return dr.error();
    auto dec = dc.FindDecoder(EmptyInterfaceType());
    if (!dec) return dec.error();
    // Reuse the target's storage; an absent target gets a new, empty (not absent) D. The target
    // is left empty (or absent) until every element has been decoded.
    D result;
    if (!target->IsNil()) {
      target->clear();
      result = std::move(*target);
      target->clear();
    }
    while (true) {
      auto elem = (*dr)->ReadElement();
      if (!elem) {
        if (base::Is(elem.error(), ErrEOD)) break;
        return elem.error();
      }
      E& e = result.emplace_back();
      e.Key = std::move(elem->key);
      if (base::Error err = (*dec)->DecodeValue(dc, *elem->value, reflect::Value::Of(e.Value))) {
        return err;
      }
    }
    *target = std::move(result);
    return nullptr;
  }
  if (t == TypeUndefined) {
    *target = D::Nil();
    return vr.ReadUndefined();
  }
  if (t == TypeNull) {
    *target = D::Nil();
    return vr.ReadNull();
  }
  return base::New(fmt::format("cannot decode {} into a D", bsoncore::String(t)));
}

base::Result<std::vector<E>> DecodeD(DecodeContext dc, ValueReader& vr) {
  const Type t = vr.Type();
  if (!IsDocumentStart(t)) {
    return base::Unexpected(
        base::New(fmt::format("cannot decode {} into a D", bsoncore::String(t))));
  }
  auto dr = vr.ReadDocument();
  if (!dr) return base::Unexpected(dr.error());
  return DecodeElemsFromDocumentReader(dc, **dr);
}

base::Result<std::vector<E>> DecodeElemsFromDocumentReader(DecodeContext dc, DocumentReader& dr) {
  auto dec = dc.FindDecoder(EmptyInterfaceType());
  if (!dec) return base::Unexpected(dec.error());
  std::vector<E> elems;
  while (true) {
    auto elem = dr.ReadElement();
    if (!elem) {
      if (base::Is(elem.error(), ErrEOD)) break;
      return base::Unexpected(elem.error());
    }
    E e;
    e.Key = std::move(elem->key);
    if (base::Error err = (*dec)->DecodeValue(dc, *elem->value, reflect::Value::Of(e.Value))) {
      return base::Unexpected(NewDecodeError(e.Key, err));
    }
    elems.push_back(std::move(e));
  }
  return elems;
}

base::Error EncodeElement(EncodeContext ec, DocumentWriter& dw, const E& e) {
  auto vw = dw.WriteDocumentElement(e.Key);
  if (!vw) return vw.error();
  if (e.Value.IsEmpty()) return (*vw)->WriteNull();
  // The content's own type decides the encoder, not the dynamic-value type around it.
  reflect::Value content = reflect::Value::OfConst(e.Value).Elem();
  auto enc = ec.FindEncoder(content.type());
  if (!enc) return enc.error();
  return (*enc)->EncodeValue(ec, **vw, content);
}

ElementEncoder LookupElementEncoder(EncodeContext ec, const ValueEncoder* enc,
                                    const reflect::Value& element) {
  if (enc != nullptr || element.kind() != reflect::Kind::kInterface) {
    return {enc, element, nullptr};
  }
  reflect::Value content = element.Elem();
  if (!content.IsValid()) return {nullptr, content, ErrInvalidValue};
  auto found = ec.FindEncoder(content.type());
  if (!found) return {nullptr, content, found.error()};
  return {*found, content, nullptr};
}

// ---- Value hooks -------------------------------------------------------------------------------

bool IsImplementationNil(const reflect::Value& v, const reflect::Type* hook) {
  const reflect::Type* t = v.type();
  if (t == nullptr) return false;
  while (t->kind == reflect::Kind::kPointer && t->elem() != nullptr) t = t->elem();
  return t->Implements(hook) && v.kind() == reflect::Kind::kPointer && v.IsNil();
}

namespace {

// The shared first steps of the two encoding hooks: whether the hook may be called on v (else the
// refusal), with the null cases answered by writing BSON null. On success `bound` is the method
// to call, or nullopt when null was written.
base::Error PrepareEncodeHook(ValueWriter& vw, const reflect::Value& v, const reflect::Type* hook,
                              reflect::Method method, const char* name,
                              std::optional<reflect::Value::Bound>& bound) {
  bound.reset();
  if (!v.IsValid()) return codec_support::EncoderError(name, {hook}, {}, v);
  if (v.type()->Implements(hook)) {
    if (IsImplementationNil(v, hook)) return vw.WriteNull();
  } else if (!(v.type()->PointerImplements(hook) && v.CanAddr())) {
    return codec_support::EncoderError(name, {hook}, {}, v);
  }
  bound = v.MethodOf(method, /*allow_addr=*/true);
  // Nothing to call the hook on: a null pointer whose pointee declares the hook only in its
  // mutable form. A method cannot be called on no object, so the value is written as null.
  if (!bound) return vw.WriteNull();
  return nullptr;
}

}  // namespace

base::Error ValueMarshalerEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  std::optional<reflect::Value::Bound> bound;
  if (base::Error err =
          PrepareEncodeHook(vw, v, ValueMarshalerType(), reflect::Method::kMarshalBSONValue,
                            "ValueMarshalerEncodeValue", bound)) {
    return err;
  }
  if (!bound) return nullptr;
  auto out = reinterpret_cast<reflect::MarshalBSONValueFn>(bound->fn)(bound->self);
  if (!out) return out.error();
  const Type t{out->first};
  if (base::Error err = CheckValueBytes("MarshalBSONValue", t, out->second)) return err;
  return CopyValueFromBytes(vw, t, out->second);
}

base::Error MarshalerEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  std::optional<reflect::Value::Bound> bound;
  if (base::Error err = PrepareEncodeHook(vw, v, MarshalerType(), reflect::Method::kMarshalBSON,
                                          "MarshalerEncodeValue", bound)) {
    return err;
  }
  if (!bound) return nullptr;
  auto out = reinterpret_cast<reflect::MarshalBSONFn>(bound->fn)(bound->self);
  if (!out) return out.error();
  if (base::Error err = CheckValueBytes("MarshalBSON", TypeEmbeddedDocument, *out)) return err;
  return CopyValueFromBytes(vw, TypeEmbeddedDocument, *out);
}

base::Error ValueUnmarshalerDecodeValue(DecodeContext, ValueReader& vr, const reflect::Value& v) {
  const reflect::Type* hook = ValueUnmarshalerType();
  auto refuse = [&] {
    return codec_support::DecoderError("ValueUnmarshalerDecodeValue", {hook}, {}, v);
  };
  if (!v.IsValid() || (!v.type()->Implements(hook) && !v.type()->PointerImplements(hook))) {
    return refuse();
  }
  const bool is_pointer = v.kind() == reflect::Kind::kPointer;
  // Null is answered before anything is allocated or the hook is called.
  if (is_pointer && vr.Type() == TypeNull) {
    if (!v.CanSet()) return refuse();
    v.SetNil();
    return vr.ReadNull();
  }
  if (is_pointer && v.IsNil()) {
    if (!v.CanSet()) return refuse();
    v.SetNew();
  }
  if (!v.type()->Implements(hook) && !v.CanAddr()) return refuse();
  auto bytes = CopyValueToBytes(vr);
  if (!bytes) return bytes.error();
  auto bound = v.MethodOf(reflect::Method::kUnmarshalBSONValue, /*allow_addr=*/true);
  if (!bound) return refuse();
  return reinterpret_cast<reflect::UnmarshalBSONValueFn>(bound->fn)(
      bound->self, bsoncore::Byte(bytes->first), bytes->second);
}

base::Error UnmarshalerDecodeValue(DecodeContext, ValueReader& vr, const reflect::Value& v) {
  const reflect::Type* hook = UnmarshalerType();
  auto refuse = [&] {
    return codec_support::DecoderError("UnmarshalerDecodeValue", {hook}, {}, v);
  };
  if (!v.IsValid() || (!v.type()->Implements(hook) && !v.type()->PointerImplements(hook))) {
    return refuse();
  }
  const bool is_pointer = v.kind() == reflect::Kind::kPointer;
  if (is_pointer && v.IsNil()) {
    if (!v.CanSet()) return refuse();
    v.SetNew();
  }
  auto bytes = CopyValueToBytes(vr);
  if (!bytes) return bytes.error();
  // Null, undefined, min key and max key carry no bytes: a pointer target becomes null.
  if (is_pointer && bytes->second.empty()) {
    if (!v.CanSet()) return refuse();
    v.SetNil();
    return nullptr;
  }
  if (!v.type()->Implements(hook) && !v.CanAddr()) return refuse();
  auto bound = v.MethodOf(reflect::Method::kUnmarshalBSON, /*allow_addr=*/true);
  if (!bound) return refuse();
  return reinterpret_cast<reflect::UnmarshalBSONFn>(bound->fn)(bound->self, bytes->second);
}

// ---- Raw codecs --------------------------------------------------------------------------------

namespace {

// Decoding into one of the two view types: null and undefined give the empty view; the accepted
// container types cannot be stored (see ErrDecodeIntoView).
template <class View>
base::Error DecodeIntoView(ValueReader& vr, View& target, bool accepts_document,
                           const reflect::Type* type) {
  const Type t = vr.Type();
  if (t == TypeUndefined) {
    target = View();
    return vr.ReadUndefined();
  }
  if (t == TypeNull) {
    target = View();
    return vr.ReadNull();
  }
  if (t == TypeArray || (accepts_document && IsDocumentStart(t))) {
    return base::Wrap(ErrDecodeIntoView,
                      fmt::format("cannot decode {} into a {}", bsoncore::String(t), type->name));
  }
  return base::New(fmt::format("cannot decode {} into a {}", bsoncore::String(t), type->name));
}

}  // namespace

base::Error CoreDocumentEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const auto* doc = v.IsValid() ? v.As<bsoncore::Document>() : nullptr;
  if (doc == nullptr) {
    return codec_support::EncoderError("CoreDocumentEncodeValue",
                                       {reflect::TypeOf<bsoncore::Document>()}, {}, v);
  }
  return CopyDocumentFromBytes(vw, doc->bytes());
}

base::Error CoreDocumentDecodeValue(DecodeContext, ValueReader& vr, const reflect::Value& v) {
  auto* doc = SettableAs<bsoncore::Document>(v);
  if (doc == nullptr) {
    return codec_support::DecoderError("CoreDocumentDecodeValue",
                                       {reflect::TypeOf<bsoncore::Document>()}, {}, v);
  }
  return DecodeIntoView(vr, *doc, /*accepts_document=*/true, v.type());
}

base::Error ArrayCodec::EncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) const {
  const auto* array = v.IsValid() ? v.As<bsoncore::Array>() : nullptr;
  if (array == nullptr) {
    return codec_support::EncoderError("CoreArrayEncodeValue", {reflect::TypeOf<bsoncore::Array>()},
                                       {}, v);
  }
  return CopyArrayFromBytes(vw, array->bytes());
}

base::Error ArrayCodec::DecodeValue(DecodeContext, ValueReader& vr, const reflect::Value& v) const {
  auto* array = SettableAs<bsoncore::Array>(v);
  if (array == nullptr) {
    return codec_support::DecoderError("CoreArrayDecodeValue", {reflect::TypeOf<bsoncore::Array>()},
                                       {}, v);
  }
  return DecodeIntoView(vr, *array, /*accepts_document=*/false, v.type());
}

base::Error RawEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const Raw* raw = v.IsValid() ? v.As<Raw>() : nullptr;
  if (raw == nullptr) {
    return codec_support::EncoderError("RawEncodeValue", {reflect::TypeOf<Raw>()}, {}, v);
  }
  return CopyDocumentFromBytes(vw, raw->bytes());
}

base::Error RawDecodeValue(DecodeContext, ValueReader& vr, const reflect::Value& v) {
  Raw* raw = SettableAs<Raw>(v);
  if (raw == nullptr) {
    return codec_support::DecoderError("RawDecodeValue", {reflect::TypeOf<Raw>()}, {}, v);
  }
  const Type t = vr.Type();
  if (IsDocumentStart(t) || t == TypeArray) {
    // A Raw's buffer is immutable and may be shared with values looked up from it, so the bytes
    // go into a new buffer rather than the old one. Whatever was appended is kept on an error.
    std::vector<uint8_t> bytes;
    base::Error err = AppendDocumentBytes(bytes, vr);
    *raw = Raw(std::move(bytes));
    return err;
  }
  if (t == TypeUndefined) {
    *raw = Raw();
    return vr.ReadUndefined();
  }
  if (t == TypeNull) {
    *raw = Raw();
    return vr.ReadNull();
  }
  return base::New(fmt::format("cannot decode {} into a {}", bsoncore::String(t), v.type()->name));
}

base::Error RawValueEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const RawValue* rv = v.IsValid() ? v.As<RawValue>() : nullptr;
  if (rv == nullptr) {
    return codec_support::EncoderError("RawValueEncodeValue", {reflect::TypeOf<RawValue>()}, {}, v);
  }
  if (!IsValid(rv->Type())) {
    return base::New(fmt::format("the RawValue Type specifies an invalid BSON type: {:#x}",
                                 bsoncore::Byte(rv->Type())));
  }
  if (base::Error err = CheckValueBytes("the RawValue", rv->Type(), rv->Value())) return err;
  return CopyValueFromBytes(vw, rv->Type(), rv->Value());
}

base::Error RawValueDecodeValue(DecodeContext, ValueReader& vr, const reflect::Value& v) {
  RawValue* rv = SettableAs<RawValue>(v);
  if (rv == nullptr) {
    return codec_support::DecoderError("RawValueDecodeValue", {reflect::TypeOf<RawValue>()}, {}, v);
  }
  auto bytes = CopyValueToBytes(vr);
  if (!bytes) return bytes.error();
  *rv = RawValue(bytes->first, SharedBytes(std::move(bytes->second)));
  return nullptr;
}

// ---- Code with scope ---------------------------------------------------------------------------

base::Error CodeWithScopeEncodeValue(EncodeContext ec, ValueWriter& vw, const reflect::Value& v) {
  const CodeWithScope* cws = v.IsValid() ? v.As<CodeWithScope>() : nullptr;
  if (cws == nullptr) {
    return codec_support::EncoderError("CodeWithScopeEncodeValue",
                                       {reflect::TypeOf<CodeWithScope>()}, {}, v);
  }
  if (base::Error err = EnterNested(ec.depth)) return err;
  auto dw = vw.WriteCodeWithScope(cws->Code.code);
  if (!dw) return dw.error();
  // The scope is encoded on its own into a pooled writer at its top level (so it must be a
  // document), then copied element by element into the scope's writer. The lease gives the
  // writer back on every path.
  PooledValueWriter scope_writer = GetDocumentWriter(nullptr);
  reflect::Value scope = reflect::Value::OfConst(cws->Scope).Elem();
  auto enc = ec.FindEncoder(scope.type());
  if (!enc) return enc.error();
  if (base::Error err = (*enc)->EncodeValue(ec, *scope_writer, scope)) return err;
  if (base::Error err = CopyBytesToDocumentWriter(**dw, scope_writer->Bytes())) return err;
  return (*dw)->WriteDocumentEnd();
}

base::Result<reflect::Value> CodeWithScopeDecodeType(DecodeContext dc, ValueReader& vr,
                                                     const reflect::Type* t) {
  const reflect::Type* cws_type = reflect::TypeOf<CodeWithScope>();
  if (t != cws_type) {
    // The refusal names the requested type; a handle without storage is enough for that.
    return base::Unexpected(codec_support::DecoderError("CodeWithScopeDecodeValue", {cws_type}, {},
                                                        reflect::Value(t, nullptr, false, false)));
  }
  CodeWithScope result;
  const Type bt = vr.Type();
  if (bt == TypeCodeWithScope) {
    if (base::Error err = EnterNested(dc.depth)) return base::Unexpected(err);
    auto read = vr.ReadCodeWithScope();
    if (!read) return base::Unexpected(read.error());
    auto elems = DecodeElemsFromDocumentReader(dc, *read->scope);
    if (!elems) return base::Unexpected(elems.error());
    result.Code.code = std::move(read->code);
    result.Scope =
        D(std::make_move_iterator(elems->begin()), std::make_move_iterator(elems->end()));
  } else if (bt == TypeNull) {
    if (base::Error err = vr.ReadNull()) return base::Unexpected(err);
  } else if (bt == TypeUndefined) {
    if (base::Error err = vr.ReadUndefined()) return base::Unexpected(err);
  } else {
    return base::Unexpected(
        base::New(fmt::format("cannot decode {} into a CodeWithScope", bsoncore::String(bt))));
  }
  reflect::Value out = reflect::Value::New(cws_type);
  *out.As<CodeWithScope>() = std::move(result);
  return out;
}

base::Error CodeWithScopeDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  CodeWithScope* target = SettableAs<CodeWithScope>(v);
  if (target == nullptr) {
    return codec_support::DecoderError("CodeWithScopeDecodeValue",
                                       {reflect::TypeOf<CodeWithScope>()}, {}, v);
  }
  auto decoded = CodeWithScopeDecodeType(dc, vr, reflect::TypeOf<CodeWithScope>());
  if (!decoded) return decoded.error();
  *target = std::move(*decoded->As<CodeWithScope>());
  return nullptr;
}

}  // namespace quarro::bson
