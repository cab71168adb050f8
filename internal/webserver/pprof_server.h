// PprofServer: the optional profiling pages on 127.0.0.1:`pprofPort`, run by the program entry
// only when that port is not 0. It serves what a C++ process can tell about itself: CPU samples
// ("profile", a SIGPROF sampler), the allocator's state ("heap", malloc_info), the running threads
// ("goroutine", "threadcreate") and symbol lookup; the profiles the process keeps no record of
// answer 501, and "cmdline" is refused (the command line holds connection strings).
//
// RunPprofServer is called once, from one thread; requests are served on the HTTP server's worker
// threads, and one CPU profile runs at a time.

#pragma once

#include <atomic>
#include <memory>

#include "base/duration.h"
#include "internal/tandry/tdcontext/context.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace tandry::webserver {

class PprofServer {
 public:
  // Port 0 picks a free port (tests).
  explicit PprofServer(int pprof_port);
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Serves until ctx ends, then shuts down within 20 seconds. Failures are logged, never returned.
  void RunPprofServer(const tdcontext::C& ctx);
  // The port listened on, once listening; 0 before.
  int BoundPortForTest() const { return bound_port_.load(); }

 private:
  const int pprof_port_;
  std::unique_ptr<httplib::Server> srv_;
  std::atomic<int> bound_port_{0};
};

}  // namespace tandry::webserver
