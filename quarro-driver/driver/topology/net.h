// The byte streams connections run over, and the dialer that opens them: TCP and Unix domain
// sockets as blocking POSIX sockets whose reads and writes wait in poll() up to a deadline (a
// read without one waits in the read itself).
// Close shuts the socket down (waking a blocked call on another thread) and the descriptor is
// released when the stream is destroyed, so a blocked call never meets a reused descriptor.
//
// Thread-safety: one reader and one writer at a time; Close may be called from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/driver/errors.h"

namespace quarro::topology {

// A socket failure: the operation, and the errno text or "i/o timeout".
class NetError final : public base::ErrorImpl, public driver::SocketError {
 public:
  std::string op;
  std::string text;
  bool timeout = false;
  std::string Message() const override { return op + ": " + text; }
  std::string_view TypeName() const override { return "quarro::topology::NetError"; }
  bool Timeout() const override { return timeout; }
};

// A host name that did not resolve.
class DNSError final : public base::ErrorImpl {
 public:
  std::string host;
  std::string text;
  std::string Message() const override { return "lookup " + host + ": " + text; }
  std::string_view TypeName() const override { return "quarro::topology::DNSError"; }
};

// The peer closed the stream.
inline const base::Error& ErrEOF = base::Sentinel(base::New("EOF"));

class NetConn {
 public:
  virtual ~NetConn() = default;
  // Reads at least one byte into buf (at most buf.size()); ErrEOF at the end of the stream.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf, or fails.
  [[nodiscard]] virtual base::Error Write(std::span<const uint8_t> buf) = 0;
  // Whether WriteParts hands the parts to the kernel together (a socket's gathered write), so
  // that a message in many parts costs no more system calls than the same message assembled.
  virtual bool GathersWrites() const { return false; }
  // Writes all of the parts, in order, as one run of bytes, or fails. The default writes them
  // one after the other.
  [[nodiscard]] virtual base::Error WriteParts(std::span<const std::span<const uint8_t>> parts);
  [[nodiscard]] virtual base::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  // Null clears the deadline.
  [[nodiscard]] virtual base::Error SetReadDeadline(std::optional<base::Time> deadline) = 0;
  [[nodiscard]] virtual base::Error SetWriteDeadline(std::optional<base::Time> deadline) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp" or "unix"; the dial is bounded by ctx alone.
  [[nodiscard]] virtual base::Result<std::unique_ptr<NetConn>> DialContext(
      const base::Context& ctx, std::string_view network, std::string_view address) = 0;
};

// ctx's deadline as a reading of the real wall clock, which sockets wait on: the time left on the
// context's own clock (a ManualClock in tests) counted from now. Nullopt when ctx has none.
std::optional<base::Time> SocketDeadline(const base::Context& ctx);

// The platform's dialer: getaddrinfo, then a non-blocking connect waited for in poll().
std::shared_ptr<Dialer> DefaultDialer();

// A stream over a connected socket, which it owns.
std::unique_ptr<NetConn> NewSocketConn(int fd);

}  // namespace quarro::topology
