/*
 * Passes each call straight to the BSON marshalling functions and returns their result or error as
 * it is; Option::UnmarshalBSONValue adds its message prefix to decoding errors afterwards.
 */
#include "quarro-go/option/option.h"

#include "quarro-driver/bson/marshal.h"

namespace quarrogo::option::internal_option {

base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>> MarshalWithRegistry(
    const base::reflect::Value& value) {
  return quarro::bson::MarshalValue(value);
}

base::Error UnmarshalWithRegistry(quarro::bsoncore::Type type, std::span<const uint8_t> data,
                                  const base::reflect::Value& target) {
  return quarro::bson::UnmarshalValue(type, data, target);
}

}  // namespace quarrogo::option::internal_option
