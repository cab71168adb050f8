/*
 * Resolves a state collection's name with one lookup in the encrypted-fields BSON: a string stored
 * under the key wins, and an absent key yields a name built from the collection and the kind.
 */
#include "quarro-driver/internal/csfle/state_collections.h"

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::csfle {

namespace bc = quarro::bsoncore;

base::Result<std::string> GetEncryptedStateCollectionName(std::span<const uint8_t> encrypted_fields,
                                                          std::string_view collection,
                                                          std::string_view kind) {
  const std::string key = std::string(kind) + "Collection";
  auto v = bc::Document(encrypted_fields).LookupErr(key);
  if (!v) {
    // Only an absent key selects the default. Other lookup errors go back to the caller, or a
    // malformed document would pass for one that names nothing.
    if (base::Is(v.error(), bc::ErrElementNotFound)) {
      return "enxcol_." + std::string(collection) + "." + std::string(kind);
    }
    return base::Unexpected(v.error());
  }
  if (auto name = v->StringValueOK()) return std::move(*name);
  return base::Unexpected(
      base::Errorf("expected string for '%v', got: %v", key, std::string(bc::String(v->type))));
}

}  // namespace quarro::csfle
