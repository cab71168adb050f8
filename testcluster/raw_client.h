// A bare wire-protocol client for tests of the test cluster (and of code that sits in front of
// it): connects over TCP, TLS or a Unix socket, writes whole messages and reads whole replies
// with a deadline. It knows framing only; callers build and parse messages with wire.h. One
// thread per client.

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"
#include "testcluster/wire/tls_transport.h"
#include "testcluster/wire/transport.h"

namespace testcluster {

// Returned by Read when the peer closed the connection.
inline const base::Error ErrConnectionClosed = base::New("connection closed by the server");
// Returned by Read when no whole message arrived in time.
inline const base::Error ErrReadTimeout = base::New("timed out reading a reply");

class RawClient {
 public:
  // Connects to 127.0.0.1:port.
  [[nodiscard]] static base::Result<RawClient> Connect(uint16_t port);
  // Connects to the Unix socket at path.
  [[nodiscard]] static base::Result<RawClient> ConnectUnix(const std::string& path);
  // Connects to 127.0.0.1:port and runs the TLS handshake.
  [[nodiscard]] static base::Result<RawClient> ConnectTls(uint16_t port,
                                                          const TlsClientOptions& options);

  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&&) = delete;
  RawClient(const RawClient&) = delete;
  ~RawClient();

  // The OCSP response the server stapled in the TLS handshake, if it was asked for one.
  const std::vector<uint8_t>& stapled_ocsp() const { return stapled_ocsp_; }

  [[nodiscard]] base::Error Write(std::span<const uint8_t> message);
  // One whole message (header included).
  [[nodiscard]] base::Result<std::vector<uint8_t>> Read(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same into buf, which only grows: a buffer kept between reads is not cleared or
  // reallocated again (benchmarks read large replies so). The span views buf.
  [[nodiscard]] base::Result<std::span<const uint8_t>> ReadInto(
      std::vector<uint8_t>& buf, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends an OP_MSG whose body is `command` (with "$db" appended) and returns the reply body,
  // waiting at most timeout for it.
  [[nodiscard]] base::Result<Document> Command(
      std::string_view db, Document command,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same, returning the reply body's bytes as they arrived (after decompression), for
  // readers that compare documents byte for byte.
  [[nodiscard]] base::Result<std::vector<uint8_t>> CommandBytes(
      std::string_view db, Document command,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  RawClient(int fd, std::unique_ptr<Transport> transport);
  int fd_;
  std::unique_ptr<Transport> transport_;
  std::vector<uint8_t> stapled_ocsp_;
  int32_t next_id_ = 1;
};

}  // namespace testcluster
