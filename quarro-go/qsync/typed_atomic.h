// `TypedAtomic` is a value of one type that threads load and replace as a whole, such as the
// current optional resume point. Every operation is atomic with respect to the others.

#pragma once

#include <optional>
#include <utility>

#include "base/thread_annotations.h"

namespace quarrogo::qsync {

// REQUIRES: T is copyable and, for CompareAndSwap, equality-comparable.
template <class T>
class TypedAtomic {
 public:
  // Never stored into: Load gives the value-initialised T, CompareAndSwap fails.
  TypedAtomic() = default;
  explicit TypedAtomic(T initial) : value_(std::move(initial)) {}
  TypedAtomic(const TypedAtomic&) = delete;
  TypedAtomic& operator=(const TypedAtomic&) = delete;

  T Load() const {
    base::MutexLock lock(mu_);
    return value_ ? *value_ : T{};
  }

  void Store(T value) {
    base::MutexLock lock(mu_);
    value_ = std::move(value);
  }

  // Stores value and returns the previous one (the value-initialised T when none was stored).
  T Swap(T value) {
    base::MutexLock lock(mu_);
    std::optional<T> previous = std::exchange(value_, std::move(value));
    return previous ? std::move(*previous) : T{};
  }

  // Stores desired only when the current value equals expected; false when it differs or when
  // nothing was ever stored (even if expected is the value-initialised T).
  bool CompareAndSwap(const T& expected, T desired) {
    base::MutexLock lock(mu_);
    if (!value_ || !(*value_ == expected)) return false;
    value_ = std::move(desired);
    return true;
  }

 private:
  mutable base::Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);  // empty until the first store
};

// A TypedAtomic holding value. It is not movable (it holds a lock); the result initialises the
// caller's variable in place: `auto a = NewTypedAtomic<std::string>("a");`.
template <class T>
TypedAtomic<T> NewTypedAtomic(T value) {
  return TypedAtomic<T>(std::move(value));
}

}  // namespace quarrogo::qsync
