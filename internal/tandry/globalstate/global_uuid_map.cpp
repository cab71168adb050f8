/*
 * Keeps the cached entries of migrated collections, each behind a holder found by source UUID,
 * together with a second index from namespace to source UUID. An insert stores a holder once;
 * later changes find it, lock it, copy the current entry, alter the copy and publish it, so a
 * reader sees the old entry or the new one but no mixture. Clones, snapshots and replacements pass
 * the holders themselves around, while a reversed map gets new entries and holders. The two
 * indexes are separate tables with no common lock, and changing or deleting an entry does not
 * touch the namespace index.
 */
#include "internal/tandry/globalstate/global_uuid_map.h"

#include <cstring>

#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"
#include "shared/logger/event.h"

namespace tandry::globalstate {
namespace labelederror = shared::labelederror;
using quarrogo::clienttype::Destination;
using quarrogo::clienttype::Source;

// The raw pointer is taken before the body moves entry into kept_. The move hands over ownership
// but leaves the object where it is, so the pointer stays good.
cowUUIDEntry::cowUUIDEntry(std::shared_ptr<const UUIDEntry> entry) : entry_(entry.get()) {
  kept_.push_back(std::move(entry));
}

void cowUUIDEntry::Publish(std::shared_ptr<const UUIDEntry> entry) {
  // The release store pairs with the acquire load in getEntry: a reader that sees the new pointer
  // also sees the finished entry behind it. It has to come before the push_back, whose move
  // empties entry.
  entry_.store(entry.get(), std::memory_order_release);
  kept_.push_back(std::move(entry));
}

size_t UUIDHash::operator()(const UUID& id) const {
  // Collection UUIDs are random (version 4); two halves folded keep every byte in play for the
  // ones that are not.
  uint64_t lo, hi;
  // Copying avoids alignment and aliasing trouble. The result depends on the byte order of the
  // machine, so it is for use within the process and not for storing.
  std::memcpy(&lo, id.bytes().data(), 8);
  std::memcpy(&hi, id.bytes().data() + 8, 8);
  // Without the multiplication, every UUID whose two halves are equal would hash to 0. The final
  // shift brings high bits down into the low ones.
  uint64_t h = lo ^ (hi * 0xff51afd7ed558ccdu);
  return h ^ (h >> 29);
}

GlobalUUIDMap::GlobalUUIDMap(retry::Settings retry_settings)
    : retrySettings_(std::move(retry_settings)) {}

std::vector<const UUIDEntry*> GlobalUUIDMap::getNCachedEntries(std::optional<size_t> n) const {
  std::vector<const UUIDEntry*> out;
  if (n && *n == 0) return out;
  // A count larger than the map reserves only what the map holds.
  const size_t size = NumEntries();
  out.reserve(n ? std::min(*n, size) : size);
  uuidMap_.ForEach([&](const UUID&, const Holder& h) {
    // The limit is enforced here, before an entry is added; returning false ends the walk.
    if (n && out.size() >= *n) return false;
    out.push_back(h->getEntry());
    return true;
  });
  return out;
}

std::vector<std::string> GlobalUUIDMap::getNCachedEntriesAsStrings(std::optional<size_t> n) const {
  std::vector<std::string> out;
  for (const UUIDEntry* e : getNCachedEntries(n)) out.push_back(e->String());
  return out;
}

bool GlobalUUIDMap::InsertCachedEntry(const tdcontext::C& ctx,
                                      std::shared_ptr<const UUIDEntry> entry) {
  // Both UUIDs are checked before anything is stored, because the source UUID is the key here and
  // the destination UUID becomes the key in the reversed map.
  invariant::Assert(&ctx, !entry->SrcUUID.IsEmpty(), "source UUID must be nonzero (entry: %v)",
                    entry->String());
  invariant::Assert(&ctx, !entry->DstUUID.IsEmpty(), "destination UUID must be nonzero (entry: %v)",
                    entry->String());
  const UUID src = entry->SrcUUID;
  const std::string db = entry->DbName;
  const std::string coll = entry->SrcCollName;
  // The holder is built before it is known whether it is needed. If two threads insert the same
  // UUID, one gets stored as true; the other's holder is dropped, and it returns without touching
  // the namespace index.
  auto [holder, stored] = uuidMap_.LoadOrStore(src, std::make_shared<cowUUIDEntry>(entry));
  if (!stored) return false;
  if (ctx.VersionFlags().IsEnabled(tdcontext::GlobalVersionFlag::UseNamespaceOverUUID)) {
    InsertIntoNamespaceToSrcUUIDMap(db, coll, src);
  }
  return true;
}

void GlobalUUIDMap::InsertIntoNamespaceToSrcUUIDMap(const std::string& db_name,
                                                    const std::string& src_coll_name,
                                                    const UUID& src_uuid) {
  // The last two fields of the key are null, and a lookup compares them too, so a namespace that
  // has either of them set does not match this pair.
  namespaceToSrcUUIDMap_.Store(collmetadata::Namespace{db_name, src_coll_name, nullptr, nullptr},
                               src_uuid);
}

std::pair<UUID, labelederror::LabeledError> GlobalUUIDMap::GetSrcUUIDFromNamespace(
    const tdcontext::C&, const collmetadata::Namespace& ns) const {
  // The UUID is copied out, so the caller keeps no pointer into the index; nullptr stands for no
  // error.
  if (const UUID* found = namespaceToSrcUUIDMap_.Find(ns)) return {*found, nullptr};
  labelederror::LabeledError err = labelederror::Newf(
      "namespace %v does not exist in the namespaceToSrcUUIDMap", ns.PlainString());
  err.WithDatabase(ns.DB).WithCollection(ns.Coll);
  return {UUID(), std::move(err)};
}

// Since the namespace pairs stay, GetSrcUUIDFromNamespace can still return this UUID afterwards
// while GetCachedEntry gives null for it.
bool GlobalUUIDMap::DeleteCachedEntry(const UUID& src_uuid) {
  return uuidMap_.LoadAndDelete(src_uuid).has_value();
}

// The reference stays usable even if another thread deletes the entry meanwhile, as the table
// keeps erased holders. The caller takes the lock, not this method.
cowUUIDEntry& GlobalUUIDMap::MustFindHolder(const tdcontext::C& ctx, const UUID& src_uuid,
                                            std::string_view message) const {
  const Holder* holder = uuidMap_.Find(src_uuid);
  invariant::Assert(&ctx, holder != nullptr, message, src_uuid.String());
  if (holder == nullptr) {
    // Only a test's fatal action returns; there is nothing to update.
    base::Panic(base::Sprintf(message, src_uuid.String()));
  }
  return **holder;
}

// The namespace index is left as it is: the new name can be looked up there only once
// InsertIntoNamespaceToSrcUUIDMap has stored it.
void GlobalUUIDMap::UpdateCachedSrcCollName(const tdcontext::C& ctx, const UUID& src_uuid,
                                            const std::string& new_name) {
  cowUUIDEntry& h = MustFindHolder(
      ctx, src_uuid,
      "UUID map does not have entry with srcUUID %s to update source collection name");
  HolderLock lock(h);
  // Must be read under the lock. Two writers that copied the same old entry would otherwise each
  // publish their own copy, and the first change would be lost.
  const UUIDEntry* old = h.getEntry();
  shared::logger::Event line = ctx.GetLogger().Debug();
  line.Database(old->DbName)
      .ClientType(Source)
      .Collection(old->SrcCollName)
      .CollectionUUID(src_uuid);
  // Leaving here also keeps the holder from storing one more replaced entry for a change that
  // changes nothing.
  if (old->SrcCollName == new_name) {
    line.Msg(
        "Source collection already has intended name. Will skip updating the name in the cached "
        "UUID map.");
    return;
  }
  line.Str("newCollectionName", new_name)
      .Msg("Updating source collection name in the cached UUID map.");
  // The copy may be altered only until Publish; after that readers use it without a lock.
  std::shared_ptr<UUIDEntry> copy = old->shallowCopy();
  copy->SrcCollName = new_name;
  h.Publish(std::move(copy));
}

void GlobalUUIDMap::UpdateCachedDstCollName(const tdcontext::C& ctx, const UUID& src_uuid,
                                            const std::string& new_name) {
  cowUUIDEntry& h = MustFindHolder(
      ctx, src_uuid,
      "UUID map does not have entry with srcUUID %s to update destination collection name");
  HolderLock lock(h);
  const UUIDEntry* old = h.getEntry();
  shared::logger::Event line = ctx.GetLogger().Debug();
  // The line names the destination collection, but the UUID logged is the source one, the key
  // under which the entry is found.
  line.Database(old->DbName)
      .ClientType(Destination)
      .Collection(old->DstCollName)
      .CollectionUUID(src_uuid);
  if (old->DstCollName == new_name) {
    line.Msg(
        "Destination collection already has intended name. Will skip updating the name in the "
        "cached UUID map.");
    return;
  }
  line.Str("newCollectionName", new_name)
      .Msg("Updating destination collection name in the cached UUID map.");
  std::shared_ptr<UUIDEntry> copy = old->shallowCopy();
  copy->DstCollName = new_name;
  h.Publish(std::move(copy));
}

// The entry stays under the same key, since the map is keyed by source UUID. The new value matters
// again in GetReverseUUIDMap, where it becomes the key and must be unique.
void GlobalUUIDMap::UpdateCachedDstUUID(const tdcontext::C& ctx, const UUID& src_uuid,
                                        const UUID& new_dst_uuid) {
  cowUUIDEntry& h = MustFindHolder(
      ctx, src_uuid,
      "UUID map does not have entry with srcUUID %s to update destination collection UUID");
  HolderLock lock(h);
  const UUIDEntry* old = h.getEntry();
  shared::logger::Event line = ctx.GetLogger().Debug();
  line.Database(old->DbName)
      .Collection(old->SrcCollName)
      .CollectionUUID(src_uuid)
      .Str("destinationCollectionUUID", old->DstUUID.String());
  if (old->DstUUID == new_dst_uuid) {
    line.Msg(
        "Cached entry has the same dst UUID as new entry, Will skip updating the cached UUID map.");
    return;
  }
  line.Msg("Updating the dst uuid in the map.");
  std::shared_ptr<UUIDEntry> copy = old->shallowCopy();
  copy->DstUUID = new_dst_uuid;
  h.Publish(std::move(copy));
}

void GlobalUUIDMap::TrackDummyShardKeyIndexCacheOnly(const tdcontext::C& ctx,
                                                     const UUID& src_uuid) {
  cowUUIDEntry& h = MustFindHolder(
      ctx, src_uuid,
      "UUID map does not have entry with srcUUID %s to update shouldDropDummyShardKeyIndex");
  HolderLock lock(h);
  const UUIDEntry* old = h.getEntry();
  ctx.GetLogger()
      .Debug()
      .Database(old->DbName)
      .ClientType(Destination)
      .Collection(old->SrcCollName)
      .CollectionUUID(src_uuid)
      .Msg("Tracking dummy shard key index. Will drop this index during commit.");
  // There is no check for a flag already set, so each call publishes a new entry and the holder
  // keeps one more.
  std::shared_ptr<UUIDEntry> copy = old->shallowCopy();
  copy->HasDummyShardKeyIndex = true;
  h.Publish(std::move(copy));
}

size_t GlobalUUIDMap::NumEntries() const {
  size_t n = 0;
  // The comma expression counts and then yields true, which continues the walk. The cost grows
  // with the table, as no running count is kept.
  uuidMap_.ForEach([&](const UUID&, const Holder&) { return ++n, true; });
  return n;
}

size_t GlobalUUIDMap::NumNamespaceToSrcUUIDMapEntriesForTest() const {
  size_t n = 0;
  namespaceToSrcUUIDMap_.ForEach(
      [&](const collmetadata::Namespace&, const UUID&) { return ++n, true; });
  return n;
}

// An entry from c1 with UUID A to c2 with UUID B becomes one from c2 with B to c1 with A. The
// namespace index is not copied: InsertCachedEntry fills it with the new source names if the
// context's flag asks for it.
std::unique_ptr<GlobalUUIDMap> GlobalUUIDMap::GetReverseUUIDMap(const tdcontext::C& ctx) const {
  auto reversed = std::make_unique<GlobalUUIDMap>(retrySettings_);
  uuidMap_.ForEach([&](const UUID&, const Holder& h) {
    const UUIDEntry* e = h->getEntry();
    NewUUIDEntryOpts opts;
    if (e->Collation != nullptr) opts.Collation = quarrogo::option::Some(*e->Collation);
    if (e->CappedSpec != nullptr) opts.CappedSpec = quarrogo::option::Some(*e->CappedSpec);
    std::shared_ptr<UUIDEntry> r = NewUUIDEntryWithOpts(e->DbName, e->DstCollName, e->SrcCollName,
                                                        e->DstUUID, e->SrcUUID, opts);
    // The reversed entry shares the collation and capped spec records, as copies do.
    r->Collation = e->Collation;
    r->CappedSpec = e->CappedSpec;
    // False means that two entries had the same destination UUID, which is now the key. The
    // message reads e because r has been moved from.
    const bool inserted = reversed->InsertCachedEntry(ctx, std::move(r));
    invariant::Assert(&ctx, inserted, "Found duplicate destination UUID entry in UUID map: %v",
                      e->DstUUID.String());
    return true;
  });
  return reversed;
}

// Only the holders are shared. The tables are separate, so an insert or a delete in one map does
// not show in the other.
std::unique_ptr<GlobalUUIDMap> GlobalUUIDMap::Clone() const {
  auto clone = std::make_unique<GlobalUUIDMap>(retrySettings_);
  uuidMap_.ForEach([&](const UUID& id, const Holder& h) {
    clone->uuidMap_.Store(id, h);
    return true;
  });
  namespaceToSrcUUIDMap_.ForEach([&](const collmetadata::Namespace& ns, const UUID& id) {
    clone->namespaceToSrcUUIDMap_.Store(ns, id);
    return true;
  });
  return clone;
}

void GlobalUUIDMap::ReplaceContentsWith(const GlobalUUIDMap& other) {
  RawUUIDMapForComparison mine = RawMapForComparison();
  RawUUIDMapForComparison theirs = other.RawMapForComparison();
  // Only UUIDs that other lacks are erased; the rest are overwritten in place, so a UUID in both
  // maps can be found throughout. With A and B here and B and C there, A goes, B gets the other
  // holder and C is added.
  for (const auto& [id, h] : mine.UUIDMap) {
    if (!theirs.UUIDMap.contains(id)) (void)uuidMap_.LoadAndDelete(id);
  }
  for (const auto& [id, h] : theirs.UUIDMap) uuidMap_.Store(id, h);
  // Here every old pair is removed before the new ones are stored, so a namespace in both maps can
  // be missing for a moment.
  for (const auto& [ns, id] : mine.NamespaceToSrcUUIDMap) {
    (void)namespaceToSrcUUIDMap_.LoadAndDelete(ns);
  }
  for (const auto& [ns, id] : theirs.NamespaceToSrcUUIDMap) namespaceToSrcUUIDMap_.Store(ns, id);
}

// The holders are shared, so a later update still shows through the snapshot, while later inserts
// and deletes do not. The two indexes are walked one after the other, not at a single moment.
RawUUIDMapForComparison GlobalUUIDMap::RawMapForComparison() const {
  RawUUIDMapForComparison out;
  uuidMap_.ForEach([&](const UUID& id, const Holder& h) {
    out.UUIDMap.emplace(id, h);
    return true;
  });
  namespaceToSrcUUIDMap_.ForEach([&](const collmetadata::Namespace& ns, const UUID& id) {
    out.NamespaceToSrcUUIDMap.emplace_back(ns, id);
    return true;
  });
  return out;
}

}  // namespace tandry::globalstate
