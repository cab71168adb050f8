// SegmentLogger is how the analytics batch client writes log lines: debug lines of the application
// logger's core logger, carrying the application logger's component names followed by
// "Telemetry Client", so telemetry trouble never shows at the default verbosity. Callback receives
// the batch client's per-message outcome and logs failures through it. Both are immutable after
// construction and safe from any thread.

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "shared/logger/logger.h"

namespace shared::telemetry {

struct TrackMessage;

class SegmentLogger {
 public:
  explicit SegmentLogger(const logger::Logger& app);

  // A debug line with "componentNames" set.
  eventlog::Event NewEvent() const;

  // "Telemetry log: " and the formatted text.
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) const {
    Log(base::Sprintf(format, args...));
  }
  // "Failed to collect telemetry. This will not affect sync functionality. Telemetry log: " and
  // the formatted text.
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    Error(base::Sprintf(format, args...));
  }

  void Log(std::string_view text) const;
  void Error(std::string_view text) const;

 private:
  std::shared_ptr<const eventlog::Logger> core_;
  std::vector<std::string> components_;  // the application logger's, then "Telemetry Client"
};

// The delivery outcome of each message.
class Callback {
 public:
  // logger must outlive the callback.
  explicit Callback(const SegmentLogger& logger) : logger_(logger) {}

  void Success(const TrackMessage&) const {}
  // "Segment failed to process telemetry event (error: <error>). If you wish to stop sending
  // telemetry events, please use the --disableTelemetry flag", through Errorf.
  void Failure(const TrackMessage& message, const base::Error& err) const;

 private:
  const SegmentLogger& logger_;
};

}  // namespace shared::telemetry
