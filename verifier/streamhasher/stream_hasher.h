// StreamHasher: turns one collection's document change events into payloads for the collection's
// aggregator. While the collection's initial scan runs it holds the payloads back (bufferingMode);
// once the scan has finished the auditor drains them to the aggregator, behind every payload of
// the scan, and from then on each event goes straight through (activeMode).
//
// While buffering only the last payload of each key is kept, in the place of the key's first
// event: the aggregator keeps only a key's last payload, so it ends in the same state, and the
// buffer grows with the keys a busy collection touched rather than with its events. The kept
// payload follows a key change (hashcomp::Payload::MayFollowKeyChange) when the key's first one
// did: whether the document existed before under another key is the first event's to say.
//
// ProcessEvent and SendPayloadBufferToAggregator are called from the auditor's task only, one at a
// time; nothing here is locked.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/logger/logger.h"
#include "verifier/aggregator/input.h"
#include "verifier/csevents/events.h"
#include "verifier/hashcomp/payload.h"

namespace verifier::streamhasher {

enum class mode : int {
  bufferingMode = 0,
  activeMode = 1,
};

// "bufferingMode", "activeMode", else "mode(<n>)".
std::string ModeString(mode m);

// The payload of one change event: a delete carries no sum.
class StreamPayload final : public hashcomp::Payload {
 public:
  StreamPayload(hashcomp::Key key, hashcomp::Sum sum, bool is_delete,
                bool may_follow_key_change = false)
      : key_(std::move(key)),
        sum_(sum),
        isDelete_(is_delete),
        mayFollowKeyChange_(may_follow_key_change) {}
  quarrogo::option::Option<hashcomp::Sum> Checksum() const override;
  bool IsDelete() const override { return isDelete_; }
  const hashcomp::Key& Key() const override { return key_; }
  bool MayFollowKeyChange() const override { return mayFollowKeyChange_; }

 private:
  hashcomp::Key key_;
  hashcomp::Sum sum_;
  bool isDelete_;
  bool mayFollowKeyChange_;
};

class StreamHasher {
 public:
  // In bufferingMode with an empty buffer. REQUIRES: agg_ch is not null.
  StreamHasher(shared::logger::Logger logger, std::shared_ptr<aggregator::InputChannel> agg_ch,
               quarrogo::clienttype::ClientType client_type);
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  // Buffers the event's payload (bufferingMode) or hands it to the aggregator, waiting until it is
  // taken (activeMode; the context's error with its cause when it ends first). An event with the
  // empty key fails in both modes: "received an event with empty key - <event>".
  [[nodiscard]] base::Error ProcessEvent(const base::Context& ctx,
                                         const csevents::CRUDEvent& event);

  // Hands the buffered payloads to the aggregator in order, in runs, and switches to activeMode.
  // When the context ends first, its error; buffer and mode stay as they were (a later drain sends
  // them all again, which leaves the aggregator as one drain would).
  [[nodiscard]] base::Error SendPayloadBufferToAggregator(const base::Context& ctx);

  mode Mode() const { return mode_; }
  size_t BufferLenForTest() const { return buffer_.size(); }

 private:
  shared::logger::Logger logger_;
  std::shared_ptr<aggregator::InputChannel> AggCh_;
  mode mode_ = mode::bufferingMode;
  std::vector<std::shared_ptr<const StreamPayload>> buffer_;
  // The place in buffer_ of each buffered key.
  std::unordered_map<hashcomp::Key, size_t> bufferIndex_;
  // What this hasher added to bufferSizeCounter and has not taken back.
  int64_t counted_ = 0;
  tandry::metricsdk::Int64UpDownCounter bufferSizeCounter_;
  tandry::metricsdk::MeasurementAttributes metricAttrs_;
};

}  // namespace verifier::streamhasher
