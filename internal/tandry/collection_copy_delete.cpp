// The destination range delete of a partition that is copied again: after a restart of the sync
// and before every further read attempt. [lower, upper) goes, the document at the upper bound
// stays (it belongs to the next partition, whose copy inserts it as well).

#include <string>

#include "base/format.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/single_result.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace pt = partitions;
using quarrogo::clienttype::Destination;

// Defined with the copier (collection_copy.cpp).
std::string ClientTimeoutText(const util::dbtypes::UnsafeClient& client);

// Clears a partition's range on the destination so that copying it again starts from an empty
// range. The checks run in a fixed order: capped collection, empty range, missing UUID entry,
// dropped collection. What passes them reaches runPartitionDeleteCommand, either once or under a
// retryer that supplies the collection name for each attempt. A null return means success and also
// covers the cases where nothing was deleted, so callers can't tell a skip from a delete.
LabeledError Tandry::MaybeDeletePartitionOnDestination(const tdcontext::C& ctx,
                                                       const PartitionPtr& p, bool with_retryer) {
  const bool natural = p->CopyInNaturalOrder;
  // The choice made here holds for the whole call: dst_db comes from this client, so retried
  // attempts run with its timeout too.
  const DstClientPtr& client = natural ? extraLongTimeoutDstClient_ : longTimeoutDstClient_;
  const util::dbtypes::DestinationDatabase dst_db = client->Database(p->Ns.DB);
  ctx.GetLogger().Debug().Msg(base::Sprintf(
      "Using %v in MaybeDeletePartitionOnDestination with timeout of: %v",
      natural ? "extraLongTimeoutDstClient" : "longTimeoutDstClient", ClientTimeoutText(*client)));
  // Tested before the UUID lookup, so a capped partition returns success even when the map has no
  // entry for it.
  if (p->IsCapped) {
    // Capped collections take no deletes; the re-read's duplicates are left to the inserter.
    ctx.GetLogger()
        .Debug()
        .ClientType(Destination)
        .Database(p->Ns.DB)
        .Collection(p->Ns.Coll)
        .Partition(*p)
        .Msg("Skipping deletion for capped collection partition.");
    return nullptr;
  }
  // With bounds 5 and 5 there is nothing to delete, while 5 and 9 goes on. Natural-order
  // partitions are exempt, so equal bounds don't stop their delete.
  if (!natural && p->Key.Lower.Equal(p->Upper)) return nullptr;  // [lower, lower) is empty

  // A missing entry is an error, unlike a dropped collection below, because without it there is no
  // destination UUID to run the delete against.
  const globalstate::UUIDEntry* entry = uuidMap_->GetCachedEntry(p->Key.SourceUUID);
  if (entry == nullptr) {
    return lbl::LabeledErrorBuilder(
               base::Sprintf("copier found no UUID entry for collection %s with source UUID %s; "
                             "cannot get delete partition on destination",
                             p->Ns.Coll, p->Key.SourceUUID.String()))
        .WithDatabase(p->Ns.DB)
        .WithCollection(p->Ns.Coll)
        .WithCollectionUUID(p->Key.SourceUUID)
        .WithPartition(p)
        .WithLabels(lbl::kInvalidMetadataStateError)
        .Build();
  }
  if (entry->IsDroppedOnSource() || entry->IsDroppedOnDestination()) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Skipping deletion for collection %s which has been dropped", p->Ns.Coll));
    return nullptr;
  }
  ctx.GetLogger().Debug().Partition(*p).Msg("deleting partial partition");
  // A single attempt under the source name: its error goes straight to the caller, and the cached
  // destination name stays as it is.
  if (!with_retryer) {
    return runPartitionDeleteCommand(ctx, *p, dst_db, entry->SrcCollName, entry->DstUUID);
  }
  retry::Retryer<> retryer = Retryer()
                                 .WithClientTypeLogField(Destination)
                                 .WithDatabaseLogField(p->Ns.DB)
                                 .WithCollectionUUIDLogField(entry->DstUUID)
                                 .WithPartitionLogField(p);
  // Copied out of the entry so that each attempt targets the same UUID, even when the retryer
  // hands the callback another name.
  const quarrogo::uuid::UUID dst_uuid = entry->DstUUID;
  auto [name, err] = retryer.RunForUUIDAndTransientErrors(
      ctx, "Deleting documents for partition.", entry->SrcCollName,
      [&](const tdcontext::C& c, retry::State&, const std::string& coll) {
        return runPartitionDeleteCommand(c, *p, dst_db, coll, dst_uuid);
      });
  if (err) return err;
  if (name.empty()) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Skipping deletion for collection %s which has been dropped", p->Ns.Coll));
  }
  if (name != entry->DstCollName) uuidMap_->UpdateCachedDstCollName(ctx, p->Key.SourceUUID, name);
  return nullptr;
}

LabeledError Tandry::runPartitionDeleteCommand(const tdcontext::C& ctx, const pt::Partition& p,
                                               const util::dbtypes::DestinationDatabase& dst_db,
                                               const std::string& coll_name,
                                               const quarrogo::uuid::UUID& dst_uuid) {
  // Built anew on each call, since coll_name can differ between attempts.
  const quarro::bson::D cmd = p.DeleteCmd(ctx, coll_name);
  ctx.GetLogger().Debug().Partition(p).Msg(
      base::Sprintf("Constructed delete command %v.", cmd.String()));
  util::dbtypes::SingleResultWithLabeledError res = dst_db.RunCommand(ctx, cmd, dst_uuid);
  auto [reply, err] = res.Raw();
  if (err) return err;
  quarro::bson::Raw doc{quarro::bson::SharedBytes(std::move(reply))};
  base::Result<quarro::bson::RawValue> n = doc.LookupErr("n");
  // Stays empty both when "n" is missing and when it doesn't convert to an integer, so one check
  // covers both. A reply with n = 0 holds a value and counts as success. The command has already
  // run by now, so the parse error doesn't mean that the documents are still there.
  std::optional<int64_t> count;
  if (n) count = n->AsInt64OK();
  if (!count) return lbl::Newf("failed to parse delete result");
  ctx.GetLogger()
      .Debug()
      .Partition(p)
      .Int("n", *count)
      .Msg(base::Sprintf("Deleted %d documents from partition.", *count));
  return nullptr;
}

}  // namespace tandry
