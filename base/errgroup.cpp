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
  ++blocked_;
  room_.wait(lock, [&]() REQUIRES(mu_) { return limit_ < 0 || active_ < limit_; });
  --blocked_;
  StartLocked(std::move(fn));
  // Idle threads wait only while a caller does; with none left they end.
  if (blocked_ == 0 && idle_ > 0) work_.notify_all();
}

bool ErrGroup::TryGo(std::function<Error()> fn) {
  MutexLock lock(mu_);
  if (limit_ >= 0 && active_ >= limit_) return false;
  StartLocked(std::move(fn));
  return true;
}

void ErrGroup::StartLocked(std::function<Error()> fn) {
  ++active_;
  if (idle_ > static_cast<int>(handed_.size())) {
    handed_.push_back(std::move(fn));
    work_.notify_one();
    return;
  }
  threads_.emplace_back([this, fn = std::move(fn)]() mutable { RunTasks(std::move(fn)); });
}

void ErrGroup::RunTasks(std::function<Error()> fn) {
  for (;;) {
    Error err = fn();
    fn = nullptr;  // what the task holds goes before the task counts as finished
    Finished(err);
    MutexLock lock(mu_);
    if (blocked_ == 0 && handed_.empty()) return;
    ++idle_;
    work_.wait(lock, [&]() REQUIRES(mu_) { return !handed_.empty() || blocked_ == 0; });
    --idle_;
    if (handed_.empty()) return;
    fn = std::move(handed_.back());
    handed_.pop_back();
  }
}

void ErrGroup::Finished(const Error& err) {
  bool first = false;
  {
    MutexLock lock(mu_);
    if (err && !err_) {
      err_ = err;
      first = true;
    }
    --active_;
  }
  room_.notify_all();
  if (first) cancel_(err);
}

Error ErrGroup::Wait() {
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
