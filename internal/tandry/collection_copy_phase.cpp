// The collection copy phase on one instance: the driver that installs the rate limiter and fits
// the write parallelism, the routine group of the partition initializer (coordinator only), the
// partition streamer and the copiers, and the progress line beside them. The streamer and the
// initializer meet through the metadata database: the initializer persists every partition
// before it sets partitionInitializationFinished, and the streamer reads the flag before it
// fetches, so an empty fetch after a set flag leaves no partition behind. On the coordinator the
// initializer also wakes the streamer once a collection's partitions are persisted and once it
// has ended, so the copy starts, and ends, without waiting out the poll interval; what the
// streamer hands over still comes from its fetch. While the initializer runs, the flag (set by
// an earlier run) does not end the streamer.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/ticker.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/partitions/store.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace pt = partitions;

namespace {

constexpr base::Duration kStreamerPollInterval = std::chrono::seconds(1);
// A poll the initializer's wake-up brings forward waits this many times the previous fetch's
// duration after it, so that an initializer going through many small collections keeps the
// streamer fetching a fifth of the time at most, however many partitions a fetch reads.
constexpr int kStreamerWakeGapPerFetch = 4;
constexpr base::Duration kProgressLogInterval = std::chrono::seconds(30);
constexpr int kLargestCollectionsWithAttributes = 10;

void LogCompleted(const tdcontext::C& ctx, const std::atomic<int32_t>& completed,
                  const std::atomic<int32_t>& total) {
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Completed writing %d / %d partitions to destination cluster",
                    static_cast<int64_t>(completed.load()), static_cast<int64_t>(total.load())));
}

// The progress line every 30 seconds on ctx's clock, on a thread of its own until Stop.
class progressLog {
 public:
  progressLog(const tdcontext::C& ctx, const std::atomic<int32_t>& completed,
              const std::atomic<int32_t>& total)
      : stop_(ctx.WithCancel()), ticker_(ctx.clock(), kProgressLogInterval) {
    thread_ = std::thread([this, &completed, &total] {
      while (true) {
        auto tick = ticker_.C().Recv(stop_.ctx);
        if (!tick.has_value() || !tick->has_value() || stop_.ctx.Done()) return;
        LogCompleted(stop_.ctx, completed, total);
      }
    });
  }
  ~progressLog() { Stop(); }
  progressLog(const progressLog&) = delete;
  progressLog& operator=(const progressLog&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    stop_.cancel(nullptr);
    thread_.join();
    ticker_.Stop();
  }

 private:
  tdcontext::CancelableC stop_;
  base::Ticker ticker_;
  std::thread thread_;
};

}  // namespace

LabeledError Tandry::runCollectionCopy(const tdcontext::C& ctx) {
  maybeInitCollectionCopyRateLimiter(ctx);
  if (LabeledError err = MaybeUpdateCCPhaseWriteParallelism(ctx)) return err;
  return parallelizePartitions(ctx);
}

LabeledError Tandry::parallelizePartitions(const tdcontext::C& root) {
  const tdcontext::C ctx = root.WithLoggerComponent("Collection Copy");
  ctx.GetLogger().Info().Msg("Starting Collection Copy components.");
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "parallelization of partitions");
  PartitionQueue queue(0);
  std::atomic<int32_t> completed{0};
  std::atomic<int32_t> total{0};
  // Each run of the phase receives every partition of this instance again: the list starts
  // empty so that progress counts each partition once.
  SetPartitions({});

  if (syncedMetaData_->IsCoordinator()) {
    initializingPartitions_.store(true);
    group.NewRoutine("Partition Initializer", [this](const tdcontext::C& c) {
      LabeledError err = initializeAllPartitions(c);
      initializingPartitions_.store(false);
      (void)partitionsPersisted_.TrySend(true);
      return err;
    });
  }
  group.NewRoutine("Partition Streamer", [this, &queue, &completed, &total](const tdcontext::C& c) {
    return runPartitionStreamer(c, queue, completed, total);
  });

  std::vector<quarrogo::uuid::UUID> largest;
  if (Stats) {
    for (const auto& cs : Stats->GetNLargestCollectionStats(kLargestCollectionsWithAttributes)) {
      largest.push_back(cs->GetUUID());
    }
  }
  const int64_t copiers = LoadSettings->NumParallelPartitions;
  const int64_t inserters = LoadSettings->NumTotalInserters;
  for (int64_t i = 0; i < copiers; ++i) {
    group.NewRoutine(
        base::Sprintf("Partition Copier %d", i),
        [this, &queue, &completed, &largest, copiers, inserters](const tdcontext::C& c) {
          c.GetLogger().Info().Msg(base::Sprintf(
              "Starting %d Partition Copiers with %d total inserters.", copiers, inserters));
          return runPartitionCopier(c, queue, completed, largest);
        });
  }

  progressLog progress(ctx, completed, total);
  ctx.GetLogger().Info().Msg("Started all Collection Copy components. Processing partitions.");
  LabeledError err = group.Wait();
  initializingPartitions_.store(false);  // also when the group ended before the routine ran
  {
    auto line = ctx.GetLogger().Info();
    if (err) line.HandledError(err);
    line.Msg("All Collection Copy components have stopped.");
  }
  if (err) {
    progress.Stop();
    return err;
  }
  if (total.load() > 0) LogCompleted(ctx, completed, total);
  progress.Stop();
  return nullptr;
}

LabeledError Tandry::runPartitionStreamer(const tdcontext::C& ctx, PartitionQueue& queue,
                                          std::atomic<int32_t>& completed,
                                          std::atomic<int32_t>& total) {
  ctx.GetLogger().Info().Msg("Streamer starting to send partitions to Copiers.");
  std::vector<pt::PartitionKey> seen;
  int64_t streamed = 0;
  struct StopLine {
    const tdcontext::C& ctx;
    const int64_t& streamed;
    ~StopLine() {
      ctx.GetLogger().Info().Int64("numStreamedPartitions", streamed).Msg("Streamer stopping.");
    }
  } stop_line{ctx, streamed};

  const std::string id = instanceID();
  base::Clock& clock = ctx.clock();
  // The first poll goes at once, and so does the one after a poll that saw the flag set: only
  // the empty fetch that closes the queue is left.
  bool poll_now = true;
  base::Duration fetch_time{0};
  base::MonotonicTime fetch_end = clock.Monotonic();
  while (true) {
    if (!poll_now) {
      base::Timer interval(clock, kStreamerPollInterval);
      auto woke = base::SelectRecv(static_cast<const base::Context&>(ctx), interval.C(),
                                   partitionsPersisted_);
      if (!woke) return lbl::NewFromError(woke.error());
      const base::Duration gap = kStreamerWakeGapPerFetch * fetch_time;
      const base::Duration since = clock.Monotonic() - fetch_end;
      if (woke->index == 1 && since < gap) {
        base::Timer rest(clock, gap - since);
        auto fired = rest.C().Recv(ctx);
        if (!fired) return lbl::NewFromError(fired.error());
      }
    }
    if (ctx.Done()) return lbl::NewFromError(ctx.Err());
    const base::MonotonicTime fetch_start = clock.Monotonic();

    const bool initializing = initializingPartitions_.load();
    if (LabeledError err =
            syncedMetaData_->RestoreGlobalState(ctx, id, retrySettings_, dstClient_)) {
      return err;
    }
    bool finished = false;
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          finished = gs != nullptr && gs->PartitionInitializationFinished && !initializing;
        });
    auto [fresh, ferr] = pt::GetNewlyAssignedPartitions(ctx, retrySettings_, *dstClient_, id, seen);
    if (ferr) return lbl::Wrap(ferr, "failed to get newly assigned partitions");
    fetch_end = clock.Monotonic();
    fetch_time = fetch_end - fetch_start;
    if (!fresh.empty()) {
      base::MutexLock lock(partitionsMu_);
      partitions_.insert(partitions_.end(), fresh.begin(), fresh.end());
    }
    for (const PartitionPtr& p : fresh) {
      seen.push_back(p->Key);
      total.fetch_add(1);
      if (p->GetPhase() == pt::PartitionPhaseDone) {
        ctx.GetLogger().Info().EmbedObject(*p).Msg(
            "Streamer skipping partition because it is already done.");
        completed.fetch_add(1);
        continue;
      }
      if (base::Error err = queue.Send(ctx, p)) return lbl::NewFromError(err);
      ++streamed;
      if (base::Error fp = ctx.TriggerFailpoint("StreamPartitionFailpoint")) {
        return lbl::NewFromError(fp);
      }
    }
    if (fresh.empty() && finished) {
      queue.Close();
      return nullptr;
    }
    poll_now = finished;
  }
}

}  // namespace tandry
