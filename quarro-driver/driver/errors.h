// The error kinds of the client library's request layer: a failed command (`Error`), a successful
// reply that still reports failed writes (`WriteCommandError`) and its parts, the fixed error
// values of the layer, the error labels servers send, and the retry modes. The execution engine and
// the server monitor ask these errors whether a command may be retried and what state the node is
// in.
//
// Thread-safety: every kind is an immutable value once built; share and read from any thread.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/description/version.h"

namespace quarro::bsoncore {
class Element;
}  // namespace quarro::bsoncore

namespace quarro::driver {

// Implemented by every client-library error that carries error labels, so callers can ask any
// such error about a label without knowing its kind.
class LabeledError {
 public:
  virtual ~LabeledError() = default;
  virtual bool HasErrorLabel(std::string_view label) const = 0;
};

// Implemented by the socket layer's errors, which know whether they were a timeout.
class SocketError {
 public:
  virtual ~SocketError() = default;
  virtual bool Timeout() const = 0;
};

// Error labels as they travel in a reply's "errorLabels".
inline constexpr std::string_view UnknownTransactionCommitResult = "UnknownTransactionCommitResult";
inline constexpr std::string_view TransientTransactionError = "TransientTransactionError";
inline constexpr std::string_view NetworkError = "NetworkError";
inline constexpr std::string_view RetryableWriteError = "RetryableWriteError";
inline constexpr std::string_view NoWritesPerformed = "NoWritesPerformed";
inline constexpr std::string_view ErrSystemOverloadedError = "SystemOverloadedError";
inline constexpr std::string_view ErrRetryableError = "RetryableError";

// Write-concern codes that decide whether a failed commit gets the unknown-commit-result label.
inline constexpr int32_t kUnknownReplWriteConcernCode = 79;
inline constexpr int32_t kUnsatisfiableWriteConcernCode = 100;

// The server kind of a router; routers of wire version 8 or older only retry on labels.
inline constexpr uint32_t kRouterServerKind = 256;

// The fixed error values of the request layer.
inline const base::Error& ErrNoCursor =
    base::Sentinel(base::New("database response does not contain a cursor"));
inline const base::Error& ErrCursorNotFound = base::Sentinel(base::New("cursor not found"));
inline const base::Error& ErrUnacknowledgedWrite =
    base::Sentinel(base::New("unacknowledged write"));
inline const base::Error& ErrUnsupportedStorageEngine = base::Sentinel(base::New(
    "this QuarroDB deployment does not support retryable writes. Please add retryWrites=false to "
    "your connection string"));
inline const base::Error& ErrNoDocCommandResponse =
    base::Sentinel(base::New("command returned no documents"));
inline const base::Error& ErrMultiDocCommandResponse =
    base::Sentinel(base::New("command returned multiple documents"));
inline const base::Error& ErrReplyDocumentMismatch =
    base::Sentinel(base::New("number of documents returned does not match numberReturned field"));
inline const base::Error& ErrNonPrimaryReadPref =
    base::Sentinel(base::New("read preference in a transaction must be primary"));
inline const base::Error& ErrEmptyReadConcern =
    base::Sentinel(base::New("a read concern must have at least one field set"));
inline const base::Error& ErrEmptyWriteConcern =
    base::Sentinel(base::New("a write concern must have at least one field set"));
inline const base::Error& ErrDocumentTooLarge =
    base::Sentinel(base::New("an inserted document is too large"));
// Used only inside the client library.
inline const base::Error& ErrDatabaseNameEmpty =
    base::Sentinel(base::New("database name cannot be empty"));
inline const base::Error& ErrNegativeW =
    base::Sentinel(base::New("write concern `w` field cannot be a negative number"));
inline const base::Error& ErrInconsistent =
    base::Sentinel(base::New("a write concern cannot have both w=0 and j=true"));

// "operation not sent to server, as Timeout would be exceeded: context deadline exceeded"; it wraps
// the context's deadline error, so a test for a missed deadline matches it too.
inline const base::Error& ErrDeadlineWouldBeExceeded =
    base::Sentinel(base::NewWrapped("operation not sent to server, as Timeout would be exceeded: " +
                                        base::ErrDeadlineExceeded.Message(),
                                    {base::ErrDeadlineExceeded}));

// A command failed: the reply's ok field was not 1.
class Error final : public base::ErrorImpl, public LabeledError {
 public:
  int32_t code = 0;
  std::string message;  // "command failed" when the reply had none
  std::vector<std::string> labels;
  std::string name;     // the reply's codeName
  base::Error wrapped;  // the context's deadline error for code 50, else null
  std::optional<description::TopologyVersion> topology_version;  // the reply's topologyVersion
  std::vector<uint8_t> raw;                                      // the whole reply document

  // "(Name) Message: wrapped"; without a name the text starts with the blank.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::driver::Error"; }

  bool HasErrorLabel(std::string_view label) const override;
  bool NetworkError() const;
  bool RetryableRead() const;
  // max_wire_version: the connection's maximum wire version, absent when not known.
  bool RetryableWrite(std::optional<int32_t> max_wire_version) const;
  bool NodeIsRecovering() const;
  bool NodeIsShuttingDown() const;
  bool NotPrimary() const;
  bool NamespaceNotFound() const;
  bool UnsupportedStorageEngine() const;
};

// One write concern failure of a reply.
class WriteConcernError final : public base::ErrorImpl {
 public:
  std::string name;
  int64_t code = 0;
  std::string message;
  std::vector<uint8_t> details;     // a private copy of errInfo
  std::vector<std::string> labels;  // left empty by ExtractErrorFromServerResponse
  std::optional<description::TopologyVersion> topology_version;  // the reply's topologyVersion
  std::vector<uint8_t> raw;  // the writeConcernError sub-document

  // Message, or "(Name) Message" when the name is set.
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::driver::WriteConcernError"; }

  bool NodeIsRecovering() const;
  bool NodeIsShuttingDown() const;
  bool NotPrimary() const;
  bool Retryable(uint32_t server_kind, std::optional<int32_t> max_wire_version) const;
};

// One failed statement of a write batch.
class WriteError final : public base::ErrorImpl {
 public:
  int64_t index = 0;
  int64_t code = 0;
  std::string message;
  std::vector<uint8_t> details;  // a private copy of errInfo
  std::vector<uint8_t> raw;      // the entry's sub-document

  std::string Message() const override { return message; }
  std::string_view TypeName() const override { return "quarro::driver::WriteError"; }
};

// The failed statements of a reply, in reply order.
class WriteErrors final : public base::ErrorImpl {
 public:
  std::vector<WriteError> errors;

  // "write errors: [{m1}, {m2}]".
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::driver::WriteErrors"; }
};

// The reply's ok field was 1 but it reported write errors or a write concern error.
class WriteCommandError final : public base::ErrorImpl, public LabeledError {
 public:
  std::optional<WriteConcernError> write_concern_error;
  WriteErrors write_errors;
  std::vector<std::string> labels;
  std::vector<uint8_t> raw;

  // "write command error: [{write errors: [...]}, {<write concern error or <nil>>}]".
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::driver::WriteCommandError"; }

  bool HasErrorLabel(std::string_view label) const override;
  bool Retryable(uint32_t server_kind, std::optional<int32_t> max_wire_version) const;
  bool UnsupportedStorageEngine() const;
};

// A legacy reply flagged as a query failure.
class QueryFailureError final : public base::ErrorImpl {
 public:
  std::string message;
  std::vector<uint8_t> response;
  base::Error wrapped;

  // "Message: <reply document text>".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::driver::QueryFailureError"; }
};

// A reply that could not be parsed or processed.
class ResponseError final : public base::ErrorImpl {
 public:
  std::string message;
  base::Error wrapped;

  // Message, then ": " and the wrapped error's text when there is one. It does not unwrap.
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::driver::ResponseError"; }
};

// An operation submitted without a required field.
class InvalidOperationError final : public base::ErrorImpl {
 public:
  std::string missing_field;

  std::string Message() const override {
    return "the " + missing_field + " field must be set on Operation";
  }
  std::string_view TypeName() const override { return "quarro::driver::InvalidOperationError"; }
};

// How a command may be retried; the number of attempts each allows belongs to the executor.
enum class RetryMode : uint32_t {
  RetryNone = 0,
  RetryOnce = 1,
  RetryOncePerCommand = 2,
  RetryContext = 3,
};

// True for RetryOnce, RetryOncePerCommand and RetryContext.
bool Enabled(RetryMode mode);

// The error a command reply reports: null for a successful reply without write failures; a
// WriteCommandError for an ok reply that lists write errors or a write concern error (whose labels
// go to the outer error); an Error for every other reply. "ok" counts as true only for the double
// 1.0, true, the int32 1 and the int64 1; "code" is read only as an int32; a repeated key is read
// again (the last scalar wins, lists grow). A reply that is not a readable document gives the
// parse error unchanged. reply is only read during the call.
[[nodiscard]] base::Error ExtractErrorFromServerResponse(std::span<const uint8_t> reply);
// The same for a reply already validated and walked: `elements` are reply's, in order, as
// bsoncore::Document::Elements lists them.
[[nodiscard]] base::Error ExtractErrorFromElements(std::span<const uint8_t> reply,
                                                   const std::vector<bsoncore::Element>& elements);

// The text form of a raw document inside error texts: its compact canonical Extended JSON, or
// the empty text when the bytes cannot be read.
std::string RawDocumentText(const std::vector<uint8_t>& document);

}  // namespace quarro::driver
