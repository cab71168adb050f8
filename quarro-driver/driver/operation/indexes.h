// The index commands: CreateIndexes (createIndexes), ListIndexes (listIndexes, a cursor) and
// DropIndexes (dropIndexes). The index view is their caller; it hands them the index documents and
// keys already encoded.
//
//   operation::CreateIndexes op(index_documents_array);
//   op.Collection("c").Database("db").Deployment(d).WriteConcern(wc);
//   base::Error err = op.Execute(ctx);   // op.Result() holds the counts the reply gave
//
//   operation::ListIndexes list;
//   if (!list.Collection("c").Database("db").Deployment(d).Execute(ctx)) {
//     auto cursor = list.Result(cursor_options);
//   }
//
// Thread-safety: a builder belongs to one call.

#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/frame.h"

namespace quarro::operation {

struct CreateIndexesResult {
  bool CreatedCollectionAutomatically = false;
  int32_t IndexesAfter = 0;
  int32_t IndexesBefore = 0;
};

struct DropIndexesResult {
  int32_t NIndexesWas = 0;
};

// Reply readers: each walks the reply's elements, stops at the first mistyped field and keeps what
// it read before it. Counts are read from a double, an int32 or an int64.
[[nodiscard]] base::Error buildCreateIndexesResult(std::span<const uint8_t> reply,
                                                   CreateIndexesResult& result);
[[nodiscard]] base::Error buildDropIndexesResult(std::span<const uint8_t> reply,
                                                 DropIndexesResult& result);

class CreateIndexes {
 public:
  // `indexes`: the encoded array of index documents; empty leaves "indexes" out.
  explicit CreateIndexes(std::vector<uint8_t> indexes = {}) : indexes_(std::move(indexes)) {}

  CreateIndexes& Session(std::shared_ptr<session::Client> s);
  CreateIndexes& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  CreateIndexes& Collection(std::string collection);
  CreateIndexes& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  // Written with its own BSON type; servers whose range lacks wire version 9 refuse it.
  CreateIndexes& CommitQuorum(driver::RawValue quorum);
  CreateIndexes& Crypt(std::shared_ptr<driver::Crypt> crypt);
  CreateIndexes& Database(std::string database);
  CreateIndexes& Deployment(std::shared_ptr<driver::Deployment> d);
  CreateIndexes& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  CreateIndexes& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> wc);
  CreateIndexes& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  CreateIndexes& Timeout(std::optional<base::Duration> timeout);
  CreateIndexes& Authenticator(std::shared_ptr<auth::Authenticator> a);
  CreateIndexes& MaxAdaptiveRetries(uint32_t n);
  CreateIndexes& EnableOverloadRetargeting(bool enable);
  CreateIndexes& RawData(std::optional<bool> raw_data);

  // Fails with "the CreateIndexes operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const CreateIndexesResult& Result() const { return result_; }

  // The command's own elements, appended to an open document: "createIndexes", "commitQuorum"
  // (gate 9), "indexes", "rawData" (only where the range includes 27).
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  Common common_;
  std::string collection_;
  driver::RawValue commit_quorum_;
  std::vector<uint8_t> indexes_;
  std::optional<bool> raw_data_;
  CreateIndexesResult result_;
};

class ListIndexes {
 public:
  ListIndexes& BatchSize(int32_t n);
  ListIndexes& Session(std::shared_ptr<session::Client> s);
  ListIndexes& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  ListIndexes& Collection(std::string collection);
  ListIndexes& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  ListIndexes& Crypt(std::shared_ptr<driver::Crypt> crypt);
  ListIndexes& Database(std::string database);
  ListIndexes& Deployment(std::shared_ptr<driver::Deployment> d);
  ListIndexes& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  ListIndexes& Retry(driver::RetryMode retry);
  ListIndexes& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  ListIndexes& Timeout(std::optional<base::Duration> timeout);
  ListIndexes& Authenticator(std::shared_ptr<auth::Authenticator> a);
  ListIndexes& MaxAdaptiveRetries(uint32_t n);
  ListIndexes& EnableOverloadRetargeting(bool enable);
  ListIndexes& RawData(std::optional<bool> raw_data);

  // Fails with "the ListIndexes operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // A cursor over the kept cursor response, with opts' server API replaced by the builder's. The
  // response is handed to the cursor, so a second call, like a call before any reply gave a
  // cursor, fails with ErrNoCursor.
  [[nodiscard]] base::Result<std::unique_ptr<driver::BatchCursor>> Result(
      driver::CursorOptions opts);

  // "listIndexes", "cursor" (always: {} or {batchSize}), "rawData".
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  Common common_;
  std::optional<int32_t> batch_size_;
  std::string collection_;
  std::optional<bool> raw_data_;
  std::optional<driver::CursorResponse> result_;
};

class DropIndexes {
 public:
  // `index`: a std::string (or const char*) index name such as "*", written as a string; a
  // std::vector<uint8_t> holding an encoded key document, written as a document; any other value,
  // or none, writes no "index" element.
  explicit DropIndexes(std::any index = {}) : index_(std::move(index)) {}

  DropIndexes& Session(std::shared_ptr<session::Client> s);
  DropIndexes& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  DropIndexes& Collection(std::string collection);
  DropIndexes& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  DropIndexes& Crypt(std::shared_ptr<driver::Crypt> crypt);
  DropIndexes& Database(std::string database);
  DropIndexes& Deployment(std::shared_ptr<driver::Deployment> d);
  DropIndexes& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  DropIndexes& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> wc);
  DropIndexes& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  DropIndexes& Timeout(std::optional<base::Duration> timeout);
  DropIndexes& Authenticator(std::shared_ptr<auth::Authenticator> a);
  DropIndexes& MaxAdaptiveRetries(uint32_t n);
  DropIndexes& EnableOverloadRetargeting(bool enable);
  DropIndexes& RawData(std::optional<bool> raw_data);

  // Fails with "the DropIndexes operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const DropIndexesResult& Result() const { return result_; }

  // "dropIndexes", "index" (see the constructor), "rawData".
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  Common common_;
  std::any index_;
  std::string collection_;
  std::optional<bool> raw_data_;
  DropIndexesResult result_;
};

inline CreateIndexes NewCreateIndexes(std::vector<uint8_t> indexes) {
  return CreateIndexes(std::move(indexes));
}
inline ListIndexes NewListIndexes() { return ListIndexes(); }
inline DropIndexes NewDropIndexes(std::any index) { return DropIndexes(std::move(index)); }

}  // namespace quarro::operation
