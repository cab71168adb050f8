#include "base/errgroup.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace base {

ErrGroup::~ErrGroup() { (void)Wait(); }

std::pair<std::unique_ptr<ErrGroup>, Context> ErrGroup::WithContext(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  auto group = std::make_unique<ErrGroup>();
  group->cancel_ = cancel;
  return {std::move(group), ctx};
}

void ErrGroup::Go(std::function<Error()> fn) {
  MutexLock lock(mu_);
  if (limit_ < 0 || active_ < limit_) {
    StartLocked(std::move(fn));
    return;
  }
  // Queued for the next thread whose task ends, which starts it without waiting for this caller
  // to be scheduled; the caller returns once it has.
  const uint64_t ticket = queued_++;
  pending_.push_back(std::move(fn));
  room_.wait(lock, [&]() REQUIRES(mu_) { return taken_ > ticket; });
}

void ErrGroup::Enqueue(std::function<Error()> fn) {
  MutexLock lock(mu_);
  if (limit_ < 0 || active_ < limit_) {
    StartLocked(std::move(fn));
    return;
  }
  // A running thread takes it when its task ends: one runs, since active_ counts only threads
  // that have not yet found the queue empty.
  ++queued_;
  pending_.push_back(std::move(fn));
}

bool ErrGroup::TryGo(std::function<Error()> fn) {
  MutexLock lock(mu_);
  if (limit_ >= 0 && active_ >= limit_) return false;
  StartLocked(std::move(fn));
  return true;
}

void ErrGroup::StartLocked(std::function<Error()> fn) {
  ++active_;
  if (idle_ > 0) {
    --idle_;
    handed_.push_back(std::move(fn));
    work_.notify_one();
    return;
  }
  threads_.emplace_back([this, fn = std::move(fn)]() mutable { RunTasks(std::move(fn)); });
}

void ErrGroup::RunTasks(std::function<Error()> fn) {
  for (;;) {
    const Error err = fn();
    fn = nullptr;  // what the task holds goes before the task counts as finished
    bool first = false;
    bool park = false;
    {
      MutexLock lock(mu_);
      if (err && !err_) {
        err_ = err;
        first = true;
      }
      if (!pending_.empty()) {
        fn = std::move(pending_.front());
        pending_.pop_front();
        ++taken_;
      } else {
        --active_;
        park = limit_ > 0 && waiters_ == 0;
        if (park) ++idle_;
      }
    }
    room_.notify_all();
    if (first) cancel_(err);
    if (fn) continue;
    if (!park) return;
    {
      // A task handed over here already counts as active; a Wait ends the thread.
      MutexLock lock(mu_);
      work_.wait(lock, [&]() REQUIRES(mu_) { return !handed_.empty() || waiters_ > 0; });
      if (handed_.empty()) {
        --idle_;
        return;
      }
      fn = std::move(handed_.front());
      handed_.pop_front();
    }
  }
}

Error ErrGroup::Wait() {
  {
    MutexLock lock(mu_);
    ++waiters_;
  }
  work_.notify_all();  // parked threads end
  // Tasks may start tasks, so join in rounds until no thread is left.
  for (;;) {
    std::vector<std::thread> batch;
    {
      MutexLock lock(mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    for (std::thread& t : batch) t.join();
  }
  Error err;
  {
    // Another waiter may have taken the last threads to join: wait until every task has finished.
    MutexLock lock(mu_);
    room_.wait(lock, [&]() REQUIRES(mu_) { return active_ == 0; });
    err = err_;
    --waiters_;
  }
  cancel_(err);
  return err;
}

void ErrGroup::SetLimit(int n) {
  MutexLock lock(mu_);
  if (active_ != 0) {
    Panic(fmt::format("errgroup: modify limit while {} tasks in the group are still active",
                      active_));
  }
  limit_ = n;
}

}  // namespace base
