// One no-op note in a cluster's oplog, written with majority and journaled write concern, whose
// reply tells a cluster time known to be majority-committed. The sync and the verifier take their
// cluster times from it. Stateless; call from any thread.
//
//   quarro::Database admin = client->Database("admin");
//   auto [ts, err] = appendoplognote::RunCommand(ctx, admin, std::nullopt, {{"tandry", "why"}});

#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/labeled_error.h"

namespace shared::appendoplognote {

// Codes worth retrying besides the transient ones: LockFailed, NotPrimaryNoSecondaryOk and
// NotPrimaryOrSecondary.
inline const std::vector<quarrogo::quarroext::ErrorCode> RetryableErrorCodes = {
    quarrogo::quarroext::LockFailed, quarrogo::quarroext::NotPrimaryNoSecondaryOk,
    quarrogo::quarroext::NotPrimaryOrSecondary};

// The longest reply text a missing-operationTime error carries before it is cut ("..." follows).
inline constexpr size_t kReplyTruncationBytes = 1024;

// Runs {appendOplogNote: 1, data: note, writeConcern: {w: "majority", j: true}, maxClusterTime?}
// on admin, once. A server whose cluster time already passed max_cluster_time refuses with 209
// (StaleClusterTime) but still reports its operationTime, which counts as success. Any other
// failure is "failed to run appendOplogNote command" (failedDBOperationError); a reply without a
// timestamp operationTime fails with the reply's canonical Extended JSON as the message
// (failedBSONOperationError). admin must be the cluster's admin database.
[[nodiscard]] std::pair<quarro::bson::Timestamp, labelederror::LabeledError> RunCommand(
    const base::Context& ctx, const quarro::Database& admin,
    std::optional<quarro::bson::Timestamp> max_cluster_time, const quarro::bson::D& note);

}  // namespace shared::appendoplognote
