/*
 * Derives loggers and starts events. A deriving method copies the logger and changes one part,
 * while hook lists and context bytes are shared between copies and replaced, not edited. Starting
 * an event goes through NewEvent: Should compares the levels and asks the sampler, then the
 * prehooks, the level and the context bytes are put in the buffer in that order. The caller's
 * fields follow on the returned event.
 */
#include "eventlog/logger.h"

#include <cstdlib>

#include "base/panic.h"
#include "eventlog/context.h"
#include "eventlog/json/encoder.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace {

const base::ContextKey<Logger> kLoggerKey{"eventlog logger"};

// Builds a fresh list because the old one may be shared with other loggers; appending to it would
// give them the new hooks too.
std::shared_ptr<const HookList> AppendHooks(const std::shared_ptr<const HookList>& old,
                                            std::span<const std::shared_ptr<Hook>> added) {
  auto list = std::make_shared<HookList>();
  list->reserve((old ? old->size() : 0) + added.size());
  if (old) list->insert(list->end(), old->begin(), old->end());
  list->insert(list->end(), added.begin(), added.end());
  return list;
}

// Null stays null, since SameHooks tells an absent list from an empty one.
std::shared_ptr<const HookList> CopyHooks(const std::shared_ptr<const HookList>& old) {
  if (!old) return nullptr;
  return std::make_shared<const HookList>(*old);
}

bool SameHooks(const std::shared_ptr<const HookList>& a, const std::shared_ptr<const HookList>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Two fatal functions are the same when they run the same code: both empty, the same function
// pointer, or callables of the same type (closures made by one lambda expression).
bool SameFatalFunc(const FatalFn& a, const FatalFn& b) {
  if (!a || !b) return !a && !b;
  if (a.target_type() != b.target_type()) return false;
  using Ptr = void (*)(std::string_view);
  // The types are equal at this point, so b holds a function pointer as well and the dereference
  // is valid.
  if (const Ptr* pa = a.target<Ptr>()) return *pa == *b.target<Ptr>();
  return true;
}

}  // namespace

void DefaultFatalFunc(std::string_view message) { base::FatalExit(1, message); }

Logger New(std::shared_ptr<Writer> w) {
  Logger l;
  // A null writer becomes a discarding one, so w_ is set on every logger made here. A
  // default-constructed Logger has no writer, and Should refuses its events.
  l.w_ = w ? AsLevelWriter(std::move(w)) : std::make_shared<DiscardWriter>();
  l.level_ = TraceLevel;
  l.fatal_func_ = DefaultFatalFunc;
  return l;
}

Logger Nop() { return New(nullptr).Level(Disabled); }

Logger& DisabledLogger() {
  static Logger* const kDisabled = new Logger(Nop());
  return *kDisabled;
}

Logger Logger::Output(std::shared_ptr<Writer> w) const {
  Logger l = New(std::move(w));
  l.level_ = level_;
  l.sampler_ = sampler_;
  l.stack_ = stack_;
  l.fatal_func_ = fatal_func_;
  l.hooks_ = CopyHooks(hooks_);
  l.prehooks_ = CopyHooks(prehooks_);
  if (context_) l.context_ = std::make_shared<const std::string>(*context_);
  return l;
}

Context Logger::With() const {
  std::string buf;
  buf.reserve(500);
  if (context_) {
    buf = *context_;
  } else {
    buf.push_back('{');
  }
  return Context(*this, std::move(buf));
}

Logger Logger::Level(eventlog::Level level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

Logger Logger::Sample(std::shared_ptr<Sampler> sampler) const {
  Logger l = *this;
  l.sampler_ = std::move(sampler);
  return l;
}

Logger Logger::Hook(std::initializer_list<std::shared_ptr<eventlog::Hook>> hooks) const {
  return Hook(std::span<const std::shared_ptr<eventlog::Hook>>(hooks.begin(), hooks.size()));
}

Logger Logger::Hook(std::span<const std::shared_ptr<eventlog::Hook>> hooks) const {
  // Keeps the same list pointer. Going on would turn a null list into an empty one and make the
  // copy unequal to its source.
  if (hooks.empty()) return *this;
  Logger l = *this;
  l.hooks_ = AppendHooks(hooks_, hooks);
  return l;
}

Logger Logger::Prehook(std::shared_ptr<eventlog::Hook> hook) const {
  Logger l = *this;
  l.prehooks_ = AppendHooks(prehooks_, std::span<const std::shared_ptr<eventlog::Hook>>(&hook, 1));
  return l;
}

Logger Logger::FatalFunc(FatalFn fn) const {
  Logger l = *this;
  l.fatal_func_ = std::move(fn);
  return l;
}

bool Logger::IsEqualToLogger(const Logger& other) const {
  bool same_context = (!context_ && !other.context_) ||
                      (context_ && other.context_ && *context_ == *other.context_);
  // Operation contexts cannot be compared by content; loggers agree on whether they carry one.
  bool same_ctx = ctx_.has_value() == other.ctx_.has_value();
  return w_ == other.w_ && level_ == other.level_ && sampler_ == other.sampler_ && same_context &&
         SameHooks(hooks_, other.hooks_) && SameHooks(prehooks_, other.prehooks_) &&
         stack_ == other.stack_ && same_ctx && SameFatalFunc(fatal_func_, other.fatal_func_);
}

base::Context Logger::WithContext(const base::Context& ctx) const {
  // A disabled logger is stored when it has to hide one that ctx already carries. With nothing to
  // hide, LoggerFromContext on the result gives null.
  if (level_ == Disabled && ctx.Value(kLoggerKey) == nullptr) return ctx;
  return base::WithValue(ctx, kLoggerKey, *this);
}

const Logger* LoggerFromContext(const base::Context& ctx) { return ctx.Value(kLoggerKey); }

void Logger::UpdateContext(const std::function<Context(Context)>& update) {
  // Compares addresses, so a copy of the disabled logger can still be updated.
  if (this == &DisabledLogger()) return;
  std::string buf;
  buf.reserve(500);
  if (context_) buf = *context_;
  if (buf.empty()) buf.push_back('{');
  Context result = update(Context(*this, std::move(buf)));
  context_ = std::make_shared<const std::string>(result.TakeBuffer());
}

Event Logger::Err(const base::Error& err) const {
  if (!err) return Info();
  Event e = Error();
  e.Err(err);
  return e;
}

Event Logger::WithLevel(eventlog::Level level) const {
  // Should alone would accept this value: Disabled is 7, which is not below the level of any
  // logger set to a named level.
  if (level == Disabled) return Event();
  return NewEvent(level, Event::Done::kNone);
}

WriteResult Logger::Write(std::span<const char> p) const {
  std::string_view msg(p.data(), p.size());
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  Event e = Log();
  e.CallerSkipFrame(1).Msg(msg);
  // Counts the dropped newline, and refused events too, so the caller does not see a short write.
  return {p.size(), nullptr};
}

bool Logger::Should(eventlog::Level level) const {
  if (!w_) return false;
  if (level < level_) return false;
  if (level < GlobalLevel()) return false;
  // Asked last, so the sampler sees just the levels that passed both comparisons. A direct call to
  // Should also reaches it, which matters for a sampler that counts.
  if (sampler_ && !SamplingDisabled) return sampler_->Sample(level);
  return true;
}

Event Logger::NewEvent(eventlog::Level level, Event::Done done) const {
  if (!Should(level)) {
    // A refused Fatal still closes the writer and runs the fatal function; a refused Panic still
    // panics. Neither writes a line.
    if (done == Event::Done::kFatal) {
      (void)CloseIfCloser(w_.get());
      // Runs after the close, with an empty message because the caller has not supplied one yet.
      // The function may be empty, hence the check.
      if (fatal_func_) fatal_func_("");
    } else if (done == Event::Done::kPanic) {
      base::Panic("");
    }
    return Event();
  }
  Event e = Event::New(w_, level);
  e.SetHooks(hooks_);
  if (done != Event::Done::kNone) {
    e.SetDone(done, done == Event::Done::kFatal ? fatal_func_ : FatalFn());
  }
  // Set before the prehooks run, so that they can read it from the event.
  if (ctx_) e.Ctx(*ctx_);
  if (prehooks_) {
    // Runs before the level is appended, which puts prehook fields first in the line.
    for (const auto& h : *prehooks_) h->Run(e, level, "");
  }
  std::string& buf = e.mutable_buffer();
  if (level != NoLevel && !LevelFieldName.empty()) {
    json::AppendKey(buf, LevelFieldName);
    json::AppendString(buf, LevelFieldMarshalFunc(level));
  }
  // A size of 1 is the lone "{" of a context without fields.
  if (context_ && context_->size() > 1) json::AppendObjectData(buf, *context_);
  if (stack_) e.SetStack(true);
  return e;
}

}  // namespace eventlog
