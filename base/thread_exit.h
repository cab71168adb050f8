// NewThreadExitKey: a pthread key whose destructor gives back what a thread set in it when the
// thread ends, for per-thread claims made on a hot path's first use.

#pragma once

#include <pthread.h>

#include <string>

#include "base/panic.h"

namespace base {

// A key whose destructor calls release with a thread's value at that thread's exit (only for a
// value that is not null). Cheaper on first use than a thread_local object with a destructor: that
// registers the object with the C++ runtime (a process-wide lock and an allocation; on a thread
// that has not allocated yet, also the set-up of its malloc arena), where setting a key's value
// takes no lock and, for the first keys of a process, allocates nothing. Key destructors run after
// the thread's thread_local destructors, and again for a value set during them (a few rounds).
// Stops the process, naming what, when no key is left. Make one per use, in a function-local
// static.
inline pthread_key_t NewThreadExitKey(void (*release)(void*), const char* what) {
  pthread_key_t key{};
  if (pthread_key_create(&key, release) != 0) {
    Panic(std::string(what) + ": no thread-specific key left for the release at thread exit");
  }
  return key;
}

}  // namespace base
