// Test-only: short builders for the server's values and documents, so that test tables read
// like the documents they stand for: D({{"_id", I(1)}, {"sub", Obj({{"s", S("x")}})}}).
// Plain functions returning fresh values; safe from any thread.

#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "testcluster/core/value.h"

namespace testcluster {

inline Value I(int32_t v) { return Value::Int32(v); }
inline Value S(std::string_view v) { return Value::String(v); }

// The fields in the order given (duplicates kept, as a wire document may carry them).
inline Document D(std::initializer_list<std::pair<std::string_view, Value>> fields) {
  Document d;
  for (const auto& [k, v] : fields) d.Append(k, v);
  return d;
}
inline Value Obj(std::initializer_list<std::pair<std::string_view, Value>> fields) {
  return Value::Doc(D(fields));
}
inline Value Arr(std::vector<Value> items) { return Value::Array(std::move(items)); }

}  // namespace testcluster
