/*
 * Converts single BSON values to and from C++ values held in reflection handles. An encoder checks
 * the handle's kind or exact type and then makes one writer call. Decoding comes in two halves: a
 * *DecodeType function builds a new reflected value for a requested type, and a *DecodeValue
 * function fills a settable target. For exact types the second half calls the first and copies the
 * result in, while booleans, integers and floats share a helper that returns the bare number to
 * both halves. The functions keep no state between calls beyond one constant list of integer
 * kinds; errors travel back as results, and a target is written only after decoding has succeeded.
 */
#include "quarro-driver/bson/scalar_codecs.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "base/url/url.h"
#include "quarro-driver/bson/codec_support.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/vector.h"

namespace quarro::bson {
namespace {

using reflect::Kind;

// Returns the kinds accepted by the integer codecs, for use in their error values. The list is a
// function-local static, so it is built once, on first use, even with several threads, and the
// returned reference stays valid between calls. It has to match the cases in the switches of
// IntEncodeValue and DecodeInt, or the errors would name the wrong kinds.
const std::vector<Kind>& IntKinds() {
  static const std::vector<Kind> kinds = {Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64,
                                          Kind::kInt};
  return kinds;
}

// The shape shared by the decoders of the library's value types: the exact type is checked
// before anything is read; `accepted` is read with `read`; undefined and null give T{}.
template <class T, class Read>
base::Result<reflect::Value> DecodeExact(ValueReader& vr, const reflect::Type* t,
                                         std::string_view name, bsoncore::Type accepted,
                                         std::string_view what, Read read) {
  // The type check comes first so that a call for the wrong type fails with the reader still
  // standing on its value. TypeOf yields one descriptor per type, which is why comparing pointers
  // is enough.
  const reflect::Type* served = reflect::TypeOf<T>();
  if (t != served)
    return base::Unexpected(
        codec_support::DecoderError(name, {served}, {}, codec_support::ZeroOf(t)));
  // The accepted type is tested before the nullish path because T may itself be Undefined or Null.
  // An undefined read as Undefined goes through its own reader here, whereas an undefined read as
  // Null falls through to ReadNullish and still gives Null{}.
  if (vr.Type() == accepted) {
    base::Result<T> r = read(vr);
    if (!r) return base::Unexpected(r.error());
    return codec_support::Make<T>(std::move(*r));
  }
  // ReadNullish has three outcomes: an error from the reader, true when an undefined or null was
  // there, and false for some other type. Only false leads to Refuse, which reports the type found
  // along with the wording in `what`.
  base::Result<bool> nullish = codec_support::ReadNullish(vr);
  if (!nullish) return base::Unexpected(nullish.error());
  if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), what));
  return codec_support::Make<T>(T{});
}

// DecodeValue of an exact-type pair: a settable target of exactly T, then the type half.
template <class T>
base::Error DecodeIntoExact(DecodeContext dc, ValueReader& vr, const reflect::Value& v,
                            std::string_view name, DecodeTypeFn decode_type) {
  const reflect::Type* served = reflect::TypeOf<T>();
  // CanSet is asked before type, so an invalid or read-only handle is refused without its type
  // being compared. The error carries v itself, so it can describe the target that was offered.
  if (!v.CanSet() || v.type() != served) return codec_support::DecoderError(name, {served}, {}, v);
  base::Result<reflect::Value> r = decode_type(dc, vr, served);
  if (!r) return r.error();
  // Reached only when the type half succeeded; on a failed decode the target keeps its earlier
  // content. The result has type T, as the check above demanded of v, so the assignment cannot mix
  // types.
  v.Set(*r);
  return nullptr;
}

// The encoder's value when it is exactly T, else null.
template <class T>
const T* EncodeTarget(const reflect::Value& v) {
  // IsValid guards the type comparison, and the type comparison guards the cast: ptr is untyped,
  // so reading it as T is right only for an exact match. The result is borrowed through v and must
  // not outlive the value behind it.
  return v.IsValid() && v.type() == reflect::TypeOf<T>() ? static_cast<const T*>(v.ptr()) : nullptr;
}

// Builds the error for an encoder whose EncodeTarget returned null. Naming T here keeps the
// expected type in the message the same as the type that was tested, provided both calls use the
// same T.
template <class T>
base::Error RefuseEncode(std::string_view name, const reflect::Value& v) {
  return codec_support::EncoderError(name, {reflect::TypeOf<T>()}, {}, v);
}

// The readers whose result is an error only, as a result of the value type.
template <class T, base::Error (ValueReader::*ReadFn)()>
base::Result<T> ReadEmpty(ValueReader& vr) {
  // A non-null error means the read failed. The reader method is a template argument rather than a
  // parameter, so each instantiation is a plain function of one ValueReader and can be handed to
  // DecodeExact as its `read` step.
  if (base::Error err = (vr.*ReadFn)()) return base::Unexpected(err);
  return T{};
}

// The double f rounded to a float32 (to nearest, ties to even), without the undefined
// behaviour of converting a double beyond the float range: such values become the largest float
// or an infinity, as the rounding rule says.
float ToFloat32(double f) {
  // Infinities and NaN skip this branch, since the cast below handles them; NaN also fails the
  // magnitude comparison. Only finite values beyond FLT_MAX need rounding by hand.
  if (std::isfinite(f) && std::fabs(f) > FLT_MAX) {
    // Half a unit in the last place above FLT_MAX is 2^103; from there on the value rounds up.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    // FLT_MAX is 2^128 - 2^104, so the limit is 2^128 - 2^103, exactly halfway to 2^128. The tie
    // belongs to infinity because FLT_MAX has an odd last bit, hence >= and not >. A value of
    // FLT_MAX + 2^102 comes back as FLT_MAX, and 1e300 becomes infinity.
    const float mag = std::fabs(f) >= limit ? INFINITY : FLT_MAX;
    // The magnitude was chosen from fabs, so the sign is put back here: -1e300 gives negative
    // infinity.
    return f < 0 ? -mag : mag;
  }
  return static_cast<float>(f);
}

// Binary values for the Binary and Vector decoders: any subtype as read; undefined and null give
// subtype 0 and no data.
base::Result<Binary> BinaryDecode(ValueReader& vr) {
  // The subtype is not judged here. BinaryDecodeType hands it on unchanged, while VectorDecodeType
  // leaves the decision to NewVectorFromBinary.
  if (vr.Type() == TypeBinary) return vr.ReadBinary();
  base::Result<bool> nullish = codec_support::ReadNullish(vr);
  if (!nullish) return base::Unexpected(nullish.error());
  if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "a Binary"));
  return Binary{};
}

}  // namespace

// The accepted subtypes are fixed text in hexadecimal, but the offending one is printed in
// decimal: a subtype of 0x80 appears as 128. The text has to agree with the subtype test in the
// decoder that raises this error, such as SymbolDecodeType.
std::string DecodeBinaryError::Message() const {
  return fmt::format(
      "only binary values with subtype 0x00 or 0x02 can be decoded into {}, but got subtype {}",
      type_name_, static_cast<unsigned>(subtype_));
}

// The message shows the double itself, in its shortest form, because by definition there is no
// int64 that could stand for it.
base::Error Int64OverflowError(double d) {
  return base::New(base::FormatFloat(d, 'g', -1, 64) + " overflows int64");
}

// Converts in two steps: first the fraction check, then the range check that makes the final cast
// defined. Without truncate, 3.0 gives 3 and 3.7 gives ErrCannotTruncate; with truncate, 3.7 gives
// 3 and -3.7 gives -3. Truncation waives only the fraction check, never the range.
base::Result<int64_t> DoubleToInt64(double d, bool truncate) {
  // floor(NaN) is NaN, which differs from everything, so NaN is refused here unless truncating.
  if (!truncate && std::floor(d) != d) return base::Unexpected(ErrCannotTruncate);
  // -2^63 <= d < 2^63; written so that NaN fails too.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    // The infinities arrive here even without truncate, since floor leaves them unchanged and they
    // pass as whole numbers. So does 2^63, which is one more than the largest int64, while -2^63
    // is in range. NaN gets here only when truncating.
    return base::Unexpected(Int64OverflowError(d));
  }
  return static_cast<int64_t>(d);  // toward zero
}

// ---- Booleans ----

base::Error BooleanEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  // The test is on the kind, not the exact type, so a distinct type described with the bool kind
  // is encoded as well.
  if (v.kind() != Kind::kBool)
    return codec_support::EncoderError("BooleanEncodeValue", {}, {Kind::kBool}, v);
  return vw.WriteBoolean(v.Bool());
}

namespace {

// The decoders' values before boxing: the *DecodeValue functions store them straight into the
// target, without the reflected temporary the *DecodeType functions hand out.
base::Result<bool> DecodeBool(ValueReader& vr, const reflect::Type* t) {
  // The target is checked before the switch touches the reader, so a refused type leaves the value
  // unread. DecodeInt and DecodeFloat do it the other way round and consume the value first.
  if (t == nullptr || t->kind != Kind::kBool) {
    return base::Unexpected(codec_support::DecoderError("BooleanDecodeValue", {}, {Kind::kBool},
                                                        codec_support::ZeroOf(t)));
  }
  // This initial false is also the answer for undefined and null, because the default case assigns
  // nothing once ReadNullish has accepted them.
  bool b = false;
  switch (vr.Type()) {
    case TypeInt32: {
      auto r = vr.ReadInt32();
      if (!r) return base::Unexpected(r.error());
      // Any non-zero number counts as true, so 2 and -1 do as well as 1.
      b = *r != 0;
      break;
    }
    case TypeInt64: {
      auto r = vr.ReadInt64();
      if (!r) return base::Unexpected(r.error());
      b = *r != 0;
      break;
    }
    case TypeDouble: {
      auto r = vr.ReadDouble();
      if (!r) return base::Unexpected(r.error());
      b = *r != 0;  // NaN compares unequal to 0, so it is true; -0.0 is false
      break;
    }
    case TypeBoolean: {
      auto r = vr.ReadBoolean();
      if (!r) return base::Unexpected(r.error());
      b = *r;
      break;
    }
    default: {
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "a boolean"));
    }
  }
  return b;
}

}  // namespace

// Boxes the result as a plain bool. The kind check on t is left to DecodeBool, which also turns
// away a null t.
base::Result<reflect::Value> BooleanDecodeType(DecodeContext, ValueReader& vr,
                                               const reflect::Type* t) {
  base::Result<bool> b = DecodeBool(vr, t);
  if (!b) return base::Unexpected(b.error());
  return codec_support::Make<bool>(*b);
}

// Stores through SetBool instead of going through BooleanDecodeType, which saves building a
// reflected temporary. The settable check has to be made here because DecodeBool sees only the
// type and not the handle.
base::Error BooleanDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  if (!v.CanSet() || v.kind() != Kind::kBool) {
    return codec_support::DecoderError("BooleanDecodeValue", {}, {Kind::kBool}, v);
  }
  (void)dc;
  base::Result<bool> r = DecodeBool(vr, v.type());
  if (!r) return r.error();
  v.SetBool(*r);
  return nullptr;
}

// ---- Signed integers ----

base::Error IntEncodeValue(EncodeContext ec, ValueWriter& vw, const reflect::Value& v) {
  // Both bounds are inclusive: 2147483647 fits and 2147483648 does not. The narrowing casts below
  // are lossless because they run only after this test.
  const auto fits32 = [](int64_t i) { return i >= INT32_MIN && i <= INT32_MAX; };
  switch (v.kind()) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
      // The three narrow kinds cannot exceed 32 bits, so no range test is needed and the
      // minimum-size option makes no difference.
      return vw.WriteInt32(static_cast<int32_t>(v.Int()));
    case Kind::kInt64: {
      const int64_t i = v.Int();
      // An int64 keeps its width unless the context asks for the smallest form. The value 5 is
      // written as an int64 by default and as an int32 under min_size, whereas 3000000000 is an
      // int64 in both cases.
      if (ec.min_size && fits32(i)) return vw.WriteInt32(static_cast<int32_t>(i));
      return vw.WriteInt64(i);
    }
    case Kind::kInt: {
      // The machine integer takes the smaller form whenever it fits, minimum size or not.
      const int64_t i = v.Int();
      if (fits32(i)) return vw.WriteInt32(static_cast<int32_t>(i));
      return vw.WriteInt64(i);
    }
    default:
      return codec_support::EncoderError("IntEncodeValue", {}, IntKinds(), v);
  }
}

namespace {

// The integer IntDecodeType boxes, range-checked for t.
base::Result<int64_t> DecodeInt(DecodeContext dc, ValueReader& vr, const reflect::Type* t) {
  // Which BSON types count as integers, and how the context affects them, is decided in
  // ReadIntegerValue. What comes back is a full int64, and narrowing to the target is the job of
  // the switch below.
  base::Result<int64_t> read = codec_support::ReadIntegerValue(dc, vr);
  if (!read) return base::Unexpected(read.error());
  const int64_t i = *read;

  // The value has been consumed; only now is the target's kind checked.
  const auto overflow = [i](std::string_view kind) {
    return base::Unexpected(base::New(fmt::format("{} overflows {}", i, kind)));
  };
  // A null t is mapped to kInvalid so that it lands in the default case instead of being
  // dereferenced. For the narrow kinds the limits are inclusive: with an int8 target 127 passes,
  // and 300 fails with "300 overflows int8".
  switch (t == nullptr ? Kind::kInvalid : t->kind) {
    case Kind::kInt8:
      if (i < INT8_MIN || i > INT8_MAX) return overflow("int8");
      return i;
    case Kind::kInt16:
      if (i < INT16_MIN || i > INT16_MAX) return overflow("int16");
      return i;
    case Kind::kInt32:
      if (i < INT32_MIN || i > INT32_MAX) return overflow("int32");
      return i;
    case Kind::kInt64:
      return i;
    case Kind::kInt:
      return i;
    default:
      return base::Unexpected(
          codec_support::DecoderError("IntDecodeValue", {}, IntKinds(), codec_support::ZeroOf(t)));
  }
}

}  // namespace

// Turns the checked int64 into a value of the exact width asked for. Dereferencing t and narrowing
// without further tests are sound only because DecodeInt has already refused a null t, other kinds
// and numbers out of range, so the two switches must be changed together.
base::Result<reflect::Value> IntDecodeType(DecodeContext dc, ValueReader& vr,
                                           const reflect::Type* t) {
  base::Result<int64_t> i = DecodeInt(dc, vr, t);
  if (!i) return base::Unexpected(i.error());
  switch (t->kind) {  // DecodeInt refused every other kind
    case Kind::kInt8:
      return codec_support::Make<int8_t>(static_cast<int8_t>(*i));
    case Kind::kInt16:
      return codec_support::Make<int16_t>(static_cast<int16_t>(*i));
    case Kind::kInt32:
      return codec_support::Make<int32_t>(static_cast<int32_t>(*i));
    case Kind::kInt64:
      return codec_support::Make<int64_t>(*i);
    default:
      // Within the kinds DecodeInt lets through, only the machine integer is left for this case,
      // and it is boxed as reflect::Int to keep it distinct from int64.
      return codec_support::Make<reflect::Int>(*i);
  }
}

base::Error IntDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  // Only settability is checked up front. A settable target of a non-integer kind is refused by
  // DecodeInt, after the BSON value has already been read.
  if (!v.CanSet()) return codec_support::DecoderError("IntDecodeValue", {}, IntKinds(), v);
  base::Result<int64_t> r = DecodeInt(dc, vr, v.type());
  if (!r) return r.error();
  // SetInt takes the wide integer for each integer kind; DecodeInt has already confirmed that the
  // number fits the target's width.
  v.SetInt(*r);
  return nullptr;
}

// ---- Floating point ----

base::Error FloatEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  if (v.kind() != Kind::kFloat32 && v.kind() != Kind::kFloat64) {
    return codec_support::EncoderError("FloatEncodeValue", {}, {Kind::kFloat32, Kind::kFloat64}, v);
  }
  return vw.WriteDouble(v.Float());  // a float32 widens exactly
}

namespace {

// The number FloatDecodeType boxes, narrowed (and checked) for a float32 t.
base::Result<double> DecodeFloat(DecodeContext dc, ValueReader& vr, const reflect::Type* t) {
  // Zero is also the result for undefined and null, since the default case below leaves f alone
  // when ReadNullish accepts the value.
  double f = 0;
  switch (vr.Type()) {
    case TypeDouble: {
      auto r = vr.ReadDouble();
      if (!r) return base::Unexpected(r.error());
      f = *r;
      break;
    }
    case TypeInt32: {
      auto r = vr.ReadInt32();
      if (!r) return base::Unexpected(r.error());
      f = *r;
      break;
    }
    case TypeInt64: {
      auto r = vr.ReadInt64();
      if (!r) return base::Unexpected(r.error());
      f = static_cast<double>(*r);  // the nearest double; precision past 2^53 is lost
      break;
    }
    case TypeBoolean: {
      auto r = vr.ReadBoolean();
      if (!r) return base::Unexpected(r.error());
      // True becomes 1 and false becomes 0; both are exact in a float32, so the narrowing check
      // further down cannot reject them.
      f = *r ? 1 : 0;
      break;
    }
    default: {
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      if (!*nullish)
        return base::Unexpected(codec_support::Refuse(vr.Type(), "a float32 or float64 type"));
    }
  }

  // As in DecodeInt, the target's kind is looked at only once the value has been consumed, and a
  // null t is sent to the default case.
  switch (t == nullptr ? Kind::kInvalid : t->kind) {
    case Kind::kFloat32: {
      // Narrowing and widening again shows whether anything was lost. For a float32 target 0.5
      // survives, but 0.1 does not and gives ErrCannotTruncate unless the context allows
      // truncation. Integers are held to the same rule: 16777217 rounds to 16777216 and is
      // refused. An infinity compares equal to itself and passes.
      const float narrow = ToFloat32(f);
      // NaN never survives the round trip, since it equals nothing.
      if (!dc.truncate && static_cast<double>(narrow) != f) {
        return base::Unexpected(ErrCannotTruncate);
      }
      // The rounded number is returned as a double so that both target kinds share one result
      // type.
      return static_cast<double>(narrow);
    }
    case Kind::kFloat64:
      return f;
    default:
      return base::Unexpected(codec_support::DecoderError(
          "FloatDecodeValue", {}, {Kind::kFloat32, Kind::kFloat64}, codec_support::ZeroOf(t)));
  }
}

}  // namespace

base::Result<reflect::Value> FloatDecodeType(DecodeContext dc, ValueReader& vr,
                                             const reflect::Type* t) {
  base::Result<double> f = DecodeFloat(dc, vr, t);
  if (!f) return base::Unexpected(f.error());
  // This cast cannot round or leave the float range, because DecodeFloat returned a number that
  // had already been a float. DecodeFloat has also ruled out a null t, so reading its kind is fine
  // here.
  if (t->kind == Kind::kFloat32) return codec_support::Make<float>(static_cast<float>(*f));
  return codec_support::Make<double>(*f);
}

// Only settability is tested before the read; the target's kind is judged inside DecodeFloat.
// Storing goes directly through SetFloat, without the boxed value that FloatDecodeType would make.
base::Error FloatDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  if (!v.CanSet())
    return codec_support::DecoderError("FloatDecodeValue", {}, {Kind::kFloat32, Kind::kFloat64}, v);
  base::Result<double> r = DecodeFloat(dc, vr, v.type());
  if (!r) return r.error();
  v.SetFloat(*r);
  return nullptr;
}

// ---- JavaScript and symbols ----

base::Error JavaScriptEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const JavaScript* js = EncodeTarget<JavaScript>(v);
  if (js == nullptr) return RefuseEncode<JavaScript>("JavaScriptEncodeValue", v);
  return vw.WriteJavascript(js->code);
}

// JavaScript is the pattern for the types with a single accepted BSON type: DecodeExact does the
// checking and the nullish handling, and the lambda supplies only the read and the wrapping into
// the C++ type.
base::Result<reflect::Value> JavaScriptDecodeType(DecodeContext, ValueReader& vr,
                                                  const reflect::Type* t) {
  return DecodeExact<JavaScript>(vr, t, "JavaScriptDecodeValue", TypeJavaScript, "a JavaScript",
                                 [](ValueReader& r) -> base::Result<JavaScript> {
                                   auto code = r.ReadJavascript();
                                   if (!code) return base::Unexpected(code.error());
                                   return JavaScript{std::move(*code)};
                                 });
}

base::Error JavaScriptDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<JavaScript>(dc, vr, v, "JavaScriptDecodeValue", &JavaScriptDecodeType);
}

base::Error SymbolEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const Symbol* s = EncodeTarget<Symbol>(v);
  if (s == nullptr) return RefuseEncode<Symbol>("SymbolEncodeValue", v);
  return vw.WriteSymbol(s->symbol);
}

base::Result<reflect::Value> SymbolDecodeType(DecodeContext, ValueReader& vr,
                                              const reflect::Type* t) {
  // Symbols accept three BSON types, more than DecodeExact can express, so its steps are written
  // out here: exact type first, then one read by BSON type, then the nullish fallback, which
  // leaves `out` as constructed.
  const reflect::Type* served = reflect::TypeOf<Symbol>();
  if (t != served) {
    return base::Unexpected(
        codec_support::DecoderError("SymbolDecodeValue", {served}, {}, codec_support::ZeroOf(t)));
  }
  Symbol out;
  switch (vr.Type()) {
    case TypeSymbol: {
      auto r = vr.ReadSymbol();
      if (!r) return base::Unexpected(r.error());
      out.symbol = std::move(*r);
      break;
    }
    case TypeString: {
      auto r = vr.ReadString();
      if (!r) return base::Unexpected(r.error());
      out.symbol = std::move(*r);
      break;
    }
    case TypeBinary: {
      auto r = vr.ReadBinary();
      if (!r) return base::Unexpected(r.error());
      // Only the generic and the old binary subtypes are taken as text. The test runs after the
      // read, so on this error the binary value has already been consumed.
      if (r->Subtype != TypeBinaryGeneric && r->Subtype != TypeBinaryBinaryOld) {
        return base::Unexpected(
            base::Error(std::make_shared<DecodeBinaryError>(r->Subtype, "Symbol")));
      }
      // The bytes are taken as they are, without a UTF-8 check.
      out.symbol.assign(r->Data.begin(), r->Data.end());
      break;
    }
    default: {
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "a Symbol"));
    }
  }
  return codec_support::Make<Symbol>(std::move(out));
}

base::Error SymbolDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Symbol>(dc, vr, v, "SymbolDecodeValue", &SymbolDecodeType);
}

// ---- Binary data and vectors ----

base::Error BinaryEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const Binary* b = EncodeTarget<Binary>(v);
  if (b == nullptr) return RefuseEncode<Binary>("BinaryEncodeValue", v);
  // The subtype is written as stored, so a Binary of any subtype goes out with the one it carries.
  return vw.WriteBinaryWithSubtype(b->Data, b->Subtype);
}

base::Result<reflect::Value> BinaryDecodeType(DecodeContext, ValueReader& vr,
                                              const reflect::Type* t) {
  const reflect::Type* served = reflect::TypeOf<Binary>();
  if (t != served) {
    return base::Unexpected(
        codec_support::DecoderError("BinaryDecodeValue", {served}, {}, codec_support::ZeroOf(t)));
  }
  // The reading is shared with VectorDecodeType. Undefined and null give an empty Binary here
  // instead of an error.
  base::Result<Binary> b = BinaryDecode(vr);
  if (!b) return base::Unexpected(b.error());
  return codec_support::Make<Binary>(std::move(*b));
}

base::Error BinaryDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Binary>(dc, vr, v, "BinaryDecodeValue", &BinaryDecodeType);
}

base::Error VectorEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const Vector* vec = EncodeTarget<Vector>(v);
  if (vec == nullptr) return RefuseEncode<Vector>("VectorEncodeValue", v);
  // The conversion can fail, so it is finished before the writer is touched, and an error leaves
  // nothing written.
  base::Result<Binary> b = vec->Binary();  // the zero vector has no binary form
  if (!b) return b.error();
  return vw.WriteBinaryWithSubtype(b->Data, b->Subtype);
}

base::Result<reflect::Value> VectorDecodeType(DecodeContext, ValueReader& vr,
                                              const reflect::Type* t) {
  const reflect::Type* served = reflect::TypeOf<Vector>();
  if (t != served) {
    return base::Unexpected(
        codec_support::DecoderError("VectorDecodeValue", {served}, {}, codec_support::ZeroOf(t)));
  }
  base::Result<Binary> b = BinaryDecode(vr);
  if (!b) return base::Unexpected(b.error());
  // Undefined and null give subtype 0, which is "not a vector" as any other subtype but 9 is.
  base::Result<Vector> vec = NewVectorFromBinary(*b);
  if (!vec) return base::Unexpected(vec.error());
  return codec_support::Make<Vector>(std::move(*vec));
}

base::Error VectorDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Vector>(dc, vr, v, "VectorDecodeValue", &VectorDecodeType);
}

// ---- The value-less types ----

base::Error UndefinedEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  // The type carries no data, so the pointer from EncodeTarget serves only as the type check; the
  // same holds for Null, MinKey and MaxKey below.
  if (EncodeTarget<Undefined>(v) == nullptr) {
    return RefuseEncode<Undefined>("UndefinedEncodeValue", v);
  }
  return vw.WriteUndefined();
}

base::Result<reflect::Value> UndefinedDecodeType(DecodeContext, ValueReader& vr,
                                                 const reflect::Type* t) {
  return DecodeExact<Undefined>(vr, t, "UndefinedDecodeValue", TypeUndefined, "an Undefined",
                                &ReadEmpty<Undefined, &ValueReader::ReadUndefined>);
}

base::Error UndefinedDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Undefined>(dc, vr, v, "UndefinedDecodeValue", &UndefinedDecodeType);
}

base::Error NullEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  if (EncodeTarget<Null>(v) == nullptr) return RefuseEncode<Null>("NullEncodeValue", v);
  return vw.WriteNull();
}

base::Result<reflect::Value> NullDecodeType(DecodeContext, ValueReader& vr,
                                            const reflect::Type* t) {
  // TypeNull is consumed by ReadNull through ReadEmpty. An undefined value is taken by the nullish
  // path instead, and both give Null{}.
  return DecodeExact<Null>(vr, t, "NullDecodeValue", TypeNull, "a Null",
                           &ReadEmpty<Null, &ValueReader::ReadNull>);
}

base::Error NullDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Null>(dc, vr, v, "NullDecodeValue", &NullDecodeType);
}

base::Error MinKeyEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  if (EncodeTarget<MinKey>(v) == nullptr) return RefuseEncode<MinKey>("MinKeyEncodeValue", v);
  return vw.WriteMinKey();
}

base::Result<reflect::Value> MinKeyDecodeType(DecodeContext, ValueReader& vr,
                                              const reflect::Type* t) {
  // Besides a MinKey, undefined and null are accepted too and also give a MinKey, since T{} is the
  // only value such a type has. MaxKey behaves in the same way.
  return DecodeExact<MinKey>(vr, t, "MinKeyDecodeValue", TypeMinKey, "a MinKey",
                             &ReadEmpty<MinKey, &ValueReader::ReadMinKey>);
}

base::Error MinKeyDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<MinKey>(dc, vr, v, "MinKeyDecodeValue", &MinKeyDecodeType);
}

base::Error MaxKeyEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  if (EncodeTarget<MaxKey>(v) == nullptr) return RefuseEncode<MaxKey>("MaxKeyEncodeValue", v);
  return vw.WriteMaxKey();
}

base::Result<reflect::Value> MaxKeyDecodeType(DecodeContext, ValueReader& vr,
                                              const reflect::Type* t) {
  return DecodeExact<MaxKey>(vr, t, "MaxKeyDecodeValue", TypeMaxKey, "a MaxKey",
                             &ReadEmpty<MaxKey, &ValueReader::ReadMaxKey>);
}

base::Error MaxKeyDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<MaxKey>(dc, vr, v, "MaxKeyDecodeValue", &MaxKeyDecodeType);
}

// ---- ObjectIDs ----

base::Error ObjectIDEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const ObjectID* oid = EncodeTarget<ObjectID>(v);
  if (oid == nullptr) return RefuseEncode<ObjectID>("ObjectIDEncodeValue", v);
  return vw.WriteObjectID(*oid);
}

base::Result<reflect::Value> ObjectIDDecodeType(DecodeContext, ValueReader& vr,
                                                const reflect::Type* t) {
  // Written out instead of using DecodeExact because strings are accepted alongside real
  // ObjectIDs.
  const reflect::Type* served = reflect::TypeOf<ObjectID>();
  if (t != served) {
    return base::Unexpected(
        codec_support::DecoderError("ObjectIDDecodeValue", {served}, {}, codec_support::ZeroOf(t)));
  }
  ObjectID out;
  switch (vr.Type()) {
    case TypeObjectID: {
      auto r = vr.ReadObjectID();
      if (!r) return base::Unexpected(r.error());
      out = *r;
      break;
    }
    case TypeString: {
      auto s = vr.ReadString();
      if (!s) return base::Unexpected(s.error());
      // 24 hexadecimal digits first; otherwise any 12-byte text is the identifier's bytes.
      if (auto hex = ObjectIDFromHex(*s)) {
        out = *hex;
      } else if (s->size() == out.size()) {
        // The size test in the condition makes this copy fit exactly. The bytes are copied raw, so
        // the 12 characters "abcdefghijkl" become the identifier's 12 bytes, starting with 0x61.
        std::memcpy(out.data(), s->data(), out.size());
      } else {
        // A 24-character text with a non-hexadecimal digit ends up here too, and the message then
        // says "got 24", although it mentions only the 12-byte form.
        return base::Unexpected(base::New(
            fmt::format("an ObjectID string must be exactly 12 bytes long (got {})", s->size())));
      }
      break;
    }
    default: {
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "an ObjectID"));
    }
  }
  return codec_support::Make<ObjectID>(out);
}

base::Error ObjectIDDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<ObjectID>(dc, vr, v, "ObjectIDDecodeValue", &ObjectIDDecodeType);
}

// ---- Date-times, regular expressions, database pointers, timestamps, decimals ----

base::Error DateTimeEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const DateTime* dt = EncodeTarget<DateTime>(v);
  if (dt == nullptr) return RefuseEncode<DateTime>("DateTimeEncodeValue", v);
  // The stored count of milliseconds is passed on as it is; DateTimeDecodeType wraps the same
  // count again, so the pair needs no time-zone or unit conversion.
  return vw.WriteDateTime(dt->Millis());
}

base::Result<reflect::Value> DateTimeDecodeType(DecodeContext, ValueReader& vr,
                                                const reflect::Type* t) {
  return DecodeExact<DateTime>(vr, t, "DateTimeDecodeValue", TypeDateTime, "a DateTime",
                               [](ValueReader& r) -> base::Result<DateTime> {
                                 auto ms = r.ReadDateTime();
                                 if (!ms) return base::Unexpected(ms.error());
                                 return DateTime(*ms);
                               });
}

base::Error DateTimeDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<DateTime>(dc, vr, v, "DateTimeDecodeValue", &DateTimeDecodeType);
}

base::Error RegexEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const Regex* re = EncodeTarget<Regex>(v);
  if (re == nullptr) return RefuseEncode<Regex>("RegexEncodeValue", v);
  return vw.WriteRegex(re->Pattern, re->Options);
}

base::Result<reflect::Value> RegexDecodeType(DecodeContext, ValueReader& vr,
                                             const reflect::Type* t) {
  // ReadRegex already delivers a result of the C++ type, so the lambda only forwards it.
  // DBPointer, Timestamp and Decimal128 work the same way.
  return DecodeExact<Regex>(vr, t, "RegexDecodeValue", TypeRegex, "a Regex",
                            [](ValueReader& r) { return r.ReadRegex(); });
}

base::Error RegexDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Regex>(dc, vr, v, "RegexDecodeValue", &RegexDecodeType);
}

base::Error DBPointerEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const DBPointer* p = EncodeTarget<DBPointer>(v);
  if (p == nullptr) return RefuseEncode<DBPointer>("DBPointerEncodeValue", v);
  return vw.WriteDBPointer(p->DB, p->Pointer);
}

base::Result<reflect::Value> DBPointerDecodeType(DecodeContext, ValueReader& vr,
                                                 const reflect::Type* t) {
  return DecodeExact<DBPointer>(vr, t, "DBPointerDecodeValue", TypeDBPointer, "a DBPointer",
                                [](ValueReader& r) { return r.ReadDBPointer(); });
}

base::Error DBPointerDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<DBPointer>(dc, vr, v, "DBPointerDecodeValue", &DBPointerDecodeType);
}

base::Error TimestampEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const Timestamp* ts = EncodeTarget<Timestamp>(v);
  if (ts == nullptr) return RefuseEncode<Timestamp>("TimestampEncodeValue", v);
  // T goes before I, and swapping the two arguments would silently write a different timestamp.
  return vw.WriteTimestamp(ts->T, ts->I);
}

base::Result<reflect::Value> TimestampDecodeType(DecodeContext, ValueReader& vr,
                                                 const reflect::Type* t) {
  return DecodeExact<Timestamp>(vr, t, "TimestampDecodeValue", TypeTimestamp, "a Timestamp",
                                [](ValueReader& r) { return r.ReadTimestamp(); });
}

base::Error TimestampDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Timestamp>(dc, vr, v, "TimestampDecodeValue", &TimestampDecodeType);
}

base::Error Decimal128EncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const Decimal128* d = EncodeTarget<Decimal128>(v);
  if (d == nullptr) return RefuseEncode<Decimal128>("Decimal128EncodeValue", v);
  return vw.WriteDecimal128(*d);
}

base::Result<reflect::Value> Decimal128DecodeType(DecodeContext, ValueReader& vr,
                                                  const reflect::Type* t) {
  return DecodeExact<Decimal128>(vr, t, "Decimal128DecodeValue", TypeDecimal128, "a Decimal128",
                                 [](ValueReader& r) { return r.ReadDecimal128(); });
}

base::Error Decimal128DecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<Decimal128>(dc, vr, v, "Decimal128DecodeValue", &Decimal128DecodeType);
}

// ---- JSON number texts ----

base::Error JSONNumberEncodeValue(EncodeContext ec, ValueWriter& vw, const reflect::Value& v) {
  const JSONNumber* n = EncodeTarget<JSONNumber>(v);
  if (n == nullptr) return RefuseEncode<JSONNumber>("JSONNumberEncodeValue", v);
  // A decimal int64 goes through the integer encoder (int64, or int32 under min_size); any other
  // number text, an integer too large for int64 included, becomes a double.
  if (base::Result<int64_t> i = base::ParseInt(n->text, 10, 64)) {
    const int64_t value = *i;
    // The handle is made from an int64, so IntEncodeValue takes its int64 case and not the
    // machine-integer one: "42" is written as an int64, or as an int32 under min_size.
    return IntEncodeValue(ec, vw, reflect::Value::OfConst(value));
  }
  // Reached whenever the text is not a decimal int64, as with "1.5" or "9223372036854775808",
  // which is 2^63. Text that is no number at all returns the parser's error with nothing written.
  base::Result<double> f = base::ParseFloat(n->text, 64);
  if (!f) return f.error();
  return vw.WriteDouble(*f);
}

base::Result<reflect::Value> JSONNumberDecodeType(DecodeContext, ValueReader& vr,
                                                  const reflect::Type* t) {
  // Keeps the number as text, so its BSON type is not remembered. An int32 7 becomes "7" and a
  // double 3.0 becomes "3", and JSONNumberEncodeValue writes both back as an int64 unless min_size
  // applies.
  const reflect::Type* served = reflect::TypeOf<JSONNumber>();
  if (t != served) {
    return base::Unexpected(codec_support::DecoderError("JSONNumberDecodeValue", {served}, {},
                                                        codec_support::ZeroOf(t)));
  }
  JSONNumber out;
  switch (vr.Type()) {
    case TypeDouble: {
      auto r = vr.ReadDouble();
      if (!r) return base::Unexpected(r.error());
      // Plain decimal notation, shortest exact digits: 1e21 is a 1 and 21 zeros, -0.0 is "-0".
      out.text = base::FormatFloat(*r, 'f', -1, 64);
      break;
    }
    case TypeInt32: {
      auto r = vr.ReadInt32();
      if (!r) return base::Unexpected(r.error());
      out.text = base::FormatInt(*r);
      break;
    }
    case TypeInt64: {
      auto r = vr.ReadInt64();
      if (!r) return base::Unexpected(r.error());
      out.text = base::FormatInt(*r);
      break;
    }
    default: {
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      // The wording is built from the described type's name, so it follows any change to that
      // description.
      if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "a " + served->name));
    }
  }
  return codec_support::Make<JSONNumber>(std::move(out));
}

base::Error JSONNumberDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<JSONNumber>(dc, vr, v, "JSONNumberDecodeValue", &JSONNumberDecodeType);
}

// ---- Parsed URLs ----

base::Error URLEncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) {
  const base::URL* u = EncodeTarget<base::URL>(v);
  if (u == nullptr) return RefuseEncode<base::URL>("URLEncodeValue", v);
  // A URL is stored as an ordinary BSON string, in the form its String method gives; the decoder
  // below parses it back.
  return vw.WriteString(u->String());
}

base::Result<reflect::Value> URLDecodeType(DecodeContext, ValueReader& vr, const reflect::Type* t) {
  return DecodeExact<base::URL>(vr, t, "URLDecodeValue", TypeString,
                                "a " + reflect::TypeOf<base::URL>()->name,
                                [](ValueReader& r) -> base::Result<base::URL> {
                                  auto s = r.ReadString();
                                  if (!s) return base::Unexpected(s.error());
                                  // The string has been consumed by the time it is parsed. A parse
                                  // failure is returned unchanged as the decode error, and
                                  // URLDecodeValue then leaves its target alone.
                                  return base::URL::Parse(*s);
                                });
}

base::Error URLDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v) {
  return DecodeIntoExact<base::URL>(dc, vr, v, "URLDecodeValue", &URLDecodeType);
}

}  // namespace quarro::bson
