// A reader/writer lock that lets a waiting writer in before readers that arrive after it (the C
// library's default lets readers keep a writer out for as long as they overlap). Reads cost what
// they cost with std::shared_mutex. Not part of this directory's interface.

#pragma once

#include <pthread.h>

#include "base/thread_annotations.h"

namespace tandry::syncedmetadata::internal {

class CAPABILITY("mutex") WriterPreferringRWLock {
 public:
  WriterPreferringRWLock();
  ~WriterPreferringRWLock();
  WriterPreferringRWLock(const WriterPreferringRWLock&) = delete;
  WriterPreferringRWLock& operator=(const WriterPreferringRWLock&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace tandry::syncedmetadata::internal
