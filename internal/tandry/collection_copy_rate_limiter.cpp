// maybeInitCollectionCopyRateLimiter: the optional rate limit of the collection copy's writes. The
// bucket counts kilobytes of 1024 bytes; the bulk inserter asks it for each batch's size before
// sending the batch.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/format.h"
#include "base/token_bucket.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"

namespace tandry {

namespace {

// The burst's bounds: 32 MiB and 512 MiB, in KB.
constexpr int64_t kMinBurstKB = 32768;
constexpr int64_t kMaxBurstKB = 524288;

}  // namespace

void Tandry::maybeInitCollectionCopyRateLimiter(const tdcontext::C& ctx) {
  const hiddenflags::HiddenFlagValues& flags = *ctx.HiddenFlags();
  if (!flags.EnableCollectionCopyRateLimit || !dstClient_) return;
  const double rate_kb = static_cast<double>(flags.CollectionCopyRateLimitMBPerSec) * 1024;
  // Without a burst setting, five seconds at the rate.
  int64_t burst_kb = flags.CollectionCopyBurstSizeMB > 0
                         ? static_cast<int64_t>(flags.CollectionCopyBurstSizeMB) * 1024
                         : static_cast<int64_t>(5 * rate_kb);
  burst_kb = std::clamp(burst_kb, kMinBurstKB, kMaxBurstKB);
  // A fresh bucket on every entry into the phase: a resumed copy starts with a full one.
  dstClient_->SetLimiterKBPerSec(
      std::make_shared<base::TokenBucket>(rate_kb, burst_kb, ctx.clock()));
  ctx.GetLogger().Info().Msg(base::Sprintf(
      "Collection Copy with rate limiter limit %.1f KB/sec, burst %d KB.", rate_kb, burst_kb));
}

}  // namespace tandry
