/*
 * Gets a cluster's operation time from the answer to appendOplogNote, with the retry engine
 * running the attempts and the successful one supplying the time.
 */
#include "internal/tandry/lastop/lastop.h"

#include <string>

#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-driver/quarro/client.h"
#include "shared/appendoplognote/appendoplognote.h"

namespace tandry::lastop {

namespace bson = quarro::bson;
namespace qx = quarrogo::quarroext;

std::pair<bson::Timestamp, LabeledError> GetLastOpTimeAndSyncShardClusterTime(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    std::optional<bson::Timestamp> max_cluster_time, bool retry_on_lock_failed,
    std::string_view calling_context, const retry::Retryer<>& retryer) {
  // A copy, since the caller's retryer is const and may serve other calls with its own settings.
  retry::Retryer<> r = retryer;
  if (retry_on_lock_failed) r = r.WithErrorCodes({qx::LockFailed});
  // LockFailed is among the codes retried in any case, so the flag only documents the caller.
  r = r.WithClientTypeLogField(client->ClientType())
          .WithErrorCodes(shared::appendoplognote::RetryableErrorCodes);
  const bson::D note{{"tandry", std::string(calling_context)}};
  // Only a successful attempt fills this, so a null err below means it holds a value. On failure
  // the caller gets a default Timestamp that says nothing about the cluster.
  std::optional<bson::Timestamp> result;
  LabeledError err = r.RunForTransientErrorsOnly(
      ctx, "Running appendOplogNote command.",
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        quarro::Database admin = client->GetClient()->Database("admin");
        auto [ts, e] = shared::appendoplognote::RunCommand(c, admin, max_cluster_time, note);
        if (e) return e;
        result = ts;
        return nullptr;
      });
  if (err) return {{}, err};
  return {*result, nullptr};
}

}  // namespace tandry::lastop
