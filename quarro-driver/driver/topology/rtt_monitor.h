// rttMonitor: a server's round-trip-time statistics (a moving average, the minimum over the last
// samples and a moving average of their standard deviation) and the background task that measures
// them with a connection of its own once the heartbeat streams. Samples may be added and the
// statistics read from any thread; connect and disconnect may be called from any thread.

#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/rtt/rtt_monitor.h"

namespace quarro::topology {

class connection;

inline constexpr int minRTTSamplesForMovingMin = 2;
inline constexpr int maxRTTSamplesForMovingMin = 10;

struct rttConfig {
  // The server's heartbeat interval; must be positive.
  base::Duration interval{};
  // A new, unconnected monitoring connection.
  std::function<std::shared_ptr<connection>()> createConnectionFn;
  base::Duration connectTimeout{};
  // Runs a plain hello on the connected monitoring connection; an error ends that connection.
  std::function<base::Error(const base::Context&, const std::shared_ptr<connection>&)>
      createOperationFn;
  // Drives the task's ticker and timeouts; the real clock when null.
  base::Clock* clock = nullptr;
};

class rttMonitor final : public driver::RTTMonitor {
 public:
  // Panics with "RTT monitor interval must be greater than 0" for a non-positive interval.
  explicit rttMonitor(rttConfig cfg);
  ~rttMonitor() override;  // disconnects
  rttMonitor(const rttMonitor&) = delete;
  rttMonitor& operator=(const rttMonitor&) = delete;

  // Starts the background task; at most once (later calls do nothing).
  void connect() EXCLUDES(connMu_);
  // Stops the task for good and waits until it has ended; returns at once if it never ran.
  void disconnect() EXCLUDES(connMu_);

  void addSample(base::Duration rtt) EXCLUDES(mu_);
  // Forgets the window and the average; the last minimum and deviation stay until the next sample.
  void reset() EXCLUDES(mu_);

  base::Duration EWMA() const override;
  base::Duration Min() const override;
  std::string Stats() const override;

 private:
  void appendMovingMin(base::Duration rtt) REQUIRES(mu_);
  base::Duration min() const REQUIRES_SHARED(mu_);
  void start();
  void runHellos(const std::shared_ptr<connection>& conn);
  base::Clock& clock() const;

  mutable base::SharedMutex mu_;
  base::Mutex connMu_;
  base::Duration averageRTT_ GUARDED_BY(mu_){};
  bool averageRTTSet_ GUARDED_BY(mu_) = false;
  std::deque<base::Duration> movingMin_ GUARDED_BY(mu_);
  base::Duration minRTT_ GUARDED_BY(mu_){};
  // minRTT_ as last stored (nanoseconds), so that Min, asked before every command, takes no lock.
  std::atomic<int64_t> minRTTView_{0};
  base::Duration stddevRTT_ GUARDED_BY(mu_){};
  double stddevSum_ GUARDED_BY(mu_) = 0;
  int64_t callsToAppendMovingMin_ GUARDED_BY(mu_) = 0;
  std::thread task_ GUARDED_BY(connMu_);
  bool started_ GUARDED_BY(connMu_) = false;
  rttConfig cfg_;
  base::Context ctx_;
  base::CancelFunc cancelFn_;
};

// The population standard deviation (division by n) of the samples in nanoseconds; 0 when empty.
double standardDeviationList(const std::deque<base::Duration>& samples);

}  // namespace quarro::topology
