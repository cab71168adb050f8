// The UUID map's reads and writes of the destination's `uuidMap` collection. Documents are
// encoded once before a retry run, so every attempt writes the same snapshot; each run retries
// transient errors only, within the map's retry settings.

#include "base/format.h"
#include "eventlog/level.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::globalstate {
namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;
using labelederror::LabeledError;
using quarrogo::clienttype::Destination;

namespace {

// The `#` flag with `%q` puts the text in backquotes, so an id shows up in messages as `id`; the
// tests match error text in that form.
std::string Quoted(const UUID& id) { return base::Sprintf("%#q", id.String()); }

// The most entries a debug line of Persist lists when trace lines are off.
constexpr size_t kMaxEntriesLogged = 10;

// A lower level means more detail here, and both levels must let trace lines through: the
// context's logger and the process-wide one. Persist uses this to decide whether its debug line
// may list the whole map.
bool TraceEnabled(const tdcontext::C& ctx) {
  return ctx.GetLogger().GetLevel() <= eventlog::TraceLevel &&
         eventlog::GlobalLevel() <= eventlog::TraceLevel;
}

// Encodes a filter with one condition, that the flag isDstUUIDUpdatedInCCPhase is true, so
// documents without the flag or with false are not read. The start offset has to be handed back
// when the document is closed.
std::vector<uint8_t> DstUUIDUpdatedFilter() {
  std::vector<uint8_t> f;
  const int32_t start = bc::AppendDocumentStart(f);
  bc::AppendBooleanElement(f, "isDstUUIDUpdatedInCCPhase", true);
  (void)bc::AppendDocumentEnd(f, start);
  return f;
}

}  // namespace

// Builds a fresh retryer for each run from the map's settings, with log fields that place it at
// the destination's UUID map collection. Callers may add to the returned value, as
// CreateUUIDMapColl does with an error code, without touching other runs.
retry::Retryer<> GlobalUUIDMap::NewRetryer() const {
  return retry::New(retrySettings_)
      .WithClientTypeLogField(Destination)
      .WithDatabaseLogField(std::string(kMetadataDBName))
      .WithCollectionLogField(std::string(kUUIDMapCollName));
}

// Reads one document by source UUID and decodes it, leaving the cache alone. There are three
// outcomes: an entry with no error, a null entry with no error when no document exists, and a null
// entry with an error. Callers must check the error before taking null to mean absent.
std::pair<std::shared_ptr<UUIDEntry>, LabeledError> GlobalUUIDMap::GetPersistedEntry(
    const tdcontext::C& ctx, const UUIDMapStore& store, const UUID& src_uuid) const {
  std::shared_ptr<UUIDEntry> found;
  LabeledError err = NewRetryer().RunForTransientErrorsOnly(
      ctx, base::Sprintf("Looking up UUID map entry for source UUID: %v.", src_uuid.String()),
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        // The result lives outside the lambda, so it is cleared at the start of an attempt; what
        // is returned then comes from the last attempt alone.
        found = nullptr;
        auto [doc, e] = store.FindOne(c, src_uuid);
        if (e) return e;
        if (!doc) return nullptr;  // no document: no entry, and nothing to retry
        auto decoded = UnmarshalUUIDEntry(*doc);
        if (!decoded) {
          return labelederror::NewFromErrorWithMsg(decoded.error(), "failed to decode UUID entry");
        }
        found = std::move(*decoded);
        return nullptr;
      });
  if (err) {
    return {nullptr,
            labelederror::Wrapf(err, "failed to get persisted UUID entry for source UUID %s",
                                Quoted(src_uuid))};
  }
  return {std::move(found), nullptr};
}

// Adds the document for an entry and reports whether this call inserted it. A duplicate key counts
// as success with false: the stored document stays as it is, even if its other fields differ from
// the entry. Encoding happens first, so an entry that cannot be encoded fails before the store is
// called.
std::pair<bool, LabeledError> GlobalUUIDMap::InsertPersistedEntry(const tdcontext::C& ctx,
                                                                  const UUIDMapStore& store,
                                                                  const UUIDEntry& entry) const {
  auto doc = MarshalUUIDEntry(entry);
  if (!doc) {
    return {false, labelederror::NewFromErrorWithMsg(doc.error(), "failed to marshal UUID entry")};
  }
  const std::string text = entry.String();
  bool inserted = false;
  LabeledError err = NewRetryer().RunForTransientErrorsOnly(
      ctx, base::Sprintf("Persisting UUID map entry %s.", text),
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        inserted = false;
        LabeledError e = store.InsertOne(c, *doc);
        // This test must come before the general error return below, or an entry that is already
        // there would fail the run. It also covers an earlier attempt whose write took effect
        // although it returned an error; the next attempt then meets its own document and the
        // result is false.
        if (e && quarro::IsDuplicateKeyError(e.ToError())) {
          c.GetLogger()
              .Trace()
              .Str("entry", text)
              .ClientType(Destination)
              .Msg("UUID map entry was already persisted. Continuing with sync operations.");
          return nullptr;
        }
        if (e) return e;
        // Set only once the store has reported success, so both the duplicate path and the error
        // path leave it false.
        inserted = true;
        return nullptr;
      });
  if (err)
    return {false, labelederror::Wrapf(err, "failed to insert persisted UUID entry %s", text)};
  return {inserted, nullptr};
}

// Removes the document and leaves the cache alone. The flag tells whether the last attempt removed
// something; finding nothing to delete gives false without an error, so deleting the same UUID
// twice is harmless.
std::pair<bool, LabeledError> GlobalUUIDMap::DeletePersistedEntry(const tdcontext::C& ctx,
                                                                  const UUIDMapStore& store,
                                                                  const UUID& src_uuid) const {
  int64_t deleted = 0;
  LabeledError err = NewRetryer().RunForTransientErrorsOnly(
      ctx,
      base::Sprintf("Deleting persisted UUID map entry with source UUID %s.", Quoted(src_uuid)),
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        auto [n, e] = store.DeleteOne(c, src_uuid);
        // Copied out of the lambda because the count is judged after the run has ended.
        deleted = n;
        return e;
      });
  if (err) {
    return {false,
            labelederror::Wrapf(err, "failed to delete persisted UUID entry with source UUID %s",
                                Quoted(src_uuid))};
  }
  return {deleted > 0, nullptr};
}

// Replaces the whole document that has the entry's source UUID; it does not create one. The
// caller's entry is written in full, so fields changed in the collection by someone else since the
// entry was read are overwritten.
LabeledError GlobalUUIDMap::UpdatePersistedEntry(const tdcontext::C& ctx, const UUIDMapStore& store,
                                                 const UUIDEntry& entry) const {
  auto doc = MarshalUUIDEntry(entry);
  if (!doc) return labelederror::NewFromErrorWithMsg(doc.error(), "failed to marshal UUID entry");
  const std::string text = entry.String();
  int64_t matched = 0;
  LabeledError err = NewRetryer().RunForTransientErrorsOnly(
      ctx, base::Sprintf("Updating persisted UUID map entry: %s.", text),
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        auto [n, e] = store.ReplaceOne(c, entry.SrcUUID, *doc);
        matched = n;
        return e;
      });
  if (err) return labelederror::Wrapf(err, "failed to set persisted UUID entry: %s", text);
  // Checked after the run rather than inside it, so a missing document is reported at once and is
  // not a matter for the retryer. The replace itself succeeded; it simply matched nothing.
  if (matched == 0) {
    return labelederror::Newf("failed to find persisted UUID entry to update: %s", text);
  }
  return nullptr;
}

// The common path of the attribute updates: find the holder, lock it, let fn edit a copy, publish
// the copy to the cache, then write it to the destination. fn returns whether to go on and the
// text for the log line and for a persistence error. A source UUID that is not cached ends the
// process in MustFindHolder.
LabeledError GlobalUUIDMap::updateEntryAndPersist(const tdcontext::C& ctx,
                                                  const UUIDMapStore& store, const ChangeFunc& fn,
                                                  const UUID& src_uuid) {
  cowUUIDEntry& h =
      MustFindHolder(ctx, src_uuid, "UUID map does not have entry with srcUUID %s to update");
  // Held across the write, retries included: the writes of one entry follow its changes.
  HolderLock lock(h);
  // Read under the lock, so no other update through this method can replace the entry between this
  // read and the publish. That is what keeps concurrent increments of one entry from being lost.
  const UUIDEntry* old = h.getEntry();
  std::shared_ptr<UUIDEntry> next = old->shallowCopy();
  // fn must edit only the copy. The old entry is the one readers can still be looking at, and it
  // also supplies the former values for the message.
  auto [changed, message] = fn(*old, *next);
  // With no change the copy is dropped: nothing is published, logged or written, and pointers to
  // the cached entry stay current.
  if (!changed) return nullptr;
  // Taken before the move below empties the pointer; the log line and the write still need the
  // entry afterwards.
  const UUIDEntry& published = *next;
  // Publishing comes before the write, so readers of the cache may see a change that the
  // collection does not hold yet.
  h.Publish(std::move(next));
  ctx.GetLogger()
      .Info()
      .Database(published.DbName)
      .Collection(published.SrcCollName)
      .ClientType(Destination)
      .Msg(message);
  // No rollback on failure: the cache keeps the change until the document is written again.
  LabeledError err = UpdatePersistedEntry(ctx, store, published);
  if (err) {
    return labelederror::Wrapf(err, "%s: failed to persist UUID entry %+v with updated attribute",
                               message, published.String());
  }
  return nullptr;
}

// Merges the parts of the capped spec that the event carries into the entry's present spec.
// Without a collection UUID it returns an error naming the namespace, before any lookup.
LabeledError GlobalUUIDMap::UpdateCappedSpec(const tdcontext::C& ctx, const UUIDMapStore& store,
                                             const CappedSpecChange& change) {
  if (!change.CollectionUUID) {
    // An event without a collection UUID has no entry to change; failing the missing-entry
    // invariant would end the process over one malformed event.
    LabeledError err = labelederror::NewBuilder(
                           "cannot update the capped spec of namespace %s: the event carries no "
                           "collection UUID",
                           change.Namespace)
                           .WithLabels(labelederror::kNonTransientError)
                           .Build();
    return err;
  }
  return updateEntryAndPersist(
      ctx, store,
      [&](const UUIDEntry& old, UUIDEntry& next) {
        // Starting from a copy of the old spec keeps whatever the event leaves out. With {size:
        // 100, max: 5} and a change of max to 9 the result is {size: 100, max: 9}; an entry
        // without a spec and a size of 7 gives {size: 7, max: nil}.
        CappedSpec spec = old.CappedSpec ? *old.CappedSpec : CappedSpec{};
        if (change.CappedSize) spec.Size = change.CappedSize;
        if (change.CappedMax) spec.Max = change.CappedMax;
        // The spec is held through a pointer to const, so a new object replaces it in the copy
        // instead of being edited in place. The old entry keeps its own spec for its readers and
        // for the message.
        next.CappedSpec = std::make_shared<const CappedSpec>(spec);
        return std::pair<bool, std::string>{
            true, base::Sprintf("Updating collection capped spec %s to %s.",
                                old.CappedSpec ? old.CappedSpec->String() : std::string("<nil>"),
                                spec.String())};
      },
      *change.CollectionUUID);
}

// Reports a change even when the value is the same, so a call from true to true still publishes a
// new entry and rewrites the document. MaybeUpdateIndexCollAttr is the one that compares first.
LabeledError GlobalUUIDMap::UpdateSharded(const tdcontext::C& ctx, const UUIDMapStore& store,
                                          const UUID& src_uuid, bool sharded) {
  return updateEntryAndPersist(
      ctx, store,
      [&](const UUIDEntry& old, UUIDEntry& next) {
        next.Sharded = sharded;
        return std::pair<bool, std::string>{
            true,
            base::Sprintf("Updating `Sharded` attribute from %v to %v.", old.Sharded, sharded)};
      },
      src_uuid);
}

LabeledError GlobalUUIDMap::UpdateValidationLevel(const tdcontext::C& ctx,
                                                  const UUIDMapStore& store, const UUID& src_uuid,
                                                  const std::string& level) {
  // Like UpdateSharded, this publishes and writes without comparing. The level is stored as given,
  // and an entry without one shows up in the message as an empty pair of backquotes.
  return updateEntryAndPersist(
      ctx, store,
      [&](const UUIDEntry& old, UUIDEntry& next) {
        next.ValidationLevel = level;
        return std::pair<bool, std::string>{
            true, base::Sprintf("Updating `ValidationLevel` attribute from %#q to %#q.",
                                old.ValidationLevel, level)};
      },
      src_uuid);
}

LabeledError GlobalUUIDMap::UpdatePrepareConstraintValidationLevel(const tdcontext::C& ctx,
                                                                   const UUIDMapStore& store,
                                                                   const UUID& src_uuid,
                                                                   bool flag) {
  // Follows the same unconditional path: the flag is set on the copy, published and persisted even
  // if it already had that value.
  return updateEntryAndPersist(
      ctx, store,
      [&](const UUIDEntry& old, UUIDEntry& next) {
        next.PrepareConstraintValidationLevel = flag;
        return std::pair<bool, std::string>{
            true,
            base::Sprintf("Updating `PrepareConstraintValidationLevel` attribute from %t to %t.",
                          old.PrepareConstraintValidationLevel, flag)};
      },
      src_uuid);
}

// Publishes and writes only if at least one flag differs from the cached entry. With a unique
// index and no TTL index cached, passing true and false does nothing, while true and true sets the
// TTL flag alone and costs one write.
LabeledError GlobalUUIDMap::MaybeUpdateIndexCollAttr(const tdcontext::C& ctx,
                                                     const UUIDMapStore& store,
                                                     const UUID& src_uuid, bool has_unique_index,
                                                     bool has_ttl_index) {
  return updateEntryAndPersist(
      ctx, store,
      [&](const UUIDEntry& old, UUIDEntry& next) {
        bool changed = false;
        if (old.HasUniqueIndex != has_unique_index) {
          next.HasUniqueIndex = has_unique_index;
          changed = true;
        }
        if (old.HasTTLIndex != has_ttl_index) {
          next.HasTTLIndex = has_ttl_index;
          changed = true;
        }
        // The message gives both flags, including one that did not change; it is built in either
        // case but used only when changed is true.
        return std::pair<bool, std::string>{
            changed,
            base::Sprintf(
                "Updating collection hasUniqueIndex from %t to %t, hasTTLIndex from %t to %t",
                old.HasUniqueIndex, has_unique_index, old.HasTTLIndex, has_ttl_index)};
      },
      src_uuid);
}

LabeledError GlobalUUIDMap::TrackDummyShardKeyIndex(const tdcontext::C& ctx,
                                                    const UUIDMapStore& store,
                                                    const UUID& src_uuid) {
  // The cache is changed first, because the entry read back on the next line is what gets written.
  // If the write fails, the cached entry keeps the mark.
  TrackDummyShardKeyIndexCacheOnly(ctx, src_uuid);
  const UUIDEntry* entry = GetCachedEntry(src_uuid);
  LabeledError err = UpdatePersistedEntry(ctx, store, *entry);
  if (err) {
    return labelederror::Wrapf(err,
                               "failed to persist UUID entry: %s with tracked dummy shard key "
                               "index",
                               entry->String());
  }
  return nullptr;
}

// Fills the cache from the collection in two steps: read and decode everything, then insert. A
// failed read or a document that cannot be decoded therefore leaves the cache as it was. The map
// must not already hold a source UUID found in the collection, since that ends the process.
LabeledError GlobalUUIDMap::RestoreUUIDMap(const tdcontext::C& ctx, const UUIDMapStore& store) {
  std::vector<std::shared_ptr<UUIDEntry>> entries;
  LabeledError err = NewRetryer().RunForTransientErrorsOnly(
      ctx, "Restoring UUID map.", [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        entries.clear();  // a retried attempt reads again from the start
        return store.FindLinearizable(c, {5, 0, 0, 0, 0}, [&](std::span<const uint8_t> doc) {
          auto decoded = UnmarshalUUIDEntry(doc);
          if (!decoded) {
            return labelederror::NewFromErrorWithMsg(decoded.error(), "failed to decode UUID entry")
                .ToError();
          }
          entries.push_back(std::move(*decoded));
          return base::Error();
        });
      });
  if (err) return labelederror::Wrap(err, "failed to get global UUID map from destination");
  for (std::shared_ptr<UUIDEntry>& e : entries) {
    // Copied before the entry is moved away, as the assertion below still has to name it.
    const UUID src = e->SrcUUID;
    const bool inserted = InsertCachedEntry(ctx, std::move(e));
    invariant::Assert(&ctx, inserted, "Found duplicate source collection UUID in UUID map: %v",
                      src.String());
  }
  return nullptr;
}

// Copies the destination UUIDs of flagged documents into the cached entries, leaving other cached
// fields alone. A flagged document whose source UUID is not cached ends the process.
LabeledError GlobalUUIDMap::SyncCachedEntriesDstUUIDFromPersistedEntries(
    const tdcontext::C& ctx, const UUIDMapStore& store) {
  const std::vector<uint8_t> filter = DstUUIDUpdatedFilter();
  LabeledError err = NewRetryer().RunForTransientErrorsOnly(
      ctx, "Syncing cached entries' dst-uuid from persisted state.",
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        return store.FindLinearizable(c, filter, [&](std::span<const uint8_t> doc) {
          auto decoded = UnmarshalUUIDEntry(doc);
          if (!decoded) {
            return labelederror::NewFromErrorWithMsg(decoded.error(), "failed to decode UUID entry")
                .ToError();
          }
          // Applied while reading, unlike in RestoreUUIDMap, so a retried attempt goes over the
          // same entries again. That does no harm: setting a destination UUID the entry already
          // has leaves the cached entry as it is.
          UpdateCachedDstUUID(c, (*decoded)->SrcUUID, (*decoded)->DstUUID);
          return base::Error();
        });
      });
  if (err) return labelederror::Wrap(err, "failed to get global UUID map from destination");
  return nullptr;
}

// Replaces the contents of the collection with the cached map. Unlike the other writes it has no
// retry run of its own, so the caller has to retry it as a whole. The delete and the insert are
// separate store calls; a caller that needs both or neither passes the context of a transaction.
LabeledError GlobalUUIDMap::Persist(const tdcontext::C& ctx, const UUIDMapStore& store) const {
  const size_t count = NumEntries();
  // Returns before the delete, so an empty map leaves existing documents in place instead of
  // clearing the collection.
  if (count == 0) {
    ctx.GetLogger().Debug().Msg("Found no UUID entries to persist.");
    return nullptr;
  }
  // With eleven entries and trace off, ten are listed and followed by ", ..."; with ten entries or
  // with trace on the list is complete. The limit affects the log line alone, not what is written.
  const bool all = TraceEnabled(ctx) || count <= kMaxEntriesLogged;
  std::vector<std::string> texts =
      getNCachedEntriesAsStrings(all ? std::nullopt : std::optional<size_t>(kMaxEntriesLogged));
  std::string listed;
  for (size_t i = 0; i < texts.size(); ++i) listed += (i > 0 ? "," : "") + texts[i];
  if (!all) listed += ", ...";
  ctx.GetLogger().Debug().Msg(base::Sprintf(
      "Persisting the entire UUID map consisting of %d entries: [%s]", count, listed));

  std::vector<std::vector<uint8_t>> docs;
  docs.reserve(count);
  LabeledError marshal_err;
  // Encoding finishes before the store is touched, so an entry that cannot be encoded leaves the
  // old documents in place. The callback can only return a bool, hence the error kept outside it.
  uuidMap_.ForEach([&](const UUID&, const Holder& h) {
    const UUIDEntry* e = h->getEntry();
    auto doc = MarshalUUIDEntry(*e);
    if (!doc) {
      marshal_err = labelederror::NewFromErrorWithMsg(
          doc.error(), base::Sprintf("failed to marshal UUID entry %+v", e->String()));
      return false;
    }
    docs.push_back(std::move(*doc));
    return true;
  });
  if (marshal_err) return marshal_err;
  // The old documents go first, because the new ones reuse the same source UUIDs as keys and would
  // otherwise hit the unique index.
  if (LabeledError err = store.DeleteMany(ctx)) {
    return labelederror::Wrap(
        err, "failed to delete existing UUID entries from UUID map on the destination");
  }
  if (LabeledError err = store.InsertManyOrdered(ctx, docs)) {
    return labelederror::Wrap(err, "failed to persist UUID entries");
  }
  return nullptr;
}

LabeledError GlobalUUIDMap::CreateUUIDMapColl(const tdcontext::C& ctx,
                                              const UUIDMapStore& store) const {
  // This run is also given NamespaceNotFound as an error code to retry on. A collection that
  // exists already is not covered by that: a second call fails at once with NamespaceExists still
  // in the error chain.
  LabeledError err = NewRetryer()
                         .WithErrorCodes({quarrogo::quarroext::NamespaceNotFound})
                         .RunForTransientErrorsOnly(ctx, "Creating uuid map collection.",
                                                    [&](const tdcontext::C& c, retry::State&) {
                                                      return store.CreateCollection(c);
                                                    });
  if (err) return labelederror::Wrap(err, "failed to create uuid map collection");
  return nullptr;
}

LabeledError UpgradeUUIDMapMetadata(const tdcontext::C&, const UUIDMapStore&, int64_t) {
  return nullptr;
}

}  // namespace tandry::globalstate
