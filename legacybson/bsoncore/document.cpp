/*
 * Reads BSON documents, arrays and elements in place, without copying the bytes they view. Walk
 * takes the length prefix and then splits off one element after another; lookup, indexing and the
 * listings are built on it, while validation uses its start and then runs its own loop. An element
 * is cut again into type byte, key and value on each request, as nothing parsed is kept. The Err
 * methods report failures, and their short forms return an empty result or, for Index, end the
 * process.
 */
#include "legacybson/bsoncore/document.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "legacybson/bsoncore/errors.h"
#include "legacybson/bsoncore/read.h"
#include "legacybson/bsoncore/value.h"
#include "legacybson/bsoncore/walk.h"

namespace legacybson::bsoncore {

namespace internal {

// Must succeed before Next is called, since it sets the state that Next advances. A declared
// length larger than the input is accepted here, so the leading elements of a truncated document
// can still be read.
base::Error Walk::Start() {
  const std::optional<int32_t> length = ReadLength(input_);
  if (!length) {
    // With fewer than 4 bytes there is no position 4 to cut at, so the whole input is reported
    // instead.
    return NewInsufficientBytesError(input_, input_.size() < 4 ? input_ : input_.subspan(4));
  }
  length_ = *length;
  remaining_ = length_ - 4;
  // Elements are cut from the smaller of declared and available length, while remaining_ follows
  // the declared one. With 21 declared and 16 present, rest_ gets 12 bytes and remaining_ is 17.
  const int64_t end = std::min<int64_t>(length_, static_cast<int64_t>(input_.size()));
  // A declared length below 4 would make end - 4 negative and wrap to a huge size, hence the empty
  // view.
  rest_ = end > 4 ? input_.subspan(4, static_cast<size_t>(end - 4)) : input_.subspan(4, 0);
  return nullptr;
}

// On failure the walk does not advance: remaining_ and rest_ change only once an element has been
// split off.
base::Result<Element> Walk::Next() {
  auto [element, after, ok] = ReadElement(rest_);
  if (!ok) return base::Unexpected(NewInsufficientBytesError(input_, input_.subspan(offset())));
  remaining_ -= static_cast<int64_t>(element.bytes().size());
  rest_ = after;
  return element;
}

}  // namespace internal

namespace {

bool KeyIs(std::span<const uint8_t> key, std::string_view want) {
  // The cast matters where char is signed: without it, key bytes from 0x80 up would never equal
  // the same byte in want.
  return std::equal(key.begin(), key.end(), want.begin(), want.end(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

base::Result<Element> IndexElement(std::span<const uint8_t> bytes, size_t i) {
  internal::Walk walk(bytes);
  if (base::Error err = walk.Start()) return base::Unexpected(err);
  for (size_t position = 0; walk.More(); ++position) {
    auto element = walk.Next();
    // Leaves with the wanted element or with the first read error before it. Elements after
    // position i are not looked at, so faults there go unnoticed.
    if (!element || position == i) return element;
  }
  return base::Unexpected(ErrOutOfBounds);
}

// The first fault drops the values gathered so far, and the caller gets just the error.
base::Result<std::vector<Value>> CollectValues(std::span<const uint8_t> bytes) {
  internal::Walk walk(bytes);
  if (base::Error err = walk.Start()) return base::Unexpected(err);
  std::vector<Value> values;
  while (walk.More()) {
    auto element = walk.Next();
    if (!element) return base::Unexpected(element.error());
    const Value v = element->Value();
    if (base::Error err = v.Validate()) return base::Unexpected(err);
    values.push_back(v);
  }
  return values;
}

base::Error ValidateDocumentOrArray(std::span<const uint8_t> bytes, bool is_array) {
  internal::Walk walk(bytes);
  if (base::Error err = walk.Start()) return err;
  const int64_t length = walk.declared_length();
  const auto available = static_cast<int64_t>(bytes.size());
  // Has to come before the terminator check, which indexes bytes by the declared length.
  if (length > available) {
    return base::MakeError<ValidationError>(
        fmt::format("{} length exceeds available bytes. length={} remainingBytes={}",
                    is_array ? "array" : "document", length, available));
  }
  // Length 0 is tested first because length - 1 would index before the start.
  if (length == 0 || bytes[static_cast<size_t>(length - 1)] != 0x00) return ErrMissingNull;
  // The elements are split off directly; the error is built only on the failing one.
  size_t read = 0;
  std::span<const uint8_t> rest = walk.rest();
  // Stops at 1 because the last byte is the terminator. A 21-byte document with elements of 7 and
  // 9 bytes counts 17, 10, 1.
  for (int64_t remaining = walk.remaining(); remaining > 1; ++read) {
    auto [element, after, ok] = ReadElement(rest);
    if (!ok) {
      // rest always points into bytes, so the pointer difference is the offset of the element that
      // failed.
      return NewInsufficientBytesError(
          bytes, bytes.subspan(static_cast<size_t>(rest.data() - bytes.data())));
    }
    remaining -= static_cast<int64_t>(element.bytes().size());
    rest = after;
    // Element::Validate reads the value again on the element's own bytes. ReadElement has checked
    // the same length, which can only come out otherwise when the value is shorter than the
    // 4-byte length prefix it declares (a nested length below 4): check just those.
    if (element.bytes().size() < 4 + 2 + element.KeyBytes().size()) {
      if (base::Error err = element.Validate()) return err;
    }
    // Nor does it read a binary's subtype: the old one's inner length is checked here.
    if (element.bytes()[0] == bsontype::Binary.code) {
      // The 2 skips the type byte and the zero that ends the key.
      const std::span<const uint8_t> value = element.bytes().subspan(element.KeyBytes().size() + 2);
      if (!internal::OldBinaryIntact(value)) return NewOldBinaryLengthError(value);
    }
    if (is_array) {
      const std::span<const uint8_t> key = element.KeyBytes();
      // The text must match exactly, so "00" is refused at position 0, as is "2" at position 1.
      if (!KeyIs(key, std::to_string(read))) {
        const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
        return base::New(fmt::format("array key {} is out of order or invalid", base::Quote(text)));
      }
    }
  }
  // With no element read this is the byte after the prefix, which for a declared length of 4
  // lies past the document; after elements it must lie inside the declared length.
  if (read == 0) {
    if (bytes.size() <= 4 || bytes[4] != 0x00) return ErrMissingNull;
  } else if (rest.empty() || rest[0] != 0x00) {
    // An int32 element can fill all 7 bytes after the prefix of an 11-byte document. Its own last
    // zero then passes the earlier check of the final byte, but rest is empty here.
    return ErrMissingNull;
  }
  return nullptr;
}

}  // namespace

// ---- Document ----

base::Result<Value> Document::LookupErr(std::initializer_list<std::string_view> keys) const {
  return LookupErr(std::span<const std::string_view>(keys.begin(), keys.size()));
}

// The path is followed with a loop, one level per key, so the depth of the input never becomes
// depth of the stack.
base::Result<Value> Document::LookupErr(std::span<const std::string_view> keys) const {
  // The loop reads keys[0] unchecked, so an empty path must leave here. Later indexes stay in
  // range because the last key returns inside the loop.
  if (keys.empty()) return base::Unexpected(ErrEmptyKey);
  std::span<const uint8_t> current = bytes_;
  for (size_t depth = 0;; ++depth) {
    const std::string_view key = keys[depth];
    internal::Walk walk(current);
    if (base::Error err = walk.Start()) return base::Unexpected(err);
    std::optional<Element> match;
    // With duplicate keys the first one wins, and a fault behind the match is not seen.
    while (walk.More() && !match) {
      auto element = walk.Next();
      if (!element) return base::Unexpected(element.error());
      if (KeyIs(element->KeyBytes(), key)) match = *element;
    }
    if (!match) return base::Unexpected(ErrElementNotFound);
    base::Result<Value> value = match->ValueErr();
    if (depth + 1 == keys.size()) return value;
    const Type type{match->bytes()[0]};
    // Checked before the value's own error, so a path through a scalar reports its type.
    if (type != bsontype::EmbeddedDocument && type != bsontype::Array) {
      return base::Unexpected(base::MakeError<InvalidDepthTraversalError>(std::string(key), type));
    }
    if (!value) return value;
    // The nested value starts with its own length prefix, so the next round walks it like a
    // top-level document.
    current = value->data;
  }
}

// A missing key and malformed bytes look the same to the caller; use LookupErr to tell them apart.
Value Document::Lookup(std::initializer_list<std::string_view> keys) const {
  base::Result<Value> v = LookupErr(keys);
  return v ? *v : Value{};
}

base::Result<Element> Document::IndexErr(size_t i) const { return IndexElement(bytes_, i); }

Element Document::Index(size_t i) const {
  base::Result<Element> element = IndexErr(i);
  if (!element) internal::Raise(element.error());
  return *element;
}

base::Result<std::vector<Element>> Document::Elements() const {
  internal::Walk walk(bytes_);
  if (base::Error err = walk.Start()) return base::Unexpected(err);
  std::vector<Element> elements;
  while (walk.More()) {
    auto element = walk.Next();
    if (!element) return base::Unexpected(element.error());
    // Next goes by the outer length of a binary, so an old-subtype value with a wrong inner length
    // is caught only here.
    if (base::Error err = element->Validate()) return base::Unexpected(err);
    elements.push_back(*element);
  }
  return elements;
}

base::Result<std::vector<Value>> Document::Values() const { return CollectValues(bytes_); }

base::Error Document::Validate() const { return ValidateDocumentOrArray(bytes_, false); }

// ---- Array ----

base::Result<Value> Array::IndexErr(size_t i) const {
  // Found by position alone; the keys are not compared, so with keys "0" and "2" index 1 gives the
  // value under "2".
  base::Result<Element> element = IndexElement(bytes_, i);
  if (!element) return base::Unexpected(element.error());
  return element->Value();  // the zero Value when unreadable, without an error
}

Value Array::Index(size_t i) const {
  base::Result<Value> v = IndexErr(i);
  if (!v) internal::Raise(v.error());
  return *v;
}

base::Result<std::vector<Value>> Array::Values() const { return CollectValues(bytes_); }

base::Error Array::Validate() const { return ValidateDocumentOrArray(bytes_, true); }

// ---- Element ----

base::Result<std::span<const uint8_t>> Element::KeyBytesErr() const {
  if (bytes_.empty()) return base::Unexpected(ErrElementMissingType);
  // The search starts after the type byte, which is not part of the key. For 0x10 'a' 0x00 the
  // zero is at 2 and the key is the 1 byte from 1.
  const auto end = std::find(bytes_.begin() + 1, bytes_.end(), uint8_t{0});
  if (end == bytes_.end()) return base::Unexpected(ErrElementMissingKey);
  return bytes_.subspan(1, static_cast<size_t>(end - bytes_.begin()) - 1);
}

base::Result<std::string> Element::KeyErr() const {
  auto key = KeyBytesErr();
  if (!key) return base::Unexpected(key.error());
  return std::string(reinterpret_cast<const char*>(key->data()), key->size());
}

// An empty result can mean an empty key or an unreadable one; KeyBytesErr distinguishes them.
std::span<const uint8_t> Element::KeyBytes() const {
  auto key = KeyBytesErr();
  return key ? *key : std::span<const uint8_t>();
}

std::string Element::Key() const {
  auto key = KeyErr();
  return key ? *key : std::string();
}

base::Result<Value> Element::ValueErr() const {
  auto key = KeyBytesErr();
  if (!key) return base::Unexpected(key.error());
  // In range because the key's terminator was found at key->size() + 1; the view is empty when
  // nothing follows it.
  const std::span<const uint8_t> after = bytes_.subspan(key->size() + 2);
  auto [value, rest, ok] = ReadValue(after, Type{bytes_[0]});
  if (!ok) return base::Unexpected(NewInsufficientBytesError(bytes_, after));
  return value;
}

Value Element::Value() const {
  auto v = ValueErr();
  return v ? *v : bsoncore::Value{};
}

base::Error Element::Validate() const {
  auto key = KeyBytesErr();
  if (!key) return key.error();
  return bsoncore::Value{Type{bytes_[0]}, bytes_.subspan(key->size() + 2)}.Validate();
}

bool Element::CompareKey(std::span<const uint8_t> key) const {
  if (bytes_.size() < 2) return false;
  auto own = KeyBytesErr();
  if (!own) return false;
  // A key given as 'a' 0x00 'z' compares as "a"; without a zero the whole span counts.
  const auto cut = std::find(key.begin(), key.end(), uint8_t{0});
  return std::equal(own->begin(), own->end(), key.begin(), cut);
}

TANDRY_DEFINE_OPAQUE(Document, "bsoncore.Document", kSlice)
TANDRY_DEFINE_OPAQUE(Array, "bsoncore.Array", kSlice)

}  // namespace legacybson::bsoncore
