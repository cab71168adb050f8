// The cluster's storage kind read under a retryer of its own (10-second limits), for client
// creation and the coordinator. Stateless; call from any thread.

#pragma once

#include <utility>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-go/quarroext/serverstorage/serverstorage.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::serverstorage {

inline constexpr base::Duration kStorageTypeRetryLimit = std::chrono::seconds(10);

// The kind of the cluster behind client's library client, retried on transient failures for 10
// seconds; the retry engine's final error otherwise.
[[nodiscard]] std::pair<quarrogo::quarroext::serverstorage::StorageType,
                        shared::labelederror::LabeledError>
ClusterStorageType(const tdcontext::C& ctx, const dbtypes::UnsafeClient& client);
// The same over a library client (while a typed client is being made).
[[nodiscard]] std::pair<quarrogo::quarroext::serverstorage::StorageType,
                        shared::labelederror::LabeledError>
ClusterStorageType(const tdcontext::C& ctx, quarro::Client& client);

}  // namespace tandry::util::serverstorage
