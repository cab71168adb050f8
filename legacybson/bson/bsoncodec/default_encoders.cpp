/*
 * Turns reflected values into BSON through one function per supported type, kind or hook, and
 * enters these functions in a registry beside the codec objects that cover the rest. An encoder
 * first confirms that the value is one it handles and otherwise returns a ValueEncoderError with
 * nothing written. Arrays, proxies and code scopes go back to the registry through the
 * EncodeContext to find the encoder for what they hold; that context is passed by value, so the
 * depth counted in one branch does not leak into its siblings. Bytes that arrive ready made, from
 * a hook or a raw document, pass checkValueBytes before a Copier moves them into the writer.
 */
#include "legacybson/bson/bsoncodec/default_encoders.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/jsonnumber/json_number.h"
#include "base/panic.h"
#include "base/pool.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "base/url/url.h"
#include "legacybson/bson/bsoncodec/container_codecs.h"
#include "legacybson/bson/bsoncodec/map_codec.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/scalar_codecs.h"
#include "legacybson/bson/bsoncodec/slice_codec.h"
#include "legacybson/bson/bsoncodec/struct_codec.h"
#include "legacybson/bson/bsoncodec/types.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "legacybson/bson/primitive/primitive.h"
#include "legacybson/bsoncore/document.h"
#include "legacybson/bsoncore/read.h"

namespace legacybson::bsoncodec {
namespace {

using reflect::Kind;
using DVE = DefaultValueEncoders;

// Null stands for both an empty value and a value of another type, so callers need a single test
// before they refuse. Validity is tested first so that As is not asked of an empty value.
template <class T>
const T* Exactly(const reflect::Value& v) {
  return v.IsValid() ? v.As<T>() : nullptr;
}

// Builds the refusal for encoders that accept exactly one type or hook: the wanted type goes in
// the type list and the kind list stays empty. Encoders chosen by kind call MakeArgError
// themselves with the kinds filled in.
base::Error Refuse(const char* name, const reflect::Type* t, const reflect::Value& v) {
  return MakeArgError<ValueEncoderError>(name, {t}, {}, v);
}

// The shared first steps of the three hook encoders: whether the hook may run on v (else the
// refusal), with the null cases answered by writing BSON null. On success `bound` is the method
// to call, or nullopt when null was written.
base::Error PrepareHook(bsonrw::ValueWriter& vw, const reflect::Value& v, const reflect::Type* hook,
                        reflect::Method method, const char* name,
                        std::optional<reflect::Value::Bound>& bound) {
  // Callers must test the returned error first and `bound` second: no error with an empty `bound`
  // means null is already written, and writing again would give two values for one slot.
  bound.reset();
  // Has to come before the type tests below, which dereference v.type().
  if (!v.IsValid()) return Refuse(name, hook, v);
  // A value qualifies in two ways: its own type provides the hook, or the pointer to its type does
  // and the value has an address to take. A temporary whose hook exists only on the pointer form
  // is therefore refused, while the same object reached through a pointer or a variable is
  // accepted.
  if (v.type()->Implements(hook)) {
    if (isImplementationNil(v, hook)) return vw.WriteNull();
  } else if (!(v.type()->PointerImplements(hook) && v.CanAddr())) {
    return Refuse(name, hook, v);
  }
  bound = v.MethodOf(method, /*allow_addr=*/true);
  // A null pointer whose pointee declares the hook only in its changing form: there is no object
  // to run it on, so the value is written as null.
  if (!bound) return vw.WriteNull();
  return nullptr;
}

// Pooled sinks and writers for the scope of code with scope.
base::Pool<bsonrw::SliceWriter>& sliceWriterPool() {
  // Allocated once on first use and never destroyed, so encoders that still run during process
  // exit do not meet a dead pool. The initialisation of a function-local static is thread safe.
  static auto* const p = new base::Pool<bsonrw::SliceWriter>(base::kPoolDefaultMaxIdle);
  return *p;
}
bsonrw::BSONValueWriterPool& bvwPool() {
  static auto* const p = bsonrw::NewBSONValueWriterPool().release();
  return *p;
}

}  // namespace

// Looks through all pointer levels for the type but only at the outermost pointer for null. With T
// providing the hook, a null T** gives true, while a T** that points to a null T* gives false.
bool isImplementationNil(const reflect::Value& v, const reflect::Type* hook) {
  const reflect::Type* t = v.type();
  if (t == nullptr) return false;
  while (t->kind == Kind::kPointer && t->elem() != nullptr) t = t->elem();
  return t->Implements(hook) && v.kind() == Kind::kPointer && v.IsNil();
}

// The tests build on each other: the type must be known before a length can be worked out for it,
// and the length must match before the content is validated. An int32 takes 4 bytes, so 5 bytes
// given as int32 are refused, and so are 3.
base::Error checkValueBytes(std::string_view source, bsontype::Type t,
                            std::span<const uint8_t> bytes) {
  if (!t.IsValid()) {
    return base::Errorf("%s gave the type byte %#x, which names no BSON type", source,
                        static_cast<int>(t.code));
  }
  // An empty result, where no length can be worked out from the bytes, is refused just like a
  // length that differs from the size given.
  std::optional<int64_t> n = bsoncore::internal::ValueLength(bytes, t);  // the raw layer's rule
  if (!n || *n != static_cast<int64_t>(bytes.size())) {
    return base::Errorf("%s gave %d bytes that are not one %s value", source, bytes.size(),
                        std::string(t.String()));
  }
  // Only these two types have elements to walk through here; for the others a matching length is
  // the whole test.
  if (t == bsontype::EmbeddedDocument || t == bsontype::Array) {
    if (base::Error err = bsoncore::Document(bytes).Validate()) {
      return base::Wrap(err,
                        base::Sprintf("%s gave an invalid %s", source, std::string(t.String())));
    }
  }
  return nullptr;
}

// Fills the registry that the builder holds. A null builder is a programming error and panics
// instead of returning an error. Exact types come first, then kinds as the fallback for types
// without an entry of their own, then the hook interfaces.
void DVE::RegisterDefaultEncoders(RegistryBuilder* rb) {
  if (rb == nullptr) base::Panic("argument to RegisterDefaultEncoders must not be nil");
  Registry& r = *rb->registry;
  r.RegisterTypeEncoder(tByteSlice(), defaultByteSliceCodec());
  r.RegisterTypeEncoder(tTime(), defaultTimeCodec());
  r.RegisterTypeEncoder(tEmpty(), defaultEmptyInterfaceCodec());
  r.RegisterTypeEncoder(tCoreArray(), defaultArrayCodec());
  r.RegisterTypeEncoder(tOID(), EncoderOf(&ObjectIDEncodeValue));
  r.RegisterTypeEncoder(tDecimal(), EncoderOf(&Decimal128EncodeValue));
  r.RegisterTypeEncoder(tJSONNumber(), EncoderOf(&JSONNumberEncodeValue));
  r.RegisterTypeEncoder(tURL(), EncoderOf(&URLEncodeValue));
  r.RegisterTypeEncoder(tJavaScript(), EncoderOf(&JavaScriptEncodeValue));
  r.RegisterTypeEncoder(tSymbol(), EncoderOf(&SymbolEncodeValue));
  r.RegisterTypeEncoder(tBinary(), EncoderOf(&BinaryEncodeValue));
  r.RegisterTypeEncoder(tUndefined(), EncoderOf(&UndefinedEncodeValue));
  r.RegisterTypeEncoder(tDateTime(), EncoderOf(&DateTimeEncodeValue));
  r.RegisterTypeEncoder(tNull(), EncoderOf(&NullEncodeValue));
  r.RegisterTypeEncoder(tRegex(), EncoderOf(&RegexEncodeValue));
  r.RegisterTypeEncoder(tDBPointer(), EncoderOf(&DBPointerEncodeValue));
  r.RegisterTypeEncoder(tTimestamp(), EncoderOf(&TimestampEncodeValue));
  r.RegisterTypeEncoder(tMinKey(), EncoderOf(&MinKeyEncodeValue));
  r.RegisterTypeEncoder(tMaxKey(), EncoderOf(&MaxKeyEncodeValue));
  r.RegisterTypeEncoder(tCoreDocument(), EncoderOf(&CoreDocumentEncodeValue));
  r.RegisterTypeEncoder(tCodeWithScope(), EncoderOf(&CodeWithScopeEncodeValue));
  r.RegisterKindEncoder(Kind::kBool, EncoderOf(&BooleanEncodeValue));
  // One encoder object serves all five signed kinds, because IntEncodeValue switches on the kind
  // itself. A kind added to this list also needs a case there, or its values are refused.
  EncoderPtr ints = EncoderOf(&IntEncodeValue);
  for (Kind k : {Kind::kInt, Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64}) {
    r.RegisterKindEncoder(k, ints);
  }
  for (Kind k : {Kind::kUint, Kind::kUint8, Kind::kUint16, Kind::kUint32, Kind::kUint64}) {
    r.RegisterKindEncoder(k, defaultUIntCodec());
  }
  EncoderPtr floats = EncoderOf(&FloatEncodeValue);
  r.RegisterKindEncoder(Kind::kFloat32, floats);
  r.RegisterKindEncoder(Kind::kFloat64, floats);
  r.RegisterKindEncoder(Kind::kArray, EncoderOf(&ArrayEncodeValue));
  r.RegisterKindEncoder(Kind::kMap, defaultMapCodec());
  r.RegisterKindEncoder(Kind::kSlice, defaultSliceCodec());
  r.RegisterKindEncoder(Kind::kString, defaultStringCodec());
  r.RegisterKindEncoder(Kind::kStruct, newDefaultStructCodec());
  r.RegisterKindEncoder(Kind::kPointer, std::make_shared<PointerCodec>());
  r.RegisterInterfaceEncoder(tValueMarshaler(), EncoderOf(&ValueMarshalerEncodeValue));
  r.RegisterInterfaceEncoder(tMarshaler(), EncoderOf(&MarshalerEncodeValue));
  r.RegisterInterfaceEncoder(tProxy(), EncoderOf(&ProxyEncodeValue));
}

base::Error DVE::BooleanEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                    const reflect::Value& val) {
  if (val.kind() != Kind::kBool) {
    return MakeArgError<ValueEncoderError>("BooleanEncodeValue", {}, {Kind::kBool}, val);
  }
  return vw.WriteBoolean(val.Bool());
}

// The width written depends on the declared kind as well as on the number. An int of 2147483647
// becomes an int32 and one of 2147483648 an int64, whereas an int64 of 5 stays an int64 unless
// MinSize is set.
base::Error DVE::IntEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                const reflect::Value& val) {
  // Both ends of the int32 range count as fitting, which keeps the narrowing casts below free of
  // loss.
  const auto fits32 = [](int64_t i) {
    return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
  };
  switch (val.kind()) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
      // These kinds hold at most 32 bits, so the cast cannot lose anything and MinSize has no say.
      return vw.WriteInt32(static_cast<int32_t>(val.Int()));
    case Kind::kInt: {
      const int64_t i = val.Int();
      return fits32(i) ? vw.WriteInt32(static_cast<int32_t>(i)) : vw.WriteInt64(i);
    }
    case Kind::kInt64: {
      const int64_t i = val.Int();
      // The condition groups as (MinSize and fits) before the choice, so a number too large for
      // int32 is written as int64 even under MinSize.
      return ec.MinSize && fits32(i) ? vw.WriteInt32(static_cast<int32_t>(i)) : vw.WriteInt64(i);
    }
    default:
      return MakeArgError<ValueEncoderError>(
          "IntEncodeValue", {}, {Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64, Kind::kInt},
          val);
  }
}

base::Error DVE::FloatEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                  const reflect::Value& val) {
  if (val.kind() != Kind::kFloat32 && val.kind() != Kind::kFloat64) {
    return MakeArgError<ValueEncoderError>("FloatEncodeValue", {}, {Kind::kFloat32, Kind::kFloat64},
                                           val);
  }
  // BSON has no 32-bit float, so a float32 is widened to a double, which represents each float32
  // value exactly.
  return vw.WriteDouble(val.Float());
}

base::Error DVE::ObjectIDEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                     const reflect::Value& val) {
  const auto* oid = Exactly<primitive::ObjectID>(val);
  if (oid == nullptr) return Refuse("ObjectIDEncodeValue", tOID(), val);
  return vw.WriteObjectID(*oid);
}

base::Error DVE::Decimal128EncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                       const reflect::Value& val) {
  const auto* d = Exactly<primitive::Decimal128>(val);
  if (d == nullptr) return Refuse("Decimal128EncodeValue", tDecimal(), val);
  return vw.WriteDecimal128(*d);
}

// Tries the text as an integer first, so that whole numbers keep all their digits. "42" goes
// through IntEncodeValue as an int64; "4.5" and "1e3" are not integer texts and become doubles,
// and so does "9223372036854775808", one above the int64 maximum.
base::Error DVE::JSONNumberEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                       const reflect::Value& val) {
  const auto* n = Exactly<base::JSONNumber>(val);
  if (n == nullptr) return Refuse("JSONNumberEncodeValue", tJSONNumber(), val);
  if (auto i = base::ParseInt(n->text, 10, 64)) {
    int64_t v = *i;
    return IntEncodeValue(ec, vw, reflect::Value::OfConst(v));
  }
  auto f = base::ParseFloat(n->text, 64);
  // Text that is no number either way ends here with the parser's error, before anything is
  // written.
  if (!f) return f.error();
  return vw.WriteDouble(*f);
}

base::Error DVE::URLEncodeValue(EncodeContext, bsonrw::ValueWriter& vw, const reflect::Value& val) {
  const auto* u = Exactly<base::URL>(val);
  if (u == nullptr) return Refuse("URLEncodeValue", tURL(), val);
  // A URL has no BSON type of its own, so it is stored as its string form.
  return vw.WriteString(u->String());
}

// The element type alone picks the form: bytes give one binary value, E gives a document with a
// field per element, and the rest give a BSON array. An empty array still takes the form of its
// element type.
base::Error DVE::ArrayEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                  const reflect::Value& val) {
  if (!val.IsValid() || val.kind() != Kind::kArray) {
    return MakeArgError<ValueEncoderError>("ArrayEncodeValue", {}, {Kind::kArray}, val);
  }
  const reflect::Type* elem_type = val.type()->elem();
  if (elem_type == tByte()) {
    // The bytes are gathered through reflection one at a time into a contiguous buffer, which the
    // binary writer needs. This branch returns before the depth count because a binary value nests
    // nothing.
    std::vector<uint8_t> bytes(val.Len());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(val.Index(i).Uint());
    return vw.WriteBinary(bytes);
  }
  // Counts the level before a document or array is opened, so the depth error leaves nothing half
  // written by this call.
  if (base::Error err = EnterNested(ec.depth)) return err;
  if (elem_type == tE()) {
    auto dw = vw.WriteDocument();
    if (!dw) return dw.error();
    for (size_t i = 0; i < val.Len(); ++i) {
      // The As result is dereferenced without a null test because the element type was already
      // found to be E.
      if (base::Error err = encodeElement(ec, **dw, *val.Index(i).As<primitive::E>())) return err;
    }
    return (*dw)->WriteDocumentEnd();
  }
  auto aw = vw.WriteArray();
  if (!aw) return aw.error();
  EncoderPtr enc;
  // Looked up once for the whole array instead of per element. Only an interface element type may
  // lack an encoder: the failure is then dropped and enc goes on as null, since the elements can
  // each hold a different type. For other element types the lookup error is returned.
  if (auto found = ec.LookupEncoder(elem_type)) {
    enc = *std::move(found);
  } else if (elem_type->kind != Kind::kInterface) {
    return found.error();
  }
  if (base::Error err = encodeArrayElements(ec, **aw, enc, val)) return err;
  return (*aw)->WriteArrayEnd();
}

base::Error DVE::ValueMarshalerEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                           const reflect::Value& val) {
  std::optional<reflect::Value::Bound> bound;
  if (base::Error err =
          PrepareHook(vw, val, tValueMarshaler(), reflect::Method::kLegacyMarshalBSONValue,
                      "ValueMarshalerEncodeValue", bound)) {
    return err;
  }
  // Null has already been written in place of the value, so there is no hook to call.
  if (!bound) return nullptr;
  // The bound function is stored under a general type, so this cast must name the signature that
  // belongs to the Method given to PrepareHook above. Change the two together, since the compiler
  // cannot notice a mismatch.
  auto out = reinterpret_cast<reflect::MarshalBSONValueFn>(bound->fn)(bound->self);
  if (!out) return out.error();
  // The type byte is taken from the hook as it is; checkValueBytes refuses it if it names no BSON
  // type.
  const bsontype::Type t{out->first};
  if (base::Error err = checkValueBytes("MarshalBSONValue", t, out->second)) return err;
  return bsonrw::Copier{}.CopyValueFromBytes(vw, t, out->second);
}

// Works like ValueMarshalerEncodeValue, except that this hook returns bytes without a type. They
// are taken to be an embedded document, so a hook that returns some other kind of value fails the
// check.
base::Error DVE::MarshalerEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val) {
  std::optional<reflect::Value::Bound> bound;
  if (base::Error err = PrepareHook(vw, val, tMarshaler(), reflect::Method::kMarshalBSON,
                                    "MarshalerEncodeValue", bound)) {
    return err;
  }
  if (!bound) return nullptr;
  auto out = reinterpret_cast<reflect::MarshalBSONFn>(bound->fn)(bound->self);
  if (!out) return out.error();
  if (base::Error err = checkValueBytes("MarshalBSON", bsontype::EmbeddedDocument, *out)) {
    return err;
  }
  return bsonrw::Copier{}.CopyValueFromBytes(vw, bsontype::EmbeddedDocument, *out);
}

base::Error DVE::ProxyEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                  const reflect::Value& val) {
  std::optional<reflect::Value::Bound> bound;
  if (base::Error err =
          PrepareHook(vw, val, tProxy(), reflect::Method::kProxyBSON, "ProxyEncodeValue", bound)) {
    return err;
  }
  if (!bound) return nullptr;
  // Counted before the hook runs, and kept in this call's ec, which is handed to the next encoder.
  // A proxy that returns another proxy thus goes one level deeper each time until the limit stops
  // it.
  if (base::Error err = EnterNested(ec.depth)) return err;
  reflect::Any proxy;
  if (base::Error err = reinterpret_cast<reflect::ProxyBSONFn>(bound->fn)(bound->self, &proxy)) {
    return err;
  }
  // `proxy` is declared at function level so that it is still alive while v, taken from it, is
  // being encoded.
  reflect::Value v = proxy.value();
  if (v.kind() == Kind::kInterface || v.kind() == Kind::kPointer) {
    // A null receiver is written as BSON null, but a null pointer returned by the hook is an
    // error.
    if (v.kind() == Kind::kPointer && v.IsNil()) {
      return base::Errorf("ProxyBSON gave a null %s, which has no value to encode", v.type()->name);
    }
    // Strips one level only. If the hook returned a T**, v is now a T* and goes to the encoder
    // registered for pointers.
    v = v.Elem();
  }
  auto enc = ec.LookupEncoder(v.type());
  if (!enc) return enc.error();
  return (*enc)->EncodeValue(ec, vw, v);
}

base::Error DVE::JavaScriptEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                       const reflect::Value& val) {
  const auto* js = Exactly<primitive::JavaScript>(val);
  if (js == nullptr) return Refuse("JavaScriptEncodeValue", tJavaScript(), val);
  return vw.WriteJavascript(*js);
}

base::Error DVE::SymbolEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                   const reflect::Value& val) {
  const auto* s = Exactly<primitive::Symbol>(val);
  if (s == nullptr) return Refuse("SymbolEncodeValue", tSymbol(), val);
  return vw.WriteSymbol(*s);
}

base::Error DVE::BinaryEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                   const reflect::Value& val) {
  const auto* b = Exactly<primitive::Binary>(val);
  if (b == nullptr) return Refuse("BinaryEncodeValue", tBinary(), val);
  // The subtype travels with the data, unlike in ArrayEncodeValue, where a byte array has no
  // subtype to give.
  return vw.WriteBinaryWithSubtype(b->Data, b->Subtype);
}

base::Error DVE::UndefinedEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val) {
  // The type is the whole message here: there is no content to read, so the pointer is only
  // compared with null. The null, MinKey and MaxKey encoders follow the same pattern.
  if (Exactly<primitive::Undefined>(val) == nullptr) {
    return Refuse("UndefinedEncodeValue", tUndefined(), val);
  }
  return vw.WriteUndefined();
}

base::Error DVE::DateTimeEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                     const reflect::Value& val) {
  const auto* dt = Exactly<primitive::DateTime>(val);
  if (dt == nullptr) return Refuse("DateTimeEncodeValue", tDateTime(), val);
  return vw.WriteDateTime(dt->Milliseconds());
}

base::Error DVE::NullEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                 const reflect::Value& val) {
  if (Exactly<primitive::Null>(val) == nullptr) return Refuse("NullEncodeValue", tNull(), val);
  return vw.WriteNull();
}

base::Error DVE::RegexEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                  const reflect::Value& val) {
  const auto* re = Exactly<primitive::Regex>(val);
  if (re == nullptr) return Refuse("RegexEncodeValue", tRegex(), val);
  return vw.WriteRegex(re->Pattern, re->Options);
}

base::Error DVE::DBPointerEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val) {
  const auto* p = Exactly<primitive::DBPointer>(val);
  if (p == nullptr) return Refuse("DBPointerEncodeValue", tDBPointer(), val);
  return vw.WriteDBPointer(p->DB, p->Pointer);
}

base::Error DVE::TimestampEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                      const reflect::Value& val) {
  const auto* ts = Exactly<primitive::Timestamp>(val);
  if (ts == nullptr) return Refuse("TimestampEncodeValue", tTimestamp(), val);
  return vw.WriteTimestamp(ts->T, ts->I);
}

base::Error DVE::MinKeyEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                   const reflect::Value& val) {
  if (Exactly<primitive::MinKey>(val) == nullptr)
    return Refuse("MinKeyEncodeValue", tMinKey(), val);
  return vw.WriteMinKey();
}

base::Error DVE::MaxKeyEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                   const reflect::Value& val) {
  if (Exactly<primitive::MaxKey>(val) == nullptr)
    return Refuse("MaxKeyEncodeValue", tMaxKey(), val);
  return vw.WriteMaxKey();
}

base::Error DVE::CoreDocumentEncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                         const reflect::Value& val) {
  const auto* doc = Exactly<bsoncore::Document>(val);
  if (doc == nullptr) return Refuse("CoreDocumentEncodeValue", tCoreDocument(), val);
  // A raw document can be built from arbitrary bytes, so it gets the same check as hook output
  // before it is copied.
  if (base::Error err =
          checkValueBytes("the bsoncore.Document", bsontype::EmbeddedDocument, doc->bytes())) {
    return err;
  }
  return bsonrw::Copier{}.CopyDocumentFromBytes(vw, doc->bytes());
}

// Opens the code value, encodes the scope as a separate document into a pooled buffer, and then
// copies that document's elements into the writer opened for the scope. The detour lets the scope
// use whatever encoder its type has, since such an encoder expects a ValueWriter and
// WriteCodeWithScope hands back a document writer.
base::Error DVE::CodeWithScopeEncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                          const reflect::Value& val) {
  const auto* cws = Exactly<primitive::CodeWithScope>(val);
  if (cws == nullptr) return Refuse("CodeWithScopeEncodeValue", tCodeWithScope(), val);
  auto dw = vw.WriteCodeWithScope(cws->Code);
  if (!dw) return dw.error();
  if (base::Error err = EnterNested(ec.depth)) return err;

  base::Lease<bsonrw::SliceWriter> sink(sliceWriterPool());
  // A pooled sink can still hold the bytes of an earlier scope; without this they would stand in
  // front of the new one and be copied with it.
  sink->buf.clear();
  // The writer writes into the leased sink, so the sink must outlive it.
  auto scope_vw = bvwPool().Get(&*sink);
  // Both go back on every path: the writer first, then its sink.
  struct GiveBack {
    // Refers to the local instead of owning the writer. Locals are destroyed in reverse order of
    // declaration, so keep this object declared after the sink: that is what returns the writer
    // while its sink is still leased.
    std::unique_ptr<bsonrw::ValueWriter>& vw;
    ~GiveBack() { bvwPool().Put(vw); }
  } give_back{scope_vw};

  auto enc = ec.LookupEncoder(cws->Scope.type());
  if (!enc) return enc.error();
  // A failure while encoding the scope returns before the copy, so no part of the scope reaches
  // the output writer.
  if (base::Error err = (*enc)->EncodeValue(ec, *scope_vw, cws->Scope.value())) return err;
  if (base::Error err = bsonrw::Copier{}.CopyBytesToDocumentWriter(**dw, sink->buf)) return err;
  return (*dw)->WriteDocumentEnd();
}

}  // namespace legacybson::bsoncodec
