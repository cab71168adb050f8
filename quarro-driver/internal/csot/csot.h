// Client-side timeouts: marking an operation's context with the client-level timeout, bounding
// server selection, and the round-trip monitor of servers that have none. Pure functions of their
// arguments and the context's clock; callable from any thread.
//
//   base::CancelableContext op = csot::WithTimeout(ctx, operation.Timeout);
//   ... csot::IsTimeoutContext(op.ctx) ...
//   op.cancel();

#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "quarro-driver/driver/rtt/rtt_monitor.h"

namespace quarro::csot {

// Call these qualified (csot::WithTimeout): base has a WithTimeout that argument-dependent lookup
// prefers.

// True when ctx has a deadline or was marked by WithTimeout.
bool IsTimeoutContext(const base::Context& ctx);

// With a timeout and a parent that is not a timeout context: the parent marked as one, bounded by
// now plus the timeout unless the timeout is 0. Otherwise the parent unchanged. So a parent's
// deadline always wins over the operation's timeout. The bound arms its timer on demand
// (base::WithDeadlineOnDemand): waits bounded by the deadline read it. The cancel function
// releases the bound; it does nothing when no bound was added.
[[nodiscard]] base::CancelableContext WithTimeout(const base::Context& parent,
                                                  std::optional<base::Duration> timeout);

// A positive duration bounds the parent by now plus the duration; otherwise the parent unchanged.
[[nodiscard]] base::CancelableContext WithServerSelectionTimeout(const base::Context& parent,
                                                                 base::Duration timeout);

// The round-trip monitor of servers without one: every figure 0, no statistics.
class ZeroRTTMonitor final : public driver::RTTMonitor {
 public:
  base::Duration EWMA() const override { return base::Duration(0); }
  base::Duration Min() const override { return base::Duration(0); }
  base::Duration P90() const { return base::Duration(0); }
  std::string Stats() const override { return ""; }
};

}  // namespace quarro::csot
