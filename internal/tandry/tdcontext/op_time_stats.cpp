/*
 * Keeps recent operation durations in a window split over shards and copies each one into an
 * optional metric histogram. A recording goes to the histogram first, then under one shard's lock
 * to the back of that shard's queue. Apart from the raw length for tests, readers take the shards
 * one lock at a time and drop stale samples first, so a figure read while threads record is not a
 * picture of one instant. Average, maximum and log fields share one pass; the percentile works on
 * a copy.
 */
#include "internal/tandry/tdcontext/op_time_stats.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/panic.h"
#include "base/thread_number.h"
#include "fmt/format.h"

namespace tandry::tdcontext {
namespace {

// The scope every operation-duration histogram is made in.
constexpr std::string_view kMeterScope = "tandry";

// Sums of a window's nanoseconds cannot overflow in 128 bits.
__extension__ typedef __int128 Int128;

// Cuts the fraction off toward zero: 2.9 ms gives 2 and 0.3 ms gives 0. The histogram and
// P99DurationMs both use it, so they sort a duration by the same whole number.
int64_t WholeMilliseconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Milliseconds in floating point, for the log's two-decimal texts.
double Milliseconds(base::Duration d) { return std::chrono::duration<double>(d).count() * 1000; }

std::vector<double> BucketBoundaries() {
  return std::vector<double>(latencyBucketBoundariesMs.begin(), latencyBucketBoundariesMs.end());
}

}  // namespace

// The OpTimeStats constructor picks names by position, so the order here has to follow its fields;
// moving one entry would export a statistic under another's name.
const std::array<std::string_view, 8> kOpTimeStatsMetricNames = {
    "tandry_collection_copy_source_read_op_duration",
    "tandry_collection_copy_destination_write_op_duration",
    "tandry_cea_source_read_op_duration",
    "tandry_cea_destination_write_op_duration",
    "tandry_hot_doc_states_read_op_duration",
    "tandry_hot_doc_refetch_op_duration",
    "tandry_hot_doc_apply_op_duration",
    "tandry_dst_write_command_latency",
};

OpTimeStat::OpTimeStat(const shared::logger::Logger& logger,
                       std::optional<std::string_view> metric_name, OpTimeStatOptions options)
    : clock_(*options.clock), attributes_(std::move(options.attributes)) {
  if (!metric_name) return;
  base::Error err;
  metricsdk::Int64Histogram histogram =
      options.meter_provider->GetMeter(kMeterScope)
          .Int64Histogram(
              *metric_name,
              {.unit = std::string(kLatencyHistogramUnit), .bucket_boundaries = BucketBoundaries()},
              &err);
  // The error is only logged: the instrument is stored below either way, so HasHistogram is true
  // even after a failure here.
  if (err) {
    logger.Warn()
        .AnErr("metricError", err)
        .Msg(base::Sprintf("Got an error creating the %#q metric.", *metric_name));
  }
  histogram_ = std::move(histogram);
}

void OpTimeStat::UpdateWithNewOperationDuration(base::Duration d) {
  // The histogram keeps its own counts: only the window needs the shard's lock.
  if (histogram_) {
    // Static, so recording without attributes builds no set each time, and both branches yield a
    // reference rather than a copy.
    static const metricsdk::AttributeSet kNone;
    histogram_->Record(WholeMilliseconds(d), attributes_ ? attributes_() : kNone);
  }
  const Shard& shard = shards_[base::ThreadNumber() % kShards];
  base::MutexLock lock(shard.mu);
  // The time is read while the lock is held. Read earlier, two threads sharing the shard could
  // append in the wrong order, and the prefix rule of RefreshLocked would fail.
  shard.durations.push_back({d, clock_.Monotonic()});
  // Dropping stale samples here as well as in the readers keeps the window bounded when nothing
  // reads it for a long time.
  RefreshLocked(shard, lock);
}

void OpTimeStat::RefreshLocked(const Shard& shard, const base::MutexLock& lock) const {
  if (!lock.owns_lock() || lock.mutex() != &shard.mu) base::Panic("Should have been locked");
  // A sample taken at 5 s is dropped once the clock shows 35 s: the cutoff is then 5 s and the
  // comparison includes it.
  const base::MonotonicTime cutoff = base::MonotonicAdd(clock_.Monotonic(), -OpTimeStatsWindowSize);
  // Times never decrease, so the stale samples are a prefix.
  while (!shard.durations.empty() && shard.durations.front().at <= cutoff) {
    shard.durations.pop_front();
  }
}

OpTimeStat::Summary OpTimeStat::Summarize() const {
  Summary out;
  Int128 sum = 0;
  for (const Shard& shard : shards_) {
    base::MutexLock lock(shard.mu);
    RefreshLocked(shard, lock);
    for (const Sample& s : shard.durations) {
      sum += s.duration.count();
      out.max = out.count == 0 ? s.duration : std::max(out.max, s.duration);
      ++out.count;
    }
  }
  if (out.count > 0) {
    // Integer division drops the fraction: 1, 2 and 4 ms make 7,000,000 ns, and a third of that is
    // 2,333,333 ns.
    out.avg = base::Duration(static_cast<int64_t>(sum / static_cast<Int128>(out.count)));
  }
  return out;
}

std::pair<base::Duration, base::Duration> OpTimeStat::AvgAndMaxDuration() const {
  Summary summary = Summarize();
  return {summary.avg, summary.max};
}

// Copies the fresh durations out under the locks, then counts them per bucket with no lock held,
// so recorders wait only for the copying.
std::optional<double> OpTimeStat::P99DurationMs() const {
  std::vector<base::Duration> snapshot;
  for (const Shard& shard : shards_) {
    base::MutexLock lock(shard.mu);
    RefreshLocked(shard, lock);
    snapshot.reserve(snapshot.size() + shard.durations.size());
    for (const Sample& s : shard.durations) snapshot.push_back(s.duration);
  }
  if (snapshot.empty()) return std::nullopt;

  constexpr size_t kBuckets = latencyBucketBoundariesMs.size();
  std::array<int64_t, kBuckets + 1> counts{};  // the last one counts what lies past every bound
  for (base::Duration d : snapshot) {
    const int64_t ms = WholeMilliseconds(d);
    // Finds the first bound not below ms: 3 lands on bound 5 at index 2, and 600001 runs off the
    // end into the extra slot at index 14.
    auto it =
        std::lower_bound(latencyBucketBoundariesMs.begin(), latencyBucketBoundariesMs.end(), ms);
    counts[static_cast<size_t>(it - latencyBucketBoundariesMs.begin())]++;
  }
  // The rank to reach, rounded up: 198 of 200 samples, 100 of 101, and 1 of 1.
  const auto target = static_cast<int64_t>(std::ceil(0.99 * static_cast<double>(snapshot.size())));
  int64_t running = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    running += counts[i];
    if (running >= target) {
      return static_cast<double>(latencyBucketBoundariesMs[std::min(i, kBuckets - 1)]);
    }
  }
  return static_cast<double>(latencyBucketBoundariesMs.back());
}

int64_t OpTimeStat::NumOperations() const {
  int64_t n = 0;
  for (const Shard& shard : shards_) {
    base::MutexLock lock(shard.mu);
    RefreshLocked(shard, lock);
    n += static_cast<int64_t>(shard.durations.size());
  }
  return n;
}

// Counts without refreshing, so a test can see what recording alone has pruned.
size_t OpTimeStat::WindowLenForTest() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    base::MutexLock lock(shard.mu);
    n += shard.durations.size();
  }
  return n;
}

void OpTimeStat::MarshalEventObject(eventlog::Event& e) const {
  // One pass for the three fields, so they describe the same samples.
  const Summary summary = Summarize();
  if (summary.count == 0) return;
  e.Str("averageDurationMs", fmt::format("{:.2f}", Milliseconds(summary.avg)))
      .Str("maximumDurationMs", fmt::format("{:.2f}", Milliseconds(summary.max)))
      .Int("numOperations", summary.count);
}

std::unique_ptr<OpTimeStat> NewOpTimeStat(const shared::logger::Logger& logger,
                                          std::optional<std::string_view> metric_name,
                                          OpTimeStatOptions options) {
  return std::make_unique<OpTimeStat>(logger, metric_name, std::move(options));
}

// Each member takes its own copy of options, so all eight share the clock and meter provider it
// points to.
OpTimeStats::OpTimeStats(const shared::logger::Logger& logger, const OpTimeStatOptions& options)
    : CollectionCopySourceReadOpTimeStats(logger, kOpTimeStatsMetricNames[0], options),
      CollectionCopyDestinationWriteOpTimeStats(logger, kOpTimeStatsMetricNames[1], options),
      CEASourceReadOpTimeStats(logger, kOpTimeStatsMetricNames[2], options),
      CEADestinationWriteOpTimeStats(logger, kOpTimeStatsMetricNames[3], options),
      HotDocStatesReadOpTimeStats(logger, kOpTimeStatsMetricNames[4], options),
      HotDocRefetchOpTimeStats(logger, kOpTimeStatsMetricNames[5], options),
      HotDocApplyOpTimeStats(logger, kOpTimeStatsMetricNames[6], options),
      DestinationWriteCommandLatencyOpTimeStats(logger, kOpTimeStatsMetricNames[7], options) {}

std::shared_ptr<OpTimeStats> NewOpTimeStats(const shared::logger::Logger& logger,
                                            const OpTimeStatOptions& options) {
  return std::make_shared<OpTimeStats>(logger, options);
}

}  // namespace tandry::tdcontext
