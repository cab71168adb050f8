// HttpServer: the REST server's HTTP/1.1 front. One event thread (epoll) accepts, reads and
// writes every connection; a request reaches the handler only once its head and body are whole,
// so a slow or idle client costs a socket and a buffer, never a thread. The whole head must
// arrive within the header limit, the whole body within the body limit, an answer must make
// progress within the write limit, and a kept-alive connection is closed after the idle limit.
// Framing faults are answered 400 (or 413, 431, 501, 505) and close the connection
// (http_request.h); each such refusal carries a Trace-Id and is reported, within a budget.
//
//   HttpServer srv(options, plan_body, handler, report_refusal);
//   if (base::Error e = srv.Listen("127.0.0.1", 0)) ...;
//   std::thread t([&] { srv.Serve(); });   // until Shutdown's connections are done, or Close
//
// PlanBody, Handler and RefusalReport run on the event thread and must not block: the handler
// hands the request to a thread of its own and answers through the responder, from any thread.
// Listen, Serve and the destructor are called from one thread; Shutdown and Close from any.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/webserver/http_request.h"

namespace tandry::webserver {

struct HttpServerOptions {
  // The whole head of a request, from its first byte (on a new connection, from the accept).
  base::Duration header_timeout = std::chrono::seconds(60);
  // Between the end of an answer and the first byte of the next request.
  base::Duration idle_timeout = std::chrono::seconds(60);
  // The whole body, from the end of the head.
  base::Duration body_timeout = std::chrono::seconds(60);
  // An answer with unsent bytes (in the server or in the socket's send queue) that makes no
  // progress for this long closes its connection.
  base::Duration write_timeout = std::chrono::seconds(60);
  // The next request on a connection is read only once fewer bytes than this of the answers
  // before it are unsent: pipelined requests wait, unread, behind a client that does not read,
  // so a connection holds at most this much and one answer.
  size_t max_unsent_bytes = 1 << 20;
  // Nor is it read while this many answers before it wait in the socket (not yet taken by the
  // client): small answers to a pipelining client that does not read stop here, long before
  // their bytes reach the bound above.
  size_t max_unsent_answers = 16;
  // Connections open at once. At the cap, a client waiting to be accepted takes the room of one
  // of the front's own connections (the order of the descriptor limit), or waits in the listen
  // queue; no descriptor is taken beyond it. 0: DefaultMaxConnections of the soft open-file
  // limit, read when Listen runs.
  size_t max_connections = 0;
  // Refusals reported one by one per window; the others are counted and reported as one
  // summary once the window is over.
  int refusals_reported_per_window = 10;
  base::Duration refusal_report_window = std::chrono::seconds(10);
};

// The connection cap for a soft open-file limit (0: none): a quarter of it, at least
// kMinConnections and at most kMaxConnections. The rest is the process's own: the clusters'
// connection pools and monitors, the log files, the metrics.
inline constexpr size_t kMinConnections = 4;
inline constexpr size_t kMaxConnections = 256;
size_t DefaultMaxConnections(uint64_t open_file_limit);

// A request the front refused by itself (HttpRefusal::unreported == 0), or the summary of the
// refusals of a window that were not reported one by one (only unreported is set).
struct HttpRefusal {
  int status = 0;
  std::string reason;
  std::string remote_addr;
  int remote_port = 0;
  std::string method;  // with target, empty when the head could not be read
  std::string target;
  std::string trace_id;  // also sent as the answer's Trace-Id header
  uint64_t unreported = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What to do with a request's body, decided on its head.
struct BodyPlan {
  // Bodies longer than this are answered 413 and the connection closes.
  size_t max_bytes = 0;
  // Leave the body unread: the handler gets the request with body_skipped set, and the connection
  // closes after the answer.
  bool skip = false;
  // Kept until the body has been read or the connection ends (a slot the planner counts).
  std::shared_ptr<void> hold;
};

namespace http_internal {
struct Mailbox;
}  // namespace http_internal

// The way back to one request's connection. Copyable; the first Send counts, later ones are
// dropped, as is a Send after the server ended. Any thread.
class HttpResponder {
 public:
  void Send(HttpResponse response) const;
  // The client closed its side of the connection while the request was being handled.
  bool ClientGone() const;
  // Calls fn once the client is gone (at once when it is already); fn runs on the event thread
  // and must not block. One callback per request; a later call replaces an earlier one.
  void OnClientGone(std::function<void()> fn) const;

 private:
  friend class HttpServer;
  struct State;
  std::shared_ptr<State> state_;
};

class HttpServer {
 public:
  using PlanBody = std::function<BodyPlan(const HttpRequest& head)>;
  using Handler = std::function<void(HttpRequest request, HttpResponder responder)>;
  using RefusalReport = std::function<void(const HttpRefusal& refusal)>;

  HttpServer(HttpServerOptions options, PlanBody plan_body, Handler handler,
             RefusalReport report_refusal = nullptr);
  ~HttpServer();  // REQUIRES: Serve is not running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host (a numeric IPv4 or IPv6 address) and port (0: any free one).
  [[nodiscard]] base::Error Listen(const std::string& host, int port);
  int Port() const { return port_; }
  // The cap on open connections, fixed by Listen.
  size_t MaxConnections() const { return max_connections_; }

  // Runs the event loop. Returns after Close, or after Shutdown once the answers in flight are
  // written.
  void Serve();
  // Stops accepting and closes every connection that has no request being answered; those close
  // once their answer is written.
  void Shutdown();
  // Closes every connection at once; Serve returns.
  void Close();

  // Connections open now (event thread's count, read from any thread).
  size_t OpenConnectionsForTest() const { return open_connections_.load(); }
  // Connections whose answer, or next request, waits for their client to read (the event
  // thread's count at its last tick).
  size_t WaitingForClientForTest() const { return waiting_for_client_.load(); }

 private:
  struct Conn;
  class Loop;

  const HttpServerOptions options_;
  const PlanBody plan_body_;
  const Handler handler_;
  const RefusalReport report_refusal_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int port_ = 0;
  size_t max_connections_ = 0;
  std::shared_ptr<http_internal::Mailbox> mailbox_;
  std::atomic<size_t> open_connections_{0};
  std::atomic<size_t> waiting_for_client_{0};
};

}  // namespace tandry::webserver
