// Test support for the verifier's client packages: an in-process test cluster (a replica set or a
// router) with its connection string, raw admin commands to it (fail points, probe facts), and a
// log writer that keeps every line for the test to read back. Not for production code.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "shared/logger/logger.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace verifier::clientutil::fortest {

namespace tc = testcluster;

// Keeps every log line; the lines are read as JSON objects. Safe for concurrent writes.
class LogLines final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // How many lines have exactly this message, without parsing them (for polling while the lines
  // are being written). REQUIRES: message holds nothing JSON escapes.
  size_t CountMessage(const std::string& message) const {
    const std::string field = "\"message\":\"" + message + "\"";
    base::MutexLock lock(mu_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(field) != std::string::npos ? 1 : 0;
    return n;
  }
  // The lines whose message is exactly message.
  std::vector<nlohmann::ordered_json> WithMessage(const std::string& message) const {
    base::MutexLock lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& l : lines_) {
      auto j = nlohmann::ordered_json::parse(l, nullptr, false);
      if (j.is_object() && j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }
  // The lines with message whose driverCommand is command.
  std::vector<nlohmann::ordered_json> ForCommand(const std::string& message,
                                                 const std::string& command) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& j : WithMessage(message)) {
      if (j.value("driverCommand", "") == command) out.push_back(std::move(j));
    }
    return out;
  }
  std::string All() const {
    base::MutexLock lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A trace-level logger over lines.
inline shared::logger::Logger TraceLogger(const std::shared_ptr<LogLines>& lines) {
  return shared::logger::NewLogger(lines, eventlog::TraceLevel);
}

struct StartedCluster {
  std::unique_ptr<tc::Cluster> cluster;
  std::string uri;    // a connection string of the deployment (the router's for a router)
  uint16_t port = 0;  // the first member's or the router's port
};

// A one-member replica set "rs" (routers = 0) or one router over a store, at version.
inline base::Result<StartedCluster> Start(int routers = 0, std::string version = "7.0.0",
                                          tc::ClusterOptions o = {}) {
  o.server.version = std::move(version);
  if (routers > 0) {
    o.routers = routers;
  } else {
    o.repl_set = "rs";
    o.members.resize(1);
  }
  auto c = tc::Cluster::Start(std::move(o));
  if (!c) return base::Unexpected(c.error());
  StartedCluster s;
  s.cluster = std::move(*c);
  if (routers > 0) {
    s.port = s.cluster->router_port(0);
    s.uri = "quarrodb://" + s.cluster->RouterAddresses()[0] + "/?serverSelectionTimeoutMS=5000";
  } else {
    s.port = s.cluster->member_port(0);
    s.uri = "quarrodb://" + s.cluster->MemberAddresses()[0] +
            "/?replicaSet=rs&serverSelectionTimeoutMS=5000";
  }
  return s;
}

// Runs command on db of the server at port over a raw connection; the reply or the failure.
inline base::Result<tc::Document> Raw(uint16_t port, std::string_view db, tc::Document command) {
  auto raw = tc::RawClient::Connect(port);
  if (!raw) return base::Unexpected(raw.error());
  return raw->Command(db, std::move(command));
}

// failCommand for the next `times` runs of any of commands, failing with code. It replaces the
// fail point's earlier setting.
inline base::Result<tc::Document> FailCommand(uint16_t port,
                                              const std::vector<std::string>& commands, int times,
                                              int code) {
  std::vector<tc::Value> names;
  for (const std::string& c : commands) names.push_back(tc::S(c));
  return Raw(port, "admin",
             tc::D({{"configureFailPoint", tc::S("failCommand")},
                    {"mode", tc::Obj({{"times", tc::I(times)}})},
                    {"data", tc::Obj({{"failCommands", tc::Arr(std::move(names))},
                                      {"errorCode", tc::I(code)}})}}));
}

}  // namespace verifier::clientutil::fortest
