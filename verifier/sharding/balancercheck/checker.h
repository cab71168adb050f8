// Checker: the cluster auditor's task that keeps the shard balancer off on its watched (sharded)
// cluster for as long as the auditor runs. The initial check waits until a balancing round that
// was under way has ended; regular checks follow, the first at once and each later one a tick
// interval after the previous one ended. Per-collection checks look only at the collections the
// auditor has recorded, read afresh each time; otherwise the whole cluster's balancer mode counts.
//
//   Checker checker(settings, logger, watcher, /*per_collection=*/true, store->AsReadOnly());
//   group.Go("balancerChecker", [&](auto ctx) { return checker.Run(ctx); });
//   if (base::Error err = checker.WaitForInitialCheck(ctx)) return err;
//   ...
//   checker.Shutdown();
//
// Thread-safety: Run runs on one task; WaitForInitialCheck and Shutdown may be called from any
// task, Shutdown any number of times.

#pragma once

#include <mutex>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "shared/logger/logger.h"
#include "verifier/auditor/collectionstate/state.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::sharding::balancercheck {

inline constexpr base::Duration kTickInterval = std::chrono::seconds(60);

class Checker {
 public:
  // REQUIRES: watcher is not empty.
  Checker(vsettings::Settings settings, const shared::logger::Logger& logger,
          watcher::Client watcher, bool per_collection,
          auditor::collectionstate::ReadOnlyState state);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The initial check, then regular checks every kTickInterval until Shutdown (no error), the end
  // of ctx (its error with its cause) or a failed check (that check's error).
  [[nodiscard]] base::Error Run(const vcontext::Context& ctx);
  // Returns once the initial check has ended, whatever its outcome; ctx's error when ctx ends
  // first.
  [[nodiscard]] base::Error WaitForInitialCheck(const vcontext::Context& ctx);
  // Stops Run; a later call does nothing.
  void Shutdown();
  const auditor::collectionstate::ReadOnlyState& CollectionState() const { return state_; }

 private:
  [[nodiscard]] base::Error runWithInterval(const vcontext::Context& ctx, base::Duration interval);
  [[nodiscard]] base::Error runInitialCheck(const vcontext::Context& ctx);
  [[nodiscard]] base::Error runCheck(const vcontext::Context& ctx);

  const vsettings::Settings settings_;
  const shared::logger::Logger logger_;
  const watcher::Client watcher_;
  const bool perCollection_;
  const auditor::collectionstate::ReadOnlyState state_;

  // Never sent on. done_ is closed by Shutdown (once), finishedInitialCheck_ when the initial
  // check ends.
  base::Channel<int> done_;
  std::once_flag doneOnce_;
  base::Channel<int> finishedInitialCheck_;
};

}  // namespace verifier::sharding::balancercheck
