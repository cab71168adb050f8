/*
 * Adds up fixed ticks of high disparity and pays them out: Observe reports whole hours, and Finish
 * hands over the rest and clears the state.
 */
#include "internal/tandry/telemetry/spread_disparity_detector.h"

namespace tandry::telemetry {

std::optional<base::Duration> spreadDisparityDetector::Observe(double spreadDisparity) {
  if (spreadDisparity < disparityThreshold) return Finish();
  accumulatedDuration += tickInterval;
  if (accumulatedDuration > qualifyingDuration) qualified = true;
  if (!qualified || accumulatedDuration < SustainedHighDisparityEventInterval) return std::nullopt;
  // qualified stays set, so even a 10 s remainder after a reported hour is paid out by Finish.
  accumulatedDuration -= SustainedHighDisparityEventInterval;
  return SustainedHighDisparityEventInterval;
}

std::optional<base::Duration> spreadDisparityDetector::Finish() {
  std::optional<base::Duration> out;
  if (qualified && accumulatedDuration != base::Duration(0)) out = accumulatedDuration;
  reset();
  return out;
}

void spreadDisparityDetector::reset() {
  accumulatedDuration = base::Duration(0);
  qualified = false;
}

}  // namespace tandry::telemetry
