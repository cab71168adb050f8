#include "testcluster/storage/combining_lock.h"

#include <utility>

namespace testcluster {

void CombiningLock::Run(base::Mutex& mu, const std::function<void()>& work,
                        const std::function<void()>& after_batch) {
  Piece me{&work, after_batch ? &after_batch : nullptr};
  {
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    if (leading_) {
      // The leader takes this piece into its next batch, or hands this thread the lead.
      changed_.wait(lock, [&] { return me.done || me.lead; });
      if (me.done) return;
    } else {
      leading_ = true;
    }
  }
  Lead(mu);
}

void CombiningLock::Lead(base::Mutex& mu) {
  std::vector<Piece*> batch;
  for (int round = 0;; ++round) {
    {
      std::unique_lock lock(mu_);
      for (Piece* p : batch) p->done = true;
      if (!batch.empty()) changed_.notify_all();
      batch.clear();
      if (queue_.empty()) {
        leading_ = false;
        return;
      }
      if (round == kBatchesPerLead) {
        // This thread's own piece ran in the first batch: a waiting thread leads from here.
        queue_.front()->lead = true;
        changed_.notify_all();
        return;
      }
      batch.swap(queue_);
      ++batches_;
      pieces_ += batch.size();
    }
    // Pieces handed the lead wait in the queue like the others: their work runs here, and they
    // return as done.
    base::MutexLock held(mu);
    for (Piece* p : batch) (*p->work)();
    if (const std::function<void()>* after = batch.back()->after_batch) (*after)();
  }
}

size_t CombiningLock::BatchesForTest() {
  std::lock_guard lock(mu_);
  return batches_;
}

size_t CombiningLock::PiecesForTest() {
  std::lock_guard lock(mu_);
  return pieces_;
}

}  // namespace testcluster
