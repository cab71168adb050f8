// TimeoutWithinContext: whether a wait of `d` fits into what is left of the context's deadline.
// True without a deadline and once the deadline has passed (the wait then fails on its own);
// otherwise only when the time left is strictly greater than d. Time is read on the context's
// clock.

#pragma once

#include "base/context.h"
#include "base/duration.h"

namespace quarro::quarroutil {

bool TimeoutWithinContext(const base::Context& ctx, base::Duration d);

}  // namespace quarro::quarroutil
