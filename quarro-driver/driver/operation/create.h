// Create: the create command, for a collection or (with ViewOn and Pipeline) a view. Every option
// is written only when set; the reply is not read.
//
//   operation::Create create("c");
//   create.Database("db").Deployment(d).Capped(true).Size(1 << 20);
//   base::Error err = create.Execute(ctx);
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

class Create : private Builder<Create> {
  friend class Builder<Create>;

 public:
  Create() = default;
  explicit Create(std::string collection_name) : collection_name_(std::move(collection_name)) {}

  Create& CollectionName(std::string name);
  Create& Capped(bool v);
  Create& ChangeStreamPreAndPostImages(std::vector<uint8_t> doc);
  Create& Collation(std::vector<uint8_t> doc);
  Create& IndexOptionDefaults(std::vector<uint8_t> doc);
  Create& Max(int64_t n);
  Create& Pipeline(std::vector<uint8_t> arr);
  Create& Size(int64_t n);
  Create& StorageEngine(std::vector<uint8_t> doc);
  Create& ValidationAction(std::string action);
  Create& ValidationLevel(std::string level);
  Create& Validator(std::vector<uint8_t> doc);
  Create& ViewOn(std::string collection);
  Create& ExpireAfterSeconds(int64_t n);
  // Written as "timeseries".
  Create& TimeSeries(std::vector<uint8_t> doc);
  Create& EncryptedFields(std::vector<uint8_t> doc);
  Create& ClusteredIndex(std::vector<uint8_t> doc);
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::CommandMonitor;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::ServerAPI;
  using Builder::ServerSelector;
  using Builder::Session;
  using Builder::WriteConcern;

  // Fails with "the Create operation must have a Deployment set before Execute can be called"
  // without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);

  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  std::optional<std::string> collection_name_;
  std::optional<bool> capped_;
  std::vector<uint8_t> change_stream_pre_and_post_images_;
  std::vector<uint8_t> collation_;
  std::vector<uint8_t> index_option_defaults_;
  std::optional<int64_t> max_;
  std::vector<uint8_t> pipeline_;
  std::optional<int64_t> size_;
  std::vector<uint8_t> storage_engine_;
  std::optional<std::string> validation_action_;
  std::optional<std::string> validation_level_;
  std::vector<uint8_t> validator_;
  std::optional<std::string> view_on_;
  std::optional<int64_t> expire_after_seconds_;
  std::vector<uint8_t> time_series_;
  std::vector<uint8_t> encrypted_fields_;
  std::vector<uint8_t> clustered_index_;
};

inline Create NewCreate(std::string collection_name) { return Create(std::move(collection_name)); }

}  // namespace quarro::operation
