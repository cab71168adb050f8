/*
 * Converts one parsed Extended JSON value at a time into a BSON component, refusing a wrong type,
 * key or range with an error. Wrappers that hold an object go through WrapperObject, which yields
 * the pairs, and then WalkPairs, which enforces the key set and hands each value to a lambda that
 * checks it and fills a local result. Wrappers that hold text or a number test the type code and
 * the held alternative together before reading, and signed integers in text share
 * ParseDecimalInt64. That local result is returned only after the whole walk succeeded, so a
 * caller gets either a complete component or an error. No mutable state is shared between calls.
 */
#include "quarro-driver/bson/extjson_wrappers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/strconv.h"
#include "base/time.h"
#include "quarro-driver/bson/element_internal.h"

namespace quarro::bson {
namespace {

// `what` carries the wrapper and, for object wrappers, the field too: "$binary base64" with an
// int32 gives "$binary base64 value should be string, but instead is 32-bit integer".
base::Error ShouldBeString(std::string_view what, Type t) {
  return base::New(fmt::format("{} value should be string, but instead is {}", what,
                               internal_element::TypeName(t)));
}

// The pairs of a wrapper's object value, or the "should be object" failure naming the wrapper.
// The pointer lives as long as v.
base::Result<const ExtJSONObject*> WrapperObject(const ExtJSONValue& v, std::string_view wrapper) {
  // The type code and the held alternative must both say object. A value that carries the object
  // code but holds something else ends in the same error instead of a null dereference.
  const ExtJSONObject* obj = v.t == TypeEmbeddedDocument ? v.ObjectOrNull() : nullptr;
  if (obj == nullptr) {
    return base::Unexpected(base::New(fmt::format("{} value should be object, but instead is {}",
                                                  wrapper, internal_element::TypeName(v.t))));
  }
  return obj;
}

// Visits the pairs of a wrapper object in input order, with every key one of `expected` and none
// twice; convert(i, value) checks and keeps the value of expected[i]. The first failure ends the
// walk. Afterwards every expected key must have been seen, the first of them checked first.
template <size_t N, class Convert>
base::Error WalkPairs(const ExtJSONObject& obj, std::string_view wrapper,
                      const std::array<std::string_view, N>& expected, Convert&& convert) {
  // Runs parallel to `expected`: seen[i] belongs to expected[i], whatever position that key has in
  // the input.
  std::array<bool, N> seen{};
  // Keys and values come in pairs; a shorter values list is never filled by the parser, but a
  // hand-built object must not read past it.
  const size_t pairs = std::min(obj.keys.size(), obj.values.size());
  for (size_t p = 0; p < pairs; ++p) {
    const std::string& key = obj.keys[p];
    // A linear search is enough for the one or two keys a wrapper has. The comparison is exact, so
    // "T" does not match "t", and i == N means that no key matched.
    size_t i = 0;
    while (i < N && expected[i] != key) ++i;
    if (i == N) {
      return base::New(fmt::format("invalid key in {} object: {}", wrapper, key));
    }
    // Checked before convert runs, so a repeated key can never overwrite the value kept from its
    // first occurrence, even when both values are equal.
    if (seen[i]) return base::New(fmt::format("duplicate {} key in {}", key, wrapper));
    seen[i] = true;
    // A set error stops here and later pairs stay unread: {"t": 1.0, "x": 0} under $timestamp
    // reports the double in t, not the unknown key x.
    if (base::Error err = convert(i, obj.values[p])) return err;
  }
  // The order of `expected` decides which field an incomplete object is blamed for: {} under
  // $timestamp reports t, because its key list puts t before i.
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i]) {
      return base::New(fmt::format("missing {} field in {} object", expected[i], wrapper));
    }
  }
  return nullptr;
}

// A signed decimal integer of 64 bits with an optional sign; failures are the conversion's own.
// The common form, an optional minus and at most 18 digits (never out of range), is read
// directly; anything else goes through the general conversion.
base::Result<int64_t> ParseDecimalInt64(std::string_view text) {
  // Only a minus is taken off here. A leading plus stays in the digits, breaks the loop below and
  // leaves "+5" to the general conversion, which reads it as 5.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  // Eighteen digits reach at most 999999999999999999, below the int64 limit of
  // 9223372036854775807, so neither the accumulation nor the negation can overflow. Raising the
  // bound to 19 would break that.
  if (!digits.empty() && digits.size() <= 18) {
    int64_t n = 0;
    size_t i = 0;
    for (; i < digits.size(); ++i) {
      // The unsigned subtraction wraps characters below '0' to huge values, so the single test d >
      // 9 rejects both sides: '/' becomes 4294967295 and ':' becomes 10.
      const unsigned d = static_cast<unsigned char>(digits[i]) - unsigned{'0'};
      if (d > 9) break;
      n = n * 10 + static_cast<int64_t>(d);
    }
    if (i == digits.size()) return negative ? -n : n;
  }
  // Reached by empty text, a lone "-", a non-digit, or 19 and more digits. ParseInt then gives the
  // value or the error, so "5x" is reported in its wording.
  return base::ParseInt(text, 10, 64);
}

// Each byte's value as a hex digit, or 0xFF.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  // Filled at compile time. The marker 0xFF has bits above the low four set, which no digit value
  // has, and DecodeObjectIDHex depends on that to find bad characters by OR.
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                                  : uint8_t{0xFF};
  }
  return t;
}();

// The twelve bytes of exactly 24 hex digits, or nullopt for any other text.
std::optional<ObjectID> DecodeObjectIDHex(std::string_view text) {
  // This check also keeps the indexes 2 * i and 2 * i + 1 below, at most 23, inside the text.
  if (text.size() != 24) return std::nullopt;
  std::array<uint8_t, 12> bytes{};
  unsigned bad = 0;
  for (size_t i = 0; i < 12; ++i) {
    // Without the cast, a byte of 0x80 or more would become a negative index where char is signed.
    const unsigned hi = kHexDigit[static_cast<unsigned char>(text[2 * i])];
    const unsigned lo = kHexDigit[static_cast<unsigned char>(text[2 * i + 1])];
    // Good digits are at most 0xF, so their OR stays at most 0xF, while one bad character lifts it
    // to 0xFF for good. One test after the loop therefore covers all 24 characters, and bytes
    // built from bad ones are discarded.
    bad |= hi | lo;
    // The first character of a pair is the high half: "ef" gives 14 << 4 | 15, which is 0xEF.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (bad > 0xF) return std::nullopt;
  return ObjectID(bytes);
}

// One timestamp half: an int32 that is not negative or an int64 that fits 32 unsigned bits.
base::Result<uint32_t> TimestampHalf(std::string_view key, const ExtJSONValue& v) {
  // Both widths are widened to int64 so that one range check serves them. It stays empty for
  // another type code, or when the held alternative does not match the code, and both cases get
  // the type error.
  std::optional<int64_t> n;
  if (v.t == TypeInt32) {
    if (const auto* i = std::get_if<int32_t>(&v.v)) n = *i;
  } else if (v.t == TypeInt64) {
    if (const auto* i = std::get_if<int64_t>(&v.v)) n = *i;
  }
  if (!n) {
    return base::Unexpected(
        base::New(fmt::format("$timestamp {} value should be uint32, but instead is {}", key,
                              internal_element::TypeName(v.t))));
  }
  // Compared as int64, before the narrowing cast: 4294967295 passes, while 4294967296 and -1 are
  // refused rather than wrapped.
  if (*n < 0 || *n > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return base::Unexpected(
        base::New(fmt::format("$timestamp {} number should be uint32: {}", key, *n)));
  }
  return static_cast<uint32_t>(*n);
}

// "+hhmm" or "-hhmm" at the end of text, rewritten as "+hh:mm" so that the RFC 3339 parser reads
// the second accepted layout; nullopt when text does not end that way.
std::optional<std::string> WithColonInOffset(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  // The layout is five characters, a sign and four digits. In "00:00:00.1234" the fifth character
  // from the end is the point, so a fraction is not taken for an offset.
  const size_t sign = text.size() - 5;
  if (text[sign] != '+' && text[sign] != '-') return std::nullopt;
  for (size_t i = sign + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // The first piece runs through the hour digits: for "...+0100" it ends in "+01", then ":" and
  // "00" follow. Only the shape was checked, so whether the hours and minutes are in range is left
  // to the date parser.
  std::string out(text.substr(0, sign + 3));
  out += ':';
  out += text.substr(sign + 3);
  return out;
}

}  // namespace

base::Result<Binary> ParseBinary(const ExtJSONValue& v) {
  auto obj = WrapperObject(v, "$binary");
  if (!obj) return base::Unexpected(obj.error());
  Binary out;
  static constexpr std::array<std::string_view, 2> kKeys = {"base64", "subType"};
  base::Error err = WalkPairs(**obj, "$binary", kKeys, [&](size_t i, const ExtJSONValue& val) {
    const std::string* text = val.t == TypeString ? val.StringOrNull() : nullptr;
    // i is the index in kKeys, not the position in the input, so the two keys may arrive in either
    // order.
    if (i == 0) {
      if (text == nullptr) return ShouldBeString("$binary base64", val.t);
      auto data = base::Base64Decode(*text);
      if (!data) return base::New(fmt::format("invalid $binary base64 string: {}", *text));
      out.Data = std::move(*data);
      return base::Error();
    }
    if (text == nullptr) return ShouldBeString("$binary subType", val.t);
    // The bit size 8 makes the cast below lossless: "0000ff" gives 255, while "100" is 256 and
    // fails here.
    auto subtype = base::ParseUint(*text, 16, 8);
    if (!subtype) {
      // Quotes the text and appends the conversion's own error, so the message tells a syntax
      // error from a range error.
      return base::Errorf("invalid $binary subType string: %q: %w", *text, subtype.error());
    }
    out.Subtype = static_cast<uint8_t>(*subtype);
    return base::Error();
  });
  if (err) return base::Unexpected(std::move(err));
  return out;
}

base::Result<DBPointer> ParseDBPointer(const ExtJSONValue& v) {
  auto obj = WrapperObject(v, "$dbPointer");
  if (!obj) return base::Unexpected(obj.error());
  DBPointer out;
  static constexpr std::array<std::string_view, 2> kKeys = {"$ref", "$id"};
  base::Error err = WalkPairs(**obj, "$dbPointer", kKeys, [&](size_t i, const ExtJSONValue& val) {
    const std::string* text = val.t == TypeString ? val.StringOrNull() : nullptr;
    if (i == 0) {
      if (text == nullptr) return ShouldBeString("$dbPointer $ref", val.t);
      out.DB = *text;
      return base::Error();
    }
    if (text == nullptr) return ShouldBeString("$dbPointer $id", val.t);
    auto id = ObjectIDFromHex(*text);
    // Passed on without a $dbPointer prefix, unlike the type errors above.
    if (!id) return id.error();
    out.Pointer = *id;
    return base::Error();
  });
  if (err) return base::Unexpected(std::move(err));
  return out;
}

// Branches on the type code, and a branch whose held alternative does not match returns nothing
// and falls to the shared error at the end. Text and objects are delegated, and plain integers are
// taken as milliseconds.
base::Result<int64_t> ParseDateTime(const ExtJSONValue& v) {
  if (v.t == TypeString) {
    if (const std::string* text = v.StringOrNull()) return ParseDatetimeString(*text);
  } else if (v.t == TypeEmbeddedDocument) {
    if (const ExtJSONObject* obj = v.ObjectOrNull()) return ParseDatetimeObject(*obj);
  } else if (v.t == TypeInt32) {
    if (const auto* i = std::get_if<int32_t>(&v.v)) return int64_t{*i};
  } else if (v.t == TypeInt64) {
    if (const auto* i = std::get_if<int64_t>(&v.v)) return *i;
  }
  return base::Unexpected(
      base::New(fmt::format("$date value should be string or object, but instead is {}",
                            internal_element::TypeName(v.t))));
}

// Tries the text as given and then, only if that fails, with a colon put into its offset. For
// "1969-12-31T23:59:59.9999Z" the seconds are -1 and the nanoseconds 999900000, so the sum is
// -1000 + 999 = -1.
base::Result<int64_t> ParseDatetimeString(std::string_view text) {
  // First the offset with a colon (and "Z"), then the offset without one.
  auto t = base::Time::ParseRFC3339(text);
  if (!t) {
    if (std::optional<std::string> rewritten = WithColonInOffset(text)) {
      t = base::Time::ParseRFC3339(*rewritten);
    }
  }
  // Quotes the caller's text, not the rewritten one.
  if (!t) return base::Unexpected(base::New(fmt::format("invalid $date value string: {}", text)));
  // Unix() floors and Nanosecond() is never negative, so instants before 1970 round toward the
  // past. Four-digit years keep the product far inside 64 bits.
  return t->Unix() * 1000 + t->Nanosecond() / 1'000'000;
}

base::Result<int64_t> ParseDatetimeObject(const ExtJSONObject& obj) {
  int64_t out = 0;
  static constexpr std::array<std::string_view, 1> kKeys = {"$numberLong"};
  base::Error err = WalkPairs(obj, "$date", kKeys, [&](size_t, const ExtJSONValue& val) {
    const std::string* text = val.t == TypeString ? val.StringOrNull() : nullptr;
    // Tested before ParseInt64 is called, because ParseInt64 also accepts a plain int64, which
    // must be refused under $date.
    if (text == nullptr) {
      return base::New(fmt::format("$date $numberLong field should be string, but instead is {}",
                                   internal_element::TypeName(val.t)));
    }
    auto ms = ParseInt64(val);
    if (!ms) return ms.error();
    out = *ms;
    return base::Error();
  });
  if (err) return base::Unexpected(std::move(err));
  return out;
}

// WalkPairs over one pair: the key check, then the value's.
base::Result<int64_t> ParseDatetimePair(std::string_view key, const ExtJSONValue& value) {
  // With exactly one pair, a duplicate or missing key cannot occur, so only the key and value
  // checks remain. Keep both messages equal to those of the object path.
  if (key != "$numberLong") {
    return base::Unexpected(base::New(fmt::format("invalid key in $date object: {}", key)));
  }
  const std::string* text = value.t == TypeString ? value.StringOrNull() : nullptr;
  if (text == nullptr) {
    return base::Unexpected(
        base::New(fmt::format("$date $numberLong field should be string, but instead is {}",
                              internal_element::TypeName(value.t))));
  }
  return ParseDecimalInt64(*text);
}

base::Result<Decimal128> ParseDecimal128(const ExtJSONValue& v) {
  const std::string* text = v.t == TypeString ? v.StringOrNull() : nullptr;
  if (text == nullptr) return base::Unexpected(ShouldBeString("$numberDecimal", v.t));
  // The string_view argument selects the overload that takes text, not this function again.
  auto d = ParseDecimal128(std::string_view(*text));
  if (!d) {
    return base::Unexpected(base::New(fmt::format("$invalid $numberDecimal string: {}", *text)));
  }
  return *d;
}

base::Result<double> ParseDouble(const ExtJSONValue& v) {
  if (v.t == TypeDouble) {
    if (const auto* d = std::get_if<double>(&v.v)) return *d;
  }
  const std::string* text = v.t == TypeString ? v.StringOrNull() : nullptr;
  if (text == nullptr) return base::Unexpected(ShouldBeString("$numberDouble", v.t));
  // These three spellings are matched exactly, including case; others such as "-inf" fall through
  // to the conversions below.
  if (*text == "Infinity") return std::numeric_limits<double>::infinity();
  if (*text == "-Infinity") return -std::numeric_limits<double>::infinity();
  // Built from bits because the payload of numeric_limits' quiet NaN is up to the implementation.
  if (*text == "NaN") return std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  // An empty result is not a failure: ParseFloat gets the same text and decides on the value or
  // the error.
  if (std::optional<double> fast = ParseJsonDouble(*text)) return *fast;
  return base::ParseFloat(*text, 64);
}

base::Result<int32_t> ParseInt32(const ExtJSONValue& v) {
  if (v.t == TypeInt32) {
    if (const auto* i = std::get_if<int32_t>(&v.v)) return *i;
  }
  const std::string* text = v.t == TypeString ? v.StringOrNull() : nullptr;
  if (text == nullptr) return base::Unexpected(ShouldBeString("$numberInt", v.t));
  // Read as 64 bits first, so 2147483648 gets the int32 range message below, while text beyond
  // int64 fails in the conversion.
  auto n = ParseDecimalInt64(*text);
  if (!n) return base::Unexpected(n.error());
  if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return base::Unexpected(
        base::New(fmt::format("$numberInt value should be int32 but instead is int64: {}", *n)));
  }
  return static_cast<int32_t>(*n);
}

base::Result<int64_t> ParseInt64(const ExtJSONValue& v) {
  if (v.t == TypeInt64) {
    if (const auto* i = std::get_if<int64_t>(&v.v)) return *i;
  }
  const std::string* text = v.t == TypeString ? v.StringOrNull() : nullptr;
  if (text == nullptr) return base::Unexpected(ShouldBeString("$numberLong", v.t));
  return ParseDecimalInt64(*text);
}

base::Result<std::string> ParseJavascript(const ExtJSONValue& v) {
  const std::string* text = v.t == TypeString ? v.StringOrNull() : nullptr;
  if (text == nullptr) return base::Unexpected(ShouldBeString("$code", v.t));
  return *text;
}

base::Error ParseMinMaxKey(const ExtJSONValue& v, std::string_view which) {
  // A wrong `which` is a mistake in the calling code, not in the data, so it panics instead of
  // returning an error.
  if (which != "min" && which != "max") {
    base::Panic(fmt::format("ParseMinMaxKey: which must be min or max, not {}", which));
  }
  // Only the int32 form is read, so an int64 1 is refused by type before its value is looked at.
  const auto* i = v.t == TypeInt32 ? std::get_if<int32_t>(&v.v) : nullptr;
  if (i == nullptr) {
    return base::New(fmt::format("${}Key value should be int32, but instead is {}", which,
                                 internal_element::TypeName(v.t)));
  }
  if (*i != 1)
    return base::New(fmt::format("${}Key value must be 1, but instead is {}", which, *i));
  return nullptr;
}

base::Result<ObjectID> ParseObjectID(const ExtJSONValue& v) {
  const std::string* text = v.t == TypeString ? v.StringOrNull() : nullptr;
  if (text == nullptr) return base::Unexpected(ShouldBeString("$oid", v.t));
  if (std::optional<ObjectID> id = DecodeObjectIDHex(*text)) return *id;
  return ObjectIDFromHex(*text);  // the failure, in the conversion's own words
}

base::Result<Regex> ParseRegex(const ExtJSONValue& v) {
  auto obj = WrapperObject(v, "$regularExpression");
  if (!obj) return base::Unexpected(obj.error());
  Regex out;
  static constexpr std::array<std::string_view, 2> kKeys = {"pattern", "options"};
  base::Error err =
      WalkPairs(**obj, "$regularExpression", kKeys, [&](size_t i, const ExtJSONValue& val) {
        const std::string* text = val.t == TypeString ? val.StringOrNull() : nullptr;
        if (text == nullptr) {
          // i selects both the field name in the message and, below, the member that receives the
          // text.
          return ShouldBeString(
              i == 0 ? "$regularExpression pattern" : "$regularExpression options", val.t);
        }
        (i == 0 ? out.Pattern : out.Options) = *text;
        return base::Error();
      });
  if (err) return base::Unexpected(std::move(err));
  return out;
}

base::Result<std::string> ParseSymbol(const ExtJSONValue& v) {
  const std::string* text = v.t == TypeString ? v.StringOrNull() : nullptr;
  if (text == nullptr) return base::Unexpected(ShouldBeString("$symbol", v.t));
  return *text;
}

base::Result<Timestamp> ParseTimestamp(const ExtJSONValue& v) {
  auto obj = WrapperObject(v, "$timestamp");
  if (!obj) return base::Unexpected(obj.error());
  Timestamp out;
  static constexpr std::array<std::string_view, 2> kKeys = {"t", "i"};
  base::Error err = WalkPairs(**obj, "$timestamp", kKeys, [&](size_t i, const ExtJSONValue& val) {
    // The key doubles as the name of the half in error messages.
    auto half = TimestampHalf(kKeys[i], val);
    if (!half) return half.error();
    (i == 0 ? out.T : out.I) = *half;
    return base::Error();
  });
  if (err) return base::Unexpected(std::move(err));
  return out;
}

base::Error ParseUndefined(const ExtJSONValue& v) {
  const auto* b = v.t == TypeBoolean ? std::get_if<bool>(&v.v) : nullptr;
  if (b == nullptr) {
    return base::New(fmt::format("undefined value should be boolean, but instead is {}",
                                 internal_element::TypeName(v.t)));
  }
  // A false gets its own message, apart from the type error above.
  if (!*b) return base::New("$undefined balue boolean should be true, but instead is false");
  return nullptr;
}

}  // namespace quarro::bson
