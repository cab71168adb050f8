// A cluster's last operation time through a no-op oplog note: GetLastOpTimeAndSyncShardClusterTime
// runs one note (shared/appendoplognote) inside the retry engine. Stateless; call from any thread.
// The service that keeps the source's time current is service.h.
//
//   auto [ts, err] = lastop::GetLastOpTimeAndSyncShardClusterTime(
//       ctx, src, std::nullopt, true, "FetchSourceLastOpTimeForPartition", retryer);

#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeClient;
}  // namespace tandry::util::dbtypes

namespace tandry::lastop {

using shared::labelederror::LabeledError;

// The note {tandry: calling_context} on client's admin database under retryer (transient errors
// and RetryableErrorCodes), with the client's side as log field.
[[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> GetLastOpTimeAndSyncShardClusterTime(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    std::optional<quarro::bson::Timestamp> max_cluster_time, bool retry_on_lock_failed,
    std::string_view calling_context, const retry::Retryer<>& retryer);

}  // namespace tandry::lastop
