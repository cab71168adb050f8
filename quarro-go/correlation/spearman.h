// Spearman's rank correlation of two paired series. The detection of random `_id` values uses it
// to tell whether documents in `_id` order also follow the storage order: a coefficient near 1 or
// -1 says they do. Pure function; call from any thread.

#pragma once

#include <span>

#include "base/error.h"

namespace quarrogo::correlation {

// The rank correlation of x and y, paired by position: each series is ranked by itself (tied
// values share the average of the positions they cover, so 10, 20, 20, 30 rank 1, 2.5, 2.5, 4) and
// Pearson's correlation of the two rank lists is returned.
// Errors (message errors with the caller's stack): "data slices must have the same length",
// "data slices cannot be empty", and, when every value of x or every value of y is the same,
// "denominator is zero, cannot compute correlation; sumSqDiffX = %.2f, sumSqDiffY = %.2f".
// A NaN never ties with anything; NaNs rank after every number.
[[nodiscard]] base::Result<double> Spearman(std::span<const double> x, std::span<const double> y);

}  // namespace quarrogo::correlation
