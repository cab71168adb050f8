// The test cluster's network side: a listener on a loopback (or given) address and one thread
// per client connection that reads wire messages, runs their commands and writes the replies.
// Connections are refused, with a log line, beyond `max_conns` or when no thread can be had;
// the server goes on serving the others.
//
//   auto server = testcluster::Server::Start({.repl_set = "rs0"});   // port 0: any free port
//   connect to (*server)->address() ... ; (*server)->Stop();
//
// Thread-safety: Start, Stop and the accessors may be called from any thread; Stop (also run by
// the destructor) closes the listener, wakes blocked connections, and joins every thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "testcluster/commands.h"
#include "testcluster/options.h"

namespace testcluster {

class Server {
 public:
  // Binds options.bind:options.port (port 0 picks a free one) and starts accepting.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(ServerOptions options);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  uint16_t port() const { return port_; }
  // "host:port", the name hello reports in hosts, primary and me.
  const std::string& address() const { return state_.me; }

  // Idempotent. After it returns no thread of the server runs and every socket is closed.
  void Stop();

  // The server's shared state (store, fail points, cursors), for tests that inspect or seed it.
  ClusterState& StateForTest() { return state_; }
  // Bytes held by the buffers of incoming messages, now and at most.
  const BufferGauge& IncomingBytesForTest() const { return state_.incoming; }

 private:
  struct Connection {
    int fd = -1;
    std::string remote;  // the peer, as log lines name it
    std::thread thread;
    std::atomic<bool> done{false};
  };

  explicit Server(ServerOptions options);
  base::Error Listen();
  void AcceptLoop();
  // Serves fd on a thread of its own, or refuses it (over max_conns, or when no thread starts)
  // with a log line. False once the server is stopping (fd is closed then).
  bool Admit(int fd, std::string remote);
  void Serve(Connection* conn);
  void ReapFinished();  // joins connection threads that have ended

  ClusterState state_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written by Stop to end the accept loop's poll
  std::atomic<int32_t> next_reply_id_{1};
  std::thread acceptor_;

  std::mutex mu_;
  bool stopped_ = false;                 // guarded by mu_
  std::list<Connection> connections_;    // guarded by mu_
};

}  // namespace testcluster
