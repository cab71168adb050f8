/*
 * Reads the key and value of one encoded element and reports which part is malformed. The readers
 * here locate the key's 0x00 afresh from the bytes, not from a key end kept by a walk, and
 * everything else is placed relative to that offset. Keys and values come back as views into the
 * element's bytes, except the string forms of the key, which copy.
 */
#include "quarro-driver/bsoncore/element.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore {
namespace {

// The largest std::size_t, so no real offset can equal it.
constexpr std::size_t kNoKeyEnd = std::span<const uint8_t>::extent;

// Offset of the 0x00 that ends the key, or kNoKeyEnd. Keys are short, so the word-at-a-time scan
// of the element walks finds it without a library call.
std::size_t KeyEnd(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return kNoKeyEnd;
  const uint8_t* const key = bytes.data() + 1;
  const std::size_t length = internal::ZeroOffset(key, bytes.data() + bytes.size());
  // A length covering all bytes after the type byte means no 0x00 was found. For 0x10 'a' 0x00 and
  // a value, length is 1, the key end is 2 and the value starts at offset 3.
  if (length == bytes.size() - 1) return kNoKeyEnd;
  return length + 1;
}

// The value after the key that ends at key_end, or nothing when its length cannot be read
// within the element. FastValueLength answers as ValueLength does.
std::optional<bsoncore::Value> ValueAfterKey(std::span<const uint8_t> bytes, std::size_t key_end) {
  const uint8_t* const value = bytes.data() + key_end + 1;
  const int64_t length = internal::FastValueLength(bytes[0], value, bytes.data() + bytes.size());
  if (length < 0) return std::nullopt;
  return bsoncore::Value{static_cast<Type>(bytes[0]),
                         std::span<const uint8_t>(value, static_cast<std::size_t>(length))};
}

}  // namespace

base::Result<std::span<const uint8_t>> Element::KeyBytesErr() const {
  if (bytes_.empty()) {
    return base::Unexpected(base::MakeError<MalformedElementError>("element is missing type"));
  }
  const std::size_t end = KeyEnd(bytes_);
  if (end == kNoKeyEnd) {
    return base::Unexpected(base::MakeError<MalformedElementError>("element is missing key"));
  }
  return bytes_.subspan(1, end - 1);
}

base::Result<std::string> Element::KeyErr() const {
  auto key = KeyBytesErr();
  if (!key) return base::Unexpected(key.error());
  return std::string(key->begin(), key->end());
}

std::string Element::Key() const { return KeyErr().value_or(std::string()); }

base::Result<bsoncore::Value> Element::ValueErr() const {
  const std::size_t end = KeyEnd(bytes_);
  // KeyEnd gives the same answer for an empty element and a missing terminator; KeyBytesErr fails
  // on both and picks the matching error.
  if (end == kNoKeyEnd) return base::Unexpected(KeyBytesErr().error());
  if (auto value = ValueAfterKey(bytes_, end)) return *value;
  return base::Unexpected(NewInsufficientBytesError(bytes_, bytes_.subspan(end + 1)));
}

base::Error Element::Validate() const {
  auto key = KeyBytesErr();
  if (!key) return key.error();
  // The 2 counts the type byte and the key's 0x00. All remaining bytes are passed on, not cut to a
  // measured length as in ValueErr.
  return bsoncore::Value{static_cast<Type>(bytes_[0]), bytes_.subspan(key->size() + 2)}.Validate();
}

bool Element::CompareKey(std::span<const uint8_t> key) const {
  const std::size_t end = KeyEnd(bytes_);
  if (end == kNoKeyEnd) return false;
  // Without a 0x00, find returns the end and the whole key is kept; 'a' 0x00 'b' is compared as
  // just 'a'.
  const auto zero = std::ranges::find(key, uint8_t{0});
  key = key.first(static_cast<std::size_t>(zero - key.begin()));
  return std::ranges::equal(bytes_.subspan(1, end - 1), key);
}

bool Element::CompareKey(std::string_view key) const {
  return CompareKey(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

}  // namespace quarro::bsoncore
