/*
 * Turns failures from the driver layers into the public error records, renders those records as
 * text and answers questions about them. Errors enter through wrapErrors or, for write commands,
 * through processWriteError, which hands what it does not recognise to wrapErrors. Records built
 * by wrapErrors hold the error they came from, so a search of the chain still reaches it. The
 * classifiers look through a chain with base::As and ask only the first error of each kind, so the
 * order of their checks is part of the result. WriteException and BulkWriteException share the
 * templates below, which need only that an entry answers the ServerError queries and has a text.
 */
#include "quarro-driver/quarro/errors.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/context.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/quarrocrypt/errors.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/internal/codecutil/codecutil.h"
#include "quarro-driver/quarro/client_bulk_write.h"

namespace quarro {
namespace {

// Compares whole labels, case included: "Retryable" does not match "RetryableWriteError".
bool Contains(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Blanks in part count as text, which the " E11000 " check in IsDuplicateKeyError relies on.
bool Holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A null cause gives an empty list instead of a list holding a null, so code that walks the chain
// meets no null entry from here.
std::vector<base::Error> Single(const base::Error& err) {
  if (!err) return {};
  return {err};
}

// The causes of a write or bulk-write exception, in the order the texts list them.
template <class E>
std::string ExceptionText(std::string_view prefix, const std::optional<WriteConcernError>& wce,
                          const std::vector<E>& write_errors) {
  std::vector<std::string> causes;
  if (wce) causes.push_back("write concern error: " + wce->Message());
  if (!write_errors.empty()) {
    // The span is spelled out because E cannot be deduced from a vector argument.
    causes.push_back("write errors: " + JoinBatchErrors(std::span<const E>(write_errors)));
  }
  // Labels and the raw reply are not causes, so an exception that carries only those also reads
  // "no causes".
  if (causes.empty()) return std::string(prefix) + "no causes";
  return std::string(prefix) + fmt::format("{}", fmt::join(causes, ", "));
}

// Write errors come first here although the text lists the write concern error first. Codes are
// not made unique: two entries with 11000 give it twice.
template <class E>
std::vector<int64_t> ExceptionCodes(const std::optional<WriteConcernError>& wce,
                                    const std::vector<E>& write_errors) {
  std::vector<int64_t> codes;
  for (const E& we : write_errors) {
    for (int64_t c : we.ErrorCodes()) codes.push_back(c);
  }
  if (wce) codes.push_back(wce->code);
  return codes;
}

// Searches the message fields, not the rendered text, so a write concern error's name is not found
// this way.
template <class E>
bool ExceptionHasMessage(const std::optional<WriteConcernError>& wce,
                         const std::vector<E>& write_errors, std::string_view m) {
  if (wce && Holds(wce->message, m)) return true;
  return std::any_of(write_errors.begin(), write_errors.end(),
                     [&](const E& we) { return we.HasErrorMessage(m); });
}

// Code and text must come from the same entry. With entries 2 "bad value" and 11000 "dup key",
// asking for 2 with "dup" gives false.
template <class E>
bool ExceptionHasCodeWithMessage(const std::optional<WriteConcernError>& wce,
                                 const std::vector<E>& write_errors, int64_t c,
                                 std::string_view m) {
  if (wce && wce->code == c && Holds(wce->message, m)) return true;
  return std::any_of(write_errors.begin(), write_errors.end(),
                     [&](const E& we) { return we.HasErrorCodeWithMessage(c, m); });
}

}  // namespace

std::string CommandError::Message() const {
  // In this mode name and message stay readable as fields but do not show in the text; a null
  // cause gives an empty text.
  if (wrapped_msg_only) return wrapped ? wrapped.Message() : std::string();
  std::string text;
  if (!name.empty()) text += "(" + name + ")";
  // The blank goes in even without a name, so a lone message "boom" reads " boom".
  if (!message.empty()) text += " " + message;
  if (wrapped) text += ": " + wrapped.Message();
  return text;
}

std::vector<base::Error> CommandError::Unwrap() const { return Single(wrapped); }

bool CommandError::HasErrorLabel(std::string_view label) const { return Contains(labels, label); }

bool CommandError::HasErrorMessage(std::string_view m) const { return Holds(message, m); }

bool CommandError::HasErrorCodeWithMessage(int64_t c, std::string_view m) const {
  return HasErrorCode(c) && HasErrorMessage(m);
}

// Either sign is enough, so an error whose code is still 0 counts by its name.
bool CommandError::IsMaxTimeMSExpiredError() const {
  return code == 50 || name == "MaxTimeMSExpired";
}

std::string WriteError::Message() const {
  if (details.empty()) return message;
  return message + ": " + driver::RawDocumentText(details);
}

// Looks at message alone; text that Message() adds from details is not found.
bool WriteError::HasErrorMessage(std::string_view m) const { return Holds(message, m); }

bool WriteError::HasErrorCodeWithMessage(int64_t c, std::string_view m) const {
  return code == c && Holds(message, m);
}

std::string WriteErrors::Message() const {
  return "write errors: " + JoinBatchErrors(std::span<const WriteError>(errors));
}

std::string WriteConcernError::Message() const {
  if (name.empty()) return message;
  return "(" + name + ") " + message;
}

std::string WriteException::Message() const {
  return ExceptionText("write exception: ", write_concern_error, write_errors.errors);
}

std::vector<int64_t> WriteException::ErrorCodes() const {
  return ExceptionCodes(write_concern_error, write_errors.errors);
}

// Goes through ErrorCodes(), so a code held only by the write concern error counts too.
bool WriteException::HasErrorCode(int64_t c) const {
  std::vector<int64_t> codes = ErrorCodes();
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

bool WriteException::HasErrorLabel(std::string_view label) const { return Contains(labels, label); }

bool WriteException::HasErrorMessage(std::string_view m) const {
  return ExceptionHasMessage(write_concern_error, write_errors.errors, m);
}

bool WriteException::HasErrorCodeWithMessage(int64_t c, std::string_view m) const {
  return ExceptionHasCodeWithMessage(write_concern_error, write_errors.errors, c, m);
}

std::string BulkWriteException::Message() const {
  return ExceptionText("bulk write exception: ", write_concern_error, write_errors);
}

std::vector<int64_t> BulkWriteException::ErrorCodes() const {
  return ExceptionCodes(write_concern_error, write_errors);
}

bool BulkWriteException::HasErrorCode(int64_t c) const {
  std::vector<int64_t> codes = ErrorCodes();
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

bool BulkWriteException::HasErrorLabel(std::string_view label) const {
  return Contains(labels, label);
}

bool BulkWriteException::HasErrorMessage(std::string_view m) const {
  return ExceptionHasMessage(write_concern_error, write_errors, m);
}

bool BulkWriteException::HasErrorCodeWithMessage(int64_t c, std::string_view m) const {
  return ExceptionHasCodeWithMessage(write_concern_error, write_errors, c, m);
}

std::string ClientBulkWriteException::Message() const {
  std::vector<std::string> causes;
  if (write_error) causes.push_back("top level error: " + write_error->Message());
  if (!write_concern_errors.empty()) {
    causes.push_back("write concern errors: " +
                     JoinBatchErrors(std::span<const WriteConcernError>(write_concern_errors)));
  }
  if (!write_errors.empty()) {
    // JoinBatchErrors needs contiguous entries, so the map's values are copied out, in ascending
    // model index. The index itself does not appear in the text.
    std::vector<WriteError> entries;
    entries.reserve(write_errors.size());
    for (const auto& [index, we] : write_errors) entries.push_back(we);
    causes.push_back("write errors: " + JoinBatchErrors(std::span<const WriteError>(entries)));
  }
  // The partial result is listed like a cause, so "no causes" appears only when it is absent as
  // well.
  if (partial_result) causes.push_back("result: " + clientBulkWriteResultText(*partial_result));
  if (causes.empty()) return "bulk write exception: no causes";
  return fmt::format("bulk write exception: {}", fmt::join(causes, ", "));
}

// Here write concern codes precede the per-model ones, the reverse of ExceptionCodes.
std::vector<int64_t> ClientBulkWriteException::ErrorCodes() const {
  std::vector<int64_t> codes;
  if (write_error) codes.push_back(write_error->code);
  for (const WriteConcernError& wce : write_concern_errors) codes.push_back(wce.code);
  for (const auto& [index, we] : write_errors) codes.push_back(we.code);
  return codes;
}

std::string MarshalError::Message() const {
  // wrapErrors sets this flag, so a translated error keeps value_type as a field without showing
  // it.
  if (wrapped_msg_only) return err ? err.Message() : std::string();
  return fmt::format("cannot marshal type {} to a BSON Document: {}", value_type, err.Message());
}

std::vector<base::Error> MarshalError::Unwrap() const { return Single(err); }

std::string QuarrocryptError::Message() const {
  if (wrapped_msg_only) return wrapped ? wrapped.Message() : std::string();
  // The wrapped error is left out of this form and is reached through Unwrap().
  return fmt::format("quarrocrypt error {}: {}", code, message);
}

std::vector<base::Error> QuarrocryptError::Unwrap() const { return Single(wrapped); }

std::string TimeoutError::Message() const {
  if (!wrapped) return "operation timed out";
  return "operation timed out: " + wrapped.Message();
}

std::vector<base::Error> TimeoutError::Unwrap() const { return Single(wrapped); }

// The search starts at wrapped because this object is itself a LabeledError and would otherwise be
// its own first match.
bool TimeoutError::HasErrorLabel(std::string_view label) const {
  const LabeledError* first = base::As<LabeledError>(wrapped);
  return first != nullptr && first->HasErrorLabel(label);
}

bool IsDuplicateKeyError(const base::Error& err) {
  const ServerError* se = base::As<ServerError>(err);
  if (se == nullptr) return false;
  // The first three codes decide alone, while 16460 also needs the blanks around the text: "err
  // E11000 dup" passes, "errE11000 dup" does not.
  return se->HasErrorCode(11000) || se->HasErrorCode(11001) || se->HasErrorCode(12582) ||
         se->HasErrorCodeWithMessage(16460, " E11000 ");
}

bool IsTimeout(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrDeadlineExceeded) ||
      base::Is(err, driver::ErrDeadlineWouldBeExceeded)) {
    return true;
  }
  if (base::As<topology::WaitQueueTimeoutError>(err) != nullptr) return true;
  if (base::As<TimeoutError>(err) != nullptr) return true;
  // A CommandError that is no time limit does not end the test; its labels are still asked at the
  // bottom.
  if (const CommandError* ce = base::As<CommandError>(err);
      ce != nullptr && ce->IsMaxTimeMSExpiredError()) {
    return true;
  }
  // Only the write concern error's code is read here; a write error with code 50 does not count.
  if (const WriteException* we = base::As<WriteException>(err);
      we != nullptr && we->write_concern_error && we->write_concern_error->code == 50) {
    return true;
  }
  // The first socket error's answer is final, even when it is false, so a timeout label elsewhere
  // in the chain is then not looked at.
  if (const driver::SocketError* se = base::As<driver::SocketError>(err); se != nullptr) {
    return se->Timeout();
  }
  const LabeledError* le = base::As<LabeledError>(err);
  return le != nullptr &&
         (le->HasErrorLabel("NetworkTimeoutError") || le->HasErrorLabel("ExceededTimeLimitError"));
}

bool ErrorHasLabel(const base::Error& err, std::string_view label) {
  const LabeledError* le = base::As<LabeledError>(err);
  return le != nullptr && le->HasErrorLabel(label);
}

// Apply it once per error: on its own CommandError result it would find the driver::Error in the
// chain again and add a second layer with the same text.
base::Error wrapErrors(const base::Error& err) {
  if (!err) return nullptr;
  if (base::Is(err, driver::ErrUnacknowledgedWrite)) return nullptr;
  // The fixed value replaces err, whose own text and chain are dropped.
  if (base::Is(err, topology::ErrTopologyClosed)) return ErrClientDisconnected;
  if (const driver::Error* de = base::As<driver::Error>(err); de != nullptr) {
    auto ce = std::make_shared<CommandError>();
    ce->code = de->code;
    ce->message = de->message;
    ce->labels = de->labels;
    ce->name = de->name;
    // Keeps all of err, not just the driver::Error found inside it, so context added around that
    // error survives.
    ce->wrapped = err;
    ce->raw = de->raw;
    // Without the flag, Message() would put name and message in front of the wrapped text.
    ce->wrapped_msg_only = true;
    return base::Error(std::move(ce));
  }
  if (const driver::QueryFailureError* qf = base::As<driver::QueryFailureError>(err);
      qf != nullptr) {
    auto ce = std::make_shared<CommandError>();
    // The failure's message lands in name, and message is filled from the reply. The flag stays
    // false, so the text reads "(failure message) $err text: wrapped text".
    ce->name = qf->message;
    ce->wrapped = err;
    ce->raw = qf->response;
    if (!qf->response.empty()) {
      bsoncore::Document reply(qf->response);
      // A missing or non-string "$err" leaves message empty; likewise a "code" that is not an
      // int32 leaves code at 0.
      if (auto v = reply.LookupErr("$err"); v) {
        if (auto text = v->StringValueOK()) ce->message = std::move(*text);
      }
      if (auto v = reply.LookupErr("code"); v) {
        if (auto code = v->Int32OK()) ce->code = *code;
      }
    }
    return base::Error(std::move(ce));
  }
  if (const quarrocrypt::Error* qe = base::As<quarrocrypt::Error>(err); qe != nullptr) {
    auto out = std::make_shared<QuarrocryptError>();
    out->code = qe->code;
    out->message = qe->message;
    out->wrapped = err;
    out->wrapped_msg_only = true;
    return base::Error(std::move(out));
  }
  // Must come before the MarshalError check, so that an encoding failure caused by a nil value
  // becomes the fixed value and not a MarshalError.
  if (base::Is(err, codecutil::ErrNilValue)) return ErrNilValue;
  if (const codecutil::MarshalError* me = base::As<codecutil::MarshalError>(err); me != nullptr) {
    auto out = std::make_shared<MarshalError>();
    out->value_type = me->ValueTypeName();
    out->err = err;
    out->wrapped_msg_only = true;
    return base::Error(std::move(out));
  }
  return err;
}

// Copies field by field, so a field added to both types has to be added here too.
WriteConcernError publicWriteConcernError(const driver::WriteConcernError& src) {
  WriteConcernError out;
  out.name = src.name;
  out.code = src.code;
  out.message = src.message;
  out.details = src.details;
  out.raw = src.raw;
  return out;
}

WriteOutcome processWriteError(const base::Error& err) {
  if (!err) return {rrAll, nullptr};
  // Must be tested before the fallback below: wrapErrors turns this marker into null, which would
  // leave rrNone and lose the unacknowledged bit.
  if (base::Is(err, driver::ErrUnacknowledgedWrite)) return {rrAllUnacknowledged, nullptr};
  if (const driver::WriteCommandError* wce = base::As<driver::WriteCommandError>(err);
      wce != nullptr) {
    auto ex = std::make_shared<WriteException>();
    if (wce->write_concern_error) {
      ex->write_concern_error = publicWriteConcernError(*wce->write_concern_error);
    }
    // Order and index are kept, so entries can still be matched to the caller's statements.
    for (const driver::WriteError& src : wce->write_errors.errors) {
      WriteError we;
      we.index = src.index;
      we.code = src.code;
      we.message = src.message;
      we.details = src.details;
      we.raw = src.raw;
      ex->write_errors.errors.push_back(std::move(we));
    }
    ex->labels = wce->labels;
    ex->raw = wce->raw;
    // rrMany lets multi-document calls return their partial result beside the exception, while
    // single-document calls return none. The exception does not hold err itself, only the fields
    // copied from it.
    return {rrMany, base::Error(std::move(ex))};
  }
  return {rrNone, wrapErrors(err)};
}

}  // namespace quarro
