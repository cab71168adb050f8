// The waits between instances: polling another instance's resume document on the destination
// until its phase is one of the wanted ones (for a follower at commit, also the global state for
// the coordinator's commit failure). They hold no lock while they sleep.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/format.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/restart_errors.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
using resumedata::phase::Phase;

namespace {

// The pause between two looks, which also sets how coarsely limits are kept: if reads took no
// time, a limit of 500 ms would give looks at 0, 200 and 400 ms and a timeout at 600 ms.
constexpr base::Duration kPhasePollInterval = std::chrono::milliseconds(200);

// a + b, held at the largest duration instead of overflowing.
base::Duration SaturatingAdd(base::Duration a, base::Duration b) {
  // Compares by subtraction, because a + b could overflow before it was checked. This needs b to
  // be zero or more, which holds for the periods passed below.
  if (a > base::Duration::max() - b) return base::Duration::max();
  return a + b;
}

}  // namespace

// Returns null as soon as a look finds one of the phases, and a timeout error once the limit has
// passed. The limit is checked only between looks, and each read has its own retry limit, so a
// call can last longer than limit.
LabeledError Tandry::WaitForTandryToReachAnyPhase(const tdcontext::C& ctx, const DstClientPtr& dst,
                                                  const std::string& id, base::Duration limit,
                                                  const std::vector<Phase>& phases) {
  const std::string what =
      base::Sprintf("for tandry with id '%s' to reach phases %s", id, QuotedPhaseList(phases));
  ctx.GetLogger().Info().Msg(base::Sprintf("Waiting %s.", what));

  // The progress lines come at a tenth and at eight tenths of the limit, as tickers would; with
  // the largest limit neither is ever due.
  const base::Duration debug_period = limit / 10;
  // Dividing before multiplying keeps the largest limit from overflowing. A limit of 60 s gives a
  // first debug line at 6 s and a first warning at 48 s.
  const base::Duration warn_period = limit / 10 * 8;
  base::Duration next_debug = debug_period;
  base::Duration next_warn = warn_period;
  const base::Time started = GetTimeNow();
  base::Duration waited{0};
  do {
    auto [rd, err] = resumedata::GetResumeDataByTandryID(
        ctx, retrySettings_, dst, id, retrySettings_.RetryDurationLimit, std::nullopt);
    if (err) return lbl::Wrap(err, "error waiting " + what);
    // A missing document counts as a default phase instead of an error, so the wait can begin
    // before the other instance has written one.
    const Phase current = rd ? rd->SyncPhase : Phase();
    if (std::find(phases.begin(), phases.end(), current) != phases.end()) return nullptr;

    waited = GetTimeNow().Sub(started);
    const std::string line = base::Sprintf("Spent %s waiting %s so far. Current phase is: %s.",
                                           base::FormatDuration(waited), what, current.String());
    // When both lines are due only the warning is logged; the debug line stays due and follows at
    // the next look. The checks for a positive period matter for a zero limit, where every look
    // would otherwise be due.
    if (warn_period > base::Duration{0} && waited >= next_warn) {
      ctx.GetLogger().Warn().Msg(line);
      // The next line is counted from now, not from the time it was due, so a slow read is not
      // followed by a burst of overdue lines.
      next_warn = SaturatingAdd(waited, warn_period);
    } else if (debug_period > base::Duration{0} && waited >= next_debug) {
      ctx.GetLogger().Debug().Msg(line);
      next_debug = SaturatingAdd(waited, debug_period);
    }

    if (base::Error e = ctx.clock().SleepFor(ctx, kPhasePollInterval)) {
      return lbl::NewFromError(e);
    }
    // Measured again after the sleep, so that both the limit check and the time in the timeout
    // error include it.
    waited = GetTimeNow().Sub(started);
  } while (waited < limit);
  return lbl::NewFromError(base::MakeError<TimeoutWaitingForPhasesError>(id, phases, waited));
}

LabeledError Tandry::WaitForCoordinatorToReachPhase(const tdcontext::C& ctx,
                                                    const DstClientPtr& dst, const Phase& phase,
                                                    base::Duration limit) {
  // The ID is copied out inside the callback, and the polling starts after the callback has
  // returned.
  std::string coordinator;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) coordinator = gs->Coordinator;
      });
  return WaitForTandryToReachAnyPhase(ctx, dst, coordinator, limit, {phase});
}

LabeledError Tandry::WaitForFollowersToReachPhase(const tdcontext::C& ctx, const DstClientPtr& dst,
                                                  const Phase& phase, base::Duration limit) {
  return WaitForFollowersToReachAnyPhase(ctx, dst, {phase}, limit);
}

// Waits for the followers one after another, each with the full limit, so three followers with 10
// s each can take 30 s or more. They need not share a phase, as any listed one will do. The list
// must not be empty, because the error names its first entry.
LabeledError Tandry::WaitForFollowersToReachAnyPhase(const tdcontext::C& ctx,
                                                     const DstClientPtr& dst,
                                                     const std::vector<Phase>& phases,
                                                     base::Duration limit) {
  std::string coordinator;
  std::vector<globalstate::Replicator> replicators;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        // Without a global state the list stays empty and the call succeeds at once.
        if (gs == nullptr) return;
        coordinator = gs->Coordinator;
        // Works on a copy of the list, so a replicator added during the wait is not waited for.
        replicators = gs->Replicators;
      });
  for (const globalstate::Replicator& r : replicators) {
    if (r.ID == coordinator) continue;
    if (LabeledError err = WaitForTandryToReachAnyPhase(ctx, dst, r.ID, limit, phases)) {
      return lbl::Wrapf(err, "error waiting for follower to reach phase '%v'",
                        phases.front().String());
    }
  }
  return nullptr;
}

// Has no time limit: it ends when the coordinator's document says commit complete, or when a read
// or the sleep fails. A recorded commit failure does not end it, since the coordinator may try
// again.
LabeledError Tandry::WaitForCoordinatorToCommit(const tdcontext::C& ctx) {
  std::string coordinator;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) coordinator = gs->Coordinator;
      });
  ctx.GetLogger()
      .Info()
      .Str("coordinatorID", coordinator)
      .Msg(
          "Waiting for the coordinator to complete the commit; the destination takes writes once "
          "its checks have passed.");
  // What the last look found (unset before the first), and so what this instance reports.
  std::optional<std::optional<std::string>> seen;
  while (true) {
    auto [rd, err] =
        resumedata::GetResumeDataByTandryID(ctx, retrySettings_, dstClient_, coordinator,
                                            retrySettings_.RetryDurationLimit, std::nullopt);
    if (err) return lbl::Wrap(err, "error waiting for the coordinator to complete the commit");
    // Checked before the global state is read, so a completed commit wins over a failure that is
    // still recorded there.
    if (rd && rd->SyncPhase == resumedata::phase::CommitComplete) return nullptr;

    auto [gs, gerr] = globalstate::GetPersistedGlobalState(ctx, retrySettings_, dstClient_);
    if (gerr) return lbl::Wrap(gerr, "error waiting for the coordinator to complete the commit");
    const std::optional<std::string> failure = gs ? gs->CommitFailure : std::nullopt;
    // The outer optional tells "not looked yet" from "looked and found no failure". The first look
    // therefore always updates the live state, and later ones only on a change: none, x, x, none
    // updates it at the first, second and fourth look and logs one warning and one retry line.
    if (!seen || failure != *seen) {
      syncedMetaData_->CallWithWriteData(
          [&](resumedata::ResumeData*, globalstate::GlobalState* live) {
            if (live != nullptr) live->CommitFailure = failure;
          });
      if (failure) {
        ctx.GetLogger()
            .Warn()
            .Str("coordinatorError", *failure)
            .Msg(
                "The coordinator's commit failed; writes to the destination stay blocked. This "
                "instance commits once an attempt of the coordinator's commit passes.");
      } else if (seen && *seen) {
        // Logged only when an earlier look had found a failure; a first look without one stays
        // quiet.
        ctx.GetLogger().Info().Msg("The coordinator is attempting the commit again.");
      }
      seen = failure;
    }

    if (base::Error e = ctx.clock().SleepFor(ctx, kPhasePollInterval)) {
      return lbl::NewFromError(e);
    }
  }
}

}  // namespace tandry
