/*
 * Builds the raw BSON layer's errors: the factory functions format a ValidationError's text up
 * front, while the traversal and wrong-type errors keep their fields and format them on each
 * Message call.
 */
#include "quarro-driver/bsoncore/errors.h"

#include <fmt/format.h>

#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore {
namespace {

// Only reports the two numbers; the caller must already have compared them.
base::Error LengthError(std::string_view what, int64_t length, int64_t remaining) {
  return base::MakeError<ValidationError>(fmt::format(
      "{} length exceeds available bytes. length={} remainingBytes={}", what, length, remaining));
}

}  // namespace

// A null pointer casts to null, so it compares unequal.
bool InsufficientBytesError::Equal(const base::Error& other) const {
  return dynamic_cast<const InsufficientBytesError*>(other.get()) != nullptr;
}

base::Error NewInsufficientBytesError(std::span<const uint8_t> source,
                                      std::span<const uint8_t> remaining) {
  return base::MakeError<InsufficientBytesError>(source, remaining);
}

// Picks the wording without checking that a fault exists: length 10 with inner 5 reports a
// mismatch, but so would the correct inner 6.
base::Error NewOldBinaryLengthError(int64_t length, int64_t inner) {
  if (length < 4) {
    return base::MakeError<ValidationError>(
        fmt::format("binary subtype 0x02 length {} is too short to hold an inner length", length));
  }
  return base::MakeError<ValidationError>(fmt::format(
      "binary subtype 0x02 inner length {} does not match length {} less 4", inner, length));
}

base::Error NewOldBinaryLengthError(std::span<const uint8_t> value) {
  const int64_t length = internal::LoadInt32(value.data());
  // The inner length starts at offset 5, after the int32 and subtype byte. With length 3 only 8
  // bytes are promised and the load needs 9, so 0 stands in, which that message never prints.
  return NewOldBinaryLengthError(length, length < 4 ? 0 : internal::LoadInt32(value.data() + 5));
}

base::Error NewDocumentLengthError(int64_t length, int64_t remaining) {
  return LengthError("document", length, remaining);
}

base::Error NewArrayLengthError(int64_t length, int64_t remaining) {
  return LengthError("array", length, remaining);
}

std::string InvalidDepthTraversalError::Message() const {
  return fmt::format("attempt to traverse into {}, but it's type is {}, not {} nor {}", key_,
                     String(type_), String(TypeEmbeddedDocument), String(TypeArray));
}

std::string ElementTypeError::Message() const {
  return fmt::format("Call of {} on {} type", method_, String(type_));
}

}  // namespace quarro::bsoncore
