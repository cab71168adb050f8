// Iterator: walks the values of one encoded array in order, typically a batch of documents returned
// by a cursor. Used by one thread at a time; the array's bytes must outlive the iterator and every
// Value or Document it returns (they are views into them).
//
//   bsoncore::Iterator it(batch);
//   for (auto v = it.Next(); v; v = it.Next()) use(*v);
//   // the loop ends on ErrEOF, or on ErrCorruptedDocument for a broken batch

#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::bsoncore {

// The end of the values. Compared by identity; the text is the usual end-of-stream text.
inline const base::Error& ErrEOF = base::Sentinel(base::New("EOF"));

// The array's bytes cannot be split into elements.
inline const base::Error& ErrCorruptedDocument =
    base::Sentinel(base::New("invalid DocumentSequence: corrupted document"));

class Iterator {
 public:
  Iterator() = default;
  explicit Iterator(bsoncore::Array list) : list_(list) {}

  const bsoncore::Array& List() const { return list_; }

  // The next value of the array (a view), ErrEOF at the end, ErrCorruptedDocument when the next
  // element cannot be read (the position is then left where it was). The array's declared length
  // is skipped, not used: the walk ends on a final lone 0x00 byte.
  [[nodiscard]] base::Result<Value> Next();

  // The number of elements from offset 4 on; 0 when the array is shorter than 4 bytes, declares a
  // negative length, or holds any element that cannot be read. Does not move the position.
  std::size_t Count() const;

  // Every value as a document (views into the array), independent of the position. An empty array
  // gives no documents; unreadable values give ErrCorruptedDocument; a value of another type gives
  // "invalid DocumentSequence: a non-document value was found in sequence".
  [[nodiscard]] base::Result<std::vector<Document>> Documents() const;

  // True when the array is shorter than 6 bytes (the empty array is 5).
  bool Empty() const { return list_.size() < 6; }

  // Starts over from the first value.
  void Reset() { pos_ = 0; }

 private:
  bsoncore::Array list_;
  std::size_t pos_ = 0;  // byte offset of the next element; 0 before the first Next
};

}  // namespace quarro::bsoncore
