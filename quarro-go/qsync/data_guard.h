// `DataGuard` keeps a value behind a read-write lock and changes it only through an update
// function, so readers never see a half-made change. Any number of Load and GetValue calls run
// together; Store excludes all others. Callbacks run under the lock: keep them short and never
// call back into the same guard (the lock is not re-entrant).

#pragma once

#include <utility>

#include "base/thread_annotations.h"

namespace quarrogo::qsync {

template <class T>
class DataGuard {
 public:
  // The default guard holds the value-initialised T.
  DataGuard() = default;
  explicit DataGuard(T value) : value_(std::move(value)) {}
  DataGuard(const DataGuard&) = delete;
  DataGuard& operator=(const DataGuard&) = delete;

  // Replaces the value with update(current value) under the write lock.
  template <class F>
  void Store(F&& update) {
    base::WriterLock lock(mu_);
    value_ = std::forward<F>(update)(std::as_const(value_));
  }

  // Calls read with the value under the read lock; the reference lives only during the call.
  template <class F>
  void Load(F&& read) const {
    base::ReaderLock lock(mu_);
    std::forward<F>(read)(value_);
  }

  // A copy of the value. The copy is as deep as T's copy: a T holding shared pointers shares
  // their targets with the guard, so a caller keeping it must not change those in place.
  T GetValue() const {
    base::ReaderLock lock(mu_);
    return value_;
  }

 private:
  mutable base::SharedMutex mu_;
  T value_ GUARDED_BY(mu_){};
};

// A guard holding value, initialising the caller's variable in place (a guard is not movable).
template <class T>
DataGuard<T> NewDataGuard(T value) {
  return DataGuard<T>(std::move(value));
}

}  // namespace quarrogo::qsync
