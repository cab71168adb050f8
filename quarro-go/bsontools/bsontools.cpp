/*
 * Reads typed values out of raw BSON bytes and builds three-way comparisons on those readers. Each
 * comparator extracts its first argument, then its second, and returns the first failure before it
 * compares anything. ComparatorByType maps a type to the matching comparator.
 */
#include "quarro-go/bsontools/bsontools.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace quarrogo::bsontools {
namespace bsoncore = quarro::bsoncore;

namespace {

// memcmp and string_view::compare promise just the sign of their result, while the comparators
// promise exactly -1, 0 or 1.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int CompareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  // An empty span may have a null data pointer, which memcmp must not be given even for a length
  // of zero.
  if (n != 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return Sign(c);
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

std::string CannotCastError::Message() const {
  return base::Sprintf("cannot cast BSON %s to %s", bsoncore::String(found_),
                       bsoncore::String(target_));
}

base::Result<int64_t> RawValueToInt64(const Value& v) {
  // A value tagged as a 64-bit integer but shorter than eight bytes gets the same error, with
  // found and target then equal.
  if (v.type != bsoncore::TypeInt64 || v.data.size() < 8) {
    return base::Unexpected(base::MakeError<CannotCastError>(v.type, bsoncore::TypeInt64));
  }
  int64_t out;
  // Copied because the bytes may not be aligned for an int64_t.
  std::memcpy(&out, v.data.data(), 8);
  return out;
}

base::Result<BinaryValue> RawValueToBinary(const Value& v) {
  // No parts means either another type or a payload that BinaryOK could not read; both end in the
  // same error.
  auto parts = v.type == bsoncore::TypeBinary ? v.BinaryOK() : std::nullopt;
  if (!parts) {
    return base::Unexpected(base::MakeError<CannotCastError>(v.type, bsoncore::TypeBinary));
  }
  return BinaryValue{parts->subtype, parts->data};
}

base::Result<std::string_view> RawValueToStringBytes(const Value& v) {
  if (v.type != bsoncore::TypeString) {
    return base::Unexpected(base::Errorf("expected BSON %s but found %s",
                                         bsoncore::String(bsoncore::TypeString),
                                         bsoncore::String(v.type)));
  }
  // The smallest string is the empty one: four header bytes and the terminator.
  if (v.data.size() < 5) {
    return base::Unexpected(base::Errorf("too few bytes (%d) in BSON string", v.data.size()));
  }
  // Layout: uint32 little-endian length n (the bytes after it, terminator included), then n bytes.
  const uint32_t header = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
                          static_cast<uint32_t>(v.data[2]) << 16 |
                          static_cast<uint32_t>(v.data[3]) << 24;
  // For "ab" the header is 3 and the value has 7 bytes, so 7 - 4 matches. The message reports the
  // full size, header included.
  if (header != v.data.size() - 4) {
    return base::Unexpected(
        base::Errorf("BSON string header says %d bytes but found %d", header, v.data.size()));
  }
  // Skips the 4 header bytes and leaves out the terminator, 5 bytes in all; zero bytes inside the
  // text are kept.
  return std::string_view(reinterpret_cast<const char*>(v.data.data()) + 4, v.data.size() - 5);
}

base::Result<int> CompareInt64s(const Value& a, const Value& b) {
  auto x = RawValueToInt64(a);
  if (!x) return base::Unexpected(x.error());
  auto y = RawValueToInt64(b);
  if (!y) return base::Unexpected(y.error());
  // Compared rather than subtracted, since a difference of two int64_t values can overflow.
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

base::Result<int> CompareStrings(const Value& a, const Value& b) {
  auto x = RawValueToStringBytes(a);
  if (!x) return base::Unexpected(x.error());
  auto y = RawValueToStringBytes(b);
  if (!y) return base::Unexpected(y.error());
  return Sign(x->compare(*y));
}

base::Result<int> CompareBinaries(const Value& a, const Value& b) {
  auto x = RawValueToBinary(a);
  if (!x) return base::Unexpected(x.error());
  auto y = RawValueToBinary(b);
  if (!y) return base::Unexpected(y.error());
  // Length decides before subtype and content, so 3 bytes of subtype 5 sort before 4 bytes of
  // subtype 0. CompareBytes below therefore gets spans of equal length.
  if (x->data.size() != y->data.size()) return x->data.size() < y->data.size() ? -1 : 1;
  if (x->subtype != y->subtype) return x->subtype < y->subtype ? -1 : 1;
  return CompareBytes(x->data, y->data);
}

Comparator ComparatorByType(Type type) {
  if (type == bsoncore::TypeInt64) return &CompareInt64s;
  if (type == bsoncore::TypeString) return &CompareStrings;
  if (type == bsoncore::TypeBinary) return &CompareBinaries;
  // Callers must check for null before calling the result.
  return nullptr;
}

}  // namespace quarrogo::bsontools
