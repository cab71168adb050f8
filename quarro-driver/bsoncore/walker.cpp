#include "quarro-driver/bsoncore/walker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/strconv.h"
#include "quarro-driver/bsoncore/document.h"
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

namespace {

// Skips the well-formed elements of a document from p while at least kRunSlack bytes remain and
// keys are short, and returns where the general loop must go on: at a key of 8 bytes or more, the
// last few bytes, or any element the fast way does not take (a rarer type, a length that may be
// wrong), which the general loop then reads or rejects. Every element skipped here is one
// FastElementExtent reads with the same size. A loop of its own: merged into the general loop,
// the two ways to an extent become a select the compiler makes of them, and the predicted key
// length is back on the dependency chain. Each arm moves p itself, through Opaque, so the switch
// stays a jump (as a table of lengths the type byte's load would join the chain). kPrefetch:
// whether to ask for the bytes ahead (the single walk; the four-document check's tails do not).
template <bool kPrefetch>
inline const uint8_t* SkipElementRun(const uint8_t* p, const uint8_t* const end) {
  if (end - p < kRunSlack) return p;
  const uint8_t* const last = end - kRunSlack;  // the last start with kRunSlack bytes after it
  KeyLengthPredictor keys;
  while (p <= last) {
    if constexpr (kPrefetch) PrefetchAhead(p);
    uint64_t word;
    std::memcpy(&word, p + 1, 8);
    if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
    const uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
    if (zeros == 0) [[unlikely]]
      return p;
    const uint8_t* const value = p + 2 + keys.Confirm(zeros);
    // At least kRunSlack - 9 bytes follow value, so the subtractions below do not wrap; a negative
    // int32 becomes a huge unsigned number and fails its comparison.
    const auto after = static_cast<uint64_t>(end - value);
    switch (p[0]) {
      case Byte(TypeInt32):
        p = Opaque(value + 4);
        continue;
      case Byte(TypeDouble):
      case Byte(TypeDateTime):
      case Byte(TypeTimestamp):
      case Byte(TypeInt64):
        p = Opaque(value + 8);
        continue;
      case Byte(TypeObjectID):
        p = Opaque(value + 12);
        continue;
      case Byte(TypeBoolean):
        p = Opaque(value + 1);
        continue;
      case Byte(TypeDecimal128):
        p = Opaque(value + 16);
        continue;
      case Byte(TypeUndefined):
      case Byte(TypeNull):
        p = Opaque(value);
        continue;
      case Byte(TypeString):
      case Byte(TypeJavaScript):
      case Byte(TypeSymbol): {
        const int64_t n = LoadInt32(value);
        if (static_cast<uint64_t>(n) > after - 4) return p;
        p = value + 4 + n;
        continue;
      }
      case Byte(TypeEmbeddedDocument):
      case Byte(TypeArray):
      case Byte(TypeCodeWithScope): {
        const int64_t n = LoadInt32(value);
        if (static_cast<uint64_t>(n) > after) return p;
        p = value + n;
        continue;
      }
      case Byte(TypeBinary): {
        const int64_t n = LoadInt32(value);
        if (static_cast<uint64_t>(n) > after - 5) return p;
        p = value + 5 + n;
        continue;
      }
      default:
        return p;
    }
  }
  return p;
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
    if constexpr (!kIsArray) {
      // Runs of short keys go the fast way; what it stops at is handled below, one element.
      p = SkipElementRun<true>(p, end);
      if (end - p <= 1) break;
    }
    const ElementExtent extent = FastElementExtent(p, end);
    if (extent.size == 0) return false;
    if constexpr (kIsArray) {
      auto [text_end, ec] = std::to_chars(index_text, index_text + sizeof(index_text), position++);
      const auto text_length = static_cast<std::size_t>(text_end - index_text);
      if (text_length != extent.key_length || std::memcmp(index_text, p + 1, text_length) != 0) {
        return false;
      }
    }
    p += extent.size;
  }
  // One byte left is the terminator checked above; none left means the last element ran into it.
  return end - p == 1;
}

}  // namespace

bool PassesFastCheck(std::span<const uint8_t> bytes, bool is_array) {
  return is_array ? QuickValid<true>(bytes) : QuickValid<false>(bytes);
}

namespace {

// One document of an interleaved check: where its walk stands and its declared end.
struct Cursor {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  KeyLengthPredictor keys;
};

// The header checks of QuickValid<false>; c stands on the first element.
bool StartCursor(std::span<const uint8_t> bytes, Cursor& c) {
  if (bytes.size() < 5) return false;
  const int64_t length = LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || length > static_cast<int64_t>(bytes.size())) return false;
  c.p = bytes.data() + 4;
  c.end = bytes.data() + length;
  return c.end[-1] == 0x00;
}

// QuickValid<false>'s element loop from where c stands.
bool FinishCursor(Cursor& c) {
  const uint8_t* p = c.p;
  const uint8_t* const end = c.end;
  while (end - p > 1) {
    p = SkipElementRun<false>(p, end);
    if (end - p <= 1) break;
    const ElementExtent extent = FastElementExtent(p, end);
    if (extent.size == 0) return false;
    p += extent.size;
  }
  return end - p == 1;
}

// Four documents walked in lockstep, one element of each per step, so that their four chains of
// element-to-element loads overlap; each is finished alone once any of them leaves the fast way
// (a long key, its last bytes, a malformed element). True when all four pass QuickValid<false>.
// Written out four times over: as a loop over an array of cursors the compiler keeps the cursors
// in memory and the overlap is lost.
bool QuickValidFour(const Document* docs) {
  Cursor c0, c1, c2, c3;
  if (!StartCursor(docs[0].bytes(), c0) || !StartCursor(docs[1].bytes(), c1) ||
      !StartCursor(docs[2].bytes(), c2) || !StartCursor(docs[3].bytes(), c3)) {
    return false;
  }
  while ((c0.end - c0.p >= kRunSlack) & (c1.end - c1.p >= kRunSlack) &
         (c2.end - c2.p >= kRunSlack) & (c3.end - c3.p >= kRunSlack)) {
    const ElementExtent e0 = PredictedElementExtent(c0.p, c0.end, c0.keys);
    const ElementExtent e1 = PredictedElementExtent(c1.p, c1.end, c1.keys);
    const ElementExtent e2 = PredictedElementExtent(c2.p, c2.end, c2.keys);
    const ElementExtent e3 = PredictedElementExtent(c3.p, c3.end, c3.keys);
    if ((e0.size == 0) | (e1.size == 0) | (e2.size == 0) | (e3.size == 0)) [[unlikely]] {
      break;  // the elements that did split are split again below
    }
    c0.p += e0.size;
    c1.p += e1.size;
    c2.p += e2.size;
    c3.p += e3.size;
  }
  return FinishCursor(c0) && FinishCursor(c1) && FinishCursor(c2) && FinishCursor(c3);
}

}  // namespace

bool PassFastCheckAll(std::span<const Document> docs) {
  size_t i = 0;
  for (; i + 4 <= docs.size(); i += 4) {
    if (!QuickValidFour(docs.data() + i)) return false;
  }
  for (; i < docs.size(); ++i) {
    if (!QuickValid<false>(docs[i].bytes())) return false;
  }
  return true;
}

// The checks, in order: the declared length is readable and not negative, fits in the input, is at
// least 5 and ends on 0x00; then every element inside the declared length is readable, passes
// Element::Validate and, in an array, carries its position as key; then the terminator follows the
// last element. Elements are read from the declared length's bytes only, so an element that runs
// past the declared end is an unreadable element even when the input goes on (a document inside a
// larger buffer must not borrow its neighbour's bytes). Valid input takes the fast pass alone.
base::Error ValidateDocumentOrArray(std::span<const uint8_t> bytes, bool is_array) {
  if (PassesFastCheck(bytes, is_array)) return nullptr;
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
    // has just checked both on the same bytes.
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
