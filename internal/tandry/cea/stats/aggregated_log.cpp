/*
 * Turns readings of the CRUD groups into two JSON log lines on a timer. Run drives Tick, which
 * first logs the queue and memory snapshot, a pure read, and then drains the groups' statistics
 * into one merged report. That report goes through the disparity detector before the check that
 * may skip its log line, so quiet intervals reach the detector as well. Between ticks the logger
 * keeps the last hot document count and the detector's state. Because collecting resets the
 * groups, a second collector over the same groups would split the counts with this one.
 */
#include "internal/tandry/cea/stats/aggregated_log.h"

#include "base/format.h"
#include "base/ticker.h"
#include "eventlog/json/encoder.h"
#include "internal/tandry/invariant/invariant.h"

namespace tandry::cea::stats {

namespace json = eventlog::json;

namespace {

// Array elements need their commas written here, whereas AppendKey takes care of those between
// fields. An empty vector gives [].
void AppendIntList(std::string& dst, const std::vector<int>& v) {
  json::AppendArrayStart(dst);
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) dst.push_back(',');
    json::AppendInt(dst, v[i]);
  }
  json::AppendArrayEnd(dst);
}

// The int64_t parameter serves both the byte counts and the int counters, which widen without
// loss.
void AppendIntField(std::string& dst, std::string_view key, int64_t v) {
  json::AppendKey(dst, key);
  json::AppendInt(dst, v);
}

}  // namespace

std::string ByteUsagePercentage(int64_t in_use, int64_t limit) {
  // Guards the division below against a zero limit, as with a default MemoryUsage.
  if (limit <= 0) return "0%";
  // Multiplying first keeps the integer division useful: 999 of 1000 gives 99900 / 1000 = 99,
  // where dividing first would give 0. The product fits in int64_t up to about 9.2e16 bytes in
  // use.
  return base::Sprintf("%d%%", in_use * 100 / limit);
}

// Fields appear in the order they are appended, and each begin marker needs its own end marker.
// The three sections are siblings inside one outer object that stays open until the last line.
std::string CEAMemoryReport::JSON() const {
  std::string out;
  json::AppendBeginMarker(out);
  json::AppendKey(out, "totalByteUsage");
  json::AppendBeginMarker(out);
  AppendIntField(out, "bytesInUse", totalByteUsage.bytesInUse);
  AppendIntField(out, "byteLimit", totalByteUsage.byteLimit);
  json::AppendKey(out, "byteUsagePercentage");
  json::AppendString(out, totalByteUsage.byteUsagePercentage);
  json::AppendEndMarker(out);

  const auto& r = readerToDispatcherChannels;
  json::AppendKey(out, "readerToDispatcherChannels");
  json::AppendBeginMarker(out);
  AppendIntField(out, "numCRUDGroups", r.numCRUDGroups);
  AppendIntField(out, "channelCapacityPerCRUDGroup", r.channelCapacityPerCRUDGroup);
  AppendIntField(out, "totalEventsInAllChannels", r.totalEventsInAllChannels);
  json::AppendKey(out, "eventsInChannelPerCRUDGroup");
  AppendIntList(out, r.eventsInChannelPerCRUDGroup);
  json::AppendEndMarker(out);

  const auto& d = dispatcherToProcessorChannels;
  json::AppendKey(out, "dispatcherToProcessorChannels");
  json::AppendBeginMarker(out);
  AppendIntField(out, "numProcessors", d.numProcessors);
  AppendIntField(out, "channelCapacityPerProcessor", d.channelCapacityPerProcessor);
  AppendIntField(out, "totalEventsInAllChannels", d.totalEventsInAllChannels);
  AppendIntField(out, "avgEventsInChannelPerProcessor", d.avgEventsInChannelPerProcessor);
  json::AppendKey(out, "avgEventsInChannelPerCRUDGroup");
  AppendIntList(out, d.avgEventsInChannelPerCRUDGroup);
  json::AppendKey(out, "eventsInChannelPerProcessor");
  json::AppendArrayStart(out);
  for (size_t i = 0; i < d.eventsInChannelPerProcessor.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendBeginMarker(out);
    json::AppendKey(out, "processorID");
    json::AppendString(out, d.eventsInChannelPerProcessor[i].processorID);
    AppendIntField(out, "eventsInChannel", d.eventsInChannelPerProcessor[i].eventsInChannel);
    json::AppendEndMarker(out);
  }
  json::AppendArrayEnd(out);
  json::AppendEndMarker(out);
  json::AppendEndMarker(out);
  return out;
}

CEAMemoryReport BuildCEAMemoryReport(const MemoryUsage& memory,
                                     const std::vector<const CRUDGroupReadings*>& groups) {
  CEAMemoryReport rep;
  rep.totalByteUsage.bytesInUse = memory.BytesInUse;
  rep.totalByteUsage.byteLimit = memory.ByteLimit;
  rep.totalByteUsage.byteUsagePercentage = ByteUsagePercentage(memory.BytesInUse, memory.ByteLimit);

  auto& r = rep.readerToDispatcherChannels;
  auto& d = rep.dispatcherToProcessorChannels;
  // An empty group list leaves the other counters at zero and the lists empty.
  r.numCRUDGroups = static_cast<int>(groups.size());
  bool have_processor_capacity = false;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto [waiting, capacity] = groups[g]->ReaderQueue();
    // One capacity stands for all groups, and it is taken from the first.
    if (g == 0) r.channelCapacityPerCRUDGroup = static_cast<int>(capacity);
    r.eventsInChannelPerCRUDGroup.push_back(static_cast<int>(waiting));
    r.totalEventsInAllChannels += static_cast<int>(waiting);

    const auto [per_processor, cap0] = groups[g]->ProcessorQueues();
    // The capacity comes from the first group that has a processor queue, which need not be group
    // 0. The flag, rather than a test for zero, records that it was found.
    if (cap0 && !have_processor_capacity) {
      d.channelCapacityPerProcessor = static_cast<int>(*cap0);
      have_processor_capacity = true;
    }
    int group_total = 0;
    for (size_t p = 0; p < per_processor.size(); ++p) {
      const int n = static_cast<int>(per_processor[p]);
      // The ID is built from positions: the second queue of the first group is group0_processor1.
      d.eventsInChannelPerProcessor.push_back({base::Sprintf("group%d_processor%d", g, p), n});
      group_total += n;
    }
    // A group without processors still adds a 0, so that index g in this list stays group g. The
    // division drops the remainder: queues of 3 and 4 average 3.
    d.avgEventsInChannelPerCRUDGroup.push_back(
        per_processor.empty() ? 0 : group_total / static_cast<int>(per_processor.size()));
    d.numProcessors += static_cast<int>(per_processor.size());
    d.totalEventsInAllChannels += group_total;
  }
  // Computed from the totals, not from the group averages: 14 events over 3 processors give 4,
  // while averaging 3, 7 and 0 would give 3.
  d.avgEventsInChannelPerProcessor =
      d.numProcessors == 0 ? 0 : d.totalEventsInAllChannels / d.numProcessors;
  return rep;
}

CRUDStatsReport collectAggregatedCRUDStats(const tdcontext::C& ctx,
                                           const std::vector<const CRUDGroupReadings*>& groups,
                                           uint64_t hot_doc_events) {
  std::vector<CRUDStatsReport> reports;
  reports.reserve(groups.size());
  for (const CRUDGroupReadings* g : groups) {
    CRUDStatsGuard* guard = g->StatsGuard();
    invariant::Assert(&ctx, guard != nullptr, "CRUD component missing stats guard");
    if (guard == nullptr) continue;  // only when a test replaced the fatal action
    // Reading and resetting happen in one Update, so an event added by another thread falls into
    // either this report or the next and is not lost in between.
    guard->Update([&](PerGroupCRUDStats& s) {
      reports.push_back(s.GetReport());
      s.Reset();
    });
  }
  CRUDStatsReport merged = AggregateReports(reports, ctx.HiddenFlags()->EnableCoalescing);
  // Set after the merge because the hot document count comes from the caller and not from the
  // groups.
  merged.TotalHotDocEvents = hot_doc_events;
  return merged;
}

void logAggregatedCRUDEventStats(const tdcontext::C& ctx, const CRUDStatsReport& report,
                                 base::Duration interval) {
  // Hot document events alone do not produce a line, since TotalHotDocEvents is not looked at
  // here.
  if (report.TotalEvents == 0 && report.CoalescingInputEvents == 0) return;
  for (const CollectionCRUDStatsReport& c : report.BusiestCollections) {
    c.MaybeLogWarnings(ctx, interval);
  }
  ctx.GetLogger()
      .Info()
      .Str("timeInterval", base::FormatDuration(interval))
      .RawJSON("recentCRUDStatistics", report.JSON())
      .Msg("Recent CRUD change event statistics.");
}

void logAggregatedCEAMemoryUsage(const tdcontext::C& ctx, const MemoryUsage& memory,
                                 const std::vector<const CRUDGroupReadings*>& groups) {
  if (groups.empty()) return;
  ctx.GetLogger()
      .Info()
      .RawJSON("ceaMemoryUsage", BuildCEAMemoryReport(memory, groups).JSON())
      .Msg("Change event memory usage.");
}

// The hot document count is read at construction, so the first tick reports only events counted
// since then.
AggregatedCRUDStatsLogger::AggregatedCRUDStatsLogger(MemoryUsageFn memory,
                                                     std::vector<const CRUDGroupReadings*> groups,
                                                     SustainedDisparityFn send)
    : memory_(std::move(memory)),
      groups_(std::move(groups)),
      send_(std::move(send)),
      lastHotDocEvents_(GetHotDocEventCount()) {}

void AggregatedCRUDStatsLogger::Tick(const tdcontext::C& ctx) {
  // Without a memory callback the line still appears, with zero bytes and "0%".
  logAggregatedCEAMemoryUsage(ctx, memory_ ? memory_() : MemoryUsage{}, groups_);
  // Read once and used both for the difference and as the next baseline, so an event counted
  // during the tick belongs to the next interval. With 2 at the last tick and 3 now, the report
  // says 1.
  const uint64_t now = GetHotDocEventCount();
  CRUDStatsReport report = collectAggregatedCRUDStats(ctx, groups_, now - lastHotDocEvents_);
  // The detector sees each tick's report, even an empty one, because a quiet interval can be what
  // ends an episode.
  if (std::optional<base::Duration> d = detector_.Observe(report.SpreadDisparity)) {
    // Calling an empty std::function would throw, so the hook is checked first.
    if (send_) send_(*d);
  }
  logAggregatedCRUDEventStats(ctx, report, AggregatedCRUDStatsLoggingInterval);
  lastHotDocEvents_ = now;
}

void AggregatedCRUDStatsLogger::Run(const tdcontext::C& ctx) {
  base::Ticker ticker(ctx.clock(), AggregatedCRUDStatsLoggingInterval);
  while (true) {
    auto tick = ticker.C().Recv(ctx);
    // A tick that arrives when ctx has already ended is dropped, so no report is logged after the
    // end.
    if (!tick || !*tick || ctx.Done()) break;
    Tick(ctx);
  }
  ticker.Stop();
}

void RunAggregatedCRUDStatsLog(const tdcontext::C& ctx, const MemoryUsageFn& memory,
                               const std::vector<const CRUDGroupReadings*>& groups,
                               const SustainedDisparityFn& send) {
  // Run blocks until ctx ends, so the temporary logger lives as long as the loop does.
  AggregatedCRUDStatsLogger(memory, groups, send).Run(ctx);
}

}  // namespace tandry::cea::stats
