// The JSON form of an Option: the literal null when absent, the value's own JSON when present.
// Kept apart from option.h so only code that reads or writes JSON pays for the JSON header.
// Records that nlohmann-json converts pick Options up through the adl_serializer below.

#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quarro-go/option/option.h"

namespace quarrogo::option {

// "null", or the value's JSON text.
template <class T>
[[nodiscard]] base::Result<std::string> MarshalJSON(const Option<T>& o) {
  try {
    nlohmann::json j = o;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // The JSON library reports values it cannot convert by throwing; it becomes our error here.
    return base::Unexpected(base::New(std::string("json: ") + e.what()));
  }
}

// Exactly the four bytes null make o absent. Anything else is decoded into a fresh T; on failure
// the decoder's error is returned and o is left as it was.
template <class T>
[[nodiscard]] base::Error UnmarshalJSON(Option<T>& o, std::string_view bytes) {
  if (bytes == "null") {
    o.ResetForDecoder();
    return nullptr;
  }
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("json: invalid JSON text");
  try {
    T fresh = j.get<T>();
    o.SetDecodedForDecoder(std::move(fresh));
    return nullptr;
  } catch (const std::exception& e) {
    return base::New(std::string("json: ") + e.what());
  }
}

}  // namespace quarrogo::option

namespace nlohmann {

template <class T>
struct adl_serializer<quarrogo::option::Option<T>> {
  static void to_json(json& j, const quarrogo::option::Option<T>& o) {
    if (o.IsNone()) {
      j = nullptr;
    } else {
      j = o.MustGet();
    }
  }
  // Throws like every nlohmann conversion; MarshalJSON / UnmarshalJSON turn that into errors.
  static void from_json(const json& j, quarrogo::option::Option<T>& o) {
    if (j.is_null()) {
      o.ResetForDecoder();
    } else {
      o.SetDecodedForDecoder(j.get<T>());
    }
  }
};

}  // namespace nlohmann
