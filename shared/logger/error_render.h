// How errors appear in log lines: every error, under any key, is written as a JSON object with the
// classification and location of a labeled error, the server fields of client-library errors, a
// summary of duplicate-key conflicts, and the chain of wrapped errors as nested objects. The
// logger set-up installs MarshalError as eventlog::ErrorMarshalFunc and MarshalStack (stack.h) as
// eventlog::ErrorStackMarshaler, so Err, AnErr and Errs of every event write these objects.
//
// Document contents (the failed command document, write error details, the ids of conflicting
// documents) are written only when CanLogUserData() (user_data.h) allows it.
//
// Rendering runs on the thread that writes the line, touches only that line's events and never
// fails.

#pragma once

#include <string_view>

#include "base/error.h"
#include "eventlog/event.h"
#include "eventlog/marshaler.h"
#include "eventlog/value.h"

namespace shared::logger {

// The server code reported when an index cannot be made unique because documents share a key.
inline constexpr int32_t kCannotConvertIndexToUniqueErrorCode = 359;

// The type name written for labeled errors.
inline constexpr std::string_view kLabeledErrorTypeName = "*labelederror.implLabeledError";

// An error (possibly null) as a loggable object; a null error writes no field, so it appears as
// {}.
class MarshalableError final : public eventlog::LogObjectMarshaler {
 public:
  explicit MarshalableError(base::Error err) : err_(std::move(err)) {}
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  base::Error err_;
};

// The value eventlog::ErrorMarshalFunc returns for err: a MarshalableError, also for null.
eventlog::Value MarshalError(const base::Error& err);

// Writes the fields of one error into e: a labeled error's metadata, then either the server fields
// of a client-library error ending in "type", or "message" and "type", then "wrapped". With
// skip_message, "message" and "type" of an error that is not a client-library error are left out
// (a labeled error still writes its metadata), and its wrapped errors are still written.
// REQUIRES: err is non-null.
void LogError(eventlog::Event& e, const base::Error& err, bool skip_message);

}  // namespace shared::logger
