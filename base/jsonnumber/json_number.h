// base::JSONNumber: a number held as its JSON text ("42", "-1.5e3"), the one program type both
// BSON libraries encode as a 64-bit integer when the text is a decimal int64 and as a double
// otherwise. A plain value type.

#pragma once

#include <string>

#include "base/reflect/type.h"

namespace base {

struct JSONNumber {
  std::string text;
  friend bool operator==(const JSONNumber&, const JSONNumber&) = default;
};
// Described as a named text type, "json.Number".
TANDRY_DESCRIBED(JSONNumber);

}  // namespace base
