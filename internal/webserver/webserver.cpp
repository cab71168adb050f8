#include "internal/webserver/webserver.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "base/duration.h"
#include "base/format.h"
#include "base/json_string.h"
#include "eventlog/event.h"
#include "internal/tandry/tdotel/scrape_exporter.h"
#include "internal/webserver/binders.h"
#include "quarro-go/quarroext/redact.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::webserver {
namespace {

namespace labelederror = shared::labelederror;

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
constexpr std::string_view kTextContentType = "text/plain";
// Workers per kind of request. Operations run one at a time, and the others are refused at once,
// so two suffice; progress requests may wait on the metadata; scrapes share one collection.
constexpr size_t kOperationWorkers = 2;
constexpr size_t kProgressWorkers = 8;
constexpr size_t kMetricsWorkers = 16;

bool IsOperationalPath(std::string_view path) {
  return path == "/api/v1/start" || path == "/api/v1/pause" || path == "/api/v1/resume" ||
         path == "/api/v1/commit" || path == "/api/v1/reverse";
}

// Compact JSON of an object with the single key "error", the form of every refused body.
std::string ErrorBody(std::string_view message) {
  std::string out = R"({"error":)";
  // A binding message may quote the body.
  base::AppendJSONString(out, quarrogo::quarroext::RedactPasswordsInText(message));
  out += '}';
  return out;
}

// A Trace-Id the log can carry on each of its lines: short, and of characters that need no
// escape and cannot pass for the log's own syntax.
bool IsUsableTraceID(std::string_view id) {
  if (id.empty() || id.size() > kMaxTraceIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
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

// Adds key with what a log line shows of a text already redacted: at most kMaxLoggedTextBytes
// of it; when it was cut, key + "Bytes" tells the whole length of what it came from.
void AddCutText(eventlog::Event& e, std::string_view key, std::string_view shown,
                size_t whole_bytes) {
  namespace quarroext = quarrogo::quarroext;
  if (shown.size() <= quarroext::kMaxLoggedTextBytes) {
    e.Str(key, shown);
    return;
  }
  e.Str(key, quarroext::CutForLog(shown));
  e.Uint64(std::string(key) + "Bytes", whole_bytes);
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
  if (srv_) srv_->Close();
  if (serve_thread_.joinable()) serve_thread_.join();
  // Waits for the handlers still running (an operation the shutdown did not wait for).
  operation_workers_.reset();
  progress_workers_.reset();
  metrics_workers_.reset();
}

void WebServer::StopServing() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  srv_->Shutdown();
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
  trace_id_warnings_ = std::make_unique<LogBudget>(
      options_.warnings_logged_per_window, options_.warning_report_window,
      [logger = *logger_](uint64_t count, base::Duration window) {
        logger.Warn()
            .CoreEvent()
            .Uint64("count", count)
            .Dur("window", window)
            .Msg("More requests carried an unusable Trace-Id than are logged one by one.");
      });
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

  operation_workers_ = std::make_unique<WorkerPool>(kOperationWorkers);
  progress_workers_ = std::make_unique<WorkerPool>(kProgressWorkers);
  metrics_workers_ = std::make_unique<WorkerPool>(kMetricsWorkers);
  srv_ = std::make_unique<HttpServer>(
      options_.http, [this](const HttpRequest& head) { return PlanBody(head); },
      [this](HttpRequest req, HttpResponder responder) {
        Dispatch(std::move(req), std::move(responder));
      },
      [this](const HttpRefusal& refusal) { LogRefusal(refusal); });

  logger_->Info().CoreEvent().Int("port", options_.port).Msg("Running webserver.");

  auto [srv_ctx, cancel] = ctx.WithCancel();
  {
    base::MutexLock lock(mu_);
    signal_shutdown_ = cancel;
  }

  const std::string address = base::Sprintf("%s:%d", host_text, options_.port);
  if (base::Error cause = srv_->Listen(host, options_.port)) {
    LabeledError err =
        labelederror::NewFromErrorWithMsg(cause, base::Sprintf("failed to listen on %s", address));
    cancel(nullptr);
    Ready(err);
    return err;
  }
  bound_port_.store(srv_->Port());
  Ready(nullptr);

  serve_thread_ = std::thread([this] {
    srv_->Serve();
    base::MutexLock lock(mu_);
    serving_done_ = true;
    cv_.notify_all();
  });

  if (base::Error err = srv_ctx.TriggerFailpoint("WebServerStart")) {
    StopServing();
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
  StopServing();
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

bool WebServer::Authorized(const HttpRequest& req) const {
  if (!options_.accept_remote_api_request) return true;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = req.Header("Authorization");
  if (header.size() < kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) {
    return false;
  }
  return ConstantTimeEquals(std::string_view(header).substr(kBearer.size()), token_);
}

BodyPlan WebServer::PlanBody(const HttpRequest& head) {
  BodyPlan plan{.max_bytes = kMaxSmallBodyBytes, .skip = false, .hold = nullptr};
  // An unauthorised request is refused whatever it carries.
  if (!Authorized(head)) {
    plan.skip = true;
    return plan;
  }
  if (head.method != "POST" || !IsOperationalPath(head.path)) return plan;
  // The request would only be refused: its body is not worth reading.
  if (operation_running_.load()) {
    plan.skip = true;
    return plan;
  }
  if (head.path != "/api/v1/start") return plan;
  if (start_bodies_reading_.fetch_add(1) >= kMaxStartBodiesRead) {
    start_bodies_reading_.fetch_sub(1);
    plan.skip = true;
    return plan;
  }
  plan.max_bytes = kMaxRequestBodyBytes;
  plan.hold = std::shared_ptr<void>(nullptr, [this](void*) { start_bodies_reading_.fetch_sub(1); });
  return plan;
}

void WebServer::Dispatch(HttpRequest req, HttpResponder responder) {
  WorkerPool* pool = progress_workers_.get();
  if (req.path == "/metrics") {
    pool = metrics_workers_.get();
  } else if (IsOperationalPath(req.path)) {
    pool = operation_workers_.get();
  }
  const bool operation = IsOperationalPath(req.path);
  pool->Post([this, operation, req = std::move(req), responder = std::move(responder)] {
    if (options_.before_handling_for_test) options_.before_handling_for_test(responder);
    // A read whose client left is not worth making. An operation runs all the same, and is
    // logged: a script may send a pause or a commit whole and exit at once; only the answer
    // is lost.
    if (!operation && responder.ClientGone()) return;
    responder.Send(Serve(req, responder));
  });
}

void WebServer::LogRefusal(const HttpRefusal& refusal) {
  if (refusal.unreported > 0) {
    logger_->Warn()
        .CoreEvent()
        .Uint64("count", refusal.unreported)
        .Dur("window", options_.http.refusal_report_window)
        .Msg("More requests were refused than are logged one by one.");
    return;
  }
  logger_->Warn()
      .CoreEvent()
      .Int("status", refusal.status)
      .Str("reason", refusal.reason)
      .Str("clientIP", refusal.remote_addr)
      .Int("clientPort", refusal.remote_port)
      .Str("method", refusal.method)
      .Func([&](eventlog::Event& e) {
        AddCutText(e, "uri", quarrogo::quarroext::RedactSecretsInTarget(refusal.target),
                   refusal.target.size());
      })
      .Str("traceID", refusal.trace_id)
      .Msg("Refused request.");
}

HttpResponse WebServer::Serve(const HttpRequest& req, const HttpResponder& responder) {
  const auto start = std::chrono::steady_clock::now();
  const std::string given_trace_id = req.Header("Trace-Id");
  std::string trace_id = given_trace_id;
  if (trace_id.empty()) trace_id = quarrogo::uuid::UUID::New().String();
  if (!IsUsableTraceID(trace_id)) {
    // The identifier is stamped on every line of the operation (of a whole sync, for a start):
    // one the log cannot carry is replaced, and only its length is told.
    // A flood of them is counted rather than logged.
    trace_id = quarrogo::uuid::UUID::New().String();
    if (trace_id_warnings_->Take()) {
      logger_->Warn()
          .CoreEvent()
          .Str("clientIP", req.remote_addr)
          .Int64("givenTraceIDBytes", static_cast<int64_t>(given_trace_id.size()))
          .Str("traceID", trace_id)
          .Msg(base::Sprintf("Replaced an unusable Trace-Id with a new one; a Trace-Id has at "
                             "most %d characters, each a letter, a digit or one of \"._:-\".",
                             kMaxTraceIDBytes));
    }
  }
  const bool metrics = req.target == "/metrics";
  if (!metrics) {
    // Targets and bodies should hold no connection string or other secret, but an operator's
    // mistake must not put one in the log; and what one request adds to the log is bounded.
    // A start request's own keys are shown as they are: none of them names a secret.
    const quarrogo::quarroext::KnownKeys* known =
        req.path == "/api/v1/start" ? &api::StartRequestKnownKeys() : nullptr;
    logger_->Info()
        .CoreEvent()
        .Func([&](eventlog::Event& e) {
          AddCutText(e, "uri", quarrogo::quarroext::RedactSecretsInTarget(req.target),
                     req.target.size());
        })
        .Str("method", req.method)
        .Str("clientIP", req.remote_addr)
        .Str("traceID", trace_id)
        .Func([&](eventlog::Event& e) {
          AddCutText(e, "body", quarrogo::quarroext::RedactSecretsInBody(req.body, known),
                     req.body.size());
        })
        .Msg("Received request.");
  }

  Reply reply;
  try {
    reply = Route(req, trace_id, responder);
  } catch (const std::exception& e) {
    WriteRecoveredStack(e.what());
    reply = Reply{500, "", ""};
  } catch (...) {
    WriteRecoveredStack("unknown exception");
    reply = Reply{500, "", ""};
  }
  HttpResponse res{.status = reply.status,
                   .content_type = reply.content_type,
                   .body = std::move(reply.body),
                   .headers = {{"Trace-Id", trace_id}}};

  if (!metrics) {
    // A plain-text answer is one of the router's own fixed texts.
    const bool fixed_text = res.content_type == kTextContentType;
    logger_->Info()
        .CoreEvent()
        .Int("status", res.status)
        .Str("traceID", trace_id)
        .Str("latency", base::FormatDuration(std::chrono::duration_cast<base::Duration>(
                            std::chrono::steady_clock::now() - start)))
        .Func([&](eventlog::Event& e) {
          AddCutText(e, "body",
                     fixed_text ? res.body : quarrogo::quarroext::RedactSecretsInBody(res.body),
                     res.body.size());
        })
        .Msg("Sent response.");
  }
  return res;
}

tdcontext::C WebServer::NewOperationContext(const std::string& trace_id) {
  // A fresh background context: shutting the server down must not cancel a running operation.
  tdcontext::C op = coordinator_.NewCtx(
      base::Context(), *logger_, std::make_shared<hiddenflags::HiddenFlagValues>(*hidden_flags_));
  return op.WithAPITraceID(trace_id);
}

WebServer::Reply WebServer::Route(const HttpRequest& req, const std::string& trace_id,
                                  const HttpResponder& responder) {
  if (!Authorized(req)) return Reply::JSON(401, ErrorBody("unauthorized"));
  const std::string& path = req.path;
  const bool operational = IsOperationalPath(path);
  const bool get_route = path == "/metrics" || path == "/api/v1/progress";
  if (!operational && !get_route) return Reply::Text(404, "404 page not found");
  if (req.method != (operational ? "POST" : "GET")) {
    return Reply::Text(405, "405 method not allowed");
  }
  if (path == "/metrics") return Metrics(responder);
  if (path == "/api/v1/progress") return Progress(NewOperationContext(trace_id));
  return Operational(req, trace_id);
}

WebServer::Reply WebServer::Operational(const HttpRequest& req, const std::string& trace_id) {
  // A skipped body means an operation was running when the request came.
  if (req.body_skipped || !operational_api_lock_.TryAcquire(1)) {
    return ErrorResponse(
        labelederror::NewFromError(base::MakeError<api::RequestInProgressError>()));
  }
  operation_running_.store(true);
  // Released on every way out, an exception from the handler included.
  struct Release {
    WebServer& s;
    ~Release() {
      s.operation_running_.store(false);
      s.operational_api_lock_.Release(1);
    }
  } release{*this};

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
  // An error may quote what the request carried; a connection string there keeps no secret.
  api::APIResponse response{
      .Success = false,
      .Error = kind != nullptr ? api::WebAPIErrorName(*kind) : "APIError",
      .ErrorDescription = quarrogo::quarroext::RedactPasswordsInText(err.Message()),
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
    return Reply::JSON(
        200, api::APIResponse{.Success = false,
                              .Error = "ProgressError",
                              .ErrorDescription = quarrogo::quarroext::RedactPasswordsInText(
                                  progress.error().Message())}
                 .ToJSON());
  }
  return Reply::JSON(200, R"({"progress":)" + progress->json + R"(,"success":true})");
}

WebServer::Reply WebServer::Metrics(const HttpResponder& responder) {
  // A scrape whose client went away stops waiting for the collection it joined.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  responder.OnClientGone([cancel = cancel] { cancel(); });
  tdotel::ScrapePage page = tdotel::MetricsPage(ctx);
  responder.OnClientGone([] {});
  return Reply{page.status, std::move(page.content_type), std::move(page.body)};
}

}  // namespace tandry::webserver
