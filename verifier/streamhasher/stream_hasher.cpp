/*
 * Turns document change events into payloads for the aggregator's input channel. ProcessEvent
 * stores them in buffer_ until SendPayloadBufferToAggregator has drained it, and after that sends
 * each new one on at once; mode_ picks the path and never goes back. buffer_, bufferIndex_ and
 * counted_ belong together: the index gives each key its slot, and counted_ is what the metric was
 * told. The drain resets all three only after its last send has succeeded.
 */
#include "verifier/streamhasher/stream_hasher.h"

#include <optional>
#include <utility>

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "quarro-go/ctxutil/ctxutil.h"

namespace verifier::streamhasher {

namespace {

// The counter moves in steps of this many payloads.
constexpr int64_t kCounterStep = 1000;

// The event's payload; may_follow_key_change as the event says unless given.
std::shared_ptr<const StreamPayload> PayloadOf(const shared::logger::Logger& logger,
                                               const csevents::CRUDEvent& event,
                                               std::optional<bool> may_follow_key_change = {}) {
  // A repeated key passes in the flag of its kept payload, which wins over the event's own: kept
  // false, event true gives false.
  const bool follows = may_follow_key_change.value_or(event.MayFollowKeyChange);
  switch (event.Type) {
    case csevents::CRUDType::Insert:
      return std::make_shared<StreamPayload>(event.Key, event.Hash, false, follows);
    case csevents::CRUDType::Delete:
      return std::make_shared<StreamPayload>(event.Key, hashcomp::Sum(), true, follows);
  }
  tandry::invariant::BareLogger has_logger(logger);
  tandry::invariant::Assert(&has_logger, false, "unreachable");
  return std::make_shared<StreamPayload>(event.Key, hashcomp::Sum(), true);
}

}  // namespace

std::string ModeString(mode m) {
  switch (m) {
    case mode::bufferingMode:
      return "bufferingMode";
    case mode::activeMode:
      return "activeMode";
  }
  return "mode(" + std::to_string(static_cast<int>(m)) + ")";
}

quarrogo::option::Option<hashcomp::Sum> StreamPayload::Checksum() const {
  // PayloadOf gives a delete a default Sum(); returning none keeps that from being read as a
  // checksum.
  if (isDelete_) return {};
  return quarrogo::option::Some(sum_);
}

// Members are initialised in declaration order, so logger_ must stay declared before
// bufferSizeCounter_, which is built from it.
StreamHasher::StreamHasher(shared::logger::Logger logger,
                           std::shared_ptr<aggregator::InputChannel> agg_ch,
                           quarrogo::clienttype::ClientType client_type)
    : logger_(logger.WithComponent("StreamHasher")),
      AggCh_(std::move(agg_ch)),
      bufferSizeCounter_(tandry::tdotel::Int64UpDownCounter(
          logger_, "verifier_stream_hasher_buffer_size",
          {.description = "Change events held back while a collection's initial scan runs."})),
      metricAttrs_(tandry::tdotel::WithGlobalAttributes(
          {tandry::metricsdk::String("clientType", client_type.String())})) {}

StreamHasher::~StreamHasher() {
  // A hasher dropped while buffering takes back what it counted.
  if (counted_ != 0) bufferSizeCounter_.Add(-counted_, metricAttrs_);
}

base::Error StreamHasher::ProcessEvent(const base::Context& ctx, const csevents::CRUDEvent& event) {
  if (event.Key.IsEmpty()) {
    return base::New(base::Sprintf("received an event with empty key - %s", event.String()));
  }
  if (mode_ == mode::bufferingMode) {
    logger_.Trace().EmbedObject(event.Key).Msg("Received an event during initial hashing.");
    // The size before the push is the slot the new payload will take. For a known key try_emplace
    // changes nothing and returns the existing slot.
    auto [it, fresh] = bufferIndex_.try_emplace(event.Key, buffer_.size());
    if (!fresh) {
      std::shared_ptr<const StreamPayload>& kept = buffer_[it->second];
      kept = PayloadOf(logger_, event, kept->MayFollowKeyChange());
      return nullptr;
    }
    auto payload = PayloadOf(logger_, event);
    // True for the 1st new key (0 == 0), which adds 1000, and next for the 1001st (1000 == 1000),
    // so the metric shows the buffered keys rounded up to whole steps. Replacing a payload never
    // gets here, as the size stays the same.
    if (static_cast<int64_t>(buffer_.size()) == counted_) {
      bufferSizeCounter_.Add(kCounterStep, metricAttrs_);
      counted_ += kCounterStep;
    }
    buffer_.push_back(std::move(payload));
    return nullptr;
  }
  logger_.Trace().EmbedObject(event.Key).Msg(
      "Sending one event received in active mode to hash aggregator.");
  aggregator::InputBatch batch;
  batch.push_back(components::AggregatorInput::FromPayload(PayloadOf(logger_, event)));
  return AggCh_->Send(ctx, std::move(batch));
}

base::Error StreamHasher::SendPayloadBufferToAggregator(const base::Context& ctx) {
  logger_.Info().Msgf(
      "Initial hashing for this collection is complete after processing {} events. Switching to "
      "active mode.",
      buffer_.size());
  const bool trace = logger_.GetLevel() <= eventlog::TraceLevel;
  for (size_t at = 0; at < buffer_.size();) {
    aggregator::InputBatch batch;
    // With 5 payloads and a cap of 2 the runs would be 2, 2 and 1; an empty buffer sends nothing.
    const size_t end = std::min(buffer_.size(), at + aggregator::kMaxInputBatchPayloads);
    batch.reserve(end - at);
    for (; at < end; ++at) {
      if (trace) {
        logger_.Trace()
            .EmbedObject(buffer_[at]->Key())
            .Msg("Sending one event from payload buffer to hash aggregator.");
      }
      // Copies the pointer rather than moving it: if a later Send fails, buffer_ must still be
      // whole for the next drain.
      batch.push_back(components::AggregatorInput::FromPayload(buffer_[at]));
    }
    if (base::Error err = AggCh_->Send(ctx, std::move(batch))) {
      return err;
    }
  }
  // Take back exactly what buffering added, in the same steps.
  for (; counted_ >= kCounterStep; counted_ -= kCounterStep) {
    bufferSizeCounter_.Add(-kCounterStep, metricAttrs_);
  }
  if (counted_ != 0) {
    bufferSizeCounter_.Add(-counted_, metricAttrs_);
    counted_ = 0;
  }
  // Swapping with an empty temporary releases the memory, where clear() would keep the vector's
  // capacity.
  std::vector<std::shared_ptr<const StreamPayload>>().swap(buffer_);
  std::unordered_map<hashcomp::Key, size_t>().swap(bufferIndex_);
  mode_ = mode::activeMode;
  return nullptr;
}

}  // namespace verifier::streamhasher
