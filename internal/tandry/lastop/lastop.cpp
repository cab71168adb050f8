#include "internal/tandry/lastop/lastop.h"

#include <string>

#include "base/reflect/value.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-go/bsonext/render.h"
#include "shared/labelederror/builder.h"

namespace tandry::lastop {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;

std::pair<bson::Timestamp, LabeledError> RunAppendOplogNote(
    const tdcontext::C& ctx, const quarro::Database& admin,
    std::optional<bson::Timestamp> max_cluster_time, const bson::D& note) {
  bson::D cmd{{"appendOplogNote", int32_t{1}},
              {"data", note},
              {"writeConcern", bson::D{{"w", "majority"}, {"j", true}}}};
  if (max_cluster_time) cmd.push_back({"maxClusterTime", *max_cluster_time});
  quarro::SingleResult res = admin.RunCommand(ctx, base::reflect::Value::OfConst(cmd));
  auto [reply, err] = res.Raw();
  // A server whose clock has already passed the maximum refuses the note with 209 but still
  // reports its operation time, which is all the caller needs.
  if (err && !qx::ErrorHasCode(err, qx::StaleClusterTime)) {
    return {{},
            lbl::LabeledErrorBuilder("failed to run appendOplogNote command")
                .WithWrappedError(err)
                .WithLabels(lbl::kFailedDBOperationError)
                .Build()};
  }
  bson::Raw doc{bson::SharedBytes(std::move(reply))};
  base::Result<bson::RawValue> op_time = doc.LookupErr("operationTime");
  std::optional<bson::Timestamp> ts;
  if (op_time) ts = op_time->TimestampOK();
  if (!ts) {
    base::Result<std::string> text = quarrogo::bsonext::BSONToShortRawJSON(doc.Core());
    std::string message =
        text ? *text
             : base::Sprintf("could not marshal response to ExtJSON: %v", text.error().Message());
    base::Error cause = op_time ? base::New("operationTime is not a timestamp") : op_time.error();
    return {{},
            lbl::LabeledErrorBuilder(std::move(message))
                .WithWrappedError(cause)
                .WithLabels(lbl::kFailedBSONOperationError)
                .Build()};
  }
  return {*ts, nullptr};
}

std::pair<bson::Timestamp, LabeledError> GetLastOpTimeAndSyncShardClusterTime(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    std::optional<bson::Timestamp> max_cluster_time, bool retry_on_lock_failed,
    std::string_view calling_context, const retry::Retryer<>& retryer) {
  retry::Retryer<> r = retryer;
  if (retry_on_lock_failed) r = r.WithErrorCodes({qx::LockFailed});
  // LockFailed is among the codes retried in any case, so the flag only documents the caller.
  r = r.WithClientTypeLogField(client->ClientType()).WithErrorCodes(RetryableErrorCodes);
  const bson::D note{{"tandry", std::string(calling_context)}};
  std::optional<bson::Timestamp> result;
  LabeledError err = r.RunForTransientErrorsOnly(
      ctx, "Running appendOplogNote command.",
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        quarro::Database admin = client->GetClient()->Database("admin");
        auto [ts, e] = RunAppendOplogNote(c, admin, max_cluster_time, note);
        if (e) return e;
        result = ts;
        return nullptr;
      });
  if (err) return {{}, err};
  return {*result, nullptr};
}

}  // namespace tandry::lastop
