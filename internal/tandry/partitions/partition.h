// Partition: one `_id` range of one source collection, copied as a unit by one copier of one
// instance, and its persisted form in `__qdb_internal_tandry.partitions` (one document per
// partition, keyed by PartitionKey). A partition also builds the source `find` that reads it and
// the destination `delete` that removes a partly copied range.
//
//   std::shared_ptr<Partition> p = NewPartition(ctx, {.SourceUUID = uuid, .TandryID = "a", ...});
//   if (LabeledError err = p->Persist(ctx, retryer, *dst)) ...
//   quarro::bson::D find = p->FindCmd("orders", p->GetStartedAtTs(), 10000);
//
// Thread-safety: Key, Ns, Upper, IsCapped and CopyInNaturalOrder are constant after construction.
// The phase, the two times and the three counters are guarded by the partition's reader-writer
// lock; every method takes it itself, so a partition may be shared by any number of threads.
// Partitions live behind shared pointers (NewPartition, DecodePartition): the retry engine and
// labelled errors keep the partition they log.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/thread_annotations.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/namespace/namespace.h"

namespace tandry::partitions {

using shared::labelederror::LabeledError;

// The collection of the metadata database that holds the partitions.
inline constexpr std::string_view kPartitionsCollName = "partitions";

// The copy phase of a partition (partitionPhase).
using PartitionPhase = std::string;
inline constexpr std::string_view PartitionPhaseNotStarted = "not started";
inline constexpr std::string_view PartitionPhaseInProgress = "in progress";
inline constexpr std::string_view PartitionPhaseDone = "done";

// The source database and collection names at partitioning time, stored as {db, coll}.
using Namespace = shared::ns::Namespace;

// The `_id` of a partition document: {srcUUID (binary subtype 4), id, lowerBound}.
struct PartitionKey {
  quarrogo::uuid::UUID SourceUUID;
  std::string TandryID;
  // The lower `_id` bound, inclusive, kept byte for byte.
  quarro::bson::RawValue Lower;

  // Same UUID bytes, same instance, and lower bounds of the same BSON type with equal bytes.
  bool Equal(const PartitionKey& other) const;
};

// The persisted document of a partition, keys in this order:
//   {_id: {srcUUID, id, lowerBound}, namespace: {db, coll}, partitionPhase, upperBound, isCapped,
//    copyInNaturalOrder, startedAtTs, finishedAtTs (null when absent), copiedByteCount: int64,
//    totalByteCount: int64, docCount: int64}
// The bounds are written as the raw values they hold, the times as BSON timestamps.
struct PartitionDocument {
  PartitionKey Key;
  Namespace Ns;
  PartitionPhase Phase;
  quarro::bson::RawValue Upper;
  bool IsCapped = false;
  bool CopyInNaturalOrder = false;
  quarro::bson::Timestamp StartedAtTs;
  quarrogo::option::Option<quarro::bson::Timestamp> FinishedAtTs;
  int64_t CopiedByteCount = 0;
  int64_t TotalByteCount = 0;
  int64_t CopiedDocCount = 0;
};

// The input of NewPartition.
struct NewPartitionArgs {
  quarrogo::uuid::UUID SourceUUID = {};
  std::string TandryID = {};
  // Both bounds are required (null is an invariant failure).
  const quarro::bson::RawValue* Lower = nullptr;
  Namespace NS = {};
  PartitionPhase Phase = {};
  const quarro::bson::RawValue* Upper = nullptr;
  bool IsCapped = false;
  bool CopyInNaturalOrder = false;
  quarro::bson::Timestamp ChangeStreamStartAtTs = {};
  int64_t PartitionSizeInBytes = 0;
};

class Partition final : public eventlog::LogObjectMarshaler,
                        public std::enable_shared_from_this<Partition> {
  struct Passkey {};

 public:
  // Use NewPartition or DecodePartition.
  Partition(Passkey, PartitionDocument doc);
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

  static std::shared_ptr<Partition> FromDocument(PartitionDocument doc);

  // --- Constant after construction ----------------------------------------------------------
  const PartitionKey Key;
  const Namespace Ns;
  const quarro::bson::RawValue Upper;
  const bool IsCapped;
  const bool CopyInNaturalOrder;

  // --- Guarded state --------------------------------------------------------------------------
  PartitionPhase GetPhase() const EXCLUDES(partitionStatsMutex_);
  void SetPhase(std::string_view phase) EXCLUDES(partitionStatsMutex_);
  quarro::bson::Timestamp GetStartedAtTs() const EXCLUDES(partitionStatsMutex_);
  void SetStartedAtTs(quarro::bson::Timestamp ts) EXCLUDES(partitionStatsMutex_);
  quarrogo::option::Option<quarro::bson::Timestamp> GetFinishedAtTs() const
      EXCLUDES(partitionStatsMutex_);
  void SetFinishedAtTs(quarro::bson::Timestamp ts) EXCLUDES(partitionStatsMutex_);

  int64_t GetCopiedByteCount() const EXCLUDES(partitionStatsMutex_);
  int64_t GetCopiedDocCount() const EXCLUDES(partitionStatsMutex_);
  int64_t GetTotalByteCount() const EXCLUDES(partitionStatsMutex_);
  // Adds to both counters, then raises totalByteCount to copiedByteCount when it is smaller.
  void UpdatePartitionStats(int64_t copied_bytes, int64_t copied_docs)
      EXCLUDES(partitionStatsMutex_);
  // copiedByteCount = docCount = 0; totalByteCount is kept. Run at every read attempt's start.
  void ResetPartitionStats() EXCLUDES(partitionStatsMutex_);
  // totalByteCount = copiedByteCount (raising or lowering it); run when the partition is done.
  void ReconcilePartitionStats() EXCLUDES(partitionStatsMutex_);

  // A snapshot of the whole record, taken under the read lock.
  PartitionDocument ToDocument() const EXCLUDES(partitionStatsMutex_);

  // --- Persistence --------------------------------------------------------------------------
  // Writes the partition document inside the retry engine (transient errors only) with retryer
  // carrying the destination, the metadata database, `partitions` and this partition.
  [[nodiscard]] LabeledError Persist(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                     const util::dbtypes::DestinationClient& dst) const;
  // One attempt of the write: a replace-upsert of the whole document by its `_id`. For callers
  // that run their own retry loop.
  [[nodiscard]] LabeledError persist(const tdcontext::C& ctx,
                                     const util::dbtypes::DestinationClient& dst) const;

  // --- Commands -----------------------------------------------------------------------------
  // The source find that reads this partition; lower and upper bounds both inclusive.
  quarro::bson::D FindCmd(const std::string& coll_name, quarro::bson::Timestamp start_at,
                          std::optional<int32_t> batch_size) const;
  // The destination delete that removes [lower, upper) (or, for a natural-order partition, every
  // document). REQUIRES: not capped; bounds differ unless natural order (invariant failures).
  quarro::bson::D DeleteCmd(const tdcontext::C& ctx, const std::string& coll_name) const;

  // --- Text and log forms ---------------------------------------------------------------------
  // "{ 'db': '...', 'coll': '...', 'collUUID': '...', ..., 'totalByteCount': N }".
  std::string String() const EXCLUDES(partitionStatsMutex_);
  void MarshalEventObject(eventlog::Event& e) const override EXCLUDES(partitionStatsMutex_);

 private:
  mutable base::SharedMutex partitionStatsMutex_;
  PartitionPhase phase_ GUARDED_BY(partitionStatsMutex_);
  quarro::bson::Timestamp startedAtTs_ GUARDED_BY(partitionStatsMutex_);
  quarrogo::option::Option<quarro::bson::Timestamp> finishedAtTs_ GUARDED_BY(partitionStatsMutex_);
  int64_t copiedByteCount_ GUARDED_BY(partitionStatsMutex_);
  int64_t totalByteCount_ GUARDED_BY(partitionStatsMutex_);
  int64_t copiedDocCount_ GUARDED_BY(partitionStatsMutex_);
};

// A new partition: key, namespace, phase, bounds and flags from args; startedAtTs and
// finishedAtTs both ChangeStreamStartAtTs; zero copied counts; totalByteCount the estimate.
std::shared_ptr<Partition> NewPartition(const tdcontext::C& ctx, const NewPartitionArgs& args);

// A fresh partition decoded from a stored document. Documents whose fields have the wrong types,
// whose srcUUID is not a 16-byte binary of subtype 4, or whose bounds are missing or not valid
// BSON values fail with "failed to decode partition: <cause>".
[[nodiscard]] base::Result<std::shared_ptr<Partition>> DecodePartition(
    std::span<const uint8_t> doc);

TANDRY_DESCRIBED(PartitionKey);
TANDRY_DESCRIBED(PartitionDocument);

}  // namespace tandry::partitions
