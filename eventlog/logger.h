// Logger decides whether an event is started and writes what comes before the caller's fields:
// the prehooks' fields, the level, and the pre-encoded context fields. It is a small immutable
// value: every operation that changes a logger returns a changed copy (UpdateContext alone works
// in place). A Logger may be used by many threads at once; each event belongs to its thread.
//
//   eventlog::Logger log = eventlog::New(eventlog::Stderr()).With().Str("component",
//   "copy").Logger(); log.Info().Int("docs", 10).Msg("Copied.");
//   // {"level":"info","component":"copy","docs":10,"message":"Copied."}
//
// The keys of a line come in this order: prehook fields, level, context fields, the event's
// fields, the ordinary hooks' fields, message. A refused level costs the comparisons of the
// level check and nothing else.

#pragma once

#include <fmt/core.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "eventlog/event.h"
#include "eventlog/hook.h"
#include "eventlog/level.h"
#include "eventlog/writer.h"

namespace eventlog {

class Context;

// Decides per event whether it is written; the system installs none.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool Sample(eventlog::Level level) = 0;
};

// The action of fatal events after their line is written.
using FatalFn = std::function<void(std::string_view message)>;

// Ends the process with exit status 1 and writes nothing, through the fatal path (base/panic.h).
void DefaultFatalFunc(std::string_view message);

class Logger {
 public:
  // A logger without a writer: it starts no events.
  Logger() = default;

  // --- Copies with one thing changed ---------------------------------------------------------
  // The same logger writing to w (null discards): level, sampler, stack flag, fatal function,
  // hooks, prehooks and context bytes are taken over as copies; the operation context is not.
  eventlog::Logger Output(std::shared_ptr<Writer> w) const;
  // A builder of a derived logger with more context fields (context.h).
  eventlog::Context With() const;
  eventlog::Logger Level(eventlog::Level level) const;
  eventlog::Level GetLevel() const { return level_; }
  eventlog::Logger Sample(std::shared_ptr<Sampler> sampler) const;
  // The old ordinary hooks followed by these, in a list of the logger's own.
  eventlog::Logger Hook(std::initializer_list<std::shared_ptr<eventlog::Hook>> hooks) const;
  eventlog::Logger Hook(std::span<const std::shared_ptr<eventlog::Hook>> hooks) const;
  eventlog::Logger Prehook(std::shared_ptr<eventlog::Hook> hook) const;
  eventlog::Logger FatalFunc(FatalFn fn) const;

  // Field-by-field equality (writer and sampler by identity, context bytes and hook lists by
  // content, an absent list differing from an empty one), then fatal functions by their code.
  bool IsEqualToLogger(const eventlog::Logger& other) const;

  // A context that carries a copy of this logger. On a Disabled logger, ctx is returned as it is
  // when it carries no logger yet.
  [[nodiscard]] base::Context WithContext(const base::Context& ctx) const;

  // Replaces the context fields by those update adds to a builder over a copy of this logger; any
  // other change the builder makes is dropped. Works in place: no other thread may use this
  // logger meanwhile. Does nothing on DisabledLogger().
  void UpdateContext(const std::function<eventlog::Context(eventlog::Context)>& update);

  // --- Starting events -----------------------------------------------------------------------
  Event Trace() const { return NewEvent(TraceLevel, Event::Done::kNone); }
  Event Debug() const { return NewEvent(DebugLevel, Event::Done::kNone); }
  Event Info() const { return NewEvent(InfoLevel, Event::Done::kNone); }
  Event Warn() const { return NewEvent(WarnLevel, Event::Done::kNone); }
  Event Error() const { return NewEvent(ErrorLevel, Event::Done::kNone); }
  // An error event with err applied; an info event when err is null.
  Event Err(const base::Error& err) const;
  // After the line: closes the writer when it can be closed, then calls the fatal function (by
  // default the process ends with status 1). A refused level still runs both, writing nothing.
  Event Fatal() const { return NewEvent(FatalLevel, Event::Done::kFatal); }
  // After the line: panics with the message (base::Panic). A refused level still panics.
  Event Panic() const { return NewEvent(PanicLevel, Event::Done::kPanic); }
  // An event at any level, with no action afterwards; Disabled starts none.
  Event WithLevel(eventlog::Level level) const;
  // An event without a level field.
  Event Log() const { return NewEvent(NoLevel, Event::Done::kNone); }

  // Debug events with a message made of the values: Print joins their text forms with a blank
  // between two neighbours when neither is a text, Println joins them with blanks and ends with a
  // newline, Printf formats them ({fmt} syntax).
  template <class... Args>
  void Print(const Args&... args) const {
    Event e = Debug();
    if (!e.Enabled()) return;
    std::string msg;
    bool prev_text = true;
    bool first = true;
    (AppendPrintArg(msg, args, first, prev_text), ...);
    e.Msg(msg);
  }
  template <class... Args>
  void Println(const Args&... args) const {
    Event e = Debug();
    if (!e.Enabled()) return;
    std::string msg;
    bool first = true;
    ((msg.append(first ? "" : " "), msg.append(fmt::format("{}", args)), first = false), ...);
    msg.push_back('\n');
    e.Msg(msg);
  }
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Event e = Debug();
    if (!e.Enabled()) return;
    e.Msg(fmt::format(format, std::forward<Args>(args)...));
  }

  // The logger as a plain byte writer: one trailing newline is dropped and the rest logged as the
  // message of a Log event. Always reports the whole input written.
  WriteResult Write(std::span<const char> p) const;

  // Whether an event at level would be started.
  bool Should(eventlog::Level level) const;

  // The logger's parts, for equality checks and derived loggers.
  const std::shared_ptr<LevelWriter>& writer() const { return w_; }
  const std::shared_ptr<const std::string>& context() const { return context_; }
  bool stack() const { return stack_; }

 private:
  friend class eventlog::Context;
  friend eventlog::Logger New(std::shared_ptr<Writer> w);

  template <class T>
  static void AppendPrintArg(std::string& msg, const T& arg, bool& first, bool& prev_text) {
    constexpr bool kText = std::is_convertible_v<const T&, std::string_view>;
    if (!first && !kText && !prev_text) msg.push_back(' ');
    msg.append(fmt::format("{}", arg));
    first = false;
    prev_text = kText;
  }

  Event NewEvent(eventlog::Level level, Event::Done done) const;

  std::shared_ptr<LevelWriter> w_;
  eventlog::Level level_ = TraceLevel;
  std::shared_ptr<Sampler> sampler_;
  // "{" and the fields, no closing brace; null on a logger that never had context.
  std::shared_ptr<const std::string> context_;
  std::shared_ptr<const HookList> hooks_;     // null: none were ever added
  std::shared_ptr<const HookList> prehooks_;  // null: none were ever added
  bool stack_ = false;
  FatalFn fatal_func_;
  std::optional<base::Context> ctx_;
};

// A logger as a Writer (Logger::Write), for code that takes a byte sink. Shares the logger's parts.
class LoggerWriter final : public Writer {
 public:
  explicit LoggerWriter(eventlog::Logger l) : l_(std::move(l)) {}
  WriteResult Write(std::span<const char> p) override { return l_.Write(p); }

 private:
  const eventlog::Logger l_;
};

// A logger writing to w (null: a sink that discards everything) at TraceLevel with the default
// fatal function, no context, hooks, sampler or stack flag.
eventlog::Logger New(std::shared_ptr<Writer> w);

// A logger that writes nothing: New(nullptr) at Disabled.
eventlog::Logger Nop();

// The process-wide disabled logger, a marker for UpdateContext.
eventlog::Logger& DisabledLogger();

// The logger ctx carries (WithContext), or null.
const eventlog::Logger* LoggerFromContext(const base::Context& ctx);

}  // namespace eventlog
