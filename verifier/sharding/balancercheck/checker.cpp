// The balancer checker's loop and its two kinds of check.

#include "verifier/sharding/balancercheck/checker.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/quarroext/balancer.h"
#include "verifier/retryer/retryer.h"

namespace verifier::sharding::balancercheck {
namespace {

namespace quarroext = quarrogo::quarroext;

// Copies the recorded UUIDs into the vector that the per-collection calls take. Coming from a set,
// they are sorted and free of duplicates; with nothing recorded the vector is empty.
std::vector<quarrogo::uuid::UUID> UUIDs(const auditor::collectionstate::ReadOnlyState& state) {
  const std::set<quarrogo::uuid::UUID> all = state.AllUUIDs();
  return std::vector<quarrogo::uuid::UUID>(all.begin(), all.end());
}

}  // namespace

Checker::Checker(vsettings::Settings settings, const shared::logger::Logger& logger,
                 watcher::Client watcher, bool per_collection,
                 auditor::collectionstate::ReadOnlyState state)
    : settings_(std::move(settings)),
      logger_(logger.WithComponent("BalancerChecker")),
      watcher_(std::move(watcher)),
      perCollection_(per_collection),
      state_(std::move(state)) {}

base::Error Checker::Run(const vcontext::Context& ctx) {
  return runWithInterval(ctx, kTickInterval);
}

// Recv gives a result once the channel is closed, so later calls return at once as well. A failed
// initial check also yields no error here; Run returns that error.
base::Error Checker::WaitForInitialCheck(const vcontext::Context& ctx) {
  auto got = finishedInitialCheck_.Recv(ctx);
  if (!got) return quarrogo::ctxutil::Err(ctx);
  return nullptr;
}

// call_once lets several tasks call this at the same time while done_ is closed once. A check
// already under way is not interrupted: the loop looks at done_ between checks.
void Checker::Shutdown() {
  std::call_once(doneOnce_, [this] { done_.Close(); });
}

base::Error Checker::runWithInterval(const vcontext::Context& ctx, base::Duration interval) {
  // The timer hands its tick over a channel so that the wait below takes whichever comes first:
  // the tick, done, or the end of ctx. The first tick is there at once. The callback shares the
  // channel, so a tick that fires while the loop is leaving finds it alive.
  auto tick = std::make_shared<base::Channel<int>>(1);
  (void)tick->TrySend(0);
  // Stays empty until the first regular check has succeeded, so the Stop below may find no timer
  // set.
  base::TimerHandle timer;
  base::Error result = runInitialCheck(ctx);
  // Inside the loop result is set just before a break, so this condition matters for the initial
  // check: if that failed, no regular check runs.
  while (!result) {
    auto got = base::SelectRecv(ctx, *tick, done_);
    if (!got) {
      result = quarrogo::ctxutil::Err(ctx);
      break;
    }
    if (got->index == 1) break;  // done was closed
    if (base::Error err = runCheck(ctx)) {
      result = err;
      break;
    }
    // Set after the check has ended, so checks can't overlap and at most one tick is outstanding.
    // With a 60s interval, a check that starts at 0s and takes 5s is followed by the next at 65s.
    timer = ctx.clock().AfterFunc(interval, [tick] { (void)tick->TrySend(0); });
  }
  timer.Stop();
  return result;
}

base::Error Checker::runInitialCheck(const vcontext::Context& ctx) {
  // Closes the channel on every way out of the function, so that WaitForInitialCheck is released
  // on failure too.
  struct Finish {
    base::Channel<int>& ch;
    ~Finish() { ch.Close(); }
  } finish{finishedInitialCheck_};
  quarro::Client& client = *watcher_.RawClient();
  const eventlog::Logger& core = logger_.CoreLogger();
  if (perCollection_) {
    // Read once per check: retries inside this check use the same list, and a collection recorded
    // meanwhile is seen by the next check.
    const std::vector<quarrogo::uuid::UUID> uuids = UUIDs(state_);
    return retryer::New(logger_, settings_)
        .Run(ctx, "Waiting to ensure that balancer is off for migrated collections.",
             [&](const vcontext::Context& c, retryer::State&) {
               return quarroext::WaitToEnsureBalancerIsOffForCollections(c, core, client, uuids);
             });
  }
  return retryer::New(logger_, settings_)
      .Run(ctx, "Waiting to ensure that balancer is off.",
           [&](const vcontext::Context& c, retryer::State&) {
             return quarroext::WaitToEnsureBalancerIsOff(c, core, client);
           });
}

base::Error Checker::runCheck(const vcontext::Context& ctx) {
  quarro::Client& client = *watcher_.RawClient();
  if (perCollection_) {
    const std::vector<quarrogo::uuid::UUID> uuids = UUIDs(state_);
    // A new retryer for each check gives each one a full retry budget. An error it does not retry
    // comes back at once and ends Run.
    base::Error err = retryer::New(logger_, settings_)
                          .Run(ctx, "Verifying that shard balancer is off for migrated collections",
                               [&](const vcontext::Context& c, retryer::State&) {
                                 return quarroext::EnsureBalancerIsDisabledForCollections(
                                     c, logger_.CoreLogger(), client, uuids);
                               });
    if (err) return err;
    logger_.Debug().Msg("Balancer is disabled for all migrated collections.");
    return nullptr;
  }
  auto status = retryer::New(logger_, settings_)
                    .RunWithValue<quarroext::BalancerStatus>(
                        ctx, "Verifying that shard balancer is off.",
                        [&](const vcontext::Context& c,
                            retryer::State&) -> base::Result<quarroext::BalancerStatus> {
                          // Turns the status and error pair into the Result that RunWithValue
                          // expects, so that a transient error is retried and a status is passed
                          // on only without an error.
                          auto [s, err] = quarroext::CheckBalancerModeIsOff(c, client);
                          if (err) return base::Unexpected(err);
                          return s;
                        });
  if (!status) return status.error();
  // The round fields are just logged here; whether the check passes was settled by the error
  // above.
  logger_.Debug()
      .Str("balancerMode", status->Mode)
      .Bool("inBalancerRound", status->InBalancerRound)
      .Int64("numBalancerRounds", status->NumBalancerRounds)
      .Msg("Current balancer status.");
  return nullptr;
}

}  // namespace verifier::sharding::balancercheck
