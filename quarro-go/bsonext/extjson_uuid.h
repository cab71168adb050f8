// FixUUIDsInExtJSON: rewrites the binary UUIDs of an Extended JSON text
// ({"$binary":{"base64":"...","subType":"04"}}) into their readable form ({"$uuid":"0123...-..."}),
// for log lines of change events. Linear in the text and with constant stack depth, so
// multi-megabyte texts are fine. Pure function; call from any thread.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarrogo::bsonext {

// The text with every subtype-04 binary written as {"$uuid":"<canonical lower-case form>"}. A
// binary whose base64 does not decode to 16 bytes is removed from the text and reported as
// "failed to replace base64 UUID (<match>): failed to decode base64 (<b64>)" (or "failed to parse
// base64 (<b64>) as UUID"); the other matches are still rewritten, and the error is the last
// failure. Callers use the text only when there is no error.
struct FixedExtJSON {
  std::string text;
  base::Error err;
};
FixedExtJSON FixUUIDsInExtJSON(std::string_view ext_json);

}  // namespace quarrogo::bsonext
