// WriteOp: one CRUD change event prepared for the CRUD applier, which applies, refetches, logs and
// records last-write state for it. It holds the parsed event (shared with the rest of the applier,
// which may rewrite it), the upsert flag of a replace and the update diffs of an update.
//
//   std::shared_ptr<WriteOp> op = ParsedEventToWriteOp(event);
//   std::vector<quarro::bson::Raw> pipeline = op->UpdatePipeline();  // for the update command
//
// Thread-safety: a write op belongs to the one applier that made it; nothing here locks.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "eventlog/marshaler.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "quarro-driver/bson/raw.h"

namespace tandry::cea::writeop {

// The text logged for a write op that carries no event.
inline constexpr std::string_view kNoParsedEventErrText =
    "write op does not have parsed event associated with it";

// The bytes one pipeline stage costs beyond its diff: the encoded stage around an empty diff,
// without that diff's 5 bytes, plus 5. Computed once from an encoded stage (it is 56).
extern const int64_t updateStageOverhead;

class WriteOp final : public eventlog::LogObjectMarshaler {
 public:
  // A write op without an event (only its log form is of use).
  WriteOp() = default;
  explicit WriteOp(std::shared_ptr<types::ParsedEvent> event) : parsedEvent_(std::move(event)) {}

  // The event; null for a write op made without one.
  const std::shared_ptr<types::ParsedEvent>& GetParsedEvent() const { return parsedEvent_; }
  // The event's operationType; empty without an event.
  std::string_view OpType() const;

  // One stage {$_internalApplyOplogUpdate: {oplogUpdate: <diff>}} per diff, in UpdateDiff order;
  // each diff is copied once, into its stage. An empty (absent) diff is written as {}.
  std::vector<quarro::bson::Raw> UpdatePipeline() const;
  // The sum over UpdateDiff of updateStageOverhead + the diff's length.
  int64_t UpdateStagesSize() const;

  // The event's own fields, then applyAsUpsert when set, then (user data allowed, two or more
  // diffs) updateDiff: each diff as short JSON, a diff that cannot be rendered left out. Without
  // an event only noParsedEventErr.
  void MarshalEventObject(eventlog::Event& e) const override;

  // Unset for inserts, updates and deletes; false for a replace when made; true once a replace
  // dropped earlier ops of its document. The replace command requires it to be set.
  std::optional<bool> ApplyAsUpsert;
  // For an update: the oplog-style diffs to apply, in order (one when made, more once merged).
  std::vector<quarro::bson::Raw> UpdateDiff;

 private:
  std::shared_ptr<types::ParsedEvent> parsedEvent_;
};

// A new write op for the event: an update gets exactly one diff, the event's rawUpdateDescription
// (empty when the event has none; the refetch then replaces the op); a replace gets ApplyAsUpsert
// false. Nothing else is set.
std::shared_ptr<WriteOp> ParsedEventToWriteOp(std::shared_ptr<types::ParsedEvent> event);

}  // namespace tandry::cea::writeop
