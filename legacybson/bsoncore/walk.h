// The element walk shared by every Document and Array operation. Not part of this library's
// interface.

#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "legacybson/bsoncore/document.h"

namespace legacybson::bsoncore::internal {

// Reads the declared length, then splits elements off the bytes after the length prefix while more
// than one byte of the declared length remains. Reads stop at the declared end (or the end of the
// input when that comes first), so a document never borrows the bytes after it.
class Walk {
 public:
  explicit Walk(std::span<const uint8_t> input) : input_(input) {}

  // InsufficientBytesError (Source the input, Remaining the bytes after the prefix, or the whole
  // input when shorter than four bytes) for a short or negative prefix.
  [[nodiscard]] base::Error Start();
  int64_t declared_length() const { return length_; }
  int64_t remaining() const { return remaining_; }
  bool More() const { return remaining_ > 1; }
  // InsufficientBytesError (Source the input, Remaining from the failing element on).
  [[nodiscard]] base::Result<Element> Next();
  // Offset in the input of the byte after the last element read.
  size_t offset() const { return static_cast<size_t>(rest_.data() - input_.data()); }
  std::span<const uint8_t> rest() const { return rest_; }

 private:
  std::span<const uint8_t> input_;
  std::span<const uint8_t> rest_;
  int64_t length_ = 0;
  int64_t remaining_ = 0;
};

}  // namespace legacybson::bsoncore::internal
