#include "quarro-driver/internal/bsonutil/bsonutil.h"

#include <fmt/format.h>

#include <optional>

namespace quarro::bsonutil {

base::Result<std::vector<std::string>> StringSliceFromRawValue(std::string_view name,
                                                               const bson::RawValue& value) {
  const std::optional<bson::RawArray> array = value.ArrayOK();
  if (!array) {
    return base::Unexpected(base::New(fmt::format("expected '{}' to be an array but it's a BSON {}",
                                                  name, bson::String(value.Type()))));
  }
  base::Result<std::vector<bson::RawValue>> values = array->Values();
  if (!values) return base::Unexpected(values.error());

  std::vector<std::string> out;
  out.reserve(values->size());
  for (const bson::RawValue& v : *values) {
    std::optional<std::string> text = v.StringValueOK();
    if (!text) {
      return base::Unexpected(
          base::New(fmt::format("expected '{}' to be an array of strings, but found a BSON {}",
                                name, bson::String(v.Type()))));
    }
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace quarro::bsonutil
