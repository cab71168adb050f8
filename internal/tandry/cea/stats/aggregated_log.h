// The periodic log of change event application's CRUD statistics and memory use: every 10 s it
// logs "Change event memory usage.", takes (and resets) every CRUD group's statistics, merges
// them, feeds the spread disparity to the sustained-disparity detector and, when the interval
// counted anything, logs "Recent CRUD change event statistics." with the collection warnings.
//
//   RunAggregatedCRUDStatsLog(ctx, memory_fn, groups, send_disparity_event);  // until ctx ends
//
// Thread-safety: the steps read queue lengths and the limiter without locks (a snapshot that may
// be slightly inconsistent) and the statistics under their guards; one task runs the loop.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/telemetry/spread_disparity_detector.h"

namespace tandry::cea::stats {

// What the statistics log reads of one CRUD group; the driver's group record implements it.
class CRUDGroupReadings {
 public:
  virtual ~CRUDGroupReadings() = default;
  // The group's statistics; lives as long as the group. Null is an internal error.
  virtual CRUDStatsGuard* StatsGuard() const = 0;
  // Payloads waiting in the reader-to-dispatcher queue, and its capacity.
  virtual std::pair<size_t, size_t> ReaderQueue() const = 0;
  // Payloads waiting in each processor queue, and the capacity of queue 0 (absent without
  // processors).
  virtual std::pair<std::vector<size_t>, std::optional<size_t>> ProcessorQueues() const = 0;
};

struct MemoryUsage {
  int64_t BytesInUse = 0;
  int64_t ByteLimit = 0;
};
using MemoryUsageFn = std::function<MemoryUsage()>;

struct ProcessorChannelStats {
  std::string processorID;  // "group%d_processor%d"
  int eventsInChannel = 0;
};

struct CEAMemoryReport {
  struct {
    int64_t bytesInUse = 0;
    int64_t byteLimit = 0;
    std::string byteUsagePercentage;
  } totalByteUsage;
  struct {
    int numCRUDGroups = 0;
    int channelCapacityPerCRUDGroup = 0;
    int totalEventsInAllChannels = 0;
    std::vector<int> eventsInChannelPerCRUDGroup;
  } readerToDispatcherChannels;
  struct {
    int numProcessors = 0;
    int channelCapacityPerProcessor = 0;
    int totalEventsInAllChannels = 0;
    int avgEventsInChannelPerProcessor = 0;
    std::vector<int> avgEventsInChannelPerCRUDGroup;
    std::vector<ProcessorChannelStats> eventsInChannelPerProcessor;
  } dispatcherToProcessorChannels;

  std::string JSON() const;
};

// "%d%%" of in_use * 100 / limit, or "0%" without a positive limit.
std::string ByteUsagePercentage(int64_t in_use, int64_t limit);

// The memory and queue snapshot over the CRUD groups, in group order.
CEAMemoryReport BuildCEAMemoryReport(const MemoryUsage& memory,
                                     const std::vector<const CRUDGroupReadings*>& groups);

// Takes every group's report and resets the group, then merges them with the context's
// enableCoalescing and sets TotalHotDocEvents.
CRUDStatsReport collectAggregatedCRUDStats(const tdcontext::C& ctx,
                                           const std::vector<const CRUDGroupReadings*>& groups,
                                           uint64_t hot_doc_events);
// Logs the report with the collection warnings, only when it counted events or coalescing.
void logAggregatedCRUDEventStats(const tdcontext::C& ctx, const CRUDStatsReport& report,
                                 base::Duration interval);
// Logs "Change event memory usage."; nothing without CRUD groups.
void logAggregatedCEAMemoryUsage(const tdcontext::C& ctx, const MemoryUsage& memory,
                                 const std::vector<const CRUDGroupReadings*>& groups);

// Called with the duration of a sustained high spread disparity episode to report.
using SustainedDisparityFn = std::function<void(base::Duration)>;

// The loop's state: the hot document count at the last tick and the disparity detector. One
// task owns it. groups and what memory reads must outlive it; send may be empty.
class AggregatedCRUDStatsLogger {
 public:
  AggregatedCRUDStatsLogger(MemoryUsageFn memory, std::vector<const CRUDGroupReadings*> groups,
                            SustainedDisparityFn send);
  // One tick: the memory line, the collected report through the detector, the report line.
  void Tick(const tdcontext::C& ctx);
  // Ticks every 10 s on ctx's clock until ctx ends.
  void Run(const tdcontext::C& ctx);

 private:
  MemoryUsageFn memory_;
  std::vector<const CRUDGroupReadings*> groups_;
  SustainedDisparityFn send_;
  uint64_t lastHotDocEvents_;
  telemetry::spreadDisparityDetector detector_;
};

// AggregatedCRUDStatsLogger(memory, groups, send).Run(ctx).
void RunAggregatedCRUDStatsLog(const tdcontext::C& ctx, const MemoryUsageFn& memory,
                               const std::vector<const CRUDGroupReadings*>& groups,
                               const SustainedDisparityFn& send);

}  // namespace tandry::cea::stats
