// Channel<T>: a closable FIFO hand-off between threads, buffered (capacity > 0) or unbuffered
// (capacity 0: a true rendezvous, Send returns only once a receiver has taken the value). Blocking
// operations take a Context and give up when it ends. Every method may be called from any number
// of threads at once.
//
//   base::Channel<Batch> batches(16);
//   producer:  if (base::Error err = batches.Send(ctx, std::move(batch))) return err;
//              batches.Close();
//   consumer:  for (;;) {
//                auto got = batches.Recv(ctx);
//                if (!got) return got.error();   // ctx ended
//                if (!*got) break;               // closed and drained
//                Apply(std::move(**got));
//              }
//
// An operation that can complete at once does so even when the context has already ended; only a
// wait is cut short. Values are handed over in the order their senders arrived.

#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace base {

// Send on a closed channel (including a send blocked when the channel was closed).
inline const Error& ErrChannelClosed = Sentinel(New("send on closed channel"));
// TrySend or TryRecv that could not complete without waiting.
inline const Error& ErrWouldBlock = Sentinel(New("channel operation would block"));

template <class T>
class Channel;

// What SelectRecv returns: which channel it received from (0 for the first, 1 for the second) and
// that channel's value, or std::nullopt in that slot when the channel is closed and drained.
template <class A, class B>
struct SelectResult {
  size_t index = 0;
  std::optional<A> first;
  std::optional<B> second;
};

// Receives from whichever of a and b has a value (or is closed) first, or returns ctx.Err() when
// ctx ends before either does. When both are ready, successive calls on a thread alternate
// which is preferred. A SelectRecv blocked on an unbuffered channel takes the value of a blocked
// Send, but a TrySend does not see it as a waiting receiver.
template <class A, class B>
[[nodiscard]] Result<SelectResult<A, B>> SelectRecv(const Context& ctx, Channel<A>& a,
                                                    Channel<B>& b);

namespace internal_channel {
// A SelectRecv waiting on several channels; each channel pokes it whenever a receive might now
// succeed. Lock order: a channel's mutex, then the watcher's.
struct Watcher {
  Mutex mu;
  std::condition_variable_any cv;
  bool poked GUARDED_BY(mu) = false;

  void Poke() {
    {
      MutexLock lock(mu);
      poked = true;
    }
    cv.notify_all();
  }
};
}  // namespace internal_channel

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  // REQUIRES: no thread is blocked in Send, Recv or a SelectRecv on this channel.
  ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands value to a waiting receiver or the buffer, or waits for room (for a receiver, when
  // unbuffered). Returns null, ErrChannelClosed, or ctx.Err() when ctx ended while waiting.
  [[nodiscard]] Error Send(const Context& ctx, T value) { return SendImpl(&ctx, value); }

  // Send without waiting: ErrWouldBlock when neither a receiver nor buffer room is ready.
  [[nodiscard]] Error TrySend(T value) { return SendImpl(nullptr, value); }

  // The next value; std::nullopt once the channel is closed and drained; ctx.Err() when ctx ended
  // while waiting.
  [[nodiscard]] Result<std::optional<T>> Recv(const Context& ctx) { return RecvImpl(&ctx); }

  // Recv that also gives up after timeout (on ctx's clock) with ErrDeadlineExceeded.
  [[nodiscard]] Result<std::optional<T>> RecvFor(const Context& ctx, Duration timeout) {
    auto [child, cancel] = WithTimeout(ctx, timeout);
    auto result = RecvImpl(&child);
    cancel();
    return result;
  }

  // Recv without waiting: ErrWouldBlock when no value is ready and the channel is open.
  [[nodiscard]] Result<std::optional<T>> TryRecv() { return RecvImpl(nullptr); }

  // No more sends: blocked and later senders get ErrChannelClosed; receivers drain what is
  // buffered, then get std::nullopt. Closing again does nothing.
  void Close() {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      senders_.clear();
      receivers_.clear();
      PokeLocked();
    }
    cv_.notify_all();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // Values in the buffer (always 0 for an unbuffered channel).
  size_t Len() const {
    MutexLock lock(mu_);
    return buffer_.size();
  }

  size_t Cap() const { return cap_; }

 private:
  template <class A, class B>
  friend Result<SelectResult<A, B>> SelectRecv(const Context&, Channel<A>&, Channel<B>&);

  void Watch(internal_channel::Watcher* w) {
    MutexLock lock(mu_);
    watchers_.push_back(w);
  }
  void Unwatch(internal_channel::Watcher* w) {
    MutexLock lock(mu_);
    Remove(watchers_, w);
  }
  void PokeLocked() REQUIRES(mu_) {
    for (internal_channel::Watcher* w : watchers_) w->Poke();
  }

  // A blocked Send or Recv. Waiters live on their thread's stack; whoever completes one (the
  // counterpart, or Close) removes it from its queue under mu_ first, and a waiter that gives up
  // removes itself, so the queues never point at a returned frame.
  struct SendWaiter {
    T* value;
    bool done = false;
  };
  struct RecvWaiter {
    std::optional<T>* slot;
    bool done = false;
  };

  // ctx null: do not wait.
  Error SendImpl(const Context* ctx, T& value) {
    MutexLock lock(mu_);
    if (closed_) return ErrChannelClosed;
    if (!receivers_.empty()) {
      RecvWaiter* r = receivers_.front();
      receivers_.pop_front();
      r->slot->emplace(std::move(value));
      r->done = true;
      lock.unlock();
      cv_.notify_all();
      return nullptr;
    }
    if (buffer_.size() < cap_) {
      buffer_.push_back(std::move(value));
      PokeLocked();
      lock.unlock();
      cv_.notify_all();
      return nullptr;
    }
    if (ctx == nullptr) return ErrWouldBlock;
    SendWaiter self{&value};
    senders_.push_back(&self);
    PokeLocked();
    cv_.wait(lock, ctx->StopToken(), [&]() REQUIRES(mu_) { return self.done || closed_; });
    if (self.done) return nullptr;
    Remove(senders_, &self);
    if (closed_) return ErrChannelClosed;
    return ctx->Err();
  }

  Result<std::optional<T>> RecvImpl(const Context* ctx) {
    MutexLock lock(mu_);
    if (std::optional<T> v = TakeLocked()) {
      lock.unlock();
      cv_.notify_all();
      return v;
    }
    if (closed_) return std::optional<T>();
    if (ctx == nullptr) return Unexpected(ErrWouldBlock);
    std::optional<T> slot;
    RecvWaiter self{&slot};
    receivers_.push_back(&self);
    cv_.wait(lock, ctx->StopToken(), [&]() REQUIRES(mu_) { return self.done || closed_; });
    if (self.done) return slot;
    Remove(receivers_, &self);
    if (closed_) return std::optional<T>();
    return Unexpected(ctx->Err());
  }

  // The next value from the buffer or a blocked sender; a sender blocked on a full buffer moves
  // its value into the room just made.
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (!buffer_.empty()) {
      std::optional<T> v(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!senders_.empty()) {
        SendWaiter* s = senders_.front();
        senders_.pop_front();
        buffer_.push_back(std::move(*s->value));
        s->done = true;
      }
      return v;
    }
    if (!senders_.empty()) {
      SendWaiter* s = senders_.front();
      senders_.pop_front();
      std::optional<T> v(std::move(*s->value));
      s->done = true;
      return v;
    }
    return std::nullopt;
  }

  template <class Queue, class W>
  static void Remove(Queue& queue, W* w) {
    auto it = std::find(queue.begin(), queue.end(), w);
    if (it != queue.end()) queue.erase(it);
  }

  const size_t cap_;
  mutable Mutex mu_;
  // One condition for every waiter: a hand-off wakes all and each checks its own `done`.
  std::condition_variable_any cv_;
  std::deque<T> buffer_ GUARDED_BY(mu_);
  std::deque<SendWaiter*> senders_ GUARDED_BY(mu_);
  std::deque<RecvWaiter*> receivers_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Selects waiting on this channel; each removes itself before it returns.
  std::vector<internal_channel::Watcher*> watchers_ GUARDED_BY(mu_);
};

template <class A, class B>
Result<SelectResult<A, B>> SelectRecv(const Context& ctx, Channel<A>& a, Channel<B>& b) {
  thread_local unsigned turn = 0;
  const bool a_first = (turn++ & 1) == 0;
  auto try_one = [](auto& ch, auto& slot) {
    auto got = ch.TryRecv();
    if (!got.has_value()) return false;  // would block
    slot = std::move(*got);
    return true;
  };
  auto try_a = [&](SelectResult<A, B>& out) {
    out.index = 0;
    return try_one(a, out.first);
  };
  auto try_b = [&](SelectResult<A, B>& out) {
    out.index = 1;
    return try_one(b, out.second);
  };
  auto try_both = [&](SelectResult<A, B>& out) {
    return a_first ? (try_a(out) || try_b(out)) : (try_b(out) || try_a(out));
  };

  SelectResult<A, B> out;
  if (try_both(out)) return out;
  internal_channel::Watcher watcher;
  a.Watch(&watcher);
  b.Watch(&watcher);
  Error err;
  for (;;) {
    // Retried after registering: a value that arrived in between has poked the watcher.
    if (try_both(out)) break;
    MutexLock lock(watcher.mu);
    if (!watcher.cv.wait(lock, ctx.StopToken(),
                         [&]() REQUIRES(watcher.mu) { return watcher.poked; })) {
      err = ctx.Err();
      break;
    }
    watcher.poked = false;
  }
  a.Unwatch(&watcher);
  b.Unwatch(&watcher);
  if (err) return Unexpected(err);
  return out;
}

}  // namespace base
