/*
 * Builds the raw layer's errors and their texts, and ends the process for the raising accessors.
 * The factories return a base::Error for the caller to pass on, while Raise takes a finished error
 * and does not come back.
 */
#include "legacybson/bsoncore/errors.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/panic.h"

namespace legacybson::bsoncore {

bool InsufficientBytesError::Equal(const base::Error& other) const {
  // The cast gives null for another error type and for a null pointer alike, so comparing with no
  // error yields false.
  return dynamic_cast<const InsufficientBytesError*>(other.get()) != nullptr;
}

base::Error NewInsufficientBytesError(std::span<const uint8_t> source,
                                      std::span<const uint8_t> remaining) {
  return base::MakeError<InsufficientBytesError>(source, remaining);
}

base::Error NewOldBinaryLengthError(int64_t length, int64_t inner) {
  if (length < 4) {
    return base::MakeError<ValidationError>(
        fmt::format("binary subtype 0x02 length {} is too short to hold an inner length", length));
  }
  return base::MakeError<ValidationError>(fmt::format(
      "binary subtype 0x02 inner length {} does not match length {} less 4", inner, length));
}

base::Error NewOldBinaryLengthError(std::span<const uint8_t> value) {
  const auto length = static_cast<int32_t>(base::LoadLE32(value.data()));
  // The inner length sits after the 4-byte length and the subtype byte. It is loaded only for a
  // length of 4 or more, since a shorter value does not hold those four bytes.
  const int32_t inner = length < 4 ? 0 : static_cast<int32_t>(base::LoadLE32(value.data() + 5));
  return NewOldBinaryLengthError(length, inner);
}

std::string InvalidDepthTraversalError::Message() const {
  return "attempt to traverse into " + key_ + ", but it's type is " + std::string(type_.String()) +
         ", not embedded document nor array";
}

std::string ElementTypeError::Message() const {
  return "Call of " + method_ + " on " + std::string(type_.String()) + " type";
}

namespace internal {
void Raise(const base::Error& err) { base::Panic(err.Message()); }
}  // namespace internal

}  // namespace legacybson::bsoncore
