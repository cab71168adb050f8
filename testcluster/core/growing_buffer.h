// A byte buffer for input whose length comes from the peer: it reserves memory only for bytes
// that arrived (or were inflated), doubling as it fills, never past the size it was told to
// expect. An optional gauge counts the bytes such buffers hold, so tests can check that memory
// follows what a client sent rather than what it claimed.
//
// Thread-safety: a GrowingBuffer belongs to one thread; a BufferGauge may be shared by any number
// of buffers on any threads.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testcluster {

// Bytes currently reserved by the buffers that report to it, and the most ever reserved at once.
class BufferGauge {
 public:
  void Add(int64_t bytes);
  int64_t held() const { return held_.load(); }
  int64_t peak() const { return peak_.load(); }

 private:
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> peak_{0};
};

class GrowingBuffer {
 public:
  // The first reservation: small messages (most commands) never grow.
  static constexpr size_t kInitialReserve = 16 * 1024;

  // `gauge` (may be null) must outlive the buffer.
  explicit GrowingBuffer(BufferGauge* gauge = nullptr) : gauge_(gauge) {}
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;
  ~GrowingBuffer();

  // Empties the buffer and sets the size it may reach; keeps what is reserved (the bytes of
  // earlier messages), even past that size.
  void Reset(size_t limit);
  // Changes the size the buffer may reach, keeping its bytes. REQUIRES: limit >= size().
  void SetLimit(size_t limit);

  // Room for at least one more byte (up to `max_bytes`), doubling the reservation when it is
  // full, never past the limit. Write into it, then Commit what was written.
  // REQUIRES: size() < limit().
  std::span<uint8_t> Room(size_t max_bytes = SIZE_MAX);
  void Commit(size_t n);
  // Appends bytes, growing as needed. REQUIRES: size() + bytes.size() <= limit().
  void Append(std::span<const uint8_t> bytes);

  size_t size() const { return size_; }
  size_t limit() const { return limit_; }
  bool full() const { return size_ == limit_; }
  std::span<const uint8_t> bytes() const { return {data_.data(), size_}; }
  std::span<uint8_t> mutable_bytes() { return {data_.data(), size_}; }
  // Moves the bytes out; the buffer is empty (and holds nothing) afterwards.
  std::vector<uint8_t> Take();

 private:
  void Reserve(size_t capacity);

  BufferGauge* gauge_;
  std::vector<uint8_t> data_;  // data_.size() is the reservation; bytes past size_ are unused
  size_t size_ = 0;
  size_t limit_ = 0;
};

}  // namespace testcluster
