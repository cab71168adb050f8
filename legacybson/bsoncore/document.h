// Document, Array and Element: views of BSON bytes in the older library's raw layer. They borrow
// the caller's bytes, never copy or change them (a Document or Array the codecs decode into owns
// its bytes instead, shared by its copies), and every view they hand out (an
// element, a value's data, key bytes, a nested document) points into the same bytes: valid only
// while the caller's buffer is. Every walk reads elements only inside the declared length. Views
// are plain values; concurrent reads are safe while nobody changes the bytes.
//
//   bsoncore::Document doc(bytes);
//   if (base::Error err = doc.Validate()) return err;
//   auto v = doc.LookupErr({"a", "b"});

#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "legacybson/bson/bsontype/bsontype.h"

namespace legacybson::bsoncore {

using bsontype::Type;
struct Value;
class Element;

inline constexpr int32_t EmptyDocumentLength = 5;

class Document {
 public:
  static constexpr std::string_view kTypeName = "bsoncore.Document";
  Document() = default;
  explicit Document(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // A document that owns its bytes (what the raw-document decoder fills); copies share them.
  // A factory, not a constructor, so that a byte list handed in is never copied by accident.
  static Document Owning(std::vector<uint8_t> owned) {
    Document out;
    out.owned_ = std::make_shared<const std::vector<uint8_t>>(std::move(owned));
    out.bytes_ = *out.owned_;
    return out;
  }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // The value at the end of the key path; keys are never split at dots. Errors: ErrEmptyKey,
  // ErrElementNotFound, InvalidDepthTraversalError, InsufficientBytesError.
  [[nodiscard]] base::Result<Value> LookupErr(std::span<const std::string_view> keys) const;
  [[nodiscard]] base::Result<Value> LookupErr(std::initializer_list<std::string_view> keys) const;
  // As LookupErr, the zero Value on any failure.
  Value Lookup(std::initializer_list<std::string_view> keys) const;

  // The element at zero-based position i; ErrOutOfBounds past the last one.
  [[nodiscard]] base::Result<Element> IndexErr(size_t i) const;
  // As IndexErr; an error ends the process. Only for input already validated.
  Element Index(size_t i) const;

  // Every element (each validated), or those read before the first fault with its error.
  [[nodiscard]] base::Result<std::vector<Element>> Elements() const;
  [[nodiscard]] base::Result<std::vector<Value>> Values() const;

  // The shallow structural check: lengths, terminator, elements' value lengths.
  [[nodiscard]] base::Error Validate() const;

  // Extended JSON-like text; "" when an element cannot be read.
  std::string String() const;
  // What can be read of a malformed document: Document(<length>){...<malformed (n)>}.
  std::string DebugString() const;

 private:
  std::shared_ptr<const std::vector<uint8_t>> owned_;  // null for a borrowed view
  std::span<const uint8_t> bytes_;
};

class Array {
 public:
  static constexpr std::string_view kTypeName = "bsoncore.Array";
  Array() = default;
  explicit Array(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // An array that owns its bytes (what the array codec decodes into); copies share them.
  static Array Owning(std::vector<uint8_t> owned) {
    Array out;
    out.owned_ = std::make_shared<const std::vector<uint8_t>>(std::move(owned));
    out.bytes_ = *out.owned_;
    return out;
  }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // The value at zero-based position i (the zero Value when that element's value cannot be
  // read); ErrOutOfBounds past the last one.
  [[nodiscard]] base::Result<Value> IndexErr(size_t i) const;
  // As IndexErr; an error ends the process. Only for input already validated.
  Value Index(size_t i) const;
  [[nodiscard]] base::Result<std::vector<Value>> Values() const;
  // As Document::Validate, and every key must be its position in decimal.
  [[nodiscard]] base::Error Validate() const;
  std::string String() const;
  std::string DebugString() const;

 private:
  std::shared_ptr<const std::vector<uint8_t>> owned_;  // null for a borrowed view
  std::span<const uint8_t> bytes_;
};

class Element {
 public:
  static constexpr std::string_view kTypeName = "bsoncore.Element";
  Element() = default;
  explicit Element(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> bytes() const { return bytes_; }

  // The key's bytes (a view); ErrElementMissingType, ErrElementMissingKey.
  [[nodiscard]] base::Result<std::span<const uint8_t>> KeyBytesErr() const;
  [[nodiscard]] base::Result<std::string> KeyErr() const;
  std::span<const uint8_t> KeyBytes() const;
  std::string Key() const;
  // The value; the key errors, then InsufficientBytesError. Bytes after the value are ignored.
  [[nodiscard]] base::Result<bsoncore::Value> ValueErr() const;
  bsoncore::Value Value() const;
  [[nodiscard]] base::Error Validate() const;
  // True when the key equals key up to its first 0x00.
  bool CompareKey(std::span<const uint8_t> key) const;
  std::string String() const;
  std::string DebugString() const;

 private:
  std::span<const uint8_t> bytes_;
};

// The codecs see Document and Array as the list kind, under their own names.
TANDRY_DESCRIBED(Document);
TANDRY_DESCRIBED(Array);

}  // namespace legacybson::bsoncore
