// HandOffQueue<T>: the bounded, closable first-in-first-out queue between the stages of a change
// event application group (reader to dispatcher, dispatcher to processor). Any number of threads
// may push; one thread takes. Values move in runs: PushAll places a whole run under one lock with
// one wake-up, and PopAll takes everything waiting (up to a bound) at once, so the per-item cost
// is a vector move rather than a lock hand-over. The capacity is a bound, never preallocated: the
// values wait in a ring that grows to the most ever waiting at once and then stays, so a queue in
// steady use allocates nothing.
//
//   HandOffQueue<int> q(1024);
//   producer:  std::vector<int> run{1, 2, 3};
//              if (base::Error err = q.PushAll(ctx, run)) return err;
//              q.Close();
//   consumer:  std::vector<int> got;
//              for (;;) {
//                HandOffQueue<int>::PopResult r = q.PopAll(ctx, got, 64);
//                ... use got, then got.clear() ...
//                if (r.closed || r.canceled) break;
//              }
//
// Wake() marks the queue so that the consumer's next PopAll returns even with nothing waiting
// (with `woken` set); the processors' flush timer uses it to share the consumer's one wait.

#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace tandry::cea {

template <class T>
class HandOffQueue {
 public:
  // REQUIRES: capacity >= 1.
  explicit HandOffQueue(size_t capacity) : cap_(std::max<size_t>(capacity, 1)) {}
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  // Appends the values in order, waiting for room as needed; a run that fits is placed at once.
  // Values placed are moved out of `values`, which is cleared on success. Returns
  // base::ErrChannelClosed once closed, or ctx's error when it ends while waiting (the values not
  // yet placed stay in `values` from the front).
  [[nodiscard]] base::Error PushAll(const base::Context& ctx, std::vector<T>& values) {
    size_t next = 0;
    base::Error err;
    // A consumer that waits is woken once the lock is given up: woken under it, it would find the
    // lock still held and sleep again at once, and the unlock would have to wake it a second time.
    bool wake = false;
    {
      base::MutexLock lock(mu_);
      while (next < values.size()) {
        if (closed_) {
          err = base::ErrChannelClosed;
          break;
        }
        size_t room = cap_ - size_;
        if (room == 0) {
          if (consumer_waiting_) not_empty_.notify_one();
          wake = false;
          ++producers_waiting_;
          not_full_.wait(lock, ctx.StopToken(),
                         [&]() REQUIRES(mu_) { return closed_ || size_ < cap_; });
          --producers_waiting_;
          if (!closed_ && size_ >= cap_) {
            err = ctx.Err();
            break;
          }
          continue;
        }
        const size_t n = std::min(room, values.size() - next);
        Reserve(size_ + n);
        for (size_t i = 0; i < n; ++i) {
          ring_[(head_ + size_) & (ring_.size() - 1)] = std::move(values[next + i]);
          ++size_;
        }
        next += n;
        wake = consumer_waiting_;
      }
    }
    if (wake) not_empty_.notify_one();
    if (next == values.size()) {
      values.clear();
    } else {
      values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(next));
    }
    return err;
  }

  [[nodiscard]] base::Error Push(const base::Context& ctx, T value) {
    std::vector<T> one;
    one.push_back(std::move(value));
    return PushAll(ctx, one);
  }

  struct PopResult {
    bool closed = false;    // closed and drained: nothing more will come
    bool woken = false;     // Wake() was called since the last PopAll that reported it
    bool canceled = false;  // ctx ended while waiting with nothing taken
  };

  // Appends up to `max` waiting values to `out`, first waiting until there is one, the queue is
  // closed, Wake() is called or ctx ends. Values already waiting are taken even when ctx has
  // ended. REQUIRES: one consumer at a time; max >= 1.
  PopResult PopAll(const base::Context& ctx, std::vector<T>& out, size_t max) {
    PopResult r;
    bool notify = false;
    {
      base::MutexLock lock(mu_);
      if (size_ == 0 && !closed_ && !woken_) {
        consumer_waiting_ = true;
        not_empty_.wait(lock, ctx.StopToken(),
                        [&]() REQUIRES(mu_) { return size_ > 0 || closed_ || woken_; });
        consumer_waiting_ = false;
      }
      const size_t n = std::min(max, size_);
      out.reserve(out.size() + n);
      for (size_t i = 0; i < n; ++i) {
        out.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) & (ring_.size() - 1);
      }
      size_ -= n;
      notify = n > 0 && producers_waiting_ > 0;
      r.woken = std::exchange(woken_, false);
      r.closed = closed_ && size_ == 0 && n == 0;
      r.canceled = n == 0 && !r.closed && !r.woken;
    }
    if (notify) not_full_.notify_all();
    return r;
  }

  // The consumer's current or next PopAll returns with `woken` set.
  void Wake() {
    {
      base::MutexLock lock(mu_);
      woken_ = true;
    }
    not_empty_.notify_one();
  }
  // Forgets a Wake() not yet reported.
  void ClearWake() {
    base::MutexLock lock(mu_);
    woken_ = false;
  }

  // No more pushes; the consumer drains what waits, then sees `closed`. Closing again does
  // nothing.
  void Close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t Len() const {
    base::MutexLock lock(mu_);
    return size_;
  }
  size_t Cap() const { return cap_; }

 private:
  const size_t cap_;
  mutable base::Mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  // Makes room for n waiting values: the ring's size is a power of two, at least n.
  void Reserve(size_t n) REQUIRES(mu_) {
    if (n <= ring_.size()) return;
    size_t grown = std::max<size_t>(ring_.size() * 2, 16);
    while (grown < n) grown *= 2;
    std::vector<T> next(grown);
    for (size_t i = 0; i < size_; ++i) next[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_ = std::move(next);
    head_ = 0;
  }

  // The waiting values are ring_[head_], ring_[head_ + 1], ... (indices modulo the ring's size),
  // size_ of them; taken slots are left empty (moved from).
  std::vector<T> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
  bool consumer_waiting_ GUARDED_BY(mu_) = false;
  int producers_waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace tandry::cea
