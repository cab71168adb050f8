/*
 * Turns a parsed CRUD event into a write op and derives from it the update pipeline, the estimated
 * size of that pipeline and a log form. ParsedEventToWriteOp fills UpdateDiff or ApplyAsUpsert by
 * operation type. UpdatePipeline and UpdateStagesSize read UpdateDiff as it stands when called, so
 * diffs added later count too.
 */
#include "internal/tandry/cea/writeop/writeop.h"

#include <string>

#include "base/panic.h"
#include "eventlog/array.h"
#include "eventlog/event.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-go/bsonext/render.h"
#include "shared/logger/user_data.h"

namespace tandry::cea::writeop {
namespace {

namespace bsoncore = quarro::bsoncore;

constexpr std::string_view kApplyOplogUpdateStage = "$_internalApplyOplogUpdate";
constexpr std::string_view kOplogUpdateField = "oplogUpdate";

// The empty document, written where a diff is absent so that the stage stays valid BSON.
constexpr uint8_t kEmptyDocument[] = {5, 0, 0, 0, 0};

// {$_internalApplyOplogUpdate: {oplogUpdate: <diff>}} appended to dst as one document.
void AppendStage(std::vector<uint8_t>& dst, std::span<const uint8_t> diff) {
  if (diff.empty()) diff = kEmptyDocument;
  // Each start returns a position in dst where the length is filled in on closing. The inner
  // document must close first, because the outer length covers it.
  const int32_t outer = bsoncore::AppendDocumentStart(dst);
  const int32_t inner = bsoncore::AppendDocumentElementStart(dst, kApplyOplogUpdateStage);
  bsoncore::AppendDocumentElement(dst, kOplogUpdateField, diff);
  base::Error err = bsoncore::AppendDocumentEnd(dst, inner);
  if (!err) err = bsoncore::AppendDocumentEnd(dst, outer);
  // Only a document past 2 GiB fails to close, which no diff from the server can make.
  if (err) base::Panic("failed to build an update stage: " + err.Message());
}

// The stage around the empty diff takes 56 bytes, so the result is 56 - 5 + 5 = 56.
int64_t ComputeUpdateStageOverhead() {
  std::vector<uint8_t> stage;
  AppendStage(stage, kEmptyDocument);
  return static_cast<int64_t>(stage.size()) - static_cast<int64_t>(sizeof(kEmptyDocument)) + 5;
}

}  // namespace

// Computed by code at program start, so static initialisers in other translation units must not
// rely on it.
const int64_t updateStageOverhead = ComputeUpdateStageOverhead();

// The result is a view, to be used only while the event is alive and unchanged.
std::string_view WriteOp::OpType() const {
  if (!parsedEvent_) return {};
  return parsedEvent_->OpType;
}

std::vector<quarro::bson::Raw> WriteOp::UpdatePipeline() const {
  std::vector<quarro::bson::Raw> pipeline;
  pipeline.reserve(UpdateDiff.size());
  for (const quarro::bson::Raw& diff : UpdateDiff) {
    std::vector<uint8_t> stage;
    // Enough to avoid a second allocation: a 10-byte diff reserves 66 bytes and its stage takes
    // 61.
    stage.reserve(static_cast<size_t>(updateStageOverhead) + diff.size());
    AppendStage(stage, diff.bytes());
    pipeline.emplace_back(quarro::bson::SharedBytes(std::move(stage)));
  }
  return pipeline;
}

// Exact for an absent diff (56) and 5 bytes too high for one that is present, so the estimate does
// not fall below the built stages.
int64_t WriteOp::UpdateStagesSize() const {
  int64_t size = 0;
  for (const quarro::bson::Raw& diff : UpdateDiff) {
    size += updateStageOverhead + static_cast<int64_t>(diff.size());
  }
  return size;
}

void WriteOp::MarshalEventObject(eventlog::Event& e) const {
  if (!parsedEvent_) {
    e.AnErr("noParsedEventErr", base::New(std::string(kNoParsedEventErrText)));
    return;
  }
  parsedEvent_->MarshalEventObject(e);
  if (ApplyAsUpsert) e.Bool("applyAsUpsert", *ApplyAsUpsert);
  if (shared::logger::CanLogUserData() && UpdateDiff.size() >= 2) {
    eventlog::Array diffs = eventlog::Arr();
    for (const quarro::bson::Raw& diff : UpdateDiff) {
      auto json = quarrogo::bsonext::BSONToShortRawJSON(diff.Core());
      // An unreadable diff renders as nothing (or as an error); it is left out.
      if (!json || json->empty()) continue;
      diffs.RawJSON(*json);
    }
    e.Array("updateDiff", diffs);
  }
}

std::shared_ptr<WriteOp> ParsedEventToWriteOp(std::shared_ptr<types::ParsedEvent> event) {
  // Copied and not moved, because the lines below still read event.
  auto op = std::make_shared<WriteOp>(event);
  if (event && event->OpType == "update") {
    op->UpdateDiff.push_back(event->RawUpdateDesc);
  } else if (event && event->OpType == "replace") {
    op->ApplyAsUpsert = false;
  }
  return op;
}

}  // namespace tandry::cea::writeop
