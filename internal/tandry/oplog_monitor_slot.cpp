// The coordinator's oplog monitor: the slot that holds the installed monitor, its start in the
// replication routine group, and the updater that moves its required time forward as change
// events are applied.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/ticker.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"

namespace tandry {

namespace {

namespace phase = resumedata::phase;

// The phases that read the source's history from the change stream start time or the oldest
// applied event, so the history before that time must not roll over.
bool phaseNeedsOplogMonitor(const std::string& current) {
  for (const phase::Phase* p : {&phase::InitializingCollectionsAndIndexes, &phase::CollectionCopy,
                                &phase::WaitingToStartChangeEventApplication,
                                &phase::ChangeEventApplication, &phase::WaitingForCommitComplete}) {
    if (p->String() == current) return true;
  }
  return false;
}

// Before change event application starts, the required time is the change stream start time.
bool phaseUsesStreamStartTime(const std::string& current) {
  return current == phase::Uninitialized.String() ||
         current == phase::InitializingCollectionsAndIndexes.String() ||
         current == phase::CollectionCopy.String();
}

// How often the updater reads the oldest applied event time.
constexpr base::Duration kRequiredTimeUpdateInterval = std::chrono::seconds(120);

}  // namespace

std::shared_ptr<oplogmonitor::Monitor> Tandry::OplogMonitor() const { return oplogMonitor_.load(); }

void Tandry::ClearOplogMonitor() { oplogMonitor_.store(nullptr); }

void Tandry::maybeStartOplogMonitor(const tdcontext::C& ctx, tdroutinegroup::Group& group) {
  invariant::Assert(&ctx, oplogMonitor_.load() == nullptr,
                    "tried to start oplog monitor when we already have one");
  if (ctx.HiddenFlags()->DisableOplogMonitor) {
    ctx.GetLogger().Debug().Msg("Not starting oplog monitor because it was explicitly disabled.");
    return;
  }
  // A coordinator built without clients (as some tests build it) has no history to watch.
  if (!srcClient_) return;
  const std::string current = getCurrentPhaseFromMetadata();
  if (!phaseNeedsOplogMonitor(current)) {
    ctx.GetLogger()
        .Debug()
        .Str("currentPhase", current)
        .Msg("Not starting oplog monitor because it is not necessary in the current phase.");
    return;
  }
  std::optional<quarro::bson::Timestamp> start_ts;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (!phaseUsesStreamStartTime(current) && rd != nullptr) start_ts = rd->OldestAppliedTs();
        if (!start_ts && gs != nullptr) start_ts = gs->ChangeStreamStartAtTs;
      });
  invariant::Assert(&ctx, start_ts.has_value(),
                    "tried to start oplog monitor without an appropriate timestamp");

  std::shared_ptr<oplogmonitor::Monitor> monitor = oplogmonitor::New(
      {.Client = srcClient_, .RetrySettings = retrySettings_, .RequiredStartTs = *start_ts});
  if (std::shared_ptr<oplogmonitor::Monitor> older = oplogMonitor_.exchange(monitor)) {
    older->Stop();
  }
  group.NewRoutine("oplog monitor",
                   [monitor](const tdcontext::C& rctx) { return monitor->Run(rctx); });
}

void Tandry::periodicallyUpdateOplogMonitor(const tdcontext::C& ctx) {
  if (ctx.Err()) {
    ctx.GetLogger().Debug().Msg(
        "Will not start updating oplog monitor timestamp because context has been canceled.");
    return;
  }
  if (ctx.HiddenFlags()->DisableOplogMonitor) {
    ctx.GetLogger().Debug().Msg(
        "Will not start updating oplog monitor timestamp because it was explicitly disabled.");
    return;
  }
  std::shared_ptr<oplogmonitor::Monitor> monitor = oplogMonitor_.load();
  invariant::Assert(&ctx, monitor != nullptr, "got to CEA without an oplog monitor");
  if (!monitor) return;  // reached only when a test replaced the fatal action
  // The task keeps the metadata holder, not the coordinator: it may outlive the run that
  // started it by a tick.
  StartTask([ctx, monitor, metadata = syncedMetaData_] {
    base::Ticker ticker(ctx.clock(), kRequiredTimeUpdateInterval);
    while (true) {
      auto tick = ticker.C().Recv(ctx);
      if (!tick || !*tick) return;
      std::optional<quarro::bson::Timestamp> oldest;
      metadata->CallWithReadData(
          [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
            if (rd != nullptr) oldest = rd->OldestAppliedTs();
          });
      if (oldest) monitor->SetRequiredTimestamp(*oldest);
    }
  });
}

}  // namespace tandry
