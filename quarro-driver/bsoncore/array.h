// Array: a view of one encoded BSON array (the document layout with keys "0", "1", ... in order),
// with its structural check and positional access. Only reads; any number of threads may use the
// same Array at once. The caller owns the bytes; every Value obtained is a view into them.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bsoncore/byte_view.h"
#include "quarro-driver/bsoncore/text.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::bsoncore {

class Array : public ByteView {
 public:
  using ByteView::ByteView;

  // Document::Validate with the word "array" in the length error, plus the key check: the key of
  // the element at position p must be the decimal text of p, else the error
  // "array key \"<key>\" is out of order or invalid".
  [[nodiscard]] base::Error Validate() const;

  // The value at zero-based position i; ErrOutOfBounds past the end.
  [[nodiscard]] base::Result<Value> IndexErr(std::size_t i) const;
  // REQUIRES: i is a valid position; otherwise the IndexErr error ends the process (base::Panic).
  Value Index(std::size_t i) const;

  // Every value in order, each checked with Value::Validate.
  [[nodiscard]] base::Result<std::vector<Value>> Values() const;
  // Values' walk without the list: each value's bytes appended to out, or the count alone. Fails
  // as Values does; out then holds the values before the fault.
  [[nodiscard]] base::Error AppendValueBytes(std::vector<std::span<const uint8_t>>& out) const;
  [[nodiscard]] base::Result<std::size_t> Count() const;

  // Canonical text of the values, [v0,v1,...], cut at n bytes (see text.h).
  TruncatedText StringN(int64_t n) const;
  std::string String() const;
  // Array(<declared length>)[<Value::DebugString of each value>,...]; "<malformed>" for fewer than
  // 5 bytes, "<malformed (<bytes left>)>" in place of an unreadable element.
  std::string DebugString() const;
};

// Seen by the codecs as a named byte list.
TANDRY_DESCRIBED(Array);

}  // namespace quarro::bsoncore
