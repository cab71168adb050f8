// Locking annotations for clang's thread-safety analysis, and the annotated mutex they need.
//
// Under clang the macros expand to the capability attributes that -Wthread-safety checks
// (scripts/check-thread-safety runs that check); under other compilers they expand to nothing.
// std::mutex carries no annotations, so guarded state uses base::Mutex and base::MutexLock (and
// base::SharedMutex with ReaderLock and WriterLock where readers may share the lock).
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TANDRY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TANDRY_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (mutexes) named `x` in diagnostics.
#define CAPABILITY(x) TANDRY_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY TANDRY_THREAD_ANNOTATION(scoped_lockable)
// On a member: reads and writes need the capability held.
#define GUARDED_BY(x) TANDRY_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to needs the capability held.
#define PT_GUARDED_BY(x) TANDRY_THREAD_ANNOTATION(pt_guarded_by(x))
// On a capability: it is taken after / before the named ones.
#define ACQUIRED_AFTER(...) TANDRY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TANDRY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: callers must hold (exclusively / shared) the capabilities.
#define REQUIRES(...) TANDRY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TANDRY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes / gives up the capabilities (the object itself when none is named).
#define ACQUIRE(...) TANDRY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TANDRY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TANDRY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TANDRY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the capability (exclusively / shared) when it returns `ok`.
#define TRY_ACQUIRE(...) TANDRY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TANDRY_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: callers must not hold the capabilities (it takes them itself).
#define EXCLUDES(...) TANDRY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks at run time that the capability is held.
#define ASSERT_CAPABILITY(x) TANDRY_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the capability.
#define RETURN_CAPABILITY(x) TANDRY_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis skips its body.
#define NO_THREAD_SAFETY_ANALYSIS TANDRY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// A std::mutex the analysis can see. The lower-case names make it Lockable, so
// std::condition_variable_any waits on it through a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, like std::unique_lock: unlock() and lock() let
// go of it and take it again in between, and condition_variable_any waits on it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

  // Whether it holds its mutex now, and which mutex that is (as std::unique_lock tells), for
  // code that checks at run time that it was handed the right lock.
  bool owns_lock() const { return held_; }
  const Mutex* mutex() const { return &mu_; }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A std::shared_mutex the analysis can see. A member GUARDED_BY it may be read with the lock held
// shared or exclusively and written only with it held exclusively. The standard names make it
// usable by the std:: lock types too.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared (alongside other readers) from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively (no reader or other writer) from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace base
