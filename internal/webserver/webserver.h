// WebServer: the operator's REST API on one HTTP listener. Each request becomes one call on the
// coordinator (TandryAPI) on an operation context of its own, answered in JSON; the same listener
// serves the process's metrics page (tdotel::MetricsPage) at /metrics.
//
//   WebServer server(27182, coordinator, hidden_flags.AcceptRemoteAPIRequest);
//   std::jthread t([&] { err = server.Run(ctx); });
//   if (base::Error e = server.WaitForReady(ctx)) ...;   // the port is open (or failed)
//
// Run is called once, from one thread; WaitForReady from any. Request handlers run on the HTTP
// server's worker threads: the five POST operations one at a time (a second is refused at once),
// progress and metrics alongside them. The coordinator must outlive the server.

#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/semaphore.h"
#include "base/thread_annotations.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/webserver/api/api.h"
#include "internal/webserver/connections.h"
#include "shared/labelederror/labeled_error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tandry::webserver {

using shared::labelederror::LabeledError;

// Bodies above this are answered 413 before any handler runs.
inline constexpr size_t kMaxRequestBodyBytes = 16 << 20;
// The environment variable that holds the bearer token remote clients must present.
inline constexpr const char* kAPITokenEnv = "TANDRY_API_TOKEN";

struct WebServerOptions {
  // Port 0 picks a free port (BoundPort tells which).
  int port = 27182;
  // Listen on every interface; every request must then carry "Authorization: Bearer <token>"
  // with the token from kAPITokenEnv, and Run refuses to start without one.
  bool accept_remote_api_request = false;
  // How long a shutdown waits for requests in flight.
  base::Duration shutdown_timeout = std::chrono::seconds(20);
};

class WebServer {
 public:
  // REQUIRES: coordinator outlives the server.
  WebServer(WebServerOptions options, api::TandryAPI& coordinator);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens and serves until ctx ends or an operation meets a fatal error, then shuts down
  // (waiting for requests in flight, at most the shutdown timeout). Returns the listen failure,
  // the serving failure or the stored fatal API error; nothing after a plain stop.
  LabeledError Run(const tdcontext::C& ctx);
  // Waits until Run listens (nothing) or failed to (the listen error), or ctx ends (its error).
  [[nodiscard]] base::Error WaitForReady(const base::Context& ctx);
  // The port listened on; 0 before Run is ready.
  int BoundPort() const { return bound_port_.load(); }

 private:
  struct Reply;

  void Serve(const httplib::Request& req, httplib::Response& res);
  Reply Route(const httplib::Request& req, const std::string& trace_id);
  Reply Operational(const httplib::Request& req, const std::string& trace_id);
  Reply Progress(const tdcontext::C& op_ctx);
  Reply Metrics();
  Reply ErrorResponse(const LabeledError& err);
  tdcontext::C NewOperationContext(const std::string& trace_id);
  bool Authorized(const httplib::Request& req) const;
  void Ready(LabeledError listen_err);

  // Constant after construction.
  const WebServerOptions options_;
  api::TandryAPI& coordinator_;

  // Set by Run before the listener opens, read by request threads afterwards.
  std::optional<shared::logger::Logger> logger_;
  std::shared_ptr<const hiddenflags::HiddenFlagValues> hidden_flags_;
  std::string token_;
  std::unique_ptr<httplib::Server> srv_;

  // Synchronised by themselves. One operational request at a time; the connections that are
  // producing an answer, so that a shutdown ends only the idle ones.
  ConnectionTracker connections_;
  base::WeightedSemaphore operational_api_lock_{1};
  std::atomic<int> bound_port_{0};
  std::atomic<bool> serve_returned_{false};  // the serving call has returned

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ GUARDED_BY(mu_) = false;
  LabeledError listen_err_ GUARDED_BY(mu_);
  LabeledError tandry_fatal_error_ GUARDED_BY(mu_);
  base::CancelFunc signal_shutdown_ GUARDED_BY(mu_);
  bool serving_done_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread serve_thread_;
};

}  // namespace tandry::webserver
