// The catalog stages of the aggregate command (not part of the library's interface):
// $listCatalog, the stored description of collections and views with their indexes, and
// $indexStats, one row per index of a collection.

#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/commands/command_env.h"

namespace testcluster {

// The rows {db, name, type ("collection", "view" or "timeseries"), md {ns, options {uuid, ...the
// collection's options}, indexes [{spec, ready}]}} of every collection of the deployment (db
// empty), of one database (coll empty) or of db.coll, in namespace order. The stage exists from
// server version 6.0 (40324 below). REQUIRES: the store's mu is held.
[[nodiscard]] base::Result<std::vector<Document>> ListCatalog(const CommandEnv& env,
                                                              const Store& store,
                                                              std::string_view db,
                                                              std::string_view coll,
                                                              const Value& spec) REQUIRES(store.mu);

// The rows {name, key, host, accesses {ops, since}, spec, building (while the index is being
// built)} of c's indexes (none for a missing collection; 166 for a view). REQUIRES: the store's
// mu is held.
[[nodiscard]] base::Result<std::vector<Document>> IndexStats(const CommandEnv& env,
                                                             const Collection* c,
                                                             const Value& spec);

}  // namespace testcluster
