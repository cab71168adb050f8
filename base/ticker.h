// Ticker and Timer: clock-driven deliveries of the current time on a channel, as periodic work and
// one-shot timeouts consume them. Both run on a Clock's timer thread (one shared thread for the
// real clock), never a thread of their own. Every method may be called from any thread.
//
//   base::Ticker ticker(clock, std::chrono::seconds(30));
//   while (auto tick = ticker.C().Recv(ctx)) { if (!*tick) break; Flush(); }
//
// The channel holds at most one value: a tick that finds the previous one unread is dropped, so a
// slow reader sees one pending tick, never a backlog. After Stop or Reset returns, no value from
// before the call is received.

#pragma once

#include <memory>

#include "base/channel.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"

namespace base {

namespace internal_ticker {
class State;
}  // namespace internal_ticker

class Ticker {
 public:
  // Ticks every period, the first one period from now. The clock must outlive the ticker.
  // REQUIRES: period > 0.
  Ticker(Clock& clock, Duration period);
  ~Ticker();  // stops
  Ticker(Ticker&&) noexcept;
  Ticker& operator=(Ticker&&) noexcept;

  // Receives the clock's Now() at each tick. Lives as long as the ticker.
  // REQUIRES (for C, Stop and Reset of both classes): the object has not been moved from.
  Channel<Time>& C() const;

  // No more ticks until Reset.
  void Stop();
  // Ticks every period from now on, the first one period from now.
  // REQUIRES: period > 0.
  void Reset(Duration period);

 private:
  std::shared_ptr<internal_ticker::State> state_;
};

class Timer {
 public:
  // Delivers one value after d (at the next chance when d <= 0). The clock must outlive the timer.
  Timer(Clock& clock, Duration d);
  ~Timer();  // stops
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;

  Channel<Time>& C() const;

  // True when this call kept the value from being delivered.
  bool Stop();
  // Delivers one value d from now. True when the timer was still pending.
  bool Reset(Duration d);

 private:
  std::shared_ptr<internal_ticker::State> state_;
};

}  // namespace base
