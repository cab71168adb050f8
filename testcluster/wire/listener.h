// The listening sockets of a test server: TCP on an address and port, and a Unix socket file.
// The socket file is made owner-only before it appears under its name, never takes the place of
// a file that is not a socket (or of a socket another server still answers on), and is removed
// on close only while it is still the one this listener made. Not thread-safe; the owning
// server opens and closes its listeners from one thread.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace testcluster {

struct TcpListener {
  int fd = -1;
  uint16_t port = 0;  // the bound port (the one picked when 0 was asked for)
};

// Binds bind:port (port 0 picks a free one) and listens. Errors name the address.
[[nodiscard]] base::Result<TcpListener> ListenTcp(const std::string& bind, uint16_t port);

class UnixListener {
 public:
  // Creates the socket file at `path` with mode 0700 and listens on it. A stale socket left by a
  // server that is gone is replaced; anything else at the path is an error.
  [[nodiscard]] static base::Result<UnixListener> Listen(const std::string& path);

  UnixListener() = default;
  UnixListener(UnixListener&& other) noexcept { *this = std::move(other); }
  UnixListener& operator=(UnixListener&& other) noexcept;
  UnixListener(const UnixListener&) = delete;
  ~UnixListener() { Close(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the socket and removes the file if it is still this listener's. Idempotent.
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;  // identity of the file made, so Close never removes another one
  ino_t ino_ = 0;
};

}  // namespace testcluster
