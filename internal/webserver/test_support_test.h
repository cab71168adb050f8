// Test support for the REST server's tests: a fake coordinator that records its calls, returns
// chosen errors and can hold an operation on a latch; a log sink; a libcurl client that keeps
// one connection alive per client object; and a raw TCP connection written and read by hand.
// Only the tests include it.

#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/webserver/api/api.h"
#include "internal/webserver/webserver.h"
#include "shared/logger/logger.h"

namespace tandry::webserver::testing {

using Json = nlohmann::ordered_json;

class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::vector<Json> WithMessage(const std::string& message) const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      Json j = Json::parse(l);
      if (j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }
  std::string All() const {
    base::MutexLock lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// An API error kind of the tests' own, to check names and the fatal flag.
class ChosenKindError final : public api::WebAPIError {
 public:
  explicit ChosenKindError(bool fatal) : fatal_(fatal) {}
  std::string Message() const override { return "chosen failure"; }
  std::string_view TypeName() const override { return "testing.ChosenKindError"; }
  bool Fatal() const override { return fatal_; }

 private:
  bool fatal_;
};

// Opens when Open is called; Wait blocks until then.
class Latch {
 public:
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

class FakeTandry final : public api::TandryAPI {
 public:
  struct Call {
    std::string op;
    std::string trace_id;
    bool ctx_done = false;
  };

  // What the next operations return; set before the requests are sent.
  shared::labelederror::LabeledError op_error;
  std::optional<shared::labelederror::LabeledError> progress_error;
  std::string progress_json = R"({"state":"IDLE","info":{"b":1,"a":2}})";
  bool throw_in_op = false;
  // When set, Pause signals entered and waits for release.
  Latch* pause_entered = nullptr;
  Latch* pause_release = nullptr;

  std::vector<Call> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  std::vector<api::StartRequest> Starts() const {
    base::MutexLock lock(mu_);
    return starts_;
  }

  shared::labelederror::LabeledError Commit(const tdcontext::C& ctx) override {
    return Op("Commit", ctx);
  }
  std::expected<api::Progress, shared::labelederror::LabeledError> GetProgress(
      const tdcontext::C& ctx) override {
    Record("GetProgress", ctx);
    if (progress_error) return std::unexpected(*progress_error);
    return api::Progress{progress_json};
  }
  tdcontext::C NewCtx(base::Context ctx, shared::logger::Logger logger,
                      std::shared_ptr<const hiddenflags::HiddenFlagValues> flags) override {
    return tdcontext::New(std::move(ctx), {}, std::move(logger), std::move(flags));
  }
  shared::labelederror::LabeledError Pause(const tdcontext::C& ctx) override {
    if (pause_entered != nullptr) pause_entered->Open();
    if (pause_release != nullptr) pause_release->Wait();
    return Op("Pause", ctx);
  }
  shared::labelederror::LabeledError Resume(const tdcontext::C& ctx) override {
    return Op("Resume", ctx);
  }
  shared::labelederror::LabeledError Reverse(const tdcontext::C& ctx) override {
    return Op("Reverse", ctx);
  }
  shared::labelederror::LabeledError Start(const tdcontext::C& ctx,
                                           api::StartRequest request) override {
    {
      base::MutexLock lock(mu_);
      starts_.push_back(request);
    }
    return Op("Start", ctx);
  }

 private:
  void Record(const std::string& op, const tdcontext::C& ctx) {
    base::MutexLock lock(mu_);
    const auto& id = ctx.GetAPITraceID();
    calls_.push_back(Call{op, id.IsSome() ? id.MustGet() : "", ctx.Done()});
  }
  shared::labelederror::LabeledError Op(const std::string& op, const tdcontext::C& ctx) {
    Record(op, ctx);
    if (throw_in_op) throw std::runtime_error("handler blew up");
    return op_error;
  }

  mutable base::Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::vector<api::StartRequest> starts_ GUARDED_BY(mu_);
};

struct HTTPResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // curl's, when the exchange failed
};

// One libcurl easy handle: requests made through one client reuse its connection.
class Client {
 public:
  explicit Client(int port) : port_(port), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HTTPResponse Do(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& headers = {}) {
    HTTPResponse out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (method == "GET") curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &out);
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    long connects = 0;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    connects_ += connects;
    if (rc != CURLE_OK) {
      out.error = curl_easy_strerror(rc);
      return out;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }
  // How many connections this client has opened so far.
  long ConnectsSoFar() const { return connects_; }

 private:
  static size_t OnBody(char* p, size_t size, size_t n, void* data) {
    static_cast<HTTPResponse*>(data)->body.append(p, size * n);
    return size * n;
  }
  static size_t OnHeader(char* p, size_t size, size_t n, void* data) {
    std::string line(p, size * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<HTTPResponse*>(data)->headers[name] = value;
    }
    return size * n;
  }

  int port_;
  CURL* curl_;
  long connects_ = 0;
};

// A WebServer on 127.0.0.1 port 0 over a FakeTandry, run on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(WebServerOptions options = {}) {
    options.port = 0;
    writer_ = std::make_shared<LinesWriter>();
    logger_ = shared::logger::NewLogger(writer_, eventlog::DebugLevel);
    server_ = std::make_unique<WebServer>(std::move(options), fake_);
    auto [ctx, cancel] = tdcontext::New(base::Context(), {}, logger_,
                                        std::make_shared<hiddenflags::HiddenFlagValues>())
                             .WithCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      shared::labelederror::LabeledError err = server_->Run(ctx);
      base::MutexLock lock(mu_);
      result_ = err;
      done_ = true;
      cv_.notify_all();
    });
    ready_err_ = server_->WaitForReady(base::Context());
  }
  ~RunningServer() {
    cancel_(base::New("test over"));
    thread_.join();
  }

  // Waits for Run to return and gives its result.
  shared::labelederror::LabeledError Wait() {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return done_; });
    return result_;
  }
  void Stop(const std::string& cause) { cancel_(base::New(cause)); }

  int Port() const { return server_->BoundPort(); }
  FakeTandry& fake() { return fake_; }
  LinesWriter& log() { return *writer_; }
  const base::Error& ready_err() const { return ready_err_; }

 private:
  FakeTandry fake_;
  std::shared_ptr<LinesWriter> writer_;
  shared::logger::Logger logger_;
  std::unique_ptr<WebServer> server_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error ready_err_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
  shared::labelederror::LabeledError result_ GUARDED_BY(mu_);
};

// How long a raw read waits before the test calls the server unresponsive: a guard against a
// hang, far beyond any answer's time, not a measure.
inline constexpr int kGuardMillis = 20000;

// One TCP connection to the server on 127.0.0.1, written and read by hand.
class RawConn {
 public:
  // Connects at once unless later is set: Connect then needs no new descriptor. A receive
  // buffer size other than 0 is set before connecting, so that a client that does not read
  // fills the server's side soon.
  explicit RawConn(int port, int rcvbuf = 0, bool later = false) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (!later) Connect();
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    return connected_;
  }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Ends the sending side; the answers can still be read.
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // Reads one whole answer (head and Content-Length body). Empty when the connection ended first
  // or nothing came within the guard.
  std::string ReadAnswer() {
    while (true) {
      const size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        const size_t cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) {
          length = std::stoul(buf_.substr(cl + 16));
        }
        if (buf_.size() >= head_end + 4 + length) {
          std::string answer = buf_.substr(0, head_end + 4 + length);
          buf_.erase(0, answer.size());
          return answer;
        }
      }
      if (!ReadSome()) return {};
    }
  }
  // The next answer that is not an interim (1xx) one.
  std::string ReadFinalAnswer();
  // Whether the server ends the connection (without sending more than an answer first).
  bool EndsWithinGuard() {
    while (ReadSome()) {
    }
    return ended_;
  }
  // Whether the connection ended with a reset rather than the server's orderly end.
  bool WasReset() const { return reset_; }
  // Reads at least n more bytes (kept for the answers read next). False when the connection
  // ended first or nothing came within the guard.
  bool Take(size_t n) {
    const size_t want = buf_.size() + n;
    while (buf_.size() < want) {
      if (!ReadSome()) return false;
    }
    return true;
  }

 private:
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kGuardMillis) <= 0) return false;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      ended_ = true;
      reset_ = n < 0 && errno == ECONNRESET;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  bool reset_ = false;
  std::string buf_;
};

inline int StatusOf(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

inline std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The value of the header field name (as written by the server), or the empty text.
inline std::string HeaderOf(const std::string& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return "";
  const size_t end = answer.find("\r\n", at + key.size());
  return answer.substr(at + key.size(), end - at - key.size());
}

inline std::string RawConn::ReadFinalAnswer() {
  while (true) {
    std::string answer = ReadAnswer();
    const int status = StatusOf(answer);
    if (status < 100 || status >= 200) return answer;
  }
}

}  // namespace tandry::webserver::testing
