// What a replica set that is a shard of a sharded deployment knows of its place there: its
// number (which its change events' resume tokens carry, so the routers merge every shard's
// events in one order) and where the routers keep the collections' shard keys (its change
// events' documentKey holds the key's fields).
//
// Thread-safety: safe for concurrent use.

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

class Store;

class ShardIdentity {
 public:
  explicit ShardIdentity(uint16_t index) : index_(index) {}

  uint16_t index() const { return index_; }

  // The routers' config store, set once they have started and cleared before they stop (null:
  // every collection counts as unsharded).
  void SetConfig(Store* config) EXCLUDES(mu_);
  // The shard key pattern of the sharded collection db.coll, nullopt for an unsharded one.
  std::optional<Document> KeyOf(std::string_view db, std::string_view coll) EXCLUDES(mu_);
  // Changes whenever the config store changes (a key may have come or changed).
  uint64_t ConfigVersion() EXCLUDES(mu_);

 private:
  const uint16_t index_;
  base::Mutex mu_;
  Store* config_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace testcluster
