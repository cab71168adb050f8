/*
 * Looks up a collection's shard key in the routers' config store, reading it afresh on each call;
 * ConfigVersion lets a caller notice that an earlier answer may be stale.
 */
#include "testcluster/commands/shard_identity.h"

#include <fmt/format.h>

#include "testcluster/storage/store.h"

namespace testcluster {

void ShardIdentity::SetConfig(Store* config) {
  base::MutexLock lock(mu_);
  config_ = config;
}

std::optional<Document> ShardIdentity::KeyOf(std::string_view db, std::string_view coll) {
  base::MutexLock lock(mu_);
  if (config_ == nullptr) return std::nullopt;
  // Taken while mu_ is still held, so SetConfig cannot clear the pointer until this lookup is done
  // with the store.
  base::MutexLock store_lock(config_->mu);
  Collection* colls = config_->GetCollection("config", "collections");
  if (colls == nullptr) return std::nullopt;
  std::optional<int64_t> rid = colls->FindById(Value::String(fmt::format("{}.{}", db, coll)));
  if (!rid) return std::nullopt;
  std::optional<Document> entry = colls->ParseRecord(*rid);
  const Value* key = entry ? entry->Get("key") : nullptr;
  if (key == nullptr || key->type != Type::kDocument || key->doc.empty()) return std::nullopt;
  return key->doc;
}

// The store's last change number, or 0 while no store is set.
uint64_t ShardIdentity::ConfigVersion() {
  base::MutexLock lock(mu_);
  return config_ != nullptr ? config_->changes().LastSeq() : 0;
}

}  // namespace testcluster
