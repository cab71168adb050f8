// Reading a cluster's storage kind: the engine type the storage statistics of admin.system.version
// report, "layered" meaning disaggregated storage. No retries of its own; callers that want them
// use the retried form in internal/tandry/util/serverstorage. Stateless; call from any thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-go/quarroext/serverstorage/serverstorage.h"

namespace quarrogo::quarroext::serverstorage {

// DisaggregatedStorage when any engine type is exactly "layered"; AttachedStorage otherwise
// (also for none).
StorageType StorageTypeFromEngineTypes(std::span<const std::string> types);

// The "type" of one result document of the storage-kind aggregation; "" when it has none. A type
// that is no text is an error.
[[nodiscard]] base::Result<std::string> DecodeEngineType(std::span<const uint8_t> doc);

// The aggregation [{$collStats: {storageStats: {}}}, {$project: {type:
// "$storageStats.tessitor.type"}}] on admin.system.version with read concern majority:
// "fetch cluster storage type: ..." when it fails, "read cluster storage type: ..." when its
// results cannot be read.
[[nodiscard]] base::Result<StorageType> ClusterStorageType(const base::Context& ctx,
                                                           quarro::Client& client);

}  // namespace quarrogo::quarroext::serverstorage
