// TypeTable: a map from program types to pointers, read without locks or shared writes, for the
// codec caches that every encode and decode consults (the registry's memoised codecs, the record
// descriptions, the pointer codec's pointee codecs). Entries are added and replaced, never
// removed; the pointed-to objects are owned elsewhere and must outlive the table's readers.
//
// Thread safety: Find may run from any number of threads at once, also while Set or Clear runs.
// Set and Clear calls must be serialised by the caller (each owner keeps a writer mutex); ForEach
// runs under the same serialisation.
//
//   TypeTable table;
//   { std::lock_guard lock(writer_mu); table.Set(t, codec.get()); }   // codec owned elsewhere
//   const void* found = table.Find(t);                                 // any thread, no lock

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/reflect/type.h"

namespace base::reflect {

class TypeTable {
 public:
  TypeTable();
  ~TypeTable();
  TypeTable(const TypeTable&) = delete;
  TypeTable& operator=(const TypeTable&) = delete;

  // The value stored for t, or null (also for t null). Lock-free; it loads the current array and
  // a few slots, writing nothing shared, so concurrent readers never contend.
  const void* Find(const Type* t) const;

  // Stores v for t, replacing an earlier value (null is a value too: Find then gives null).
  // REQUIRES: t is not null; no other Set, Clear or ForEach runs at the same time.
  void Set(const Type* t, const void* v);

  // Sets every entry's value to null, as Set(t, nullptr) for each stored type would; the types
  // stay, so Find gives null for them. REQUIRES: no other Set, Clear or ForEach runs at the same
  // time.
  void Clear();

  // Calls fn(type, value) for every entry. REQUIRES: serialised with Set and Clear, as Set is.
  template <class Fn>
  void ForEach(Fn fn) const {
    const Array* a = current_.load(std::memory_order_acquire);
    for (size_t i = 0; i <= a->mask; ++i) {
      const Type* t = a->slots[i].key.load(std::memory_order_relaxed);
      if (t != nullptr) fn(t, a->slots[i].value.load(std::memory_order_relaxed));
    }
  }

 private:
  struct Slot {
    std::atomic<const Type*> key{nullptr};  // set once, null while free
    std::atomic<const void*> value{nullptr};
  };
  // An open-addressing array with linear probing, at most half full.
  struct Array {
    explicit Array(int log2_capacity);
    size_t Home(const Type* t) const;
    const size_t mask;
    const int shift;
    std::unique_ptr<Slot[]> slots;
  };

  // Places t (absent from a) in its first free slot. REQUIRES: a has a free slot.
  static void Insert(Array& a, const Type* t, const void* v);

  // Written by Set only (serialised); read by everyone.
  std::atomic<const Array*> current_;
  // Every array this table has had, the current one last. Arrays outgrown by Set stay alive for
  // the table's lifetime, because a reader may still be probing one. Touched by Set only.
  std::vector<std::unique_ptr<Array>> arrays_;
  size_t size_ = 0;  // entries in the current array; touched by Set only
};

}  // namespace base::reflect
