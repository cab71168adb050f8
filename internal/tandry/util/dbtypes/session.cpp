/*
 * Forwards transaction and time-advancing calls to the library session and passes each returned
 * error through the virtual Label, so the source and destination classes differ only in which
 * labelled error they build. WithTransaction does more: it wraps the caller's callback to log each
 * call, and may start the library's runner a second time. The two free functions serve it, one
 * rendering the session ID for the log, the other deciding whether an error permits that second
 * run.
 */
#include "internal/tandry/util/dbtypes/session.h"

#include <utility>

#include "internal/tandry/util/dbtypes/labeled_errors.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::util::dbtypes {

LabeledError sessionHandle::StartTransaction(quarro::TransactionBuilders opts) const {
  return Label(session_->StartTransaction(std::move(opts)), "StartTransaction");
}

LabeledError sessionHandle::AbortTransaction(const C& ctx) const {
  return Label(session_->AbortTransaction(ctx), "AbortTransaction");
}

LabeledError sessionHandle::CommitTransaction(const C& ctx) const {
  return Label(session_->CommitTransaction(ctx), "CommitTransaction");
}

LabeledError sessionHandle::AdvanceClusterTime(std::span<const uint8_t> ct) const {
  return Label(session_->AdvanceClusterTime(ct), "AdvanceClusterTime");
}

LabeledError sessionHandle::AdvanceOperationTime(quarro::session::Timestamp ts) const {
  return Label(session_->AdvanceOperationTime(ts), "AdvanceOperationTime");
}

WithError<std::any> sessionHandle::WithTransaction(const C& ctx, const TransactionFn& fn,
                                                   quarro::TransactionBuilders opts) const {
  const std::string session_id = jsonifyQuarroSessionID(session_->ID());
  const C lctx = ctx.WithSubLogger([&](const eventlog::Logger& l) {
    return l.With().RawJSON("sessionID", session_id).Logger();
  });

  // The call count and the previous call's error run on across both library runs.
  int64_t times_called = 0;
  // Captured by reference in the wrapper, so it must outlive both runs below.
  base::Error previous;
  const quarro::TransactionCallback wrapped =
      [&](const base::Context& tctx) -> quarro::TransactionResult {
    // Counting before the test makes the first call 1, which stays at trace because there is no
    // previous error. A second call after code 112 logs at debug, after code 24 at trace.
    ++times_called;
    // Retries after a lock time-out are expected under load; they stay at trace.
    const bool loud = times_called > 1 && !quarrogo::quarroext::ErrorHasCode(
                                              previous, quarrogo::quarroext::ErrorCode(24));
    auto line = loud ? lctx.GetLogger().Debug() : lctx.GetLogger().Trace();
    if (line.Enabled()) {
      line.AnErr("errorFromPreviousTransactionFunctionCall", previous)
          .Int("timesCalled", times_called)
          .Str("transactionIdentifier", Identifier())
          .Msg("Calling transaction callback.");
    }
    // The callback gets the runner's context, which carries the session, rewrapped so that the
    // sub-logger with sessionID stays attached.
    quarro::TransactionResult r = fn(lctx.WithNewWrappedCtx(tctx));
    // Stored only after the log line, so each line reports the error of the call before it.
    previous = r.err;
    return r;
  };

  quarro::TransactionResult r = session_->WithTransaction(lctx, wrapped, opts);
  // Tests the caller's own context and the unlabelled error. While the context is live the first
  // result is final, whatever its error.
  if (!ctx.Done() || !isTransientTxnError(r.err)) {
    return {std::move(r.value), Label(r.err, "WithTransaction")};
  }
  lctx.GetLogger()
      .Debug()
      .AnErr("expectedErrorFromWithTransaction", r.err)
      .AnErr("expectedCtxErr", ctx.Err())
      .Msg("Retrying function in transaction after transient error.");
  // The second result replaces the first and is returned even if it is transient again.
  r = session_->WithTransaction(lctx, wrapped, opts);
  return {std::move(r.value), Label(r.err, "WithTransaction")};
}

LabeledError SourceSession::Label(const base::Error& err, std::string failed_command) const {
  return newLabeledErrorForSourceSession(err, *this, std::move(failed_command));
}

LabeledError DestinationSession::Label(const base::Error& err, std::string failed_command) const {
  return newLabeledErrorForDestinationSession(err, *this, std::move(failed_command));
}

std::string jsonifyQuarroSessionID(std::span<const uint8_t> id_doc) {
  const quarro::bsoncore::Document doc(id_doc);
  if (!doc.Validate()) {
    const quarro::bsoncore::Value id = doc.Lookup("id");
    // The size check must come before the copy into the fixed array; a 15-byte binary falls
    // through to Extended JSON.
    if (auto bin = id.BinaryOK(); bin.has_value() && bin->subtype == quarrogo::uuid::kUUIDSubtype &&
                                  bin->data.size() == quarrogo::uuid::UUID::kSize) {
      quarrogo::uuid::UUID::Bytes bytes{};
      std::copy(bin->data.begin(), bin->data.end(), bytes.begin());
      return R"({"id": {"$uuid": ")" + quarrogo::uuid::UUID(bytes).String() + R"("}})";
    }
  }
  auto text = quarro::bson::MarshalExtJSON(quarro::bson::Raw(quarro::bson::SharedBytes(
                                               std::vector<uint8_t>(id_doc.begin(), id_doc.end()))),
                                           true, false);
  // The text is logged as raw JSON, so a failed conversion still yields a valid JSON value.
  return text ? *text : std::string("null");
}

bool isTransientTxnError(const base::Error& err) {
  if (!err) return false;
  const auto* server = base::As<quarro::ServerError>(err);
  return server != nullptr && server->HasErrorLabel("TransientTransactionError");
}

}  // namespace tandry::util::dbtypes
