// ChangeStreamDispatcher: the middle stage of a change event application group. It takes its
// reader's payloads in order, routes each change event to one processor queue (by document hash,
// by collection hash for capped collections, processor 0 alone for exclusive events behind a
// checkpoint), counts what it passes on, and makes the stream's progress durable with checkpoints:
// a boundary behind everything dispatched so far goes to every processor, and once all have
// answered, the resume token of the last payload passed on is written to this instance's resume
// data (checkpoint.cpp). All processor queues are closed when Run ends.
//
// Run is called once. The getters may be called from any thread while it runs.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/semaphore.h"
#include "base/thread_annotations.h"
#include "internal/tandry/cea/handoff_queue.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {
class Hasher;
}  // namespace tandry::eventutil
namespace tandry::globalstate {
class GlobalUUIDMap;
}  // namespace tandry::globalstate
namespace tandry::syncedmetadata {
class SyncedMetadata;
}  // namespace tandry::syncedmetadata
namespace tandry::tdroutinegroup {
class Group;
}  // namespace tandry::tdroutinegroup
namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::cea {

using ReaderToDispatcherPtr = std::shared_ptr<const payload::ReaderToDispatcher>;
// The reader's queue to its dispatcher.
using ReaderQueue = HandOffQueue<ReaderToDispatcherPtr>;

// What the dispatcher last passed on (or a checkpoint last persisted). Never changed once made;
// checkpoints tell records apart by identity.
struct LastPayload {
  types::Type eventType;          // "Grouped" or "Exclusive"
  quarro::bson::Raw resumeToken;  // the event's _id, or the resume-info payload's token
  quarro::bson::Timestamp resumeTokenTs;
};

// The kind of a checkpoint (dispatcherCheckpointType).
inline constexpr std::string_view kCheckpointPeriodicBackground = "periodicBackground";
inline constexpr std::string_view kCheckpointExclusiveEventForeground = "exclusiveEventForeground";
inline constexpr std::string_view kCheckpointFinalUponExit = "finalUponExit";

inline constexpr std::string_view kCheckpointFailpoint = "CEACheckpointFailpoint";

struct DispatcherParams {
  int checkpointIntervalSec = 5;
  std::shared_ptr<ReaderQueue> bufferedPayloadCh;
  std::vector<std::shared_ptr<ProcessorQueue>> processorChs;  // at least one
  std::shared_ptr<BarrierMap> checkpointBoundaryBarriers;
  std::shared_ptr<const eventutil::Hasher> hashFunc;
  std::shared_ptr<syncedmetadata::SyncedMetadata> syncedMetadata;
  std::shared_ptr<statistics::Stats> stats;
  // May be null: the resume information is then only changed in memory (tests).
  std::shared_ptr<const util::dbtypes::DestinationClient> client;
  std::shared_ptr<const globalstate::GlobalUUIDMap> uuidMap;
  bool forDDLEvents = false;
  int id = 0;
  retry::Settings retrySettings;
};

class ChangeStreamDispatcher {
 public:
  explicit ChangeStreamDispatcher(const tdcontext::C& ctx, DispatcherParams params);
  ~ChangeStreamDispatcher();
  ChangeStreamDispatcher(const ChangeStreamDispatcher&) = delete;
  ChangeStreamDispatcher& operator=(const ChangeStreamDispatcher&) = delete;

  // Dispatches until the reader closes its queue (then the final checkpoint: no error), the
  // context ends (its error) or the first failure; closes every processor queue on the way out.
  [[nodiscard]] LabeledError Run(const tdcontext::C& ctx);

  // "Change Stream Dispatcher (DDL)" or "Change Stream Dispatcher %d (CRUD)".
  const std::string& String() const { return name_; }
  bool ForDDL() const { return p_.forDDLEvents; }
  int ID() const { return p_.id; }

  // Payloads waiting in each processor queue, and the capacity of queue 0 (absent without
  // processors).
  std::pair<std::vector<size_t>, std::optional<size_t>> GetProcessorChannelStats() const;
  // Payloads waiting in all processor queues, and N times the capacity of queue 0.
  std::pair<size_t, size_t> GetAggregatedProcessorChannelStats() const;
  // Payloads waiting in the reader queue, and its capacity.
  std::pair<size_t, size_t> GetBufferedPayloadChannelStats() const;
  // lastEventTs of this dispatcher's entry in the in-memory resume data.
  std::optional<quarro::bson::Timestamp> GetResumeInfoLastEventTsForTest() const;
  // The last record passed on, and the last one persisted (null before the first).
  std::shared_ptr<const LastPayload> LastSeenPayloadForTest() const { return lastSeenPl_.load(); }
  std::shared_ptr<const LastPayload> LastPersistedPayloadForTest() const {
    return lastPersistedPayload_.load();
  }
  payload::EventMetrics EventMetricsForTest() const;
  // Called after every successful checkpoint write, with the record written, while no other
  // write can run. REQUIRES: set before Run.
  void SetOnPersistedForTest(std::function<void(const LastPayload&)> fn) {
    onPersistedForTest_ = std::move(fn);
  }

 private:
  class Pass;  // one pass of the core over what the reader queue holds (dispatcher.cpp)

  LabeledError runCore(const tdcontext::C& ctx);
  // The checkpoint routines (checkpoint.cpp).
  LabeledError runBackgroundDoCheckpoint(const tdcontext::C& ctx);
  LabeledError doCheckpoint(const tdcontext::C& ctx, const tdroutinegroup::Group* group,
                            std::string_view kind);
  std::shared_ptr<base::WeightedSemaphore> createCheckpointBoundaryBarrier() const;
  LabeledError waitAndPersistResumeInfo(const tdcontext::C& ctx,
                                        const std::shared_ptr<base::WeightedSemaphore>& barrier,
                                        int64_t key, const std::shared_ptr<const LastPayload>& pl);
  // Waits until no periodic wait-and-write is in flight (or ctx ends).
  base::Error waitForBackgroundCheckpoints(const tdcontext::C& ctx);

  // Constant after construction.
  const DispatcherParams p_;
  const std::string name_;
  const int64_t numProcessors_;
  metricsdk::Int64Histogram barrierWaitHist_;
  metricsdk::Int64Histogram readerToDispatcherQueueWaitHist_;
  std::function<void(const LastPayload&)> onPersistedForTest_;

  // Synchronised by themselves.
  std::atomic<std::shared_ptr<const LastPayload>> lastSeenPl_;
  std::atomic<std::shared_ptr<const LastPayload>> lastPersistedPayload_;
  std::atomic<int64_t> checkpointBoundaryBarrierKey_{0};
  base::WeightedSemaphore doCheckpointBinSem_{1};
  base::Channel<std::monostate> done_;

  // The counters since the last successful checkpoint write. A checkpoint holds the write side
  // for its whole write, which also serialises the writes of different checkpoints.
  mutable base::SharedMutex eventMetricsGuard_;
  payload::EventMetrics eventMetrics_ GUARDED_BY(eventMetricsGuard_);
  // The highest barrier key whose token was written: a slower, older checkpoint never writes
  // over a newer one.
  int64_t persistedKey_ GUARDED_BY(eventMetricsGuard_) = 0;

  // Periodic waits and writes in flight.
  base::Mutex inFlightMu_;
  std::condition_variable_any inFlightCv_;
  int inFlight_ GUARDED_BY(inFlightMu_) = 0;
};

}  // namespace tandry::cea
