// ByteView: the shared core of the raw views (Document, Array, Element): a span over encoded bytes
// the caller owns, with the accessors every view offers. Only reads; any number of threads may use
// the same view at once. The view lives no longer than the bytes it covers.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarro::bsoncore {

class ByteView {
 public:
  ByteView() = default;
  explicit ByteView(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 protected:
  std::span<const uint8_t> bytes_;
};

}  // namespace quarro::bsoncore
