// Pool: a small free list of reusable objects (readers, writers) guarded by a mutex. Get hands out
// an idle object or a new one; Put gives one back, keeping at most max_idle and destroying the
// rest. Safe for concurrent use; an object taken from the pool belongs to the caller until given
// back. A Lease takes one object for a scope and gives it back on every path.

#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarro::bson::internal_pool {

// Idle objects kept per pool: enough for a busy process's concurrent calls; more are dropped.
inline constexpr size_t kDefaultMaxIdle = 64;

template <class T>
class Pool {
 public:
  explicit Pool(size_t max_idle) : max_idle_(max_idle) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle object, or null when there is none (the caller then makes one).
  std::unique_ptr<T> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return nullptr;
    std::unique_ptr<T> obj = std::move(free_.back());
    free_.pop_back();
    return obj;
  }

  void Put(std::unique_ptr<T> obj) {
    if (obj == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < max_idle_) free_.push_back(std::move(obj));
  }

  size_t IdleForTest() {
    std::lock_guard<std::mutex> lock(mu_);
    return free_.size();
  }

 private:
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;  // guarded by mu_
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
    if constexpr (requires(T& t) { t.Reset(nullptr); }) obj_->Reset(nullptr);
    pool_.Put(std::move(obj_));
  }
  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_.get(); }

 private:
  Pool<T>& pool_;
  std::unique_ptr<T> obj_;
};

}  // namespace quarro::bson::internal_pool
