// WebServer: the operator's REST API on one HTTP listener. Each request becomes one call on the
// coordinator (TandryAPI) on an operation context of its own, answered in JSON; the same listener
// serves the process's metrics page (tdotel::MetricsPage) at /metrics.
//
//   WebServer server(27182, coordinator, hidden_flags.AcceptRemoteAPIRequest);
//   std::jthread t([&] { err = server.Run(ctx); });
//   if (base::Error e = server.WaitForReady(ctx)) ...;   // the port is open (or failed)
//
// Run is called once, from one thread; WaitForReady from any. Connections are read and written
// by one event thread (http_server.h), so slow or idle clients hold no thread; a whole request is
// handed to the workers of its kind: the five POST operations one at a time (a second is refused
// at once, its body unread when the first is already running), progress and metrics on workers of
// their own, so that neither waits behind the other. The coordinator must outlive the server.

#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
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
#include "internal/webserver/http_request.h"
#include "internal/webserver/http_server.h"
#include "internal/webserver/log_budget.h"
#include "internal/webserver/worker_pool.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::webserver {

using shared::labelederror::LabeledError;

// Start bodies above this are answered 413 before any handler runs: a start request is kept in a
// metadata document, which cannot be larger.
inline constexpr size_t kMaxRequestBodyBytes = 16 << 20;
// The other requests carry "{}" or nothing; their bodies are refused above this.
inline constexpr size_t kMaxSmallBodyBytes = 64 << 10;
// Start bodies read side by side; one more is refused on its head, its body unread. Each may
// hold up to kMaxRequestBodyBytes, so this bounds what starts can pile up in memory.
inline constexpr int kMaxStartBodiesRead = 4;
// A Trace-Id longer than this, or with a character other than a letter, a digit or one of
// "._:-", is replaced by a new one: the identifier is written on every line of its operation.
inline constexpr size_t kMaxTraceIDBytes = 128;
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
  // The header, body, write and idle limits of the connections, and their other bounds.
  HttpServerOptions http;
  // Per-request warnings (an unusable Trace-Id replaced) logged one by one in each window; the
  // others are counted into one line once the window is over, as the front's refusals are.
  int warnings_logged_per_window = 10;
  base::Duration warning_report_window = std::chrono::seconds(10);
  // Runs on a worker just before each request is handled (tests: to let its client leave
  // first). Must not be set outside tests.
  std::function<void(const HttpResponder&)> before_handling_for_test;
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

  // On the event thread: what to do with a request's body, and which workers answer it.
  BodyPlan PlanBody(const HttpRequest& head);
  void Dispatch(HttpRequest req, HttpResponder responder);
  void LogRefusal(const HttpRefusal& refusal);

  HttpResponse Serve(const HttpRequest& req, const HttpResponder& responder);
  Reply Route(const HttpRequest& req, const std::string& trace_id, const HttpResponder& responder);
  Reply Operational(const HttpRequest& req, const std::string& trace_id);
  Reply Progress(const tdcontext::C& op_ctx);
  Reply Metrics(const HttpResponder& responder);
  Reply ErrorResponse(const LabeledError& err);
  tdcontext::C NewOperationContext(const std::string& trace_id);
  bool Authorized(const HttpRequest& req) const;
  void Ready(LabeledError listen_err);
  void StopServing();

  // Constant after construction.
  const WebServerOptions options_;
  api::TandryAPI& coordinator_;

  // Set by Run before the listener opens, read by request threads afterwards.
  std::optional<shared::logger::Logger> logger_;
  std::shared_ptr<const hiddenflags::HiddenFlagValues> hidden_flags_;
  std::string token_;
  std::unique_ptr<HttpServer> srv_;
  // The replacements of unusable Trace-Ids that are logged one by one.
  std::unique_ptr<LogBudget> trace_id_warnings_;

  // Synchronised by themselves. One operational request at a time, and whether one is running
  // (a request that comes meanwhile is refused without reading its body); how many start
  // bodies are being read (at most kMaxStartBodiesRead; a body holds no slot until it is whole,
  // so one that never arrives keeps no other start out).
  base::WeightedSemaphore operational_api_lock_{1};
  std::atomic<bool> operation_running_{false};
  std::atomic<int> start_bodies_reading_{0};
  std::atomic<int> bound_port_{0};

  // The handlers' threads, by kind of request; declared last, so that they are joined (and their
  // requests finished) before anything they use is destroyed.
  std::unique_ptr<WorkerPool> operation_workers_;
  std::unique_ptr<WorkerPool> progress_workers_;
  std::unique_ptr<WorkerPool> metrics_workers_;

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
