#include "quarro-driver/bsoncore/walker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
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

namespace {

// The value length of each type byte for the fast pass of ValidateDocumentOrArray: a fixed size
// (0 to 16), or one of the classes below for values whose length is read from the value itself.
// Mirrors ValueLength in read.cpp, which the slow pass uses and which stays the reference.
enum LengthClass : int8_t {
  kCounted = -1,    // int32 n >= 0, then n bytes: string, JavaScript, symbol
  kBlock = -2,      // int32 n >= 0 counting itself: document, array, code with scope
  kBinary = -3,     // int32 n >= 0, subtype, n bytes
  kDBPointer = -4,  // counted string, 12 id bytes
  kRegex = -5,      // two C strings
  kNoType = -6,     // a byte that names no type
};

constexpr std::array<int8_t, 256> kLengthClass = [] {
  std::array<int8_t, 256> table{};
  table.fill(kNoType);
  table[Byte(TypeDouble)] = 8;
  table[Byte(TypeString)] = kCounted;
  table[Byte(TypeEmbeddedDocument)] = kBlock;
  table[Byte(TypeArray)] = kBlock;
  table[Byte(TypeBinary)] = kBinary;
  table[Byte(TypeUndefined)] = 0;
  table[Byte(TypeObjectID)] = 12;
  table[Byte(TypeBoolean)] = 1;
  table[Byte(TypeDateTime)] = 8;
  table[Byte(TypeNull)] = 0;
  table[Byte(TypeRegex)] = kRegex;
  table[Byte(TypeDBPointer)] = kDBPointer;
  table[Byte(TypeJavaScript)] = kCounted;
  table[Byte(TypeSymbol)] = kCounted;
  table[Byte(TypeCodeWithScope)] = kBlock;
  table[Byte(TypeInt32)] = 4;
  table[Byte(TypeTimestamp)] = 8;
  table[Byte(TypeInt64)] = 8;
  table[Byte(TypeDecimal128)] = 16;
  table[Byte(TypeMaxKey)] = 0;
  table[Byte(TypeMinKey)] = 0;
  return table;
}();

// The offset of the first 0x00 in [p, end), or end - p when there is none. Keys and the texts of
// regular expressions are short, so the first eight bytes are tested as one word.
inline std::size_t ZeroOffset(const uint8_t* p, const uint8_t* end) {
  const auto available = static_cast<std::size_t>(end - p);
  if (available >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::little) {
      const uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
      if (zeros != 0) return static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
    }
  }
  const void* zero = std::memchr(p, 0, available);
  if (zero == nullptr) return available;
  return static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - p);
}

inline int64_t LoadInt32(const uint8_t* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
  return static_cast<int32_t>(u);
}

// The length of the value of type t at value, or -1 when ValueLength would fail: an unknown type,
// a short or negative length, a regex without two 0x00 bytes, a length past end.
inline int64_t FastValueLength(uint8_t t, const uint8_t* value, const uint8_t* end) {
  const auto available = static_cast<int64_t>(end - value);
  int64_t length = kLengthClass[t];
  if (length >= 0) [[likely]] {
    return length <= available ? length : -1;
  }
  if (length == kRegex) {
    const auto pattern = static_cast<int64_t>(ZeroOffset(value, end));
    if (pattern >= available) return -1;
    const auto options = static_cast<int64_t>(ZeroOffset(value + pattern + 1, end));
    if (pattern + 1 + options >= available) return -1;
    return pattern + 1 + options + 1;
  }
  if (length == kNoType || available < 4) return -1;
  const int64_t n = LoadInt32(value);
  if (n < 0) return -1;
  switch (length) {
    case kCounted:
      length = n + 4;
      break;
    case kBlock:
      length = n;
      break;
    case kBinary:
      length = n + 5;
      break;
    default:  // kDBPointer
      length = n + 16;
      break;
  }
  return length <= available ? length : -1;
}

// True when the document or array passes every check of the full walk below. Builds no error
// values and makes no calls per element but for long keys, so a valid document costs one pass
// over its element headers. On false the full walk runs to name the fault.
template <bool kIsArray>
bool QuickValid(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return false;
  const int64_t length = LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || length > static_cast<int64_t>(bytes.size())) return false;
  const uint8_t* p = bytes.data() + 4;
  const uint8_t* const end = bytes.data() + length;  // the walk stays inside the declared length
  if (end[-1] != 0x00) return false;
  [[maybe_unused]] char index_text[24];
  [[maybe_unused]] std::size_t position = 0;
  while (end - p > 1) {
    const uint8_t t = *p;
    const uint8_t* const key = p + 1;
    const std::size_t key_length = ZeroOffset(key, end);
    if (key_length == static_cast<std::size_t>(end - key)) return false;
    if constexpr (kIsArray) {
      auto [text_end, ec] = std::to_chars(index_text, index_text + sizeof(index_text), position++);
      const auto text_length = static_cast<std::size_t>(text_end - index_text);
      if (text_length != key_length || std::memcmp(index_text, key, key_length) != 0) return false;
    }
    const uint8_t* const value = key + key_length + 1;
    const int64_t value_length = FastValueLength(t, value, end);
    if (value_length < 0) return false;
    p = value + value_length;
  }
  // One byte left is the terminator checked above; none left means the last element ran into it.
  return end - p == 1;
}

}  // namespace

// The checks, in order: the declared length is readable and not negative, fits in the input, is at
// least 5 and ends on 0x00; then every element inside the declared length is readable, passes
// Element::Validate and, in an array, carries its position as key; then the terminator follows the
// last element. Elements are read from the declared length's bytes only, so an element that runs
// past the declared end is an unreadable element even when the input goes on (a document inside a
// larger buffer must not borrow its neighbour's bytes). Valid input takes the fast pass alone.
base::Error ValidateDocumentOrArray(std::span<const uint8_t> bytes, bool is_array) {
  if (is_array ? QuickValid<true>(bytes) : QuickValid<false>(bytes)) return nullptr;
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
    if (base::Error err = element.Validate()) return err;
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
