// CPUSampler: the host's CPU use sampled on a schedule of its own (every interval, on the clock's
// timer thread), so that a reader, a metrics scrape for one, takes the last sample at once
// instead of sleeping through a sampling interval. All methods may be called from any thread.
//
//   CPUSampler sampler(base::RealClock(), std::chrono::seconds(1));
//   base::Result<double> pct = sampler.Last();   // the last full interval's use, in percent

#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/tandry/util/hostload/hostload.h"

namespace tandry::util::hostload {

class CPUSampler {
 public:
  // Reads path now and every interval from now on. clock must outlive the sampler.
  // REQUIRES: interval > 0.
  CPUSampler(base::Clock& clock, base::Duration interval, const std::string& path = kProcStatPath);
  ~CPUSampler();  // no sample is taken after it returns
  CPUSampler(const CPUSampler&) = delete;
  CPUSampler& operator=(const CPUSampler&) = delete;

  // The use over the last full interval, in percent, or the error of the reading that should
  // have ended it. Before the first interval has passed, the use since the sampler was made
  // (read from path now, without waiting).
  [[nodiscard]] base::Result<double> Last() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tandry::util::hostload
