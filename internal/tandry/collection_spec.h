// One collection's catalog entry and one destination collection's UUID, as the coordinator reads
// them. They take what they need of the coordinator explicitly (retry settings, clients), so the
// coordinator's methods of the same names are thin calls of these. Stateless; call from any task.

#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

// The entry of db.coll (the collection of uuid) at ts: on servers below 6.0 through
// listCollections under a one-entry filter (none when the first entry has another name), else
// through the collection-level $listCatalog read, which follows a rename.
[[nodiscard]] std::pair<std::optional<listcatalogspec::SpecPtr>, shared::labelederror::LabeledError>
getCollectionSpec(const tdcontext::C& ctx, const retry::Settings& settings,
                  const util::dbtypes::UnsafeClient& client, const std::string& db,
                  const std::string& coll, const quarrogo::uuid::UUID& uuid,
                  const listcatalogspec::ClusterTime& ts);

// The UUID of collection coll of db. side names the cluster in messages ("destination").
// Anything but exactly one entry under the name fails; so does a view.
[[nodiscard]] std::pair<quarrogo::uuid::UUID, shared::labelederror::LabeledError> GetCollectionUUID(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::UnsafeDatabase& db, const std::string& side, const std::string& coll);

}  // namespace tandry
