// The byte stream under one client connection of the test cluster: a plain socket (TCP or Unix)
// or a TLS session over one. The connection's thread is its only user; the server wakes a
// blocked read or write from another thread by shutting the socket down.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testcluster {

// How many bytes Transport::WriteAllGathered hands to WriteAll at a time.
inline constexpr size_t kGatherChunkBytes = 256 * 1024;

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at most out.size() bytes (REQUIRES: out is not empty); 0 at the end of the stream or
  // on any failure.
  virtual size_t Read(std::span<uint8_t> out) = 0;
  // Writes all of bytes; false on any failure.
  virtual bool WriteAll(std::span<const uint8_t> bytes) = 0;
  // Writes the pieces one after the other as one stream of bytes; false on any failure. This
  // one copies them into chunks of kGatherChunkBytes for WriteAll.
  virtual bool WriteAllGathered(std::span<const std::span<const uint8_t>> pieces);
  // Bytes already received and decoded that Read returns without touching the socket (a TLS
  // record read in full); a caller that polls the socket first must not wait while this is > 0.
  virtual size_t Buffered() const { return 0; }

 private:
  std::vector<uint8_t> gather_chunk_;  // WriteAllGathered's, kept between messages
};

// A connected socket. Does not own fd: the server closes it once the connection's thread ended.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}

  size_t Read(std::span<uint8_t> out) override;
  bool WriteAll(std::span<const uint8_t> bytes) override;
  // The pieces straight from where they lie, as many in one system call as it takes.
  bool WriteAllGathered(std::span<const std::span<const uint8_t>> pieces) override;

 private:
  int fd_;
};

// Reads exactly out.size() bytes; false when the stream ended first.
bool ReadFull(Transport& t, std::span<uint8_t> out);

}  // namespace testcluster
