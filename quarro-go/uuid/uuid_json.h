// nlohmann-json conversion of a UUID: a JSON string holding the canonical text. Kept apart from
// uuid.h so only code that reads or writes JSON pays for the JSON header.

#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quarro-go/uuid/uuid.h"

namespace nlohmann {

template <>
struct adl_serializer<quarrogo::uuid::UUID> {
  static void to_json(json& j, const quarrogo::uuid::UUID& u) { j = u.String(); }

  // nlohmann reports conversion failures by throwing; the callers that decode (such as
  // option::UnmarshalJSON) turn that into an error value at their boundary.
  static void from_json(const json& j, quarrogo::uuid::UUID& u) {
    if (!j.is_string()) throw std::invalid_argument("a UUID must be a JSON string");
    auto parsed = quarrogo::uuid::UUID::Parse(j.get_ref<const std::string&>());
    if (!parsed) throw std::invalid_argument(parsed.error().Message());
    u = *parsed;
  }
};

}  // namespace nlohmann
