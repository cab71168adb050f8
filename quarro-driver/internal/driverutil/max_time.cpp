#include "quarro-driver/internal/driverutil/max_time.h"

#include <optional>

namespace quarro::driverutil {
namespace {
__extension__ typedef __int128 Int128;
}  // namespace

std::pair<int64_t, bool> CalculateMaxTimeMS(const base::Context& ctx, base::Duration rtt_min) {
  const std::optional<base::Duration> left = ctx.TimeLeft();
  if (!left) return {0, true};
  // In 128 bits: a far deadline or a large rtt_min must not wrap.
  const Int128 ns = static_cast<Int128>(left->count()) - rtt_min.count() + 999'999;
  const Int128 ms = ns / 1'000'000;  // toward zero
  if (ms <= 0) return {0, false};
  if (ms > 2'147'483'647) return {0, true};
  return {static_cast<int64_t>(ms), true};
}

}  // namespace quarro::driverutil
