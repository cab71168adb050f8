/*
 * Converts strings, unsigned integers, points in time and byte lists between reflected C++ values
 * and BSON. Each encoder checks the value's kind or exact type, then makes a single write call.
 * Decoding goes the other way: DecodeType picks a read by the wire type or the target's kind and
 * returns a newly boxed value, while DecodeValue first requires a settable target and assigns it
 * only once decoding has succeeded, so a failed decode leaves the target as it was. Options come
 * from the per-call context, and in some encoders also from a codec member, either of which can
 * switch a behaviour on. A null base::Error means success throughout.
 */
#include "quarro-driver/bson/string_codecs.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "base/time.h"
#include "quarro-driver/bson/codec_support.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/scalar_codecs.h"

namespace quarro::bson {
namespace {

using reflect::Kind;

// Built on first use and then shared by reference. UintCodec puts this list in its encode and
// decode errors, so a kind added to either switch there belongs here too, or the messages will
// name the wrong set.
const std::vector<Kind>& UintKinds() {
  static const std::vector<Kind> kinds = {Kind::kUint8, Kind::kUint16, Kind::kUint32, Kind::kUint64,
                                          Kind::kUint};
  return kinds;
}

// Wraps the subtype and the target's name in a typed error, so a caller can inspect the subtype
// instead of parsing a message.
base::Error BinarySubtypeError(uint8_t subtype, std::string type_name) {
  return base::Error(std::make_shared<DecodeBinaryError>(subtype, std::move(type_name)));
}

// The two subtypes whose payload may become plain text or bytes. Text and byte-list decoding both
// ask here, so they accept the same binaries; any other subtype is an error rather than a silent
// loss of its meaning.
bool IsByteSubtype(uint8_t subtype) {
  return subtype == TypeBinaryGeneric || subtype == TypeBinaryBinaryOld;
}

}  // namespace

// ---- Texts ----

base::Error StringCodec::EncodeValue(EncodeContext, ValueWriter& vw,
                                     const reflect::Value& v) const {
  // The test is on the kind, not the exact type, so every type whose kind is kString is accepted.
  if (v.kind() != Kind::kString)
    return codec_support::EncoderError("StringEncodeValue", {}, {Kind::kString}, v);
  return vw.WriteString(v.String());
}

namespace {

// The text StringCodec::DecodeType boxes; DecodeValue moves it straight into the target.
base::Result<std::string> DecodeText(DecodeContext dc, ValueReader& vr, const reflect::Type* t) {
  // Runs before any read, so a wrong target type leaves the reader where it was. The null test has
  // to come first because the kind is read through t.
  if (t == nullptr || t->kind != Kind::kString) {
    return base::Unexpected(codec_support::DecoderError("StringDecodeValue", {}, {Kind::kString},
                                                        codec_support::ZeroOf(t)));
  }
  std::string out;
  switch (vr.Type()) {
    case TypeString: {
      auto r = vr.ReadString();
      if (!r) return base::Unexpected(r.error());
      out = std::move(*r);
      break;
    }
    case TypeSymbol: {
      auto r = vr.ReadSymbol();
      if (!r) return base::Unexpected(r.error());
      out = std::move(*r);
      break;
    }
    case TypeBinary: {
      auto r = vr.ReadBinary();
      if (!r) return base::Unexpected(r.error());
      // The subtype is known only after ReadBinary, so a refused binary has already been consumed
      // when the error is returned.
      if (!IsByteSubtype(r->Subtype)) {
        return base::Unexpected(BinarySubtypeError(r->Subtype, "string"));
      }
      out.assign(r->Data.begin(), r->Data.end());  // no UTF-8 check, as the bytes came
      break;
    }
    case TypeObjectID: {
      // Object IDs become text only when the context opts in. The check precedes the read, so a
      // refused ID is still unread.
      if (!dc.object_id_as_hex_string) {
        return base::Unexpected(
            base::New("decoding an object ID into a string is not supported by default (set "
                      "Decoder.ObjectIDAsHexString to enable decoding as a hexadecimal string)"));
      }
      auto r = vr.ReadObjectID();
      if (!r) return base::Unexpected(r.error());
      // The text is the hexadecimal form, two digits per byte: the 12 bytes of an ID give 24
      // characters.
      out = r->Hex();
      break;
    }
    default: {
      // Three outcomes: a failed read passes its error on, true leaves out as the empty string,
      // and false means the wire type is neither handled above nor null-like, so it is refused by
      // name.
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "a string type"));
    }
  }
  return out;
}

}  // namespace

// Boxes a std::string whatever string-kind type t names. DecodeValue avoids the box by taking the
// text from DecodeText itself.
base::Result<reflect::Value> StringCodec::DecodeType(DecodeContext dc, ValueReader& vr,
                                                     const reflect::Type* t) const {
  base::Result<std::string> text = DecodeText(dc, vr, t);
  if (!text) return base::Unexpected(text.error());
  return codec_support::Make<std::string>(*std::move(text));
}

base::Error StringCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                     const reflect::Value& v) const {
  // Checked before reading, so an unsettable or non-string target costs no input. DecodeText
  // repeats the kind test for callers that arrive through DecodeType.
  if (!v.CanSet() || v.kind() != Kind::kString) {
    return codec_support::DecoderError("StringDecodeValue", {}, {Kind::kString}, v);
  }
  base::Result<std::string> r = DecodeText(dc, vr, v.type());
  if (!r) return r.error();
  v.SetString(*std::move(r));
  return nullptr;
}

// ---- Unsigned integers ----

base::Error UintCodec::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                   const reflect::Value& v) const {
  switch (v.kind()) {
    case Kind::kUint8:
    case Kind::kUint16:
      // Widening is lossless here: the largest uint16, 65535, is far below INT32_MAX, so these two
      // kinds need neither a range check nor the size options.
      return vw.WriteInt32(static_cast<int32_t>(v.Uint()));
    case Kind::kUint:
    case Kind::kUint32:
    case Kind::kUint64: {
      const uint64_t u = v.Uint();
      // The context's min_size shrinks all three kinds, while the codec's own flag spares kUint64.
      // With only the codec flag set, 5 held as kUint32 is written as int32, but 5 held as kUint64
      // is written as int64.
      const bool min_size = ec.min_size || (encode_to_min_size_ && v.kind() != Kind::kUint64);
      if (min_size && u <= static_cast<uint64_t>(INT32_MAX)) {
        return vw.WriteInt32(static_cast<int32_t>(u));
      }
      // Reached without min_size or when the value is too big for int32: 3000000000 is written as
      // int64 even with min_size on. BSON's int64 is signed, so 9223372036854775808 (2^63) and
      // above end in the overflow error below instead of wrapping to a negative number.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return vw.WriteInt64(static_cast<int64_t>(u));
      return base::New(fmt::format("{} overflows int64", u));
    }
    default:
      return codec_support::EncoderError("UintEncodeValue", {}, UintKinds(), v);
  }
}

base::Result<reflect::Value> UintCodec::DecodeType(DecodeContext dc, ValueReader& vr,
                                                   const reflect::Type* t) const {
  base::Result<int64_t> read = codec_support::ReadIntegerValue(dc, vr);
  if (!read) return base::Unexpected(read.error());
  const int64_t i = *read;

  // The value has been consumed; only now is the target's kind checked.
  const auto fit = [i](int64_t max, std::string_view kind) -> base::Error {
    // Negative input is reported as an overflow too: for uint8, 255 passes, while 256 and -1 both
    // fail. Each case must call this before its static_cast, which would otherwise wrap -1 to 255.
    if (i < 0 || i > max) return base::New(fmt::format("{} overflows {}", i, kind));
    return nullptr;
  };
  // A null t maps to kInvalid and so falls to the default error instead of being dereferenced.
  switch (t == nullptr ? Kind::kInvalid : t->kind) {
    case Kind::kUint8:
      if (base::Error err = fit(UINT8_MAX, "uint8")) return base::Unexpected(err);
      return codec_support::Make<uint8_t>(static_cast<uint8_t>(i));
    case Kind::kUint16:
      if (base::Error err = fit(UINT16_MAX, "uint16")) return base::Unexpected(err);
      return codec_support::Make<uint16_t>(static_cast<uint16_t>(i));
    case Kind::kUint32:
      if (base::Error err = fit(UINT32_MAX, "uint32")) return base::Unexpected(err);
      return codec_support::Make<uint32_t>(static_cast<uint32_t>(i));
    case Kind::kUint64:
      // The value arrives as int64, so INT64_MAX is the highest it can be and only the negative
      // half of the check can fail. The same holds for kUint below.
      if (base::Error err = fit(INT64_MAX, "uint64")) return base::Unexpected(err);
      return codec_support::Make<uint64_t>(static_cast<uint64_t>(i));
    case Kind::kUint:
      if (base::Error err = fit(INT64_MAX, "uint")) return base::Unexpected(err);
      return codec_support::Make<reflect::Uint>(static_cast<reflect::Uint>(i));
    default:
      return base::Unexpected(codec_support::DecoderError("UintDecodeValue", {}, UintKinds(),
                                                          codec_support::ZeroOf(t)));
  }
}

base::Error UintCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                   const reflect::Value& v) const {
  // Only settability is tested before the read; the kind is left to DecodeType, which reports a
  // mismatch after consuming the value.
  if (!v.CanSet()) return codec_support::DecoderError("UintDecodeValue", {}, UintKinds(), v);
  base::Result<reflect::Value> r = DecodeType(dc, vr, v.type());
  if (!r) return r.error();
  // DecodeType has range-checked the number against v's own type, so one setter serves every width
  // without truncation.
  v.SetUint(r->Uint());
  return nullptr;
}

// ---- Points in time ----

base::Error TimeCodec::EncodeValue(EncodeContext, ValueWriter& vw, const reflect::Value& v) const {
  const base::Time* t = v.As<base::Time>();
  if (t == nullptr) {
    return codec_support::EncoderError("TimeEncodeValue", {reflect::TypeOf<base::Time>()}, {}, v);
  }
  // Whole seconds times 1000 plus the (never negative) nanoseconds floored to milliseconds, so
  // half a millisecond before the epoch is -1. Instants beyond the int64 millisecond range (far
  // past the years BSON dates are used for) are refused rather than wrapped.
  int64_t millis = 0;
  // Both builtins return true on overflow, and the addition runs only if the multiplication
  // fitted. For 1.5 seconds before the epoch, Unix() is -2 and Nanosecond() is 500000000, giving
  // -2000 + 500 = -1500. Digits below a millisecond are dropped, so such times do not survive a
  // round trip exactly.
  if (__builtin_mul_overflow(t->Unix(), int64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, int64_t{t->Nanosecond() / 1'000'000}, &millis)) {
    return base::New(
        fmt::format("{} cannot be written as a UTC datetime: its millisecond count "
                    "overflows int64",
                    t->String()));
  }
  return vw.WriteDateTime(millis);
}

base::Result<reflect::Value> TimeCodec::DecodeType(DecodeContext, ValueReader& vr,
                                                   const reflect::Type* t) const {
  const reflect::Type* served = reflect::TypeOf<base::Time>();
  // Compares descriptor pointers, so only base::Time itself is served; a null t fails here as
  // well, before anything is read.
  if (t != served) {
    return base::Unexpected(
        codec_support::DecoderError("TimeDecodeValue", {served}, {}, codec_support::ZeroOf(t)));
  }
  base::Time out;
  switch (vr.Type()) {
    case TypeDateTime: {
      auto r = vr.ReadDateTime();
      if (!r) return base::Unexpected(r.error());
      out = base::Time::UnixMilli(*r);  // floored split: -1 is 23:59:59.999 the day before
      break;
    }
    case TypeInt64: {
      auto r = vr.ReadInt64();
      if (!r) return base::Unexpected(r.error());
      // A plain int64 is taken as milliseconds since the epoch, the same unit as a datetime,
      // whereas the timestamp case below counts whole seconds.
      out = base::Time::UnixMilli(*r);
      break;
    }
    case TypeTimestamp: {
      auto r = vr.ReadTimestamp();
      if (!r) return base::Unexpected(r.error());
      out = base::Time::Unix(r->T, 0);  // the increment does not measure time
      break;
    }
    case TypeString: {
      auto r = vr.ReadString();
      if (!r) return base::Unexpected(r.error());
      // The text must be in RFC 3339 form; anything the parser rejects fails the decode with the
      // parser's own error.
      auto parsed = base::Time::ParseRFC3339(*r);
      if (!parsed) return base::Unexpected(parsed.error());
      out = *parsed;
      break;
    }
    default: {
      // A null-like value leaves out default-constructed; every other remaining type is refused.
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "a " + served->name));
    }
  }
  // The context's use_local_time_zone and use_local_time_zone_ ask for a local reading, but
  // base::Time has no zones: the instant is the same in any of them, and it stays in UTC.
  return codec_support::Make<base::Time>(out);
}

base::Error TimeCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                   const reflect::Value& v) const {
  const reflect::Type* served = reflect::TypeOf<base::Time>();
  if (!v.CanSet() || v.type() != served)
    return codec_support::DecoderError("TimeDecodeValue", {served}, {}, v);
  // The type was matched above, so served can stand in for v.type(), and the boxed result has
  // exactly the type Set needs.
  base::Result<reflect::Value> r = DecodeType(dc, vr, served);
  if (!r) return r.error();
  v.Set(*r);
  return nullptr;
}

// ---- The byte list ----

base::Error ByteSliceCodec::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const {
  const auto* bytes = v.As<std::vector<uint8_t>>();
  if (bytes == nullptr) {
    return codec_support::EncoderError("ByteSliceEncodeValue",
                                       {reflect::TypeOf<std::vector<uint8_t>>()}, {}, v);
  }
  // A nil list becomes BSON null unless the context or the codec asks for an empty binary. A list
  // that is empty but not nil is written as a binary either way, so the two stay distinct by
  // default.
  if (v.IsNil() && !(ec.nil_byte_slice_as_empty || encode_nil_as_empty_)) return vw.WriteNull();
  return vw.WriteBinary(*bytes);
}

base::Result<reflect::Value> ByteSliceCodec::DecodeType(DecodeContext, ValueReader& vr,
                                                        const reflect::Type* t) const {
  const reflect::Type* served = reflect::TypeOf<std::vector<uint8_t>>();
  if (t != served) {
    return base::Unexpected(codec_support::DecoderError("ByteSliceDecodeValue", {served}, {},
                                                        codec_support::ZeroOf(t)));
  }
  std::vector<uint8_t> out;
  switch (vr.Type()) {
    case TypeBinary: {
      auto r = vr.ReadBinary();
      if (!r) return base::Unexpected(r.error());
      if (!IsByteSubtype(r->Subtype)) {
        return base::Unexpected(BinarySubtypeError(r->Subtype, served->name));
      }
      // Takes over the buffer the reader returned, so a large payload is not copied again.
      out = std::move(r->Data);
      break;
    }
    case TypeString: {
      auto r = vr.ReadString();
      if (!r) return base::Unexpected(r.error());
      // The characters are taken as raw bytes, with no base64 or hex decoding: "ab" becomes 0x61
      // 0x62. Symbols are treated the same way.
      out.assign(r->begin(), r->end());
      break;
    }
    case TypeSymbol: {
      auto r = vr.ReadSymbol();
      if (!r) return base::Unexpected(r.error());
      out.assign(r->begin(), r->end());
      break;
    }
    default: {
      // Null-like input yields an empty list rather than an error.
      base::Result<bool> nullish = codec_support::ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      if (!*nullish) return base::Unexpected(codec_support::Refuse(vr.Type(), "a " + served->name));
    }
  }
  return codec_support::Make<std::vector<uint8_t>>(std::move(out));
}

base::Error ByteSliceCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const {
  const reflect::Type* served = reflect::TypeOf<std::vector<uint8_t>>();
  if (!v.CanSet() || v.type() != served) {
    return codec_support::DecoderError("ByteSliceDecodeValue", {served}, {}, v);
  }
  // The result is a local box that nobody else uses, so its buffer can be moved into the target.
  // The exact type check above is what allows the target to be dereferenced as a byte vector.
  base::Result<reflect::Value> r = DecodeType(dc, vr, served);
  if (!r) return r.error();
  *v.As<std::vector<uint8_t>>() = std::move(*r->As<std::vector<uint8_t>>());
  return nullptr;
}

}  // namespace quarro::bson
