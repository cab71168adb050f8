// The readable summary of duplicate-key conflicts that a server reports when an index cannot be
// made unique (code 359): the reply's "violations" list, each entry a group of documents that
// share a key, given by their "ids". Pure functions; call from any thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/value.h"

namespace shared::logger {

// One group of conflicting documents: the text forms of their `_id` values, in reply order.
struct ConflictGroup {
  std::vector<std::string> ids;
};

// The groups of reply["violations"]: an array of documents, each with an optional array "ids".
// Errors: the reply cannot be read, "violations" is missing, or a value has the wrong type.
[[nodiscard]] base::Result<std::vector<ConflictGroup>> DecodeConflictGroups(
    std::span<const uint8_t> reply);

// The default text form of an id: ObjectID("<hex>") for an object identifier, the bare text for a
// string, decimal for numbers, true or false, and the canonical Extended JSON text otherwise.
std::string IdText(const quarro::bsoncore::Value& v);

// "There are N total groups of conflicts." and, when with_ids, the first 10 ids of each of the
// first 10 groups, with the number of ids and groups left out:
//   There are 2 total groups of conflicts. The first 10 conflicts in each group are: [[1, 2], [3,
//   4]]
// Without ids (document contents may not be logged) only the first sentence is returned.
std::string ConflictSummary(const std::vector<ConflictGroup>& groups, bool with_ids);

}  // namespace shared::logger
