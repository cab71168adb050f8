// One test server process: listeners on a loopback (or given) TCP address and/or a Unix socket,
// TLS on TCP when configured, and one thread per client connection that reads wire messages,
// runs their commands and writes the replies. Connections are refused, with a log line, beyond
// `max_conns` or when no thread can be had; the server goes on serving the others. A connection
// that ends is joined and its descriptor closed at once. Out of descriptors, the accept loop logs
// the failure with a count, pauses accepting while it keeps serving and reaping, and accepts
// again as soon as a descriptor is given back. Alone it is a
// standalone or a one-member replica set; a Cluster runs several as members and routers over
// one store.
//
//   auto server = testcluster::Server::Start({.repl_set = "rs0"});   // port 0: any free port
//   connect to (*server)->address() ... ; (*server)->Stop();
//
// Thread-safety: Start, Stop and the accessors may be called from any thread; Stop (also run by
// the destructor) closes the listeners, wakes blocked connections, and joins every thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/commands/commands.h"
#include "testcluster/commands/options.h"
#include "testcluster/wire/listener.h"

namespace testcluster {

class TlsServerContext;

class Server {
 public:
  // Binds options.bind:options.port (port 0 picks a free one) and the Unix socket, if any, and
  // starts accepting. Missing parts of `context` are made for a server of its own.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(ServerOptions options,
                                                                   ServerContext context = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  uint16_t port() const { return port_; }  // 0 without TCP
  // "host:port" (or the socket path without TCP), the name hello reports in hosts and me.
  const std::string& address() const { return state_.me; }
  const std::string& unix_socket() const { return unix_.path(); }

  // Idempotent. After it returns no thread of the server runs and every socket is closed.
  void Stop();

  // The server's state (store, fail points, cursors, topology), for tests that inspect or seed
  // it.
  ServerState& StateForTest() { return state_; }
  // Bytes held by the buffers of incoming messages, now and at most.
  const BufferGauge& IncomingBytesForTest() const { return state_.incoming; }

 private:
  struct Connection {
    int fd = -1;
    bool tls = false;    // the TCP listener's connections speak TLS when it is configured
    std::string remote;  // the peer, as log lines name it
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Server(ServerOptions options, ServerContext context);
  base::Error Listen();
  void AcceptLoop();
  // Serves fd on a thread of its own, or refuses it (over max_conns, or when no thread starts)
  // with a log line. False once the server is stopping (fd is closed then).
  bool Admit(int fd, bool tls, std::string remote);
  void Serve(Connection* conn);
  void ReapFinished();  // joins connection threads that have ended

  ServerState state_;
  std::shared_ptr<TlsServerContext> tls_;  // null without TLS
  uint16_t port_ = 0;
  int tcp_fd_ = -1;
  UnixListener unix_;
  int wake_pipe_[2] = {-1, -1};  // written by Stop to end the accept loop's poll
  int reap_pipe_[2] = {-1, -1};  // written by a connection's thread as it ends
  int spare_[2] = {-1, -1};      // held by the accept loop, given back when descriptors run out
  std::atomic<int32_t> next_reply_id_{1};
  std::thread acceptor_;

  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<Connection> connections_ GUARDED_BY(mu_);
};

}  // namespace testcluster
