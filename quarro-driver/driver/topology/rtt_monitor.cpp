/*
 * Keeps round-trip statistics for one server and runs the thread that feeds them. The thread opens
 * a connection, times one hello per tick on it until one fails or the context ends, then waits for
 * a tick before it opens another. Every duration passes through addSample, which updates window,
 * minimum, deviation and average under one writer lock. Two locks split the work: connMu_ covers
 * starting and joining the thread, mu_ the statistics, so the thread can add samples while
 * disconnect waits for it.
 */
#include "quarro-driver/driver/topology/rtt_monitor.h"

#include <cmath>
#include <optional>

#include "base/channel.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/ticker.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/topology/topology_internal.h"

namespace quarro::topology {

namespace {

constexpr double kNewSampleWeight = 0.2;

// Waits for the ticker's next tick; false when ctx ended first.
bool waitTick(const base::Context& ctx, base::Ticker& ticker) {
  auto tick = ticker.C().Recv(ctx);
  return tick.has_value() && tick->has_value();
}

}  // namespace

// Works in one pass by updating mean and squared deviations together. For 1 and 3 the mean goes 1,
// 2 and m2 goes 0, (3-1)*(3-2)=2, giving sqrt(2/2)=1.
double standardDeviationList(const std::deque<base::Duration>& samples) {
  if (samples.empty()) return 0;
  double mean = 0;
  double m2 = 0;
  double n = 0;
  for (base::Duration sample : samples) {
    const double x = static_cast<double>(sample.count());
    n += 1;
    const double oldMean = mean;
    mean = mean + (x - mean) / n;
    m2 = m2 + (x - oldMean) * (x - mean);
  }
  return std::sqrt(m2 / n);
}

rttMonitor::rttMonitor(rttConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.interval <= base::Duration::zero()) {
    base::Panic("RTT monitor interval must be greater than 0");
  }
  // cfg_ is already filled here, so clock() yields the configured clock and the context carries
  // it.
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Context::Background(), clock()));
  ctx_ = std::move(ctx);
  cancelFn_ = std::move(cancel);
}

// Destroying a std::thread that is still joinable would terminate the process.
rttMonitor::~rttMonitor() { disconnect(); }

base::Clock& rttMonitor::clock() const {
  return cfg_.clock != nullptr ? *cfg_.clock : base::RealClock();
}

void rttMonitor::connect() {
  base::MutexLock lock(connMu_);
  if (started_) return;
  started_ = true;
  task_ = std::thread([this] { start(); });
}

void rttMonitor::disconnect() {
  base::MutexLock lock(connMu_);
  // Cancelling must come before the join, since the task's loops end only through ctx_.
  cancelFn_();
  if (task_.joinable()) task_.join();
}

void rttMonitor::start() {
  base::Ticker ticker(clock(), cfg_.interval);
  std::shared_ptr<connection> conn;
  while (true) {
    conn = cfg_.createConnectionFn ? cfg_.createConnectionFn() : nullptr;
    if (conn != nullptr) {
      base::Error err;
      {
        auto [connectCtx, cancel] = internal_topology::boundedContext(ctx_, cfg_.connectTimeout);
        err = conn->connect(connectCtx);
        cancel();
      }
      if (err == nullptr) {
        runHellos(conn);
        addSample(conn->helloRTT());
      }
      (void)conn->close();
    }
    // Spaces out connection attempts, failed ones included, and is the loop's only exit.
    if (!waitTick(ctx_, ticker)) break;
  }
  ticker.Stop();
  if (conn != nullptr) {
    conn->closeConnectContext();
    conn->wait();
    (void)conn->close();
  }
}

void rttMonitor::runHellos(const std::shared_ptr<connection>& conn) {
  base::Ticker ticker(clock(), cfg_.interval);
  // The tick comes first, so a new connection's first hello waits for one.
  while (waitTick(ctx_, ticker)) {
    const base::MonotonicTime begun = clock().Monotonic();
    base::Error err;
    {
      auto [helloCtx, cancel] = internal_topology::boundedContext(ctx_, cfg_.connectTimeout);
      err = cfg_.createOperationFn ? cfg_.createOperationFn(helloCtx, conn)
                                   : base::New("no hello operation configured");
      cancel();
    }
    // A failed hello leaves no sample.
    if (err != nullptr) break;
    addSample(std::chrono::duration_cast<base::Duration>(clock().Monotonic() - begun));
  }
  ticker.Stop();
}

void rttMonitor::addSample(base::Duration rtt) {
  base::WriterLock lock(mu_);
  appendMovingMin(rtt);
  minRTT_ = min();
  minRTTView_.store(minRTT_.count(), std::memory_order_relaxed);
  if (callsToAppendMovingMin_ >= maxRTTSamplesForMovingMin) {
    // Averages the deviations summed since the window's tenth call: the divisor is 1 at call 10
    // and 3 at call 12.
    stddevRTT_ = base::Duration(static_cast<int64_t>(
        stddevSum_ / static_cast<double>(callsToAppendMovingMin_ - maxRTTSamplesForMovingMin + 1)));
  } else {
    stddevRTT_ = base::Duration::zero();
  }
  // A flag is needed because zero is a valid average: 0 then 4 ms must give 0.8 ms, not 4 ms.
  if (!averageRTTSet_) {
    averageRTT_ = rtt;
    averageRTTSet_ = true;
    return;
  }
  // 10 ms then 20 ms gives 0.2*20 + 0.8*10 = 12 ms; the cast drops fractions of a nanosecond.
  averageRTT_ = base::Duration(
      static_cast<int64_t>(kNewSampleWeight * static_cast<double>(rtt.count()) +
                           (1 - kNewSampleWeight) * static_cast<double>(averageRTT_.count())));
}

void rttMonitor::appendMovingMin(base::Duration rtt) {
  ++callsToAppendMovingMin_;
  // A negative duration stays out of the window but still counts as a call.
  if (rtt < base::Duration::zero()) return;
  if (movingMin_.size() == static_cast<size_t>(maxRTTSamplesForMovingMin)) movingMin_.pop_front();
  movingMin_.push_back(rtt);
  if (callsToAppendMovingMin_ >= maxRTTSamplesForMovingMin) {
    stddevSum_ += standardDeviationList(movingMin_);
  }
}

base::Duration rttMonitor::min() const {
  if (movingMin_.size() < static_cast<size_t>(minRTTSamplesForMovingMin)) {
    return base::Duration::zero();
  }
  base::Duration running = base::Duration::zero();
  for (base::Duration sample : movingMin_) {
    // Zero also marks "nothing yet", so order matters: 0 then 4 ms gives 4 ms, 4 ms then 0 gives
    // 0.
    if (running == base::Duration::zero() || sample < running) running = sample;
  }
  return running;
}

void rttMonitor::reset() {
  base::WriterLock lock(mu_);
  movingMin_.clear();
  averageRTT_ = base::Duration::zero();
  averageRTTSet_ = false;
  // Sum and call count form one quotient and must be cleared together.
  stddevSum_ = 0;
  callsToAppendMovingMin_ = 0;
}

base::Duration rttMonitor::EWMA() const {
  base::ReaderLock lock(mu_);
  return averageRTT_;
}

base::Duration rttMonitor::Min() const {
  return base::Duration(minRTTView_.load(std::memory_order_relaxed));
}

std::string rttMonitor::Stats() const {
  // The shared lock makes all three figures come from the same sample.
  base::ReaderLock lock(mu_);
  return "network round-trip time stats: moving avg: " + base::FormatDuration(averageRTT_) +
         ", min: " + base::FormatDuration(minRTT_) +
         ", moving stddev: " + base::FormatDuration(stddevRTT_);
}

}  // namespace quarro::topology
