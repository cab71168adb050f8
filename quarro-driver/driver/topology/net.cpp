#include "quarro-driver/driver/topology/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::topology {

namespace {

// The one place errno becomes an error value.
base::Error Errno(std::string op, int err) {
  auto e = std::make_shared<NetError>();
  e->op = std::move(op);
  e->text = std::strerror(err);
  return base::Error(std::move(e));
}

base::Error Timeout(std::string op) {
  auto e = std::make_shared<NetError>();
  e->op = std::move(op);
  e->text = "i/o timeout";
  e->timeout = true;
  return base::Error(std::move(e));
}

// Milliseconds poll() may wait until deadline (-1: none); 0 once it has passed.
int PollTimeout(const std::optional<base::Time>& deadline) {
  if (!deadline) return -1;
  const base::Duration left = deadline->Sub(base::Time::Now());
  if (left <= base::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

// A socket deadline that is set and read without a lock: absent, or the deadline's nanoseconds
// since the epoch in one word. A deadline that does not fit (before 1970, or centuries ahead) is
// kept in far_ under mu_ and the word says so.
class DeadlineSlot {
 public:
  void Set(const std::optional<base::Time>& deadline) EXCLUDES(mu_) {
    if (!deadline) {
      word_.store(kNone, std::memory_order_release);
      return;
    }
    const int64_t sec = deadline->Unix();
    if (sec >= 0 && sec < kMaxSeconds) {
      word_.store(deadline->UnixNano(), std::memory_order_release);
      return;
    }
    base::MutexLock lock(mu_);
    far_ = *deadline;
    word_.store(kFar, std::memory_order_release);
  }

  std::optional<base::Time> Get() const EXCLUDES(mu_) {
    const int64_t word = word_.load(std::memory_order_acquire);
    if (word == kNone) return std::nullopt;
    if (word != kFar) return base::Time::Unix(0, word);
    base::MutexLock lock(mu_);
    return far_;
  }

 private:
  static constexpr int64_t kNone = -1;
  static constexpr int64_t kFar = -2;
  // Seconds whose nanoseconds, with a second's worth more, stay below 2^63.
  static constexpr int64_t kMaxSeconds = 9'000'000'000;

  std::atomic<int64_t> word_{kNone};
  mutable base::Mutex mu_;
  base::Time far_ GUARDED_BY(mu_);
};

class SocketConn final : public NetConn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }

  // A dialed descriptor blocks, and every call that must not wait says so (MSG_DONTWAIT). A read
  // without a deadline is one blocking recv, which waits for the data and takes it in the same
  // call. Under a deadline a call is tried before waiting when it rarely has to wait: a write (the
  // send buffer nearly always has room) and a read that follows a read (the rest of a message
  // that has begun to arrive); a read after a write waits first, since its reply needs a round
  // trip. That wait is a blocking recv bounded by the socket's receive timeout, which ends no
  // later than the deadline (BoundReceive): one call that waits and takes the reply. Any other
  // wait, and the rest of a deadline the bound fell short of, is a poll(). Waiting is what honours
  // the deadline; a ready socket is used even past it, as a zero-timeout poll would allow. A
  // descriptor given non-blocking works the same, its blocking recv turning into a wait.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    bool wait = !last_was_read_.exchange(true, std::memory_order_relaxed);
    const std::optional<base::Time> deadline = ReadDeadline();
    int flags = MSG_DONTWAIT;
    if (!deadline) {
      wait = false;
      flags = 0;
    } else if (wait && BoundReceive(*deadline)) {
      wait = false;
      flags = 0;
    }
    for (;;) {
      if (closed_.load()) return base::Unexpected(Errno("read", EBADF));
      if (wait) {
        if (base::Error err = Wait(POLLIN, deadline, "read")) return base::Unexpected(err);
      }
      wait = true;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), flags);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Unexpected(ErrEOF);
      // Under a deadline, an interrupted or timed-out bounded recv (or a descriptor given
      // non-blocking) waits the rest in poll(), which ends at the deadline itself; a blocking
      // recv started again would wait its whole bound anew.
      if (errno == EINTR) {
        wait = deadline.has_value();
        if (wait) flags = MSG_DONTWAIT;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (deadline) flags = MSG_DONTWAIT;
        continue;
      }
      return base::Unexpected(Errno("read", errno));
    }
  }

  base::Error Write(std::span<const uint8_t> buf) override {
    last_was_read_.store(false, std::memory_order_relaxed);
    bool wait = false;
    while (!buf.empty()) {
      if (closed_.load()) return Errno("write", EBADF);
      if (wait) {
        if (base::Error err = Wait(POLLOUT, WriteDeadline(), "write")) return err;
      }
      const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        buf = buf.subspan(static_cast<size_t>(n));
        wait = false;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        wait = true;
        continue;
      }
      return Errno("write", errno);
    }
    return nullptr;
  }

  bool GathersWrites() const override { return true; }

  // sendmsg over at most IOV_MAX parts at a time; a partial write goes on from the byte where
  // the kernel stopped.
  base::Error WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    last_was_read_.store(false, std::memory_order_relaxed);
    std::vector<iovec> iov;
    iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
    size_t first = 0;    // the first part not written in full
    size_t skipped = 0;  // bytes of parts[first] already written
    bool wait = false;
    for (;;) {
      while (first < parts.size() && skipped == parts[first].size()) {
        ++first;
        skipped = 0;
      }
      if (first == parts.size()) return nullptr;
      if (closed_.load()) return Errno("write", EBADF);
      if (wait) {
        if (base::Error err = Wait(POLLOUT, WriteDeadline(), "write")) return err;
      }
      iov.clear();
      for (size_t next = first; next < parts.size() && iov.size() < IOV_MAX; ++next) {
        const size_t from = next == first ? skipped : 0;
        if (parts[next].size() == from) continue;
        iov.push_back(
            iovec{const_cast<uint8_t*>(parts[next].data() + from), parts[next].size() - from});
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = iov.size();
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          wait = true;
          continue;
        }
        return Errno("write", errno);
      }
      wait = false;
      // Moves past the n bytes written.
      auto left = static_cast<size_t>(n);
      while (left > 0) {
        const size_t room = parts[first].size() - skipped;
        if (left < room) {
          skipped += left;
          break;
        }
        left -= room;
        ++first;
        skipped = 0;
      }
    }
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    // Wakes a call blocked in poll() on another thread; the descriptor itself stays ours until
    // the destructor, so no other socket can take its number meanwhile.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return Errno("close", errno);
    return nullptr;
  }

  std::string LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
      return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof(host));
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port));
    }
    return "@";
  }

  base::Error SetReadDeadline(std::optional<base::Time> deadline) override {
    read_deadline_.Set(deadline);
    return nullptr;
  }
  base::Error SetWriteDeadline(std::optional<base::Time> deadline) override {
    write_deadline_.Set(deadline);
    return nullptr;
  }

 private:
  std::optional<base::Time> ReadDeadline() const { return read_deadline_.Get(); }
  std::optional<base::Time> WriteDeadline() const { return write_deadline_.Get(); }

  // Bounds a blocking recv by deadline: true when the receive timeout in force ends no later than
  // it, after setting a new one when the time left is shorter than the one in force. A bound
  // shorter than the time left only hands the rest to poll(), so it is rounded down (to whole
  // seconds above two), which lets the commands of one operation timeout keep one bound instead
  // of setting it for each. False, leaving the wait to poll(), when under 2 ms are left or the
  // option cannot be set.
  bool BoundReceive(base::Time deadline) {
    const base::Duration left = deadline.Sub(base::Time::Now());
    if (left < std::chrono::milliseconds(2)) return false;
    if (rcvBound_ && *rcvBound_ <= left) return true;
    const base::Duration bound =
        left > std::chrono::seconds(2)
            ? base::Duration(std::chrono::floor<std::chrono::seconds>(left))
            : base::Duration(std::chrono::floor<std::chrono::milliseconds>(left));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
      rcvBound_.reset();
      return false;
    }
    rcvBound_ = bound;
    return true;
  }

  base::Error Wait(short events, const std::optional<base::Time>& deadline, const char* op) {
    for (;;) {
      if (closed_.load()) return Errno(op, EBADF);
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, PollTimeout(deadline));
      if (rc > 0) return nullptr;  // ready, or an error/hang-up the call itself reports
      if (rc == 0) return Timeout(op);
      if (errno != EINTR) return Errno(op, errno);
    }
  }

  const int fd_;
  std::atomic<bool> closed_{false};
  // Whether the last call was a Read (a connection is read and written by one caller at a time).
  std::atomic<bool> last_was_read_{false};
  DeadlineSlot read_deadline_;
  DeadlineSlot write_deadline_;
  // The receive timeout set on the descriptor; none (the descriptor's own: no bound) at first.
  // Used by the reading caller only.
  std::optional<base::Duration> rcvBound_;
};

// Connects a non-blocking fd, waiting in slices so that cancellation is noticed.
base::Error ConnectFd(const base::Context& ctx, int fd, const sockaddr* sa, socklen_t len) {
  if (::connect(fd, sa, len) == 0) return nullptr;
  if (errno != EINPROGRESS) return Errno("dial", errno);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int wait = 50;
    const std::optional<base::Time> deadline = SocketDeadline(ctx);
    if (deadline) wait = std::min(wait, PollTimeout(deadline));
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno != EINTR) return Errno("dial", errno);
    if (rc > 0) {
      int err = 0;
      socklen_t n = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
      return err == 0 ? nullptr : Errno("dial", err);
    }
    if (deadline && PollTimeout(deadline) == 0) return Timeout("dial");
  }
}

base::Result<std::unique_ptr<NetConn>> DialOne(const base::Context& ctx, int family,
                                               const sockaddr* sa, socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Unexpected(Errno("socket", errno));
  if (base::Error err = ConnectFd(ctx, fd, sa, len)) {
    ::close(fd);
    return base::Unexpected(err);
  }
  // Connected: from here the descriptor blocks (see SocketConn::Read).
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  }
  return NewSocketConn(fd);
}

class NetDialer final : public Dialer {
 public:
  base::Result<std::unique_ptr<NetConn>> DialContext(const base::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view address) override {
    if (network == "unix") {
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      if (address.size() >= sizeof(un.sun_path)) {
        return base::Unexpected(Errno("dial", ENAMETOOLONG));
      }
      std::memcpy(un.sun_path, address.data(), address.size());
      return DialOne(ctx, AF_UNIX, reinterpret_cast<sockaddr*>(&un), sizeof(un));
    }
    auto split = address::SplitHostPort(address);
    if (!split) return base::Unexpected(split.error());
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string& h = split->host;
    const std::string& p = split->port;
    if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0) {
      auto e = std::make_shared<DNSError>();
      e->host = h;
      e->text = gai_strerror(rc);
      return base::Unexpected(base::Error(std::move(e)));
    }
    base::Error last = Errno("dial", ECONNREFUSED);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      auto conn = DialOne(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen);
      if (conn) {
        ::freeaddrinfo(res);
        return conn;
      }
      last = conn.error();
      if (ctx.Done()) break;
    }
    ::freeaddrinfo(res);
    return base::Unexpected(last);
  }
};

}  // namespace

base::Error NetConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  for (std::span<const uint8_t> part : parts) {
    if (part.empty()) continue;
    if (base::Error err = Write(part)) return err;
  }
  return nullptr;
}

std::unique_ptr<NetConn> NewSocketConn(int fd) { return std::make_unique<SocketConn>(fd); }

std::optional<base::Time> SocketDeadline(const base::Context& ctx) {
  const std::optional<base::Duration> left = ctx.TimeLeft();
  if (!left) return std::nullopt;
  return base::Time::Now().Add(*left);
}

std::shared_ptr<Dialer> DefaultDialer() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& dialer = *new std::shared_ptr<Dialer>(std::make_shared<NetDialer>());
  return dialer;
}

}  // namespace quarro::topology
