// The events of one change stream batch written one after the other into one block, in the bytes
// the reply carries: a common event is written field by field straight from its change and the
// stored image (no value tree, no second encoding), any other is encoded from its tree. Seal
// hands the events out as stored documents that view the block.
//
// Thread-safety: a value of one cursor, used by the getMore driving it.

#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "testcluster/core/value.h"

namespace testcluster {

class EventBytes {
 public:
  // The events written since the last Seal or Clear.
  size_t count() const { return events_.size(); }

  // Starts an event; the field writes that follow are its fields until End.
  void Begin();
  // Ends the event begun last; its size in bytes.
  size_t End();
  // Takes back the event just ended (one over the batch's limit).
  void Unwrite();
  // Appends an event already encoded; its size.
  size_t AddEncoded(std::span<const uint8_t> doc);

  // Fields of the event being written (or of the sub-document opened last).
  void String(std::string_view key, std::string_view s);
  void Int64(std::string_view key, int64_t v) { Fixed(Type::kInt64, key, v); }
  void DateTime(std::string_view key, int64_t ms) { Fixed(Type::kDateTime, key, ms); }
  void Timestamp(std::string_view key, uint64_t bits) {
    Fixed(Type::kTimestamp, key, static_cast<int64_t>(bits));
  }
  void Null(std::string_view key) { Head(Type::kNull, key); }
  void Binary(std::string_view key, uint8_t subtype, std::string_view bytes);
  // A sub-document given as its encoded bytes.
  void Embedded(std::string_view key, std::span<const uint8_t> doc);
  // A whole element (type, key and value) copied as it is.
  void Element(std::span<const uint8_t> element) { Raw(element.data(), element.size()); }
  // A field encoded from its value tree.
  void FromTree(std::string_view key, Value v);
  // Opens a sub-document under key; CloseDocument(the returned place) ends it.
  size_t OpenDocument(std::string_view key);
  void CloseDocument(size_t at);

  // Moves the events into *out, in order, as documents viewing the block (which goes back to the
  // buffer pool with the last of them).
  void Seal(std::vector<DocPtr>* out);
  // Forgets the events (a batch that failed), keeping the block for the next.
  void Clear();

 private:
  void Reserve(size_t n) {
    if (used_ + n > block_.capacity) Grow(n);
  }
  void Grow(size_t n);
  void Raw(const void* p, size_t n) {
    Reserve(n);
    std::memcpy(block_.data.get() + used_, p, n);
    used_ += n;
  }
  void Byte(uint8_t b) {
    Reserve(1);
    block_.data[used_++] = b;
  }
  void Int32At(size_t at, int32_t v) { std::memcpy(block_.data.get() + at, &v, 4); }
  void Head(Type type, std::string_view key);
  void Fixed(Type type, std::string_view key, int64_t v);

  ByteBlock block_;
  size_t used_ = 0;
  size_t start_ = 0;                               // where the event being written begins
  std::vector<std::pair<size_t, size_t>> events_;  // offset and size of each event
  size_t largest_ = 0;            // the most bytes a batch has taken: the next block's size
  std::vector<uint8_t> scratch_;  // for encoding trees
};

}  // namespace testcluster
