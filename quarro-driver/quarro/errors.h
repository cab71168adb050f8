// The error family of the public client API: the fixed error values, the records that calls return
// (command, write, bulk-write, encoding, encryption and timeout errors), the two abstract kinds
// callers query them through (`ServerError`, `LabeledError`) and the predicates the sync classifies
// failures with (`IsDuplicateKeyError`, `IsTimeout`, `ErrorHasLabel`).
//
// Thread-safety: error values and records are immutable once built; share them freely.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/errors.h"

namespace quarro {

class WriteModel;              // the request of a bulk write; defined with the bulk write API
struct ClientBulkWriteResult;  // defined with the client bulk write

// Any error that can be asked about an error label (this library's records and the request
// layer's errors alike).
using LabeledError = driver::LabeledError;

// The client-library errors that carry a server reply. Only this library's kinds implement it.
class ServerError : public LabeledError {
 public:
  virtual std::vector<int64_t> ErrorCodes() const = 0;
  virtual bool HasErrorCode(int64_t code) const = 0;
  // True when some entry has this code and its message contains the text.
  virtual bool HasErrorCodeWithMessage(int64_t code, std::string_view message) const = 0;
  // True when some message contains the text (an empty text is contained in every message).
  virtual bool HasErrorMessage(std::string_view message) const = 0;
};

// An invalid argument; its text is the wrapped error's text and it unwraps to it.
class InvalidArgumentError final : public base::ErrorImpl {
 public:
  explicit InvalidArgumentError(base::Error wrapped) : wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return wrapped_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {wrapped_}; }
  std::string_view TypeName() const override { return "quarro::InvalidArgumentError"; }

 private:
  const base::Error wrapped_;
};

inline base::Error NewInvalidArgumentError(std::string message) {
  return base::MakeError<InvalidArgumentError>(base::New(std::move(message)));
}

// The fixed error values, compared by identity with base::Is.
inline const base::Error& ErrNoDocuments =
    base::Sentinel(base::New("quarro: no documents in result"));
inline const base::Error& ErrClientDisconnected =
    base::Sentinel(base::New("client is disconnected"));
inline const base::Error& ErrWrongClient =
    base::Sentinel(base::New("session was not created by this client"));
inline const base::Error& ErrNilDocument =
    base::Sentinel(NewInvalidArgumentError("document is nil"));
inline const base::Error& ErrNilValue = base::Sentinel(NewInvalidArgumentError("value is nil"));
inline const base::Error& ErrEmptySlice =
    base::Sentinel(NewInvalidArgumentError("must provide at least one element in input slice"));
inline const base::Error& ErrNotSlice =
    base::Sentinel(NewInvalidArgumentError("must provide a non-empty slice"));
inline const base::Error& ErrMultipleIndexDrop =
    base::Sentinel(NewInvalidArgumentError("multiple indexes would be dropped"));
inline const base::Error& ErrInvalidIndexValue = base::Sentinel(base::New("invalid index value"));
inline const base::Error& ErrMissingResumeToken = base::Sentinel(
    base::New("cannot provide resume functionality when the resume token is missing"));
inline const base::Error& ErrNilCursor = base::Sentinel(base::New("cursor is nil"));
inline const base::Error& ErrFileNotFound =
    base::Sentinel(base::New("file with given parameters not found"));
inline const base::Error& ErrMissingFileStoreChunkSize =
    base::Sentinel(base::New("files collection document does not contain a 'chunkSize' field"));
inline const base::Error& ErrMissingChunk =
    base::Sentinel(base::New("EOF missing one or more chunks"));
inline const base::Error& ErrWrongSize =
    base::Sentinel(base::New("chunk size does not match expected size"));
inline const base::Error& ErrStreamClosed =
    base::Sentinel(base::New("stream is closed or aborted"));
// Used only inside the client library.
inline const base::Error& ErrNoMoreChunks = base::Sentinel(base::New("no more chunks remaining"));
inline const base::Error& ErrMaxAwaitTooLong =
    base::Sentinel(base::New("MaxAwaitTime must be less than the operation timeout"));
inline const base::Error& ErrUnacknowledgedHint = base::Sentinel(
    base::New("the 'hint' command parameter cannot be used with unacknowledged writes"));

// An order-sensitive parameter ("hint", "sort", "keys", "cmd") given as a map of several keys.
class ErrMapForOrderedArgument final : public base::ErrorImpl {
 public:
  std::string param_name;

  std::string Message() const override {
    return "multi-key map passed in for ordered parameter " + param_name;
  }
  std::string_view TypeName() const override { return "quarro::ErrMapForOrderedArgument"; }
};

// A command failed on the server.
class CommandError final : public base::ErrorImpl, public ServerError {
 public:
  int32_t code = 0;
  std::string message;
  std::vector<std::string> labels;
  std::string name;  // the server's code name
  base::Error wrapped;
  std::vector<uint8_t> raw;  // the server reply
  // Set only when translating a request-layer error: the text is then the wrapped error's alone.
  bool wrapped_msg_only = false;

  // "(Name) Message: wrapped", each piece only when present; or the wrapped text alone.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::CommandError"; }

  std::vector<int64_t> ErrorCodes() const override { return {code}; }
  bool HasErrorCode(int64_t c) const override { return c == code; }
  bool HasErrorLabel(std::string_view label) const override;
  bool HasErrorMessage(std::string_view m) const override;
  bool HasErrorCodeWithMessage(int64_t c, std::string_view m) const override;
  // Code 50 or the name "MaxTimeMSExpired".
  bool IsMaxTimeMSExpiredError() const;
};

// One failed statement of a write.
class WriteError final : public base::ErrorImpl, public ServerError {
 public:
  int64_t index = 0;  // for bulk writes, the model's position in the caller's list
  int64_t code = 0;
  std::string message;
  std::vector<uint8_t> details;
  std::vector<uint8_t> raw;

  // Message, or "Message: <details text>" when there are details.
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::WriteError"; }

  std::vector<int64_t> ErrorCodes() const override { return {code}; }
  bool HasErrorCode(int64_t c) const override { return c == code; }
  bool HasErrorLabel(std::string_view) const override { return false; }
  bool HasErrorMessage(std::string_view m) const override;
  bool HasErrorCodeWithMessage(int64_t c, std::string_view m) const override;
};

// The failed statements of a write, in order.
class WriteErrors final : public base::ErrorImpl {
 public:
  std::vector<WriteError> errors;

  // "write errors: [...]", the list cut after about 2000 bytes.
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::WriteErrors"; }
};

// A write concern that was not satisfied.
class WriteConcernError final : public base::ErrorImpl {
 public:
  std::string name;
  int64_t code = 0;
  std::string message;
  std::vector<uint8_t> details;
  std::vector<uint8_t> raw;

  // Message, or "(Name) Message".
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::WriteConcernError"; }

  bool IsMaxTimeMSExpiredError() const { return code == 50; }
};

// The public copy of the engine's write concern error.
WriteConcernError publicWriteConcernError(const driver::WriteConcernError& src);

// The error of single-collection insert, update and delete calls.
class WriteException final : public base::ErrorImpl, public ServerError {
 public:
  std::optional<WriteConcernError> write_concern_error;
  WriteErrors write_errors;
  std::vector<std::string> labels;
  std::vector<uint8_t> raw;  // the server reply

  // "write exception: write concern error: ..., write errors: [...]" or "... no causes".
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::WriteException"; }

  // The write errors' codes in order, then the write concern error's.
  std::vector<int64_t> ErrorCodes() const override;
  bool HasErrorCode(int64_t c) const override;
  bool HasErrorLabel(std::string_view label) const override;
  bool HasErrorMessage(std::string_view m) const override;
  bool HasErrorCodeWithMessage(int64_t c, std::string_view m) const override;
};

// A failed statement of a collection bulk write with the model that made it. It answers every
// question through its write error.
class BulkWriteError final : public base::ErrorImpl, public ServerError {
 public:
  WriteError write_error;
  std::shared_ptr<const WriteModel> request;  // may be null

  std::string Message() const override { return write_error.Message(); }
  std::string_view TypeName() const override { return "quarro::BulkWriteError"; }

  std::vector<int64_t> ErrorCodes() const override { return write_error.ErrorCodes(); }
  bool HasErrorCode(int64_t c) const override { return write_error.HasErrorCode(c); }
  bool HasErrorLabel(std::string_view label) const override {
    return write_error.HasErrorLabel(label);
  }
  bool HasErrorMessage(std::string_view m) const override { return write_error.HasErrorMessage(m); }
  bool HasErrorCodeWithMessage(int64_t c, std::string_view m) const override {
    return write_error.HasErrorCodeWithMessage(c, m);
  }
};

// The error of the collection bulk write.
class BulkWriteException final : public base::ErrorImpl, public ServerError {
 public:
  std::optional<WriteConcernError> write_concern_error;
  std::vector<BulkWriteError> write_errors;
  std::vector<std::string> labels;

  // "bulk write exception: ..." as for WriteException.
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::BulkWriteException"; }

  std::vector<int64_t> ErrorCodes() const override;
  bool HasErrorCode(int64_t c) const override;
  bool HasErrorLabel(std::string_view label) const override;
  bool HasErrorMessage(std::string_view m) const override;
  bool HasErrorCodeWithMessage(int64_t c, std::string_view m) const override;
};

// The error of the client-level bulk write. It is no ServerError.
class ClientBulkWriteException final : public base::ErrorImpl {
 public:
  std::optional<WriteError> write_error;  // a top-level error of the whole command
  std::vector<WriteConcernError> write_concern_errors;
  std::map<int64_t, WriteError> write_errors;  // by model index
  // The call's result, when some model may have been applied; null otherwise.
  std::shared_ptr<ClientBulkWriteResult> partial_result;

  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::ClientBulkWriteException"; }

  std::vector<int64_t> ErrorCodes() const;
};

// A value that could not be encoded as a document.
class MarshalError final : public base::ErrorImpl {
 public:
  std::string value_type;  // the name of the caller's value's type
  base::Error err;
  bool wrapped_msg_only = false;

  // "cannot marshal type T to a BSON Document: err", or err's text alone.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::MarshalError"; }
};

// An error of the client-side encryption layer; nothing in the system produces it.
class QuarrocryptError final : public base::ErrorImpl {
 public:
  int32_t code = 0;
  std::string message;
  base::Error wrapped;
  bool wrapped_msg_only = false;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::QuarrocryptError"; }
};

// A transaction's time budget ran out; wraps the last error seen (may be null).
class TimeoutError final : public base::ErrorImpl, public LabeledError {
 public:
  base::Error wrapped;

  // "operation timed out", or "operation timed out: <wrapped text>".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::TimeoutError"; }

  // Asks the first labeled error of the wrapped chain.
  bool HasErrorLabel(std::string_view label) const override;
};

// The length after which JoinBatchErrors stops listing errors.
inline constexpr std::size_t kBatchErrorsTargetLength = 2000;

// "[e1, e2, +N more errors...]": the texts of errs, listing stopped once more than
// kBatchErrorsTargetLength bytes were written.
template <class E>
std::string JoinBatchErrors(std::span<const E> errs) {
  std::string out = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += ", ";
    if (out.size() > kBatchErrorsTargetLength) {
      out += "+" + std::to_string(errs.size() - i) + " more errors...";
      break;
    }
    out += errs[i].Message();
  }
  out += "]";
  return out;
}

// True when the first ServerError of the chain reports a duplicate key (codes 11000, 11001,
// 12582, or 16460 with " E11000 " in its message).
bool IsDuplicateKeyError(const base::Error& err);

// True when the chain shows a timeout: a missed deadline, a pool wait-queue timeout, a timed-out
// transaction, a server time limit, a write concern time limit, a socket timeout or a labeled
// network or time-limit timeout.
bool IsTimeout(const base::Error& err);

// True when the first labeled error of the chain carries the label; false when there is none.
bool ErrorHasLabel(const base::Error& err, std::string_view label);

// What a write call may return beside its error: bits rrNone (no result), rrOne (single-document
// calls return theirs), rrMany (multi-document calls return theirs), rrUnacknowledged.
enum returnResult : uint32_t {
  rrNone = 1,
  rrOne = 2,
  rrMany = 4,
  rrUnacknowledged = 8,
  rrAll = rrOne | rrMany,
  rrAllUnacknowledged = rrAll | rrUnacknowledged,
};
inline bool isAcknowledged(uint32_t rr) { return (rr & rrUnacknowledged) == 0; }

// The public form of a lower-layer error; the first rule that applies wins: null for null or the
// unacknowledged-write marker; ErrClientDisconnected for a closed topology; a CommandError for a
// server error (its text exactly err's, err kept whole as Wrapped) or a legacy query failure; a
// QuarrocryptError; ErrNilValue; a MarshalError; anything else unchanged.
[[nodiscard]] base::Error wrapErrors(const base::Error& err);

// The outcome of a write command: rrAll and null on success; rrAllUnacknowledged and null for an
// unacknowledged write; rrMany and a WriteException for a write command error; otherwise rrNone
// and wrapErrors(err).
struct WriteOutcome {
  uint32_t mode = rrAll;
  base::Error err;
};
[[nodiscard]] WriteOutcome processWriteError(const base::Error& err);

}  // namespace quarro
