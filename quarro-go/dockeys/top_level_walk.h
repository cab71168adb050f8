// The walk behind document keys: one pass over a document's top-level elements that finds the
// first element of each of a few names at once (every name a shard-key pattern needs there). Not
// part of this library's interface: use dockeys.h. Pure functions over bytes the caller holds; call
// from any thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace quarrogo::dockeys::internal {

// The most names one walk looks for.
inline constexpr size_t kMaxNames = 17;

// The names one walk looks for, each once. The names point into the pattern (or the caller's
// text) and live as long as it does. Only the added entries are ever written, so that making one
// per call costs nothing beside them.
class Names {
 public:
  Names() {}
  // Adds name unless it is there already; its index either way.
  // REQUIRES: fewer than kMaxNames names; no 0x00 in name.
  size_t Add(std::string_view name) {
    for (size_t i = 0; i < count_; ++i) {
      if ((*this)[i] == name) return i;
    }
    data_[count_] = name.data();
    size_[count_] = name.size();
    if (name == "_id") id_ = count_;
    ends_ |= EndBit(name.size());
    return count_++;
  }

  size_t count() const { return count_; }
  // The index of the name "_id", or kNoID.
  static constexpr size_t kNoID = ~size_t{0};
  size_t id() const { return id_; }
  std::string_view operator[](size_t i) const { return {data_[i], size_[i]}; }

  // Whether an element whose key's 0x00 is at offset key_end (0: not known) may carry one of the
  // names: false only where the key's length is that of none. One shift and one test, which the
  // walk pays for every element.
  bool MayEndAt(size_t key_end) const { return MayEndAt(ends_, key_end); }
  // The bits MayEndAt tests, for a walk to keep in a register (the finds it writes might, for all
  // the compiler knows, be these names).
  uint64_t ends() const { return ends_; }
  static bool MayEndAt(uint64_t ends, size_t key_end) { return (ends >> (key_end & 63)) & 1; }

  // The bits of the names that are still missing, once a walk has found some (a found name's
  // length calls for no comparison any more). Defined below Finds.
  uint64_t EndsOfMissing(const struct Finds& finds) const;

 private:
  // A key of k bytes ends at offset k + 1; shifts take their count modulo 64, so a name of 63
  // bytes or more lets every key through to the comparison.
  static uint64_t EndBit(size_t name_size) {
    return name_size < 63 ? uint64_t{1} << (name_size + 1) : ~uint64_t{0};
  }

  const char* data_[kMaxNames];
  size_t size_[kMaxNames];
  size_t count_ = 0;
  size_t id_ = kNoID;
  // Bit e (modulo 64): a name whose key ends at offset e; bit 0, an unknown end, always.
  uint64_t ends_ = 1;
};

// What a walk found: for each name i, the first element with that key at at[i] (size[i] bytes),
// or nullptr; err, when the walk stopped at malformed bytes before finding them all (a name not
// found then has that error). Only the entries of the walk's names are set.
struct Finds {
  const uint8_t* at[kMaxNames];
  size_t size[kMaxNames];
  base::Error err;
};

inline uint64_t Names::EndsOfMissing(const Finds& finds) const {
  uint64_t ends = 1;
  for (size_t i = 0; i < count_; ++i) {
    if (finds.at[i] == nullptr) ends |= EndBit(size_[i]);
  }
  return ends;
}

// One walk of doc's top level for names, stopping once all are found. Where the walk is the same
// as a lookup of each name alone, so is its answer: a name found before malformed bytes is found.
void WalkTopLevel(std::span<const uint8_t> doc, const Names& names, Finds& finds);

}  // namespace quarrogo::dockeys::internal
