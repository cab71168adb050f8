#include "quarro-driver/bsoncore/document.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/panic.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/value_length.h"
#include "quarro-driver/bsoncore/walker.h"

namespace quarro::bsoncore {
namespace {

bool KeyEquals(std::span<const uint8_t> key_bytes, std::string_view key) {
  return std::ranges::equal(key_bytes, key,
                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

// Key equality for the fast walk, inline: keys are short, and a call to memcmp would cost more
// than the comparison. Keys of 4 to 16 bytes are compared as two overlapping words, the first and
// the last of the key.
[[gnu::always_inline]] inline bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 4);
    std::memcpy(&b0, b.data(), 4);
    std::memcpy(&a1, a.data() + n - 4, 4);
    std::memcpy(&b1, b.data() + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

enum class FastWalk { kStopped, kEnded, kGeneral };

// The lookups' walk over a document whose declared length lies within its bytes: take(key, value)
// for each element in order until it returns true (kStopped) or the elements end (kEnded). Elements
// are split as the listings split them, within the declared length, so the walk meets the same
// elements as the Walker. kGeneral where the Walker must go instead, which then names the fault or
// reads the odd element: a declared length below 5 or past the bytes, an element that cannot be
// read, a block value too short for its own length field.
template <class Take>
[[gnu::always_inline]] inline FastWalk WalkFast(std::span<const uint8_t> bytes, Take&& take) {
  if (bytes.size() < static_cast<std::size_t>(EmptyDocumentLength)) return FastWalk::kGeneral;
  const int64_t length = internal::LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || static_cast<uint64_t>(length) > bytes.size()) {
    return FastWalk::kGeneral;
  }
  const uint8_t* p = bytes.data() + 4;
  const uint8_t* const end = bytes.data() + length;
  // Change events and replies have keys of up to 14 bytes ("collectionUUID", "operationType"),
  // which the wide split takes in its jump; longer keys go through its slow way.
  std::size_t key_end = 0;
  std::size_t size = 0;
  while (end - p > 1) {
    if (!internal::WideSplitInto(p, static_cast<std::size_t>(end - p),
                                 [&](std::size_t k, std::size_t n) {
                                   key_end = k;
                                   size = n;
                                 }) ||
        key_end == 0) [[unlikely]] {
      return FastWalk::kGeneral;
    }
    const std::string_view key(reinterpret_cast<const char*>(p + 1), key_end - 1);
    const Value value{static_cast<Type>(p[0]),
                      std::span<const uint8_t>(p + key_end + 1, size - key_end - 1)};
    if (take(key, value)) return FastWalk::kStopped;
    p += size;
  }
  return FastWalk::kEnded;
}

// LookupErr's general walk, from depth on, with the errors it names.
base::Result<Value> LookupGeneral(std::span<const uint8_t> current,
                                  std::span<const std::string_view> keys, std::size_t depth);

// The step from a found value to the document it opens for the next key of a path.
base::Result<std::span<const uint8_t>> Descend(const Value& found, std::string_view key) {
  if (found.type != TypeEmbeddedDocument && found.type != TypeArray) {
    return base::Unexpected(
        base::MakeError<InvalidDepthTraversalError>(std::string(key), found.type));
  }
  // An array is looked up like a document, so the key "0" finds its first value.
  auto [nested, rest, ok] = ReadDocument(found.data);
  if (!ok) return base::Unexpected(NewInsufficientBytesError(found.data, found.data));
  return nested.bytes();
}

base::Result<Value> LookupGeneral(std::span<const uint8_t> current,
                                  std::span<const std::string_view> keys, std::size_t depth) {
  for (;; ++depth) {
    const std::string_view key = keys[depth];
    internal::Walker walker(current);
    if (base::Error err = walker.Start()) return base::Unexpected(err);
    std::optional<Element> match;
    while (walker.More() && !match) {
      auto element = walker.Next();
      if (!element) return base::Unexpected(element.error());
      if (KeyEquals(element->KeyBytes(), key)) match = *element;
    }
    if (!match) return base::Unexpected(ErrElementNotFound);
    if (depth + 1 == keys.size()) return match->ValueErr();
    // The bytes after the key as they stand: a block too short to open is named by those bytes.
    const Value after{static_cast<Type>(match->bytes()[0]), match->bytes().subspan(key.size() + 2)};
    auto nested = Descend(after, key);
    if (!nested) return base::Unexpected(nested.error());
    current = *nested;
  }
}

}  // namespace

// The fast pass first and alone: the call that names a fault comes only after it says no.
base::Error Document::Validate() const {
  if (internal::DocumentPassesFastCheck(bytes_)) [[likely]]
    return nullptr;
  return internal::FindFault(bytes_, /*is_array=*/false);
}

base::Error Document::ValidateAll(std::span<const Document> docs) {
  if (internal::PassFastCheckAll(docs)) return nullptr;
  for (const Document& doc : docs) {
    if (base::Error err = doc.Validate()) return err;
  }
  return nullptr;
}

// The path is followed with a loop, one nesting level per key, so the depth of the input never
// becomes depth of the stack.
base::Result<Value> Document::LookupErr(std::span<const std::string_view> keys) const {
  if (keys.empty()) return base::Unexpected(ErrEmptyKey);
  std::span<const uint8_t> current = bytes_;
  for (std::size_t depth = 0;; ++depth) {
    const std::string_view key = keys[depth];
    Value found;
    const FastWalk walk = WalkFast(current, [&](std::string_view k, const Value& v) {
      if (!SameKey(k, key)) return false;
      found = v;
      return true;
    });
    if (walk == FastWalk::kGeneral) [[unlikely]]
      return LookupGeneral(current, keys, depth);
    if (walk == FastWalk::kEnded) return base::Unexpected(ErrElementNotFound);
    if (depth + 1 == keys.size()) return found;
    auto nested = Descend(found, key);
    if (!nested) return base::Unexpected(nested.error());
    current = *nested;
  }
}

base::Error Document::LookupEach(std::span<const std::string_view> keys,
                                 std::span<Value> values) const {
  std::ranges::fill(values, Value{});
  std::size_t missing = keys.size();
  if (missing == 0) return nullptr;
  // Each element's key is compared with the keys not yet found (a found value has a type byte,
  // never 0); a found key's value is never replaced, so the first element of a key wins as in
  // LookupErr.
  auto unfound = [&](std::string_view k) -> std::size_t {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (values[i].type == Type{} && SameKey(k, keys[i])) return i;
    }
    return keys.size();
  };
  const FastWalk walk = WalkFast(bytes_, [&](std::string_view k, const Value& v) {
    const std::size_t i = unfound(k);
    if (i == keys.size()) return false;
    values[i] = v;
    return --missing == 0;
  });
  if (walk != FastWalk::kGeneral) [[likely]]
    return nullptr;
  // The general walk from the start, for its errors; the values are found again on the way.
  std::ranges::fill(values, Value{});
  missing = keys.size();
  internal::Walker walker(bytes_);
  if (base::Error err = walker.Start()) return err;
  while (walker.More() && missing > 0) {
    auto element = walker.Next();
    if (!element) return element.error();
    const std::span<const uint8_t> key = element->KeyBytes();
    const std::size_t i =
        unfound(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (i == keys.size()) continue;
    auto value = element->ValueErr();
    if (!value) return value.error();
    values[i] = *value;
    --missing;
  }
  return nullptr;
}

base::Result<Element> Document::IndexErr(std::size_t i) const {
  return internal::IndexElement(bytes_, i);
}

Element Document::Index(std::size_t i) const {
  auto element = IndexErr(i);
  if (!element) base::Panic(element.error().Message());
  return *element;
}

// Element::Validate is not called: it checks the key terminator and the value length, which
// ReadElement has just checked on the same bytes, so only its old binary check (OldBinaryFault) is
// left to make. The elements are first gathered on the stack, so a document of up to kOnStack
// elements costs one allocation of the exact size instead of the vector's repeated growth.
base::Result<std::vector<Element>> Document::Elements() const {
  constexpr std::size_t kOnStack = 64;
  internal::Walker walker(bytes_);
  if (base::Error err = walker.Start()) return base::Unexpected(err);
  std::array<Element, kOnStack> head;
  std::size_t n = 0;
  std::vector<Element> elements;
  while (walker.More()) {
    auto element = walker.Next();
    if (!element) return base::Unexpected(element.error());
    if (base::Error err = internal::OldBinaryFault(element->Value())) return base::Unexpected(err);
    if (n < kOnStack) {
      head[n++] = *element;
      continue;
    }
    if (elements.empty()) {
      elements.reserve(4 * kOnStack);
      elements.assign(head.begin(), head.end());
    }
    elements.push_back(*element);
  }
  if (elements.empty()) {
    elements.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return elements;
}

namespace {

// Elements(out) by the walker's own loop: the same elements, and the walker's error for a fault.
base::Error ListByWalker(std::span<const uint8_t> bytes, std::vector<Element>& out) {
  out.clear();
  internal::Walker walker(bytes);
  if (base::Error err = walker.Start()) return err;
  while (walker.More()) {
    auto element = walker.Next();
    if (!element) return element.error();
    if (base::Error err = internal::OldBinaryFault(element->Value())) return err;
    out.push_back(*element);
  }
  return nullptr;
}

}  // namespace

// The split of ReadElement for keys of up to 14 bytes (WideSplitInto), each of its arms storing
// the element it splits into the slots out already has, through a pointer: the list's size is set
// once at the end rather than per element. Elements past those slots are appended one by one,
// each written once: growing the list by resizing it would first fill the new slots with empty
// elements, on every document longer than the one before. The walk
// runs on the bytes at hand within the declared length, as the walker's does; a fault (a length
// that cannot be read, an element that cannot, input that ends before the declared end) is left
// to the walker's loop, which names it after listing the same elements before it; so is a binary
// of the old subtype that breaks its rule, which the split's binary arm only notes.
base::Error Document::Elements(std::vector<Element>& out) const {
  if (bytes_.size() < 4) [[unlikely]]
    return ListByWalker(bytes_, out);
  const int64_t declared = internal::LoadInt32(bytes_.data());
  if (declared < 0) [[unlikely]]
    return ListByWalker(bytes_, out);
  const uint8_t* const begin = bytes_.data() + 4;
  const uint8_t* p = begin;
  std::size_t room =
      std::min(static_cast<std::size_t>(std::max<int64_t>(declared - 4, 0)), bytes_.size() - 4);
  Element* slot = out.data();
  Element* const limit = slot + out.size();
  bool binaries_intact = true;
  const auto note_binary = [&](const uint8_t* value) __attribute__((always_inline)) {
    binaries_intact &= internal::OldBinaryIntact(value);
  };
  // The loop tests only the slots; the split finds the end of the document in its rare path.
  const auto into_slot = [&](std::size_t key_end, std::size_t size) __attribute__((always_inline)) {
    *slot++ = Element(std::span<const uint8_t>(p, size), Element::SplitKeyEnd{key_end});
    p += size;
    room -= size;
  };
  while (slot != limit && internal::WideSplitInto(p, room, into_slot, note_binary)) {
  }
  if (slot != limit) {
    out.erase(out.begin() + (slot - out.data()), out.end());
  } else {
    const auto appended = [&](std::size_t key_end, std::size_t size)
        __attribute__((always_inline)) {
      out.emplace_back(std::span<const uint8_t>(p, size), Element::SplitKeyEnd{key_end});
      p += size;
      room -= size;
    };
    while (internal::WideSplitInto(p, room, appended, note_binary)) {
    }
  }
  if (declared - 4 - (p - begin) > 1 || !binaries_intact) [[unlikely]]
    return ListByWalker(bytes_, out);
  return nullptr;
}

base::Result<std::vector<Value>> Document::Values() const {
  return internal::CollectValues(bytes_);
}

base::Error Document::AppendValues(std::vector<Value>& out) const {
  return internal::AppendValues(bytes_, out);
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_OPAQUE(Document, "bsoncore.Document", kSlice)

}  // namespace quarro::bsoncore
