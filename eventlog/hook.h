// Hooks run on every event of a logger: prehooks when the event is started (their fields come
// first in the line), ordinary hooks when its message is written (their fields come after the
// event's own). Hooks are shared by every logger derived from the one they were added to and are
// called from any logging thread at once, so Run must be safe to call concurrently.

#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "eventlog/level.h"

namespace eventlog {

class Event;

class Hook {
 public:
  virtual ~Hook() = default;
  // e is the event being built, valid only during the call; message is empty for prehooks.
  virtual void Run(Event& e, Level level, std::string_view message) = 0;
};

// A plain function used as a Hook.
class HookFunc final : public Hook {
 public:
  using Fn = std::function<void(Event&, Level, std::string_view)>;
  explicit HookFunc(Fn fn) : fn_(std::move(fn)) {}
  void Run(Event& e, Level level, std::string_view message) override { fn_(e, level, message); }

 private:
  const Fn fn_;
};

inline std::shared_ptr<Hook> MakeHookFunc(HookFunc::Fn fn) {
  return std::make_shared<HookFunc>(std::move(fn));
}

using HookList = std::vector<std::shared_ptr<Hook>>;

// Writes the timestamp field through Event::Timestamp.
class TimestampHook final : public Hook {
 public:
  void Run(Event& e, Level level, std::string_view message) override;
};

// Writes the caller field. `skip` is the number of call levels from the hook to the caller of the
// log statement, or kUseGlobalSkipFrameCount for CallerSkipFrameCount.
class CallerHook final : public Hook {
 public:
  static constexpr int kUseGlobalSkipFrameCount = -2147483647 - 1;
  static constexpr int kContextCallerSkipFrameCount = 2;
  explicit CallerHook(int skip) : skip_(skip) {}
  void Run(Event& e, Level level, std::string_view message) override;
  int skip() const { return skip_; }

 private:
  const int skip_;
};

// The one timestamp hook every logger shares.
std::shared_ptr<Hook> TimestampHookInstance();

}  // namespace eventlog
