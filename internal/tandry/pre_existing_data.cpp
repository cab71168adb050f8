// What the destination holds before initialization creates anything: the creation names of the
// source's namespaces, the drop of every user database under "dropAllNamespaces", the undo of an
// earlier, interrupted attempt from the undo information in the global state, and the refusal to
// go on when a source namespace already exists on the destination. The global state is only read
// here.

#include <string>
#include <utility>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/destination_init.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

namespace le = shared::labelederror;
namespace ns = util::namespaceset;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;

// The name depends on the source UUID alone, so a collection gets the same creation name on each
// attempt and whatever it is called on the source at that moment.
std::string TempCollectionName(const quarrogo::uuid::UUID& uuid) {
  return std::string(kTempCollNamePrefix) + uuid.String();
}

// Collects the namespaces under their source names. The result of Add goes unread, so a name
// listed twice collapses into one entry without the log line that the temporary-name variant
// writes.
ns::NamespaceSet convertSrcDBSpecsToNamespaceSet(const listcatalogspec::SpecTable& specs) {
  ns::NamespaceSet set;
  for (const auto& [db, list] : specs) {
    for (const listcatalogspec::SpecPtr& spec : list) set.Add(db, spec->CollName);
  }
  return set;
}

// Yields two views of the same specs: the set of names to create on the destination, and a map
// from database and source name to that creation name. A collection "orders" with UUID u is
// entered as the prefix followed by u, and row["orders"] points to it; a spec without a UUID keeps
// "orders" in both.
std::pair<ns::NamespaceSet, TmpNamespaceMap> convertSrcDBSpecsToTempNamespaceSet(
    const tdcontext::C& ctx, const listcatalogspec::SpecTable& specs) {
  ns::NamespaceSet set;
  TmpNamespaceMap tmp;
  for (const auto& [db, list] : specs) {
    // Indexing creates the row even when the database's spec list is empty, so the map has an
    // entry for each database in specs.
    std::map<std::string, std::string>& row = tmp[db];
    for (const listcatalogspec::SpecPtr& spec : list) {
      std::string name = spec->UUIDOpt ? TempCollectionName(*spec->UUIDOpt) : spec->CollName;
      // The row is written before the duplicate test. If one UUID is listed under an old and a new
      // name, both source names stay in the map and lead to the same creation name, while the set
      // holds that name once.
      row[spec->CollName] = name;
      if (!set.Add(db, name)) {
        ctx.GetLogger()
            .Info()
            .Str("database", db)
            .Str("collection", name)
            .Msg(
                "Found duplicate namespace on the source cluster. This is likely due to ongoing "
                "rename operations. Ignoring and continuing.");
      }
    }
  }
  return {std::move(set), std::move(tmp)};
}

// The returned set is what later steps should still regard as present: a copy of the input when no
// drop was requested, otherwise an empty set. It is also empty when a drop fails, so the error has
// to be looked at first.
std::pair<std::shared_ptr<ns::NamespaceSet>, LabeledError> Tandry::MaybeDropAllDestinationDatabases(
    const tdcontext::C& ctx, const ns::NamespaceSet& dst_namespaces) {
  bool drop_all = false;
  // The callback copies out a single flag, which keeps the slow database drops outside the read of
  // the shared metadata. A missing global state or an unset option leaves the flag false, so
  // nothing is dropped by default.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        drop_all = gs != nullptr && gs->DestinationDataHandling &&
                   *gs->DestinationDataHandling == "dropAllNamespaces";
      });
  if (!drop_all) return {std::make_shared<ns::NamespaceSet>(dst_namespaces), nullptr};
  auto empty = std::make_shared<ns::NamespaceSet>();
  if (dst_namespaces.IsEmpty()) {
    ctx.GetLogger().Info().Msg("Found no pre-existing databases to drop on the destination.");
    return {empty, nullptr};
  }
  const int count = dst_namespaces.NumDatabases();
  const std::string names = dst_namespaces.StringOfDatabases();
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Dropping %d pre-existing databases on the destination: %s", count, names));
  // The first failure ends the loop. Databases dropped before it stay dropped, and the error
  // reaches the caller without the closing log line.
  for (const std::string& db : dst_namespaces.GetDatabases()) {
    if (LabeledError err = dropPreExistingDatabase(ctx, db)) return {empty, err};
  }
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Dropped %d pre-existing databases on the destination: %s", count, names));
  return {empty, nullptr};
}

LabeledError Tandry::dropPreExistingDatabase(const tdcontext::C& ctx, const std::string& db) {
  LabeledError err =
      Retryer()
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(db)
          .RunForTransientErrorsOnly(ctx, "Dropping pre-existing database on destination.",
                                     [&](const tdcontext::C& c, retry::State&) {
                                       return dstClient_->Database(db).Drop(c);
                                     });
  // A database that is already gone counts as dropped. This matters on a retry, where an earlier
  // try may have succeeded although its reply was lost.
  if (!err || qx::ErrorHasCode(err.ToError(), qx::NamespaceNotFound)) return nullptr;
  return le::Wrap(err, "failed to drop all pre-existing databases on the destination");
}

// Works in a fixed order: undo the earlier attempt, list the destination again, then intersect
// with the source. The returned set has entries only together with the conflict error; on success
// and on other failures it is empty.
std::pair<std::shared_ptr<ns::NamespaceSet>, LabeledError>
Tandry::MaybeResolveCollectionsBetweenSourceAndDestination(const tdcontext::C& ctx,
                                                           const ns::NamespaceSet& src_namespaces,
                                                           const ns::NamespaceSet& dst_namespaces) {
  auto empty = std::make_shared<ns::NamespaceSet>();
  if (dst_namespaces.IsEmpty()) return {empty, nullptr};
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Found %d destination collections. Resolving them against source collections.",
                    dst_namespaces.NumCollections()));
  // The undo has to come before the conflict check, or collections left by an interrupted attempt
  // could be reported as conflicts with the source.
  if (LabeledError err = maybeUndoPreviousInitializationAttempt(ctx)) return {empty, err};
  // The caller's dst_namespaces was taken before the undo and may name collections that have just
  // been dropped, so the comparison uses a fresh listing.
  auto [now, list_err] = GetDstNamespacesForNonSystemDBs(ctx, quarro::bson::D{});
  if (list_err) {
    return {empty, le::Wrap(list_err,
                            "could not get destination namespaces to check against source "
                            "namespaces for conflicts")};
  }
  ctx.GetLogger().Info().Msg(
      "Checking for conflicts between source namespaces and pre-existing destination namespaces.");
  // Destination collections with no counterpart on the source are tolerated. With a.x and a.y on
  // the source and a.y and b.z on the destination, the conflict set is a.y alone.
  auto conflicts = std::make_shared<ns::NamespaceSet>(src_namespaces.Intersection(*now));
  if (!conflicts->IsEmpty()) {
    return {conflicts,
            le::Wrapf(util::collectionutils::ErrNamespaceConflict,
                      "found %d conflicting namespaces between the source and the destination: %s",
                      conflicts->NumCollections(), conflicts->String())};
  }
  ctx.GetLogger().Info().Msg(
      "No conflicts detected between source namespaces and pre-existing destination namespaces.");
  return {empty, nullptr};
}

// Drops in two passes, because an interrupted attempt may have renamed some collections already:
// first by recorded creation name, then by recorded destination UUID. Collections that are no
// longer there are skipped, so the undo can be repeated after a partial failure.
LabeledError Tandry::maybeUndoPreviousInitializationAttempt(const tdcontext::C& ctx) {
  ns::NamespaceSet names;
  InitializationDstUUIDs uuids;
  base::Error decode_err;
  // Both records are copied out under one read, so they come from the same global state, and the
  // drops below run after the callback has returned.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs == nullptr) return;
        if (gs->InitializationNamespaces && !gs->InitializationNamespaces->empty()) {
          decode_err = names.UnmarshalBSON(gs->InitializationNamespaces->bytes());
        }
        if (gs->InitializationDstUUIDs) uuids = *gs->InitializationDstUUIDs;
      });
  // Tested before anything is dropped, so a record that cannot be decoded stops the undo with the
  // destination untouched.
  if (decode_err) {
    return le::NewFromErrorWithMsg(decode_err,
                                   "failed to read the namespaces of a previous initialization "
                                   "attempt from the global state");
  }
  // No recorded names means there is no earlier attempt to undo. The UUID pass is skipped as well,
  // whatever uuids holds.
  if (names.IsEmpty()) return nullptr;

  // Added after the emptiness test; added earlier, it would make the set non-empty on a first run
  // and start an undo. Three recorded names thus become four candidates in the log line, unless
  // this one was recorded too.
  names.Add(std::string(constants::kMetadataDBName),
            std::string(indexcatalog::kIndexCorrectionCollName));
  ctx.GetLogger().Info().Msg(base::Sprintf(
      "Dropping %d potential collections (including the %#q metadata collection) from a previous "
      "initialization attempt.",
      names.NumCollections(), indexcatalog::kIndexCorrectionCollName));
  int dropped_by_name = 0;
  for (const ns::Namespace& n : names.GetNamespaces()) {
    auto [dropped, err] = util::collectionutils::DropNamespaceByName(ctx, *dstClient_, n.Database,
                                                                     n.Collection, Retryer());
    if (err) return err;
    // A name that led to no drop is not an error; it is left out of the count, so the total below
    // can be smaller than the number of candidates.
    if (!dropped) continue;
    ctx.GetLogger()
        .Info()
        .Str("database", n.Database)
        .Str("collection", n.Collection)
        .Msg("Dropped namespace by name from a previous initialization attempt.");
    ++dropped_by_name;
  }
  ctx.GetLogger().Info().Msg(base::Sprintf(
      "Dropped %d namespaces by name (including the %#q metadata collection) from a previous "
      "initialization attempt.",
      dropped_by_name, indexcatalog::kIndexCorrectionCollName));

  ctx.GetLogger().Info().Msg(
      "Dropping already-renamed collections from a previous initialization attempt.");
  int dropped_by_uuid = 0;
  // Walks database, then collection name, then UUID. The UUID still identifies a collection after
  // its rename, when the creation name used in the first pass no longer finds it.
  for (const auto& [db, colls] : uuids) {
    for (const auto& [coll, uuid] : colls) {
      auto [dropped, err] = util::collectionutils::DropCollectionWithDstUUID(
          ctx, retrySettings_, *dstClient_, db, coll, uuid);
      if (err) return err;
      if (!dropped) continue;
      ctx.GetLogger()
          .Info()
          .Str("database", db)
          .Str("collection", coll)
          .Str("collectionUUID", uuid.String())
          .Msg("Dropped namespace by UUID from a previous initialization attempt.");
      ++dropped_by_uuid;
    }
  }
  ctx.GetLogger().Info().Msg(base::Sprintf(
      "Dropped %d already-renamed collections by their UUIDs from a previous initialization "
      "attempt.",
      dropped_by_uuid));
  return nullptr;
}

}  // namespace tandry
