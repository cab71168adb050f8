#include "base/reflect/type_table.h"

namespace base::reflect {

// Locking notes. Writers (Set) are serialised by the owner; readers (Find) take no lock.
//  - A new entry is made visible by storing its value first, then its key with release; a reader
//    that acquires the key therefore sees that value or a later one, and through the value's
//    release/acquire pair the fully built object it points to.
//  - A replaced value is a single release store; a reader sees the old or the new pointer. Owners
//    keep replaced objects alive until the table's owner is destroyed, since a reader may still
//    use the old one.
//  - Growth copies every entry into a new array, then publishes it with release. A reader still
//    probing the old array finds what was there when it started (or misses a newer entry, which
//    owners treat as "not cached yet" and resolve under their writer lock); the old array is
//    never freed before the table, so the probe stays in valid memory.
//  - Keys are never removed, so a probe stops at the first free slot.

namespace {
constexpr int kInitialLog2Capacity = 4;  // 16 slots, 8 entries before the first growth
}  // namespace

TypeTable::Array::Array(int log2_capacity)
    : mask((size_t{1} << log2_capacity) - 1),
      shift(64 - log2_capacity),
      slots(std::make_unique<Slot[]>(size_t{1} << log2_capacity)) {}

// Fibonacci hashing of the address: the high bits of the product spread types that the
// allocator placed at regular distances.
size_t TypeTable::Array::Home(const Type* t) const {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(h >> shift) & mask;
}

TypeTable::TypeTable() {
  arrays_.push_back(std::make_unique<Array>(kInitialLog2Capacity));
  current_.store(arrays_.back().get(), std::memory_order_release);
}

TypeTable::~TypeTable() = default;

const void* TypeTable::Find(const Type* t) const {
  if (t == nullptr) return nullptr;
  const Array* a = current_.load(std::memory_order_acquire);
  for (size_t i = a->Home(t);; i = (i + 1) & a->mask) {
    const Type* k = a->slots[i].key.load(std::memory_order_acquire);
    if (k == t) return a->slots[i].value.load(std::memory_order_acquire);
    if (k == nullptr) return nullptr;  // arrays are at most half full: a free slot always ends it
  }
}

void TypeTable::Insert(Array& a, const Type* t, const void* v) {
  for (size_t i = a.Home(t);; i = (i + 1) & a.mask) {
    if (a.slots[i].key.load(std::memory_order_relaxed) == nullptr) {
      a.slots[i].value.store(v, std::memory_order_release);
      a.slots[i].key.store(t, std::memory_order_release);
      return;
    }
  }
}

void TypeTable::Set(const Type* t, const void* v) {
  Array* a = arrays_.back().get();
  for (size_t i = a->Home(t);; i = (i + 1) & a->mask) {
    const Type* k = a->slots[i].key.load(std::memory_order_relaxed);
    if (k == t) {
      a->slots[i].value.store(v, std::memory_order_release);
      return;
    }
    if (k == nullptr) break;
  }
  if ((size_ + 1) * 2 > a->mask + 1) {
    auto grown = std::make_unique<Array>(64 - a->shift + 1);
    for (size_t i = 0; i <= a->mask; ++i) {
      const Type* k = a->slots[i].key.load(std::memory_order_relaxed);
      if (k != nullptr) Insert(*grown, k, a->slots[i].value.load(std::memory_order_relaxed));
    }
    a = grown.get();
    arrays_.push_back(std::move(grown));
    Insert(*a, t, v);
    current_.store(a, std::memory_order_release);
  } else {
    Insert(*a, t, v);
  }
  ++size_;
}

void TypeTable::Clear() {
  // Only values change, each by a single release store, as when Set replaces one.
  Array* a = arrays_.back().get();
  for (size_t i = 0; i <= a->mask; ++i) {
    if (a->slots[i].key.load(std::memory_order_relaxed) != nullptr) {
      a->slots[i].value.store(nullptr, std::memory_order_release);
    }
  }
}

}  // namespace base::reflect
