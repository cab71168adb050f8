#include "quarro-driver/bsoncore/walker.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/strconv.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore::internal {

base::Error Walker::Start() {
  auto [length, after, ok] = ReadLength(bytes_);
  if (!ok || length < 0) return NewInsufficientBytesError(bytes_, after);
  declared_length_ = length;
  remaining_ = declared_length_ - 4;
  // Elements are split off the declared bytes only (all the input when it is shorter), so an
  // element that runs past the declared end cannot be read even when the input goes on.
  const int64_t at_hand = static_cast<int64_t>(after.size());
  rest_ = after.first(static_cast<std::size_t>(std::clamp<int64_t>(remaining_, 0, at_hand)));
  return nullptr;
}

// ReadElement's split, inlined: this is the loop of every lookup and listing.
base::Result<ElementExtent> Walker::Split() {
  const ElementExtent extent = NextElementExtent(rest_.data(), rest_.data() + rest_.size(), keys_);
  if (extent.size == 0) [[unlikely]] {
    // Remaining runs to the end of the input, as the structural check reports it.
    const auto offset = static_cast<std::size_t>(rest_.data() - bytes_.data());
    return base::Unexpected(NewInsufficientBytesError(bytes_, bytes_.subspan(offset)));
  }
  remaining_ -= static_cast<int64_t>(extent.size);
  rest_ = rest_.subspan(extent.size);
  return extent;
}

base::Result<Element> Walker::Next() {
  const uint8_t* const start = rest_.data();
  auto extent = Split();
  if (!extent) return base::Unexpected(extent.error());
  return Element(std::span<const uint8_t>(start, extent->size), *extent);
}

// The split has checked the key and the value length, so the value is the bytes after the key as
// they stand (ValueErr and Value::Validate would only repeat those checks).
base::Result<Value> Walker::NextValue() {
  const uint8_t* const start = rest_.data();
  auto extent = Split();
  if (!extent) return base::Unexpected(extent.error());
  const std::size_t header = extent->key_length + 2;
  return Value{static_cast<Type>(start[0]),
               std::span<const uint8_t>(start + header, extent->size - header)};
}

// The checks, in order: the declared length is readable and not negative, fits in the input, is at
// least 5 and ends on 0x00; then every element inside the declared length is readable, passes
// Element::Validate (the old binary's inner length included) and, in an array, carries its
// position as key; then the terminator follows the
// last element. Elements are read from the declared length's bytes only, so an element that runs
// past the declared end is an unreadable element even when the input goes on (a document inside a
// larger buffer must not borrow its neighbour's bytes). Valid input takes the fast pass alone.
base::Error ValidateDocumentOrArray(std::span<const uint8_t> bytes, bool is_array) {
  if (PassesFastCheck(bytes, is_array)) return nullptr;
  return FindFault(bytes, is_array);
}

base::Error FindFault(std::span<const uint8_t> bytes, bool is_array) {
  Walker walker(bytes);
  if (base::Error err = walker.Start()) return err;
  const int64_t length = walker.declared_length();
  const auto available = static_cast<int64_t>(bytes.size());
  if (length > available) {
    return is_array ? NewArrayLengthError(length, available)
                    : NewDocumentLengthError(length, available);
  }
  if (length < EmptyDocumentLength) {
    return base::MakeError<ValidationError>("document or array length is invalid");
  }
  if (bytes[static_cast<std::size_t>(length - 1)] != 0x00) {
    return base::MakeError<ValidationError>("document or array end is missing null byte");
  }
  // rest runs to the declared end, so its size is the walk's remaining count.
  std::span<const uint8_t> rest = bytes.first(static_cast<std::size_t>(length)).subspan(4);
  for (std::size_t position = 0; rest.size() > 1; ++position) {
    auto [element, after, ok] = ReadElement(rest);
    if (!ok) {
      const auto offset = static_cast<std::size_t>(rest.data() - bytes.data());
      return NewInsufficientBytesError(bytes, bytes.subspan(offset));
    }
    rest = after;
    // Element::Validate would check the key terminator and the value length again: ReadElement
    // has just checked both on the same bytes. What is left of it is the old binary's rule.
    if (base::Error err = OldBinaryFault(element.Value())) return err;
    if (is_array) {
      auto key = element.KeyBytes();
      const std::string want = std::to_string(position);
      if (!std::ranges::equal(key, want,
                              [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
        const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
        return base::New(fmt::format("array key {} is out of order or invalid", base::Quote(text)));
      }
    }
  }
  if (rest.empty() || rest[0] != 0x00) {
    return base::MakeError<ValidationError>("document or array end is missing null byte");
  }
  return nullptr;
}

base::Result<Element> IndexElement(std::span<const uint8_t> bytes, std::size_t i) {
  Walker walker(bytes);
  if (base::Error err = walker.Start()) return base::Unexpected(err);
  for (std::size_t position = 0; walker.More(); ++position) {
    auto element = walker.Next();
    if (!element || position == i) return element;
  }
  return base::Unexpected(ErrOutOfBounds);
}

base::Error AppendValues(std::span<const uint8_t> bytes, std::vector<Value>& out) {
  Walker walker(bytes);
  if (base::Error err = walker.Start()) return err;
  while (walker.More()) {
    auto value = walker.NextValue();
    if (!value) return value.error();
    if (base::Error err = OldBinaryFault(*value)) return err;
    out.push_back(*value);
  }
  return nullptr;
}

base::Result<std::vector<Value>> CollectValues(std::span<const uint8_t> bytes) {
  std::vector<Value> values;
  if (base::Error err = AppendValues(bytes, values)) return base::Unexpected(err);
  return values;
}

}  // namespace quarro::bsoncore::internal
