#include "internal/webserver/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::webserver {

namespace http_internal {

// Answers handed from handler threads to the event thread, and the two commands.
struct Mailbox {
  struct Pending {
    uint64_t conn_id;
    HttpResponse response;
  };
  base::Mutex mu;
  std::vector<Pending> pending GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  int event_fd = -1;  // constant while the server lives
  std::atomic<bool> shutdown{false};
  std::atomic<bool> close{false};

  void Wake() const {
    const uint64_t one = 1;
    (void)!write(event_fd, &one, sizeof(one));
  }
};

}  // namespace http_internal

struct HttpResponder::State {
  std::weak_ptr<http_internal::Mailbox> mailbox;
  uint64_t conn_id = 0;
  std::atomic<bool> sent{false};
  std::atomic<bool> gone{false};
  base::Mutex mu;
  std::function<void()> on_gone GUARDED_BY(mu);

  void MarkGone() {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu);
      if (gone.exchange(true)) return;
      fn = std::move(on_gone);
    }
    if (fn) fn();
  }
};

void HttpResponder::OnClientGone(std::function<void()> fn) const {
  if (!state_) return;
  {
    base::MutexLock lock(state_->mu);
    if (!state_->gone.load()) {
      state_->on_gone = std::move(fn);
      return;
    }
  }
  fn();
}

void HttpResponder::Send(HttpResponse response) const {
  if (!state_ || state_->sent.exchange(true)) return;
  std::shared_ptr<http_internal::Mailbox> mailbox = state_->mailbox.lock();
  if (!mailbox) return;
  {
    base::MutexLock lock(mailbox->mu);
    if (mailbox->closed) return;
    mailbox->pending.push_back({state_->conn_id, std::move(response)});
  }
  mailbox->Wake();
}

bool HttpResponder::ClientGone() const { return state_ && state_->gone.load(); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
// How often deadlines are checked; a limit is kept to within this much.
constexpr auto kTimerTick = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 64 << 10;
// Connections accepted before the loop turns to the other events (the listener stays ready).
constexpr int kAcceptsPerTurn = 64;
// How long a connection that is being closed still takes (and drops) the client's input.
constexpr auto kLingerTime = std::chrono::seconds(2);
// An answer whose client has taken none of its bytes for this long is stalled: at the
// descriptor limit or the cap it goes before an idle connection; one still moving goes after.
constexpr auto kStalledAnswer = std::chrono::seconds(2);
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kMailboxId = 1;

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string Serialize(const HttpResponse& r, bool close, bool head_only) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, Reason(r.status));
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += r.body;
  return out;
}

void SocketPeer(const sockaddr_storage& addr, std::string* host, int* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    *port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    *port = ntohs(a->sin6_port);
  }
  *host = text;
}

// Bytes written to the socket and not yet sent, for want of room at the client (0 when unknown).
size_t UnsentBytes(int fd) {
  int unsent = 0;
  if (ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<size_t>(unsent);
}

// Bytes written to the socket that the client has not taken yet: unsent, or sent and not
// acknowledged (0 when unknown).
size_t QueuedBytes(int fd) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

// Where the head ends: the index just past its blank line, or npos.
size_t HeadEnd(const std::string& in) {
  const size_t crlf = in.find("\r\n\r\n");
  const size_t lf = in.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

}  // namespace

struct HttpServer::Conn {
  // kDraining: the answer is handed to the socket, but more than the bound of it is still
  // unsent there; the next request waits for the client to read.
  enum class State { kHead, kBody, kHandling, kWriting, kDraining, kLinger };

  uint64_t id = 0;
  int fd = -1;
  std::string peer_host;
  int peer_port = 0;
  State state = State::kHead;
  Clock::time_point deadline = kNever;
  // While answer bytes are unsent: when the connection closes unless they make progress.
  Clock::time_point write_deadline = kNever;
  Clock::time_point last_active;    // the last byte read
  Clock::time_point last_progress;  // the last byte written, or taken from the socket
  size_t unsent = 0;                // in the socket, when last looked at (with write_deadline)
  uint64_t handed = 0;              // bytes handed to the socket since the accept
  // Where each answer that may still wait in the socket ends, counted as handed is; the
  // front is the oldest.
  std::deque<uint64_t> answer_ends;
  size_t low_water = 0;  // the socket's TCP_NOTSENT_LOWAT
  std::string in;
  std::string out;
  size_t out_off = 0;
  bool close_after_write = false;
  bool watching = true;      // registered with epoll
  bool idle = false;         // kept alive, waiting for the first byte of a request
  bool received = false;     // a byte has been read since the accept
  bool input_ended = false;  // the client ended its sending side
  bool head_only = false;    // the answer being produced is to a HEAD request
  int minor_version = 1;     // of the request being answered
  HttpRequest req;
  size_t max_body = 0;
  std::optional<ChunkedDecoder> chunked;
  std::shared_ptr<void> hold;
  std::shared_ptr<HttpResponder::State> exchange;
};

// The event thread's state: only Serve's thread touches it.
class HttpServer::Loop {
 public:
  explicit Loop(HttpServer& s) : s_(s), refusal_window_start_(Clock::now()) {}

  void Run() {
    epoll_event events[256];
    Clock::time_point last_tick = Clock::now();
    bool listening = true;
    bool shutting_down = false;
    while (true) {
      const int n = epoll_wait(s_.epoll_fd_, events, 256, static_cast<int>(kTimerTick.count()));
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          Accept();
        } else if (id == kMailboxId) {
          uint64_t count = 0;
          (void)!read(s_.mailbox_->event_fd, &count, sizeof(count));
          Deliver();
        } else {
          OnEvent(id, events[i].events);
        }
      }
      if (s_.mailbox_->close.load()) break;
      if (s_.mailbox_->shutdown.load() && !shutting_down) {
        shutting_down = true;
        shutting_down_ = true;
        if (listening) epoll_ctl(s_.epoll_fd_, EPOLL_CTL_DEL, s_.listen_fd_, nullptr);
        listening = false;
        // Connections with no request being answered end now. One whose answers still wait in
        // its socket ends as a finished answer does, so that its unread input does not reset it
        // and destroy them; a lingering one goes on lingering; one whose answer is being
        // produced or written ends after it (Deliver, Flush).
        std::vector<uint64_t> idle;
        for (auto& [id, c] : conns_) {
          if (c->state == Conn::State::kHead || c->state == Conn::State::kBody ||
              c->state == Conn::State::kDraining) {
            idle.push_back(id);
          }
        }
        for (uint64_t id : idle) {
          Conn& c = *conns_.at(id);
          if (c.state == Conn::State::kDraining || QueuedBytes(c.fd) > 0) {
            Linger(c);
          } else {
            CloseConn(id);
          }
        }
      }
      if (shutting_down && conns_.empty()) break;
      const Clock::time_point now = Clock::now();
      if (now - last_tick >= kTimerTick) {
        last_tick = now;
        Expire(now);
        ReportUnreportedRefusals(now);
        if (accept_paused_ && !shutting_down) {
          accept_paused_ = false;
          Watch(s_.listen_fd_, kListenerId, EPOLLIN, EPOLL_CTL_ADD);
        }
      }
    }
    std::vector<uint64_t> all;
    for (auto& [id, c] : conns_) all.push_back(id);
    for (uint64_t id : all) CloseConn(id);
  }

 private:
  void Watch(int fd, uint64_t id, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(s_.epoll_fd_, op, fd, &ev);
  }

  void SetInterest(Conn& c, uint32_t events) {
    Watch(c.fd, c.id, events, c.watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
    c.watching = true;
  }

  // While a request is handled only the client's close is watched, and once its input ended
  // only a reset (which epoll reports unasked).
  static uint32_t HandlingInterest(const Conn& c) { return c.input_ended ? 0 : +EPOLLRDHUP; }

  void Accept() {
    // A burst of new connections takes turns with the events of the open ones.
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
      if (conns_.size() >= s_.max_connections_) {
        // At the cap: a waiting client takes the room of one of ours, in the order of the
        // descriptor limit, before its accept takes a descriptor; with none to take, it waits in
        // the listen queue and accepting pauses a tick.
        if (!ClientWaiting()) return;
        if (!Evict()) {
          PauseAccepting();
          return;
        }
      }
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      const int fd = accept4(s_.listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors (which accept reports whether or not a client waits): a
          // connection that costs the most and gives the least makes room for a waiting client,
          // so that an operator's request still gets in; with none, accepting pauses a tick.
          if (!ClientWaiting()) return;
          if (Evict()) continue;
          PauseAccepting();
        }
        return;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto c = std::make_unique<Conn>();
      c->id = next_id_++;
      c->fd = fd;
      // The socket takes more only while less than the bound is unsent, and reports room
      // (EPOLLOUT) once the client has read it down: the kernel holds the bound, not the
      // client's pace.
      SetLowWater(*c, s_.options_.max_unsent_bytes);
      SocketPeer(addr, &c->peer_host, &c->peer_port);
      c->last_active = Clock::now();
      c->last_progress = c->last_active;
      c->deadline = c->last_active + s_.options_.header_timeout;
      c->watching = false;
      SetInterest(*c, EPOLLIN | EPOLLRDHUP);
      conns_.emplace(c->id, std::move(c));
      s_.open_connections_.store(conns_.size());
    }
  }

  // Until the next tick: the listener stays ready while a client waits in its queue.
  void PauseAccepting() {
    epoll_ctl(s_.epoll_fd_, EPOLL_CTL_DEL, s_.listen_fd_, nullptr);
    accept_paused_ = true;
  }

  bool ClientWaiting() const {
    pollfd p{s_.listen_fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  // Closes the connection that makes room at the descriptor limit or the cap, in this order:
  // one whose answer waits for a client that has taken none of it for a while, the longest
  // without progress first; then a kept-alive idle one or one whose answer is still moving,
  // the one longest without a sign of life first (so an idle client goes before one reading a
  // long answer); one still sending a request; and last one that has sent nothing since its
  // accept (likely a client about to send its request). A request being handled, and a
  // connection being closed, are left alone.
  bool Evict() {
    const Clock::time_point now = Clock::now();
    const auto rank = [now](const Conn& c) -> std::optional<std::pair<int, Clock::time_point>> {
      switch (c.state) {
        case Conn::State::kWriting:
        case Conn::State::kDraining:
          return std::pair{now - c.last_progress >= kStalledAnswer ? 0 : 1, c.last_progress};
        case Conn::State::kHead:
        case Conn::State::kBody:
          if (c.idle) return std::pair{1, std::max(c.last_active, c.last_progress)};
          return std::pair{c.received ? 2 : 3, c.last_active};
        case Conn::State::kHandling:
        case Conn::State::kLinger:
          return std::nullopt;
      }
      return std::nullopt;
    };
    Conn* chosen = nullptr;
    std::pair<int, Clock::time_point> chosen_rank;
    for (auto& [id, c] : conns_) {
      const auto r = rank(*c);
      if (!r) continue;
      if (chosen == nullptr || *r < chosen_rank) {
        chosen = c.get();
        chosen_rank = *r;
      }
    }
    if (chosen == nullptr) return false;
    CloseConn(chosen->id);
    return true;
  }

  void CloseConn(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (c.exchange) c.exchange->MarkGone();
    close(c.fd);  // also leaves the epoll set
    conns_.erase(it);
    s_.open_connections_.store(conns_.size());
  }

  void Expire(Clock::time_point now) {
    std::vector<uint64_t> expired;
    std::vector<uint64_t> caught_up;
    size_t waiting = 0;
    for (auto& [id, c] : conns_) {
      if (c->write_deadline != kNever) {
        // The client reading what the socket holds is progress too, though the socket may
        // only report room once much of it is read.
        const size_t unsent = UnsentBytes(c->fd);
        if (unsent < c->unsent) WriteProgress(*c, now);
      }
      if (c->deadline <= now || c->write_deadline <= now) {
        expired.push_back(id);
      } else if (c->state == Conn::State::kDraining) {
        // Answers sent and acknowledged since the socket last reported room are seen here.
        if (ClientCaughtUp(*c)) {
          caught_up.push_back(id);
        } else {
          ++waiting;
        }
      } else if (c->state == Conn::State::kWriting && c->write_deadline != kNever) {
        ++waiting;
      }
    }
    s_.waiting_for_client_.store(waiting);
    for (uint64_t id : expired) CloseConn(id);
    for (uint64_t id : caught_up) {
      auto it = conns_.find(id);
      if (it != conns_.end()) NextRequest(*it->second);
    }
  }

  // Whether so few of c's answers wait in its socket, in bytes and in number, that its next
  // request may be read.
  bool ClientCaughtUp(Conn& c) {
    if (UnsentBytes(c.fd) >= s_.options_.max_unsent_bytes) return false;
    const uint64_t queued = QueuedBytes(c.fd);
    const uint64_t taken = c.handed - std::min<uint64_t>(c.handed, queued);
    while (!c.answer_ends.empty() && c.answer_ends.front() <= taken) c.answer_ends.pop_front();
    return c.answer_ends.size() < MaxUnsentAnswers();
  }

  size_t MaxUnsentAnswers() const { return std::max<size_t>(s_.options_.max_unsent_answers, 1); }

  // c's next request waits until ClientCaughtUp. The socket reports room (EPOLLOUT) once its
  // unsent bytes are under its low-water mark, which is lowered meanwhile to where enough of
  // the answers have left it; bytes sent but not yet acknowledged are left to the ticks.
  void WaitForClient(Conn& c) {
    c.state = Conn::State::kDraining;
    WriteProgress(c, Clock::now());
    size_t low_water = s_.options_.max_unsent_bytes;
    const size_t answers = c.answer_ends.size();
    const size_t max_answers = MaxUnsentAnswers();
    if (answers >= max_answers) {
      // Fewer than max_answers wait once the client has taken every answer up to this one:
      // the unsent bytes must come down to those after its end.
      const uint64_t must_take = c.answer_ends[answers - max_answers];
      low_water = std::min<size_t>(low_water, static_cast<size_t>(c.handed - must_take) + 1);
    }
    SetLowWater(c, low_water);
    SetInterest(c, EPOLLOUT);
  }

  void SetLowWater(Conn& c, size_t bytes) {
    if (bytes == c.low_water) return;
    const int lowat = static_cast<int>(std::min<size_t>(bytes, std::numeric_limits<int>::max()));
    setsockopt(c.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof(lowat));
    c.low_water = bytes;
  }

  void OnEvent(uint64_t id, uint32_t events) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if ((events & EPOLLOUT) != 0 && !c.out.empty()) {
      if (!Flush(c)) return;
    }
    if (c.state == Conn::State::kHandling) {
      if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        // Reset: nobody reads the answer. The connection ends now, and the handler, if it
        // asks, sees the client gone.
        CloseConn(c.id);
      } else if ((events & EPOLLRDHUP) != 0) {
        InputEnded(c);
      }
      return;
    }
    if (c.state == Conn::State::kLinger) {
      Drain(c);
      return;
    }
    if (c.state == Conn::State::kDraining) {
      if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        CloseConn(c.id);
      } else if ((events & EPOLLOUT) != 0) {
        if (ClientCaughtUp(c)) {
          NextRequest(c);
        } else {
          SetInterest(c, 0);
        }
      }
      return;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
        (c.state == Conn::State::kHead || c.state == Conn::State::kBody)) {
      ReadAndProcess(c);
    } else if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
      CloseConn(c.id);
    }
  }

  // The client ended its input while its request is handled. It may have closed the connection
  // or only its sending side (and wait for the answer): both look the same until something is
  // written. An interim answer, which every HTTP/1.1 client skips, tells them apart: a client
  // that closed answers it with a reset, and the handler sees the client gone; one that only
  // half-closed gets its answer.
  void InputEnded(Conn& c) {
    c.input_ended = true;
    SetInterest(c, HandlingInterest(c));
    if (c.minor_version >= 1 && c.out.empty()) {
      c.out = "HTTP/1.1 100 Continue\r\n\r\n";
      Flush(c);
    }
  }

  void ReadAndProcess(Conn& c) {
    char buf[kReadChunk];
    bool eof = false;
    while (c.state == Conn::State::kHead || c.state == Conn::State::kBody) {
      const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        c.last_active = Clock::now();
        c.received = true;
        if (c.idle) {
          // The first byte of the next request starts its head's limit.
          c.idle = false;
          c.deadline = c.last_active + s_.options_.header_timeout;
        }
        if (!Process(c)) return;  // closed
        continue;
      }
      if (n == 0) eof = true;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) eof = true;
      break;
    }
    if (!eof) return;
    // Every whole request before the input's end has been answered (reading stops while one is
    // handled); what is left is at most part of one, which nobody will finish.
    CloseConn(c.id);
  }

  // Advances c's request as far as its input allows. False when c was closed.
  bool Process(Conn& c) {
    if (c.state == Conn::State::kHead) {
      // Blank lines between requests are not part of the next one.
      size_t lead = 0;
      while (lead < c.in.size() && (c.in[lead] == '\r' || c.in[lead] == '\n')) ++lead;
      if (lead > 0) c.in.erase(0, lead);
      if (c.in.empty()) return true;
      const size_t end = HeadEnd(c.in);
      if (end == std::string::npos) {
        if (c.in.size() > kMaxRequestHeadBytes) {
          return Refuse(c, {431, "request head too large"});
        }
        return true;
      }
      if (end > kMaxRequestHeadBytes + 4) return Refuse(c, {431, "request head too large"});
      std::expected<HttpRequest, FramingError> req =
          ParseRequestHead(std::string_view(c.in).substr(0, end));
      c.in.erase(0, end);
      if (!req) return Refuse(c, req.error());
      c.req = std::move(*req);
      c.req.remote_addr = c.peer_host;
      c.req.remote_port = c.peer_port;
      BodyPlan plan = s_.plan_body_(c.req);
      if (c.req.framing == HttpRequest::BodyFraming::kNone) return Dispatch(c);
      if (plan.skip) {
        c.req.body_skipped = true;
        c.close_after_write = true;
        return Dispatch(c);
      }
      if (c.req.framing == HttpRequest::BodyFraming::kLength &&
          c.req.content_length > plan.max_bytes) {
        return Refuse(c, {413, "request body too large"});
      }
      c.max_body = plan.max_bytes;
      c.hold = std::move(plan.hold);
      if (c.req.framing == HttpRequest::BodyFraming::kChunked) c.chunked.emplace(plan.max_bytes);
      // An interim answer only to a client that knows them: never to an HTTP/1.0 one.
      if (c.req.expect_continue && c.req.minor_version >= 1) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        if (!Flush(c)) return false;
      }
      c.state = Conn::State::kBody;
      c.deadline = Clock::now() + s_.options_.body_timeout;
    }
    if (c.state == Conn::State::kBody) {
      if (c.chunked) {
        switch (c.chunked->Feed(c.in, &c.req.body)) {
          case ChunkedDecoder::Status::kNeedMore:
            return true;
          case ChunkedDecoder::Status::kError:
            return Refuse(c, {400, "malformed chunked body"});
          case ChunkedDecoder::Status::kTooLarge:
            return Refuse(c, {413, "request body too large"});
          case ChunkedDecoder::Status::kDone:
            break;
        }
      } else {
        if (c.in.size() < c.req.content_length) return true;
        const size_t len = static_cast<size_t>(c.req.content_length);
        if (c.in.size() == len) {
          c.req.body = std::move(c.in);
          c.in.clear();
        } else {
          c.req.body.assign(c.in, 0, len);
          c.in.erase(0, len);
        }
      }
      c.hold.reset();
      c.chunked.reset();
      return Dispatch(c);
    }
    return true;
  }

  bool Dispatch(Conn& c) {
    c.state = Conn::State::kHandling;
    c.deadline = kNever;
    if (!c.req.keep_alive) c.close_after_write = true;
    c.exchange = std::make_shared<HttpResponder::State>();
    c.exchange->mailbox = s_.mailbox_;
    c.exchange->conn_id = c.id;
    c.head_only = c.req.method == "HEAD";
    c.minor_version = c.req.minor_version;
    // Reading waits for the answer; only the peer's close is watched meanwhile.
    SetInterest(c, c.out.empty() ? HandlingInterest(c) : (HandlingInterest(c) | EPOLLOUT));
    HttpResponder responder;
    responder.state_ = c.exchange;
    s_.handler_(std::move(c.req), std::move(responder));
    c.req = HttpRequest();
    return true;
  }

  // Answers a framing fault by itself, reports it, and closes once the answer is out.
  bool Refuse(Conn& c, const FramingError& e) {
    const std::string trace_id = quarrogo::uuid::UUID::New().String();
    ReportRefusal(HttpRefusal{.status = e.status,
                              .reason = e.message,
                              .remote_addr = c.peer_host,
                              .remote_port = c.peer_port,
                              .method = c.req.method,
                              .target = c.req.target,
                              .trace_id = trace_id,
                              .unreported = 0});
    HttpResponse r{.status = e.status,
                   .content_type = "text/plain; charset=utf-8",
                   .body = e.message,
                   .headers = {{"Trace-Id", trace_id}}};
    c.out += Serialize(r, /*close=*/true, /*head_only=*/false);
    c.in.clear();
    c.hold.reset();
    c.req = HttpRequest();
    c.state = Conn::State::kWriting;
    c.close_after_write = true;
    c.deadline = Clock::now() + s_.options_.idle_timeout;
    return Flush(c);
  }

  // Reports the first refusals of each window one by one and counts the rest, so that a flood
  // of bad requests costs a few lines.
  void ReportRefusal(HttpRefusal refusal) {
    if (!s_.report_refusal_) return;
    const Clock::time_point now = Clock::now();
    if (now - refusal_window_start_ >= s_.options_.refusal_report_window) {
      ReportUnreportedRefusals(now);
      refusal_window_start_ = now;
      refusals_reported_ = 0;
    }
    if (refusals_reported_ >= s_.options_.refusals_reported_per_window) {
      ++refusals_unreported_;
      return;
    }
    ++refusals_reported_;
    s_.report_refusal_(refusal);
  }

  // Once a window is over, the refusals it did not report become one summary.
  void ReportUnreportedRefusals(Clock::time_point now) {
    if (refusals_unreported_ == 0 ||
        now - refusal_window_start_ < s_.options_.refusal_report_window) {
      return;
    }
    HttpRefusal summary;
    summary.unreported = refusals_unreported_;
    refusals_unreported_ = 0;
    refusal_window_start_ = now;
    refusals_reported_ = 0;
    s_.report_refusal_(summary);
  }

  void Deliver() {
    std::vector<http_internal::Mailbox::Pending> pending;
    {
      base::MutexLock lock(s_.mailbox_->mu);
      pending.swap(s_.mailbox_->pending);
    }
    for (auto& p : pending) {
      auto it = conns_.find(p.conn_id);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (c.state != Conn::State::kHandling) continue;
      const bool close = c.close_after_write || shutting_down_;
      c.close_after_write = close;
      c.out += Serialize(p.response, close, c.head_only);
      c.answer_ends.push_back(c.handed + (c.out.size() - c.out_off));
      c.state = Conn::State::kWriting;
      c.last_progress = Clock::now();
      c.exchange.reset();
      Flush(c);
    }
  }

  // Writes what it can of c.out. False when c was closed (a write error, or the last answer out).
  bool Flush(Conn& c) {
    bool progressed = false;
    while (c.out_off < c.out.size()) {
      const ssize_t n =
          send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        c.handed += static_cast<uint64_t>(n);
        progressed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket is full: the client must read within the write limit.
        if (progressed || c.write_deadline == kNever) WriteProgress(c, Clock::now());
        uint32_t events = EPOLLOUT;
        if (c.state == Conn::State::kHead || c.state == Conn::State::kBody) {
          events |= EPOLLIN | EPOLLRDHUP;
        }
        SetInterest(c, events);
        return true;
      }
      CloseConn(c.id);
      return false;
    }
    c.out.clear();
    c.out_off = 0;
    c.write_deadline = kNever;
    if (progressed) c.last_progress = Clock::now();
    if (c.state != Conn::State::kWriting) {
      if (c.state == Conn::State::kHead || c.state == Conn::State::kBody) {
        SetInterest(c, EPOLLIN | EPOLLRDHUP);
      } else if (c.state == Conn::State::kHandling && c.watching) {
        SetInterest(c, HandlingInterest(c));
      }
      return true;
    }
    if (c.close_after_write || shutting_down_) {
      Linger(c);
      return false;
    }
    if (!ClientCaughtUp(c)) {
      // The client reads slower than it asks: its next request waits, unread, until it has
      // taken enough of its answers, and the write limit runs meanwhile.
      WaitForClient(c);
      return true;
    }
    return NextRequest(c);
  }

  // Ends c once its answers are handed to the socket. Closing with unread input would reset the
  // connection and could destroy them before the client reads them: end the writing side, then
  // read and drop what still comes, for a short while.
  void Linger(Conn& c) {
    shutdown(c.fd, SHUT_WR);
    c.state = Conn::State::kLinger;
    c.in.clear();
    c.write_deadline = kNever;
    c.deadline = Clock::now() + kLingerTime;
    SetInterest(c, EPOLLIN | EPOLLRDHUP);
    Drain(c);
  }

  // Unsent answer bytes moved at now: the write limit starts again.
  void WriteProgress(Conn& c, Clock::time_point now) {
    c.last_progress = now;
    c.write_deadline = now + s_.options_.write_timeout;
    c.unsent = UnsentBytes(c.fd);
  }

  // Ready for the next request on this connection. False when c was closed.
  bool NextRequest(Conn& c) {
    SetLowWater(c, s_.options_.max_unsent_bytes);
    c.state = Conn::State::kHead;
    c.idle = true;
    c.write_deadline = kNever;
    c.deadline = Clock::now() + s_.options_.idle_timeout;
    SetInterest(c, EPOLLIN | EPOLLRDHUP);
    if (!c.in.empty()) return Process(c);
    return true;
  }

  // Reads and drops a lingering connection's input; closes it at its end.
  void Drain(Conn& c) {
    char buf[kReadChunk];
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseConn(c.id);
      return;
    }
  }

  HttpServer& s_;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t next_id_ = 2;
  bool accept_paused_ = false;
  bool shutting_down_ = false;
  // The refusal reports of the window that started at refusal_window_start_.
  Clock::time_point refusal_window_start_;
  int refusals_reported_ = 0;
  uint64_t refusals_unreported_ = 0;
};

size_t DefaultMaxConnections(uint64_t open_file_limit) {
  if (open_file_limit == 0) return kMaxConnections;
  return std::clamp<uint64_t>(open_file_limit / 4, kMinConnections, kMaxConnections);
}

HttpServer::HttpServer(HttpServerOptions options, PlanBody plan_body, Handler handler,
                       RefusalReport report_refusal)
    : options_(options),
      plan_body_(std::move(plan_body)),
      handler_(std::move(handler)),
      report_refusal_(std::move(report_refusal)),
      mailbox_(std::make_shared<http_internal::Mailbox>()) {
  mailbox_->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
}

HttpServer::~HttpServer() {
  {
    base::MutexLock lock(mailbox_->mu);
    mailbox_->closed = true;
    mailbox_->pending.clear();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (mailbox_->event_fd >= 0) close(mailbox_->event_fd);
}

base::Error HttpServer::Listen(const std::string& host, int port) {
  if (epoll_fd_ < 0 || mailbox_->event_fd < 0) return base::New(std::strerror(errno));
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::Errorf("not a numeric address: %s", host);
  }
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::New(std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    close(fd);
    return base::Errorf("bind: %s", std::strerror(saved));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  std::string ignored;
  SocketPeer(bound, &ignored, &port_);
  listen_fd_ = fd;
  max_connections_ = options_.max_connections;
  if (max_connections_ == 0) {
    rlimit limit{};
    max_connections_ = DefaultMaxConnections(
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur
                                                                                 : 0);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kMailboxId;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, mailbox_->event_fd, &ev);
  return nullptr;
}

void HttpServer::Serve() {
  Loop loop(*this);
  loop.Run();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void HttpServer::Shutdown() {
  mailbox_->shutdown.store(true);
  mailbox_->Wake();
}

void HttpServer::Close() {
  mailbox_->close.store(true);
  mailbox_->Wake();
}

}  // namespace tandry::webserver
