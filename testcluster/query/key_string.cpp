/*
 * Turns values into byte strings in two separate forms. KeyString parses the collation and runs
 * Encode, whose output serves equality: equal numbers, and strings equal under the collation, get
 * the same bytes, but byte order means nothing. OrderedKey runs EncodeOrdered, whose bytes compare
 * in the order of the values and which takes no collation. Both start with a byte for the type's
 * rank and recurse through documents and arrays, and HashKeyString reduces a finished key to 64
 * bits. The only state kept between calls is a per-thread cache of collators.
 */
#include "testcluster/query/key_string.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"

namespace testcluster {
namespace {

// Lets unique_ptr release a collator through ICU's own close function, including on the early
// error return in CollatorFor.
struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// A collator for a locale and strength, made once per thread (ICU collators are not shared
// across threads).
base::Result<UCollator*> CollatorFor(const std::string& locale, int strength) {
  // The cache owns the collators and never drops one, so the raw pointers returned stay valid
  // until the thread ends. They must not be handed to another thread.
  thread_local std::map<std::pair<std::string, int>, CollatorPtr> collators;
  auto key = std::make_pair(locale, strength);
  if (auto it = collators.find(key); it != collators.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr c(ucol_open(locale.c_str(), &status));
  if (U_FAILURE(status) || c == nullptr) {
    return base::Unexpected(CmdError(
        kBadValue, fmt::format("Field 'locale' is invalid in: {{ locale: \"{}\" }}", locale)));
  }
  // Indexed by strength - 1, so strength must be 1 through 5; ParseCollation checks that. The
  // default of 3 selects UCOL_TERTIARY.
  static constexpr UColAttributeValue kStrengths[] = {UCOL_PRIMARY, UCOL_SECONDARY, UCOL_TERTIARY,
                                                      UCOL_QUATERNARY, UCOL_IDENTICAL};
  ucol_setStrength(c.get(), kStrengths[strength - 1]);
  // Taken before the move, which leaves c empty.
  UCollator* raw = c.get();
  collators.emplace(key, std::move(c));
  return raw;
}

// A null collator in a successful result means plain byte comparison; it is returned when no
// collation is given and for the locale \"simple\". Otherwise the pointer belongs to this thread's
// cache and the caller must not close it.
base::Result<UCollator*> ParseCollation(const Value* collation) {
  if (collation == nullptr) return nullptr;
  if (collation->type != Type::kDocument) {
    return base::Unexpected(CmdError(kTypeMismatch, "collation must be an object"));
  }
  const Value* locale = nullptr;
  int strength = 3;
  for (const Field& f : collation->doc.fields()) {
    if (f.key == "locale") {
      if (f.value.type != Type::kString) {
        return base::Unexpected(CmdError(kTypeMismatch, "Field 'locale' must be a string"));
      }
      locale = &f.value;
    } else if (f.key == "strength") {
      int64_t n = 0;
      if (!f.value.IsNumber() || !f.value.AsInt64(&n) || n < 1 || n > 5) {
        return base::Unexpected(CmdError(
            kBadValue, fmt::format("Field 'strength' must be an integer 1 through 5. Got: {}",
                                   ToDebugString(f.value))));
      }
      strength = static_cast<int>(n);
    } else if (f.key == "caseLevel" || f.key == "caseFirst" || f.key == "numericOrdering" ||
               f.key == "alternate" || f.key == "maxVariable" || f.key == "normalization" ||
               f.key == "backwards" || f.key == "version") {
      // Known options are refused rather than ignored, since ignoring one would produce keys that
      // do not follow the requested collation.
      return base::Unexpected(NotImplemented(fmt::format("the collation option '{}'", f.key)));
    } else {
      return base::Unexpected(CmdError(
          kUnknownField, fmt::format("BSON field 'collation.{}' is an unknown field.", f.key)));
    }
  }
  if (locale == nullptr) {
    return base::Unexpected(
        CmdError(40414, "BSON field 'collation.locale' is missing but a required field"));
  }
  // Tested only after the loop, so a bad strength or unknown field is reported even with the
  // simple locale.
  if (locale->str == "simple") return nullptr;
  return CollatorFor(locale->str, strength);
}

// Most significant byte first, so comparing the bytes compares the unsigned numbers; the ordered
// form relies on this.
void PutU32(std::string& out, uint32_t n) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t n) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}
// The length in front keeps neighbouring parts apart: \"ab\" then \"c\" cannot produce the same
// bytes as \"a\" then \"bc\". It also puts \"b\" before \"aa\", so this form does not keep string
// order.
void PutBytes(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void PutString(std::string& out, std::string_view s, UCollator* coll) {
  if (coll == nullptr) {
    PutBytes(out, s);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // Measures only: with no buffer ICU reports the UTF-16 length and sets an overflow status. That
  // status must be cleared before the second call, because ICU functions return at once when
  // handed a failure.
  u_strFromUTF8Lenient(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &status);
  std::u16string wide(static_cast<size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8Lenient(wide.data(), len16, nullptr, s.data(), static_cast<int32_t>(s.size()),
                       &status);
  std::string key(64, '\0');
  for (;;) {
    // Returns the size needed even when the buffer is too small. A key of 90 bytes gives 90
    // against 64, the buffer grows to 90, and the second pass fills it and stops.
    int32_t n = ucol_getSortKey(coll, wide.data(), len16, reinterpret_cast<uint8_t*>(key.data()),
                                static_cast<int32_t>(key.size()));
    if (n <= static_cast<int32_t>(key.size())) {
      key.resize(static_cast<size_t>(n));
      break;
    }
    key.resize(static_cast<size_t>(n));
  }
  PutBytes(out, key);
}

void Encode(std::string& out, const Value& v, UCollator* coll) {
  // Types of different rank can never share a key, because their first bytes differ.
  out.push_back(static_cast<char>(CanonicalRank(v.type) + 1));
  switch (v.type) {
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128: {
      // Equal numbers share one form: integral values (in int64's range) as that integer,
      // the rest as the double they compare as.
      int64_t n = 0;
      // So 2 and 2.0 both become 'i' followed by the integer 2, whatever type held them.
      if (v.AsInt64(&n)) {
        out.push_back('i');
        PutU64(out, static_cast<uint64_t>(n));
        return;
      }
      double d = v.type == Type::kInt64 ? static_cast<double>(v.num) : v.AsDouble();
      // NaN has many bit patterns; one marker without them gives all NaNs the same key.
      if (std::isnan(d)) {
        out.push_back('n');
        return;
      }
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      out.push_back('d');
      PutU64(out, bits);
      return;
    }
    case Type::kString:
    case Type::kSymbol:
      PutString(out, v.str, coll);
      return;
    case Type::kJavaScript:
    case Type::kObjectId:
      PutBytes(out, v.str);
      return;
    case Type::kDocument:
      // The count marks where a nested document ends. Fields are written in stored order, so {a:
      // 1, b: 2} and {b: 2, a: 1} get different keys, and names are written as plain bytes even
      // under a collation.
      PutU32(out, static_cast<uint32_t>(v.doc.size()));
      for (const Field& f : v.doc.fields()) {
        PutBytes(out, f.key);
        Encode(out, f.value, coll);
      }
      return;
    case Type::kArray:
      PutU32(out, static_cast<uint32_t>(v.doc.size()));
      for (const Field& f : v.doc.fields()) Encode(out, f.value, coll);
      return;
    case Type::kBinary:
      out.push_back(static_cast<char>(v.subtype));
      PutBytes(out, v.str);
      return;
    case Type::kBoolean:
    case Type::kDateTime:
    case Type::kTimestamp:
      PutU64(out, static_cast<uint64_t>(v.num));
      return;
    case Type::kRegex:
    case Type::kDBPointer:
      PutBytes(out, v.str);
      PutBytes(out, v.str2);
      return;
    case Type::kCodeWithScope: {
      PutBytes(out, v.str);
      Value scope = Value::Doc(v.doc);
      Encode(out, scope, coll);
      return;
    }
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kNull:
    case Type::kUndefined:
      return;
  }
}

// --- The order-preserving form ------------------------------------------------------------

char RankByte(Type type) { return static_cast<char>(CanonicalRank(type) + 1); }

// Bytes ending in 00 00, with each 00 inside written 00 FF: ordered as the bytes are, and no
// such form is a prefix of another.
void PutOrderedBytes(std::string& out, std::string_view s) {
  for (char c : s) {
    out.push_back(c);
    // \"a\" becomes 61 00 00 and \"a\" with a trailing zero byte becomes 61 00 FF 00 00, so the
    // shorter string orders first.
    if (c == '\0') out.push_back('\xff');
  }
  out.push_back('\0');
  out.push_back('\0');
}

// A number as its sign, then (for nonzero ones) its binary exponent and its 64-bit mantissa
// with the top bit set, both complemented for negative numbers: |x| = mantissa * 2^(exponent-63).
// int64 values and doubles thus compare exactly, and equal numbers of any type share one form.
void PutOrderedNumber(std::string& out, const Value& v) {
  // Keeps the stored exponent positive: doubles reach down to 2^-1074, which is stored as 926, and
  // finite ones stop at 3023.
  constexpr int kBias = 2000;
  bool negative = false;
  int exponent = 0;
  uint64_t mantissa = 0;
  if (v.type == Type::kInt32 || v.type == Type::kInt64) {
    if (v.num == 0) {
      out.push_back('\x02');
      return;
    }
    negative = v.num < 0;
    // Negating as unsigned also works for the lowest int64, whose magnitude 2^63 does not fit in a
    // signed value.
    uint64_t m = negative ? 0 - static_cast<uint64_t>(v.num) : static_cast<uint64_t>(v.num);
    // __builtin_clzll is undefined for 0, which has returned above. For 5 the top bit is 2 and the
    // mantissa is 5 << 61, the same pair that the branch below computes for 5.0.
    int top = 63 - __builtin_clzll(m);
    exponent = top;
    mantissa = m << (63 - top);
  } else {
    double d = v.AsDouble();
    if (std::isnan(d)) {
      out.push_back('\0');  // before every other number
      return;
    }
    if (d == 0) {
      // Zero has no top bit to normalise, so it gets a sign byte of its own between negative (01)
      // and positive (03). Both 0.0 and -0.0 land here.
      out.push_back('\x02');
      return;
    }
    negative = d < 0;
    // frexp gives no usable exponent for infinity. This one becomes 0xffff once biased, above that
    // of any finite number.
    if (std::isinf(d)) {
      exponent = 0xffff - kBias;
      mantissa = ~uint64_t{0};
    } else {
      int e = 0;
      double f = std::frexp(std::fabs(d), &e);  // f in [0.5, 1): 53 bits, exact times 2^64
      mantissa = static_cast<uint64_t>(std::ldexp(f, 64));
      // frexp puts the fraction in [0.5, 1) while the mantissa counts from its top bit, hence one
      // less: 5.0 is 0.625 * 2^3, giving exponent 2.
      exponent = e - 1;
    }
  }
  auto biased = static_cast<uint16_t>(exponent + kBias);
  // A larger magnitude must order earlier among negatives. The biased exponents of -1 and -2 are
  // 07D0 and 07D1; complemented they are F82F and F82E, so -2 comes first.
  if (negative) {
    out.push_back('\x01');
    biased = static_cast<uint16_t>(~biased);
    mantissa = ~mantissa;
  } else {
    out.push_back('\x03');
  }
  out.push_back(static_cast<char>(biased >> 8));
  out.push_back(static_cast<char>(biased & 0xff));
  PutU64(out, mantissa);
}

void EncodeOrdered(std::string& out, const Value& v);

// Field by field: a marker, the value's kind, the key (for documents) and the value; a lower
// marker ends it, so a document that is a prefix of another orders first.
void EncodeOrderedFields(std::string& out, const Document& d, bool with_keys) {
  for (const Field& f : d.fields()) {
    out.push_back('\x01');
    // Placed before the key so that two fields are ordered by kind first, then by name, then by
    // value. EncodeOrdered writes the same byte again, which cannot change the order because it is
    // already equal by then.
    out.push_back(RankByte(f.value.type));
    if (with_keys) PutOrderedBytes(out, f.key);
    EncodeOrdered(out, f.value);
  }
  out.push_back('\0');
}

void EncodeOrdered(std::string& out, const Value& v) {
  out.push_back(RankByte(v.type));
  switch (v.type) {
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      PutOrderedNumber(out, v);
      return;
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
    case Type::kObjectId:
      PutOrderedBytes(out, v.str);
      return;
    case Type::kDocument:
      EncodeOrderedFields(out, v.doc, true);
      return;
    case Type::kArray:
      EncodeOrderedFields(out, v.doc, false);
      return;
    case Type::kBinary:
      // Length, then subtype, then content: shorter binaries order first whatever they hold. No
      // terminator is needed since the length fixes the end.
      PutU32(out, static_cast<uint32_t>(v.str.size()));
      out.push_back(static_cast<char>(v.subtype));
      out.append(v.str);
      return;
    case Type::kBoolean:
    case Type::kDateTime:
      // Flipping the sign bit makes signed values order correctly as unsigned bytes: -1 becomes 7F
      // FF... and 0 becomes 80 00.... Timestamps below are written without the flip and so order
      // as unsigned.
      PutU64(out, static_cast<uint64_t>(v.num) ^ (uint64_t{1} << 63));
      return;
    case Type::kTimestamp:
      PutU64(out, static_cast<uint64_t>(v.num));
      return;
    case Type::kRegex:
      PutOrderedBytes(out, v.str);
      PutOrderedBytes(out, v.str2);
      return;
    case Type::kDBPointer:
      PutU32(out, static_cast<uint32_t>(v.str.size()));
      out.append(v.str);
      PutOrderedBytes(out, v.str2);
      return;
    case Type::kCodeWithScope:
      PutOrderedBytes(out, v.str);
      EncodeOrderedFields(out, v.doc, true);
      return;
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kNull:
    case Type::kUndefined:
      return;
  }
}

}  // namespace

std::string OrderedKey(const Value& v) {
  std::string out;
  EncodeOrdered(out, v);
  return out;
}

// This is the first byte of each OrderedKey of that rank, and a prefix orders before what extends
// it, so the result is a lower bound for all values of the rank.
std::string OrderedKeyOfRank(int rank) { return std::string(1, static_cast<char>(rank + 1)); }

// Fails only when the collation is refused; encoding the value itself reports no errors.
base::Result<std::string> KeyString(const Value& v, const Value* collation) {
  base::Result<UCollator*> coll = ParseCollation(collation);
  if (!coll) return base::Unexpected(coll.error());
  std::string out;
  Encode(out, v, *coll);
  return out;
}

int64_t HashKeyString(std::string_view key_string) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, then a finalising mix
  for (char c : key_string) {
    // The cast stops bytes of 0x80 and above from being sign-extended into the upper bits where
    // char is signed, so the hash does not depend on the platform.
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<int64_t>(h);
}

}  // namespace testcluster
