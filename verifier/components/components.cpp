/*
 * Carries the handshake by which an aggregator answers its one waiter, and builds the queue items
 * that bring the request to it. Both ways of completing a checkpoint meet in Complete, which
 * records the outcome under mu_; Wait reads it under the same mutex.
 */
#include "verifier/components/components.h"

#include <atomic>

#include "quarro-go/ctxutil/ctxutil.h"

namespace verifier::components {

void Checkpoint::Complete(base::Error err) {
  {
    base::MutexLock lock(mu_);
    if (done_) return;
    err_ = std::move(err);
    done_ = true;
  }
  done_cv_.notify_all();
}

void Checkpoint::MarkDone() { Complete(nullptr); }

void Checkpoint::MarkFailed(base::Error err) { Complete(std::move(err)); }

base::Error Checkpoint::Wait(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  // A true result means ctx ended before done_ was seen. A completion made before Wait was called
  // is found by the predicate, so its notification is not missed.
  if (base::WaitCondition(done_cv_, lock, ctx, [&]() REQUIRES(mu_) { return done_; })) {
    return quarrogo::ctxutil::Err(ctx);
  }
  return err_;
}

AggregatorInput AggregatorInput::FromPayload(std::shared_ptr<const hashcomp::Payload> payload) {
  AggregatorInput in;
  in.payload_ = quarrogo::option::Some(std::move(payload));
  return in;
}

AggregatorInput AggregatorInput::FromCheckpoint(std::shared_ptr<Checkpoint> checkpoint) {
  AggregatorInput in;
  in.checkpoint_ = quarrogo::option::Some(std::move(checkpoint));
  return in;
}

std::pair<std::shared_ptr<const hashcomp::Payload>, bool> AggregatorInput::GetPayload() const {
  return payload_.Get();
}

std::pair<std::shared_ptr<Checkpoint>, bool> AggregatorInput::GetCheckpoint() const {
  return checkpoint_.Get();
}

ControllerID NewControllerID() {
  static std::atomic<int64_t> last{0};
  // fetch_add returns the old value, 0 at first, hence the + 1. Relaxed order is enough because
  // the number publishes no other data.
  return ControllerID(last.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace verifier::components
