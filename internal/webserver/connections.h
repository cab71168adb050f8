// The profiling server's side of a graceful shutdown. The HTTP library stops accepting on stop()
// and waits for its connections, but a kept-alive idle one only notices after its idle limit (up to
// 60 s). Ending the read side of an idle accepted socket makes it see the end of its input at
// once. A connection whose answer is still being produced is left alone (the library takes a
// socket whose input has ended for a dead one and would cut the answer short) and is ended the
// same way once its answer is written. Not part of this library's interface.

#pragma once

#include <atomic>
#include <set>
#include <string>

#include "base/thread_annotations.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace tandry::webserver {

// Stops srv's accept loop. stop() does nothing until the loop has started, so a stop that comes
// right after the start first waits for it (or for the serving call to have returned, as
// `returned` says); otherwise the loop would start afterwards and never end.
void StopServer(httplib::Server& srv, const std::atomic<bool>& returned);

// Every method may be called from any thread.
class ConnectionTracker {
 public:
  // A handler starts on req's connection.
  void Begin(const httplib::Request& req);
  // The answer on req's connection has been written (the library's logger callback).
  void End(const httplib::Request& req);
  // Ends reading on every idle connection accepted on port now, and on each busy one as soon as
  // its answer is written.
  void Shutdown(int port);

 private:
  base::Mutex mu_;
  std::set<std::string> busy_ GUARDED_BY(mu_);  // peers "address:port"
  int closing_port_ GUARDED_BY(mu_) = 0;
};

}  // namespace tandry::webserver
