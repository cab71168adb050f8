// What the execution engine asks of a server's round-trip-time monitor. Implementations are read
// from any thread while the monitor updates them.

#pragma once

#include <string>

#include "base/duration.h"

namespace quarro::driver {

class RTTMonitor {
 public:
  virtual ~RTTMonitor() = default;
  // The moving average of the round-trip times.
  virtual base::Duration EWMA() const = 0;
  // The smallest recent round-trip time.
  virtual base::Duration Min() const = 0;
  // A printable summary for error messages.
  virtual std::string Stats() const = 0;
};

}  // namespace quarro::driver
