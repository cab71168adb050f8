#include "verifier/persistence/index_ranges.h"

#include "verifier/persistence/names.h"

namespace verifier::persistence {

std::vector<IndexRange> cutIndexRanges(std::span<const int64_t> key_lengths) {
  std::vector<IndexRange> ranges;
  size_t start = 0;
  int64_t total = 0;
  for (size_t j = 0; j < key_lengths.size(); ++j) {
    total += key_lengths[j];
    if (total > kQueryContentByteLimit && j > start) {
      ranges.push_back({start, j});
      start = j;
      // The key that opens the range counts towards it: restarting at zero would let a range of
      // large keys build a query past the server's command size limit.
      total = key_lengths[j];
    }
  }
  ranges.push_back({start, key_lengths.size()});
  return ranges;
}

}  // namespace verifier::persistence
