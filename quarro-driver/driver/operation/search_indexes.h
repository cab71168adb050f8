// The search-index commands: CreateSearchIndexes (createSearchIndexes), DropSearchIndex
// (dropSearchIndex) and UpdateSearchIndex (updateSearchIndex). The search-index view is their
// caller. They fix nothing on the engine's Operation beyond their own fields: no name, no type, no
// retry mode, no concerns, so they are never retried as reads or writes. Listing search indexes is
// an aggregation and has no builder here.
//
//   operation::CreateSearchIndexes op(index_entries_array);
//   op.Collection("c").Database("db").Deployment(d);
//   base::Error err = op.Execute(ctx);   // op.Result().IndexesCreated names each new index
//
// Thread-safety: a builder belongs to one call.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/driver/operation/frame.h"

namespace quarro::operation {

struct CreateSearchIndexResult {
  std::string Name;  // "name"
};
TANDRY_DESCRIBED(CreateSearchIndexResult);

struct CreateSearchIndexesResult {
  std::vector<CreateSearchIndexResult> IndexesCreated;
};

struct DropSearchIndexResult {
  int32_t Ok = 0;
};

struct UpdateSearchIndexResult {
  int32_t Ok = 0;
};

// Reads "indexesCreated": an array whose every value is a document decoded by the codecs into a
// CreateSearchIndexResult, in array order. An array whose values cannot be read is an error; the
// entries read before any error stay in `result`. No "indexesCreated" gives no entries.
[[nodiscard]] base::Error buildCreateSearchIndexesResult(std::span<const uint8_t> reply,
                                                         CreateSearchIndexesResult& result);
// Read "ok" from a double, an int32 or an int64.
[[nodiscard]] base::Error buildDropSearchIndexResult(std::span<const uint8_t> reply,
                                                     DropSearchIndexResult& result);
[[nodiscard]] base::Error buildUpdateSearchIndexResult(std::span<const uint8_t> reply,
                                                       UpdateSearchIndexResult& result);

class CreateSearchIndexes {
 public:
  // `indexes`: the encoded array of {name, type, definition} entries; empty leaves it out.
  explicit CreateSearchIndexes(std::vector<uint8_t> indexes = {}) : indexes_(std::move(indexes)) {}

  CreateSearchIndexes& Session(std::shared_ptr<session::Client> s);
  CreateSearchIndexes& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  CreateSearchIndexes& Collection(std::string collection);
  CreateSearchIndexes& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  CreateSearchIndexes& Database(std::string database);
  CreateSearchIndexes& Deployment(std::shared_ptr<driver::Deployment> d);
  CreateSearchIndexes& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  CreateSearchIndexes& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  CreateSearchIndexes& Timeout(std::optional<base::Duration> timeout);
  CreateSearchIndexes& Authenticator(std::shared_ptr<auth::Authenticator> a);

  // Fails with "the CreateSearchIndexes operation must have a Deployment set before Execute can
  // be called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const CreateSearchIndexesResult& Result() const { return result_; }

  // "createSearchIndexes", "indexes" (when present), whatever the server.
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  Common common_;
  std::string collection_;
  std::vector<uint8_t> indexes_;
  CreateSearchIndexesResult result_;
};

class DropSearchIndex {
 public:
  explicit DropSearchIndex(std::string index = {}) : index_(std::move(index)) {}

  DropSearchIndex& Session(std::shared_ptr<session::Client> s);
  DropSearchIndex& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  DropSearchIndex& Collection(std::string collection);
  DropSearchIndex& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  DropSearchIndex& Database(std::string database);
  DropSearchIndex& Deployment(std::shared_ptr<driver::Deployment> d);
  DropSearchIndex& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  DropSearchIndex& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  DropSearchIndex& Timeout(std::optional<base::Duration> timeout);
  DropSearchIndex& Authenticator(std::shared_ptr<auth::Authenticator> a);

  // Fails with "the DropSearchIndex operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const DropSearchIndexResult& Result() const { return result_; }

  // "dropSearchIndex", "name".
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  Common common_;
  std::string index_;
  std::string collection_;
  DropSearchIndexResult result_;
};

class UpdateSearchIndex {
 public:
  // `definition`: the encoded definition document.
  UpdateSearchIndex(std::string index = {}, std::vector<uint8_t> definition = {})
      : index_(std::move(index)), definition_(std::move(definition)) {}

  UpdateSearchIndex& Session(std::shared_ptr<session::Client> s);
  UpdateSearchIndex& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  UpdateSearchIndex& Collection(std::string collection);
  UpdateSearchIndex& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  UpdateSearchIndex& Database(std::string database);
  UpdateSearchIndex& Deployment(std::shared_ptr<driver::Deployment> d);
  UpdateSearchIndex& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  UpdateSearchIndex& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  UpdateSearchIndex& Timeout(std::optional<base::Duration> timeout);
  UpdateSearchIndex& Authenticator(std::shared_ptr<auth::Authenticator> a);

  // Fails with "the UpdateSearchIndex operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const UpdateSearchIndexResult& Result() const { return result_; }

  // "updateSearchIndex", "name", "definition" (an embedded document).
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  Common common_;
  std::string index_;
  std::vector<uint8_t> definition_;
  std::string collection_;
  UpdateSearchIndexResult result_;
};

inline CreateSearchIndexes NewCreateSearchIndexes(std::vector<uint8_t> indexes) {
  return CreateSearchIndexes(std::move(indexes));
}
inline DropSearchIndex NewDropSearchIndex(std::string index) {
  return DropSearchIndex(std::move(index));
}
inline UpdateSearchIndex NewUpdateSearchIndex(std::string index, std::vector<uint8_t> definition) {
  return UpdateSearchIndex(std::move(index), std::move(definition));
}

}  // namespace quarro::operation
