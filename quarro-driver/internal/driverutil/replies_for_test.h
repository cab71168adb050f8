// Test-only: compact builders of BSON replies for the parser's tests, so a table row reads like
// the reply it stands for: Reply({{"setName", Str("rs0")}, {"hosts", Arr({Str("a:1")})}}).
// Plain functions returning fresh bytes; safe from any thread.

#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::driverutil::testing {

using Bytes = std::vector<uint8_t>;

// One value: its type byte and value bytes.
struct V {
  bsoncore::Type type;
  Bytes data;
};

inline V Int32(int32_t v) {
  Bytes b;
  bsoncore::AppendInt32(b, v);
  return {bsoncore::TypeInt32, b};
}
inline V Int64(int64_t v) {
  Bytes b;
  bsoncore::AppendInt64(b, v);
  return {bsoncore::TypeInt64, b};
}
inline V Double(double v) {
  Bytes b;
  bsoncore::AppendDouble(b, v);
  return {bsoncore::TypeDouble, b};
}
inline V Str(std::string_view v) {
  Bytes b;
  bsoncore::AppendString(b, v);
  return {bsoncore::TypeString, b};
}
inline V Bool(bool v) { return {bsoncore::TypeBoolean, {static_cast<uint8_t>(v ? 1 : 0)}}; }
// A boolean whose byte is neither 0 nor 1.
inline V BoolByte(uint8_t byte) { return {bsoncore::TypeBoolean, {byte}}; }
inline V Oid(uint8_t last) {
  Bytes b(12, 0);
  b[11] = last;
  return {bsoncore::TypeObjectID, b};
}
inline V Date(int64_t ms) {
  Bytes b;
  bsoncore::AppendDateTime(b, ms);
  return {bsoncore::TypeDateTime, b};
}
inline V Null() { return {bsoncore::TypeNull, {}}; }
inline V Dec128() { return {bsoncore::TypeDecimal128, Bytes(16, 0)}; }

inline Bytes Reply(std::initializer_list<std::pair<std::string_view, V>> fields) {
  Bytes d;
  const int32_t start = bsoncore::AppendDocumentStart(d);
  for (const auto& [key, v] : fields) {
    bsoncore::AppendHeader(d, v.type, key);
    d.insert(d.end(), v.data.begin(), v.data.end());
  }
  (void)bsoncore::AppendDocumentEnd(d, start);
  return d;
}

inline V Doc(std::initializer_list<std::pair<std::string_view, V>> fields) {
  return {bsoncore::TypeEmbeddedDocument, Reply(fields)};
}

inline V Arr(std::initializer_list<V> items) {
  Bytes d;
  const int32_t start = bsoncore::AppendArrayStart(d);
  int i = 0;
  for (const V& v : items) {
    bsoncore::AppendHeader(d, v.type, std::to_string(i++));
    d.insert(d.end(), v.data.begin(), v.data.end());
  }
  (void)bsoncore::AppendDocumentEnd(d, start);
  return {bsoncore::TypeArray, d};
}

}  // namespace quarro::driverutil::testing
