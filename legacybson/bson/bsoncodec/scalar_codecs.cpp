/*
 * Converts strings, time instants and unsigned integers to and from BSON values. For each codec,
 * EncodeValue checks the Go-style value it is given and makes one write. DecodeValue checks that
 * the target can be set, lets decodeType read the BSON value into a fresh plain value, and stores
 * that in the target after success, so a failed read or conversion leaves the target as it was.
 * decodeType picks the read call from the reader's current type, and null and undefined are
 * consumed and give the zero value. The codecs change none of their own state, so the shared
 * default instances need no locking.
 */
#include "legacybson/bson/bsoncodec/scalar_codecs.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "base/time.h"
#include "legacybson/bson/bsoncodec/codec_internal.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/types.h"

namespace legacybson::bsoncodec {
namespace {

using reflect::Kind;

// The order here is the order in which the kinds appear in error texts. The vector is made on
// first use and deliberately not destroyed, so it stays usable during program shutdown.
const std::vector<Kind>& UintKinds() {
  static const auto* const k =
      new std::vector<Kind>{Kind::kUint8, Kind::kUint16, Kind::kUint32, Kind::kUint64, Kind::kUint};
  return *k;
}

}  // namespace

// Made on first use, which the language makes thread-safe, and held through a pointer that is not
// freed, so the returned reference stays valid even while static objects are being destroyed. The
// other two defaults work the same way.
const std::shared_ptr<const StringCodec>& defaultStringCodec() {
  static const auto* const c =
      new std::shared_ptr<const StringCodec>(std::make_shared<StringCodec>());
  return *c;
}
const std::shared_ptr<const TimeCodec>& defaultTimeCodec() {
  static const auto* const c = new std::shared_ptr<const TimeCodec>(std::make_shared<TimeCodec>());
  return *c;
}
const std::shared_ptr<const UIntCodec>& defaultUIntCodec() {
  static const auto* const c = new std::shared_ptr<const UIntCodec>(std::make_shared<UIntCodec>());
  return *c;
}

// StringCodec.

base::Error StringCodec::EncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                     const reflect::Value& val) const {
  if (val.kind() != Kind::kString) {
    return MakeArgError<ValueEncoderError>("StringEncodeValue", {}, {Kind::kString}, val);
  }
  return vw.WriteString(val.String());
}

base::Result<reflect::Value> StringCodec::decodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                     const reflect::Type* t) const {
  // The check is on the kind, so a named string type is accepted too; the result is nevertheless
  // of the plain string type.
  if (t == nullptr || t->kind != Kind::kString) {
    return base::Unexpected(MakeArgError<ValueDecoderError>(
        "StringDecodeValue", {}, {Kind::kString}, reflect::Value::Zero(t)));
  }
  std::string out;
  const bsontype::Type bt = vr.Type();
  if (bt == bsontype::String || bt == bsontype::Symbol) {
    // The read call must match the reader's current type, hence the choice repeated inside the
    // branch that strings and symbols share.
    auto s = bt == bsontype::String ? vr.ReadString() : vr.ReadSymbol();
    if (!s) return std::unexpected(s.error());
    out = *std::move(s);
  } else if (bt == bsontype::ObjectID) {
    auto oid = vr.ReadObjectID();
    if (!oid) return std::unexpected(oid.error());
    // The same ID gives 24 characters as hex or 12 as raw bytes, and the raw form need not be
    // printable text.
    out = DecodeObjectIDAsHex ? oid->Hex() : std::string(oid->begin(), oid->end());
  } else if (bt == bsontype::Binary) {
    auto b = vr.ReadBinary();
    if (!b) return std::unexpected(b.error());
    // Subtypes 0x00 and 0x02 hold plain bytes and are copied unchanged, without a UTF-8 check
    // here; subtype 4, for instance, is refused with an error naming it.
    if (b->subtype != bsontype::BinaryGeneric && b->subtype != bsontype::BinaryBinaryOld) {
      return base::Unexpected(
          base::Error(std::make_shared<decodeBinaryError>(b->subtype, "string")));
    }
    out.assign(b->data.begin(), b->data.end());
  } else if (bt == bsontype::Null || bt == bsontype::Undefined) {
    // The null still has to be read so that the reader moves past it; out stays empty, so the
    // target becomes an empty string.
    if (base::Error err = bt == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined()) {
      return base::Unexpected(err);
    }
  } else {
    return base::Unexpected(
        base::Errorf("cannot decode %v into a string type", internal_codec::TypeText(bt)));
  }
  reflect::Value v = reflect::Value::New(tString());
  v.SetString(std::move(out));
  return v;
}

base::Error StringCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                     const reflect::Value& val) const {
  if (!val.CanSet() || val.kind() != Kind::kString) {
    return MakeArgError<ValueDecoderError>("StringDecodeValue", {}, {Kind::kString}, val);
  }
  auto v = decodeType(dc, vr, val.type());
  if (!v) return v.error();
  // Stores the text and not the Value, because val may be of a named string type while v is of the
  // plain one.
  val.SetString(v->String());
  return nullptr;
}

// TimeCodec.

base::Error TimeCodec::EncodeValue(EncodeContext, bsonrw::ValueWriter& vw,
                                   const reflect::Value& val) const {
  const auto* t = val.As<base::Time>();
  if (t == nullptr) return MakeArgError<ValueEncoderError>("TimeEncodeValue", {tTime()}, {}, val);
  // Whole seconds times 1000 plus the milliseconds of the fraction; an instant so far from the
  // epoch that this overflows is refused rather than wrapped.
  int64_t ms = 0;
  // The fraction counts forward from the second, which gives rounding toward negative infinity: -1
  // s plus 999'500'000 ns is -1000 + 999 = -1 ms. The addition is checked too, since the product
  // alone may fit just below the limit.
  if (__builtin_mul_overflow(t->Unix(), int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, int64_t{t->Nanosecond() / 1'000'000}, &ms)) {
    return base::Errorf(
        "%v cannot be written as a BSON datetime: its milliseconds since the "
        "epoch overflow int64",
        *t);
  }
  return vw.WriteDateTime(ms);
}

base::Result<reflect::Value> TimeCodec::decodeType(DecodeContext, bsonrw::ValueReader& vr,
                                                   const reflect::Type* t) const {
  // Requires exactly base::Time, unlike the string codec's check by kind; a null type is refused
  // here as well.
  if (t != tTime()) {
    return base::Unexpected(
        MakeArgError<ValueDecoderError>("TimeDecodeValue", {tTime()}, {}, reflect::Value::Zero(t)));
  }
  base::Time out;
  const bsontype::Type bt = vr.Type();
  // A plain int64 is taken as milliseconds since the epoch, just like a datetime.
  if (bt == bsontype::DateTime || bt == bsontype::Int64) {
    auto ms = bt == bsontype::DateTime ? vr.ReadDateTime() : vr.ReadInt64();
    if (!ms) return std::unexpected(ms.error());
    out = base::Time::UnixMilli(*ms);
  } else if (bt == bsontype::Timestamp) {
    auto ts = vr.ReadTimestamp();
    if (!ts) return std::unexpected(ts.error());
    // Used as whole seconds with no fraction; the timestamp's other half, the increment, is
    // dropped.
    out = base::Time::Unix(ts->t, 0);
  } else if (bt == bsontype::String) {
    auto s = vr.ReadString();
    if (!s) return std::unexpected(s.error());
    auto parsed = base::Time::ParseRFC3339(*s);
    if (!parsed) return std::unexpected(parsed.error());
    out = *parsed;
  } else if (bt == bsontype::Null || bt == bsontype::Undefined) {
    // Consumes the value and leaves out as a default-constructed time.
    if (base::Error err = bt == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined()) {
      return base::Unexpected(err);
    }
  } else {
    return base::Unexpected(
        base::Errorf("cannot decode %v into a %s", internal_codec::TypeText(bt), tTime()->name));
  }
  reflect::Value v = reflect::Value::New(t);
  *v.As<base::Time>() = out;
  return v;
}

base::Error TimeCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                   const reflect::Value& val) const {
  if (!val.CanSet() || val.type() != tTime()) {
    return MakeArgError<ValueDecoderError>("TimeDecodeValue", {tTime()}, {}, val);
  }
  auto v = decodeType(dc, vr, tTime());
  if (!v) return v.error();
  // The whole value can be set directly, because the check above made sure that both sides have
  // the same type.
  val.Set(*v);
  return nullptr;
}

// UIntCodec.

base::Error UIntCodec::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                   const reflect::Value& val) const {
  switch (val.kind()) {
    case Kind::kUint8:
    case Kind::kUint16:
      // At most 65535, so the cast cannot lose anything and no minimum-size rule is needed.
      return vw.WriteInt32(static_cast<int32_t>(val.Uint()));
    case Kind::kUint:
    case Kind::kUint32:
    case Kind::kUint64: {
      const uint64_t u = val.Uint();
      // The context's flag covers uint64 as well, while the codec's own option leaves it as int64.
      // With either in force for a uint32, 5 becomes an int32 but 2147483648 stays an int64.
      const bool min_size = ec.MinSize || (EncodeToMinSize && val.kind() != Kind::kUint64);
      if (min_size && u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return vw.WriteInt32(static_cast<int32_t>(u));
      }
      // BSON has no unsigned 64-bit integer, so 9223372036854775808 and above are refused rather
      // than written as negative numbers.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Errorf("%d overflows int64", u);
      }
      return vw.WriteInt64(static_cast<int64_t>(u));
    }
    default:
      return MakeArgError<ValueEncoderError>("UintEncodeValue", {}, UintKinds(), val);
  }
}

// Works in two steps: whatever number arrives is first brought to an int64, then checked against
// the width of the requested kind. An unsupported target kind is noticed in the second step, after
// the value has been read.
base::Result<reflect::Value> UIntCodec::decodeType(DecodeContext dc, bsonrw::ValueReader& vr,
                                                   const reflect::Type* t) const {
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
    auto f = vr.ReadDouble();
    if (!f) return std::unexpected(f.error());
    // NaN differs from itself, so without Truncate it is refused here. Infinities and large whole
    // numbers such as 1e19 equal their floor and go on to the range checks.
    if (!dc.Truncate && std::floor(*f) != *f) return base::Unexpected(errCannotTruncate);
    // The constant is 2^63, which a double holds exactly while the largest int64 does not, hence
    // >=. This must come before the cast, which is undefined for values out of range.
    if (*f >= 9223372036854775808.0)
      return base::Unexpected(base::Errorf("%g overflows int64", *f));
    // Below the range, -Inf and NaN give the lowest int64, which the width check then refuses.
    i = (std::isnan(*f) || *f < -9223372036854775808.0) ? std::numeric_limits<int64_t>::min()
                                                        : static_cast<int64_t>(*f);
  } else if (bt == bsontype::Boolean) {
    auto b = vr.ReadBoolean();
    if (!b) return std::unexpected(b.error());
    i = *b ? 1 : 0;
  } else if (bt == bsontype::Null || bt == bsontype::Undefined) {
    // Leaves i at 0, which fits every unsigned width.
    if (base::Error err = bt == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined()) {
      return base::Unexpected(err);
    }
  } else {
    return base::Unexpected(
        base::Errorf("cannot decode %v into an integer type", internal_codec::TypeText(bt)));
  }

  // A missing type becomes kInvalid and so ends in the default case's error.
  const Kind k = t == nullptr ? Kind::kInvalid : t->kind;
  auto out = [i](const reflect::Type* plain) {
    reflect::Value v = reflect::Value::New(plain);
    // The callers below have already refused negative numbers, so the cast keeps the value.
    v.SetUint(static_cast<uint64_t>(i));
    return v;
  };
  auto overflow = [i](const char* name) {
    return base::Unexpected(base::Errorf("%d overflows %s", i, name));
  };
  switch (k) {
    case Kind::kUint8:
      if (i < 0 || i > 255) return overflow("uint8");
      return out(reflect::TypeOf<uint8_t>());
    case Kind::kUint16:
      if (i < 0 || i > 65535) return overflow("uint16");
      return out(reflect::TypeOf<uint16_t>());
    case Kind::kUint32:
      if (i < 0 || i > 4294967295) return overflow("uint32");
      return out(reflect::TypeOf<uint32_t>());
    case Kind::kUint64:
      // A sign check is enough for the 64-bit kinds: i is an int64, so its largest value fits.
      if (i < 0) return overflow("uint64");
      return out(reflect::TypeOf<uint64_t>());
    case Kind::kUint:
      if (i < 0) return overflow("uint");
      return out(reflect::TypeOf<reflect::Uint>());
    default:
      return base::Unexpected(MakeArgError<ValueDecoderError>("UintDecodeValue", {}, UintKinds(),
                                                              reflect::Value::Zero(t)));
  }
}

base::Error UIntCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                   const reflect::Value& val) const {
  // Checks only settability; decodeType refuses the wrong kinds.
  if (!val.CanSet()) {
    return MakeArgError<ValueDecoderError>("UintDecodeValue", {}, UintKinds(), val);
  }
  auto v = decodeType(dc, vr, val.type());
  if (!v) return v.error();
  // SetUint also works for named unsigned types, and the width was already checked against val's
  // own kind.
  val.SetUint(v->Uint());
  return nullptr;
}

}  // namespace legacybson::bsoncodec
