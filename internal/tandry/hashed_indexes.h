// Dropping the hashed indexes of a destination collection, for start requests that build hashed
// indexes later or not at all. The indexes are the index catalog's records; only their names and
// key documents are read here. Stateless; any thread.
//
//   LabeledError err = dropHashedIndexesFromCollection(ctx, coll, indexes, retryer, uuid);

#pragma once

#include <memory>
#include <vector>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationCollection;
}  // namespace tandry::util::dbtypes
namespace tandry::indexcatalog {
class IndexInfo;
}  // namespace tandry::indexcatalog

namespace tandry {

// Drops each hashed index of `indexes`, in order, following renames of the collection by uuid. An
// index already gone (27 IndexNotFound) is skipped with a debug line; any other failure is
// returned at once and the later indexes stay.
[[nodiscard]] shared::labelederror::LabeledError dropHashedIndexesFromCollection(
    const tdcontext::C& ctx, const util::dbtypes::DestinationCollection& coll,
    const std::vector<std::shared_ptr<const indexcatalog::IndexInfo>>& indexes,
    const retry::Retryer<>& retryer, const quarrogo::uuid::UUID& uuid);

}  // namespace tandry
