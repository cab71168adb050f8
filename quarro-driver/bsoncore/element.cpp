#include "quarro-driver/bsoncore/element.h"

#include <algorithm>
#include <cstring>

#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"

namespace quarro::bsoncore {
namespace {

// Offset of the 0x00 that ends the key, or npos.
std::size_t KeyEnd(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::span<const uint8_t>::extent;
  const void* zero = std::memchr(bytes.data() + 1, 0, bytes.size() - 1);
  if (zero == nullptr) return std::span<const uint8_t>::extent;
  return static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - bytes.data());
}

constexpr std::size_t kNoKeyEnd = std::span<const uint8_t>::extent;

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

std::span<const uint8_t> Element::KeyBytes() const {
  return KeyBytesErr().value_or(std::span<const uint8_t>());
}

std::string Element::Key() const { return KeyErr().value_or(std::string()); }

base::Result<bsoncore::Value> Element::ValueErr() const {
  auto key = KeyBytesErr();
  if (!key) return base::Unexpected(key.error());
  const std::span<const uint8_t> after_key = bytes_.subspan(key->size() + 2);
  auto value = ReadValue(after_key, static_cast<Type>(bytes_[0]));
  if (!value.ok) return base::Unexpected(NewInsufficientBytesError(bytes_, after_key));
  return value.value;
}

bsoncore::Value Element::Value() const { return ValueErr().value_or(bsoncore::Value{}); }

base::Error Element::Validate() const {
  auto key = KeyBytesErr();
  if (!key) return key.error();
  return bsoncore::Value{static_cast<Type>(bytes_[0]), bytes_.subspan(key->size() + 2)}.Validate();
}

bool Element::CompareKey(std::span<const uint8_t> key) const {
  const std::size_t end = KeyEnd(bytes_);
  if (end == kNoKeyEnd) return false;
  const auto zero = std::ranges::find(key, uint8_t{0});
  key = key.first(static_cast<std::size_t>(zero - key.begin()));
  return std::ranges::equal(bytes_.subspan(1, end - 1), key);
}

bool Element::CompareKey(std::string_view key) const {
  return CompareKey(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

}  // namespace quarro::bsoncore
