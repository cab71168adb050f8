// spreadDisparityDetector turns the 10-second series of spread disparities (how unevenly change
// events fall on the appliers) into episodes of sustained high disparity: once an episode has
// lasted longer than a minute it reports its duration an hour at a time, and the unreported rest
// when the disparity drops. One detector per run of the CRUD statistics logger, used only by that
// logger's task; it has no lock.
//
//   spreadDisparityDetector d;
//   if (auto report = d.Observe(disparity)) sendSustainedHighSpreadDisparityEvent(*report);

#pragma once

#include <chrono>
#include <optional>

#include "base/duration.h"

namespace tandry::telemetry {

// The unit in which a long episode is reported.
inline constexpr base::Duration SustainedHighDisparityEventInterval = std::chrono::hours(1);

class spreadDisparityDetector {
 public:
  // One measurement. A value at or above the threshold extends the current episode; a lower one
  // ends it (as Finish). Returns the duration to report, if any.
  std::optional<base::Duration> Observe(double spreadDisparity);

  // Ends the current episode: its unreported time when it qualified and there is any. The
  // detector is idle afterwards in every case.
  std::optional<base::Duration> Finish();

 private:
  void reset();

  base::Duration accumulatedDuration{0};
  base::Duration tickInterval = std::chrono::seconds(10);
  base::Duration qualifyingDuration = std::chrono::seconds(60);
  double disparityThreshold = 5.0;
  bool qualified = false;
};

}  // namespace tandry::telemetry
