// Test support for the heartbeat scenarios against live test servers: fail points on the
// monitor's hellos and on commands, a log of what each heartbeat asks for, the environment of a
// function-as-a-service platform, and the fixture that starts monitored servers on a manual clock
// and disconnects them at the end.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/topology/server.h"
#include "quarro-driver/driver/topology/server_for_test.h"
#include "testcluster/core/value.h"
#include "testcluster/server.h"

namespace quarro::topology::monitortest {

using namespace std::chrono_literals;

inline description::ObjectID topologyID() {
  description::ObjectID id{};
  id[0] = 0xab;
  id[11] = 9;
  return id;
}

inline bool startsWith(const std::string& s, std::string_view prefix) {
  return s.starts_with(prefix);
}

// The environment variables that name a function-as-a-service platform, set to one platform or
// to none for the guard's life.
class FaasEnvironment {
 public:
  explicit FaasEnvironment(bool faas) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    if (faas) setenv("FUNCTIONS_WORKER_RUNTIME", "node", 1);
  }
  ~FaasEnvironment() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {
      "AWS_EXECUTION_ENV", "AWS_LAMBDA_RUNTIME_API", "FUNCTIONS_WORKER_RUNTIME",
      "K_SERVICE",         "FUNCTION_NAME",          "VERCEL"};
  std::vector<std::optional<std::string>> saved_;
};

// failCommand on the monitoring connections' hello (they introduce themselves as "monitor").
// Without onlyExisting, the handshakes of new connections block too (the server learns a
// connection's application name only from its handshake, so a filter by name spares them).
inline void failMonitorHello(testcluster::Server& server, int times, int blockMS,
                             bool onlyExisting = true) {
  using testcluster::Document;
  using testcluster::Value;
  Document mode;
  mode.Append("times", Value::Int32(times));
  Document data;
  if (onlyExisting) {
    data.Append("failCommands", Value::Array({Value::String("hello")}))
        .Append("appName", Value::String("monitor"));
  } else {
    // A new connection's handshake uses the legacy name.
    data.Append("failCommands", Value::Array({Value::String("hello"), Value::String("isMaster")}));
  }
  data.Append("blockConnection", Value::Bool(true)).Append("blockTimeMS", Value::Int32(blockMS));
  Document cmd;
  cmd.Append("configureFailPoint", Value::String("failCommand"))
      .Append("mode", Value::Doc(std::move(mode)))
      .Append("data", Value::Doc(std::move(data)));
  ASSERT_FALSE(server.StateForTest().failpoints.Configure(cmd));
}

inline void failCommandWithCode(testcluster::Server& server, const std::string& command,
                                int32_t code) {
  using testcluster::Document;
  using testcluster::Value;
  Document mode;
  mode.Append("times", Value::Int32(1));
  Document data;
  data.Append("failCommands", Value::Array({Value::String(command)}))
      .Append("errorCode", Value::Int32(code));
  Document cmd;
  cmd.Append("configureFailPoint", Value::String("failCommand"))
      .Append("mode", Value::Doc(std::move(mode)))
      .Append("data", Value::Doc(std::move(data)));
  ASSERT_FALSE(server.StateForTest().failpoints.Configure(cmd));
}

inline int64_t connectionsOpened(testcluster::Server& server) {
  return server.StateForTest().next_connection_id.load() - 1;
}

// What each heartbeat on an existing connection asks for, and the time its context allows (exact:
// the manual clock stands still while a check runs). Shared with the monitor task, which may
// outlive a test body that an assertion ends early.
struct RequestLog {
  struct Entry {
    monitorHelloRequest req;
    std::optional<base::Duration> timeLeft;
  };
  std::vector<Entry> Get() {
    base::MutexLock lock(mu);
    return list;
  }
  base::Mutex mu;
  std::vector<Entry> list GUARDED_BY(mu);
};

inline monitorCommands recordingCommands(const std::shared_ptr<RequestLog>& log) {
  monitorCommands commands = monitortest::monitorCommandsForTest();
  commands.hello = [log, hello = commands.hello](const base::Context& ctx,
                                                 const std::shared_ptr<connection>& conn,
                                                 const monitorHelloRequest& req) {
    {
      base::MutexLock lock(log->mu);
      log->list.push_back({req, ctx.TimeLeft()});
    }
    return hello(ctx, conn, req);
  };
  return commands;
}

class HeartbeatFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& srv : servers_) {
      if (srv->state() == Server::serverConnected) {
        EXPECT_FALSE(srv->Disconnect(base::Context::Background()));
      }
    }
    servers_.clear();
  }

  std::shared_ptr<Server> start(Recorder& rec, const std::string& address, std::string mode,
                                std::vector<ServerOption> extra = {},
                                base::Duration connectTimeout = 5s,
                                updateTopologyCallback update = nullptr) {
    std::vector<ServerOption> opts = {WithServerMonitoringMode(std::move(mode)),
                                      WithServerMonitor(rec.Monitor()),
                                      WithConnectionPoolMonitor(rec.PoolMonitor()),
                                      WithMonitorCommands(monitortest::monitorCommandsForTest()),
                                      WithServerClock(&clock_),
                                      monitortest::withHandshakingPool()};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto srv = NewServer(address::Address(address), topologyID(), connectTimeout, std::move(opts));
    EXPECT_FALSE(srv->Connect(std::move(update)));
    servers_.push_back(srv);
    return srv;
  }

  // Waits (in real time) for the first three events of a server: opening, the first check on a
  // new connection, and its success with the given kind.
  static void expectFirstCheck(Recorder& rec, const std::string& kind) {
    auto events = rec.WaitEvents(3);
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(startsWith(events[0], "opening ")) << events[0];
    EXPECT_EQ("started 0", events[1]);
    EXPECT_EQ("succeeded " + kind, events[2]);
  }

  // Nothing more is recorded for a while (real time).
  static void expectQuiet(Recorder& rec, size_t n) {
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(n, rec.Events().size());
  }

  // Recorders outlive the servers that publish into them.
  Recorder& newRecorder() { return recorders_.emplace_back(); }

  base::ManualClock clock_;
  std::list<Recorder> recorders_;
  std::vector<std::shared_ptr<Server>> servers_;
};

}  // namespace quarro::topology::monitortest
