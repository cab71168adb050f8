// Group: an error group whose functions have names. Each function's start and finish are logged
// at a chosen level, a failing function's error is wrapped with its name and cancels the group's
// context, and while Wait waits it reports, every few seconds, which functions still run. The
// embedded verifier runs its concurrent work in these.
//
//   auto [group, ctx] = errgroup::WithContext(parent, logger);
//   group->Go("partition scan", [ctx = ctx] { return Scan(ctx); });
//   if (base::Error err = group->Wait()) return err;   // "partition scan: <its error>"
//
// Go, GoWithLogLevel and Wait may be called from any thread; SetLimit and SetTickerLength before
// the first function is added. The group must outlive its functions (Wait, or the destructor,
// waits for them).

#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errgroup.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "eventlog/level.h"
#include "eventlog/logger.h"
#include "quarro-go/contextplus/contextplus.h"

namespace quarrogo::errgroup {

// The period of the waiting report of a new group.
inline constexpr base::Duration kDefaultTickerDur = std::chrono::seconds(5);

class Group;

struct GroupAndC {
  std::unique_ptr<Group> group;
  // Cancelled when a function first fails (with its wrapped error as cause) and when Wait
  // returns. Functions should use it.
  contextplus::C ctx;
};

class Group {
 public:
  // Use WithContext.
  Group(std::unique_ptr<base::ErrGroup> group, base::Clock& clock, eventlog::Logger logger);
  // Waits for functions still running.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // GoWithLogLevel at DebugLevel.
  void Go(std::string name, std::function<base::Error()> fn);

  // Adds one named function. Its start and finish lines ("Starting goroutine for <name>.",
  // "Finished goroutine for <name>.") are written at level (Disabled writes none); its error
  // reaches Wait as "<name>: <error>". A name whose function has started and not yet finished is
  // a programming error that stops the process ("Cannot use the same goroutine name twice -
  // <name>"). With a limit set, waits for a free slot first.
  void GoWithLogLevel(std::string name, eventlog::Level level, std::function<base::Error()> fn);

  // GoWithLogLevel without the wait for a free slot: past the limit the function is queued and
  // starts, in order, on the first thread whose function finishes, so adding a long run of short
  // functions costs no wake-up each. The name is checked against the running functions when it
  // is added.
  void EnqueueWithLogLevel(std::string name, eventlog::Level level,
                           std::function<base::Error()> fn);

  // At most n functions run at once (negative: no limit). REQUIRES: none is running.
  void SetLimit(int n) { group_->SetLimit(n); }

  // The period of Wait's report. REQUIRES: called before Wait.
  void SetTickerLength(base::Duration d) { ticker_dur_ = d; }

  // Waits for every function and returns the first error. Meanwhile reports at debug, at once
  // and then every ticker length, the running names ("Waiting for <n> goroutines to finish.")
  // or that none runs. No report is written after Wait returns.
  // REQUIRES: not called from one of the group's functions.
  [[nodiscard]] base::Error Wait();

  // The names of the functions that have started and not yet finished, sorted.
  std::vector<std::string> RunningForTest() const EXCLUDES(mu_);

 private:
  class Monitor;

  // fn with its start and finish lines, its name on its error and in the running set; stops the
  // process if the name runs already.
  std::function<base::Error()> Named(std::string name, eventlog::Level level,
                                     std::function<base::Error()> fn) EXCLUDES(mu_);
  void AddRunning(const std::string& name) EXCLUDES(mu_);
  void RemoveRunning(const std::string& name) EXCLUDES(mu_);

  std::unique_ptr<base::ErrGroup> group_;  // synchronised by itself
  base::Clock& clock_;                     // the context's clock; outlives the group
  const eventlog::Logger logger_;
  base::Duration ticker_dur_ = kDefaultTickerDur;

  // Lock order: a Monitor's lock, then this one (the waiting report reads the running set).
  mutable base::Mutex mu_;
  std::multiset<std::string> routines_ GUARDED_BY(mu_);  // started and not yet finished
};

// A group over a cancellable child of ctx, logging through logger. Waiting reports run on
// ctx's clock.
[[nodiscard]] GroupAndC WithContext(const base::Context& ctx, eventlog::Logger logger);

}  // namespace quarrogo::errgroup
