/*
 * Walks an encoded array in two ways: Next steps one element at a time from the stored offset,
 * while Count and Documents scan the whole array and leave that offset alone. Documents also
 * requires each value to be an embedded document and stops at the first that is not.
 */
#include "quarro-driver/bsoncore/iterator.h"

#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/walker.h"

namespace quarro::bsoncore {

base::Result<Value> Iterator::Next() {
  const std::span<const uint8_t> bytes = list_.bytes();
  if (pos_ >= bytes.size()) return base::Unexpected(ErrEOF);
  if (pos_ < 4) {
    if (bytes.size() < 4) return base::Unexpected(ErrCorruptedDocument);
    pos_ = 4;
  }
  // A lone 0x00 is the array's terminator; the offset stays on it, so later calls give ErrEOF
  // again.
  if (bytes.size() - pos_ == 1 && bytes[pos_] == 0x00) return base::Unexpected(ErrEOF);
  auto [element, rest, ok] = ReadElement(bytes.subspan(pos_));
  if (!ok) return base::Unexpected(ErrCorruptedDocument);
  pos_ += element.size();
  // The value is taken as split, type byte and the bytes after the key, without reading it again.
  const std::size_t key_length = element.KeyBytes().size();
  // The 2 covers the type byte and the key's terminator: with key "0" the value starts at offset 1
  // + 2 = 3.
  return Value{static_cast<Type>(element.bytes()[0]), element.bytes().subspan(key_length + 2)};
}

std::size_t Iterator::Count() const {
  const std::span<const uint8_t> bytes = list_.bytes();
  auto [length, rest, ok] = ReadLength(bytes);
  if (!ok || length < 0) return 0;
  std::size_t count = 0;
  // One leftover byte is taken as the terminator, whatever its value.
  while (rest.size() > 1) {
    auto next = ReadElement(rest);
    if (!next.ok) return 0;
    rest = next.rest;
    ++count;
  }
  return count;
}

base::Result<std::vector<Document>> Iterator::Documents() const {
  if (list_.empty()) return std::vector<Document>();
  auto values = internal::CollectValues(list_.bytes());
  if (!values) return base::Unexpected(ErrCorruptedDocument);
  std::vector<Document> documents;
  documents.reserve(values->size());
  for (const Value& value : *values) {
    if (value.type != TypeEmbeddedDocument) {
      return base::Unexpected(
          base::New("invalid DocumentSequence: a non-document value was found in sequence"));
    }
    documents.emplace_back(value.data);
  }
  return documents;
}

}  // namespace quarro::bsoncore
