#include "quarro-driver/driver/operation/command.h"

#include "base/format.h"

#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"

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
    : command_(std::move(command)),
      max_adaptive_retries_(cursor_opts.MaxAdaptiveRetries),
      enable_overload_retargeting_(cursor_opts.EnableOverloadRetargeting),
      create_cursor_(true),
      cursor_opts_(std::move(cursor_opts)) {}

base::Result<std::unique_ptr<driver::BatchCursor>> Command::ResultCursor() {
  if (!create_cursor_) {
    return base::Unexpected(base::New(
        "command operation was not configured to create a cursor, but a result cursor was "
        "requested"));
  }
  return std::move(result_cursor_);
}

Command& Command::Session(std::shared_ptr<session::Client> s) {
  session_ = std::move(s);
  return *this;
}
Command& Command::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  clock_ = std::move(clock);
  return *this;
}
Command& Command::CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor) {
  monitor_ = std::move(monitor);
  return *this;
}
Command& Command::Database(std::string database) {
  database_ = std::move(database);
  return *this;
}
Command& Command::Deployment(std::shared_ptr<driver::Deployment> d) {
  deployment_ = std::move(d);
  return *this;
}
Command& Command::ReadPreference(std::shared_ptr<const readpref::ReadPref> rp) {
  read_preference_ = std::move(rp);
  return *this;
}
Command& Command::ServerSelector(std::shared_ptr<const description::ServerSelector> selector) {
  selector_ = std::move(selector);
  return *this;
}
Command& Command::Crypt(std::shared_ptr<driver::Crypt> crypt) {
  crypt_ = std::move(crypt);
  return *this;
}
Command& Command::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  server_api_ = std::move(api);
  return *this;
}
Command& Command::Timeout(std::optional<base::Duration> timeout) {
  timeout_ = timeout;
  return *this;
}
Command& Command::Logger(std::shared_ptr<const logger::Logger> logger) {
  logger_ = std::move(logger);
  return *this;
}
Command& Command::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  authenticator_ = std::move(a);
  return *this;
}
Command& Command::MaxAdaptiveRetries(uint32_t n) {
  max_adaptive_retries_ = n;
  return *this;
}
Command& Command::EnableOverloadRetargeting(bool enable) {
  enable_overload_retargeting_ = enable;
  return *this;
}

base::Error Command::Execute(const base::Context& ctx) {
  if (!deployment_) {
    return base::New(
        "the Command operation must have a Deployment set before Execute can be called");
  }
  if (base::Error err = checkDocument(command_)) return err;
  result_cursor_.reset();
  driver::Operation op;
  op.CommandFn = [this](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    // The caller's elements: the document less its length prefix and terminator.
    dst.insert(dst.end(), command_.begin() + 4, command_.end() - 1);
    return base::Error(nullptr);
  };
  op.ProcessResponseFn = [this](const base::Context&, std::span<const uint8_t> reply,
                                const driver::ResponseInfo& info) -> base::Error {
    result_response_.assign(reply.begin(), reply.end());
    if (!create_cursor_) return nullptr;
    auto doc = driver::ExtractCursorDocument(result_response_);
    if (!doc) return doc.error();
    auto resp = driver::NewCursorResponse(*doc, info);
    if (!resp) return resp.error();
    result_cursor_ = driver::NewBatchCursor(std::move(*resp), session_, clock_, cursor_opts_);
    return nullptr;
  };
  op.Client = session_;
  op.Clock = clock_;
  op.CommandMonitor = monitor_;
  op.Database = database_;
  op.Deployment = deployment_;
  op.ReadPreference = read_preference_;
  op.Selector = selector_;
  op.MaxAdaptiveRetries = max_adaptive_retries_;
  op.EnableOverloadRetargeting = enable_overload_retargeting_;
  op.Crypt = crypt_;
  op.ServerAPI = server_api_;
  op.Timeout = timeout_;
  op.Logger = logger_;
  op.Authenticator = authenticator_;
  return op.Execute(ctx);
}

}  // namespace quarro::operation
