// Cutting a list of document keys into consecutive read ranges of bounded byte size. Pure
// functions; call from any thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace verifier::persistence {

// Keys [start, end) of one read.
struct IndexRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// The ranges of keys with these byte lengths, in order: a range closes before the key that takes
// its total strictly past the byte limit, and that key opens the next range with its own length
// as the new total (so no range but a one-key range holds more than the limit). A key longer
// than the limit has a range of its own. No keys: the one range [0, 0).
[[nodiscard]] std::vector<IndexRange> cutIndexRanges(std::span<const int64_t> key_lengths);

}  // namespace verifier::persistence
