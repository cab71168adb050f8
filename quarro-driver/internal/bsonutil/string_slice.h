// The raw-layer form of StringSliceFromRawValue (bsonutil.h), for readers of replies that work on
// bsoncore views and need no owning values. Not part of this library's interface. Only reads its
// arguments; callable from any thread.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::bsonutil {

// The texts (copies) of an array value whose elements are all strings, in order; the errors of
// StringSliceFromRawValue, with name used only in their texts.
[[nodiscard]] base::Result<std::vector<std::string>> StringSliceFromValue(
    std::string_view name, const bsoncore::Value& value);

}  // namespace quarro::bsonutil
