/*
 * Turns BSON values from a ValueReader into booleans, numbers and the library's primitive types,
 * and fills a registry with the default decoders. The scalar and exact-type decoders come in
 * pairs. The type form picks a read call by the reader's type code and returns a fresh value; the
 * value form checks the target, calls the type form and stores the result only on success, so a
 * failed decode leaves the target as it was. In these pairs null and undefined are consumed and
 * give the default value. No state is kept between calls.
 */
#include "legacybson/bson/bsoncodec/default_decoders.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/jsonnumber/json_number.h"
#include "base/panic.h"
#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "base/url/url.h"
#include "legacybson/bson/bsoncodec/codec_internal.h"
#include "legacybson/bson/bsoncodec/container_codecs.h"
#include "legacybson/bson/bsoncodec/map_codec.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/scalar_codecs.h"
#include "legacybson/bson/bsoncodec/slice_codec.h"
#include "legacybson/bson/bsoncodec/struct_codec.h"
#include "legacybson/bson/bsoncodec/types.h"

namespace legacybson::bsoncodec {
namespace {

using reflect::Kind;
using DVD = DefaultValueDecoders;

// Builds the error for a type code that a decoder does not accept. Callers return it from their
// last branch, before any read call, so the refused value has not been consumed from the reader.
base::Error WrongType(std::string_view into, bsontype::Type t) {
  return base::Errorf("cannot decode %v into %s", internal_codec::TypeText(t), into);
}

// Consumes a null or undefined; false when the reader is on neither.
bool IsNullish(bsontype::Type t) { return t == bsontype::Null || t == bsontype::Undefined; }
// Call this only after IsNullish has said yes: every code other than Null goes to ReadUndefined.
// The value must be read even though it carries no data, since the reader would otherwise still
// stand on it when the next one is wanted.
base::Error ReadNullish(bsonrw::ValueReader& vr) {
  return vr.Type() == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
}

// Moves v into newly made storage of exactly type T and returns the reflected handle to it. The
// result therefore does not depend on any local of the decoder that called it.
template <class T>
reflect::Value Owned(T v) {
  reflect::Value out = reflect::Value::New(reflect::TypeOf<T>());
  *out.As<T>() = std::move(v);
  return out;
}

// The type form's error for a requested type other than T. There is no target value to report at
// this point, so a zero value of the requested type t stands in for it; name is the value form's
// name, which makes both forms report under the same label.
template <class T>
base::Result<reflect::Value> Refused(const char* name, const reflect::Type* t) {
  return base::Unexpected(
      MakeArgError<ValueDecoderError>(name, {reflect::TypeOf<T>()}, {}, reflect::Value::Zero(t)));
}

// The value form of an exact-type pair: a settable target of exactly T, filled from the type form.
template <class T>
base::Error DecodeExact(const char* name, DecodeTypeFn type_fn, DecodeContext dc,
                        bsonrw::ValueReader& vr, const reflect::Value& val) {
  if (!val.CanSet() || val.type() != reflect::TypeOf<T>()) {
    return MakeArgError<ValueDecoderError>(name, {reflect::TypeOf<T>()}, {}, val);
  }
  // The value is decoded completely into separate storage first, and val is assigned only
  // afterwards. A read error halfway therefore cannot leave a half-filled target. A null does
  // reach the assignment and overwrites the old content with the default T.
  auto v = type_fn(dc, vr, reflect::TypeOf<T>());
  if (!v) return v.error();
  val.Set(*v);
  return nullptr;
}

// The kinds listed in integer argument errors. The vector is made on first use and never deleted,
// so it stays usable even while other static objects are being destroyed at exit.
const std::vector<Kind>& IntKinds() {
  static const auto* const k =
      new std::vector<Kind>{Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64, Kind::kInt};
  return *k;
}

}  // namespace

// Fills the builder's registry in four groups: decoders for exact types, defaults for whole kinds,
// the type map that says what a BSON code becomes when the target names no type, and decoders for
// types that implement an unmarshalling interface. A null builder panics before anything is
// registered.
void DVD::RegisterDefaultDecoders(RegistryBuilder* rb) {
  if (rb == nullptr) base::Panic("argument to RegisterDefaultDecoders must not be nil");
  Registry& r = *rb->registry;
  // One decoder object serves all signed integer kinds and one serves both float kinds. They can
  // be shared because the functions choose the range check from the type they are given, not from
  // the registration.
  DecoderPtr ints = DecoderOf(&IntDecodeValue, &intDecodeType);
  DecoderPtr floats = DecoderOf(&FloatDecodeValue, &floatDecodeType);
  r.RegisterTypeDecoder(tD(), DecoderOf(&DDecodeValue));
  r.RegisterTypeDecoder(tBinary(), DecoderOf(&BinaryDecodeValue, &binaryDecodeType));
  r.RegisterTypeDecoder(tUndefined(), DecoderOf(&UndefinedDecodeValue, &undefinedDecodeType));
  r.RegisterTypeDecoder(tDateTime(), DecoderOf(&DateTimeDecodeValue, &dateTimeDecodeType));
  r.RegisterTypeDecoder(tNull(), DecoderOf(&NullDecodeValue, &nullDecodeType));
  r.RegisterTypeDecoder(tRegex(), DecoderOf(&RegexDecodeValue, &regexDecodeType));
  r.RegisterTypeDecoder(tDBPointer(), DecoderOf(&DBPointerDecodeValue, &dBPointerDecodeType));
  r.RegisterTypeDecoder(tTimestamp(), DecoderOf(&TimestampDecodeValue, &timestampDecodeType));
  r.RegisterTypeDecoder(tMinKey(), DecoderOf(&MinKeyDecodeValue, &minKeyDecodeType));
  r.RegisterTypeDecoder(tMaxKey(), DecoderOf(&MaxKeyDecodeValue, &maxKeyDecodeType));
  r.RegisterTypeDecoder(tJavaScript(), DecoderOf(&JavaScriptDecodeValue, &javaScriptDecodeType));
  r.RegisterTypeDecoder(tSymbol(), DecoderOf(&SymbolDecodeValue, &symbolDecodeType));
  // These default codecs are single const instances shared with every other registry that uses
  // them. Options such as DecodeBinaryAsSlice therefore cannot be switched on here for one
  // registry; that takes a separate codec instance registered in their place.
  r.RegisterTypeDecoder(tByteSlice(), defaultByteSliceCodec());
  r.RegisterTypeDecoder(tTime(), defaultTimeCodec());
  r.RegisterTypeDecoder(tEmpty(), defaultEmptyInterfaceCodec());
  r.RegisterTypeDecoder(tCoreArray(), defaultArrayCodec());
  r.RegisterTypeDecoder(tOID(), DecoderOf(&ObjectIDDecodeValue, &objectIDDecodeType));
  r.RegisterTypeDecoder(tDecimal(), DecoderOf(&Decimal128DecodeValue, &decimal128DecodeType));
  r.RegisterTypeDecoder(tJSONNumber(), DecoderOf(&JSONNumberDecodeValue, &jsonNumberDecodeType));
  r.RegisterTypeDecoder(tURL(), DecoderOf(&URLDecodeValue, &urlDecodeType));
  r.RegisterTypeDecoder(tCoreDocument(), DecoderOf(&CoreDocumentDecodeValue));
  r.RegisterTypeDecoder(tCodeWithScope(),
                        DecoderOf(&CodeWithScopeDecodeValue, &codeWithScopeDecodeType));

  rb->RegisterDefaultDecoder(Kind::kBool, DecoderOf(&BooleanDecodeValue, &booleanDecodeType));
  for (Kind k : {Kind::kInt, Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64}) {
    rb->RegisterDefaultDecoder(k, ints);
  }
  // Unsigned kinds use their own codec, because intDecodeType has no case for them and would end
  // in its argument error.
  for (Kind k : {Kind::kUint, Kind::kUint8, Kind::kUint16, Kind::kUint32, Kind::kUint64}) {
    rb->RegisterDefaultDecoder(k, defaultUIntCodec());
  }
  // The pointer codec is created anew on each call, unlike the shared defaults. Its pointee tables
  // hold codecs found through a registry, so a common instance would let one registry's lookups
  // serve another registry with different decoders.
  rb->RegisterDefaultDecoder(Kind::kFloat32, floats)
      .RegisterDefaultDecoder(Kind::kFloat64, floats)
      .RegisterDefaultDecoder(Kind::kArray, DecoderOf(&ArrayDecodeValue))
      .RegisterDefaultDecoder(Kind::kMap, defaultMapCodec())
      .RegisterDefaultDecoder(Kind::kSlice, defaultSliceCodec())
      .RegisterDefaultDecoder(Kind::kString, defaultStringCodec())
      .RegisterDefaultDecoder(Kind::kStruct, newDefaultStructCodec())
      .RegisterDefaultDecoder(Kind::kPointer, std::make_shared<PointerCodec>());

  // From here on, entries decide which type an empty interface receives for each BSON code. Int32
  // becomes a 32-bit integer and Int64 a 64-bit one, so the stored width is kept. Null has no
  // entry and needs none: the empty-interface decoder clears its target for null, as its test
  // shows with a registry that lacks the entry too.
  r.RegisterTypeMapEntry(bsontype::Double, tFloat64());
  r.RegisterTypeMapEntry(bsontype::String, tString());
  r.RegisterTypeMapEntry(bsontype::Array, tA());
  r.RegisterTypeMapEntry(bsontype::Binary, tBinary());
  r.RegisterTypeMapEntry(bsontype::Undefined, tUndefined());
  r.RegisterTypeMapEntry(bsontype::ObjectID, tOID());
  r.RegisterTypeMapEntry(bsontype::Boolean, tBool());
  r.RegisterTypeMapEntry(bsontype::DateTime, tDateTime());
  r.RegisterTypeMapEntry(bsontype::Regex, tRegex());
  r.RegisterTypeMapEntry(bsontype::DBPointer, tDBPointer());
  r.RegisterTypeMapEntry(bsontype::JavaScript, tJavaScript());
  r.RegisterTypeMapEntry(bsontype::Symbol, tSymbol());
  r.RegisterTypeMapEntry(bsontype::CodeWithScope, tCodeWithScope());
  r.RegisterTypeMapEntry(bsontype::Int32, tInt32());
  r.RegisterTypeMapEntry(bsontype::Int64, tInt64());
  r.RegisterTypeMapEntry(bsontype::Timestamp, tTimestamp());
  r.RegisterTypeMapEntry(bsontype::Decimal128, tDecimal());
  r.RegisterTypeMapEntry(bsontype::MinKey, tMinKey());
  r.RegisterTypeMapEntry(bsontype::MaxKey, tMaxKey());
  // Code 0 is the top-level document and EmbeddedDocument a nested one; both become D. Without
  // these two entries, and with no default document type or ancestor set, decoding a document into
  // an empty interface fails with "no type map entry found".
  r.RegisterTypeMapEntry(bsontype::Type{0}, tD());
  r.RegisterTypeMapEntry(bsontype::EmbeddedDocument, tD());

  r.RegisterInterfaceDecoder(tValueUnmarshaler(), DecoderOf(&ValueUnmarshalerDecodeValue));
  r.RegisterInterfaceDecoder(tUnmarshaler(), DecoderOf(&UnmarshalerDecodeValue));
}

// Booleans, integers and floats.

base::Result<reflect::Value> DVD::booleanDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                    const reflect::Type* t) {
  // The kind is checked, not the exact type, so any type whose kind is bool is accepted. This
  // comes before the first read, and a refused type leaves the reader where it was.
  if (t == nullptr || t->kind != Kind::kBool) {
    return base::Unexpected(MakeArgError<ValueDecoderError>("BooleanDecodeValue", {}, {Kind::kBool},
                                                            reflect::Value::Zero(t)));
  }
  // Stays false for null and undefined. For numbers, any non-zero value is true: 2 and -1 give
  // true, while 0 and -0.0 give false.
  bool b = false;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Boolean) {
    auto v = vr.ReadBoolean();
    if (!v) return std::unexpected(v.error());
    b = *v;
  } else if (bt == bsontype::Int32) {
    auto v = vr.ReadInt32();
    if (!v) return std::unexpected(v.error());
    b = *v != 0;
  } else if (bt == bsontype::Int64) {
    auto v = vr.ReadInt64();
    if (!v) return std::unexpected(v.error());
    b = *v != 0;
  } else if (bt == bsontype::Double) {
    auto v = vr.ReadDouble();
    if (!v) return std::unexpected(v.error());
    b = *v != 0;  // NaN is true
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a boolean", bt));
  }
  return Owned(b);
}

base::Error DVD::BooleanDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                    const reflect::Value& val) {
  if (!val.CanSet() || val.kind() != Kind::kBool) {
    return MakeArgError<ValueDecoderError>("BooleanDecodeValue", {}, {Kind::kBool}, val);
  }
  auto v = booleanDecodeType(dc, vr, val.type());
  if (!v) return v.error();
  // Written through SetBool because the type form returns a plain bool even when the target is
  // another type of bool kind. Assigning the returned value as a whole would need the two types to
  // match.
  val.SetBool(v->Bool());
  return nullptr;
}

base::Result<reflect::Value> DVD::intDecodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                                const reflect::Type* t) {
  // The decoder works in two steps: every accepted BSON code is first widened to int64, then the
  // switch below narrows it to the requested kind. Null and undefined leave the 0 set here.
  int64_t i = 0;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Int32) {
    auto v = vr.ReadInt32();
    if (!v) return std::unexpected(v.error());
    i = *v;
  } else if (bt == bsontype::Int64) {
    auto v = vr.ReadInt64();
    if (!v) return std::unexpected(v.error());
    i = *v;
  } else if (bt == bsontype::Double) {
    auto d = vr.ReadDouble();
    if (!d) return std::unexpected(d.error());
    // Without Truncate only whole numbers pass: 3.0 is accepted and 2.5 gives errCannotTruncate.
    // NaN is refused here too, as it never equals itself. With Truncate the cast below drops the
    // fraction towards zero, so 2.9 becomes 2 and -2.9 becomes -2.
    if (!dc.Truncate && std::floor(*d) != *d) return base::Unexpected(errCannotTruncate);
    // Must come before the cast, since converting an out-of-range double to int64 is undefined in
    // C++. The lower bound is -2^63 and is allowed; the upper is 2^63, one more than the largest
    // int64, and so is excluded. That largest value has no exact double, which is why the test is
    // not written with it. The negated form also catches a NaN that got past the check above under
    // Truncate; infinities fail here in both modes.
    if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) {
      return base::Unexpected(base::Errorf("%g overflows int64", *d));
    }
    i = static_cast<int64_t>(*d);
  } else if (bt == bsontype::Boolean) {
    auto v = vr.ReadBoolean();
    if (!v) return std::unexpected(v.error());
    i = *v ? 1 : 0;
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("an integer type", bt));
  }
  // Narrowing never wraps: 300 read for an int8 gives "300 overflows int8", while 127 passes.
  // Truncate has no effect on these checks, as it only concerns fractions. A null type is mapped
  // to kInvalid so that it reaches the default branch with the non-integer kinds; by then the
  // value has already been read.
  switch (t == nullptr ? Kind::kInvalid : t->kind) {
    case Kind::kInt8:
      if (i < -128 || i > 127) return base::Unexpected(base::Errorf("%d overflows int8", i));
      return Owned(static_cast<int8_t>(i));
    case Kind::kInt16:
      if (i < -32768 || i > 32767) return base::Unexpected(base::Errorf("%d overflows int16", i));
      return Owned(static_cast<int16_t>(i));
    case Kind::kInt32:
      if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
        return base::Unexpected(base::Errorf("%d overflows int32", i));
      }
      return Owned(static_cast<int32_t>(i));
    case Kind::kInt64:
      return Owned(i);
    case Kind::kInt:
      return Owned(static_cast<reflect::Int>(i));
    default:
      return base::Unexpected(MakeArgError<ValueDecoderError>("IntDecodeValue", {}, IntKinds(),
                                                              reflect::Value::Zero(t)));
  }
}

base::Error DVD::IntDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                const reflect::Value& val) {
  // Only settability is tested here. A target of the wrong kind is refused by the type form's
  // switch, under the same name.
  if (!val.CanSet()) return MakeArgError<ValueDecoderError>("IntDecodeValue", {}, IntKinds(), val);
  auto v = intDecodeType(dc, vr, val.type());
  if (!v) return v.error();
  // The type form has already checked the range for this target's kind, so SetInt stores the
  // number without loss. It also lets a target be any type of a signed integer kind, not only the
  // built-in ones.
  val.SetInt(v->Int());
  return nullptr;
}

base::Result<reflect::Value> DVD::floatDecodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                                  const reflect::Type* t) {
  double f = 0;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Double) {
    auto v = vr.ReadDouble();
    if (!v) return std::unexpected(v.error());
    f = *v;
  } else if (bt == bsontype::Int32) {
    auto v = vr.ReadInt32();
    if (!v) return std::unexpected(v.error());
    f = *v;
  } else if (bt == bsontype::Int64) {
    auto v = vr.ReadInt64();
    if (!v) return std::unexpected(v.error());
    // A double holds whole numbers exactly only up to 2^53, so larger ones may be rounded:
    // 9007199254740993 becomes 9007199254740992. An int32 always fits exactly and needs no such
    // care.
    f = static_cast<double>(*v);
  } else if (bt == bsontype::Boolean) {
    auto v = vr.ReadBoolean();
    if (!v) return std::unexpected(v.error());
    f = *v ? 1 : 0;
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a float32 or float64 type", bt));
  }
  switch (t == nullptr ? Kind::kInvalid : t->kind) {
    case Kind::kFloat32:
      // The round trip through float finds values that float32 cannot hold exactly. 0.5 comes back
      // unchanged and passes; 0.1 does not and is refused. The same goes for integers: 16777217
      // comes back as 16777216. With Truncate set the test is skipped and the nearest float is
      // stored. The float64 case needs no check because f already has that type.
      if (!dc.Truncate && static_cast<double>(static_cast<float>(f)) != f) {
        return base::Unexpected(errCannotTruncate);
      }
      return Owned(static_cast<float>(f));
    case Kind::kFloat64:
      return Owned(f);
    default:
      return base::Unexpected(MakeArgError<ValueDecoderError>(
          "FloatDecodeValue", {}, {Kind::kFloat32, Kind::kFloat64}, reflect::Value::Zero(t)));
  }
}

base::Error DVD::FloatDecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                  const reflect::Value& val) {
  // As with integers, the kind is left to the type form, whose default branch refuses everything
  // but the two float kinds.
  if (!val.CanSet()) {
    return MakeArgError<ValueDecoderError>("FloatDecodeValue", {}, {Kind::kFloat32, Kind::kFloat64},
                                           val);
  }
  auto v = floatDecodeType(dc, vr, val.type());
  if (!v) return v.error();
  val.SetFloat(v->Float());
  return nullptr;
}

// The exact-type pairs.

#define LEGACY_BSONCODEC_EXACT_VALUE_(VALUE, TYPE, T)                                            \
  base::Error DVD::VALUE(DecodeContext dc, bsonrw::ValueReader& vr, const reflect::Value& val) { \
    return DecodeExact<T>(#VALUE, &DVD::TYPE, dc, vr, val);                                      \
  }

base::Result<reflect::Value> DVD::javaScriptDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                       const reflect::Type* t) {
  // The value form always asks for the right type, so this check is for callers that use the type
  // form directly. It compares type pointers, which means that another string-like type is refused
  // even if its layout is the same.
  if (t != tJavaScript()) return Refused<primitive::JavaScript>("JavaScriptDecodeValue", t);
  primitive::JavaScript out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::JavaScript) {
    auto s = vr.ReadJavascript();
    if (!s) return std::unexpected(s.error());
    out = primitive::JavaScript(*std::move(s));
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a primitive.JavaScript", bt));
  }
  return Owned(std::move(out));
}
// Expands to the value form that belongs to the function above, going through DecodeExact. The
// method's name is also turned into the text used in argument errors, so renaming the method
// changes those messages.
LEGACY_BSONCODEC_EXACT_VALUE_(JavaScriptDecodeValue, javaScriptDecodeType, primitive::JavaScript)

base::Result<reflect::Value> DVD::symbolDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                   const reflect::Type* t) {
  if (t != tSymbol()) return Refused<primitive::Symbol>("SymbolDecodeValue", t);
  std::string out;
  const bsontype::Type bt = vr.Type();
  // Symbols and strings carry the same kind of text but have separate read calls, and the call
  // must match the code the reader is on.
  if (bt == bsontype::Symbol || bt == bsontype::String) {
    auto s = bt == bsontype::Symbol ? vr.ReadSymbol() : vr.ReadString();
    if (!s) return std::unexpected(s.error());
    out = *std::move(s);
  } else if (bt == bsontype::Binary) {
    auto b = vr.ReadBinary();
    if (!b) return std::unexpected(b.error());
    // Only the generic and the old binary subtype count as plain bytes that may become text. Any
    // other, such as 0x80, yields a decodeBinaryError naming the subtype, although the value has
    // been read by then.
    if (b->subtype != bsontype::BinaryGeneric && b->subtype != bsontype::BinaryBinaryOld) {
      return base::Unexpected(
          base::Error(std::make_shared<decodeBinaryError>(b->subtype, "primitive.Symbol")));
    }
    out.assign(b->data.begin(), b->data.end());
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a primitive.Symbol", bt));
  }
  return Owned(primitive::Symbol(std::move(out)));
}
LEGACY_BSONCODEC_EXACT_VALUE_(SymbolDecodeValue, symbolDecodeType, primitive::Symbol)

base::Result<reflect::Value> DVD::binaryDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                   const reflect::Type* t) {
  if (t != tBinary()) return Refused<primitive::Binary>("BinaryDecodeValue", t);
  primitive::Binary out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Binary) {
    auto b = vr.ReadBinary();
    if (!b) return std::unexpected(b.error());
    // Every subtype is accepted here, unlike in the symbol decoder, because the result carries the
    // subtype next to its bytes and nothing is lost.
    out.Subtype = b->subtype;
    out.Data = std::move(b->data);
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a Binary", bt));
  }
  return Owned(std::move(out));
}
LEGACY_BSONCODEC_EXACT_VALUE_(BinaryDecodeValue, binaryDecodeType, primitive::Binary)

// The decoders of the types without a payload: their own type, null and undefined.
#define LEGACY_BSONCODEC_UNIT_PAIR_(VALUE, TYPE, T, TFN, OWN, READ, TEXT)        \
  base::Result<reflect::Value> DVD::TYPE(DecodeContext, bsonrw::ValueReader& vr, \
                                         const reflect::Type* t) {               \
    if (t != TFN()) return Refused<T>(#VALUE, t);                                \
    const bsontype::Type bt = vr.Type();                                         \
    base::Error err;                                                             \
    if (bt == OWN) {                                                             \
      err = vr.READ();                                                           \
    } else if (IsNullish(bt)) {                                                  \
      err = ReadNullish(vr);                                                     \
    } else {                                                                     \
      return base::Unexpected(WrongType(TEXT, bt));                              \
    }                                                                            \
    if (err) return base::Unexpected(err);                                       \
    return Owned(T{});                                                           \
  }                                                                              \
  LEGACY_BSONCODEC_EXACT_VALUE_(VALUE, TYPE, T)

LEGACY_BSONCODEC_UNIT_PAIR_(UndefinedDecodeValue, undefinedDecodeType, primitive::Undefined,
                            tUndefined, bsontype::Undefined, ReadUndefined, "an Undefined")
LEGACY_BSONCODEC_UNIT_PAIR_(NullDecodeValue, nullDecodeType, primitive::Null, tNull, bsontype::Null,
                            ReadNull, "a Null")
LEGACY_BSONCODEC_UNIT_PAIR_(MinKeyDecodeValue, minKeyDecodeType, primitive::MinKey, tMinKey,
                            bsontype::MinKey, ReadMinKey, "a MinKey")
LEGACY_BSONCODEC_UNIT_PAIR_(MaxKeyDecodeValue, maxKeyDecodeType, primitive::MaxKey, tMaxKey,
                            bsontype::MaxKey, ReadMaxKey, "a MaxKey")
#undef LEGACY_BSONCODEC_UNIT_PAIR_

base::Result<reflect::Value> DVD::objectIDDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                     const reflect::Type* t) {
  if (t != tOID()) return Refused<primitive::ObjectID>("ObjectIDDecodeValue", t);
  primitive::ObjectID out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::ObjectID) {
    auto oid = vr.ReadObjectID();
    if (!oid) return std::unexpected(oid.error());
    out = *oid;
  } else if (bt == bsontype::String) {
    auto s = vr.ReadString();
    if (!s) return std::unexpected(s.error());
    // Two string spellings are accepted, with hex tried first. 24 hex digits are parsed into 12
    // bytes; a string of exactly 12 bytes, such as "abcdefghijkl", is copied as the raw id. The
    // size test also protects the copy, which writes one element of out per character. The hex
    // parser's own error is not passed on: anything else gets the length message, so a 5-character
    // string reports "(got 5)".
    if (auto hex = primitive::ObjectIDFromHex(*s)) {
      out = *hex;
    } else if (s->size() == out.size()) {
      std::copy(s->begin(), s->end(), out.begin());
    } else {
      return base::Unexpected(
          base::Errorf("an ObjectID string must be exactly 12 bytes long (got %v)", s->size()));
    }
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("an ObjectID", bt));
  }
  return Owned(out);
}
LEGACY_BSONCODEC_EXACT_VALUE_(ObjectIDDecodeValue, objectIDDecodeType, primitive::ObjectID)

base::Result<reflect::Value> DVD::dateTimeDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                     const reflect::Type* t) {
  if (t != tDateTime()) return Refused<primitive::DateTime>("DateTimeDecodeValue", t);
  // Null and undefined keep this 0, which as a BSON date is the Unix epoch and not a distinct "no
  // date" value. Integers and strings are refused.
  int64_t ms = 0;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::DateTime) {
    auto v = vr.ReadDateTime();
    if (!v) return std::unexpected(v.error());
    ms = *v;
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a DateTime", bt));
  }
  return Owned(primitive::DateTime(ms));
}
LEGACY_BSONCODEC_EXACT_VALUE_(DateTimeDecodeValue, dateTimeDecodeType, primitive::DateTime)

base::Result<reflect::Value> DVD::regexDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                  const reflect::Type* t) {
  if (t != tRegex()) return Refused<primitive::Regex>("RegexDecodeValue", t);
  primitive::Regex out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Regex) {
    auto re = vr.ReadRegex();
    if (!re) return std::unexpected(re.error());
    out.Pattern = std::move(re->pattern);
    out.Options = std::move(re->options);
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a Regex", bt));
  }
  return Owned(std::move(out));
}
LEGACY_BSONCODEC_EXACT_VALUE_(RegexDecodeValue, regexDecodeType, primitive::Regex)

base::Result<reflect::Value> DVD::dBPointerDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                      const reflect::Type* t) {
  if (t != tDBPointer()) return Refused<primitive::DBPointer>("DBPointerDecodeValue", t);
  primitive::DBPointer out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::DBPointer) {
    auto p = vr.ReadDBPointer();
    if (!p) return std::unexpected(p.error());
    // The namespace string is moved out of the read result, which is not used again; the id is a
    // plain copy.
    out.DB = std::move(p->ns);
    out.Pointer = p->oid;
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a DBPointer", bt));
  }
  return Owned(std::move(out));
}
LEGACY_BSONCODEC_EXACT_VALUE_(DBPointerDecodeValue, dBPointerDecodeType, primitive::DBPointer)

base::Result<reflect::Value> DVD::timestampDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                      const reflect::Type* t) {
  if (t != tTimestamp()) return Refused<primitive::Timestamp>("TimestampDecodeValue", t);
  // Null and undefined return this default value. Otherwise both halves are copied separately,
  // with no conversion to or from a date.
  primitive::Timestamp out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Timestamp) {
    auto ts = vr.ReadTimestamp();
    if (!ts) return std::unexpected(ts.error());
    out.T = ts->t;
    out.I = ts->i;
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a Timestamp", bt));
  }
  return Owned(out);
}
LEGACY_BSONCODEC_EXACT_VALUE_(TimestampDecodeValue, timestampDecodeType, primitive::Timestamp)

base::Result<reflect::Value> DVD::decimal128DecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                       const reflect::Type* t) {
  if (t != tDecimal()) return Refused<primitive::Decimal128>("Decimal128DecodeValue", t);
  primitive::Decimal128 out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Decimal128) {
    auto d = vr.ReadDecimal128();
    if (!d) return std::unexpected(d.error());
    out = *d;
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a primitive.Decimal128", bt));
  }
  return Owned(out);
}
LEGACY_BSONCODEC_EXACT_VALUE_(Decimal128DecodeValue, decimal128DecodeType, primitive::Decimal128)

base::Result<reflect::Value> DVD::jsonNumberDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                       const reflect::Type* t) {
  if (t != tJSONNumber()) return Refused<base::JSONNumber>("JSONNumberDecodeValue", t);
  // Numbers are kept as text. Integers are formatted as integers and never pass through a double,
  // so an int64 like 9007199254740993 keeps its last digit. Strings are refused, even those that
  // spell a number.
  base::JSONNumber out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::Double) {
    auto f = vr.ReadDouble();
    if (!f) return std::unexpected(f.error());
    out.text = base::FormatFloat(*f, 'f', -1, 64);
  } else if (bt == bsontype::Int32) {
    auto i = vr.ReadInt32();
    if (!i) return std::unexpected(i.error());
    out.text = base::FormatInt(*i);
  } else if (bt == bsontype::Int64) {
    auto i = vr.ReadInt64();
    if (!i) return std::unexpected(i.error());
    out.text = base::FormatInt(*i);
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    return base::Unexpected(WrongType("a " + tJSONNumber()->name, bt));
  }
  return Owned(std::move(out));
}
LEGACY_BSONCODEC_EXACT_VALUE_(JSONNumberDecodeValue, jsonNumberDecodeType, base::JSONNumber)

base::Result<reflect::Value> DVD::urlDecodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                const reflect::Type* t) {
  if (t != tURL()) return Refused<base::URL>("URLDecodeValue", t);
  base::URL out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::String) {
    auto s = vr.ReadString();
    if (!s) return std::unexpected(s.error());
    // A string that does not parse ends the decode with the parser's own error, without a prefix.
    // Since the result is built in a local value, the target URL keeps its old content in that
    // case.
    auto u = base::URL::Parse(*s);
    if (!u) return std::unexpected(u.error());
    out = *std::move(u);
  } else if (IsNullish(bt)) {
    if (base::Error err = ReadNullish(vr)) return base::Unexpected(err);
  } else {
    // The text names the pointer to the URL record, as the older library always did.
    return base::Unexpected(WrongType("a *" + tURL()->name, bt));
  }
  return Owned(std::move(out));
}
LEGACY_BSONCODEC_EXACT_VALUE_(URLDecodeValue, urlDecodeType, base::URL)

#undef LEGACY_BSONCODEC_EXACT_VALUE_

}  // namespace legacybson::bsoncodec
