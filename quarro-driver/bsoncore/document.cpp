#include "quarro-driver/bsoncore/document.h"

#include <algorithm>
#include <array>
#include <cstddef>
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

    const auto type = static_cast<Type>(match->bytes()[0]);
    if (type != TypeEmbeddedDocument && type != TypeArray) {
      return base::Unexpected(base::MakeError<InvalidDepthTraversalError>(std::string(key), type));
    }
    // An array is looked up like a document, so the key "0" finds its first value.
    const std::span<const uint8_t> value_bytes = match->bytes().subspan(key.size() + 2);
    auto [nested, rest, ok] = ReadDocument(value_bytes);
    if (!ok) return base::Unexpected(NewInsufficientBytesError(value_bytes, value_bytes));
    current = nested.bytes();
  }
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
// ReadElement has just checked on the same bytes, so it cannot fail here. The elements are first
// gathered on the stack, so a document of up to kOnStack elements costs one allocation of the
// exact size instead of the vector's repeated growth.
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
// to the walker's loop, which names it after listing the same elements before it.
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
  // The loop tests only the slots; the split finds the end of the document in its rare path.
  const auto into_slot = [&](std::size_t key_end, std::size_t size) __attribute__((always_inline)) {
    *slot++ = Element(std::span<const uint8_t>(p, size), Element::SplitKeyEnd{key_end});
    p += size;
    room -= size;
  };
  while (slot != limit && internal::WideSplitInto(p, room, into_slot)) {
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
    while (internal::WideSplitInto(p, room, appended)) {
    }
  }
  if (declared - 4 - (p - begin) > 1) [[unlikely]]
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
