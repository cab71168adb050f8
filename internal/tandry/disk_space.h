// What the start road and the collection phases check on the source's data rather than on the
// clusters' versions: whether the destination's filesystem has room for the source's data and
// indexes with a safety margin, and how many persisted query settings the source holds (which the
// sync does not copy). The coordinator's operations over them are in disk_space.cpp. Immutable
// values and stateless functions; call from any task.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/tandry/tdcontext/context.h"
#include "internal/webserver/api/web_api_error.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

namespace util::dbtypes {
class UnsafeClient;
}  // namespace util::dbtypes

// Required space is this many times the source's estimated size.
inline constexpr double kDiskSpaceSafetyMargin = 1.25;
// The estimator's concurrent tasks: the source's cores within these bounds, or the default when
// its host information cannot be read.
inline constexpr int kMinSourceSizeEstimatorConcurrency = 4;
inline constexpr int kMaxSourceSizeEstimatorConcurrency = 64;
inline constexpr int kDefaultSourceSizeEstimatorConcurrency = 16;

// The destination lacks room for the sync. Not fatal: the operator frees space or skips the check
// and starts again.
class InsufficientDestinationDiskSpaceError final : public webserver::api::WebAPIError {
 public:
  InsufficientDestinationDiskSpaceError(double required_gib, double available_gib)
      : RequiredGiB(required_gib), AvailableGiB(available_gib) {}
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "tandry.InsufficientDestinationDiskSpaceError";
  }
  bool Fatal() const override { return false; }

  const double RequiredGiB;
  const double AvailableGiB;
};

// a + b, held at INT64_MAX instead of wrapping, so a huge source never looks small.
// REQUIRES: a >= 0 and b >= 0.
int64_t SaturatingAdd(int64_t a, int64_t b);

// The number of persisted query settings on client's cluster, through $querySettings on admin.
[[nodiscard]] std::pair<int64_t, shared::labelederror::LabeledError> countPersistedQuerySettings(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client);

}  // namespace tandry
