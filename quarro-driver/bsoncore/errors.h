// The errors of the raw BSON layer: malformed or short input found while reading, validating or
// looking up encoded documents, and the wrong-type accessor misuse. Errors are immutable and may be
// shared between threads.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bsoncore {

inline const base::Error& ErrElementNotFound = base::Sentinel(base::New("element not found"));
inline const base::Error& ErrEmptyKey = base::Sentinel(base::New("empty key provided"));
inline const base::Error& ErrOutOfBounds = base::Sentinel(base::New("out of bounds"));

// The input ended before the next component could be read. Source is the whole input being read
// and Remaining the bytes at which reading failed. Both are copies held by the error, so the error
// may outlive the bytes it describes.
class InsufficientBytesError final : public base::ErrorImpl {
 public:
  InsufficientBytesError(std::span<const uint8_t> source, std::span<const uint8_t> remaining)
      : source_(source.begin(), source.end()), remaining_(remaining.begin(), remaining.end()) {}

  std::string Message() const override { return "too few bytes to read next component"; }
  std::string_view TypeName() const override { return "quarro::bsoncore::InsufficientBytesError"; }

  std::span<const uint8_t> Source() const { return source_; }
  std::span<const uint8_t> Remaining() const { return remaining_; }

  // True when other is an InsufficientBytesError, whatever its fields hold.
  bool Equal(const base::Error& other) const;

 private:
  std::vector<uint8_t> source_;
  std::vector<uint8_t> remaining_;
};

base::Error NewInsufficientBytesError(std::span<const uint8_t> source,
                                      std::span<const uint8_t> remaining);

// A structural fault of a document or array; the text says which.
class ValidationError final : public base::ErrorImpl {
 public:
  explicit ValidationError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "quarro::bsoncore::ValidationError"; }

 private:
  std::string message_;
};

// The ValidationError of a binary value of the old subtype 0x02 that breaks its rule (its inner
// length is not its length less 4): "binary subtype 0x02 length 3 is too short to hold an inner
// length" for a length under 4 (inner is not looked at), else "binary subtype 0x02 inner length 0
// does not match length 6 less 4".
base::Error NewOldBinaryLengthError(int64_t length, int64_t inner);
// The same from the value bytes: int32 n, the subtype byte and n bytes. REQUIRES: all 5 + n bytes
// are present.
base::Error NewOldBinaryLengthError(std::span<const uint8_t> value);

// "document length exceeds available bytes. length=%d remainingBytes=%d" (and "array ...").
base::Error NewDocumentLengthError(int64_t length, int64_t remaining);
base::Error NewArrayLengthError(int64_t length, int64_t remaining);

// An element without type byte ("element is missing type") or without a terminated key ("element
// is missing key").
class MalformedElementError final : public base::ErrorImpl {
 public:
  explicit MalformedElementError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "quarro::bsoncore::MalformedElementError"; }

 private:
  std::string message_;
};

// A key path went on past an element that is neither a document nor an array.
class InvalidDepthTraversalError final : public base::ErrorImpl {
 public:
  InvalidDepthTraversalError(std::string key, bsoncore::Type type)
      : key_(std::move(key)), type_(type) {}
  // "attempt to traverse into <key>, but it's type is <type>, not embedded document nor array"
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "quarro::bsoncore::InvalidDepthTraversalError";
  }

  const std::string& Key() const { return key_; }
  bsoncore::Type Type() const { return type_; }

 private:
  std::string key_;
  bsoncore::Type type_;
};

// An asserting accessor was called on a value of another type. Raised through base::Panic by the
// asserting accessors of Value; the OK forms report false instead.
class ElementTypeError final : public base::ErrorImpl {
 public:
  ElementTypeError(std::string method, bsoncore::Type type)
      : method_(std::move(method)), type_(type) {}
  // "Call of <method> on <type name> type"
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bsoncore::ElementTypeError"; }

  const std::string& Method() const { return method_; }
  bsoncore::Type Type() const { return type_; }

 private:
  std::string method_;
  bsoncore::Type type_;
};

}  // namespace quarro::bsoncore
