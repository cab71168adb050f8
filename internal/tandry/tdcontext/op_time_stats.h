// Operation-duration statistics: for each kind of timed database operation, a sliding window of
// the durations recorded in the last 30 seconds and a millisecond histogram exported as a metric.
// The eight statistics of a run (OpTimeStats) are made once by the root operation context and
// shared by every context derived from it. Every method of OpTimeStat may be called from any
// number of threads at once; each statistic keeps its window in shards, each under a lock of its
// own, a recording thread always writing into the same one, so that the appliers' many threads do
// not queue on one lock for every command; readers go through every shard.
//
//   stats->CEASourceReadOpTimeStats.UpdateWithNewOperationDuration(elapsed);
//   auto [avg, max] = stats->CEASourceReadOpTimeStats.AvgAndMaxDuration();
//   std::optional<double> p99 = stats->DestinationWriteCommandLatencyOpTimeStats.P99DurationMs();

#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/thread_annotations.h"
#include "eventlog/event.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "shared/logger/logger.h"

namespace tandry::tdcontext {

// How far back the window reaches: a sample is fresh while its time is strictly after now minus
// this.
inline constexpr base::Duration OpTimeStatsWindowSize = std::chrono::seconds(30);

// Bucket bounds in whole milliseconds, for the histograms and for the 99th percentile.
inline constexpr std::array<int64_t, 14> latencyBucketBoundariesMs = {
    1, 2, 5, 10, 30, 60, 120, 250, 500, 1000, 6000, 10000, 60000, 600000};

// The unit of every operation-duration histogram.
inline constexpr std::string_view kLatencyHistogramUnit = "ms";

// Where statistics take their time, meter and metric attributes from. The defaults are the
// process's: the real clock, the global meter provider, no attributes (tdcontext::New gives the
// process-wide metric attributes).
struct OpTimeStatOptions {
  // Must outlive the statistic.
  base::Clock* clock = &base::RealClock();
  // Must outlive the statistic.
  metricsdk::MeterProvider* meter_provider = &metricsdk::GlobalMeterProvider();
  // The attribute set of every histogram record, read at each record; the set it returns must
  // outlive that record. It must not record into the statistic. Null: no attributes.
  std::function<const metricsdk::AttributeSet&()> attributes;
};

// One kind's window and histogram.
class OpTimeStat final : public eventlog::LogObjectMarshaler {
 public:
  // An empty window. With a metric name, also a histogram of that name (unit "ms", the bounds of
  // latencyBucketBoundariesMs); a failure to make it is logged at warn through logger and the
  // statistic records into whatever instrument the meter returned.
  OpTimeStat(const shared::logger::Logger& logger, std::optional<std::string_view> metric_name,
             OpTimeStatOptions options = {});
  OpTimeStat(const OpTimeStat&) = delete;
  OpTimeStat& operator=(const OpTimeStat&) = delete;

  // Records the duration: into the histogram (whole milliseconds, truncated) when there is one,
  // and into the window with the current time. Samples older than the window are dropped here
  // too, so the window stays bounded however rarely it is read.
  void UpdateWithNewOperationDuration(base::Duration d);

  // The average (integer nanoseconds, truncated) and the maximum of the fresh samples; (0, 0)
  // when there are none.
  std::pair<base::Duration, base::Duration> AvgAndMaxDuration() const;

  // The bound, in milliseconds, of the bucket holding the 99th percentile of the fresh samples
  // (600000 when it lands past the last bound); std::nullopt when there are none.
  std::optional<double> P99DurationMs() const;

  // The number of fresh samples.
  int64_t NumOperations() const;

  // With fresh samples: "averageDurationMs" and "maximumDurationMs" (milliseconds with two
  // decimals, as text) and "numOperations"; without any, no fields.
  void MarshalEventObject(eventlog::Event& e) const override;

  // True when the statistic has a histogram.
  bool HasHistogram() const { return histogram_.has_value(); }

  // The samples held now, stale ones included (no refresh).
  size_t WindowLenForTest() const;

 private:
  struct Sample {
    base::Duration duration;
    base::MonotonicTime at;
  };

  struct Summary {
    base::Duration avg{0};
    base::Duration max{0};
    int64_t count = 0;
  };

  // One part of the window: the samples of the threads that record into it.
  struct alignas(64) Shard {
    mutable base::Mutex mu;
    mutable std::deque<Sample> durations GUARDED_BY(mu);  // times never decrease
  };
  static constexpr size_t kShards = 16;

  // Drops the shard's samples that are no longer fresh. lock is the caller's hold of the shard's
  // mu; this is checked at run time as well, and a lock that does not hold it stops the process
  // with "Should have been locked".
  void RefreshLocked(const Shard& shard, const base::MutexLock& lock) const REQUIRES(shard.mu);

  // Refreshes every shard, then sums up the fresh samples: each shard's under its lock, so the
  // three figures describe the same samples.
  Summary Summarize() const;

  base::Clock& clock_;                                          // not owned; outlives the statistic
  std::function<const metricsdk::AttributeSet&()> attributes_;  // constant after construction

  std::array<Shard, kShards> shards_;
  std::optional<metricsdk::Int64Histogram> histogram_;  // constant after construction
};

// A statistic on the heap, as OpTimeStat's constructor makes it.
[[nodiscard]] std::unique_ptr<OpTimeStat> NewOpTimeStat(const shared::logger::Logger& logger,
                                                        std::optional<std::string_view> metric_name,
                                                        OpTimeStatOptions options = {});

// The eight statistics of a run, one per kind of timed operation plus the destination write
// command latency that the destination client's command monitor records into.
struct OpTimeStats {
  OpTimeStat CollectionCopySourceReadOpTimeStats;
  OpTimeStat CollectionCopyDestinationWriteOpTimeStats;
  OpTimeStat CEASourceReadOpTimeStats;
  OpTimeStat CEADestinationWriteOpTimeStats;
  OpTimeStat HotDocStatesReadOpTimeStats;
  OpTimeStat HotDocRefetchOpTimeStats;
  OpTimeStat HotDocApplyOpTimeStats;
  OpTimeStat DestinationWriteCommandLatencyOpTimeStats;

  OpTimeStats(const shared::logger::Logger& logger, const OpTimeStatOptions& options);
};

// The histogram metric names, in field order: "tandry_collection_copy_source_read_op_duration",
// ..., "tandry_dst_write_command_latency".
extern const std::array<std::string_view, 8> kOpTimeStatsMetricNames;

// Eight fresh statistics, each with its histogram.
[[nodiscard]] std::shared_ptr<OpTimeStats> NewOpTimeStats(const shared::logger::Logger& logger,
                                                          const OpTimeStatOptions& options = {});

}  // namespace tandry::tdcontext
