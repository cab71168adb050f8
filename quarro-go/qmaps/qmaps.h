// Small operations over maps: counting into a map and building an insertion-ordered map from
// pairs. Not synchronised: the caller owns the maps.

#pragma once

#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/panic.h"
#include "quarro-go/qmaps/ordered_map.h"

namespace quarrogo::qmaps {

template <class K, class V>
struct Pair {
  K Key;
  V Value;
};

// Adds delta to m's entry for key, creating the entry at zero when absent. A null m is a
// programming error that stops the process with "<type> must be non-nil".
template <class Map>
void AddToMapValue(Map* m, const typename Map::key_type& key, typename Map::mapped_type delta) {
  if (m == nullptr) base::Panic(fmt::format("{} must be non-nil", base::TypeNameOf<Map*>::Name()));
  (*m)[key] += delta;
}

// The same on a map the caller holds directly (a C++ map is never null).
template <class Map>
void AddToMapValueNonPtr(Map& m, const typename Map::key_type& key,
                         typename Map::mapped_type delta) {
  m[key] += delta;
}

// An ordered map with the pairs set in list order: a repeated key keeps the position of its first
// occurrence and the value of its last.
template <class K, class V>
OrderedMap<K, V> NewOrderedMapFromPairs(const std::vector<Pair<K, V>>& pairs) {
  OrderedMap<K, V> out(pairs.size());
  for (const Pair<K, V>& p : pairs) out.Set(p.Key, p.Value);
  return out;
}

}  // namespace quarrogo::qmaps
