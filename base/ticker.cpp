#include "base/ticker.h"

#include "base/panic.h"
#include "base/thread_annotations.h"

namespace base {
namespace internal_ticker {

// The schedule behind a Ticker or Timer. Every arming bumps `generation_`, and a firing callback
// delivers only when its generation is still current: a callback that was already running when
// Stop or Reset took the lock therefore delivers nothing, which is what lets those calls promise
// that no stale value is received after they return.
class State {
 public:
  explicit State(Clock& clock) : clock_(clock), channel_(1) {}

  Channel<Time>& channel() { return channel_; }

  // Delivers first from now, then every period (period 0: once). Returns whether a delivery was
  // pending before.
  bool Arm(const std::shared_ptr<State>& self, Duration first, Duration period) {
    TimerHandle old;
    bool was_pending;
    {
      MutexLock lock(mu_);
      was_pending = pending_;
      old = std::move(timer_);
      ++generation_;
      period_ = period;
      pending_ = true;
      DrainLocked();
      next_ = MonotonicAdd(clock_.Monotonic(), first);
      ScheduleLocked(self);
    }
    old.Stop();
    return was_pending;
  }

  bool Disarm() {
    TimerHandle old;
    bool was_pending;
    {
      MutexLock lock(mu_);
      was_pending = pending_;
      old = std::move(timer_);
      ++generation_;
      pending_ = false;
      DrainLocked();
    }
    old.Stop();
    return was_pending;
  }

 private:
  void ScheduleLocked(const std::shared_ptr<State>& self) REQUIRES(mu_) {
    std::weak_ptr<State> weak = self;
    const uint64_t generation = generation_;
    timer_ = clock_.Schedule(next_, [weak, generation] {
      if (auto state = weak.lock()) state->Fire(state, generation);
    });
  }

  void Fire(const std::shared_ptr<State>& self, uint64_t generation) {
    MutexLock lock(mu_);
    if (generation != generation_ || !pending_) return;
    // A full channel means the previous tick is unread: this one is dropped.
    (void)channel_.TrySend(clock_.Now());
    if (period_ <= Duration::zero()) {
      pending_ = false;
      return;
    }
    // Keep to the original schedule; ticks missed while the timer thread was late are skipped.
    next_ = MonotonicAdd(next_, period_);
    const MonotonicTime now = clock_.Monotonic();
    if (next_ <= now) next_ = MonotonicAdd(next_, ((now - next_) / period_ + 1) * period_);
    ScheduleLocked(self);
  }

  void DrainLocked() REQUIRES(mu_) { (void)channel_.TryRecv(); }

  Clock& clock_;           // outlives the state (a requirement on the owner)
  Channel<Time> channel_;  // synchronised by itself; sent to only under mu_
  Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool pending_ GUARDED_BY(mu_) = false;
  Duration period_ GUARDED_BY(mu_) = Duration{0};
  MonotonicTime next_ GUARDED_BY(mu_);
  TimerHandle timer_ GUARDED_BY(mu_);
};

}  // namespace internal_ticker

Ticker::Ticker(Clock& clock, Duration period)
    : state_(std::make_shared<internal_ticker::State>(clock)) {
  if (period <= Duration::zero()) Panic("non-positive interval for NewTicker");
  state_->Arm(state_, period, period);
}

Ticker::~Ticker() {
  if (state_) state_->Disarm();
}

Ticker::Ticker(Ticker&&) noexcept = default;

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Disarm();
    state_ = std::move(other.state_);
  }
  return *this;
}

Channel<Time>& Ticker::C() const { return state_->channel(); }

void Ticker::Stop() { state_->Disarm(); }

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) Panic("non-positive interval for Ticker.Reset");
  state_->Arm(state_, period, period);
}

Timer::Timer(Clock& clock, Duration d) : state_(std::make_shared<internal_ticker::State>(clock)) {
  state_->Arm(state_, d, Duration::zero());
}

Timer::~Timer() {
  if (state_) state_->Disarm();
}

Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Disarm();
    state_ = std::move(other.state_);
  }
  return *this;
}

Channel<Time>& Timer::C() const { return state_->channel(); }

bool Timer::Stop() { return state_->Disarm(); }

bool Timer::Reset(Duration d) { return state_->Arm(state_, d, Duration::zero()); }

}  // namespace base
