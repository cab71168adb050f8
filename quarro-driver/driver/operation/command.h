// Command: runs a command document built entirely by its caller. The builder adds nothing of its
// own: the caller's elements go first, then the engine's fields ($db, lsid, $clusterTime,
// $readPreference and the rest). Every reply is kept, failed ones too. A builder made by
// NewCursorCommand also turns the reply's "cursor" into a BatchCursor.
//
//   operation::Command cmd(ping_document);
//   cmd.Database("admin").Deployment(d).ClusterClock(clock);
//   base::Error err = cmd.Execute(ctx);   // cmd.Result() holds the reply either way
//
//   auto find = operation::NewCursorCommand(find_document, cursor_options);
//   if (!find.Database("db").Deployment(d).Execute(ctx)) auto cursor = find.ResultCursor();
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/frame.h"

namespace quarro::auth {
class Authenticator;
}
namespace quarro::description {
class ServerSelector;
}
namespace quarro::driver {
class Crypt;
class Deployment;
struct ServerAPIOptions;
}  // namespace quarro::driver
namespace quarro::event {
class CommandMonitor;
}
namespace quarro::logger {
class Logger;
}
namespace quarro::readpref {
class ReadPref;
}
namespace quarro::session {
class Client;
class ClusterClock;
}  // namespace quarro::session

namespace quarro::operation {

class Command {
 public:
  // Execute checks the document before copying it: its length prefix must equal its size (at
  // least 5) and it must end in a zero byte; otherwise it fails and sends nothing.
  explicit Command(std::vector<uint8_t> command) : command_(std::move(command)) {}
  // A cursor command: the reply's "cursor" becomes a BatchCursor with these options; the
  // adaptive-retry budget and the overload-retargeting flag come from them too.
  Command(std::vector<uint8_t> command, driver::CursorOptions cursor_opts);

  Command& Session(std::shared_ptr<session::Client> s);
  Command& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  Command& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  Command& Database(std::string database);
  Command& Deployment(std::shared_ptr<driver::Deployment> d);
  Command& ReadPreference(std::shared_ptr<const readpref::ReadPref> rp);
  Command& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  Command& Crypt(std::shared_ptr<driver::Crypt> crypt);
  Command& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  Command& Timeout(std::optional<base::Duration> timeout);
  Command& Logger(std::shared_ptr<const logger::Logger> logger);
  Command& Authenticator(std::shared_ptr<auth::Authenticator> a);
  Command& MaxAdaptiveRetries(uint32_t n);
  Command& EnableOverloadRetargeting(bool enable);

  // Fails with "the Command operation must have a Deployment set before Execute can be called"
  // without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // The last reply, whole; empty before any reply, and after a cursor command whose reply was
  // large (a pooled reply buffer), which the cursor took instead.
  const std::vector<uint8_t>& Result() const { return result_response_; }
  // Moves the reply out, leaving Result() empty.
  std::vector<uint8_t> TakeResult() { return std::move(result_response_); }
  // The cursor made from the last reply, handed over to the caller (null after a failed Execute).
  // Fails with "command operation was not configured to create a cursor, but a result cursor was
  // requested" on a builder made without cursor options.
  [[nodiscard]] base::Result<std::unique_ptr<driver::BatchCursor>> ResultCursor();

 private:
  // Stores reply as the result, taking `buffer` (the message it lies in; may be null) when that
  // saves a copy.
  void keepReply(std::span<const uint8_t> reply, std::vector<uint8_t>* buffer);

  Common common_;
  std::vector<uint8_t> command_;
  std::vector<uint8_t> result_response_;
  std::unique_ptr<driver::BatchCursor> result_cursor_;
  bool create_cursor_ = false;
  driver::CursorOptions cursor_opts_;
};

inline Command NewCommand(std::vector<uint8_t> command) { return Command(std::move(command)); }
inline Command NewCursorCommand(std::vector<uint8_t> command, driver::CursorOptions cursor_opts) {
  return Command(std::move(command), std::move(cursor_opts));
}

}  // namespace quarro::operation
