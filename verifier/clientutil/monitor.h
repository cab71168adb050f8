// The command monitor of the verifier's clients: every command's start and every failure (but the
// once-a-second oplog notes) as a trace line marked isDriverLog, for following what the verifier
// asks of a cluster. The client library calls the handlers on the task that runs the command;
// they only write through the logger, which is safe for concurrent use.

#pragma once

#include <memory>

#include "quarro-driver/event/monitoring.h"
#include "shared/logger/logger.h"

namespace verifier::clientutil {

// A monitor with a started and a failed handler (no succeeded one), logging through logger.
// Started lines carry the command document only when shared::logger::CanLogUserData() allows
// document contents in logs ("{}" otherwise): the verifier's commands hold document keys.
[[nodiscard]] std::shared_ptr<quarro::event::CommandMonitor> NewCommandMonitor(
    shared::logger::Logger logger);

}  // namespace verifier::clientutil
