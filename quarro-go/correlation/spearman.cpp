#include "quarro-go/correlation/spearman.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::correlation {
namespace {

struct Pair {
  double value;
  std::size_t position;
};

// The ranks of values, stored at each value's input position.
std::vector<double> Ranks(std::span<const double> values) {
  std::vector<Pair> pairs;
  pairs.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) pairs.push_back({values[i], i});
  // Plain `<` is not a strict weak ordering once a NaN is present, and sorting with it is
  // undefined behaviour. Numbers sort ascending and every NaN goes after them.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    const bool a_nan = std::isnan(a.value);
    const bool b_nan = std::isnan(b.value);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.value < b.value;
  });

  std::vector<double> ranks(values.size());
  std::size_t start = 0;
  while (start < pairs.size()) {
    // A run holds every following pair equal to its first value; a NaN equals nothing.
    std::size_t end = start + 1;
    while (end < pairs.size() && pairs[end].value == pairs[start].value) ++end;
    // The 1-based positions start+1 .. end average to (start + 1 + end) / 2.
    const double rank = (static_cast<double>(start + 1) + static_cast<double>(end)) / 2.0;
    for (std::size_t i = start; i < end; ++i) ranks[pairs[i].position] = rank;
    start = end;
  }
  return ranks;
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

base::Result<double> Spearman(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size()) {
    return base::Unexpected(
        quarrogo::sharederrors::NewMessageError("data slices must have the same length"));
  }
  if (x.empty()) {
    return base::Unexpected(quarrogo::sharederrors::NewMessageError("data slices cannot be empty"));
  }
  const std::vector<double> rx = Ranks(x);
  const std::vector<double> ry = Ranks(y);
  const double mx = Mean(rx);
  const double my = Mean(ry);
  double numerator = 0;
  double sum_sq_diff_x = 0;
  double sum_sq_diff_y = 0;
  for (std::size_t i = 0; i < rx.size(); ++i) {
    const double dx = rx[i] - mx;
    const double dy = ry[i] - my;
    numerator += dx * dy;
    sum_sq_diff_x += dx * dx;
    sum_sq_diff_y += dy * dy;
  }
  const double denominator = std::sqrt(sum_sq_diff_x) * std::sqrt(sum_sq_diff_y);
  if (denominator == 0) {
    return base::Unexpected(quarrogo::sharederrors::NewMessageError(fmt::format(
        "denominator is zero, cannot compute correlation; sumSqDiffX = {:.2f}, sumSqDiffY = {:.2f}",
        sum_sq_diff_x, sum_sq_diff_y)));
  }
  return numerator / denominator;
}

}  // namespace quarrogo::correlation
