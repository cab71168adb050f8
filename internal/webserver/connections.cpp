/*
 * Lets a stopping server finish without waiting on idle kept-alive connections, by ending the read
 * side of their sockets. Begin and End keep the set of peers with a request in progress; Shutdown
 * notes the port and cuts off everyone outside that set, and from then on End cuts off its own
 * peer. Peers are matched as "address:port" text.
 */
#include "internal/webserver/connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tandry::webserver {
namespace {

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  // Matches no port searched for, since callers pass only positive ones.
  return -1;
}

std::string PeerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host, sizeof(host));
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, host,
              sizeof(host));
  }
  return std::string(host) + ":" + std::to_string(PortOf(addr));
}

std::string PeerOf(const httplib::Request& req) {
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

// The library keeps no list of its connections that we could reach, so they are found as the
// process's sockets bound to the port that have a peer (the listener has none).
void EndReading(int port, const std::function<bool(const std::string& peer)>& chosen) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing itself.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    const int s = static_cast<int>(fd);
    struct stat st {};
    if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0 || PortOf(local) != port) {
      continue;
    }
    sockaddr_storage peer{};
    len = sizeof(peer);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Only reading ends: an answer can still be written, and the descriptor stays open for its
    // owner to close.
    if (chosen(PeerText(peer))) shutdown(s, SHUT_RD);
  }
  closedir(dir);
}

}  // namespace

void StopServer(httplib::Server& srv, const std::atomic<bool>& returned) {
  // A stop before the server runs would have no effect, so wait for it; the flag ends the wait if
  // it never runs.
  while (!srv.is_running() && !returned.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  srv.stop();
}

void ConnectionTracker::Begin(const httplib::Request& req) {
  base::MutexLock lock(mu_);
  busy_.insert(PeerOf(req));
}

void ConnectionTracker::End(const httplib::Request& req) {
  const std::string peer = PeerOf(req);
  int port = 0;
  {
    // Erasing and reading the port under one lock leaves no gap: either Shutdown no longer finds
    // this peer busy, or the port is already seen here.
    base::MutexLock lock(mu_);
    busy_.erase(peer);
    port = closing_port_;
  }
  if (port > 0) EndReading(port, [&](const std::string& p) { return p == peer; });
}

void ConnectionTracker::Shutdown(int port) {
  if (port <= 0) return;
  std::set<std::string> busy;
  {
    base::MutexLock lock(mu_);
    closing_port_ = port;
    busy = busy_;
  }
  EndReading(port, [&](const std::string& p) { return busy.count(p) == 0; });
}

}  // namespace tandry::webserver
