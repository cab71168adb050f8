// The DDL applier's handling of modify events. Each part of a collMod on the source reaches the
// destination the way the sync handles it: validator, action, level (unless "constraint") and
// pre- and post-images by a collMod now; a view definition by a collMod of the view; capped
// limits, the validation level and the prepare flag only as UUID map entry attributes, which the
// commit applies; index changes as raised index-correction counters, which the index checker
// service acts on.

#include "base/format.h"
#include "internal/tandry/cea/ddl_event_applier.h"
#include "internal/tandry/cea/ddl_event_applier_internal.h"
#include "internal/tandry/eventutil/ddl_op_desc.h"
#include "internal/tandry/eventutil/modify_op_desc.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/clienttype/client_type.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace cu = util::collectionutils;
using eventutil::ModifyOpDesc;
using globalstate::UUIDEntry;
using internal_ddl::Destination;
using internal_ddl::EntryOf;
using internal_ddl::EventColl;
using internal_ddl::EventDB;
using internal_ddl::EventNs;
using internal_ddl::LogNoEntry;
using internal_ddl::SrcUUIDText;
using internal_ddl::TTLText;

namespace {

// {collMod: name, parts...}.
bson::D CollModCmd(const std::string& name, const bson::D& parts) {
  // The command name is put first and the parts keep the order they came in, so the caller's order
  // is the order on the wire.
  bson::D cmd{{"collMod", name}};
  for (const bson::E& e : parts) cmd.push_back(e);
  return cmd;
}

}  // namespace

// Applies the parts of one event in a fixed order: capped limits, index, view, collection,
// validation level, prepare flag. Each part is tested for on its own, so one event may run several
// of them. The first error ends the call and nothing is rolled back: parts applied before it stay
// applied.
LabeledError DDLEventApplier::onModifyEvent(const tdcontext::C& ctx, const DstDB& db,
                                            const Event& event) {
  ctx.GetLogger().Info().Object("event", event).Msg("DDL applier received modify event");
  auto [desc, desc_err] = eventutil::GetModifyOpDesc(event);
  if (desc_err) {
    return le::Wrapf(desc_err, "DDL applier failed to parse operation description of event: %s",
                     event.String());
  }

  // The capped part runs before the check for a collection gone from the source, so new limits are
  // recorded even when the rest of the event is then dropped.
  if (desc.HasCapped()) {
    if (LabeledError err = onModifyCappedCollection(ctx, event, desc)) {
      return le::Wrapf(err, "DDL applier failed to apply capped-collection modification event: %s",
                       event.String());
    }
  }

  if (desc.Index) {
    // This check stands before modifyIndex, which returns early under "never"; a TTL on a
    // clustered collection is therefore refused whatever the index building mode.
    auto [gone, ttl_err] = verifyNoTTLIndexOnClustered(ctx, event, desc);
    if (ttl_err) return ttl_err;
    if (gone) {
      ctx.GetLogger()
          .Info()
          .Str("database", EventDB(event))
          .Str("collection", EventColl(event))
          .Str("collectionUUID", SrcUUIDText(event))
          .Msg("Collection is deleted on source; ignoring index changing event.");
      // Leaves the whole event, not just its index part: a validator or a validation level in the
      // same event is dropped too.
      return nullptr;
    }
    if (LabeledError err = modifyIndex(ctx, event, desc)) {
      return le::Wrapf(err, "DDL applier failed to apply index modification event: %s",
                       event.String());
    }
  }

  if (desc.HasViewModification()) {
    if (LabeledError err = modifyView(ctx, db, event, desc.GetViewCollModParts())) {
      return le::Wrapf(err, "DDL applier failed to apply view modification event: %s",
                       event.String());
    }
  }

  // A level of "constraint" is not among these parts. With {validationLevel: "constraint",
  // validationAction: "warn"} the collMod carries only the action, and the level goes to the map
  // below.
  if (desc.HasCollectionModification()) {
    if (LabeledError err = modifyCollection(ctx, db, event, desc.GetCollectionCollModParts())) {
      return le::Wrapf(err, "DDL applier failed to apply collection modification event: %s",
                       event.String());
    }
  }

  // The map ends the process for an update of an entry it does not hold, so a collection it never
  // held (one dropped while the sync was initializing) is skipped here as every other part is.
  if (desc.ValidationLevel) {
    // event.CollUUID is dereferenced in the next branch, which is reached only once an entry has
    // been found for the event.
    if (EntryOf(*uuidMap_, event) == nullptr) {
      LogNoEntry(ctx, event, "skip updating validationLevel");
    } else if (LabeledError err = uuidMap_->UpdateValidationLevel(
                   ctx, *uuidMapStore_, *event.CollUUID, *desc.ValidationLevel)) {
      return le::Wrapf(err, "failed to update validationLevel for collection %s.%s", EventDB(event),
                       EventColl(event));
    }
  }

  if (desc.PrepareConstraintValidationLevel) {
    if (EntryOf(*uuidMap_, event) == nullptr) {
      LogNoEntry(ctx, event, "skip updating prepareConstraintValidationLevel");
      // This return leaves the method, unlike the skip of the validation level above. It loses
      // nothing while the prepare flag is the last part; a part added below it would be skipped as
      // well.
      return nullptr;
    }
    if (LabeledError err = uuidMap_->UpdatePrepareConstraintValidationLevel(
            ctx, *uuidMapStore_, *event.CollUUID, *desc.PrepareConstraintValidationLevel)) {
      return le::Wrapf(err,
                       "failed to update prepareConstraintValidationLevel for collection %s.%s",
                       EventDB(event), EventColl(event));
    }
    // Only turning the flag on needs work on the destination; false is just recorded. The
    // collection part has run by now, so a level or action that this event set by collMod is
    // already in the options read there and is not replaced by a default.
    if (*desc.PrepareConstraintValidationLevel) {
      if (LabeledError err = applyValidationDefaultsOnDst(ctx, db, event)) {
        return le::Wrapf(err,
                         "DDL applier failed to apply the validation defaults that enabling "
                         "prepareConstraintValidationLevel wrote out on the source: %s",
                         event.String());
      }
    }
  }
  return nullptr;
}

// Records new limits in the UUID map and sends the destination nothing. Without an entry there is
// nowhere to record them, so the part is logged and counts as applied.
LabeledError DDLEventApplier::onModifyCappedCollection(const tdcontext::C& ctx, const Event& event,
                                                       const ModifyOpDesc& desc) {
  if (EntryOf(*uuidMap_, event) == nullptr) {
    LogNoEntry(ctx, event, "skip modifying capped spec");
    return nullptr;
  }
  // Both limits are handed over as the event gave them, and one it left out keeps its recorded
  // value: with size 1024 and max 5 in the entry, a cappedSize of 2048 alone gives 2048 and 5.
  const globalstate::GlobalUUIDMap::CappedSpecChange change{.CollectionUUID = event.CollUUID,
                                                            .Namespace = EventNs(event),
                                                            .CappedSize = desc.CappedSize,
                                                            .CappedMax = desc.CappedMax};
  if (LabeledError err = uuidMap_->UpdateCappedSpec(ctx, *uuidMapStore_, change)) {
    return le::Wrapf(err, "failed to update capped spec for collection %s.%s", EventDB(event),
                     EventColl(event));
  }
  return nullptr;
}

// The flag returned is true only when the source collection is gone, which tells the caller to
// ignore the event. {false, nullptr} means go on, and an error means the TTL cannot be migrated or
// the source could not be asked.
std::pair<bool, LabeledError> DDLEventApplier::verifyNoTTLIndexOnClustered(
    const tdcontext::C& ctx, const Event& event, const ModifyOpDesc& desc) const {
  // The source is asked only when the event sets expireAfterSeconds. A change such as {name:
  // "a_1", hidden: true} passes without that lookup.
  if (!desc.Index || !desc.Index->ExpireAfterSeconds) return {false, nullptr};
  auto [answer, err] = isSourceCollectionClustered(ctx, event);
  if (err) return {false, le::Wrap(err, "failed to apply index-changing event")};
  switch (answer) {
    case ClusteredAnswer::kNotClustered:
      return {false, nullptr};
    case ClusteredAnswer::kClusteredGone:
      return {true, nullptr};
    // Leaves the switch for the error below, the one answer that refuses the event.
    case ClusteredAnswer::kIsClustered:
      break;
  }
  return {false,
          le::Wrapf(cu::ErrUnsupportedCollMod,
                    "addition of a TTL (%s) detected on clustered collection %#q's index "
                    "%#q; tandry cannot migrate clustered collections with TTL indexes",
                    TTLText(*desc.Index->ExpireAfterSeconds), EventNs(event), desc.Index->Name)};
}

// Changes no index on the destination; it raises the correction counter for the named index.
// Requires desc.Index to be set, as the caller has checked.
LabeledError DDLEventApplier::modifyIndex(const tdcontext::C& ctx, const Event& event,
                                          const ModifyOpDesc& desc) {
  if (buildIndexesDuringCEA_ == constants::BuildIndexesNever) {
    ctx.GetLogger().Info().Msg(base::Sprintf(
        "Skipping modifying index [%s] for collection %s with source UUID %s, because "
        "BuildIndexes was set to `never` when /start was called",
        desc.Index->String(), EventColl(event), SrcUUIDText(event)));
    return nullptr;
  }
  const UUIDEntry* entry = EntryOf(*uuidMap_, event);
  if (entry == nullptr) {
    LogNoEntry(ctx, event, "skip modifying index spec");
    return nullptr;
  }
  // The key holds the source's UUID, from the event, and not the destination's, which appears only
  // in the log line.
  const indexcatalog::IndexCorrectionKey key{
      .SrcDBName = EventDB(event), .CollUUID = *event.CollUUID, .IndexName = desc.Index->Name};
  ctx.GetLogger()
      .Info()
      .Str("IndexName", desc.Index->Name)
      .Str("Ns", base::Sprintf("{ db: %s, coll: %s, sourceUUID: %v, destUUID: %v }", EventDB(event),
                               EventColl(event), entry->SrcUUID.String(), entry->DstUUID.String()))
      .Msg("collMod updating index");
  // The event's cluster time goes along and is kept in the correction record as the time of the
  // last event for this index.
  return idc_.IncrementShouldCorrectCounter(ctx, key, event.ClusterTime);
}

// Works by name alone: a view has no UUID entry, so none is looked up and the command carries no
// collectionUUID. With no UUID to follow, only transient errors are retried, and each attempt
// sends the same command.
LabeledError DDLEventApplier::modifyView(const tdcontext::C& ctx, const DstDB& db,
                                         const Event& event, const bson::D& parts) {
  const std::string view = EventColl(event);
  const bson::D cmd = CollModCmd(view, parts);
  return retry::New(retrySettings_)
      .WithClientTypeLogField(Destination())
      .WithDatabaseLogField(db.Name())
      .RunForTransientErrorsOnly(ctx, base::Sprintf("Applying collMod on view %#q.", view),
                                 [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                   c.GetLogger()
                                       .Info()
                                       .Str("database", db.Name())
                                       .Str("cmd", cmd.String())
                                       .Msg(base::Sprintf("Modifying view %#q.", view));
                                   return db.RunCommandWithoutCollectionUUID(c, cmd).Err();
                                 });
}

// Sends the parts as one collMod addressed by the destination's UUID. Called for the parts of an
// event and again for the validation defaults, so both get the same entry check and the same
// retries.
LabeledError DDLEventApplier::modifyCollection(const tdcontext::C& ctx, const DstDB& db,
                                               const Event& event, const bson::D& parts) {
  const UUIDEntry* entry = EntryOf(*uuidMap_, event);
  if (entry == nullptr) {
    LogNoEntry(ctx, event, "skip modifying collection");
    return nullptr;
  }
  // The destination collection has a UUID of its own, so the one in the event cannot be sent; the
  // entry translates it.
  const quarrogo::uuid::UUID dst_uuid = entry->DstUUID;
  auto [name, err] =
      retry::New(retrySettings_)
          .WithClientTypeLogField(Destination())
          .WithDatabaseLogField(db.Name())
          .WithCollectionUUIDLogField(dst_uuid)
          .RunForUUIDAndTransientErrors(
              ctx, "Applying collMod on collection.", EventColl(event),
              [&](const tdcontext::C& c, retry::State&, const std::string& current) {
                // Built anew on each attempt because the name may change between them. If the
                // destination collection was renamed from "orders" to "elsewhere", the first
                // attempt names "orders" and the next one "elsewhere".
                const bson::D cmd = CollModCmd(current, parts);
                c.GetLogger().Info().Str("cmd", cmd.String()).Msg("Modifying collection.");
                return db.RunCommand(c, cmd, dst_uuid).Err();
              });
  // The name the retryer ended with is not used; only the outcome matters to the callers.
  return err;
}

// Writes out the validation level and action where the destination's options lack them. It reads
// those options first and sends only what is missing, so running it again after a success sends
// nothing.
LabeledError DDLEventApplier::applyValidationDefaultsOnDst(const tdcontext::C& ctx, const DstDB& db,
                                                           const Event& event) {
  const UUIDEntry* entry = EntryOf(*uuidMap_, event);
  if (entry == nullptr) {
    LogNoEntry(ctx, event, "skip applying validation defaults");
    return nullptr;
  }
  auto [spec, spec_err] =
      cu::GetSpecFromCollectionUUIDWithRetryer(ctx, retrySettings_, db, entry->DstUUID);
  if (spec_err) return spec_err;
  // A collection absent from the destination is logged and is no error, so the event still counts
  // as applied.
  if (!spec) {
    ctx.GetLogger()
        .Info()
        .Str("database", EventDB(event))
        .Str("collection", EventColl(event))
        .Str("collectionUUID", SrcUUIDText(event))
        .Msg(
            "Destination lacks a collection with this UUID; not applying its validation "
            "defaults.");
    return nullptr;
  }
  bson::D options;
  // With empty options there is nothing to decode; the list stays empty and both defaults are
  // added.
  if (!spec->Options.empty()) {
    if (base::Error err = bson::Unmarshal(spec->Options, options)) {
      return le::NewFromErrorWithMsgf(
          err, "failed to unmarshal destination collection options %s",
          cu::DocumentText(bson::Raw(bson::SharedBytes(spec->Options))));
    }
  }
  // Looks only at whether the key is present. A level or action already there is kept whatever its
  // value.
  auto has = [&](std::string_view key) {
    for (const bson::E& e : options) {
      if (e.Key == key) return true;
    }
    return false;
  };
  bson::D defaults;
  if (!has("validationLevel")) defaults.push_back({"validationLevel", "strict"});
  if (!has("validationAction")) defaults.push_back({"validationAction", "error"});
  // A collMod without parts would change nothing, so none is sent. With only the level present,
  // the command carries just validationAction: "error".
  if (defaults.empty()) return nullptr;
  return modifyCollection(ctx, db, event, defaults);
}

}  // namespace tandry::cea
