/*
 * Polls a cluster's operation time in a detached task and keeps the latest answer where other
 * threads can read it. Run moves state_ from ready to running and starts poll, which alternates
 * UpdateLastOpTime with a sleep; Stop moves state_ on to stopped and cancels the sleep. mutex_
 * guards the state, the cancel function and the time, but is not held while a command runs, so
 * readers do not wait for the network.
 */
#include "internal/tandry/lastop/service.h"

#include <utility>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lastop/lastop.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-go/routinepool/routinepool.h"

namespace tandry::lastop {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;

namespace {
constexpr std::string_view kServiceName = "Last Op Fetching Service";
}  // namespace

Service::Service(retry::Settings retry_settings,
                 std::shared_ptr<const util::dbtypes::UnsafeClient> client)
    : retrySettings_(std::move(retry_settings)), client_(std::move(client)) {}

std::shared_ptr<Service> NewService(retry::Settings retry_settings,
                                    std::shared_ptr<const util::dbtypes::UnsafeClient> client) {
  // Shared ownership is required: Run calls shared_from_this, which needs an owning shared_ptr.
  return std::make_shared<Service>(std::move(retry_settings), std::move(client));
}

std::string Service::String() const { return std::string(kServiceName); }

std::optional<bson::Timestamp> Service::GetLastOpTime() const {
  base::ReaderLock lock(mutex_);
  return lastOpTime_;
}

bool Service::IsRunning() const {
  base::ReaderLock lock(mutex_);
  return state_ == stateRunning;
}

void Service::SetLastOpTime(bson::Timestamp ts) {
  base::WriterLock lock(mutex_);
  lastOpTime_ = ts;
}

void Service::UnsetLastOpTime() {
  base::WriterLock lock(mutex_);
  lastOpTime_.reset();
}

LabeledError Service::Run(const tdcontext::C& ctx) {
  // Checked before state_ changes, so a refused call leaves the service ready for a later Run.
  if (base::Error cerr = ctx.Err()) {
    return lbl::NewFromErrorWithMsgf(cerr, "%s cannot be run with a canceled context", String());
  }
  tdcontext::C run_ctx = ctx.WithLoggerComponent(kServiceName);
  run_ctx.GetLogger().Info().Msg(base::Sprintf("%s is starting.", String()));
  // Two contexts on purpose: commands run under run_ctx, which Stop does not cancel, while the
  // loop test and the sleep watch stop.ctx.
  tdcontext::CancelableC stop = run_ctx.WithCancel();
  {
    base::WriterLock lock(mutex_);
    if (state_ != stateReady) {
      return lbl::Newf("cannot run the %s because it already started", String());
    }
    // State and cancel_ change under one lock and before the task starts, so a Stop that sees
    // running also finds cancel_ set.
    state_ = stateRunning;
    cancel_ = stop.cancel;
  }
  quarrogo::routinepool::Go(
      [self = shared_from_this(), run_ctx, stop_ctx = stop.ctx] { self->poll(run_ctx, stop_ctx); });
  return nullptr;
}

void Service::poll(const tdcontext::C& ctx, const tdcontext::C& stop_ctx) {
  const std::string side = std::string(client_->ClientType().String());
  const std::string interval = base::FormatDuration(lastOpFetchInterval);
  ctx.GetLogger()
      .Info()
      .ClientType(client_->ClientType())
      .Msg(base::Sprintf("%s will fetch the %v cluster's last operation time every %s.", String(),
                         side, interval));
  // The first poll runs at once; each later one a full interval after the previous one ended,
  // so polls never overlap. A poll in flight when Stop is called finishes first.
  while (!stop_ctx.Err()) {
    if (LabeledError err = UpdateLastOpTime(ctx)) {
      ctx.GetLogger()
          .Debug()
          .HandledError(err)
          .ClientType(client_->ClientType())
          .Msg(base::Sprintf(
              "%s failed to retrieve the %v cluster's last operation time. Will try again in %s.",
              String(), side, interval));
    }
    // A true result means the wait was cut short by Stop or by the end of the parent context.
    if (stop_ctx.clock().SleepFor(stop_ctx, lastOpFetchInterval)) break;
  }
  if (std::optional<bson::Timestamp> ts = GetLastOpTime()) {
    ctx.GetLogger()
        .Info()
        .ClientType(client_->ClientType())
        .Timestamp("lastStoredOpTime", *ts)
        .Msg(base::Sprintf("Stopping the %s.", String()));
  } else {
    ctx.GetLogger()
        .Info()
        .AnErr("cause", ctx.Err())
        .ClientType(client_->ClientType())
        .Msg(base::Sprintf("Stopping the %s. However, an operation time was never retrieved.",
                           String()));
  }
}

LabeledError Service::UpdateLastOpTime(const tdcontext::C& ctx) {
  retry::Retryer<> retryer = retry::New(retrySettings_);
  // The read lock is released before the command starts. With nothing stored, the note goes out
  // without a maximum; after a poll stored {150, 0}, the next one passes {150, 0}. An error
  // returns before SetLastOpTime, so the old time stays.
  auto [ts, err] = GetLastOpTimeAndSyncShardClusterTime(ctx, client_, GetLastOpTime(), false,
                                                        "UpdateLastOpTime", retryer);
  if (err) return err;
  SetLastOpTime(ts);
  ctx.GetLogger()
      .Trace()
      .ClientType(client_->ClientType())
      .Timestamp("lastOpTime", ts)
      .Msg(base::Sprintf("Retrieved the last operation time from the %v cluster.",
                         std::string(client_->ClientType().String())));
  return nullptr;
}

LabeledError Service::Stop(const tdcontext::C& ctx) {
  // Held through the whole switch, so of two concurrent calls one cancels and the other gets the
  // already stopped error. String takes no lock and can be called here.
  base::WriterLock lock(mutex_);
  switch (state_) {
    case stateReady:
      return lbl::Newf("%s didn't start yet", String());
    case stateStopped:
      return lbl::Newf("%s is already stopped", String());
    case stateRunning:
      state_ = stateStopped;
      ctx.GetLogger()
          .Info()
          .ClientType(client_->ClientType())
          .Msg("Stopping retrieval of the cluster's last operation time.");
      cancel_();
      return nullptr;
  }
  // Reached only if state_ holds a value outside the enum, as each case above returns.
  invariant::Assert(&ctx, false, "state (%v) should be a known value", static_cast<int>(state_));
  return nullptr;
}

}  // namespace tandry::lastop
