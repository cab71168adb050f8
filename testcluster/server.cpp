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

#include "testcluster/auth/auth_server.h"
#include "testcluster/connection.h"
#include "testcluster/core/server_log.h"
#include "testcluster/wire/tls_transport.h"
#include "testcluster/wire/transport.h"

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

// The context with what a server of its own needs filled in.
base::Result<ServerContext> Complete(ServerContext context, const ServerOptions& options) {
  if (context.data == nullptr) {
    context.data = std::make_shared<ClusterData>(nullptr, options.history);
  }
  if (context.data->auth == nullptr) {
    base::Result<std::unique_ptr<auth::AuthServer>> a =
        auth::AuthServer::Create(options.auth_options);
    if (!a) return base::Unexpected(a.error());
    context.data->auth = std::move(*a);
  }
  if (context.topology == nullptr) {
    context.topology =
        options.repl_set.empty()
            ? std::make_shared<Topology>(DeploymentKind::kStandalone, "")
            : std::make_shared<Topology>(DeploymentKind::kReplicaSet, options.repl_set);
  }
  return context;
}

}  // namespace

Server::Server(ServerOptions options, ServerContext context)
    : state_(std::move(options), std::move(context)) {}

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, ServerContext context) {
  // A replica set of its own: this server is its one member, elected as it starts.
  bool own_set = context.topology == nullptr && !options.repl_set.empty();
  base::Result<ServerContext> complete = Complete(std::move(context), options);
  if (!complete) return base::Unexpected(complete.error());
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(*complete)));
  if (base::Error err = server->Listen()) return base::Unexpected(err);
  if (own_set) {
    MemberConfig self;
    self.host = server->address();
    server->state_.topology->AddMember(std::move(self), MemberState::kSecondary);
    server->state_.topology->ElectInitialPrimary();
  }
  server->acceptor_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

base::Error Server::Listen() {
  const ServerOptions& o = state_.options;
  if (!o.tcp && o.unix_socket.empty()) {
    return base::New("a server needs a TCP port or a Unix socket to listen on");
  }
  if (!o.tls.certificate_key_file.empty()) {
    base::Result<std::shared_ptr<TlsServerContext>> tls = TlsServerContext::Create(o.tls);
    if (!tls) return tls.error();
    tls_ = std::move(*tls);
  }
  if (o.tcp) {
    base::Result<TcpListener> tcp = ListenTcp(o.bind, o.port);
    if (!tcp) return tcp.error();
    tcp_fd_ = tcp->fd;
    port_ = tcp->port;
  }
  if (!o.unix_socket.empty()) {
    base::Result<UnixListener> l = UnixListener::Listen(o.unix_socket);
    if (!l) return l.error();
    unix_ = std::move(*l);
  }
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0 || pipe2(reap_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return ErrnoError("pipe");
  }
  if (!o.tcp) {
    state_.me = o.unix_socket;
    return nullptr;
  }
  // Clients name the server by the address they can dial; a wildcard bind is reached on loopback.
  std::string host = o.bind == "0.0.0.0" || o.bind == "::" ? "127.0.0.1" : o.bind;
  state_.me = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port_)
                                                  : fmt::format("{}:{}", host, port_);
  return nullptr;
}

void Server::AcceptLoop() {
  // Out of descriptors (or of kernel memory) the listeners stay readable while accept fails, so
  // the loop gives its two spare descriptors back to the process (room for the connections it
  // serves to work in), stops polling the listeners for a moment and goes on reaping; an ended
  // connection wakes it to try again at once, since it has just given a descriptor back. It
  // accepts again only once it holds its spares again.
  constexpr int kPauseMillis = 100;
  int64_t failed_accepts = 0;
  bool paused = pipe2(spare_, O_CLOEXEC) != 0;
  auto resume = [&] {
    paused = spare_[0] < 0 && pipe2(spare_, O_CLOEXEC) != 0;
    if (paused) spare_[0] = spare_[1] = -1;
  };
  while (true) {
    pollfd fds[4] = {{wake_pipe_[0], POLLIN, 0},
                     {reap_pipe_[0], POLLIN, 0},
                     {paused ? -1 : tcp_fd_, POLLIN, 0},
                     {paused ? -1 : unix_.fd(), POLLIN, 0}};
    int rc = poll(fds, 4, paused ? kPauseMillis : -1);  // a negative descriptor is skipped
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      char drained[64];
      while (read(reap_pipe_[0], drained, sizeof(drained)) > 0) {
      }
      ReapFinished();
      resume();
    }
    if (rc == 0) resume();
    for (int i = 2; i < 4; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof(peer);
      int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          ++failed_accepts;
          state_.log->Warning(
              0, "", "Error accepting new connection",
              {{"error", std::string_view(std::strerror(err))}, {"failedAccepts", failed_accepts}});
          for (int& spare : spare_) {
            if (spare >= 0) close(spare);
            spare = -1;
          }
          paused = true;
          break;
        }
        continue;  // the peer gave up before it was accepted, or a signal came
      }
      bool tcp = fds[i].fd == tcp_fd_;
      if (tcp) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      ReapFinished();  // ended ones count against max_conns no longer
      if (!Admit(fd, tcp && tls_ != nullptr, PeerName(peer))) return;
    }
  }
}

bool Server::Admit(int fd, bool tls, std::string remote) {
  base::MutexLock lock(mu_);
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
  conn.tls = tls;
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
  ConnectionInfo info{conn->remote, ""};
  if (conn->tls) {
    base::Result<TlsServerContext::Accepted> session = tls_->Accept(conn->fd);
    if (session) {
      info.peer_certificate_subject = std::move(session->peer_subject);
      ServeConnection(state_, *session->transport, info, next_reply_id_);
    } else {
      state_.log->Warning(
          0, conn->remote, "Error receiving request from client. Ending connection from remote",
          {{"error", fmt::format("SSLHandshakeFailed: {}", session.error().Message())}});
    }
  } else {
    SocketTransport transport(conn->fd);
    ServeConnection(state_, transport, info, next_reply_id_);
  }
  // The descriptor stays open until the thread is joined, so Stop never shuts down a number
  // that was reused by another socket.
  shutdown(conn->fd, SHUT_RDWR);
  conn->done.store(true);
  // The accept loop joins this thread and closes the descriptor now, not at the next accept.
  char b = 1;
  ssize_t ignored = write(reap_pipe_[1], &b, 1);  // a full pipe has woken the loop already
  (void)ignored;
}

void Server::ReapFinished() {
  std::list<Connection> finished;
  {
    base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
    all.splice(all.end(), connections_);
  }
  for (Connection& c : all) shutdown(c.fd, SHUT_RDWR);
  for (Connection& c : all) {
    c.thread.join();
    close(c.fd);
  }
  if (tcp_fd_ >= 0) close(tcp_fd_);
  tcp_fd_ = -1;
  unix_.Close();
  for (int* pipe_fds : {wake_pipe_, reap_pipe_, spare_}) {
    for (int i = 0; i < 2; ++i) {
      if (pipe_fds[i] >= 0) close(pipe_fds[i]);
      pipe_fds[i] = -1;
    }
  }
}

Server::~Server() { Stop(); }

}  // namespace testcluster
