/*
 * Forwards exclusive and shared locking to a pthread rwlock whose writer preference is fixed at
 * construction, a choice std::shared_mutex does not offer.
 */
#include "internal/tandry/syncedmetadata/rw_lock.h"

#include "base/panic.h"

namespace tandry::syncedmetadata::internal {

WriterPreferringRWLock::WriterPreferringRWLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Non-recursive: a thread never takes the read side twice (the holder's guard stops that).
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) base::Panic("pthread_rwlock_init failed");
  // Init has already taken what it needs from the attributes, so destroying them does not affect
  // the lock.
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringRWLock::~WriterPreferringRWLock() { pthread_rwlock_destroy(&rw_); }

void WriterPreferringRWLock::lock() { pthread_rwlock_wrlock(&rw_); }
void WriterPreferringRWLock::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterPreferringRWLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
// The same pthread call releases either mode; the rwlock itself tracks which is held.
void WriterPreferringRWLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace tandry::syncedmetadata::internal
