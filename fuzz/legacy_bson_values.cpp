// The value half of the legacy_bson target: the older library's top-level decoding of an array
// into lists held to the current library's UnmarshalValue, run in the same process. For lists of
// strings, int64, int32, uint16, 16-byte arrays and a small record: both agree on success and on
// the members, and a decoded list marshals back to the same bytes in both. Where the older rules
// differ the check narrows: an ObjectID decodes into a string only in the older library, and the
// older unsigned decoder reads doubles by its own rule.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "legacybson/bson/marshal.h"
#include "legacybson/bsoncore/read.h"
#include "quarro-driver/bson/marshal.h"

namespace legacy_bson_fuzz {

struct Small {
  std::string Name;
  int32_t N = 0;
  friend bool operator==(const Small&, const Small&) = default;
};
TANDRY_RECORD(Small, "legacy_bson_fuzz.Small", TANDRY_FIELD(Name, "name"), TANDRY_FIELD(N, "n"));

namespace {

void Check(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "legacy_bson values: property at line %u failed\n", where.line());
  std::abort();
}

// Whether any top-level element has type code t; true as well when the walk stops early, which
// only narrows the check.
bool HasTopLevelType(std::span<const uint8_t> bytes, uint8_t t) {
  if (bytes.size() < 5) return false;
  std::span<const uint8_t> rest = bytes.subspan(4);
  while (!rest.empty() && rest[0] != 0) {
    auto [element, after, ok] = legacybson::bsoncore::ReadElement(rest);
    if (!ok) return true;
    if (rest[0] == t) return true;
    rest = after;
  }
  return false;
}

template <class T>
void CompareList(std::span<const uint8_t> bytes, bool may_differ) {
  std::vector<T> legacy, current;
  const base::Error legacy_err = legacybson::bson::UnmarshalValueWithRegistry(
      legacybson::bson::DefaultRegistry().get(), legacybson::bsontype::Array, bytes, &legacy);
  const base::Error current_err =
      quarro::bson::UnmarshalValue(quarro::bsoncore::TypeArray, bytes, current);
  if (!may_differ) Check((legacy_err == nullptr) == (current_err == nullptr));
  if (legacy_err != nullptr || current_err != nullptr) return;
  if (!may_differ) Check(legacy == current);
  auto legacy_out = legacybson::bson::MarshalValueWithRegistry(
      legacybson::bson::DefaultRegistry().get(), base::reflect::Value::Of(legacy));
  auto current_out = quarro::bson::MarshalValue(legacy);
  Check(legacy_out.has_value() == current_out.has_value());
  if (legacy_out) Check(legacy_out->second == current_out->second);
}

}  // namespace

void CompareValues(std::span<const uint8_t> bytes) {
  const bool has_oid = HasTopLevelType(bytes, 0x07);
  const bool has_double = HasTopLevelType(bytes, 0x01);
  CompareList<std::string>(bytes, has_oid);
  CompareList<int64_t>(bytes, false);
  CompareList<int32_t>(bytes, false);
  CompareList<uint16_t>(bytes, has_double);
  CompareList<std::array<uint8_t, 16>>(bytes, false);
  CompareList<Small>(bytes, false);
}

}  // namespace legacy_bson_fuzz
