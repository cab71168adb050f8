// The $collStats stage (not part of the library's interface): the statistics document of one
// collection that a pipeline starting with {$collStats: {storageStats: {scale}, count: {}}}
// begins with. Sizes are measured from the stored documents unless the server's options or a
// test (testClusterSetReported) fix them, so size thresholds are testable without the data.

#pragma once

#include <string_view>

#include "base/error.h"
#include "testcluster/commands/command_env.h"

namespace testcluster {

// The one document for db.coll (c, null when missing: 26 NamespaceNotFound; a view: 166).
// REQUIRES: the store's mu is held.
[[nodiscard]] base::Result<Document> CollStats(const CommandEnv& env, const Collection* c,
                                               std::string_view db, std::string_view coll,
                                               const Value& spec);

}  // namespace testcluster
