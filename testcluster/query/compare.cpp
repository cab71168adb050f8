/*
 * Orders and hashes BSON values so that sorting, equality and hash lookups agree. CompareValues
 * first compares canonical ranks, and for equal ranks picks a comparison by type; documents and
 * arrays recurse through CompareFields, which calls CompareValues on their elements. HashValue
 * follows the same structure through HashFields, starting from the rank and mixing in contents.
 * The two must change together: whatever one comparison treats as equal, the hash must treat as
 * equal too.
 */
#include "testcluster/query/compare.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

namespace testcluster {
namespace {

template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Subtracting the flags gives the NaN order without branches: a lone NaN in a yields 0 - 1 = -1, a
// lone one in b yields 1, and two yield 0. Sign alone would report NaN equal to every number.
int CompareDoubles(double a, double b) {
  bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return static_cast<int>(b_nan) - static_cast<int>(a_nan);
  return Sign(a, b);
}

// Exact comparison of an int64 with a double: converting the int64 would round above 2^53.
int CompareInt64Double(int64_t i, double d) {
  if (std::isnan(d)) return 1;
  // 2^63 is one past the largest int64, hence >= here, while -2^63 is a valid int64, hence the
  // strict < below. Together with the NaN test they keep the cast to int64 in range.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double whole = std::trunc(d);
  int64_t di = static_cast<int64_t>(whole);
  // The whole parts decide first, and the fraction breaks a tie. For i = 2 and d = 2.5, both
  // wholes are 2 and frac is 0.5, so the result is -1; for -2 and -2.5, frac is -0.5 and the
  // result is 1.
  if (i != di) return Sign(i, di);
  double frac = d - whole;
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

int CompareNumbers(const Value& a, const Value& b) {
  bool a_int = a.type == Type::kInt32 || a.type == Type::kInt64;
  bool b_int = b.type == Type::kInt32 || b.type == Type::kInt64;
  if (a_int && b_int) return Sign(a.num, b.num);
  if (a_int) return CompareInt64Double(a.num, b.AsDouble());
  // The helper takes the integer first, so the swapped operands need the sign turned round.
  if (b_int) return -CompareInt64Double(b.num, a.AsDouble());
  return CompareDoubles(a.AsDouble(), b.AsDouble());
}

int CompareBytes(std::string_view a, std::string_view b) {
  // The standard compare orders chars as unsigned bytes and puts a prefix first. The result is
  // reduced to -1, 0 or 1, which callers may negate or return directly.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Array keys are positions (and may be left empty by builders), so arrays skip the key step.
int CompareFields(const Document& a, const Document& b, bool with_keys) {
  const auto& fa = a.fields();
  const auto& fb = b.fields();
  // Only the shared leading fields are walked; if they tie, the field counts decide, so [1] orders
  // before [1, 0].
  size_t n = std::min(fa.size(), fb.size());
  for (size_t i = 0; i < n; ++i) {
    int ra = CanonicalRank(fa[i].value.type), rb = CanonicalRank(fb[i].value.type);
    if (ra != rb) return Sign(ra, rb);
    if (with_keys) {
      if (int c = CompareBytes(fa[i].key, fb[i].key)) return c;
    }
    if (int c = CompareValues(fa[i].value, fb[i].value)) return c;
  }
  return Sign(fa.size(), fb.size());
}

}  // namespace

int CanonicalRank(Type type) {
  switch (type) {
    case Type::kMinKey:
      return -1;
    case Type::kUndefined:
      return 0;
    case Type::kNull:
      return 5;
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      return 10;
    case Type::kString:
    case Type::kSymbol:
      return 15;
    case Type::kDocument:
      return 20;
    case Type::kArray:
      return 25;
    case Type::kBinary:
      return 30;
    case Type::kObjectId:
      return 35;
    case Type::kBoolean:
      return 40;
    case Type::kDateTime:
      return 45;
    case Type::kTimestamp:
      return 47;
    case Type::kRegex:
      return 50;
    case Type::kDBPointer:
      return 55;
    case Type::kJavaScript:
      return 60;
    case Type::kCodeWithScope:
      return 65;
    case Type::kMaxKey:
      return 127;
  }
  return 0;
}

int CompareValues(const Value& a, const Value& b) {
  int ra = CanonicalRank(a.type), rb = CanonicalRank(b.type);
  // From here both types have one rank, so switching on a.type alone is enough: types that share a
  // rank, such as string and symbol, also share a case below.
  if (ra != rb) return Sign(ra, rb);
  switch (a.type) {
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kNull:
    case Type::kUndefined:
      return 0;
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      return CompareNumbers(a, b);
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
    case Type::kObjectId:
      return CompareBytes(a.str, b.str);
    case Type::kDocument:
      return CompareFields(a.doc, b.doc, true);
    case Type::kArray:
      return CompareFields(a.doc, b.doc, false);
    case Type::kBinary:
      // Shorter data first, then the subtype, then the bytes.
      if (a.str.size() != b.str.size()) return Sign(a.str.size(), b.str.size());
      if (a.subtype != b.subtype) return Sign(a.subtype, b.subtype);
      return CompareBytes(a.str, b.str);
    case Type::kBoolean:
    case Type::kDateTime:
      return Sign(a.num, b.num);
    case Type::kTimestamp:
      // The seconds occupy the upper half of num, so a large timestamp makes it negative as an
      // int64. Comparing unsigned keeps it after the smaller ones.
      return Sign(static_cast<uint64_t>(a.num), static_cast<uint64_t>(b.num));
    case Type::kRegex:
      if (int c = CompareBytes(a.str, b.str)) return c;
      return CompareBytes(a.str2, b.str2);
    case Type::kDBPointer:
      // Length goes before content, so "b" orders before "aa", unlike plain strings.
      if (a.str.size() != b.str.size()) return Sign(a.str.size(), b.str.size());
      if (int c = CompareBytes(a.str, b.str)) return c;
      return CompareBytes(a.str2, b.str2);
    case Type::kCodeWithScope:
      if (int c = CompareBytes(a.str, b.str)) return c;
      return CompareDocuments(a.doc, b.doc);
  }
  return 0;
}

int CompareDocuments(const Document& a, const Document& b) { return CompareFields(a, b, true); }

namespace {

// Mixing depends on order, so the same elements in another sequence generally give another hash.
// Overflow simply wraps, as the type is unsigned.
size_t Mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }

size_t HashBytes(std::string_view s) { return std::hash<std::string_view>()(s); }

// The with_keys flag must match the one CompareFields gets for the same type. Arrays that differ
// only in their stored keys compare equal, so hashing those keys would break the agreement.
size_t HashFields(const Document& d, bool with_keys) {
  size_t h = d.size();
  for (const Field& f : d.fields()) {
    if (with_keys) h = Mix(h, HashBytes(f.key));
    h = Mix(h, HashValue(f.value));
  }
  return h;
}

}  // namespace

size_t HashValue(const Value& v) {
  // Seeding with the rank instead of the type lets int32 1 and double 1.0 start alike. The offset
  // makes MinKey's -1 a positive 999 before the cast.
  size_t h = static_cast<size_t>(CanonicalRank(v.type) + 1000);
  switch (v.type) {
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128: {
      // Equal numbers have equal doubles: an int64 equal to a double converts to it exactly.
      double d = (v.type == Type::kInt32 || v.type == Type::kInt64) ? static_cast<double>(v.num)
                                                                    : v.AsDouble();
      // NaNs can differ in their bits yet compare equal, so they share one fixed input.
      if (std::isnan(d)) return Mix(h, 1);
      if (d == 0) d = 0;  // -0 equals 0
      return Mix(h, std::hash<double>()(d));
    }
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
    case Type::kObjectId:
      return Mix(h, HashBytes(v.str));
    case Type::kDocument:
      return Mix(h, HashFields(v.doc, true));
    case Type::kArray:
      return Mix(h, HashFields(v.doc, false));
    case Type::kBinary:
      return Mix(Mix(h, v.subtype), HashBytes(v.str));
    case Type::kBoolean:
    case Type::kDateTime:
    case Type::kTimestamp:
      return Mix(h, static_cast<size_t>(v.num));
    case Type::kRegex:
    case Type::kDBPointer:
      return Mix(Mix(h, HashBytes(v.str)), HashBytes(v.str2));
    default:
      // The rank is enough for types without contents. Code with scope also ends here, and equal
      // values of it still hash equal.
      return h;
  }
}

}  // namespace testcluster
