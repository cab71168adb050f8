/*
 * Collects incoming bytes in a vector whose size is the reservation, while a separate count marks
 * how many are filled. A caller sets a limit with Reset, then alternates Room and Commit, or calls
 * Append, which does both; Take hands the bytes over. Changes to the reservation are reported to
 * the gauge, when there is one, and broken preconditions panic.
 */
#include "testcluster/core/growing_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/panic.h"

namespace testcluster {

void BufferGauge::Add(int64_t bytes) {
  int64_t now = held_.fetch_add(bytes) + bytes;
  int64_t peak = peak_.load();
  // A failed exchange reloads peak, so the loop ends once this or another thread has stored a
  // value at least as high.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

GrowingBuffer::~GrowingBuffer() {
  if (gauge_ != nullptr) gauge_->Add(-static_cast<int64_t>(data_.size()));
}

void GrowingBuffer::Reset(size_t limit) {
  size_ = 0;
  limit_ = limit;
  // A reservation earlier messages filled is kept: those bytes did arrive, and a connection that
  // sends large messages should not grow its buffer (and fault its pages in) again for each.
}

void GrowingBuffer::SetLimit(size_t limit) {
  if (limit < size_) base::Panic("GrowingBuffer::SetLimit: below the bytes held");
  limit_ = limit;
  if (data_.size() > limit) Reserve(limit);
}

void GrowingBuffer::Reserve(size_t capacity) {
  int64_t before = static_cast<int64_t>(data_.size());
  data_.resize(capacity);
  if (capacity < data_.capacity() / 2) data_.shrink_to_fit();
  if (gauge_ != nullptr) gauge_->Add(static_cast<int64_t>(capacity) - before);
}

std::span<uint8_t> GrowingBuffer::Room(size_t max_bytes) {
  if (size_ >= limit_) base::Panic("GrowingBuffer::Room: the buffer is at its limit");
  if (size_ == data_.size()) {
    size_t next = data_.empty() ? kInitialReserve : data_.size() * 2;
    // With a limit of 40000 the reservation goes 16384, 32768, 40000.
    Reserve(std::min(next, limit_));
  }
  // The limit counts here too, because after Reset the kept reservation may be larger than it.
  size_t n = std::min(std::min(data_.size(), limit_) - size_, max_bytes);
  return {data_.data() + size_, n};
}

void GrowingBuffer::Commit(size_t n) {
  if (n > data_.size() - size_) base::Panic("GrowingBuffer::Commit: more than the room given");
  size_ += n;
}

void GrowingBuffer::Append(std::span<const uint8_t> bytes) {
  if (bytes.size() > limit_ - size_) base::Panic("GrowingBuffer::Append: past the limit");
  // Room may offer less than asked when the reservation is partly full, so the copy goes on in
  // pieces.
  while (!bytes.empty()) {
    std::span<uint8_t> room = Room(bytes.size());
    std::memcpy(room.data(), bytes.data(), room.size());
    Commit(room.size());
    bytes = bytes.subspan(room.size());
  }
}

std::vector<uint8_t> GrowingBuffer::Take() {
  // This must come before the resize, while data_.size() is still the amount the gauge counted.
  if (gauge_ != nullptr) gauge_->Add(-static_cast<int64_t>(data_.size()));
  data_.resize(size_);
  std::vector<uint8_t> out = std::move(data_);
  data_ = {};
  size_ = 0;
  return out;
}

}  // namespace testcluster
