// RunTimedLoop: runs a callback at a fixed interval, with a routine group for the routines the
// callback starts, until a done signal is closed, the group fails, or a run fails. Periodic
// background jobs use it. It may be called from any number of threads at once (each call has its
// own group).
//
//   base::Channel<std::monostate> stop;
//   LabeledError err = RunTimedLoop(ctx, stop, "flushing metrics", std::chrono::minutes(1),
//       [&](const tdcontext::C& c, const Group& g) { return Flush(c); });
//   ... stop.Close();   // elsewhere: RunTimedLoop waits for the group and returns its result

#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/duration.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdroutinegroup/group.h"

namespace tandry::tdroutinegroup {

// One run of the loop: given the context passed to RunTimedLoop (not the group's) and the group.
using TimedLoopCallback = std::function<LabeledError(const tdcontext::C& ctx, const Group& group)>;

// Makes a group "<description> (every <interval>)" over ctx, logs "Running `<description>` every
// <interval>." and then, one interval after each run ended (on ctx's clock), runs callback.
// Returns:
//   - a run's error at once, without waiting for or cancelling the group's routines (they keep
//     running and own what they captured);
//   - the group's Wait() once done is closed (or receives a value) or the group's context ends.
// REQUIRES: interval > 0; done outlives the call.
[[nodiscard]] LabeledError RunTimedLoop(const tdcontext::C& ctx,
                                        base::Channel<std::monostate>& done,
                                        std::string_view description, base::Duration interval,
                                        const TimedLoopCallback& callback);

}  // namespace tandry::tdroutinegroup
