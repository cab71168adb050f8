#include "testcluster/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "testcluster/connection.h"
#include "testcluster/server_log.h"
#include "testcluster/transport.h"

namespace testcluster {
namespace {

base::Error ErrnoError(std::string_view what) {
  return base::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// "127.0.0.1:51234" or "[::1]:51234", as log lines name a peer.
std::string PeerName(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "anonymous unix socket";
}

}  // namespace

Server::Server(ServerOptions options) : state_(std::move(options)) {}

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  std::unique_ptr<Server> server(new Server(std::move(options)));
  if (base::Error err = server->Listen()) return base::Unexpected(err);
  server->acceptor_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

base::Error Server::Listen() {
  const ServerOptions& o = state_.options;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(o.port);
  if (int rc = getaddrinfo(o.bind.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::New(fmt::format("resolving bind address {}: {}", o.bind, gai_strerror(rc)));
  }
  base::Error err = base::New(fmt::format("no usable address for {}", o.bind));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = ErrnoError("socket");
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      err = ErrnoError(fmt::format("listening on {}:{}", o.bind, o.port));
      close(fd);
      continue;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET6
                      ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    listen_fd_ = fd;
    err = nullptr;
    break;
  }
  freeaddrinfo(found);
  if (err) return err;
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) return ErrnoError("pipe");
  // Clients name the server by the address they can dial; a wildcard bind is reached on loopback.
  std::string host = o.bind == "0.0.0.0" || o.bind == "::" ? "127.0.0.1" : o.bind;
  state_.me = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port_)
                                                  : fmt::format("{}:{}", host, port_);
  return nullptr;
}

void Server::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ReapFinished();
    if (!Admit(fd, PeerName(peer))) return;
  }
}

bool Server::Admit(int fd, std::string remote) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) {
    close(fd);
    return false;
  }
  if (static_cast<int64_t>(connections_.size()) >= state_.options.max_conns) {
    close(fd);
    state_.log->Warning(0, remote, "Connection refused because there are too many open connections",
                        {{"connectionCount", static_cast<int64_t>(connections_.size())}});
    return true;
  }
  Connection& conn = connections_.emplace_back();
  conn.fd = fd;
  conn.remote = std::move(remote);
  try {
    std::function<void()> body = [this, c = &conn] { Serve(c); };
    conn.thread = state_.options.start_thread_for_test
                      ? state_.options.start_thread_for_test(std::move(body))
                      : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // Without a thread the connection cannot be served; refuse it and keep serving the others.
    state_.log->Warning(0, conn.remote, "Failed to create service entry worker thread",
                        {{"error", e.what()}});
    close(fd);
    connections_.pop_back();
  }
  return true;
}

void Server::Serve(Connection* conn) {
  SocketTransport transport(conn->fd);
  ServeConnection(state_, transport, conn->remote, next_reply_id_);
  // The descriptor stays open until the thread is joined, so Stop never shuts down a number
  // that was reused by another socket.
  shutdown(conn->fd, SHUT_RDWR);
  conn->done.store(true);
}

void Server::ReapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& c : finished) {
    c.thread.join();
    close(c.fd);
  }
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  state_.Shutdown();
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    ssize_t ignored = write(wake_pipe_[1], &b, 1);
    (void)ignored;
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.splice(all.end(), connections_);
  }
  for (Connection& c : all) shutdown(c.fd, SHUT_RDWR);
  for (Connection& c : all) {
    c.thread.join();
    close(c.fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
}

Server::~Server() { Stop(); }

}  // namespace testcluster
