// Element: a view of one encoded element (type byte, key, value bytes) with readers for its key
// and value. Only reads; any number of threads may use the same Element at once. The caller owns
// the bytes; keys as views and values live as long as they do, key texts are copies.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/bsoncore/byte_view.h"
#include "quarro-driver/bsoncore/text.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore {

class Element : public ByteView {
 public:
  Element() = default;
  explicit Element(std::span<const uint8_t> bytes) : ByteView(bytes) {}
  // An element whose extent a walk has just read (FastElementExtent or its predicted forms on
  // these bytes): extent.size is bytes.size() and the key is extent.key_length bytes long. The key
  // and value readers then take the known key end, and the rest of the element as the value,
  // instead of reading them again. REQUIRES: extent is the extent of bytes.
  Element(std::span<const uint8_t> bytes, internal::ElementExtent extent)
      : ByteView(bytes), key_end_(KnownKeyEnd(bytes, extent)) {}

  // The key end of an element a split has measured: the offset of its key's 0x00, or 0 to have
  // the readers look at the bytes afresh.
  struct SplitKeyEnd {
    std::size_t offset = 0;
  };
  // REQUIRES: key_end.offset is 0 or KnownKeyEnd(bytes, the extent of bytes).
  Element(std::span<const uint8_t> bytes, SplitKeyEnd key_end)
      : ByteView(bytes), key_end_(key_end.offset) {}

  // The key end an element of this extent keeps: extent.key_length + 1, or 0 for a document, array
  // or code-with-scope value of fewer than 4 bytes. A walk steps over such a value by its declared
  // length, but read within the element alone it cannot even hold its length field, so Value and
  // ValueErr reject it, as for any element read afresh.
  static std::size_t KnownKeyEnd(std::span<const uint8_t> bytes, internal::ElementExtent extent) {
    const std::size_t value_length = extent.size - extent.key_length - 2;
    if (value_length < 4 && internal::kLengthClass[bytes[0]] == internal::kBlock) return 0;
    return extent.key_length + 1;
  }

  // The key bytes (a view). MalformedElementError "element is missing type" for an empty element,
  // "element is missing key" when no 0x00 follows the type byte.
  [[nodiscard]] base::Result<std::span<const uint8_t>> KeyBytesErr() const;
  // As KeyBytesErr, the key copied into a string.
  [[nodiscard]] base::Result<std::string> KeyErr() const;
  // The key with the error dropped: empty on error.
  std::span<const uint8_t> KeyBytes() const {
    const std::size_t end = KeyTerminator();
    if (end == 0) return {};
    return bytes_.subspan(1, end - 1);
  }
  std::string Key() const;

  // The value after the key. The two MalformedElementErrors as for the key; value bytes that cannot
  // be split off give InsufficientBytesError with Source the element and Remaining the bytes after
  // the key.
  [[nodiscard]] base::Result<bsoncore::Value> ValueErr() const;
  // ValueErr with the error dropped: the empty Value on error.
  bsoncore::Value Value() const {
    if (key_end_ != 0) {
      // A walk's extent: the value is the rest of the element, which the walk has measured.
      return bsoncore::Value{static_cast<Type>(bytes_[0]), bytes_.subspan(key_end_ + 1)};
    }
    const std::size_t end = KeyTerminator();
    if (end == 0) return {};
    const uint8_t* const value = bytes_.data() + end + 1;
    const int64_t length =
        internal::FastValueLength(bytes_[0], value, bytes_.data() + bytes_.size());
    if (length < 0) return {};
    return bsoncore::Value{static_cast<Type>(bytes_[0]),
                           std::span<const uint8_t>(value, static_cast<std::size_t>(length))};
  }

  // The two MalformedElementErrors, then Value::Validate of the bytes after the key.
  [[nodiscard]] base::Error Validate() const;

  // True when the element's key bytes equal key exactly; key is cut at its first 0x00 if it holds
  // one. False for an element of at most one byte or without a 0x00 after the type byte.
  bool CompareKey(std::span<const uint8_t> key) const;
  bool CompareKey(std::string_view key) const;

  // "<key>": <canonical value text>, cut at n bytes (see text.h). The key is written unescaped;
  // only string and array values receive the remaining budget, other values are rendered whole
  // and then cut.
  TruncatedText StringN(int64_t n) const;
  std::string String() const;
  // bson.Element{[<type name>]"<key>": <canonical value text>}, with <malformed> in place of the
  // parts that cannot be read.
  std::string DebugString() const;

 private:
  // The offset of the 0x00 that ends the key, or 0 when the element has none. Inline with the
  // two readers above, which every listing calls per element.
  std::size_t KeyTerminator() const {
    if (key_end_ != 0) return key_end_;
    if (bytes_.size() < 2) return 0;
    const uint8_t* const key = bytes_.data() + 1;
    const std::size_t length = internal::ZeroOffset(key, bytes_.data() + bytes_.size());
    if (length == bytes_.size() - 1) return 0;
    return length + 1;
  }

  // The offset of the key's 0x00 when the element came from a walk that read its extent; 0 when
  // it must be found.
  std::size_t key_end_ = 0;
};

}  // namespace quarro::bsoncore
