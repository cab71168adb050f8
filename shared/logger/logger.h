// Logger is the application logger every component logs through: an immutable layer over the JSON
// event logger that gives every line the same identity fields and carries the chain of component
// names of the code that logs. Lines are one JSON object each, keys in this order:
//
//   time, level, serverID, pid, hostname, tandryID, further context fields, componentNames,
//   the event's fields, the fields of ordinary hooks, message (absent when empty)
//
//   shared::logger::Logger log = NewLogger(DefaultLogWriter(), DefaultLogLevel);
//   log.WithComponent("copier").Info().Database("db1").Msg("Copying.");
//
// A Logger never changes after construction: every derivation returns a new Logger, and derived
// loggers share the core logger's pre-encoded context, the main writer, the component list (read
// only) and the wait group. Loggers may be shared and used by any number of threads at once.

#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/context.h"
#include "eventlog/level.h"
#include "eventlog/logger.h"
#include "eventlog/writer.h"
#include "quarro-go/qsync/wait_group.h"
#include "shared/logger/event.h"

namespace shared::logger {

// The minimum level of the loggers made before the options are read.
inline constexpr eventlog::Level DefaultLogLevel = eventlog::DebugLevel;

// The writer of the loggers made before the configured logger exists: the standard error stream.
std::shared_ptr<eventlog::Writer> DefaultLogWriter();

// Installs the stack rendering of errors and the microsecond time format of every line
// ("2024-05-06T07:08:09.012345Z"). Runs its body once per process however often it is called and
// from however many threads; call it first thing at start-up, before any thread logs. (The UTC
// timestamp clock and the rendering of errors as objects are installed when the process starts.)
void SetupEventLogger();

class Logger {
 public:
  // A logger that writes nothing (a filtered, writer-less core logger, no components).
  Logger();

  // --- Starting events -----------------------------------------------------------------------
  Event Trace() const { return Start(core_->Trace()); }
  Event Debug() const { return Start(core_->Debug()); }
  Event Info() const { return Start(core_->Info()); }
  Event Warn() const { return Start(core_->Warn()); }
  // After the line is written the core writer is closed when it can be, then the fatal function
  // runs with the message (by default the process ends with exit status 1). A filtered level
  // runs both at once, with an empty message, and writes nothing.
  Event Fatal() const { return Start(core_->Fatal()); }
  // An event at any level with no action afterwards, also at the fatal level; there is no
  // error-level operation, error lines use WithLevel(eventlog::ErrorLevel). Disabled starts none.
  Event WithLevel(eventlog::Level level) const { return Start(core_->WithLevel(level)); }

  // --- Derivations (the receiver is unchanged) -------------------------------------------------
  // The component names followed by name, in a list of the new logger's own.
  Logger WithComponent(std::string_view name) const;
  // The core logger as fn returns it from a copy of this one (typically
  // `c.With().Str("tandryID", id).Logger()`); without fn, the copy itself.
  Logger WithSubLogger(
      const std::function<eventlog::Logger(const eventlog::Logger&)>& fn = nullptr) const;
  Logger WithLoggerLevel(eventlog::Level level) const;
  // Lines go to w (null discards); w also becomes the main writer. Level, hooks, prehooks,
  // stack flag, fatal function and context are kept.
  Logger WithWriter(std::shared_ptr<eventlog::Writer> w) const;
  Logger FatalFunc(eventlog::FatalFn fn) const;
  // A builder over a copy of the core logger; the caller finishes it into a core logger (for
  // WithSubLogger, or for code that logs through the core logger directly).
  eventlog::Context With() const { return core_->With(); }

  // --- Accessors -------------------------------------------------------------------------------
  // The component names, outermost first; empty when there are none.
  std::span<const std::string> GetComponents() const;
  eventlog::Level GetLevel() const { return core_->GetLevel(); }
  // The main writer given at construction or by WithWriter (not the core logger's level writer,
  // which may also feed fatal-only files).
  const std::shared_ptr<eventlog::Writer>& GetWriter() const { return writer_; }
  const eventlog::Logger& CoreLogger() const { return *core_; }
  // Shared by every logger derived from one constructed logger; closing the logs waits on it.
  const std::shared_ptr<quarrogo::qsync::WaitGroup>& ExitWaitGroup() const { return exit_wg_; }

 private:
  friend Logger NewLogger(std::shared_ptr<eventlog::Writer> w, eventlog::Level level);
  friend Logger NewLoggerWithAdditionalFatalWriters(
      std::shared_ptr<eventlog::Writer> main, std::vector<std::shared_ptr<eventlog::Writer>> fatal,
      eventlog::Level level);

  using Components = std::vector<std::string>;

  Logger(std::shared_ptr<const eventlog::Logger> core, std::shared_ptr<eventlog::Writer> writer,
         std::shared_ptr<const Components> components,
         std::shared_ptr<quarrogo::qsync::WaitGroup> exit_wg)
      : core_(std::move(core)),
        writer_(std::move(writer)),
        components_(std::move(components)),
        exit_wg_(std::move(exit_wg)) {}

  Logger WithCore(eventlog::Logger core) const;
  // Adds "componentNames" to a started core event.
  Event Start(eventlog::Event core) const;

  std::shared_ptr<const eventlog::Logger> core_;  // never null
  std::shared_ptr<eventlog::Writer> writer_;
  std::shared_ptr<const Components> components_;  // null when there are none
  std::shared_ptr<quarrogo::qsync::WaitGroup> exit_wg_;
};

// A logger writing every line to w (null discards) at the given minimum level, with the context
// fields "serverID" (new for each call), "pid" and "hostname" (when the host name can be read).
Logger NewLogger(std::shared_ptr<eventlog::Writer> w, eventlog::Level level);

// Like NewLogger over main, except that fatal-level lines also go to each of the fatal writers.
// The main writer stays the logger's GetWriter().
Logger NewLoggerWithAdditionalFatalWriters(std::shared_ptr<eventlog::Writer> main,
                                           std::vector<std::shared_ptr<eventlog::Writer>> fatal,
                                           eventlog::Level level);

}  // namespace shared::logger
