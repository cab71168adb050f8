// A map that remembers the order in which keys were first set, for options and documents whose
// field order matters. A value type; not synchronised.

#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarrogo::qmaps {

// REQUIRES: K is hashable with std::hash and equality-comparable.
template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;

  OrderedMap() = default;
  explicit OrderedMap(std::size_t capacity) {
    entries_.reserve(capacity);
    index_.reserve(capacity);
  }

  // A new key goes to the end; an existing key keeps its position and takes the value.
  void Set(const K& key, V value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(key, std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }

  // The value under key; the pointer lives until the map is next changed.
  const V* Get(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  std::size_t Len() const { return entries_.size(); }

  // Iteration in insertion order.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<K, std::size_t> index_;  // key -> position in entries_
};

}  // namespace quarrogo::qmaps
