// A deep copy through the value's BSON form: the value is encoded to a BSON document and decoded
// into a fresh value, so only what the BSON form carries survives (a field tagged `bson:"-"` comes
// back zero). Kept apart from clone.h so that plain deep copies do not pull in the BSON codecs.
// Not synchronised: the caller owns the value being copied.

#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::clone {

// The copy of value made by bson::Marshal and bson::Unmarshal with the default registry. Errors
// are message wrappers: "failed to Marshal object in ByBsonMarshaller: <cause>" when the value
// cannot be encoded as a document, "failed to Unmarshal object in ByBsonMarshaller: <cause>" when
// the document cannot be decoded back into a T.
template <class T>
[[nodiscard]] base::Result<T> ByBsonMarshaller(const T& value) {
  base::Result<std::vector<uint8_t>> doc = quarro::bson::Marshal(value);
  if (!doc) {
    return base::Unexpected(quarrogo::sharederrors::WrapWithMessage(
        doc.error(), "failed to Marshal object in ByBsonMarshaller"));
  }
  T copy{};
  if (base::Error err = quarro::bson::Unmarshal(*doc, copy)) {
    return base::Unexpected(quarrogo::sharederrors::WrapWithMessage(
        err, "failed to Unmarshal object in ByBsonMarshaller"));
  }
  return copy;
}

}  // namespace quarrogo::clone
