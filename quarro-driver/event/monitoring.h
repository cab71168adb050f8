// Command monitoring: the application's callbacks for a command's start and its success or
// failure. The execution engine calls them synchronously on the task that runs the command:
// started before the command is sent, finished after its reply is handled.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quarro::event {

using ObjectID = std::array<uint8_t, 12>;

struct CommandStartedEvent {
  // The command as shown: empty for a redacted command.
  std::vector<uint8_t> Command;
  std::string DatabaseName;
  std::string CommandName;
  int64_t RequestID = 0;
  std::string ConnectionID;
  std::optional<int64_t> ServerConnectionID;
  std::optional<ObjectID> ServiceID;
};

struct CommandFinishedEvent {
  base::Duration Duration{0};
  std::string CommandName;
  std::string DatabaseName;
  int64_t RequestID = 0;
  std::string ConnectionID;
  std::optional<int64_t> ServerConnectionID;
  std::optional<ObjectID> ServiceID;
};

struct CommandSucceededEvent : CommandFinishedEvent {
  // Empty for a redacted command.
  std::vector<uint8_t> Reply;
};

struct CommandFailedEvent : CommandFinishedEvent {
  base::Error Failure;
};

// Each callback is optional.
class CommandMonitor {
 public:
  std::function<void(const base::Context&, const CommandStartedEvent&)> Started;
  std::function<void(const base::Context&, const CommandSucceededEvent&)> Succeeded;
  std::function<void(const base::Context&, const CommandFailedEvent&)> Failed;
};

}  // namespace quarro::event
