#include "internal/tandry/invariant/invariant.h"

#include <memory>
#include <span>
#include <utility>

#include "base/panic.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::invariant {
namespace {

namespace le = shared::labelederror;

// The fatal action a test put in place of the logger's; empty when none.
struct FatalOverride {
  base::Mutex mu;
  eventlog::FatalFn fn GUARDED_BY(mu);
};

FatalOverride& TheFatalOverride() {
  static FatalOverride override_fn;
  return override_fn;
}

eventlog::FatalFn CurrentOverride() {
  FatalOverride& o = TheFatalOverride();
  base::MutexLock lock(o.mu);
  return o.fn;
}

// The standard error stream without its Close: a fatal line closes its writer when it can, and
// the fallback logger must not take the process's descriptor 2 with it (a test that replaced the
// fatal action goes on running and writing to it).
class UnclosableStderr final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    return eventlog::Stderr()->Write(p);
  }
};

}  // namespace

le::LabeledError AssertionError() {
  return le::NewBuilder("invariant failure")
      .WithLabels(le::kInvariantError, le::kNonTransientError)
      .Build();
}

le::LabeledError NoErrorAssertionError(const base::Error& err) {
  return le::NewFromErrorWithLabels(err, {le::kInvariantError, le::kNonTransientError});
}

void LogFailure(const HasLogger* has_logger, const le::LabeledError& err,
                std::string_view message) {
  std::optional<shared::logger::Logger> logger;
  if (has_logger != nullptr) logger = has_logger->Logger();
  if (!logger) {
    logger = shared::logger::NewLogger(std::make_shared<UnclosableStderr>(), eventlog::TraceLevel);
  }
  eventlog::FatalFn override_fn = CurrentOverride();
  if (override_fn) logger = logger->FatalFunc(override_fn);
  logger->Fatal().Stack().Err(err).Msg(message);
  if (override_fn) return;
  // The logger's fatal action normally ends the process; a logger whose action was replaced
  // must still not let the program run on in a state it knows to be broken.
  base::FatalExit(1, message);
}

void SetFatalFuncForTest(eventlog::FatalFn fn) {
  FatalOverride& o = TheFatalOverride();
  base::MutexLock lock(o.mu);
  o.fn = std::move(fn);
}

}  // namespace tandry::invariant
