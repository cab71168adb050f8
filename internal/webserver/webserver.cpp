#include "internal/webserver/webserver.h"

#include <execinfo.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "base/format.h"
#include "base/json_string.h"
#include "internal/tandry/tdotel/scrape_exporter.h"
#include "internal/webserver/binders.h"
#include "internal/webserver/connections.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::webserver {
namespace {

namespace labelederror = shared::labelederror;

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
constexpr std::string_view kTextContentType = "text/plain";
// Idle keep-alive connections hold a worker each, so the pool is larger than the CPU count: an
// operator's few clients never starve the progress poller.
constexpr size_t kWorkerThreads = 32;

// Compact JSON of an object with the single key "error", the form of every refused body.
std::string ErrorBody(std::string_view message) {
  std::string out = R"({"error":)";
  base::AppendJSONString(out, message);
  out += '}';
  return out;
}

// Compares in time that depends only on the lengths, so the token cannot be guessed byte by byte.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The panic recovery's report: what was thrown and where the handler was when it was caught.
void WriteRecoveredStack(std::string_view what) {
  std::string head = base::Sprintf("[Recovery] panic recovered: %s\n", what);
  (void)!write(STDERR_FILENO, head.data(), head.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

struct WebServer::Reply {
  int status = 200;
  std::string content_type;
  std::string body;

  static Reply JSON(int status, std::string body) {
    return Reply{status, std::string(kJSONContentType), std::move(body)};
  }
  static Reply Text(int status, std::string body) {
    return Reply{status, std::string(kTextContentType), std::move(body)};
  }
};

WebServer::WebServer(WebServerOptions options, api::TandryAPI& coordinator)
    : options_(std::move(options)), coordinator_(coordinator) {}

WebServer::~WebServer() {
  if (serve_thread_.joinable()) {
    StopServer(*srv_, serve_returned_);
    serve_thread_.join();
  }
}

void WebServer::Ready(LabeledError listen_err) {
  base::MutexLock lock(mu_);
  listen_err_ = std::move(listen_err);
  ready_ = true;
  cv_.notify_all();
}

base::Error WebServer::WaitForReady(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (base::Error err =
          base::WaitCondition(cv_, lock, ctx, [&]() REQUIRES(mu_) { return ready_; })) {
    return err;
  }
  return listen_err_;
}

LabeledError WebServer::Run(const tdcontext::C& ctx) {
  logger_ = ctx.GetLogger();
  hidden_flags_ = ctx.HiddenFlags();
  const std::string host = options_.accept_remote_api_request ? "0.0.0.0" : "127.0.0.1";
  const std::string host_text = options_.accept_remote_api_request ? "0.0.0.0" : "localhost";

  if (options_.accept_remote_api_request) {
    const char* token = std::getenv(kAPITokenEnv);
    if (token == nullptr || *token == '\0') {
      LabeledError err = labelederror::Newf(
          "acceptRemoteAPIRequest requires the API token in the %s environment variable",
          kAPITokenEnv);
      Ready(err);
      return err;
    }
    token_ = token;
  }

  srv_ = std::make_unique<httplib::Server>();
  srv_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  srv_->set_read_timeout(60);
  srv_->set_keep_alive_timeout(60);
  // The answer to a long operation is written once it ends; no limit applies to writing it.
  srv_->set_write_timeout(24 * 3600);
  srv_->set_payload_max_length(kMaxRequestBodyBytes);
  // Every method reaches Serve, which routes by itself: the router must tell 404 from 405.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  srv_->Get(".*", serve);
  srv_->Post(".*", serve);
  srv_->Put(".*", serve);
  srv_->Patch(".*", serve);
  srv_->Delete(".*", serve);
  srv_->Options(".*", serve);
  srv_->set_logger(
      [this](const httplib::Request& req, const httplib::Response&) { connections_.End(req); });

  logger_->Info().CoreEvent().Int("port", options_.port).Msg("Running webserver.");

  auto [srv_ctx, cancel] = ctx.WithCancel();
  {
    base::MutexLock lock(mu_);
    signal_shutdown_ = cancel;
  }

  const std::string address = base::Sprintf("%s:%d", host_text, options_.port);
  int port = options_.port;
  errno = 0;
  if (options_.port == 0) {
    port = srv_->bind_to_any_port(host);
  } else if (!srv_->bind_to_port(host, options_.port)) {
    port = -1;
  }
  if (port <= 0) {
    int saved = errno;
    base::Error cause = base::New(saved != 0 ? std::strerror(saved) : "bind failed");
    LabeledError err =
        labelederror::NewFromErrorWithMsg(cause, base::Sprintf("failed to listen on %s", address));
    cancel(nullptr);
    Ready(err);
    return err;
  }
  bound_port_.store(port);
  Ready(nullptr);

  serve_thread_ = std::thread([this] {
    srv_->listen_after_bind();
    serve_returned_.store(true);
    base::MutexLock lock(mu_);
    serving_done_ = true;
    cv_.notify_all();
  });

  if (base::Error err = srv_ctx.TriggerFailpoint("WebServerStart")) {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
    }
    StopServer(*srv_, serve_returned_);
    serve_thread_.join();
    return labelederror::NewFromError(err);
  }

  // Wait for the server's context, or for the listener to end on its own (a serving failure:
  // it returns before stop() only when accepting failed).
  {
    base::MutexLock lock(mu_);
    cv_.wait(lock, srv_ctx.StopToken(), [&]() REQUIRES(mu_) { return serving_done_; });
    if (serving_done_ && !stopping_ && !srv_ctx.Done()) {
      lock.unlock();
      serve_thread_.join();
      base::Error cause = base::New("Web server failed to handle incoming requests.");
      logger_->Warn().Err(cause).Msg("Web server failed to handle incoming requests.");
      cancel(cause);
      return labelederror::NewFromError(cause);
    }
  }

  logger_->Warn().AnErr("shutDownCause", srv_ctx.Cause()).Msg("Web server was shut down.");
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  StopServer(*srv_, serve_returned_);
  connections_.Shutdown(bound_port_.load());
  bool finished = false;
  {
    base::MutexLock lock(mu_);
    finished = cv_.wait_for(lock, options_.shutdown_timeout,
                            [&]() REQUIRES(mu_) { return serving_done_; });
  }
  if (finished) {
    serve_thread_.join();
    logger_->Info().Msg("Web server has been shut down.");
  } else {
    // The thread is joined by the destructor, once the last request ends.
    logger_->Warn()
        .Err(base::Errorf("web server shutdown took more than %v", options_.shutdown_timeout))
        .Msg("Web server could not gracefully shut down.");
  }
  base::MutexLock lock(mu_);
  return tandry_fatal_error_;
}

bool WebServer::Authorized(const httplib::Request& req) const {
  if (!options_.accept_remote_api_request) return true;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  if (header.size() < kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) {
    return false;
  }
  return ConstantTimeEquals(std::string_view(header).substr(kBearer.size()), token_);
}

void WebServer::Serve(const httplib::Request& req, httplib::Response& res) {
  connections_.Begin(req);
  const auto start = std::chrono::steady_clock::now();
  std::string trace_id = req.get_header_value("Trace-Id");
  if (trace_id.empty()) trace_id = quarrogo::uuid::UUID::New().String();
  const bool metrics = req.target == "/metrics";
  if (!metrics) {
    logger_->Info()
        .CoreEvent()
        .Str("uri", req.target)
        .Str("method", req.method)
        .Str("clientIP", req.remote_addr)
        .Str("traceID", trace_id)
        .Str("body", req.body)
        .Msg("Received request.");
  }
  res.set_header("Trace-Id", trace_id);

  Reply reply;
  try {
    reply = Route(req, trace_id);
  } catch (const std::exception& e) {
    WriteRecoveredStack(e.what());
    reply = Reply{500, "", ""};
  } catch (...) {
    WriteRecoveredStack("unknown exception");
    reply = Reply{500, "", ""};
  }
  res.status = reply.status;
  if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type.c_str());

  if (!metrics) {
    logger_->Info()
        .CoreEvent()
        .Int("status", reply.status)
        .Str("traceID", trace_id)
        .Dur("latency",
             std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start))
        .Str("body", reply.body)
        .Msg("Sent response.");
  }
}

tdcontext::C WebServer::NewOperationContext(const std::string& trace_id) {
  // A fresh background context: shutting the server down must not cancel a running operation.
  tdcontext::C op = coordinator_.NewCtx(
      base::Context(), *logger_, std::make_shared<hiddenflags::HiddenFlagValues>(*hidden_flags_));
  return op.WithAPITraceID(trace_id);
}

WebServer::Reply WebServer::Route(const httplib::Request& req, const std::string& trace_id) {
  if (!Authorized(req)) return Reply::JSON(401, ErrorBody("unauthorized"));
  const std::string& path = req.path;
  const bool operational = path == "/api/v1/start" || path == "/api/v1/pause" ||
                           path == "/api/v1/resume" || path == "/api/v1/commit" ||
                           path == "/api/v1/reverse";
  const bool get_route = path == "/metrics" || path == "/api/v1/progress";
  if (!operational && !get_route) return Reply::Text(404, "404 page not found");
  if (req.method != (operational ? "POST" : "GET")) {
    return Reply::Text(405, "405 method not allowed");
  }
  if (path == "/metrics") return Metrics();
  if (path == "/api/v1/progress") return Progress(NewOperationContext(trace_id));
  return Operational(req, trace_id);
}

WebServer::Reply WebServer::Operational(const httplib::Request& req, const std::string& trace_id) {
  if (!operational_api_lock_.TryAcquire(1)) {
    return ErrorResponse(
        labelederror::NewFromError(base::MakeError<api::RequestInProgressError>()));
  }
  // Released on every way out, an exception from the handler included.
  struct Release {
    base::WeightedSemaphore& sem;
    ~Release() { sem.Release(1); }
  } release{operational_api_lock_};

  const std::string& path = req.path;
  LabeledError err;
  if (path == "/api/v1/start") {
    api::StartRequest request;
    if (std::optional<std::string> msg = BindStartRequest(req.body, &request)) {
      return Reply::JSON(400, ErrorBody(*msg));
    }
    err = coordinator_.Start(NewOperationContext(trace_id), std::move(request));
  } else {
    if (std::optional<std::string> msg = BindEmptyRequest(req.body)) {
      return Reply::JSON(400, ErrorBody(*msg));
    }
    tdcontext::C op = NewOperationContext(trace_id);
    if (path == "/api/v1/pause") {
      err = coordinator_.Pause(op);
    } else if (path == "/api/v1/resume") {
      err = coordinator_.Resume(op);
    } else if (path == "/api/v1/commit") {
      err = coordinator_.Commit(op);
    } else {
      err = coordinator_.Reverse(op);
    }
  }
  if (err) return ErrorResponse(err);
  return Reply::JSON(
      200, api::APIResponse{.Success = true, .Error = {}, .ErrorDescription = {}}.ToJSON());
}

WebServer::Reply WebServer::ErrorResponse(const LabeledError& err) {
  const api::WebAPIError* kind = base::As<api::WebAPIError>(err.ToError());
  api::APIResponse response{
      .Success = false,
      .Error = kind != nullptr ? api::WebAPIErrorName(*kind) : "APIError",
      .ErrorDescription = err.Message(),
  };
  const bool fatal = kind == nullptr || kind->Fatal();
  if (fatal) {
    LabeledError wrapped = labelederror::NewFromErrorWithMsg(
        err, "received an unrecoverable error in the operational API handler");
    base::CancelFunc shutdown;
    {
      base::MutexLock lock(mu_);
      if (!tandry_fatal_error_) tandry_fatal_error_ = wrapped;
      shutdown = signal_shutdown_;
    }
    // The shutdown waits for this answer: the server stops accepting and lets requests in
    // flight finish writing.
    shutdown(wrapped);
  }
  return Reply::JSON(200, response.ToJSON());
}

WebServer::Reply WebServer::Progress(const tdcontext::C& op_ctx) {
  std::expected<api::Progress, LabeledError> progress = coordinator_.GetProgress(op_ctx);
  if (!progress) {
    return Reply::JSON(200, api::APIResponse{.Success = false,
                                             .Error = "ProgressError",
                                             .ErrorDescription = progress.error().Message()}
                                .ToJSON());
  }
  return Reply::JSON(200, R"({"progress":)" + progress->json + R"(,"success":true})");
}

WebServer::Reply WebServer::Metrics() {
  tdotel::ScrapePage page = tdotel::MetricsPage();
  return Reply{page.status, std::move(page.content_type), std::move(page.body)};
}

}  // namespace tandry::webserver
