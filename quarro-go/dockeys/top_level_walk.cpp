#include "quarro-go/dockeys/top_level_walk.h"

#include <cstring>

#include "quarro-driver/bsoncore/element_jump.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarrogo::dockeys::internal {
namespace bsoncore = quarro::bsoncore;

namespace {

// Resets finds for a walk of doc and checks the declared length; the first element and the bytes
// from it to the declared end, or false with finds.err set.
bool Begin(std::span<const uint8_t> doc, const Names& names, Finds& finds, const uint8_t*& p,
           size_t& room) {
  for (size_t i = 0; i < names.count(); ++i) finds.at[i] = nullptr;
  finds.err = nullptr;
  if (doc.size() < 5) {
    finds.err = bsoncore::NewInsufficientBytesError(doc, doc);
    return false;
  }
  int32_t length;
  std::memcpy(&length, doc.data(), 4);
  if (length < 5 || static_cast<size_t>(length) > doc.size()) {
    finds.err = bsoncore::NewDocumentLengthError(length, static_cast<int64_t>(doc.size()));
    return false;
  }
  p = doc.data() + 4;
  room = static_cast<size_t>(length) - 4;
  return true;
}

// Whether the name's bytes are at p. Names are short: a loop, not a call.
bool SameBytes(const uint8_t* p, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (p[i] != static_cast<uint8_t>(name[i])) return false;
  }
  return true;
}

// Records the element at p (a key of key_length bytes, size bytes in all) under the name it
// carries, if that name is still missing; true once no name is missing. Names are distinct, so
// at most one matches.
bool Match(const uint8_t* p, size_t key_length, size_t size, const Names& names, Finds& finds,
           size_t& missing) {
  for (size_t i = 0; i < names.count(); ++i) {
    const std::string_view name = names[i];
    if (finds.at[i] == nullptr && name.size() == key_length && SameBytes(p + 1, name)) {
      finds.at[i] = p;
      finds.size[i] = size;
      return --missing == 0;
    }
  }
  return false;
}

// Match for the element at p of size bytes whose key's 0x00 is at key_end (0: not known, for a
// block too short for its own length field: the key is measured).
bool MatchElement(const uint8_t* p, size_t key_end, size_t size, const Names& names, Finds& finds,
                  size_t& missing) {
  const size_t key_length =
      key_end != 0 ? key_end - 1 : bsoncore::internal::ZeroOffset(p + 1, p + size);
  return Match(p, key_length, size, names, finds, missing);
}

// The walk from the element at p to the end (room bytes left, the terminator included), each
// element split as a lookup splits it (the element jump's constant arms, the key's end among
// them, keep the walk's chain free of loads while the branch predictor is right).
void WalkFrom(std::span<const uint8_t> doc, const uint8_t* p, size_t room, const Names& names,
              Finds& finds, size_t missing) {
  uint64_t ends = names.ends();
  while (room > 1) {
    const bsoncore::internal::SplitExtent extent = bsoncore::internal::JumpElementExtent(p, room);
    if (extent.size == 0) [[unlikely]] {
      finds.err = bsoncore::NewInsufficientBytesError(doc, std::span(p, room));
      return;
    }
    if (Names::MayEndAt(ends, extent.key_end)) [[unlikely]] {
      const size_t before = missing;
      if (MatchElement(p, extent.key_end, extent.size, names, finds, missing)) return;
      // Keys of a found name's length (a path's head among other keys as long) need no
      // comparison any more, unless another missing name has it too.
      if (missing != before) ends = names.EndsOfMissing(finds);
    }
    p += extent.size;
    room -= extent.size;
  }
}

}  // namespace

void WalkTopLevel(std::span<const uint8_t> doc, const Names& names, Finds& finds) {
  const uint8_t* p;
  size_t room;
  if (!Begin(doc, names, finds, p, room)) return;
  WalkFrom(doc, p, room, names, finds, names.count());
}

}  // namespace quarrogo::dockeys::internal
