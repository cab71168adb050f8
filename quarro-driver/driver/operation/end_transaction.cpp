/*
 * Ends transactions and server sessions by sending one small command each. The setters only store
 * into the builder and return it for chaining; nothing is sent until Execute passes the gathered
 * Common settings and an encoding lambda to ExecuteBuilder. Commit and abort share one Execute,
 * driven by the two strings their constructors supply, while EndSessions has a fixed name and
 * carries a list of ids. All of them pass a null reply callback, so there is no result to fetch.
 */
#include "quarro-driver/driver/operation/end_transaction.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

// Returns the base type, so a chain begun on a commit or abort builder continues as
// EndTransaction. Execute still sends the right command because the name is a stored field and not
// a virtual call.
EndTransaction& EndTransaction::Session(std::shared_ptr<session::Client> s) {
  common_.session = std::move(s);
  return *this;
}
EndTransaction& EndTransaction::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
EndTransaction& EndTransaction::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
EndTransaction& EndTransaction::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
EndTransaction& EndTransaction::WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> wc) {
  common_.writeConcern = std::move(wc);
  return *this;
}
EndTransaction& EndTransaction::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
EndTransaction& EndTransaction::Retry(driver::RetryMode mode) {
  common_.retry = mode;
  return *this;
}
EndTransaction& EndTransaction::MaxAdaptiveRetries(uint32_t n) {
  common_.maxAdaptiveRetries = n;
  return *this;
}
EndTransaction& EndTransaction::EnableOverloadRetargeting(bool enable) {
  common_.enableOverloadRetargeting = enable;
  return *this;
}
EndTransaction& EndTransaction::CommandMonitor(
    std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
EndTransaction& EndTransaction::RecoveryToken(std::vector<uint8_t> token) {
  recovery_token_ = std::move(token);
  return *this;
}
EndTransaction& EndTransaction::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
EndTransaction& EndTransaction::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}
EndTransaction& EndTransaction::Logger(std::shared_ptr<const logger::Logger> logger) {
  common_.logger = std::move(logger);
  return *this;
}
EndTransaction& EndTransaction::Crypt(std::shared_ptr<driver::Crypt> crypt) {
  common_.crypt = std::move(crypt);
  return *this;
}

base::Error EndTransaction::Execute(const base::Context& ctx) {
  // A local, unlike the shared static in EndSessions, because the name differs between objects. A
  // static would keep the first name used: after one commit, an abort would also run as
  // "commitTransaction".
  driver::Operation constant;
  constant.Type = driver::Type::Write;
  constant.Name = std::string(command_);
  auto command_fn = [this](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    // The command name has to be the first key of the document, so it goes in before the token.
    bc::AppendInt32Element(dst, command_, 1);
    AppendOptionalDocument(dst, "recoveryToken", recovery_token_);
    // The type is spelled out because the lambda's return type is deduced; a bare nullptr would
    // make it std::nullptr_t.
    return base::Error(nullptr);
  };
  return ExecuteBuilder(ctx, builder_, constant, common_, std::move(command_fn), nullptr);
}

EndSessions& EndSessions::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
EndSessions& EndSessions::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
EndSessions& EndSessions::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
EndSessions& EndSessions::CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
EndSessions& EndSessions::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
EndSessions& EndSessions::Crypt(std::shared_ptr<driver::Crypt> crypt) {
  common_.crypt = std::move(crypt);
  return *this;
}
EndSessions& EndSessions::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
EndSessions& EndSessions::MaxAdaptiveRetries(uint32_t n) {
  common_.maxAdaptiveRetries = n;
  return *this;
}
EndSessions& EndSessions::EnableOverloadRetargeting(bool enable) {
  common_.enableOverloadRetargeting = enable;
  return *this;
}
// Takes the whole encoded array and replaces any earlier one; ids are not added to those already
// given.
EndSessions& EndSessions::SessionIDs(std::vector<uint8_t> ids) {
  ids_ = std::move(ids);
  return *this;
}

base::Error EndSessions::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Name = "endSessions";
    return o;
  }());
  auto command_fn = [this](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    // Empty here means zero bytes, which is not a BSON array: even an array without elements takes
    // 5 bytes, a 4-byte length and a terminator. Appending ids_ as it is would leave the element
    // without a value.
    if (ids_.empty()) {
      // No list given: an empty array.
      const int32_t at = bc::AppendArrayElementStart(dst, "endSessions");
      return bc::AppendArrayEnd(dst, at);
    }
    bc::AppendArrayElement(dst, "endSessions", ids_);
    // Must have the same type as the AppendArrayEnd return above, or the lambda's deduced return
    // type would conflict.
    return base::Error(nullptr);
  };
  return ExecuteBuilder(ctx, "EndSessions", kConstant, common_, std::move(command_fn), nullptr);
}

}  // namespace quarro::operation
