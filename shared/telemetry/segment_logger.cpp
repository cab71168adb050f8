/*
 * Builds the batch client's log lines: Log and Error both start from NewEvent and differ only in
 * their prefix, and a delivery failure takes the same route through Errorf.
 */
#include "shared/telemetry/segment_logger.h"

namespace shared::telemetry {

SegmentLogger::SegmentLogger(const logger::Logger& app)
    : core_(std::make_shared<const eventlog::Logger>(app.CoreLogger())) {
  // The names are copied once, so components_ does not follow later changes to the application
  // logger.
  for (const std::string& c : app.GetComponents()) components_.push_back(c);
  components_.push_back("Telemetry Client");
}

eventlog::Event SegmentLogger::NewEvent() const {
  eventlog::Event e = core_->Debug();
  e.Strs("componentNames", components_);
  return e;
}

void SegmentLogger::Log(std::string_view text) const {
  NewEvent().Msg(std::string("Telemetry log: ").append(text));
}

void SegmentLogger::Error(std::string_view text) const {
  // Still a debug line: Error changes the wording, not the level.
  NewEvent().Msg(
      std::string(
          "Failed to collect telemetry. This will not affect sync functionality. Telemetry log: ")
          .append(text));
}

// The message itself is ignored; only the error's text is logged.
void Callback::Failure(const TrackMessage&, const base::Error& err) const {
  logger_.Errorf(
      "Segment failed to process telemetry event (error: %s). If you wish to stop sending "
      "telemetry events, please use the --disableTelemetry flag",
      err.Message());
}

}  // namespace shared::telemetry
