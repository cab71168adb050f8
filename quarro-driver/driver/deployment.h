// Where the execution engine gets its servers and connections: the Deployment it selects from
// (and the Connector, Disconnector and Subscriber capabilities the client uses), the Server it
// checks connections out of, the optional interfaces a server or a checkout error may
// add (ErrorProcessor, RetryablePoolError), what a reply function receives (ResponseInfo), and the
// two fixed deployments: SingleServerDeployment (always one server) and
// SingleConnectionDeployment (one open connection, for handshakes and authentication).
//
//   auto d = std::make_shared<SingleConnectionDeployment>(qnet::NewConnection(component));
//   op.Deployment = d;  // every attempt of op then runs on that connection
//
// Thread-safety: deployments and servers are shared by every operation that runs on them and are
// internally synchronised; the two fixed deployments hold only immutable references.

#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/driver/description/kind.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/rtt/rtt_monitor.h"

namespace quarro::description {
class ServerSelector;
}

namespace quarro::driver {

class ErrorProcessor;

class Server {
 public:
  virtual ~Server() = default;
  // Checks out a connection. The caller closes the handle when done with it.
  [[nodiscard]] virtual base::Result<std::shared_ptr<qnet::Connection>> Connection(
      const base::Context& ctx) = 0;
  // A connection Connection would hand out at once, without waiting: null when that checkout
  // would wait, report events or log lines, or fail, and nothing observable happened then (the
  // caller goes on with Connection). The default always says null.
  [[nodiscard]] virtual std::shared_ptr<qnet::Connection> TryConnection() { return nullptr; }
  virtual const driver::RTTMonitor& RTTMonitor() const = 0;
  // This server as an ErrorProcessor, or null when it is none.
  virtual ErrorProcessor* errorProcessor();
};

class Deployment {
 public:
  virtual ~Deployment() = default;
  // 0 or less: selections are bounded only by the operation's context.
  virtual base::Duration GetServerSelectionTimeout() const = 0;
  virtual description::TopologyKind Kind() const = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<driver::Server>> SelectServer(
      const base::Context& ctx, const description::ServerSelector& selector) = 0;
  // The server SelectServer would return at once, without waiting: null when that selection
  // would wait, log or fail, and nothing observable happened then (the caller goes on with
  // SelectServer). The default always says null.
  [[nodiscard]] virtual std::shared_ptr<driver::Server> TrySelectServer(
      const std::shared_ptr<const description::ServerSelector>& selector) {
    (void)selector;
    return nullptr;
  }
};

// What a subscriber receives: the receiving end of its queue of topology descriptions (which
// holds at most the newest one and is closed when the deployment disconnects) and its id.
struct Subscription {
  std::shared_ptr<base::Channel<description::Topology>> Updates;
  uint64_t ID = 0;
};

// The capabilities a deployment may add besides selection: starting its monitoring,
// stopping it, and handing out description updates.
class Connector {
 public:
  virtual ~Connector() = default;
  [[nodiscard]] virtual base::Error Connect() = 0;
};

class Disconnector {
 public:
  virtual ~Disconnector() = default;
  // ctx bounds the closing of the connection pools.
  [[nodiscard]] virtual base::Error Disconnect(const base::Context& ctx) = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  [[nodiscard]] virtual base::Result<Subscription> Subscribe() = 0;
  [[nodiscard]] virtual base::Error Unsubscribe(const Subscription& sub) = 0;
};

enum class ProcessErrorResult : uint8_t {
  NoChange = 0,
  ServerMarkedUnknown = 1,
  ConnectionPoolCleared = 2,
};

// Implemented by servers that react to the outcome of every round trip (marking themselves
// unknown, clearing their pool). `err` is null after a successful round trip.
class ErrorProcessor {
 public:
  virtual ~ErrorProcessor() = default;
  virtual ProcessErrorResult ProcessError(const base::Error& err, qnet::Describer* conn) = 0;
};

inline ErrorProcessor* Server::errorProcessor() { return dynamic_cast<ErrorProcessor*>(this); }

// Implemented by checkout errors that say whether the operation may try another checkout.
class RetryablePoolError {
 public:
  virtual ~RetryablePoolError() = default;
  virtual bool Retryable() const = 0;
};

// What a reply function receives with each reply. The pointers live for the call only.
struct ResponseInfo {
  std::shared_ptr<driver::Server> Server{};
  qnet::Connection* Connection = nullptr;
  const description::Server* ConnectionDescription = nullptr;  // null for an exhaust read
  int64_t CurrentIndex = 0;  // batch documents that earlier messages of the operation carried
  base::Error Error{};
  // The buffer the reply lies in, on a successful reply: a response function that keeps part of
  // the reply may move the buffer out instead of copying (the reply's bytes do not move with it).
  // Null when there is none to take.
  std::vector<uint8_t>* ReplyBuffer = nullptr;
};

// Always its one server; topology kind Single; no selection timeout.
class SingleServerDeployment final : public Deployment {
 public:
  explicit SingleServerDeployment(std::shared_ptr<driver::Server> server)
      : server_(std::move(server)) {}

  base::Duration GetServerSelectionTimeout() const override { return base::Duration(0); }
  description::TopologyKind Kind() const override { return description::TopologyKind::Single; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(
      const base::Context&, const description::ServerSelector&) override {
    return server_;
  }

 private:
  std::shared_ptr<driver::Server> server_;
};

// One open connection, which is both the deployment and its server: selection returns the
// deployment itself and every checkout returns C. The engine closes the handle it checked out
// when the operation ends, so C's component decides what closing means (a handshake's view of
// a connection ignores it). Its round-trip monitor reports zeros.
class SingleConnectionDeployment final
    : public Deployment,
      public driver::Server,
      public std::enable_shared_from_this<SingleConnectionDeployment> {
 public:
  explicit SingleConnectionDeployment(std::shared_ptr<qnet::Connection> c) : C(std::move(c)) {}

  const std::shared_ptr<qnet::Connection> C;

  base::Duration GetServerSelectionTimeout() const override { return base::Duration(0); }
  description::TopologyKind Kind() const override { return description::TopologyKind::Single; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(
      const base::Context&, const description::ServerSelector&) override {
    return std::shared_ptr<driver::Server>(shared_from_this());
  }
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context&) override {
    return C;
  }
  const driver::RTTMonitor& RTTMonitor() const override;
};

// The round-trip monitor of servers that have none of their own: every figure 0.
const driver::RTTMonitor& ZeroRTT();

}  // namespace quarro::driver
