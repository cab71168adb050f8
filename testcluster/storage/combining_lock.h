// Runs short pieces of work under a mutex one after another, in the order they come, with the
// thread that holds the mutex running every piece that queued while it waited. Many threads that
// each need the mutex briefly (a store's commits) then pass it on by one wake-up a batch, not one
// a piece: on a busy machine each wake-up waits for a core, and a chain of them, one per piece,
// bounds how many pieces a second get through however short each is.
//
//   store.commits.Run(store.mu, [&] { err = ApplyLocked(store, txn); }, [&] { ... });
//
// Thread-safety: Run may be called from many threads at once, with the same mutex each time.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"

namespace testcluster {

class CombiningLock {
 public:
  // A thread leading the batches runs at most this many before it hands the lead to a waiting
  // thread, so its own caller is not kept waiting behind a stream of newcomers.
  static constexpr int kBatchesPerLead = 4;

  CombiningLock() = default;
  CombiningLock(const CombiningLock&) = delete;
  CombiningLock& operator=(const CombiningLock&) = delete;

  // Runs work() with mu held, on this thread or on the one holding mu for a batch, after every
  // piece that came before it; then, once a batch's pieces have all run and before mu is let go
  // of, the batch's after_batch() of its last piece (the batch's work done at once, e.g. what
  // the next readers take). Returns once work() has run. work must not take mu itself nor call
  // Run, and both are called at most once.
  // REQUIRES: mu not held by this thread.
  void Run(base::Mutex& mu, const std::function<void()>& work,
           const std::function<void()>& after_batch = nullptr) EXCLUDES(mu);

  // How many batches have run, and how many pieces in all (a test's look at the grouping).
  size_t BatchesForTest();
  size_t PiecesForTest();

 private:
  struct Piece {
    const std::function<void()>* work;
    const std::function<void()>* after_batch;
    bool done = false;  // guarded by mu_
    bool lead = false;  // guarded by mu_: handed the lead
  };

  // Runs batches until none is waiting or kBatchesPerLead have run; then hands the lead on or
  // gives it up. REQUIRES: this thread leads (leading_ set), mu_ not held.
  void Lead(base::Mutex& mu);

  std::mutex mu_;  // guards what the pieces' comments say and the members below
  std::condition_variable changed_;
  std::vector<Piece*> queue_;
  bool leading_ = false;
  size_t batches_ = 0;
  size_t pieces_ = 0;
};

}  // namespace testcluster
