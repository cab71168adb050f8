// Test support for monitored servers: the heartbeat commands the client would hand a server, and
// a recorder that keeps heartbeat events, pool clears and log lines in the one order in which they
// were published.

#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/topology/server.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/event/server_events.h"
#include "quarro-driver/internal/logger/logger.h"

namespace quarro::topology::monitortest {

// The monitoring handshake and heartbeat: a hello without authentication under appName (so that
// fail points can single out monitoring connections), and one hello per check, awaitable or a
// read of the next pushed reply as the request says.
inline monitorCommands monitorCommandsForTest(std::string appName = "monitor") {
  monitorCommands c;
  c.handshaker = [appName] {
    auto hello = std::make_shared<operation::Hello>();
    hello->AppName(appName);
    return hello;
  };
  c.hello = [](const base::Context& ctx, const std::shared_ptr<connection>& conn,
               const monitorHelloRequest& req) -> base::Result<description::Server> {
    auto handle = qnet::NewConnection(
        std::static_pointer_cast<qnet::ReadWriteCloser>(std::make_shared<initConnection>(conn)));
    operation::Hello hello;
    hello.OmitMaxTimeMS(true);
    base::Error err;
    if (req.streamRead) {
      err = hello.StreamResponse(ctx, *handle);
    } else {
      hello.TopologyVersion(req.topologyVersion).MaxAwaitTimeMS(req.maxAwaitTimeMS);
      hello.Deployment(std::make_shared<driver::SingleConnectionDeployment>(handle));
      err = hello.Execute(ctx);
    }
    if (err) return base::Unexpected(err);
    return hello.Result(conn->addr());
  };
  return c;
}

// Pooled connections that handshake, so that they know the server's wire versions.
inline ServerOption withHandshakingPool() {
  return WithConnectionOptions([](std::vector<ConnectionOption> opts) {
    opts.push_back(WithHandshaker(
        [](std::shared_ptr<Handshaker>) { return std::make_shared<operation::Hello>(); }));
    return opts;
  });
}

// Heartbeat events as "started <id>[ awaited]", "succeeded <kind>[ awaited]", "failed[ awaited]";
// pool clears as "cleared" or "cleared interrupting"; log lines as "log: <message>". Each log
// line's keys are kept too.
class Recorder {
 public:
  struct Line {
    std::string message;
    logger::KeyValues kv;
    const options::AnyValue* Get(std::string_view key) const {
      for (size_t i = 0; i + 1 < kv.size(); i += 2) {
        if (const auto* k = kv[i].As<std::string>(); k != nullptr && *k == key) return &kv[i + 1];
      }
      return nullptr;
    }
  };

  std::shared_ptr<event::ServerMonitor> Monitor() {
    auto m = std::make_shared<event::ServerMonitor>();
    m->ServerOpening = [this](const event::ServerOpeningEvent& e) {
      add("opening " + e.Address.String());
    };
    m->ServerHeartbeatStarted = [this](const event::ServerHeartbeatStartedEvent& e) {
      add("started " + e.ConnectionID + (e.Awaited ? " awaited" : ""));
    };
    m->ServerHeartbeatSucceeded = [this](const event::ServerHeartbeatSucceededEvent& e) {
      add("succeeded " + e.Reply.Kind + (e.Awaited ? " awaited" : ""));
    };
    m->ServerHeartbeatFailed = [this](const event::ServerHeartbeatFailedEvent& e) {
      add(std::string("failed") + (e.Awaited ? " awaited" : ""));
      base::MutexLock lock(mu_);
      failures_.push_back(e.Failure);
    };
    return m;
  }

  std::shared_ptr<event::PoolMonitor> PoolMonitor() {
    auto m = std::make_shared<event::PoolMonitor>();
    m->Event = [this](const event::PoolEvent& e) {
      if (e.Type == event::ConnectionPoolCleared) {
        add(e.Interruption ? "cleared interrupting" : "cleared");
      }
    };
    return m;
  }

  // A logger with the topology component at debug level, writing into this recorder.
  std::shared_ptr<const logger::Logger> Logger() {
    auto log = logger::Logger::New(std::make_shared<Sink>(*this), 0,
                                   std::map<options::LogComponent, options::LogLevel>{
                                       {options::LogComponentTopology, options::LogLevelDebug}});
    return log ? std::shared_ptr<const logger::Logger>(std::move(*log)) : nullptr;
  }

  // Waits (in real time, bounded by a bound only a hang reaches) until pred holds for the entries;
  // pred is asked again at each new entry and every 10 ms, so it may look at other state too.
  template <class Pred>
  bool WaitFor(Pred pred) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    base::MutexLock lock(mu_);
    while (!pred(entries_)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits until n entries were recorded (not counting log lines when events only).
  std::vector<std::string> WaitEvents(size_t n) {
    std::vector<std::string> out;
    WaitFor([&](const std::vector<std::string>&) REQUIRES(mu_) {
      out = eventsLocked();
      return out.size() >= n;
    });
    return out;
  }
  std::vector<std::string> Events() {
    base::MutexLock lock(mu_);
    return eventsLocked();
  }
  std::vector<std::string> Entries() {
    base::MutexLock lock(mu_);
    return entries_;
  }
  std::vector<Line> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  std::vector<base::Error> Failures() {
    base::MutexLock lock(mu_);
    return failures_;
  }

 private:
  class Sink final : public options::LogSink {
   public:
    explicit Sink(Recorder& r) : r_(r) {}
    void Info(int, const std::string& message, const logger::KeyValues& kv) override {
      base::MutexLock lock(r_.mu_);
      r_.lines_.push_back({message, kv});
      r_.entries_.push_back("log: " + message);
      r_.cv_.notify_all();
    }
    void Error(const base::Error&, const std::string& message,
               const logger::KeyValues& kv) override {
      Info(0, message, kv);
    }

   private:
    Recorder& r_;
  };

  void add(std::string e) {
    base::MutexLock lock(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> eventsLocked() const REQUIRES(mu_) {
    std::vector<std::string> out;
    for (const std::string& e : entries_) {
      if (!e.starts_with("log: ")) out.push_back(e);
    }
    return out;
  }

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> entries_ GUARDED_BY(mu_);
  std::vector<Line> lines_ GUARDED_BY(mu_);
  std::vector<base::Error> failures_ GUARDED_BY(mu_);
};

}  // namespace quarro::topology::monitortest
