// A connected pair of loopback TCP sockets, for the benches that time sends over the kernel's
// loopback path against a reader thread of their own.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tandry_bench {

struct LoopbackPair {
  int client = -1;               // the connecting end
  int server = -1;               // the accepted end
  const char* failed = nullptr;  // the call that failed, when one did (both ends -1 then)
};

// Listens on 127.0.0.1 port 0, connects to it and accepts the connection; the listener is closed.
inline LoopbackPair ConnectLoopbackPair() {
  LoopbackPair out;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) close(listener);
    out.failed = "listen";
    return out;
  }
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (client >= 0) close(client);
    close(listener);
    out.failed = "connect";
    return out;
  }
  const int server = accept(listener, nullptr, nullptr);
  close(listener);
  if (server < 0) {
    close(client);
    out.failed = "accept";
    return out;
  }
  out.client = client;
  out.server = server;
  return out;
}

}  // namespace tandry_bench
