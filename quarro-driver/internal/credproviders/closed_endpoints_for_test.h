// Test support: points every credential provider at a loopback port that refuses connections,
// so that no test binary ever dials the real link-local or outside addresses. The port is held
// by a socket that is bound but never listens, for the life of the process.
//
//   static const bool kClosed = (credproviders::UseClosedLoopbackEndpointsForTest(), true);

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "quarro-driver/internal/credproviders/endpoints.h"

namespace quarro::credproviders {

// The refusing port (127.0.0.1), the same for every call.
inline int ClosedLoopbackPortForTest() {
  static const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return static_cast<int>(ntohs(addr.sin_port));  // fd stays open: the port stays ours
  }();
  return port;
}

inline Endpoints ClosedLoopbackEndpointsForTest() {
  std::string at = "127.0.0.1:" + std::to_string(ClosedLoopbackPortForTest());
  return Endpoints{.STS = "https://" + at, .ECS = "http://" + at, .EC2 = "http://" + at};
}

inline void UseClosedLoopbackEndpointsForTest() {
  SetEndpointsForTest(ClosedLoopbackEndpointsForTest());
}

}  // namespace quarro::credproviders
