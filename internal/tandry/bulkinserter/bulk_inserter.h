// BulkInserter: writes the documents of one full document buffer into the destination collection
// of a source collection, addressed by its name and its destination UUID, so that a renamed
// collection is followed and a dropped one is noticed. Duplicate keys are expected (an earlier
// attempt of the partition, or the bound document two neighbouring partitions both read) and
// ignored; the document-constraint errors of shared::tderror are dropped with a warning; capped
// collections are written in order, one document at a time after a failing one. Each batch first
// waits on the destination client's collection-copy rate limiter, when one is installed.
//
//   BulkInserter inserter(settings, uuid_map, /*inserterID=*/0, largest, ctx);
//   auto [waited, inserting, err] = inserter.RunInsertManyWithCollectionUUID(
//       ctx, buffer->GetDocuments(), dst_db, ns, /*capped=*/false, src_uuid);
//
// Thread-safety: one BulkInserter per inserter routine; the UUID map, the limiter and the
// instruments it shares with the others are safe for concurrent use.

#pragma once

#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "internal/tandry/bulkinserter/metrics.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/namespace/namespace.h"

namespace tandry::globalstate {
class GlobalUUIDMap;
class UUIDEntry;
}  // namespace tandry::globalstate

namespace tandry::util::dbtypes {
class DestinationDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::bulkinserter {

using shared::labelederror::LabeledError;
using UUID = quarrogo::uuid::UUID;

class BulkInserter {
 public:
  // The instruments are made on ctx's logger. uuid_map must not be null.
  BulkInserter(retry::Settings retry_settings, std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map,
               int inserterID, std::vector<UUID> largestCollectionUUIDs, const tdcontext::C& ctx);

  // Inserts docs (views the caller keeps valid for the call; none is kept after it) into the
  // destination collection of src_uuid in db. Returns the time spent waiting for the rate limiter,
  // the time spent inserting after it, and the error. Duplicate keys, dropped constraint errors
  // and a destination collection found dropped are successes. A source UUID without a UUID map
  // entry is a nonTransientError and invalidMetadataStateError naming the UUID.
  [[nodiscard]] std::tuple<base::Duration, base::Duration, LabeledError>
  RunInsertManyWithCollectionUUID(const tdcontext::C& ctx, std::span<const quarro::bson::Raw> docs,
                                  const util::dbtypes::DestinationDatabase& db,
                                  const shared::ns::Namespace& src_ns, bool capped,
                                  const UUID& src_uuid);

  // Inserts one document into the capped destination collection of src_uuid; a duplicate key or
  // a dropped constraint error is a success.
  [[nodiscard]] LabeledError InsertOneForCappedColl(const tdcontext::C& ctx,
                                                    const quarro::bson::Raw& doc,
                                                    const util::dbtypes::DestinationDatabase& db,
                                                    const UUID& src_uuid);

  int InserterID() const { return inserterID_; }

 private:
  // The entry of src_uuid, or the error for a missing one.
  std::pair<const globalstate::UUIDEntry*, LabeledError> entryOf(const UUID& src_uuid) const;

  // Constant after construction.
  const retry::Settings retrySettings_;
  const std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_;
  const bulkInserterMetrics metrics_;
  const int inserterID_;
  const std::vector<UUID> largestCollectionUUIDs_;
};

}  // namespace tandry::bulkinserter
