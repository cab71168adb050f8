// What the preparation of a start hands to its execution: the persisted global state found on the
// destination, the start time, the parsed options and the two clusters' shard counts. Plain
// values, made and read by the one start request in progress.

#pragma once

#include <memory>
#include <optional>

#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/sharding_data.h"
#include "internal/tandry/naturalscanfilter/filter.h"
#include "internal/tandry/tandry.h"
#include "quarro-driver/bson/primitive.h"

namespace tandry {

namespace namespacefilter {
class Filter;
}  // namespace namespacefilter

// The cluster facts a start sends with its started event.
struct StartTelemetryInfo {
  ClientInfoForTelemetry clients;
  util::auth::AuthInfo srcAuth;
  util::auth::AuthInfo dstAuth;
};

// The shard layout of the two clusters and the parsed sharding option.
struct ShardLayout {
  // Only for a replica-set source with a sharded destination.
  std::optional<globalstate::ShardingData> shardingData;
  bool rsToSc = false;
  int srcShards = 0;
  int dstShards = 0;
};

struct StartOptions {
  // Found persisted on the destination during preparation; absent while no instance started.
  std::optional<globalstate::GlobalState> gs;
  quarro::bson::Timestamp startAtTs;
  std::optional<globalstate::ShardingData> shardingData;
  std::shared_ptr<namespacefilter::Filter> namespaceFilter;
  std::optional<naturalscanfilter::Filter> copyInNaturalOrderFilter;
  int srcShards = 0;
  int dstShards = 0;
  StartTelemetryInfo telemInfo;
};

}  // namespace tandry
