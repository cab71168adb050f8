// ConcurrentTable: a map whose lookups take no lock and write nothing shared, for the UUID map's
// two indexes, which every copied batch and applied change event consults. Not part of this
// directory's interface: GlobalUUIDMap is.
//
// Layout: an open-addressing array with linear probing, at most half full, whose slots point to
// immutable nodes {key, value or none}. A key keeps its slot once placed: storing over it or
// erasing it publishes a new node in the same slot (erasing stores a node without value), so a
// probe chain never breaks. When the array fills, the writer builds a larger one from the live
// nodes and publishes it; readers still probing the old array see the contents as they were.
//
// Reclamation: nodes and outgrown arrays stay alive until the table is destroyed, since a reader
// may still be probing them and readers announce nothing. They are added only by writes (an
// insertion, an overwrite, an erasure), which the UUID map makes once per collection and per
// DDL event, never per document, so what is kept is small beside the entries themselves.
//
// Thread safety: Find and ForEach run from any number of threads at once, also during writes;
// Store, Erase and LoadOrStore must be serialised by the owner (the table's own writer mutex
// does that here).

#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace tandry::globalstate::internal_globalstate {

// Hash: size_t operator()(const K&) const; keys compare with ==.
template <class K, class V, class Hash>
class ConcurrentTable {
 public:
  struct Node {
    K key;
    std::optional<V> value;  // none: erased
  };

  ConcurrentTable() { Publish(std::make_unique<Array>(3)); }
  ConcurrentTable(const ConcurrentTable&) = delete;
  ConcurrentTable& operator=(const ConcurrentTable&) = delete;

  // The value stored for key, or null. Lock-free; the pointer lives as long as the table.
  const V* Find(const K& key) const {
    const Array* a = current_.load(std::memory_order_acquire);
    for (size_t i = a->Home(hash_(key));; i = (i + 1) & a->mask) {
      const Node* n = a->slots[i].load(std::memory_order_acquire);
      if (n == nullptr) return nullptr;
      if (n->key == key) return n->value ? &*n->value : nullptr;
    }
  }

  // Calls fn(key, value) for every stored pair of the current array, each key at most once; may
  // or may not see pairs stored or erased during the walk. fn returns false to stop the walk.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    const Array* a = current_.load(std::memory_order_acquire);
    for (size_t i = 0; i <= a->mask; ++i) {
      const Node* n = a->slots[i].load(std::memory_order_acquire);
      if (n != nullptr && n->value && !fn(n->key, *n->value)) return;
    }
  }

  // Stores value under key, replacing a stored one.
  void Store(const K& key, V value) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    Put(key, std::move(value));
  }

  // The stored value and false when key is present; otherwise stores value and returns it with
  // true.
  std::pair<V, bool> LoadOrStore(const K& key, V value) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (const V* found = Find(key)) return {*found, false};
    Put(key, value);
    return {std::move(value), true};
  }

  // Removes key; returns the value it held, or none.
  std::optional<V> LoadAndDelete(const K& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    const V* found = Find(key);
    if (found == nullptr) return std::nullopt;
    std::optional<V> old = *found;
    Place(key, std::nullopt);
    return old;
  }

 private:
  struct Array {
    explicit Array(int log2_capacity)
        : mask((size_t{1} << log2_capacity) - 1),
          shift(64 - log2_capacity),
          slots(new std::atomic<const Node*>[mask + 1]) {
      for (size_t i = 0; i <= mask; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    // Fibonacci hashing: the top bits of the product spread any hash over the array.
    size_t Home(size_t h) const { return (h * 0x9e3779b97f4a7c15u) >> shift; }
    const size_t mask;
    const int shift;
    std::unique_ptr<std::atomic<const Node*>[]> slots;
  };

  void Put(const K& key, V value) REQUIRES(mu_) { Place(key, std::optional<V>(std::move(value))); }

  // Publishes {key, value} in key's slot, or in the first free one when key has none.
  void Place(const K& key, std::optional<V> value) REQUIRES(mu_) {
    nodes_.push_back(std::make_unique<Node>(Node{key, std::move(value)}));
    const Node* node = nodes_.back().get();
    Array* a = arrays_.back().get();
    for (size_t i = a->Home(hash_(key));; i = (i + 1) & a->mask) {
      const Node* n = a->slots[i].load(std::memory_order_relaxed);
      if (n != nullptr && !(n->key == key)) continue;
      if (n == nullptr) {
        if (!node->value) return;  // erasing a key that was never placed
        if (2 * (used_ + 1) > a->mask + 1) {
          Grow(node);
          return;
        }
        ++used_;
      }
      a->slots[i].store(node, std::memory_order_release);
      return;
    }
  }

  // A new array, twice as large as the live nodes need, holding them and node.
  void Grow(const Node* node) REQUIRES(mu_) {
    std::vector<const Node*> live;
    const Array* old = arrays_.back().get();
    for (size_t i = 0; i <= old->mask; ++i) {
      const Node* n = old->slots[i].load(std::memory_order_relaxed);
      if (n != nullptr && n->value) live.push_back(n);
    }
    live.push_back(node);
    int log2 = 3;
    while ((size_t{1} << log2) < 4 * live.size()) ++log2;
    auto a = std::make_unique<Array>(log2);
    for (const Node* n : live) {
      size_t i = a->Home(hash_(n->key));
      while (a->slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & a->mask;
      a->slots[i].store(n, std::memory_order_relaxed);
    }
    used_ = live.size();
    Publish(std::move(a));
  }

  void Publish(std::unique_ptr<Array> a) NO_THREAD_SAFETY_ANALYSIS {
    current_.store(a.get(), std::memory_order_release);
    arrays_.push_back(std::move(a));
  }

  [[no_unique_address]] Hash hash_;
  // Written under mu_; read by everyone.
  std::atomic<const Array*> current_{nullptr};
  base::Mutex mu_;
  // Every array and node the table has had; see the reclamation note above.
  std::vector<std::unique_ptr<Array>> arrays_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Node>> nodes_ GUARDED_BY(mu_);
  size_t used_ GUARDED_BY(mu_) = 0;  // occupied slots of the current array, erased ones included
};

}  // namespace tandry::globalstate::internal_globalstate
