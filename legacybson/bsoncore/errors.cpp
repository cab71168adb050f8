#include "legacybson/bsoncore/errors.h"

#include "base/panic.h"

namespace legacybson::bsoncore {

bool InsufficientBytesError::Equal(const base::Error& other) const {
  return dynamic_cast<const InsufficientBytesError*>(other.get()) != nullptr;
}

base::Error NewInsufficientBytesError(std::span<const uint8_t> source,
                                      std::span<const uint8_t> remaining) {
  return base::MakeError<InsufficientBytesError>(source, remaining);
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
