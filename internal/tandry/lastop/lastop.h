// A cluster's last operation time through a no-op oplog note: RunAppendOplogNote writes one note
// ({appendOplogNote: 1, data, writeConcern: {w: "majority", j: true}, maxClusterTime?}) and
// returns the reply's operationTime; GetLastOpTimeAndSyncShardClusterTime runs it inside the
// retry engine. Stateless; call from any thread.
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
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeClient;
}  // namespace tandry::util::dbtypes

namespace tandry::lastop {

using shared::labelederror::LabeledError;

// Codes retried besides the transient ones: LockFailed, NotPrimaryNoSecondaryOk and
// NotPrimaryOrSecondary.
inline const std::vector<quarrogo::quarroext::ErrorCode> RetryableErrorCodes = {
    quarrogo::quarroext::LockFailed, quarrogo::quarroext::NotPrimaryNoSecondaryOk,
    quarrogo::quarroext::NotPrimaryOrSecondary};

// One note on admin, no retry. A failure other than 209 is "failed to run appendOplogNote
// command" (failedDBOperationError); a reply without operationTime fails with the reply's
// Extended JSON (failedBSONOperationError).
[[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> RunAppendOplogNote(
    const tdcontext::C& ctx, const quarro::Database& admin,
    std::optional<quarro::bson::Timestamp> max_cluster_time, const quarro::bson::D& note);

// The note {tandry: calling_context} on client's admin database under retryer (transient errors
// and RetryableErrorCodes), with the client's side as log field.
[[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> GetLastOpTimeAndSyncShardClusterTime(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    std::optional<quarro::bson::Timestamp> max_cluster_time, bool retry_on_lock_failed,
    std::string_view calling_context, const retry::Retryer<>& retryer);

}  // namespace tandry::lastop
