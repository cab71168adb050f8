// `SyncMap` is a typed map that many threads may read and change at once, for registries keyed by
// name or UUID. The default value is an empty, usable map. Every operation is safe for concurrent
// use; Len, ToPlainMap and Range see each entry at most once but are not snapshots of one instant.

#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace quarrogo::syncmap {

// REQUIRES: K is hashable with std::hash and equality-comparable; V is copyable.
template <class K, class V>
class SyncMap {
 public:
  using PlainMap = std::unordered_map<K, V>;

  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  // The value and true; the zero value and false when absent.
  std::pair<V, bool> Load(const K& key) const {
    base::ReaderLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(const K& key, V value) {
    base::WriterLock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }

  // The existing value and true, or stores value and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    base::WriterLock lock(mu_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Removes the entry: its former value and true; the zero value and false when absent.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    base::WriterLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {V{}, false};
    V value = std::move(it->second);
    map_.erase(it);
    return {std::move(value), true};
  }

  void Delete(const K& key) {
    base::WriterLock lock(mu_);
    map_.erase(key);
  }

  // Calls fn for each entry until it returns false, in no fixed order. fn runs without the lock
  // held, so it may change the map; entries changed meanwhile may or may not be seen.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    for (const auto& [k, v] : Entries()) {
      if (!fn(k, v)) return;
    }
  }

  std::size_t Len() const {
    base::ReaderLock lock(mu_);
    return map_.size();
  }

  void Clear() {
    base::WriterLock lock(mu_);
    map_.clear();
  }

  // A new ordinary map with every entry.
  PlainMap ToPlainMap() const {
    base::ReaderLock lock(mu_);
    return map_;
  }

 private:
  std::vector<std::pair<K, V>> Entries() const {
    base::ReaderLock lock(mu_);
    return std::vector<std::pair<K, V>>(map_.begin(), map_.end());
  }

  mutable base::SharedMutex mu_;
  PlainMap map_ GUARDED_BY(mu_);
};

}  // namespace quarrogo::syncmap
