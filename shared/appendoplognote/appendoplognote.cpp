/*
 * Sends one appendOplogNote command and turns its reply into either a timestamp or a labeled
 * error. The reply is examined even when the driver reports StaleClusterTime, so the command error
 * alone does not decide the outcome. Each failure pairs an empty timestamp with an error, and
 * success pairs the time with a null error, so callers must test the error first.
 */
#include "shared/appendoplognote/appendoplognote.h"

#include <string>

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/builder.h"

namespace shared::appendoplognote {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;

namespace {

// The reply as the message of a missing-operationTime error: canonical Extended JSON, cut.
std::string ReplyText(const bson::Raw& reply) {
  // A reply that cannot be marshaled still yields text, so the caller's error is built either way.
  base::Result<std::string> text = bson::MarshalExtJSON(reply, /*canonical=*/true, false);
  if (!text) {
    return base::Sprintf("could not marshal response to ExtJSON: %v", text.error().Message());
  }
  // The limit counts bytes before the dots: a text of 1024 stays whole, one of 1025 becomes 1027.
  if (text->size() > kReplyTruncationBytes) {
    text->resize(kReplyTruncationBytes);
    text->append("...");
  }
  return std::move(*text);
}

}  // namespace

std::pair<bson::Timestamp, lbl::LabeledError> RunCommand(
    const base::Context& ctx, const quarro::Database& admin,
    std::optional<bson::Timestamp> max_cluster_time, const bson::D& note) {
  bson::D cmd{{"appendOplogNote", int32_t{1}},
              {"data", note},
              {"writeConcern", bson::D{{"w", "majority"}, {"j", true}}}};
  // Left out entirely when unset, and added last so the fields before it keep their places.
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
    // A field that is present with another type brings no lookup error to wrap, so one is made
    // here.
    base::Error cause = op_time ? base::New("operationTime is not a timestamp") : op_time.error();
    return {{},
            lbl::LabeledErrorBuilder(ReplyText(doc))
                .WithWrappedError(cause)
                .WithLabels(lbl::kFailedBSONOperationError)
                .Build()};
  }
  return {*ts, nullptr};
}

}  // namespace shared::appendoplognote
