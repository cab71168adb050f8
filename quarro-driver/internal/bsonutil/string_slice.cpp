#include "quarro-driver/internal/bsonutil/string_slice.h"

#include <fmt/format.h>

#include <optional>

#include "quarro-driver/bsoncore/array.h"

namespace quarro::bsonutil {

base::Result<std::vector<std::string>> StringSliceFromValue(std::string_view name,
                                                            const bsoncore::Value& value) {
  const std::optional<bsoncore::Array> array = value.ArrayOK();
  if (!array) {
    return base::Unexpected(base::New(fmt::format("expected '{}' to be an array but it's a BSON {}",
                                                  name, bsoncore::String(value.type))));
  }
  base::Result<std::vector<bsoncore::Value>> values = array->Values();
  if (!values) return base::Unexpected(values.error());

  std::vector<std::string> out;
  out.reserve(values->size());
  for (const bsoncore::Value& v : *values) {
    std::optional<std::string> text = v.StringValueOK();
    if (!text) {
      return base::Unexpected(
          base::New(fmt::format("expected '{}' to be an array of strings, but found a BSON {}",
                                name, bsoncore::String(v.type))));
    }
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace quarro::bsonutil
