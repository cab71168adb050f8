// Pool: a small store of reusable objects (the BSON libraries' readers, writers, encoders). Get
// hands out an idle object or null (the caller then makes one); Put gives one back, keeping a
// bounded number idle and destroying the rest. Safe for concurrent use; an object taken from the
// pool belongs to the caller until given back. A Lease takes one object for a scope and gives it
// back on every path.

#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "base/thread_number.h"

namespace base {

// Idle objects kept per pool: enough for a busy process's concurrent calls; more are dropped.
inline constexpr size_t kPoolDefaultMaxIdle = 64;

// The shared part of a pool is split into shards, each with its own lock and free list on its own
// cache line. A thread always uses the shard of its number (base::ThreadNumber, in the order
// threads first ask), so up to kPoolShards threads never share a lock: one global lock would
// have every encode on every core take turns on one cache line.
inline constexpr size_t kPoolShards = 16;

namespace pool_internal {
// The calling thread's shard, by its number (ThreadNumber).
inline size_t ThreadShard() { return ThreadNumber() % kPoolShards; }
}  // namespace pool_internal

// Where idle objects wait, nearest first:
//  - one object per thread and pool in a thread-local slot, taken and given back without any
//    lock or atomic instruction (the common case: a thread takes an object, uses it, gives it
//    back); it is destroyed when the thread ends;
//  - the shards above, for objects beyond the first that a thread holds at once (nested calls).
// A thread may give back an object another thread took; it lands in the giver's slot or shard.
template <class T>
class Pool {
 public:
  // Keeps at most max_idle objects in the shards, split evenly (at least one a shard), plus one
  // in each thread's slot.
  explicit Pool(size_t max_idle)
      : max_idle_per_shard_(max_idle / kPoolShards > 0 ? max_idle / kPoolShards : 1) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle object, or null when there is none (the caller then makes one).
  std::unique_ptr<T> Get() {
    if (std::unique_ptr<T>* local = LocalSlot(); local != nullptr && *local != nullptr) {
      return std::move(*local);
    }
    Shard& s = shards_[pool_internal::ThreadShard()];
    MutexLock lock(s.mu);
    if (s.free.empty()) return nullptr;
    std::unique_ptr<T> obj = std::move(s.free.back());
    s.free.pop_back();
    return obj;
  }

  void Put(std::unique_ptr<T> obj) {
    if (obj == nullptr) return;
    if (std::unique_ptr<T>* local = LocalSlot(); local != nullptr && *local == nullptr) {
      *local = std::move(obj);
      return;
    }
    Shard& s = shards_[pool_internal::ThreadShard()];
    MutexLock lock(s.mu);
    if (s.free.size() < max_idle_per_shard_) s.free.push_back(std::move(obj));
  }

  // The idle objects of the shards and of the calling thread's slot (other threads' slots are
  // theirs alone and not looked at).
  size_t IdleForTest() {
    std::unique_ptr<T>* local = LocalSlot();
    size_t n = local != nullptr && *local != nullptr ? 1 : 0;
    for (Shard& s : shards_) {
      MutexLock lock(s.mu);
      n += s.free.size();
    }
    return n;
  }

 private:
  // 64 bytes: the cache line of the machines this runs on, so neighbouring shards never share one.
  struct alignas(64) Shard {
    Mutex mu;
    std::vector<std::unique_ptr<T>> free GUARDED_BY(mu);
  };

  // The calling thread's slot for this pool, or null once the thread's slots are destroyed (a
  // thread-local or static destructor that runs later and encodes uses the shards). The slots of
  // all pools of one T live in one thread-local list (a process has one or two pools per T),
  // found by the pool's address; only the owning thread touches it. Pools live for the process,
  // so an address is never reused.
  std::unique_ptr<T>* LocalSlot() {
    struct Slots {
      std::vector<std::pair<const Pool*, std::unique_ptr<T>>> list;
      bool& gone;
      ~Slots() { gone = true; }
    };
    thread_local bool gone = false;  // trivially destructible: readable until the thread ends
    if (gone) return nullptr;
    thread_local Slots slots{{}, gone};
    for (auto& [pool, obj] : slots.list) {
      if (pool == this) return &obj;
    }
    slots.list.emplace_back(this, nullptr);
    return &slots.list.back().second;
  }

  const size_t max_idle_per_shard_;
  Shard shards_[kPoolShards];
};

// An object taken from a pool (or made when the pool is empty) and given back when the lease ends.
// Objects with Reset(nullptr) (encoders, decoders) come back detached from the writer or reader
// they were lent.
template <class T>
class Lease {
 public:
  explicit Lease(Pool<T>& pool) : pool_(pool), obj_(pool.Get()) {
    if (obj_ == nullptr) obj_ = std::make_unique<T>();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if constexpr (requires(T & t) { t.Reset(nullptr); }) obj_->Reset(nullptr);
    pool_.Put(std::move(obj_));
  }
  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_.get(); }

 private:
  Pool<T>& pool_;
  std::unique_ptr<T> obj_;
};

}  // namespace base
