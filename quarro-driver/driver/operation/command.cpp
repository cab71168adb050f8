#include "quarro-driver/driver/operation/command.h"

#include <cstring>

#include "base/bytes.h"
#include "base/format.h"

#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/wire_request.h"

namespace quarro::operation {

namespace {

// A caller's document is copied by its own length prefix only after the prefix has been checked
// against the bytes given: a lying prefix would otherwise send bytes past the buffer or cut the
// command short.
base::Error checkDocument(const std::vector<uint8_t>& doc) {
  if (doc.size() < 5) {
    return base::Errorf("command document too short: %d bytes", static_cast<int>(doc.size()));
  }
  const uint32_t len = static_cast<uint32_t>(doc[0]) | static_cast<uint32_t>(doc[1]) << 8 |
                       static_cast<uint32_t>(doc[2]) << 16 | static_cast<uint32_t>(doc[3]) << 24;
  if (len != doc.size()) {
    return base::Errorf("command document length %d does not match its %d bytes",
                        static_cast<int>(static_cast<int32_t>(len)), static_cast<int>(doc.size()));
  }
  if (doc.back() != 0) return base::New("command document does not end in a zero byte");
  return nullptr;
}

}  // namespace

Command::Command(std::vector<uint8_t> command, driver::CursorOptions cursor_opts)
    : command_(std::move(command)), create_cursor_(true), cursor_opts_(std::move(cursor_opts)) {
  common_.maxAdaptiveRetries = cursor_opts_.MaxAdaptiveRetries;
  common_.enableOverloadRetargeting = cursor_opts_.EnableOverloadRetargeting;
}

base::Result<std::unique_ptr<driver::BatchCursor>> Command::ResultCursor() {
  if (!create_cursor_) {
    return base::Unexpected(base::New(
        "command operation was not configured to create a cursor, but a result cursor was "
        "requested"));
  }
  return std::move(result_cursor_);
}

Command& Command::Session(std::shared_ptr<session::Client> s) {
  common_.session = std::move(s);
  return *this;
}
Command& Command::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
Command& Command::CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
Command& Command::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
Command& Command::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
Command& Command::ReadPreference(std::shared_ptr<const readpref::ReadPref> rp) {
  common_.readPreference = std::move(rp);
  return *this;
}
Command& Command::ServerSelector(std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
Command& Command::Crypt(std::shared_ptr<driver::Crypt> crypt) {
  common_.crypt = std::move(crypt);
  return *this;
}
Command& Command::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
Command& Command::Timeout(std::optional<base::Duration> timeout) {
  common_.timeout = timeout;
  return *this;
}
Command& Command::Logger(std::shared_ptr<const logger::Logger> logger) {
  common_.logger = std::move(logger);
  return *this;
}
Command& Command::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}
Command& Command::MaxAdaptiveRetries(uint32_t n) {
  common_.maxAdaptiveRetries = n;
  return *this;
}
Command& Command::EnableOverloadRetargeting(bool enable) {
  common_.enableOverloadRetargeting = enable;
  return *this;
}

void Command::keepReply(std::span<const uint8_t> reply, std::vector<uint8_t>* buffer) {
  // A small reply's own buffer becomes the result, the document moved to its front, rather than
  // the document copied into a new one; a large one goes back to the reply pool when released.
  if (buffer != nullptr && buffer->capacity() < driver::ReplyBufferPool::kMinBytes &&
      !reply.empty() && base::Within(reply, *buffer)) {
    std::vector<uint8_t> taken = std::move(*buffer);
    std::memmove(taken.data(), reply.data(), reply.size());
    taken.resize(reply.size());
    result_response_ = std::move(taken);
    return;
  }
  result_response_.assign(reply.begin(), reply.end());
}

base::Error Command::Execute(const base::Context& ctx) {
  // Neither read nor write, never retried, no concerns and no operation name.
  static const driver::Operation& kConstant = *new driver::Operation();
  if (!common_.deployment) {
    return ExecuteBuilder(ctx, "Command", kConstant, common_, nullptr, nullptr);
  }
  if (base::Error err = checkDocument(command_)) return err;
  result_cursor_.reset();
  auto command_fn = [this](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    // The caller's elements: the document less its length prefix and terminator.
    dst.insert(dst.end(), command_.begin() + 4, command_.end() - 1);
    return base::Error(nullptr);
  };
  auto response_fn = [this](const base::Context&, std::span<const uint8_t> reply,
                            const driver::ResponseInfo& info) -> base::Error {
    if (!create_cursor_) {
      keepReply(reply, info.ReplyBuffer);
      return nullptr;
    }
    // A small reply is kept whole as the result and the first batch copied out of it. A large
    // one's buffer becomes the cursor's, its first batch read where it lies: no copy of the reply
    // and none of the batch, each into fresh memory, before the first document can be read.
    std::vector<uint8_t>* buffer = info.ReplyBuffer;
    const bool large = buffer != nullptr &&
                       buffer->capacity() >= driver::ReplyBufferPool::kMinBytes && !reply.empty() &&
                       base::Within(reply, *buffer);
    std::span<const uint8_t> kept = reply;
    if (large) {
      result_response_.clear();
    } else {
      result_response_.assign(reply.begin(), reply.end());
      kept = result_response_;
    }
    auto doc = driver::ExtractCursorDocument(kept);
    if (!doc) return doc.error();
    auto resp = driver::NewCursorResponse(*doc, info, /*take_reply_buffer=*/large);
    if (!resp) return resp.error();
    result_cursor_ =
        driver::NewBatchCursor(std::move(*resp), common_.session, common_.clock, cursor_opts_);
    return nullptr;
  };
  return ExecuteBuilder(ctx, "Command", kConstant, common_, std::move(command_fn),
                        std::move(response_fn));
}

}  // namespace quarro::operation
