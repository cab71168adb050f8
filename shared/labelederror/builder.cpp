/*
 * Stores the message, cause and metadata through chained setters, each of which overwrites what it
 * set before and returns the builder. Build then classifies the cause, merges the labels found on
 * its chain, wraps it with the message and attaches the metadata. A null cause cuts all of that
 * short and gives a null result.
 */
#include "shared/labelederror/builder.h"

#include <optional>

#include "base/panic.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/driver_errors.h"
#include "quarro-go/sharederrors/message_error.h"

namespace shared::labelederror {
namespace {

struct Classification {
  Label label;
  bool timeout = false;  // put the timeout explanation in front of the text
};

// Client-library failures get a label saying whether the server replied and whether it was a
// timeout; other errors get none.
std::optional<Classification> InfoFromUnderlyingError(const base::Error& err) {
  if (!err) return std::nullopt;
  bool server_reply = base::As<quarro::ServerError>(err) != nullptr;
  // Timeouts are tested first: a server reply that is also a timeout would otherwise get
  // kServerError and lose its explanation.
  if (quarro::IsTimeout(err)) {
    return Classification{server_reply ? kServerTimeoutError : kDriverTimeoutError, true};
  }
  if (server_reply) return Classification{kServerError, false};
  if (quarrogo::quarroext::UnwrapDriverError(err)) return Classification{kDriverError, false};
  return std::nullopt;
}

// An empty message passes the error through unwrapped, and a message without an error becomes the
// error itself. Having neither leaves nothing to report, so it panics.
base::Error WrappedErrorWithOptionalMessage(const base::Error& err, const std::string& msg) {
  if (!err) {
    if (msg.empty())
      base::Panic("cannot build a LabeledError with no error to wrap and no message");
    return quarrogo::sharederrors::NewMessageError(msg);
  }
  if (msg.empty()) return err;
  return quarrogo::sharederrors::WrapWithMessage(err, msg);
}

}  // namespace

LabeledErrorBuilder& LabeledErrorBuilder::WithWrappedError(base::Error err) {
  // Must be read before the move below, which may leave err empty. The flag separates an explicit
  // null from never calling this method, where err_ is null as well but Build still makes an error
  // from the message.
  from_nil_err_ = !err;
  err_ = std::move(err);
  return *this;
}

LabeledErrorBuilder& LabeledErrorBuilder::WithDatabase(std::string database) {
  metadata_.database = std::move(database);
  return *this;
}

LabeledErrorBuilder& LabeledErrorBuilder::WithCollection(std::string collection) {
  metadata_.collection = std::move(collection);
  return *this;
}

LabeledErrorBuilder& LabeledErrorBuilder::WithNamespace(std::string database,
                                                        std::string collection) {
  metadata_.database = std::move(database);
  metadata_.collection = std::move(collection);
  return *this;
}

LabeledErrorBuilder& LabeledErrorBuilder::WithPartition(
    std::shared_ptr<const eventlog::LogObjectMarshaler> p) {
  metadata_.partition = std::move(p);
  return *this;
}

LabeledErrorBuilder& LabeledErrorBuilder::WithFailedCommand(std::string name) {
  metadata_.failed_command = std::move(name);
  return *this;
}

LabeledErrorBuilder& LabeledErrorBuilder::WithFailedRunCommand(std::vector<uint8_t> command) {
  metadata_.failed_run_command = std::move(command);
  return *this;
}

LabeledError BuildableLabeledErrorBuilder::Build() const {
  const LabeledErrorBuilder& b = builder_;
  // Comes before the message check, so a null cause with an empty message returns null and does
  // not panic.
  if (b.from_nil_err_) return nullptr;

  // A copy, since Build is const and may be called again.
  LabelSet labels = labels_;
  std::optional<Classification> info = InfoFromUnderlyingError(b.err_);
  if (info) labels.Add(info->label);
  // The first labeled error below already holds everything gathered beneath it.
  if (LabeledError below = LabeledError::FirstInChain(b.err_)) labels.AddAll(below.Labels());

  // The message goes on first and the timeout explanation after it, so the text reads explanation,
  // message, cause.
  base::Error chain = WrappedErrorWithOptionalMessage(b.err_, b.msg_);
  if (info && info->timeout)
    chain = quarrogo::sharederrors::WrapWithMessage(chain, std::string(kTimeoutExplanation));
  return MakeLabeledError(std::move(chain), std::move(labels), b.metadata_);
}

}  // namespace shared::labelederror
