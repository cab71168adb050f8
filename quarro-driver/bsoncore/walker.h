// The element walk shared by every document and array operation of this layer. Not part of this
// layer's interface: use Document, Array and Iterator. A Walker is used by one thread at a time and
// views bytes that must outlive it.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore {
class Document;
}  // namespace quarro::bsoncore

namespace quarro::bsoncore::internal {

// Reads the declared length, then splits elements off the bytes after the length field while more
// than one byte of the declared length remains. Element reads are bounded by the declared length
// (or the input, when that is shorter): an element that runs past the declared end cannot be read,
// whatever bytes follow the document. Sums are 64-bit, so no length wraps.
class Walker {
 public:
  explicit Walker(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Reads the declared length: InsufficientBytesError (Source the input, Remaining the bytes after
  // the length field, or the whole input when shorter than 4 bytes) when it is short or negative.
  [[nodiscard]] base::Error Start();

  // REQUIRES: Start() succeeded.
  int64_t declared_length() const { return declared_length_; }
  bool More() const { return remaining_ > 1; }

  // The next element; InsufficientBytesError (Source the input, Remaining the input from where the
  // read failed) when it cannot be read within the declared length. REQUIRES: More().
  [[nodiscard]] base::Result<Element> Next();
  // As Next, the element's value only.
  [[nodiscard]] base::Result<Value> NextValue();

  // The bytes after the last element read, up to the declared end (or the end of the input).
  std::span<const uint8_t> rest() const { return rest_; }

 private:
  // Splits the next element off rest_ and returns its extent.
  [[nodiscard]] base::Result<ElementExtent> Split();

  std::span<const uint8_t> bytes_;
  std::span<const uint8_t> rest_;
  int64_t declared_length_ = 0;
  int64_t remaining_ = 0;
  KeyLengthPredictor keys_;
};

// The shallow structural check of Document::Validate and Array::Validate.
[[nodiscard]] base::Error ValidateDocumentOrArray(std::span<const uint8_t> bytes, bool is_array);

// The fast pass of that check: true exactly when the bytes are valid, without building an error.
// ValidateDocumentOrArray takes its word when true and walks again to name the fault when false.
[[nodiscard]] bool PassesFastCheck(std::span<const uint8_t> bytes, bool is_array);

// PassesFastCheck(bytes, false).
[[nodiscard]] bool DocumentPassesFastCheck(std::span<const uint8_t> bytes);

// ValidateDocumentOrArray's error for bytes the fast pass turned down: a second walk that names
// the first fault (nothing when there is none). Out of line and cold: valid input never comes
// here, and the walk's frame stays off the fast path.
[[nodiscard]] [[gnu::cold]] [[gnu::noinline]] base::Error FindFault(std::span<const uint8_t> bytes,
                                                                    bool is_array);

// PassesFastCheck of every document, four documents at a time in lockstep against the first
// document's keys and types.
[[nodiscard]] bool PassFastCheckAll(std::span<const Document> docs);

// The one check of Value::Validate that a split does not make: a binary of the old subtype must
// carry its length less 4 as its inner length (OldBinaryIntact). Null for any other value; else
// NewOldBinaryLengthError. The listings that promise values passing Validate ask it of each one.
// REQUIRES: v's length has been checked (v is the value of a split element).
[[nodiscard]] inline base::Error OldBinaryFault(const Value& v) {
  if (v.type != TypeBinary || OldBinaryIntact(v.data.data())) [[likely]]
    return nullptr;
  return NewOldBinaryLengthError(v.data);
}

// The element at zero-based position i; ErrOutOfBounds past the end.
[[nodiscard]] base::Result<Element> IndexElement(std::span<const uint8_t> bytes, std::size_t i);

// Every value in order. Each passes Value::Validate: ReadElement has already checked its length,
// and OldBinaryFault the rest.
[[nodiscard]] base::Result<std::vector<Value>> CollectValues(std::span<const uint8_t> bytes);
// As CollectValues, appending to out; on an error the values before the fault stay appended.
[[nodiscard]] base::Error AppendValues(std::span<const uint8_t> bytes, std::vector<Value>& out);

}  // namespace quarro::bsoncore::internal
