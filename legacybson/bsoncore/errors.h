// The errors of the older library's raw layer: short or malformed input found while reading,
// validating or looking up documents, and the wrong-type misuse of the raising accessors. Errors
// are immutable and copy the bytes they name, so they may outlive them and be shared by threads.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "legacybson/bson/bsontype/bsontype.h"

namespace legacybson::bsoncore {

using bsontype::Type;

inline const base::Error ErrEmptyKey = base::New("empty key provided");
inline const base::Error ErrElementNotFound = base::New("element not found");
inline const base::Error ErrOutOfBounds = base::New("out of bounds");

// The input ended before the next component could be read. Source is the whole input and
// Remaining the bytes at which reading failed.
class InsufficientBytesError final : public base::ErrorImpl {
 public:
  InsufficientBytesError(std::span<const uint8_t> source, std::span<const uint8_t> remaining)
      : source_(source.begin(), source.end()), remaining_(remaining.begin(), remaining.end()) {}

  std::string Message() const override { return "too few bytes to read next component"; }
  std::string_view TypeName() const override { return "bsoncore.InsufficientBytesError"; }

  std::span<const uint8_t> Source() const { return source_; }
  std::span<const uint8_t> Remaining() const { return remaining_; }

  // True when other is an InsufficientBytesError, whatever bytes it holds.
  bool Equal(const base::Error& other) const;

 private:
  std::vector<uint8_t> source_;
  std::vector<uint8_t> remaining_;
};

base::Error NewInsufficientBytesError(std::span<const uint8_t> source,
                                      std::span<const uint8_t> remaining);

// A structural fault of a document or array.
class ValidationError final : public base::ErrorImpl {
 public:
  explicit ValidationError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "bsoncore.ValidationError"; }

 private:
  std::string message_;
};

// An element without a type byte or without a terminated key.
class MalformedElementError final : public base::ErrorImpl {
 public:
  explicit MalformedElementError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "bsoncore.MalformedElementError"; }

 private:
  std::string message_;
};

// A binary of the old subtype 0x02 whose inner length is not its length less 4, as a
// ValidationError: "binary subtype 0x02 length 3 is too short to hold an inner length" for a
// length under 4 (inner unused), else "binary subtype 0x02 inner length 0 does not match length 6
// less 4".
base::Error NewOldBinaryLengthError(int64_t length, int64_t inner);
// The same from the value bytes (int32 L, subtype, L bytes). REQUIRES: all 5 + L bytes present.
base::Error NewOldBinaryLengthError(std::span<const uint8_t> value);

// "document or array end is missing null byte"
inline const base::Error ErrMissingNull =
    base::MakeError<ValidationError>("document or array end is missing null byte");
// "element is missing type" and "element is missing key"
inline const base::Error ErrElementMissingType =
    base::MakeError<MalformedElementError>("element is missing type");
inline const base::Error ErrElementMissingKey =
    base::MakeError<MalformedElementError>("element is missing key");

// A key path went on past an element that is neither a document nor an array.
class InvalidDepthTraversalError final : public base::ErrorImpl {
 public:
  InvalidDepthTraversalError(std::string key, bsontype::Type type)
      : key_(std::move(key)), type_(type) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncore.InvalidDepthTraversalError"; }

  const std::string& Key() const { return key_; }
  bsontype::Type Type() const { return type_; }

 private:
  std::string key_;
  bsontype::Type type_;
};

// A raising accessor was called on a value of another type.
class ElementTypeError final : public base::ErrorImpl {
 public:
  ElementTypeError(std::string method, bsontype::Type type)
      : method_(std::move(method)), type_(type) {}
  // "Call of <method> on <type> type"
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncore.ElementTypeError"; }

  const std::string& Method() const { return method_; }
  bsontype::Type Type() const { return type_; }

 private:
  std::string method_;
  bsontype::Type type_;
};

namespace internal {
// The fatal path of the raising forms: ends the process with the error's text. Never returns.
[[noreturn]] void Raise(const base::Error& err);
}  // namespace internal

}  // namespace legacybson::bsoncore
