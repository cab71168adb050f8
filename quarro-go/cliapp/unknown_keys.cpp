/*
 * Pairs the configuration keys that equal no flag name with the closest flag name and words the
 * warning. UnknownKeys calls NearestFlagName for such a key; that ranks the flags by one
 * edit-distance routine run with two comparisons, first ignoring case and then exact.
 */
#include "quarro-go/cliapp/unknown_keys.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "quarro-go/cliapp/yaml_source.h"

namespace quarrogo::cliapp {
namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The optimal string alignment distance; `same` says whether two characters match.
template <typename Same>
size_t AlignmentDistance(std::string_view a, std::string_view b, Same same) {
  // Three rows of the table: i - 2, i - 1 and i.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      // A swap of neighbours extends the result from two rows up and two columns left: for "ab"
      // and "ba" that is 0 + 1, where two replacements would cost 2. before holds a real row only
      // from i = 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: the finished one ends in prev, and the oldest buffer becomes row, to be
    // overwritten in full.
    std::swap(before, prev);
    std::swap(prev, row);
  }
  return prev[b.size()];
}

}  // namespace

std::string UnknownKey::Warning() const {
  if (nearest.empty()) return base::Sprintf("unknown configuration key %q (no such flag)", key);
  return base::Sprintf("unknown configuration key %q (no such flag; did you mean %q?)", key,
                       nearest);
}

size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b) {
  return AlignmentDistance(a, b, [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

std::string NearestFlagName(std::string_view key, const std::vector<Flag>& flags) {
  const bool any_shown =
      std::any_of(flags.begin(), flags.end(), [](const Flag& f) { return !f.Hidden; });
  const Flag* best = nullptr;
  size_t best_folded = std::numeric_limits<size_t>::max();
  size_t best_exact = best_folded;
  for (const Flag& f : flags) {
    if (any_shown && f.Hidden) continue;
    size_t folded = EditDistanceIgnoringCase(key, f.Name);
    if (folded > best_folded) continue;
    size_t exact = AlignmentDistance(key, f.Name, [](char x, char y) { return x == y; });
    // "VERBOSITY" is at 0 from both "verbosity" and "Verbosity" without case; with case it is 9
    // against 8, so the second wins. The strict comparisons keep the earlier flag on a full tie.
    if (folded < best_folded || exact < best_exact) {
      best = &f;
      best_folded = folded;
      best_exact = exact;
    }
  }
  return best == nullptr ? std::string() : best->Name;
}

std::vector<UnknownKey> UnknownKeys(const InputSource& source, const std::vector<Flag>& flags) {
  std::vector<UnknownKey> out;
  for (const std::string& key : source.Keys()) {
    bool known =
        std::any_of(flags.begin(), flags.end(), [&](const Flag& f) { return f.Name == key; });
    if (!known) out.push_back(UnknownKey{.key = key, .nearest = NearestFlagName(key, flags)});
  }
  return out;
}

}  // namespace quarrogo::cliapp
