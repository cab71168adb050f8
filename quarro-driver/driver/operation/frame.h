// What every command builder shares: the execution fields it hands the engine (Common), the one
// way a builder runs (ExecuteBuilder: its constant Operation record copied, its fields and its two
// functions filled in), option appenders that write an option only when it is set, the wire-version
// gates, the hint rule for writes, and the typed reads of reply walkers and cursor replies.
//
//   // never destroyed: a library thread may still run a command while the process exits
//   static const driver::Operation& kConstant = *new driver::Operation([] {
//     driver::Operation o; o.Type = ...; return o; }());
//   return ExecuteBuilder(ctx, "Find", kConstant, common_, command_fn, response_fn);
//
//   // inside a command function:
//   if (collation_.size()) {
//     if (auto err = CheckWireGate(server, "collation", 5)) return err;
//     bsoncore::AppendDocumentElement(dst, "collation", collation_);
//   }
//   AppendRawData(dst, raw_data_, server);
//
//   // inside a response function:
//   return WalkReply(reply, [&](std::string_view key, const bsoncore::Value& v) -> base::Error {
//     if (key == "n") return ReadInt64Field(key, v, result_.N);
//     return nullptr;   // unknown keys are skipped
//   });
//
// Thread-safety: none needed; a builder belongs to one call.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::bsoncore {
struct Value;
}

namespace quarro::operation {

// The execution fields of a builder. A builder offers setters only for those its command uses;
// the others stay empty and leave the constant record's values alone.
struct Common {
  std::shared_ptr<auth::Authenticator> authenticator;
  std::shared_ptr<session::Client> session;
  std::shared_ptr<session::ClusterClock> clock;
  std::shared_ptr<const event::CommandMonitor> monitor;
  std::shared_ptr<driver::Crypt> crypt;
  std::string database;
  std::shared_ptr<driver::Deployment> deployment;
  std::shared_ptr<const description::ServerSelector> selector;
  std::shared_ptr<const readconcern::ReadConcern> readConcern;
  std::shared_ptr<const readpref::ReadPref> readPreference;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern;
  std::optional<driver::RetryMode> retry;
  uint32_t maxAdaptiveRetries = 0;
  bool enableOverloadRetargeting = false;
  std::shared_ptr<const driver::ServerAPIOptions> serverAPI;
  std::optional<base::Duration> timeout;
  std::shared_ptr<const logger::Logger> logger;
  bool omitMaxTimeMS = false;
};

// Runs a builder: without a deployment fails with "the <builder> operation must have a Deployment
// set before Execute can be called" and sends nothing; otherwise copies `constant`, sets the two
// functions, the document sequence when there is one and every common field that is set, and
// returns the engine's error unchanged.
[[nodiscard]] base::Error ExecuteBuilder(const base::Context& ctx, std::string_view builder,
                                         const driver::Operation& constant, const Common& common,
                                         driver::CommandFunc command_fn,
                                         driver::ProcessResponseFunc response_fn,
                                         std::shared_ptr<driver::OperationBatches> batches = {});

// Option appenders: each writes its element only when the option is set (an empty document,
// array or raw value counts as unset).
void AppendOptionalBool(std::vector<uint8_t>& dst, std::string_view key, std::optional<bool> v);
void AppendOptionalInt32(std::vector<uint8_t>& dst, std::string_view key, std::optional<int32_t> v);
void AppendOptionalInt64(std::vector<uint8_t>& dst, std::string_view key, std::optional<int64_t> v);
void AppendOptionalString(std::vector<uint8_t>& dst, std::string_view key,
                          const std::optional<std::string>& v);
void AppendOptionalDocument(std::vector<uint8_t>& dst, std::string_view key,
                            std::span<const uint8_t> doc);
void AppendOptionalArray(std::vector<uint8_t>& dst, std::string_view key,
                         std::span<const uint8_t> arr);
void AppendOptionalValue(std::vector<uint8_t>& dst, std::string_view key,
                         const driver::RawValue& v);

// Whether a wire-version range includes n (minimum at most n, maximum at least n); an unknown
// range includes nothing.
bool IncludesWireVersion(const std::optional<description::VersionRange>& range, int32_t n);
// Null when the selected server's range includes n; else "the '<key>' command parameter requires a
// minimum server wire version of <n>".
[[nodiscard]] base::Error CheckWireGate(const description::SelectedServer& server,
                                        std::string_view key, int32_t n);
// The gate of a write's hint first, then "the 'hint' command parameter cannot be used with
// unacknowledged writes" when the write concern is w 0 without j true (absent: acknowledged).
[[nodiscard]] base::Error CheckHint(const description::SelectedServer& server,
                                    const writeconcern::WriteConcern* wc, int32_t n);
// Writes "rawData" when set and the server's range includes 27; otherwise leaves it out.
void AppendRawData(std::vector<uint8_t>& dst, std::optional<bool> raw_data,
                   const description::SelectedServer& server);

// "response field '<key>' is type <expected>, but received BSON type <name of got>".
[[nodiscard]] base::Error ResponseFieldTypeError(std::string_view key, std::string_view expected,
                                                 bsoncore::Type got);
// Walks the reply's top-level elements in order and stops at the first error fn (or the walk)
// returns; what fn stored before stays.
[[nodiscard]] base::Error WalkReply(
    std::span<const uint8_t> reply,
    const std::function<base::Error(std::string_view key, const bsoncore::Value& value)>& fn);
// Typed reads for WalkReply: on a mismatch `out` is left alone and the type error returned.
[[nodiscard]] base::Error ReadInt64Field(std::string_view key, const bsoncore::Value& v,
                                         int64_t& out);  // int32, int64 or an integral double
[[nodiscard]] base::Error ReadInt32Field(std::string_view key, const bsoncore::Value& v,
                                         int32_t& out);
[[nodiscard]] base::Error ReadBoolField(std::string_view key, const bsoncore::Value& v, bool& out);
[[nodiscard]] base::Error ReadStringField(std::string_view key, const bsoncore::Value& v,
                                          std::string& out);
[[nodiscard]] base::Error ReadDocumentField(std::string_view key, const bsoncore::Value& v,
                                            std::vector<uint8_t>& out);

// The response function of cursor builders: the reply's "cursor" made into a CursorResponse. A
// missing cursor (ErrNoCursor) or one of another type leaves `result` as it was; otherwise result
// is replaced and the error of making the cursor response, if any, returned.
[[nodiscard]] base::Error ProcessCursorResponse(std::span<const uint8_t> reply,
                                                const driver::ResponseInfo& info,
                                                std::optional<driver::CursorResponse>& result);

// A batch cursor over a kept cursor response; "no cursor response to make a cursor from" when a
// builder has none (Execute failed or was not called).
[[nodiscard]] base::Result<std::unique_ptr<driver::BatchCursor>> MakeResultCursor(
    const std::optional<driver::CursorResponse>& resp, const Common& common,
    driver::CursorOptions opts);

}  // namespace quarro::operation
