// Making one source namespace exist on the destination: the create command built from the source's
// options, the new collection's indexes and sharding, its statistics and its UUID map entry.
// Destination initialization runs all four; a recreation during collection copy runs the first
// two again on a collection it dropped.

#include <string>
#include <utility>

#include "base/format.h"
#include "internal/tandry/destination_init.h"
#include "internal/tandry/eventutil/collation_desc.h"
#include "internal/tandry/eventutil/create_cmd.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hashed_indexes.h"
#include "internal/tandry/indexinitializer/initializer.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/collstats/collstats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/single_result.h"
#include "internal/tandry/util/dummyindex/dummyindex.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-go/option/option.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;
using quarrogo::option::Some;

namespace {

// The value under key, or none when the document has no such key; any other failure to read is
// the error.
base::Result<std::optional<bson::RawValue>> LookupOptional(const bson::Raw& doc,
                                                           std::string_view key) {
  // An empty document is answered before any lookup, so a collection without options does not
  // depend on which error LookupErr would give for it.
  if (doc.empty()) return std::optional<bson::RawValue>();
  base::Result<bson::RawValue> v = doc.LookupErr(key);
  if (v) return std::optional<bson::RawValue>(*v);
  // Only a missing key counts as absent. Other failures stay errors, because otherwise an option
  // set on the source could be lost without notice.
  if (base::Is(v.error(), quarro::bsoncore::ErrElementNotFound)) {
    return std::optional<bson::RawValue>();
  }
  return base::Unexpected(v.error());
}

}  // namespace

// Counts each index under every property it has, so the counts overlap: a unique TTL index adds
// one to both unique and ttl, and the four property counts need not add up to all. The pointers
// are dereferenced unchecked, so the list must hold no null. The initialization helper passes the
// counts to the statistics and turns unique and ttl above zero into flags of the UUID entry.
sourceIndexCounts countSourceIndexes(const std::vector<indexcatalog::IndexInfoPtr>& indexes) {
  sourceIndexCounts n;
  n.all = static_cast<int32_t>(indexes.size());
  for (const indexcatalog::IndexInfoPtr& index : indexes) {
    if (index->IsHashed()) ++n.hashed;
    if (index->IsUnique()) ++n.unique;
    if (index->IsTTL()) ++n.ttl;
    if (index->IsHidden()) ++n.hidden;
  }
  return n;
}

// Derives the create command from the source's options and runs it through the retryer; a null
// result means success. DstCollName may differ from SrcCollName, since destination initialization
// passes a temporary name for a collection and renames it afterwards. An existing namespace is
// accepted only if the command had been repeated.
LabeledError Tandry::createCollectionOnDestination(const tdcontext::C& ctx,
                                                   const CreateFields& fields) {
  auto [cmd, parse_err] =
      eventutil::GetCreateCmdFromCollOpts(fields.DstCollName, fields.CollOptions);
  if (parse_err) {
    return le::Wrapf(parse_err, "failed to parse namespace %s.%s's options: %+v", fields.DstDBName,
                     fields.DstCollName, util::collectionutils::DocumentText(fields.CollOptions));
  }
  // Lives outside the callback because it is read after the retries have ended. Each attempt
  // overwrites it, so it describes the last one.
  bool repeated = false;
  LabeledError err =
      Retryer()
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(fields.DbName)
          .WithErrorCodes({qx::NamespaceNotFound})
          .RunForTransientErrorsOnly(
              ctx,
              base::Sprintf(
                  "Creating destination namespace %s.%s corresponding to source namespace: %s.%s "
                  "(%v)",
                  fields.DstDBName, fields.DstCollName, fields.DbName, fields.SrcCollName,
                  cmd.String()),
              [&](const tdcontext::C& c, retry::State& state) {
                // If attempt 0 creates the collection but its reply is lost, attempt 1 gets
                // NamespaceExists with repeated true, and the call succeeds. NamespaceExists at
                // attempt 0 leaves it false and becomes the conflict below.
                repeated = state.GetAttemptNumber() > 0;
                return dstClient_->Database(fields.DstDBName)
                    .RunCommandWithoutCollectionUUID(c, cmd)
                    .Err();
              });
  if (!err) return nullptr;
  if (qx::ErrorHasCode(err.ToError(), qx::NamespaceExists)) {
    // A repeated attempt meets what the earlier attempt made before its reply was lost.
    if (repeated) return nullptr;
    LabeledError conflict = le::Wrapf(err,
                                      "got a conflict when creating destination namespace %s.%s; "
                                      "please ensure there are no ongoing operations on the "
                                      "destination",
                                      fields.DstDBName, fields.DstCollName);
    // Another try would meet the same namespace, so the label keeps the conflict from being taken
    // for a passing failure.
    conflict.WithLabels(le::kNonTransientError);
    return conflict;
  }
  return le::Wrapf(err, "failed to create destination namespace %s.%s", fields.DstDBName,
                   fields.DstCollName);
}

// Works on a collection that already exists under spec.CollName. The initializer handles the
// indexes first, sharding follows with them in place, and only then are the dummy index and, for
// some build options, the hashed indexes dropped. A failure returns an empty result with the error
// and undoes nothing, so the collection can be left with indexes but not sharded.
std::pair<applyCollectionConfigResult, LabeledError> Tandry::applyCollectionConfig(
    const tdcontext::C& ctx, const applyCollectionConfigArgs& args) {
  const std::string& coll = args.spec.CollName;
  indexinitializer::Options opts;
  opts.RetrySettings = retrySettings_;
  opts.CollSpec = args.spec;
  opts.ClusterTime = args.afterClusterTime;
  opts.SrcDB = args.srcDB;
  opts.DstDB = args.dstDB;
  // Without an option the initializer keeps whatever default its own options carry.
  if (args.buildIndexesOpt) opts.BuildIndexesOpt = args.buildIndexesOpt->value;
  std::unique_ptr<indexinitializer::Initializer> init = indexinitializer::New(ctx, opts);
  auto [src_indexes, dst_indexes, index_err] = init->Run(ctx);
  if (index_err) return {{}, index_err};

  // Gets the same cluster time as the index initializer above. The set of namespaces to skip is
  // the caller's own, passed on by pointer, and the initialization helper treats what is left in
  // it at the end as an error.
  auto [sharded, shard_err] = MaybeShardCollectionOnDestination(
      ctx, coll, args.srcUUID, args.dstUUID, *args.srcDB, *args.dstDB, args.afterClusterTime,
      args.shardIDs, args.buildIndexesOpt, args.remainingNssToSkipPresplitting);
  if (shard_err) return {{}, shard_err};

  const util::dbtypes::DestinationClient& dst = *args.dstDB->Client();
  if (sharded.DidCreateHashedDummyShardKeyIndex) {
    // The entry keeps the mark, so the commit drops the index should this drop fail.
    util::dummyindex::DropDummyShardKeyIndex(ctx, Retryer(), args.dstDB->Name(), coll, args.dstUUID,
                                             dst);
  }
  // With no build option set the hashed indexes stay. This comes after sharding so that they still
  // exist while the collection is being sharded.
  if (args.buildIndexesOpt && (args.buildIndexesOpt->isExcludeHashedOption() ||
                               *args.buildIndexesOpt == constants::BuildIndexesAfterDataCopy)) {
    if (LabeledError err =
            dropHashedIndexesFromCollection(ctx, args.dstDB->Collection(coll), dst_indexes,
                                            Retryer()
                                                .WithClientTypeLogField(Destination)
                                                .WithDatabaseLogField(args.dstDB->Name())
                                                .WithCollectionUUIDLogField(args.dstUUID),
                                            args.dstUUID)) {
      return {{}, err};
    }
  }
  // The sharding result goes back with its dummy index flag still set, even if the index has just
  // been dropped, because initializeUUIDEntry marks the entry by that flag.
  return {{std::move(src_indexes), std::move(dst_indexes), sharded}, nullptr};
}

// Logs the finished collection, reads its size and document count from the source by UUID, and
// combines them with the index counts. The object returned is neither registered nor persisted
// here; the caller does both. The counts share one type, so a swapped pair would still compile:
// the total stands before the UUIDs, then hashed, unique, ttl and hidden follow.
std::pair<std::shared_ptr<statistics::CollectionStats>, LabeledError> Tandry::createCollectionStats(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::SourceDatabase>& src_db,
    const std::shared_ptr<const util::dbtypes::DestinationDatabase>& dst_db,
    const std::string& tandry_id, const std::string& coll_name, int32_t num_src_indexes,
    const quarrogo::uuid::UUID& src_uuid, const quarrogo::uuid::UUID& dst_uuid, int32_t num_hashed,
    int32_t num_unique, int32_t num_ttl, int32_t num_hidden) {
  ctx.GetLogger()
      .Info()
      .Str("sourceDatabase", src_db->Name())
      .Str("destinationDatabase", dst_db->Name())
      .Str("collection", coll_name)
      .Str("sourceUUID", src_uuid.String())
      .Str("destinationUUID", dst_uuid.String())
      .Msg("Created destination collection.");
  // No start time is passed, so the figures are not tied to the timestamp the catalog was listed
  // at.
  auto [stats, err] = util::collstats::CollectionStorageStats(
      ctx, retrySettings_,
      {.StartAt = std::nullopt, .DB = src_db, .CollName = coll_name, .CollUUID = src_uuid});
  if (err) return {nullptr, err};
  return {statistics::NewCollectionStats(retrySettings_, tandry_id, stats.StorageSizeBytes,
                                         stats.DocumentCount, src_uuid, num_src_indexes, num_hashed,
                                         num_unique, num_ttl, num_hidden),
          nullptr};
}

// Turns the source's options and the results of indexing and sharding into one cached UUID map
// entry. The options are read and checked before the entry is made, so an unreadable one leaves
// the map as it was. A second run for the same collection on the same map meets the first entry
// and fails.
LabeledError Tandry::initializeUUIDEntry(const tdcontext::C& ctx,
                                         const initializeUUIDEntryArgs& args) {
  const listcatalogspec::Spec& spec = args.spec;
  const bson::Raw& options = spec.Options;
  auto [collation, collation_err] = eventutil::GetCollationBson(options);
  if (collation_err) return collation_err;
  auto [capped, capped_err] =
      globalstate::GetCappedCollectionOptions(options.bytes(), spec.CollName);
  if (capped_err) return capped_err;

  std::string validation_level;
  base::Result<std::optional<bson::RawValue>> level = LookupOptional(options, "validationLevel");
  if (!level) return le::NewFromError(level.error());
  if (*level) {
    std::optional<std::string> text = (*level)->StringValueOK();
    // A value of another type is an error and not the same as an absent one, so a setting is not
    // dropped unnoticed.
    if (!text) {
      return le::Newf("failed to read %#q of %#q's options as a string", "validationLevel",
                      spec.Ns);
    }
    validation_level = std::move(*text);
  }
  bool prepare_constraint = false;
  base::Result<std::optional<bson::RawValue>> prepare =
      LookupOptional(options, "prepareConstraintValidationLevel");
  if (!prepare) return le::NewFromError(prepare.error());
  if (*prepare) {
    std::optional<bool> flag = (*prepare)->BooleanOK();
    if (!flag) {
      return le::Newf("failed to read %#q of %#q's options as a boolean",
                      "prepareConstraintValidationLevel", spec.Ns);
    }
    prepare_constraint = *flag;
  }

  // The entry itself takes its UUIDs from args. This check has to come before the clusteredIndex
  // lookup, whose error text dereferences the spec's UUID.
  if (!spec.UUIDOpt) return le::Newf("failed to get uuid from collection %#q spec", spec.CollName);
  base::Result<std::optional<bson::RawValue>> clustered = LookupOptional(options, "clusteredIndex");
  if (!clustered) {
    return le::NewFromErrorWithMsg(
        clustered.error(), base::Sprintf("failed to parse result to determine if %#q (UUID: %s) is "
                                         "clustered",
                                         spec.Ns, spec.UUIDOpt->String()));
  }

  globalstate::NewUUIDEntryOpts opts;
  // Only what is present or true is filled in. An empty validation level is thus treated like a
  // missing one, and clusteredIndex counts by its presence alone, without a look at its value.
  if (!collation.empty()) opts.Collation = Some(collation);
  if (capped) opts.CappedSpec = Some(*capped);
  if (clustered->has_value()) opts.Clustered = Some(true);
  if (args.hasUniqueIndex) opts.HasUniqueIndex = Some(true);
  if (args.hasTTLIndex) opts.HasTTLIndex = Some(true);
  if (args.shardCollectionResult.DidShard) opts.Sharded = Some(true);
  if (!validation_level.empty()) opts.ValidationLevel = Some(validation_level);
  if (prepare_constraint) opts.PrepareConstraintValidationLevel = Some(true);
  // CollName is given twice and the temporary name not at all, because the helper calls this after
  // the rename.
  std::shared_ptr<globalstate::UUIDEntry> entry = globalstate::NewUUIDEntryWithOpts(
      spec.DbName, spec.CollName, spec.CollName, args.srcUUID, args.dstUUID, opts);
  // Taken before the entry is moved into the map, since the error text below still needs it.
  const std::string text = entry->String();
  if (!uuidMap_->InsertCachedEntry(ctx, std::move(entry))) {
    return le::Newf("found existing cached UUID entry %s when none was expected", text);
  }
  // The mark follows the insert because it belongs to the entry of this source UUID. Either kind
  // of dummy index is enough to set it.
  if (args.shardCollectionResult.DidCreateHashedDummyShardKeyIndex ||
      args.shardCollectionResult.DidCreateDummyIndexForAfterCopy) {
    uuidMap_->TrackDummyShardKeyIndexCacheOnly(ctx, args.srcUUID);
  }
  return nullptr;
}

}  // namespace tandry
