// GetEncryptedStateCollectionName: the name of a state collection of an encrypted collection. The
// encrypted-fields document may name it under "<kind>Collection" (escCollection, ecocCollection);
// otherwise it is "enxcol_.<collection>.<kind>".
//
//   auto esc = csfle::GetEncryptedStateCollectionName(fields, "orders",
//   csfle::kEncryptedStateCollection);
//   // "enxcol_.orders.esc" unless fields name another

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarro::csfle {

inline constexpr std::string_view kEncryptedStateCollection = "esc";
inline constexpr std::string_view kEncryptedCompactionCollection = "ecoc";

// Fails with "expected string for '<key>', got: <BSON type>" when the key holds another type, and
// with the lookup's error for a malformed document.
[[nodiscard]] base::Result<std::string> GetEncryptedStateCollectionName(
    std::span<const uint8_t> encrypted_fields, std::string_view collection, std::string_view kind);

}  // namespace quarro::csfle
