// Lister: the shard keys of a watched cluster's sharded collections, read from config.collections
// (entries marked unsplittable are tracked but not sharded, and are left out) inside the
// verifier's retry loop. A Lister keeps nothing between calls; it may be used by any task.
//
//   Lister lister(settings, logger, watcher_client);
//   auto keys = lister.ListShardKeys(ctx, cluster_time);   // {db, coll, uuid} -> key pattern

#pragma once

#include <map>
#include <tuple>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::shardkeylister {

// Orders UUID namespaces by database, collection, then UUID.
struct UUIDNamespaceLess {
  bool operator()(const shared::ns::UUIDNamespace& a, const shared::ns::UUIDNamespace& b) const {
    return std::tie(a.DB, a.Coll, a.UUID) < std::tie(b.DB, b.Coll, b.UUID);
  }
};

// Each sharded collection's shard key pattern, by its namespace and UUID.
using ShardKeys = std::map<shared::ns::UUIDNamespace, quarro::bson::D, UUIDNamespaceLess>;

class Lister {
 public:
  Lister(vsettings::Settings settings, shared::logger::Logger logger, watcher::Client client)
      : settings_(std::move(settings)), logger_(std::move(logger)), client_(std::move(client)) {}

  // find on config.collections, {$expr: {$not: "$unsplittable"}}, at majority after
  // cluster_time ("Retrieving shard keys for collections"). Failures: "failed to list shard
  // keys" around the loop's error (each attempt's failure labelled failedDBOperationError with
  // the find command), or the namespace split's error for an _id without a dot.
  [[nodiscard]] base::Result<ShardKeys> ListShardKeys(const vcontext::Context& ctx,
                                                      quarro::bson::Timestamp cluster_time) const;

 private:
  vsettings::Settings settings_;
  shared::logger::Logger logger_;
  watcher::Client client_;
};

}  // namespace verifier::shardkeylister
