/*
 * Builds and runs one aggregate command. The setters only store values. Execute hands the engine a
 * constant operation record, the shared settings and two callbacks: command writes the fields for
 * the selected server, and processResponse turns the reply into result_. Result then builds a
 * cursor from result_, so it has to come after an Execute that succeeded.
 */
#include "quarro-driver/driver/operation/aggregate.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

namespace {

driver::Operation constantRecord(bool output_stage) {
  driver::Operation o;
  o.Type = driver::Type::Read;
  o.Name = "aggregate";
  o.MinimumWriteConcernWireVersion = 5;
  o.IsOutputAggregate = output_stage;
  return o;
}

}  // namespace

Aggregate& Aggregate::AllowDiskUse(bool v) {
  allow_disk_use_ = v;
  return *this;
}
Aggregate& Aggregate::BatchSize(int32_t n) {
  batch_size_ = n;
  return *this;
}
Aggregate& Aggregate::BypassDocumentValidation(bool v) {
  bypass_document_validation_ = v;
  return *this;
}
Aggregate& Aggregate::Collation(std::vector<uint8_t> doc) {
  collation_ = std::move(doc);
  return *this;
}
Aggregate& Aggregate::Hint(driver::RawValue hint) {
  hint_ = std::move(hint);
  return *this;
}
Aggregate& Aggregate::Pipeline(std::vector<uint8_t> arr) {
  pipeline_ = std::move(arr);
  return *this;
}
Aggregate& Aggregate::Let(std::vector<uint8_t> doc) {
  let_ = std::move(doc);
  return *this;
}
Aggregate& Aggregate::HasOutputStage(bool v) {
  // The pipeline is not searched for an output stage, so the caller must keep this flag in step
  // with it. The flag adds no command field; it only picks the record in Execute.
  has_output_stage_ = v;
  return *this;
}
Aggregate& Aggregate::CustomOptions(std::map<std::string, driver::RawValue> opts) {
  // Replaces the whole map, so a second call drops the keys of the first.
  custom_options_ = std::move(opts);
  return *this;
}

base::Error Aggregate::command(std::vector<uint8_t>& dst,
                               const description::SelectedServer& server) const {
  if (collection_.empty()) {
    bc::AppendInt32Element(dst, "aggregate", 1);
  } else {
    bc::AppendStringElement(dst, "aggregate", collection_);
  }
  AppendOptionalBool(dst, "allowDiskUse", allow_disk_use_);
  AppendOptionalBool(dst, "bypassDocumentValidation", bypass_document_validation_);
  if (!collation_.empty()) {
    // Checked only when a collation is set. On failure dst already holds the earlier fields, so
    // the caller must discard it.
    if (base::Error err = CheckWireGate(server, "collation", 5)) return err;
    bc::AppendDocumentElement(dst, "collation", collation_);
  }
  AppendOptionalValue(dst, "comment", comment_);
  AppendOptionalValue(dst, "hint", hint_);
  AppendOptionalArray(dst, "pipeline", pipeline_);
  AppendOptionalDocument(dst, "let", let_);
  AppendRawData(dst, raw_data_, server);
  // The map iterates in key order, so options given as "b", "a" are written "a", "b".
  for (const auto& [key, value] : custom_options_) AppendOptionalValue(dst, key, value);
  // Written even without a batch size, since the server expects a cursor document.
  const int32_t at = bc::AppendDocumentElementStart(dst, "cursor");
  AppendOptionalInt32(dst, "batchSize", batch_size_);
  // Closes only "cursor" at its saved offset; the enclosing command document stays open for the
  // caller.
  return bc::AppendDocumentEnd(dst, at);
}

base::Error Aggregate::processResponse(std::span<const uint8_t> reply,
                                       const driver::ResponseInfo& info) {
  return ProcessCursorResponse(reply, info, result_);
}

base::Error Aggregate::Execute(const base::Context& ctx) {
  // One record for plain pipelines and one for those ending in an output stage.
  static const driver::Operation* const kConstant =
      new driver::Operation[2]{constantRecord(false), constantRecord(true)};
  // Both callbacks capture this, so the builder must stay alive and unmoved while they can run.
  return ExecuteBuilder(
      ctx, "Aggregate", kConstant[has_output_stage_ ? 1 : 0], common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo& info) { return processResponse(reply, info); });
}

base::Result<std::unique_ptr<driver::BatchCursor>> Aggregate::Result(
    driver::CursorOptions opts) const {
  return MakeResultCursor(result_, common_, std::move(opts));
}

}  // namespace quarro::operation
