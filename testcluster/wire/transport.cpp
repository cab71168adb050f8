#include "testcluster/wire/transport.h"

#include <sys/socket.h>

#include <cerrno>

namespace testcluster {

size_t SocketTransport::Read(std::span<uint8_t> out) {
  while (true) {
    ssize_t r = recv(fd_, out.data(), out.size(), 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && errno == EINTR) continue;
    return 0;
  }
}

bool SocketTransport::WriteAll(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t w = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w > 0) {
      bytes = bytes.subspan(static_cast<size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool ReadFull(Transport& t, std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = t.Read(out);
    if (n == 0) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace testcluster
