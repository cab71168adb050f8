// The default registrations of the scalar codecs: booleans, signed and unsigned integers, floats
// and texts by kind; the library's value types, the byte list, points in time, JSON number texts
// and URLs by exact type.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/reflect/describe.h"
#include "base/time.h"
#include "base/url/url.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/scalar_codecs.h"
#include "quarro-driver/bson/string_codecs.h"
#include "quarro-driver/bson/vector.h"

namespace quarro::bson {
namespace {

// Binds one program type in both directions. Giving DecoderOf a value function and a type function
// yields a DecodeAdapter, so DecodeTypeOrValueWithInfo finds its TypeDecoder side and lets
// dec_type build the result instead of decoding into a zero value. T appears in no parameter, so
// the caller has to spell it out.
template <class T>
void Exact(Registry& r, EncodeFn enc, DecodeFn dec, DecodeTypeFn dec_type) {
  r.RegisterTypeEncoder(reflect::TypeOf<T>(), EncoderOf(enc));
  r.RegisterTypeDecoder(reflect::TypeOf<T>(), DecoderOf(dec, dec_type));
}

}  // namespace

// Run this before r serves lookups. The order of exact and kind registrations in here is free,
// since a lookup consults exact types first, but a type looked up earlier has its codec memoised
// and a later kind registration does not reach it.
void RegisterScalarCodecs(Registry& r) {
  using reflect::Kind;

  // Exact types. Encoding and decoding never share an instance.
  r.RegisterTypeEncoder(reflect::TypeOf<std::vector<uint8_t>>(),
                        std::make_shared<ByteSliceCodec>());
  r.RegisterTypeDecoder(reflect::TypeOf<std::vector<uint8_t>>(),
                        std::make_shared<ByteSliceCodec>());
  r.RegisterTypeEncoder(reflect::TypeOf<base::Time>(), std::make_shared<TimeCodec>());
  r.RegisterTypeDecoder(reflect::TypeOf<base::Time>(), std::make_shared<TimeCodec>());
  // An exact entry also comes ahead of the value hooks, so a type listed here is handled by these
  // functions even if it implements a hook.
  Exact<ObjectID>(r, &ObjectIDEncodeValue, &ObjectIDDecodeValue, &ObjectIDDecodeType);
  Exact<Decimal128>(r, &Decimal128EncodeValue, &Decimal128DecodeValue, &Decimal128DecodeType);
  Exact<JSONNumber>(r, &JSONNumberEncodeValue, &JSONNumberDecodeValue, &JSONNumberDecodeType);
  Exact<base::URL>(r, &URLEncodeValue, &URLDecodeValue, &URLDecodeType);
  Exact<JavaScript>(r, &JavaScriptEncodeValue, &JavaScriptDecodeValue, &JavaScriptDecodeType);
  Exact<Symbol>(r, &SymbolEncodeValue, &SymbolDecodeValue, &SymbolDecodeType);
  Exact<Binary>(r, &BinaryEncodeValue, &BinaryDecodeValue, &BinaryDecodeType);
  Exact<Vector>(r, &VectorEncodeValue, &VectorDecodeValue, &VectorDecodeType);
  Exact<Undefined>(r, &UndefinedEncodeValue, &UndefinedDecodeValue, &UndefinedDecodeType);
  Exact<DateTime>(r, &DateTimeEncodeValue, &DateTimeDecodeValue, &DateTimeDecodeType);
  Exact<Null>(r, &NullEncodeValue, &NullDecodeValue, &NullDecodeType);
  Exact<Regex>(r, &RegexEncodeValue, &RegexDecodeValue, &RegexDecodeType);
  Exact<DBPointer>(r, &DBPointerEncodeValue, &DBPointerDecodeValue, &DBPointerDecodeType);
  Exact<Timestamp>(r, &TimestampEncodeValue, &TimestampDecodeValue, &TimestampDecodeType);
  Exact<MinKey>(r, &MinKeyEncodeValue, &MinKeyDecodeValue, &MinKeyDecodeType);
  Exact<MaxKey>(r, &MaxKeyEncodeValue, &MaxKeyDecodeValue, &MaxKeyDecodeType);

  // Kinds.
  r.RegisterKindEncoder(Kind::kBool, EncoderOf(&BooleanEncodeValue));
  r.RegisterKindDecoder(Kind::kBool, DecoderOf(&BooleanDecodeValue, &BooleanDecodeType));
  // A function codec holds nothing but its function pointers, so one instance can fill the five
  // signed slots, which then share ownership of it.
  EncoderPtr int_enc = EncoderOf(&IntEncodeValue);
  DecoderPtr int_dec = DecoderOf(&IntDecodeValue, &IntDecodeType);
  for (Kind k : {Kind::kInt, Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64}) {
    r.RegisterKindEncoder(k, int_enc);
    r.RegisterKindDecoder(k, int_dec);
  }
  // One unsigned codec per direction serves all five unsigned kinds; uintptr has none.
  auto uint_enc = std::make_shared<UintCodec>();
  auto uint_dec = std::make_shared<UintCodec>();
  for (Kind k : {Kind::kUint, Kind::kUint8, Kind::kUint16, Kind::kUint32, Kind::kUint64}) {
    r.RegisterKindEncoder(k, uint_enc);
    r.RegisterKindDecoder(k, uint_dec);
  }
  // The functions receive no kind argument, so any difference between the two widths has to come
  // from the value or type handed to them.
  EncoderPtr float_enc = EncoderOf(&FloatEncodeValue);
  DecoderPtr float_dec = DecoderOf(&FloatDecodeValue, &FloatDecodeType);
  r.RegisterKindEncoder(Kind::kFloat32, float_enc);
  r.RegisterKindEncoder(Kind::kFloat64, float_enc);
  r.RegisterKindDecoder(Kind::kFloat32, float_dec);
  r.RegisterKindDecoder(Kind::kFloat64, float_dec);
  // Reached by string-kind types that have no exact entry and no matching hook. The first lookup
  // of such a type stores this instance under the type, so later lookups skip the slot.
  r.RegisterKindEncoder(Kind::kString, std::make_shared<StringCodec>());
  r.RegisterKindDecoder(Kind::kString, std::make_shared<StringCodec>());
}

}  // namespace quarro::bson
