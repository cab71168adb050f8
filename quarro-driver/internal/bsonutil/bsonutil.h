// Small readers of raw BSON values used where server replies are unpacked (the handshake reply's
// lists of names, for example). Not part of this library's interface. Every function only reads
// its arguments and may be called from any thread.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/raw.h"

namespace quarro::bsonutil {

// The texts of an array value whose elements are all strings, in order (an empty array gives an
// empty list). name is the field's name, used only in the error texts:
//   "expected '<name>' to be an array but it's a BSON <type name>" when value is not an array;
//   "expected '<name>' to be an array of strings, but found a BSON <type name>" for the first
//   element that is not a string;
// and the raw layer's error unchanged when the array's elements cannot be read.
[[nodiscard]] base::Result<std::vector<std::string>> StringSliceFromRawValue(
    std::string_view name, const bson::RawValue& value);

}  // namespace quarro::bsonutil
