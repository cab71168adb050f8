// Aggregate: the aggregate command, on a collection or, with no collection, on the whole database
// ("aggregate": 1). The reply's cursor is kept for the caller to turn into a BatchCursor.
//
//   operation::Aggregate agg(pipeline);
//   agg.Collection("c").Database("db").Deployment(d).BatchSize(100);
//   if (base::Error err = agg.Execute(ctx)) return err;
//   auto cursor = agg.Result(cursor_options);
//
// The write concern reaches only servers whose range includes wire version 5; an output stage
// ($out, $merge) is told to the engine, which then leaves the read preference out for old servers.
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

class Aggregate : private Builder<Aggregate> {
  friend class Builder<Aggregate>;

 public:
  Aggregate() = default;
  // The pipeline: an encoded array of stage documents.
  explicit Aggregate(std::vector<uint8_t> pipeline) : pipeline_(std::move(pipeline)) {}

  Aggregate& AllowDiskUse(bool v);
  Aggregate& BatchSize(int32_t n);
  Aggregate& BypassDocumentValidation(bool v);
  Aggregate& Collation(std::vector<uint8_t> doc);
  Aggregate& Hint(driver::RawValue hint);
  Aggregate& Pipeline(std::vector<uint8_t> arr);
  Aggregate& Let(std::vector<uint8_t> doc);
  Aggregate& HasOutputStage(bool v);
  // Extra command fields, written after the options and before "cursor".
  Aggregate& CustomOptions(std::map<std::string, driver::RawValue> opts);
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::Collection;
  using Builder::CommandMonitor;
  using Builder::Comment;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::EnableOverloadRetargeting;
  using Builder::MaxAdaptiveRetries;
  using Builder::OmitMaxTimeMS;
  using Builder::RawData;
  using Builder::ReadConcern;
  using Builder::ReadPreference;
  using Builder::Retry;
  using Builder::ServerAPI;
  using Builder::ServerSelector;
  using Builder::Session;
  using Builder::Timeout;
  using Builder::WriteConcern;

  // Fails with "the Aggregate operation must have a Deployment set before Execute can be called"
  // without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // A batch cursor over the kept cursor response, with this builder's session, cluster clock and
  // server API (replacing the options' own). Fails when no reply gave a cursor.
  [[nodiscard]] base::Result<std::unique_ptr<driver::BatchCursor>> Result(
      driver::CursorOptions opts) const;
  // The kept cursor response unchanged; absent before a reply gave one.
  const std::optional<driver::CursorResponse>& ResultCursorResponse() const { return result_; }

  // The command's elements, appended to an open document.
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;
  [[nodiscard]] base::Error processResponse(std::span<const uint8_t> reply,
                                            const driver::ResponseInfo& info);

 private:
  std::optional<bool> allow_disk_use_;
  std::optional<int32_t> batch_size_;
  std::optional<bool> bypass_document_validation_;
  std::vector<uint8_t> collation_;
  driver::RawValue hint_;
  std::vector<uint8_t> pipeline_;
  std::vector<uint8_t> let_;
  bool has_output_stage_ = false;
  std::map<std::string, driver::RawValue> custom_options_;
  std::optional<driver::CursorResponse> result_;
};

inline Aggregate NewAggregate(std::vector<uint8_t> pipeline) {
  return Aggregate(std::move(pipeline));
}

}  // namespace quarro::operation
