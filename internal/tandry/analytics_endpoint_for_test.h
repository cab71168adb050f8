// Test support: the analytics service on loopback, recording every event posted to it, and a
// coordinator telemetry client that sends there. Close the client (TelemetryClient::Close) to
// flush before reading the events. Only the tests include it.

#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "internal/tandry/telemetry_client.h"
#include "shared/logger/logger.h"
#include "shared/telemetry/client.h"

namespace tandry::analytics_endpoint {

using Json = nlohmann::json;

struct RecordedEvent {
  std::string name;
  Json properties;
};

class RecordingEndpoint {
 public:
  RecordingEndpoint() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      {
        base::MutexLock lock(mu_);
        if (body.is_object() && body.contains("batch")) {
          for (const Json& m : body["batch"]) {
            events_.push_back({m.value("event", ""), m.value("properties", Json::object())});
          }
        }
      }
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingEndpoint() {
    server_.stop();
    thread_.join();
  }
  RecordingEndpoint(const RecordingEndpoint&) = delete;
  RecordingEndpoint& operator=(const RecordingEndpoint&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The events received so far named name, in order.
  std::vector<RecordedEvent> Named(const std::string& name) const {
    base::MutexLock lock(mu_);
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable base::Mutex mu_;
  std::vector<RecordedEvent> events_ GUARDED_BY(mu_);
};

// A coordinator telemetry client over an analytics client connected to endpoint.
inline std::shared_ptr<TelemetryClient> ConnectedTelemetryClient(
    const RecordingEndpoint& endpoint, const shared::logger::Logger& logger) {
  unsetenv("TANDRY_TELEMETRY_URL");
  auto client = std::make_shared<shared::telemetry::SegmentTelemetry>(
      "test-write-key", quarrogo::uuid::UUID(), logger,
      shared::telemetry::MigrationProperties{.TdID = "td-test"},
      shared::telemetry::SegmentTelemetry::Settings{.DefaultEndpoint = endpoint.URL()});
  if (base::Error err = client->Connect()) ADD_FAILURE() << err.Message();
  return NewTelemetryClient(client);
}

}  // namespace tandry::analytics_endpoint
