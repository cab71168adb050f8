// Deadlines that cost no timer until something waits for the context to end by itself. A command
// reads its context where it waits (its socket polls are bounded by Deadline()) and cancels it a
// moment later; arming and stopping a timer for each is waste. Callable from any thread.
//
//   base::CancelableContext op = base::WithTimeoutOnDemand(parent, std::chrono::minutes(5));
//   std::stop_callback watch(base::CancellationToken(op.ctx), close_the_socket);
//   ... poll up to op.ctx.Deadline() ...
//   op.cancel();

#pragma once

#include <stop_token>

#include "base/context.h"

namespace base {

// A child like WithDeadlineCause's whose timer is armed on demand. While it has no timer, Done(),
// Err() and Cause() read the clock (one more read than a plain deadline's) and end the context
// once the deadline has passed; StopToken(), AfterFunc, Wait and a child context arm the timer,
// so every wait on the context still ends at the deadline. The errors and causes are those of a
// deadline with a timer. A parent's earlier deadline wins, as with WithDeadline.
[[nodiscard]] CancelableContext WithDeadlineOnDemand(const Context& parent, Time deadline,
                                                     Error cause = nullptr);
// WithDeadlineOnDemand(parent, parent.clock().Now() + timeout).
[[nodiscard]] CancelableContext WithTimeoutOnDemand(const Context& parent, Duration timeout);

// A token stopped when ctx is cancelled or ends with its parent, and at its deadline only once
// that deadline's timer runs: asking for it arms nothing. For a watch beside a wait that bounds
// itself by ctx.Deadline() and only needs to hear of a cancellation. Its callbacks may run on a
// thread that reads Done(), Err() or Cause() past an on-demand deadline. The token of a context
// that can never end has no stop state.
std::stop_token CancellationToken(const Context& ctx);

}  // namespace base
