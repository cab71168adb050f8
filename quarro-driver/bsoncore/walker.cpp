#include "quarro-driver/bsoncore/walker.h"

#include <string>

#include <fmt/format.h>

#include "base/strconv.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"

namespace quarro::bsoncore::internal {

base::Error Walker::Start() {
  auto [length, after, ok] = ReadLength(bytes_);
  if (!ok || length < 0) return NewInsufficientBytesError(bytes_, after);
  declared_length_ = length;
  remaining_ = declared_length_ - 4;
  rest_ = after;
  return nullptr;
}

base::Result<Element> Walker::Next() {
  auto [element, after, ok] = ReadElement(rest_);
  if (!ok) return base::Unexpected(NewInsufficientBytesError(bytes_, rest_));
  remaining_ -= static_cast<int64_t>(element.size());
  rest_ = after;
  return element;
}

base::Error ValidateDocumentOrArray(std::span<const uint8_t> bytes, bool is_array) {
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
  for (std::size_t position = 0; walker.More(); ++position) {
    auto element = walker.Next();
    if (!element) return element.error();
    if (base::Error err = element->Validate()) return err;
    if (is_array) {
      auto key = element->KeyBytes();
      const std::string want = std::to_string(position);
      if (!std::ranges::equal(key, want,
                              [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
        const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
        return base::New(fmt::format("array key {} is out of order or invalid", base::Quote(text)));
      }
    }
  }
  if (walker.rest().empty() || walker.rest()[0] != 0x00) {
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
    auto element = walker.Next();
    if (!element) return element.error();
    auto value = element->ValueErr();
    if (!value) return value.error();
    if (base::Error err = value->Validate()) return err;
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
