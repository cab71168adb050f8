// The payloads that travel on the queues of one change event application group: reader to
// dispatcher (DispatchEvent, UpdateResumeInfo) and dispatcher to processor (ApplyEvent,
// FlushEventsAndReleaseBatchBoundary), and the per-operation-type event counters a dispatcher fills
// between two checkpoints. A payload is never changed once queued, so any number of threads may
// read one; queues carry shared pointers to const payloads.
//
//   auto dispatch = std::make_shared<const DispatchEvent>(event, uuid, NowNanos());
//   auto apply = std::make_shared<const ApplyEvent>(ApplyEvent::From(*dispatch, NowNanos()));
//   // apply->Event shares dispatch->Event's bytes.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::cea::payload {

// What a reader hands its dispatcher.
class ReaderToDispatcher {
 public:
  virtual ~ReaderToDispatcher() = default;
  // "dispatchEvent" or "updateResumeInfo".
  virtual std::string_view ReaderToDispatcherAction() const = 0;
};

// What a dispatcher hands a processor.
class DispatcherToProcessor {
 public:
  virtual ~DispatcherToProcessor() = default;
  // "applyEvent" or "flushEventsAndReleaseBatchBoundary".
  virtual std::string_view DispatcherToProcessorAction() const = 0;
};

// One whole change event as read (a split event already reassembled).
struct DispatchEvent final : ReaderToDispatcher {
  DispatchEvent() = default;
  DispatchEvent(quarro::bson::Raw event, std::shared_ptr<const quarrogo::uuid::UUID> uuid,
                int64_t enqueued_at_nano_ts)
      : Event(std::move(event)),
        CollectionUUID(std::move(uuid)),
        EnqueuedAtNanoTS(enqueued_at_nano_ts) {}

  std::string_view ReaderToDispatcherAction() const override { return "dispatchEvent"; }

  quarro::bson::Raw Event;
  // The event's source collection as the reader found it; null when it found none.
  std::shared_ptr<const quarrogo::uuid::UUID> CollectionUUID;
  int64_t EnqueuedAtNanoTS = 0;  // Unix nanoseconds when the reader built the payload
};

// The stream's position after a wait that returned no event.
struct UpdateResumeInfo final : ReaderToDispatcher {
  UpdateResumeInfo() = default;
  UpdateResumeInfo(quarrogo::resumetoken::ResumeToken token, quarro::bson::Timestamp ts)
      : ResumeToken(std::move(token)), ResumeTokenTs(ts) {}

  std::string_view ReaderToDispatcherAction() const override { return "updateResumeInfo"; }

  quarrogo::resumetoken::ResumeToken ResumeToken;
  quarro::bson::Timestamp ResumeTokenTs;  // the cluster time held in ResumeToken
};

// One event for a processor: the DispatchEvent's bytes and UUID, shared.
struct ApplyEvent final : DispatcherToProcessor {
  ApplyEvent() = default;
  ApplyEvent(quarro::bson::Raw event, std::shared_ptr<const quarrogo::uuid::UUID> uuid,
             int64_t enqueued_at_nano_ts, std::string_view operation_type = {})
      : Event(std::move(event)),
        CollectionUUID(std::move(uuid)),
        EnqueuedAtNanoTS(enqueued_at_nano_ts),
        OperationType(operation_type) {}
  // The event of d, not copied, stamped with the dispatcher's own enqueue time.
  static ApplyEvent From(const DispatchEvent& d, int64_t enqueued_at_nano_ts) {
    return ApplyEvent(d.Event, d.CollectionUUID, enqueued_at_nano_ts);
  }

  std::string_view DispatcherToProcessorAction() const override { return "applyEvent"; }

  quarro::bson::Raw Event;
  std::shared_ptr<const quarrogo::uuid::UUID> CollectionUUID;
  int64_t EnqueuedAtNanoTS = 0;  // Unix nanoseconds when the dispatcher built the payload
  // The event's operationType as the dispatcher read it, viewing Event's bytes; empty when it was
  // not read (the processor then reads it itself).
  std::string_view OperationType;
};

// Asks a processor to apply what it holds and then release the checkpoint barrier under the key.
struct FlushEventsAndReleaseBatchBoundary final : DispatcherToProcessor {
  FlushEventsAndReleaseBatchBoundary() = default;
  explicit FlushEventsAndReleaseBatchBoundary(std::shared_ptr<const int64_t> key)
      : CheckpointBoundaryKey(std::move(key)) {}

  std::string_view DispatcherToProcessorAction() const override {
    return "flushEventsAndReleaseBatchBoundary";
  }

  std::shared_ptr<const int64_t> CheckpointBoundaryKey;
};

// --- Event counters ---------------------------------------------------------------------------

using EventsCount = uint32_t;
// Operation type (as in the event's operationType) to its count.
using EventsPerOpType = std::map<std::string, EventsCount>;

// The sum of the counts, wrapping past 2^32 - 1; 0 for an empty or absent map.
EventsCount GetTotalEvents(const EventsPerOpType* counts);
inline EventsCount GetTotalEvents(const EventsPerOpType& counts) { return GetTotalEvents(&counts); }

// A collection attribute an event is counted under.
using CollAttr = std::string;
inline constexpr std::string_view kCollAttrAny = "any";
inline constexpr std::string_view kCollAttrCapped = "capped";
inline constexpr std::string_view kCollAttrNonDefaultCollation = "nondefault_collation";
inline constexpr std::string_view kCollAttrClustered = "clustered";
inline constexpr std::string_view kCollAttrHasUniqueIndex = "has_unique_index";
inline constexpr std::string_view kCollAttrHasTTLIndex = "has_ttl_index";
inline constexpr std::string_view kCollAttrSharded = "sharded";

// Every counted event is counted under "any" and under each attribute its collection has.
using EventsPerCollAttrAndOpType = std::map<CollAttr, EventsPerOpType, std::less<>>;

// What one dispatcher has counted since its last successful checkpoint write.
struct EventMetrics {
  EventsPerOpType eventsPerOpType;
  EventsPerCollAttrAndOpType eventsPerCollAttrAndOpType;
};

}  // namespace tandry::cea::payload
