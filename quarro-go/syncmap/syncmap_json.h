// The JSON form of a SyncMap: one JSON object with an entry per map entry, as its plain map would
// encode. Kept apart from syncmap.h so only code that writes JSON pays for the JSON header.

#pragma once

#include <concepts>
#include <exception>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quarro-go/syncmap/syncmap.h"

namespace quarrogo::syncmap {

// Keys become member names: texts as they are, integers in decimal, other types by String().
// Values use their nlohmann-json conversion.
template <class K, class V>
[[nodiscard]] base::Result<std::string> MarshalJSON(const SyncMap<K, V>& m) {
  nlohmann::json out = nlohmann::json::object();
  try {
    for (const auto& [k, v] : m.ToPlainMap()) {
      if constexpr (std::is_convertible_v<const K&, std::string>) {
        out[std::string(k)] = v;
      } else if constexpr (std::is_integral_v<K>) {
        out[std::to_string(k)] = v;
      } else {
        out[std::string(k.String())] = v;
      }
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // The JSON library reports values it cannot convert by throwing; that becomes our error here.
    return base::Unexpected(base::New(std::string("json: ") + e.what()));
  }
}

}  // namespace quarrogo::syncmap
