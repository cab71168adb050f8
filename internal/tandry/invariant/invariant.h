// Invariant checks: stop the process at once when a condition the code relies on does not hold.
// A failed check writes one fatal line (the error with its stack and the message) through the
// caller's logger, or to the standard error stream when there is none, and ends the process with
// exit status 1 through the fatal path (base/panic.h), even when the logger's own fatal action
// returns. The checks may be called from any number of threads at once.
//
//   invariant::Assert(&ctx, batch.size() <= limit, "batch of %d exceeds %d", batch.size(), limit);
//   invariant::AssertNoError(&ctx, err, "reading the resume token of %q", ns);

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "eventlog/logger.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/logger.h"

namespace tandry::invariant {

// Anything that can answer the application logger to write a failed check through; operation
// contexts are one. Logger() may answer none, and the check then writes to the standard error
// stream.
class HasLogger {
 public:
  virtual ~HasLogger() = default;
  virtual std::optional<shared::logger::Logger> Logger() const = 0;
};

// A HasLogger over a bare logger, for code that runs before any operation context exists.
class BareLogger final : public HasLogger {
 public:
  explicit BareLogger(shared::logger::Logger logger) : logger_(std::move(logger)) {}
  std::optional<shared::logger::Logger> Logger() const override { return logger_; }

 private:
  shared::logger::Logger logger_;
};

// Writes the fatal line for a failed check and runs the logger's fatal action (which ends the
// process unless a test replaced it). has_logger may be null; it is only used during the call.
void LogFailure(const HasLogger* has_logger, const shared::labelederror::LabeledError& err,
                std::string_view message);

// The labeled error of a failed Assert: "invariant failure" with "invariantError" and
// "nonTransientError".
shared::labelederror::LabeledError AssertionError();
// The labeled error of a failed AssertNoError: err with the labels of its chain plus
// "invariantError" and "nonTransientError". REQUIRES: err is not null.
shared::labelederror::LabeledError NoErrorAssertionError(const base::Error& err);

// Nothing when condition holds; otherwise a failed check with the message formatted by
// base::Sprintf from format and args (which are formatted only then).
template <class... Args>
void Assert(const HasLogger* has_logger, bool condition, std::string_view format,
            const Args&... args) {
  if (condition) return;
  LogFailure(has_logger, AssertionError(), base::Sprintf(format, args...));
}

// Nothing when err is null; otherwise a failed check carrying err.
template <class... Args>
void AssertNoError(const HasLogger* has_logger, const base::Error& err, std::string_view format,
                   const Args&... args) {
  if (!err) return;
  LogFailure(has_logger, NoErrorAssertionError(err), base::Sprintf(format, args...));
}

// Replaces the fatal action of every failed check (the logger's own otherwise), so tests observe
// failures without ending the process; a null fn restores the loggers' own actions. When the
// replacement returns, the failed check returns to its caller. Not for use while checks run on
// other threads.
void SetFatalFuncForTest(eventlog::FatalFn fn);

}  // namespace tandry::invariant
