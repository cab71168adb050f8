// Parsing of the start request's sharding option: every entry and its shard key are checked in
// request order and the option becomes the ShardingData the start persists in the global state.
// Nothing here contacts a cluster. Pure functions; any thread may call them.
//
//   auto data = shardingoption::ValidateAndParseSharding(*request.Sharding);
//   if (!data) return data.error();   // a ShardingOptionParsingError, answered by name

#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tandry/globalstate/sharding_data.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::shardingoption {

// A refused sharding option. Its message is ErrMsg itself; not fatal, so the operator may send the
// request again.
class ShardingOptionParsingError final : public webserver::api::WebAPIError {
 public:
  explicit ShardingOptionParsingError(std::string err_msg) : ErrMsg(std::move(err_msg)) {}
  std::string Message() const override { return ErrMsg; }
  std::string_view TypeName() const override { return "shardingoption.ShardingOptionParsingError"; }
  bool Fatal() const override { return false; }

  const std::string ErrMsg;
};

// Checks the entries in order, stopping at the first refusal: a system database ("admin",
// "local", "config" and the metadata database) before its key is looked at, a database and
// collection pair seen before, then the key (its refusal with "failed to parse shard key for '%s'
// database and '%s' collection: " in front). The flags are copied.
[[nodiscard]] std::expected<globalstate::ShardingData, shared::labelederror::LabeledError>
ValidateAndParseSharding(const webserver::api::ShardingRequest& request);

// The shard key in list order: each item one field whose value is the 32-bit integer 1 or the text
// "hashed" (at most one hashed field). Field names and positions are not checked.
[[nodiscard]] std::expected<quarro::bson::D, shared::labelederror::LabeledError>
ValidateAndParseShardKey(const std::vector<quarro::bson::M>& key);

}  // namespace tandry::shardingoption
