#include "quarro-driver/internal/bsonutil/bsonutil.h"

#include "quarro-driver/internal/bsonutil/string_slice.h"

namespace quarro::bsonutil {

base::Result<std::vector<std::string>> StringSliceFromRawValue(std::string_view name,
                                                               const bson::RawValue& value) {
  return StringSliceFromValue(name, value.Core());
}

}  // namespace quarro::bsonutil
