#include "internal/tandry/tdroutinegroup/timed_loop.h"

#include <string>

#include "base/duration.h"
#include "base/format.h"
#include "base/ticker.h"

namespace tandry::tdroutinegroup {

LabeledError RunTimedLoop(const tdcontext::C& ctx, base::Channel<std::monostate>& done,
                          std::string_view description, base::Duration interval,
                          const TimedLoopCallback& callback) {
  const std::string every = base::FormatDuration(interval);
  Group group = New(ctx, base::Sprintf("%s (every %s)", description, every));
  // One-shot, restarted after each run, so runs start one interval after the previous one
  // ended; the destructor stops it on every way out.
  base::Timer timer(ctx.clock(), interval);
  ctx.GetLogger().Info().Msg(base::Sprintf("Running %#q every %s.", description, every));

  for (;;) {
    // The group's context ends when the parent ends or one of the group's routines fails.
    auto ready = base::SelectRecv(group.Ctx().Context().Context(), timer.C(), done);
    if (!ready || ready->index == 1) return group.Wait();
    if (LabeledError err = callback(ctx, group)) {
      // The routines this run started are neither waited for nor cancelled: dropping the group
      // leaves them running, and they own what they captured.
      return err;
    }
    timer.Reset(interval);
  }
}

}  // namespace tandry::tdroutinegroup
