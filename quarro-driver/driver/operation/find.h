// Find: the find command. The options are written in one fixed order whatever the order of the
// setters; the builder derives nothing from one option to another (a negative limit or a cursor
// type is the caller's to turn into singleBatch, tailable and awaitData) and writes no maxTimeMS
// (the engine adds it from the deadline unless OmitMaxTimeMS is set).
//
//   operation::Find find(filter);
//   find.Collection("c").Database("db").Deployment(d).BatchSize(100).Sort(sort);
//   if (base::Error err = find.Execute(ctx)) return err;
//   auto cursor = find.Result(cursor_options);
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

class Find : private Builder<Find> {
  friend class Builder<Find>;

 public:
  Find() = default;
  explicit Find(std::vector<uint8_t> filter) : filter_(std::move(filter)) {}

  Find& AllowDiskUse(bool v);
  Find& AllowPartialResults(bool v);
  Find& AwaitData(bool v);
  Find& BatchSize(int32_t n);
  Find& Collation(std::vector<uint8_t> doc);
  Find& Filter(std::vector<uint8_t> doc);
  // A string (an index name) or a document (an index specification).
  Find& Hint(driver::RawValue hint);
  Find& Let(std::vector<uint8_t> doc);
  Find& Limit(int64_t n);
  Find& Max(std::vector<uint8_t> doc);
  Find& Min(std::vector<uint8_t> doc);
  Find& NoCursorTimeout(bool v);
  Find& OplogReplay(bool v);
  Find& Projection(std::vector<uint8_t> doc);
  Find& ReturnKey(bool v);
  Find& ShowRecordID(bool v);
  Find& SingleBatch(bool v);
  Find& Skip(int64_t n);
  Find& Sort(std::vector<uint8_t> doc);
  Find& Tailable(bool v);
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::Collection;
  using Builder::CommandMonitor;
  using Builder::Comment;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::EnableOverloadRetargeting;
  using Builder::Logger;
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

  // Fails with "the Find operation must have a Deployment set before Execute can be called"
  // without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // A batch cursor over the kept cursor response, with this builder's session, cluster clock and
  // server API. Fails when no reply gave a cursor.
  [[nodiscard]] base::Result<std::unique_ptr<driver::BatchCursor>> Result(
      driver::CursorOptions opts) const;
  const std::optional<driver::CursorResponse>& ResultCursorResponse() const { return result_; }

  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;
  [[nodiscard]] base::Error processResponse(std::span<const uint8_t> reply,
                                            const driver::ResponseInfo& info);

 private:
  std::optional<bool> allow_disk_use_;
  std::optional<bool> allow_partial_results_;
  std::optional<bool> await_data_;
  std::optional<int32_t> batch_size_;
  std::vector<uint8_t> collation_;
  std::vector<uint8_t> filter_;
  driver::RawValue hint_;
  std::vector<uint8_t> let_;
  std::optional<int64_t> limit_;
  std::vector<uint8_t> max_;
  std::vector<uint8_t> min_;
  std::optional<bool> no_cursor_timeout_;
  std::optional<bool> oplog_replay_;
  std::vector<uint8_t> projection_;
  std::optional<bool> return_key_;
  std::optional<bool> show_record_id_;
  std::optional<bool> single_batch_;
  std::optional<int64_t> skip_;
  std::optional<bool> snapshot_;  // no setter: nothing asks for it
  std::vector<uint8_t> sort_;
  std::optional<bool> tailable_;
  std::optional<driver::CursorResponse> result_;
};

inline Find NewFind(std::vector<uint8_t> filter) { return Find(std::move(filter)); }

}  // namespace quarro::operation
