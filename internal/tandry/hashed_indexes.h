// Dropping the hashed indexes of a destination collection, for start requests that build hashed
// indexes later or not at all. IndexInfo stands in for the index catalog's record of one index
// until that catalog lands: only the name and the index document are read here. Stateless; any
// thread.
//
//   LabeledError err = dropHashedIndexesFromCollection(ctx, coll, indexes, retryer, uuid);

#pragma once

#include <string>
#include <vector>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationCollection;
}  // namespace tandry::util::dbtypes

namespace tandry {

// One index of a collection: its name and its index document ({key: {...}, name, ...}).
struct IndexInfo {
  std::string Name;
  quarro::bson::D Spec;
};

// True when a value of the spec's key document is the text "hashed"; false without a key
// document.
bool IsHashed(const IndexInfo& index);

// Drops each hashed index of `indexes`, in order, following renames of the collection by uuid. An
// index already gone (27 IndexNotFound) is skipped with a debug line; any other failure is
// returned at once and the later indexes stay.
[[nodiscard]] shared::labelederror::LabeledError dropHashedIndexesFromCollection(
    const tdcontext::C& ctx, const util::dbtypes::DestinationCollection& coll,
    const std::vector<IndexInfo>& indexes, const retry::Retryer<>& retryer,
    const quarrogo::uuid::UUID& uuid);

}  // namespace tandry
