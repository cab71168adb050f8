// The builders that end things on a server: CommitTransaction and AbortTransaction (the
// transaction of a session, with its recovery token when one is set) and EndSessions (a list of
// logical session ids). None reads its reply; a server or write concern failure still fails
// Execute through the engine.
//
//   operation::CommitTransaction commit;
//   base::Error err = commit.Session(s).ClusterClock(clock).Database("admin").Deployment(d)
//                         .WriteConcern(wc).Execute(ctx);
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarro-driver/driver/operation/frame.h"

namespace quarro::operation {

// CommitTransaction and AbortTransaction share their fields and setters; only the command name
// differs.
class EndTransaction {
 public:
  EndTransaction& Session(std::shared_ptr<session::Client> s);
  EndTransaction& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  EndTransaction& Database(std::string database);
  EndTransaction& Deployment(std::shared_ptr<driver::Deployment> d);
  EndTransaction& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> wc);
  EndTransaction& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  EndTransaction& Retry(driver::RetryMode mode);
  EndTransaction& MaxAdaptiveRetries(uint32_t n);
  EndTransaction& EnableOverloadRetargeting(bool enable);
  EndTransaction& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  // An empty token is not sent.
  EndTransaction& RecoveryToken(std::vector<uint8_t> token);
  EndTransaction& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  EndTransaction& Authenticator(std::shared_ptr<auth::Authenticator> a);
  EndTransaction& Logger(std::shared_ptr<const logger::Logger> logger);
  EndTransaction& Crypt(std::shared_ptr<driver::Crypt> crypt);

  // {"<command>": 1, "recoveryToken": token when set}. Fails with "the <Builder> operation must
  // have a Deployment set before Execute can be called" without a deployment.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);

 protected:
  EndTransaction(std::string_view builder, std::string_view command)
      : builder_(builder), command_(command) {}

 private:
  std::string_view builder_;
  std::string_view command_;
  Common common_;
  std::vector<uint8_t> recovery_token_;
};

class CommitTransaction final : public EndTransaction {
 public:
  CommitTransaction() : EndTransaction("CommitTransaction", "commitTransaction") {}
};

class AbortTransaction final : public EndTransaction {
 public:
  AbortTransaction() : EndTransaction("AbortTransaction", "abortTransaction") {}
};

inline CommitTransaction NewCommitTransaction() { return {}; }
inline AbortTransaction NewAbortTransaction() { return {}; }

class EndSessions {
 public:
  // ids: an encoded BSON array of logical session id documents; may be set later.
  explicit EndSessions(std::vector<uint8_t> ids = {}) : ids_(std::move(ids)) {}

  EndSessions& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  EndSessions& Deployment(std::shared_ptr<driver::Deployment> d);
  EndSessions& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  EndSessions& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  EndSessions& Database(std::string database);
  EndSessions& Crypt(std::shared_ptr<driver::Crypt> crypt);
  EndSessions& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  EndSessions& MaxAdaptiveRetries(uint32_t n);
  EndSessions& EnableOverloadRetargeting(bool enable);
  EndSessions& SessionIDs(std::vector<uint8_t> ids);

  // {"endSessions": ids}; neither a read nor a write, so never retried.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);

 private:
  Common common_;
  std::vector<uint8_t> ids_;
};

inline EndSessions NewEndSessions(std::vector<uint8_t> ids = {}) {
  return EndSessions(std::move(ids));
}

}  // namespace quarro::operation
