/*
 * Keeps a recent operation time of the cluster by writing a note to its oplog again and again on
 * the thread that calls Run. Run admits one caller at a time and hands over to runLoop, which
 * waits for a tick, for done_ or for the end of the context. Each tick leads to one
 * updateLastOpTime, and the time it stores is the maximum sent with the next note. Shutdown works
 * from another thread by closing done_, which is never opened again, so a later Run would soon end
 * too.
 */
#include "verifier/lastop/service.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "shared/appendoplognote/appendoplognote.h"
#include "verifier/retryer/retryer.h"

namespace verifier::lastop {

namespace bson = quarro::bson;

namespace {

constexpr std::string_view kServiceName = "Verifier Last Op Fetching Service";

// "{T I}", the form this service's log fields give a cluster time.
std::string TimeText(bson::Timestamp ts) { return base::Sprintf("{%d %d}", ts.T, ts.I); }

}  // namespace

Service::Service(vsettings::Settings settings, shared::logger::Logger logger,
                 watcher::Client watcher_client)
    : settings_(std::move(settings)),
      logger_(std::move(logger)),
      watcherClient_(std::move(watcher_client)) {}

std::string Service::String() const { return std::string(kServiceName); }

void Service::Shutdown() {
  // A closed channel stays ready, so the loop notices it at its next wait even if it is busy with
  // a note now.
  std::call_once(doneOnce_, [this] { done_.Close(); });
}

base::Error Service::Run(const vcontext::Context& ctx) {
  if (base::Error err = ctx.Err()) {
    return base::Errorf("%s cannot be run with an invalid context: %w", String(), err);
  }
  bool expected = false;
  // Test and set are one step, so of two callers at once just one gets through. The refused one
  // returns without touching the flag, which belongs to the active run.
  if (!isRunning_.compare_exchange_strong(expected, true)) {
    return base::Errorf("cannot run a %s which is already running", String());
  }
  logger_.Info().Msg(base::Sprintf("%s is starting.", String()));
  base::Error err = runLoop(ctx);
  // IsShutdown reads this flag, so it turns true when the loop has ended, not already when
  // Shutdown is called.
  isRunning_.store(false);
  return err;
}

base::Error Service::runLoop(const vcontext::Context& ctx) {
  const std::string interval = base::FormatDuration(lastOpFetchInterval);
  logger_.Info().Msg(base::Sprintf(
      "%s will retrieve the last operation time from the cluster every %s.", String(), interval));
  // The timer hands one tick over a channel, so the wait below takes whichever comes first: the
  // tick, done, or the end of ctx. The first tick is there at once. The callback shares the
  // channel, so a tick that fires while the loop is leaving finds it alive.
  auto tick = std::make_shared<base::Channel<int>>(1);
  (void)tick->TrySend(0);
  base::TimerHandle timer;
  base::Error result;
  for (;;) {
    auto got = base::SelectRecv(ctx, *tick, done_);
    if (!got) {
      result = quarrogo::ctxutil::Err(ctx);
      break;
    }
    // The index follows the argument order above: 0 is the tick, 1 is done_. result is still
    // empty, so Run returns no error.
    if (got->index == 1) break;  // done was closed
    if (base::Error err = updateLastOpTime(ctx)) {
      std::string msg = base::Sprintf("%s failed to retrieve the last operation time.", String());
      // After a cancellation no retry is promised, as the next wait finds ctx ended and leaves the
      // loop.
      if (!base::Is(err, base::ErrCanceled)) {
        msg += base::Sprintf(" Will try again in %s.", interval);
      }
      logger_.Warn().Err(err).Msg(msg);
    }
    // Armed only after the attempt, failed or not, so notes never overlap: one that takes 3 s puts
    // the next start 4 s after its own.
    timer = ctx.clock().AfterFunc(lastOpFetchInterval, [tick] { (void)tick->TrySend(0); });
  }
  timer.Stop();
  if (auto [ts, ok] = LastOpTime().Get(); ok) {
    logger_.Info()
        .Str("lastOpTime", TimeText(ts))
        .Msg(base::Sprintf("%s was stopped with the given last stored operation time.", String()));
  } else {
    logger_.Info().Msg(
        base::Sprintf("%s was stopped but an operation time was never retrieved.", String()));
  }
  return result;
}

base::Error Service::updateLastOpTime(const vcontext::Context& ctx) {
  retryer::Retryer retry = retryer::New(logger_, settings_);
  for (quarrogo::quarroext::ErrorCode code : shared::appendoplognote::RetryableErrorCodes) {
    retry = retry.WithErrorCodes({code});
  }
  const quarro::Database admin = watcherClient_->Database("admin");
  const bson::D note{{"verifier", std::string(kNoteData)}};
  auto ts = retry.RunWithValue<bson::Timestamp>(
      ctx, "Running appendOplogNote command.",
      [&](const vcontext::Context& c, retryer::State&) -> base::Result<bson::Timestamp> {
        std::optional<bson::Timestamp> max;
        // Before the first success there is no stored time and the note goes out without a
        // maximum.
        if (auto [last, ok] = LastOpTime().Get(); ok) max = last;
        auto [op_time, err] = shared::appendoplognote::RunCommand(c, admin, max, note);
        if (err) return base::Unexpected(base::Error(err));
        return op_time;
      });
  if (!ts) return ts.error();
  // Reached on success only; after a failure the old time stays and serves as the next note's
  // maximum.
  lastOpTime_.Store(quarrogo::option::Some(*ts));
  logger_.Trace()
      .Str("lastOpTime", TimeText(*ts))
      .Msg("Retrieved the last operation time from the cluster.");
  return nullptr;
}

}  // namespace verifier::lastop
