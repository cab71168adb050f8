// Command and pool monitoring: the application's callbacks for a command's start and its success
// or failure, and for what happens in a server's connection pool. The execution engine calls the
// command callbacks synchronously on the task that runs the command: started before the command
// is sent, finished after its reply is handled. A pool calls its monitor synchronously on the
// task that raises the event, sometimes while it holds one of its locks: the callback must not
// call back into the pool.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // The commands whose events carry their documents. When set, the started event of any other
  // command comes with an empty Command and its succeeded event with an empty Reply: the client
  // library then neither copies a batch's documents into the event nor the reply out of its read
  // buffer, and may send the documents from where they lie. Unset: every event carries them.
  std::function<bool(std::string_view command_name)> ShowsDocuments;

  // Whether the events of the named command carry the command and the reply.
  bool ShowsDocumentsOf(std::string_view command_name) const {
    return !ShowsDocuments || ShowsDocuments(command_name);
  }
};

// The pool event types.
inline constexpr const char* ConnectionPoolCreated = "ConnectionPoolCreated";
inline constexpr const char* ConnectionPoolReady = "ConnectionPoolReady";
inline constexpr const char* ConnectionPoolCleared = "ConnectionPoolCleared";
inline constexpr const char* ConnectionPoolClosed = "ConnectionPoolClosed";
inline constexpr const char* ConnectionCreated = "ConnectionCreated";
inline constexpr const char* ConnectionReady = "ConnectionReady";
inline constexpr const char* ConnectionClosed = "ConnectionClosed";
inline constexpr const char* ConnectionCheckOutStarted = "ConnectionCheckOutStarted";
inline constexpr const char* ConnectionCheckOutFailed = "ConnectionCheckOutFailed";
inline constexpr const char* ConnectionCheckedOut = "ConnectionCheckedOut";
inline constexpr const char* ConnectionCheckedIn = "ConnectionCheckedIn";

// The checkout-failure reasons of ConnectionCheckOutFailed.
inline constexpr const char* ReasonPoolClosed = "poolClosed";
inline constexpr const char* ReasonConnectionErrored = "connectionError";
inline constexpr const char* ReasonTimedOut = "timeout";

struct MonitorPoolOptions {
  uint64_t MaxPoolSize = 0;
  uint64_t MinPoolSize = 0;
  uint64_t WaitQueueTimeoutMS = 0;
};

struct PoolEvent {
  std::string Type;
  std::string Address;
  int64_t ConnectionID = 0;
  std::optional<MonitorPoolOptions> PoolOptions;
  base::Duration Duration{0};
  std::string Reason;
  std::optional<ObjectID> ServiceID;
  bool Interruption = false;
  base::Error Error;
};

class PoolMonitor {
 public:
  std::function<void(const PoolEvent&)> Event;
  // The event types Event is called with; unset: every type. A pool builds no event of another
  // type, and a checkout that finds an idle connection for a monitor that takes none of
  // ConnectionCheckOutStarted and ConnectionCheckedOut is served without waiting or a deadline of
  // its own. Asked for the checkout's types when the pool is made and for any other type as its
  // event comes: the answer must not change.
  std::function<bool(std::string_view type)> Takes;

  // Whether Event is set and takes events of the type.
  bool TakesType(std::string_view type) const { return Event && (!Takes || Takes(type)); }
};

}  // namespace quarro::event
