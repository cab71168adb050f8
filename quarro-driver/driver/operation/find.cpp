/*
 * Builds and runs the find command. Setters store options in the builder, Execute hands the engine
 * a shared read operation with two callbacks, and Result turns the kept cursor response into a
 * batch cursor. The command callback receives the selected server, so version gates are judged
 * against that server and not when an option is set. The response callback fills result_, which
 * Result reads, so Execute comes before Result.
 */
#include "quarro-driver/driver/operation/find.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

// Passing false or 0 still sets an optional field: Limit(0) writes "limit" as 0, while a builder
// whose Limit was never called writes no "limit" at all.
#define TANDRY_FIND_SETTER(NAME, TYPE, FIELD) \
  Find& Find::NAME(TYPE v) {                  \
    FIELD = std::move(v);                     \
    return *this;                             \
  }
TANDRY_FIND_SETTER(AllowDiskUse, bool, allow_disk_use_)
TANDRY_FIND_SETTER(AllowPartialResults, bool, allow_partial_results_)
TANDRY_FIND_SETTER(AwaitData, bool, await_data_)
TANDRY_FIND_SETTER(BatchSize, int32_t, batch_size_)
TANDRY_FIND_SETTER(Collation, std::vector<uint8_t>, collation_)
TANDRY_FIND_SETTER(Filter, std::vector<uint8_t>, filter_)
TANDRY_FIND_SETTER(Hint, driver::RawValue, hint_)
TANDRY_FIND_SETTER(Let, std::vector<uint8_t>, let_)
TANDRY_FIND_SETTER(Limit, int64_t, limit_)
TANDRY_FIND_SETTER(Max, std::vector<uint8_t>, max_)
TANDRY_FIND_SETTER(Min, std::vector<uint8_t>, min_)
TANDRY_FIND_SETTER(NoCursorTimeout, bool, no_cursor_timeout_)
TANDRY_FIND_SETTER(OplogReplay, bool, oplog_replay_)
TANDRY_FIND_SETTER(Projection, std::vector<uint8_t>, projection_)
TANDRY_FIND_SETTER(ReturnKey, bool, return_key_)
TANDRY_FIND_SETTER(ShowRecordID, bool, show_record_id_)
TANDRY_FIND_SETTER(SingleBatch, bool, single_batch_)
TANDRY_FIND_SETTER(Skip, int64_t, skip_)
TANDRY_FIND_SETTER(Sort, std::vector<uint8_t>, sort_)
TANDRY_FIND_SETTER(Tailable, bool, tailable_)
#undef TANDRY_FIND_SETTER

base::Error Find::command(std::vector<uint8_t>& dst,
                          const description::SelectedServer& server) const {
  // The command name has to be the first key, because the server takes the command from the first
  // element of the document.
  bc::AppendStringElement(dst, "find", collection_);
  // The gate depends on the option being set, not on its value: AllowDiskUse(false) fails on a
  // server without wire version 4 just as true does.
  if (allow_disk_use_) {
    if (base::Error err = CheckWireGate(server, "allowDiskUse", 4)) return err;
    bc::AppendBooleanElement(dst, "allowDiskUse", *allow_disk_use_);
  }
  AppendOptionalBool(dst, "allowPartialResults", allow_partial_results_);
  AppendOptionalBool(dst, "awaitData", await_data_);
  AppendOptionalInt32(dst, "batchSize", batch_size_);
  // A failed gate returns with the earlier elements already in dst, so the caller must not send
  // what dst holds after an error.
  if (!collation_.empty()) {
    if (base::Error err = CheckWireGate(server, "collation", 5)) return err;
    bc::AppendDocumentElement(dst, "collation", collation_);
  }
  AppendOptionalValue(dst, "comment", comment_);
  AppendOptionalDocument(dst, "filter", filter_);
  // A read's hint goes out with neither a version gate nor a write concern check, unlike the hint
  // of findAndModify.
  AppendOptionalValue(dst, "hint", hint_);
  AppendOptionalDocument(dst, "let", let_);
  AppendOptionalInt64(dst, "limit", limit_);
  AppendOptionalDocument(dst, "max", max_);
  AppendOptionalDocument(dst, "min", min_);
  AppendOptionalBool(dst, "noCursorTimeout", no_cursor_timeout_);
  AppendOptionalBool(dst, "oplogReplay", oplog_replay_);
  AppendOptionalDocument(dst, "projection", projection_);
  AppendOptionalBool(dst, "returnKey", return_key_);
  AppendOptionalBool(dst, "showRecordId", show_record_id_);
  AppendOptionalBool(dst, "singleBatch", single_batch_);
  AppendOptionalInt64(dst, "skip", skip_);
  AppendOptionalBool(dst, "snapshot", snapshot_);
  AppendOptionalDocument(dst, "sort", sort_);
  AppendOptionalBool(dst, "tailable", tailable_);
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

// Keeps the response instead of opening the cursor here, so the cursor options can be chosen after
// the command has run.
base::Error Find::processResponse(std::span<const uint8_t> reply,
                                  const driver::ResponseInfo& info) {
  return ProcessCursorResponse(reply, info, result_);
}

base::Error Find::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Type = driver::Type::Read;
    o.Name = "find";
    o.Legacy = driver::LegacyOperationKind::LegacyFind;
    return o;
  }());
  // Both lambdas capture this and read the builder's fields when called, so the builder must stay
  // alive and unmoved while the operation runs.
  return ExecuteBuilder(
      ctx, "Find", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo& info) { return processResponse(reply, info); });
}

// Leaves result_ in place, and the server API in opts is replaced by the builder's own.
base::Result<std::unique_ptr<driver::BatchCursor>> Find::Result(driver::CursorOptions opts) const {
  return MakeResultCursor(result_, common_, std::move(opts));
}

}  // namespace quarro::operation
