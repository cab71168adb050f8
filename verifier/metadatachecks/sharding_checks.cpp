// The sharding checks of the Checker: fetching both sides' shard keys, and comparing them under
// the rules of the topology pair. With a replica set source the destination must be sharded as
// the start request's sharding entries say; with a sharded source exactly like the source.

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/bsonext/equality.h"
#include "verifier/metadatachecks/checker.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;

// The pairs that have sharding checks at all: a sharded destination.
bool ShardingChecksApply(const clusterTopology& src, const clusterTopology& dst) {
  // populateShardKeys and detectShardingMismatches both ask this, so keys are fetched for the same
  // pairs that are compared later. A pair added here also needs its own branch in
  // detectShardingMismatches, whose conditional sends any source other than a replica set to the
  // sharded comparison.
  return dst == shardedClusterTopology &&
         (src == replicaSetTopology || src == shardedClusterTopology);
}

// The stored key, or the empty key for an unsharded collection; a stored empty key is a broken
// promise of the fetch.
const bson::D& StoredKey(const Checker& checker, const shared::ns::Namespace& ns,
                         const collectionInfo& info, std::string_view map_name) {
  // The function returns a reference, so the empty key needs static storage; a plain local would
  // be gone when the caller reads it.
  static const bson::D kNone;
  if (!info.shardKey) return kNone;
  const tandry::invariant::BareLogger has_logger(checker.logger());
  // The detectors read an empty key as "not sharded", so a set but empty key would pass for an
  // unsharded collection without a word. populateShardKeysHelper keeps the rule by skipping empty
  // keys.
  tandry::invariant::Assert(&has_logger, !info.shardKey->empty(),
                            "shard key for sharded ns %#q from %s cannot be nil", ns.String(),
                            map_name);
  return *info.shardKey;
}

}  // namespace

// Writes each listed key into the entry of the same namespace in infos. It adds no entries: a
// listed collection that infos lacks is passed over, and an entry without a listed key keeps its
// shardKey as it was.
base::Error Checker::populateShardKeysHelper(const vcontext::Context& ctx,
                                             const shardkeylister::Lister& lister,
                                             collectionInfoMap& infos, bson::Timestamp time) const {
  auto keys = lister.ListShardKeys(ctx, time);
  if (!keys) return base::Wrap(keys.error(), "failed to list shard keys during metadata checks");
  for (auto& [uuid_ns, key] : *keys) {
    // Leaves shardKey unset, which StoredKey turns into the empty key; storing the empty one would
    // trip its assertion.
    if (key.empty()) continue;
    auto it = infos.find(shared::ns::Namespace{uuid_ns.DB, uuid_ns.Coll});
    if (it != infos.end()) it->second.shardKey = key;
  }
  return nullptr;
}

// Has to finish before detectShardingMismatches, which reads the shardKey fields filled here. The
// two listings run as separate tasks without a lock, so src and dst must be different maps.
base::Error Checker::populateShardKeys(const vcontext::Context& ctx, collectionInfoMap& src,
                                       collectionInfoMap& dst, bson::Timestamp src_time,
                                       bson::Timestamp dst_time) const {
  if (!ShardingChecksApply(srcTopology_, dstTopology_)) return nullptr;
  auto eg = vcontext::NewErrgroup(ctx, logger_.CoreLogger());
  const vcontext::Context gctx = eg.ctx;
  const shardkeylister::Lister src_lister(settings_, logger_, srcWatcher_);
  const shardkeylister::Lister dst_lister(settings_, logger_, dstWatcher_);
  eg.group->Go("getting shard keys on the source cluster", [&] {
    if (base::Error err = populateShardKeysHelper(gctx, src_lister, src, src_time)) {
      return base::Wrap(err, "failed to get shard keys on the source cluster");
    }
    // The lambda's return type is deduced, so success is spelled as a base::Error; a bare nullptr
    // would give its two returns different types.
    return base::Error();
  });
  eg.group->Go("getting shard keys on the destination cluster", [&] {
    if (base::Error err = populateShardKeysHelper(gctx, dst_lister, dst, dst_time)) {
      return base::Wrap(err, "failed to get shard keys on the destination cluster");
    }
    return base::Error();
  });
  // The tasks hold references to the listers, the maps and gctx, so the function must not return
  // before both have ended.
  return eg.group->Wait();
}

// Gives an empty list when the pair has no sharding checks or the two sides agree, and otherwise
// one mismatch, since each detector stops at its first finding.
base::Result<std::vector<shardingMismatch>> Checker::detectShardingMismatches(
    const shared::ns::Namespace& ns, const collectionInfo& src, const collectionInfo& dst) const {
  std::vector<shardingMismatch> out;
  if (!ShardingChecksApply(srcTopology_, dstTopology_)) return out;
  // Read here because both detectors need it; the source's stored key is looked up only in the
  // sharded comparison.
  const bson::D& dst_key = StoredKey(*this, ns, dst, "dstNsShardKeyMap");
  auto m = srcTopology_ == replicaSetTopology ? detectRsToScShardingMismatch(ns, dst_key, src, dst)
                                              : detectScToScShardingMismatch(ns, dst_key, src, dst);
  if (!m) return base::Unexpected(m.error());
  // There are two layers to unwrap: the Result says whether the comparison could be made, the
  // optional inside it whether a difference was found.
  if (*m) out.push_back(**std::move(m));
  return out;
}

// The start request's entry plays the part of the expected key. With neither an entry nor a
// destination key there is nothing to report; with only one of them the mismatch names the missing
// side; with both, the keys are compared.
base::Result<std::optional<shardingMismatch>> Checker::detectRsToScShardingMismatch(
    const shared::ns::Namespace& ns, const bson::D& dst_key, const collectionInfo& src,
    const collectionInfo& dst) const {
  const sharedFields fields = newSharedFields(ns, &src, &dst);
  const bool dst_sharded = !dst_key.empty();
  const bson::D* entry = nullptr;
  // A request without any sharding entries is treated like one that has none for this namespace:
  // entry stays null.
  if (settings_.ShardingEntrySpecs) {
    auto it = settings_.ShardingEntrySpecs->find(ns);
    if (it != settings_.ShardingEntrySpecs->end()) entry = &it->second;
  }
  if (entry == nullptr) {
    if (!dst_sharded) return std::nullopt;
    // The three optional keys are, in order, the request's entry, the source's key and the
    // destination's key. The source slot stays empty throughout this function.
    return shardingMismatch(fields, missingShardingEntrySpecOnDst, std::nullopt, std::nullopt,
                            dst_key);
  }
  if (!dst_sharded) {
    return shardingMismatch(fields, destinationNotSharded, *entry, std::nullopt, std::nullopt);
  }
  // Field order counts: an entry {a: 1, b: 1} against a destination key {b: 1, a: 1} is a
  // shardKeysMismatch. A comparison that fails is returned as an error, not as a mismatch.
  auto equal = quarrogo::bsonext::BSONIsEqualIncludingOrder(*entry, dst_key);
  if (!equal) {
    return base::Unexpected(base::Wrap(
        equal.error(),
        base::Sprintf("failed to compare shard keys for namespace %s between the /start request "
                      "sharding entry %s and the destination (shard key: %s)",
                      ns.String(), entry->String(), dst_key.String())));
  }
  if (*equal) return std::nullopt;
  return shardingMismatch(fields, shardKeysMismatch, *entry, std::nullopt, dst_key);
}

// Does not look at the start request's sharding entries: the source's own key is the expectation,
// and the entry slot of each mismatch stays empty.
base::Result<std::optional<shardingMismatch>> Checker::detectScToScShardingMismatch(
    const shared::ns::Namespace& ns, const bson::D& dst_key, const collectionInfo& src,
    const collectionInfo& dst) const {
  const sharedFields fields = newSharedFields(ns, &src, &dst);
  const bson::D& src_key = StoredKey(*this, ns, src, "srcNsShardKeyMap");
  const bool src_sharded = !src_key.empty();
  const bool dst_sharded = !dst_key.empty();
  if (src_sharded && dst_sharded) {
    auto equal = quarrogo::bsonext::BSONIsEqualIncludingOrder(src_key, dst_key);
    if (!equal) {
      return base::Unexpected(base::Wrap(
          equal.error(),
          base::Sprintf("failed to compare shard keys for namespace %s on the source (shard key: "
                        "%s) and destination (shard key: %s)",
                        ns.String(), src_key.String(), dst_key.String())));
    }
    if (*equal) return std::nullopt;
    return shardingMismatch(fields, shardKeysMismatch, std::nullopt, src_key, dst_key);
  }
  // The case with both sides sharded has returned above, so from here on at most one side has a
  // key.
  if (src_sharded) {
    return shardingMismatch(fields, onlySourceSharded, std::nullopt, src_key, std::nullopt);
  }
  if (dst_sharded) {
    return shardingMismatch(fields, onlyDestinationSharded, std::nullopt, std::nullopt, dst_key);
  }
  return std::nullopt;
}

}  // namespace verifier::metadatachecks
