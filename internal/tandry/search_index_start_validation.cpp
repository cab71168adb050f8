// The search index migration switch and the set of namespaces whose renames change event
// application refuses because they carry a migrated search index.

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/searchindex/search_index.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;

// Decides whether the migration applies to this instance and, from the stored baseline, builds the
// set of protected "db.coll" names. The order of the checks matters: switch, then coordinator,
// then versions, so a follower next to a 5.0 cluster gets {false, nullptr} and no error. An error
// means the feature is wanted but one side is below 6.0. The set is read from the destination, so
// the baseline has to be written before the set is built.
std::pair<bool, LabeledError> Tandry::isSearchIndexMigrationEnabled(const tdcontext::C& ctx) const {
  if (!ctx.HiddenFlags() || !ctx.HiddenFlags()->EnableSearchIndexMigration) return {false, nullptr};
  if (!syncedMetaData_->IsCoordinator()) return {false, nullptr};
  const quarrogo::versions::ServerVersion min{6, 0};
  if (!srcClient_->GetVersion().AtLeast(min) || !dstClient_->GetVersion().AtLeast(min)) {
    return {false, lbl::NewBuilder("Search Index migration is enabled but requires QuarroDB 6.0 or "
                                   "later on both the source and destination clusters")
                       .WithLabels(lbl::kUnsupportedTandryOperationError, lbl::kNonTransientError)
                       .Build()};
  }
  return {true, nullptr};
}

LabeledError Tandry::setSearchIndexMigratedNamespaceSet(const tdcontext::C& ctx) {
  // Stored first, so that a disabled instance or a failed read ends with an empty set, not a null
  // pointer or an outdated set.
  SearchIndexMigratedNamespaces = std::make_shared<const std::set<std::string>>();
  constexpr std::string_view kWrap =
      "failed to determine which namespaces carry a migrated Search Index";
  auto [enabled, err] = isSearchIndexMigrationEnabled(ctx);
  if (err) return lbl::Wrap(err, std::string(kWrap));
  if (!enabled) return nullptr;
  const std::string db(constants::kMetadataDBName);
  const std::string coll(searchindex::kBaselineCollName);
  auto [baseline, read_err] =
      searchindex::ReadBaseline(ctx, *dstClient_->UnsafeDatabase(db)->UnsafeCollection(coll),
                                Retryer()
                                    .WithClientTypeLogField(quarrogo::clienttype::Destination)
                                    .WithDatabaseLogField(db)
                                    .WithCollectionLogField(coll));
  if (read_err) return lbl::Wrap(read_err, std::string(kWrap));
  auto set = std::make_shared<std::set<std::string>>();
  // Several indexes on one collection collapse into one entry: `plot` and `vec` on app.books give
  // just "app.books".
  for (const searchindex::BaselineIndex& b : baseline) set->insert(b.DBName + "." + b.CollName);
  // Replaced as a whole once it is complete; whoever holds the former pointer keeps the former
  // set.
  SearchIndexMigratedNamespaces = std::move(set);
  return nullptr;
}

}  // namespace tandry
