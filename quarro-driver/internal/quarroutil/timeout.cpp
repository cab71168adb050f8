/*
 * Decides whether a wait fits from one reading of the time left, so both checks judge the same
 * instant.
 */
#include "quarro-driver/internal/quarroutil/timeout.h"

#include "base/clock.h"

namespace quarro::quarroutil {

bool TimeoutWithinContext(const base::Context& ctx, base::Duration d) {
  const std::optional<base::Duration> left = ctx.TimeLeft();
  if (!left || *left <= base::Duration(0)) return true;
  return *left > d;
}

}  // namespace quarro::quarroutil
