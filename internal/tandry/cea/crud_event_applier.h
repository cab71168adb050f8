// CRUDEventApplier: the applier of one CRUD processor thread. It writes the insert, update,
// replace and delete events its processor hands it to the destination, inside destination
// transactions guarded by each document's last-write entry, and replaces every event that cannot
// be trusted alone by the source's current document (the refetch).
//
//   auto applier = NewCRUDEventApplier(ctx, {.ThreadNum = 3, .GroupID = 1, ...});
//   applier->String();  // "Change Event Applier 3 (CRUD)"
//
// The object itself, its options, instruments and time budget are here; the write commands are in
// crud_write_commands.cpp and the refetch in crud_refetch.cpp.
//
// Thread-safety: one processor thread drives one applier; its operations are never entered from
// two threads at once. GetAndResetLockTimeoutCount may be called from any thread. The instruments
// are process-wide and shared by every applier.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/create_event_handler.h"
#include "internal/tandry/cea/last_write_states.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/cea/writeop/writeop.h"
#include "internal/tandry/collation/collation.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class SourceClient;
class DestinationClient;
class DestinationDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::globalstate {
class GlobalUUIDMap;
class UUIDEntry;
}  // namespace tandry::globalstate

namespace tandry::statistics {
class Stats;
}  // namespace tandry::statistics

namespace tandry::hotdocs {
class HotDocStates;
}  // namespace tandry::hotdocs

namespace tandry::cea::stats {
class CRUDStatsGuard;
}  // namespace tandry::cea::stats

namespace tandry::cea {

using shared::labelederror::LabeledError;

// The shortest time budget of one batch transaction.
inline constexpr base::Duration minTransactionMaxDuration = std::chrono::seconds(2);

// The group's CRUD statistics, shared by all appliers of the group.
using GroupCRUDStatsGuard = stats::CRUDStatsGuard;

// What NewCRUDEventApplier is built from (filled by the builder of the change event application
// groups).
struct Options {
  int ThreadNum = 0;  // the processor thread's number within its group
  int GroupID = 0;    // the CRUD change stream group's number
  std::shared_ptr<const util::dbtypes::SourceClient> SrcClient;       // refetches
  std::shared_ptr<const util::dbtypes::DestinationClient> DstClient;  // every write
  std::shared_ptr<statistics::Stats> Stats;  // applied-event and coalescing counters
  std::shared_ptr<globalstate::GlobalUUIDMap> UuidMap;
  // The hidden flag transactionLifetimeLimitSeconds (2 to 6000).
  int64_t TransactionLifetimeLimitSeconds = 60;
  retry::Settings RetrySettings;
  // Hot documents to skip; null: no event counts as hot.
  std::shared_ptr<hotdocs::HotDocStates> HotDocStates;
  // Required; shared by all appliers of the group.
  std::shared_ptr<GroupCRUDStatsGuard> CRUDStatsGuard;
  bool HandleCappedCollections = false;  // enableCappedCollectionHandling
  metricsdk::KeyValue CEAGroupIDAttr;    // cea_group_id = "crud_<group>"
};

// The applier's instruments, created once per applier on the process meter.
struct crudEventApplierMetrics {
  metricsdk::Int64Histogram txnAppliedEventCountHist;      // tandry_cea_crud_applier_txn_size
  metricsdk::Int64Histogram txnWriteDurHist;               // ..._txn_duration
  metricsdk::Int64Histogram txnCommitDurHist;              // ..._txn_commit_duration
  metricsdk::Int64Counter singleApplyEventCount;           // ..._single_count
  metricsdk::Int64Histogram singleApplyWriteDurHist;       // ..._single_write_duration
  metricsdk::Int64Counter dupeKeyErrorCounter;             // ..._duplicate_key_errors_count
  metricsdk::Int64Counter oneByOneEventsCounter;           // ..._one_by_one_events_count
  metricsdk::Int64Counter defaultErrorCounter;             // ..._default_error_count
  metricsdk::Int64Histogram refetchDurHist;                // ..._refetch_duration
  metricsdk::Int64Histogram applyEventDurHist;             // ..._apply_event_duration
  metricsdk::Int64Counter totalEventsAppliedCounter;       // tandry_cea_total_crud_events_applied
  metricsdk::Int64Counter totalHotDocEvensSkippedCounter;  // ..._total_hot_doc_crud_events_skipped
  metricsdk::Int64Counter coalesceInputOpsCounter;         // ..._coalesce_input_ops
  metricsdk::Int64Counter coalesceOutputOpsCounter;        // ..._coalesce_output_ops
  metricsdk::Int64Counter coalesceEliminatedCounter;       // ..._coalesce_eliminated_count
  metricsdk::Float64Histogram coalesceReductionPctHist;    // ..._coalesce_reduction_pct
};

// The 16 instruments (a creation problem is logged at warn and the instrument used all the same).
crudEventApplierMetrics newCRUDEventApplierMetrics(const tdcontext::C& ctx);

// The reasons of a refetch: texts that are also metric attribute values and statistics keys.
inline constexpr char kRefetchReasonPrevTxnFailed[] = "prevTxnFailed";
inline constexpr char kRefetchReasonMissingCriticalField[] = "missingCriticalField";
inline constexpr char kRefetchReasonOutOfOrder[] = "outOfOrder";
inline constexpr char kRefetchReasonUnknown[] = "UNKNOWN";

// What a refetch read: the time the source read waited for and the source collection's name as
// the read used it (empty when the source collection was found dropped).
struct refetchTsAndSrcCollName {
  quarro::bson::Timestamp refetchTs;
  std::string refetchedSrcCollName;

  quarro::bson::Timestamp RefetchTs() const { return refetchTs; }
};

// The budget of one batch transaction: floor(0.75 × seconds) whole seconds, raised to
// minTransactionMaxDuration when below it (raised is then true).
std::pair<base::Duration, bool> transactionMaxDuration(int64_t transaction_lifetime_limit_seconds);

class CRUDEventApplier final : public ChangeEventApplier, public LockTimeoutCounter {
 public:
  // Use NewCRUDEventApplier. REQUIRES: opts.CRUDStatsGuard, SrcClient, DstClient and UuidMap are
  // set (a missing guard is an invariant failure: "need CRUDStatsGuard").
  CRUDEventApplier(const tdcontext::C& ctx, Options opts);
  CRUDEventApplier(const CRUDEventApplier&) = delete;
  CRUDEventApplier& operator=(const CRUDEventApplier&) = delete;

  // --- ChangeEventApplier -----------------------------------------------------------------------
  // One event: a create goes to onCreateEvent, a CRUD event to applyWriteOp unless its
  // collection is gone or its document is hot.
  [[nodiscard]] LabeledError ApplyEvent(const tdcontext::C& ctx,
                                        const ApplyEventPtr& event) override;
  // The events in order: the CRUD ones in as few snapshot transactions as the time budget allows
  // (falling back to one at a time where a batch failure allows it), capped collections' one at a
  // time after them.
  [[nodiscard]] LabeledError ApplyEventsBatch(const tdcontext::C& ctx,
                                              const std::vector<ApplyEventPtr>& events) override;
  // "Change Event Applier <thread> (CRUD)".
  std::string String() const override;
  // The LockTimeout count since the last call, replaced by 0 in one exchange.
  int64_t GetAndResetLockTimeoutCount() override { return lockTimeoutCount_.exchange(0); }

  // --- Accessors
  // ----------------------------------------------------------------------------------
  int ThreadNum() const { return threadNum_; }
  // "group<GroupID>_applier<ThreadNum>": the applier's key in the group statistics.
  const std::string& ApplierID() const { return applierID_; }
  base::Duration ApplyTransactionMaxDuration() const { return applyTransactionMaxDuration_; }
  // The refetch counts per reason since the current batch began.
  const std::map<std::string, int64_t>& CurrentBatchRefetchStats() const {
    return currentBatchRefetchStats_;
  }
  const std::shared_ptr<GroupCRUDStatsGuard>& CRUDStats() const { return crudStatsGuard_; }
  const std::shared_ptr<LastWriteStates>& LWS() const { return lws_; }
  const crudEventApplierMetrics& Metrics() const { return metrics_; }

  // --- The write commands (crud_write_commands.cpp) ---------------------------------------------
  // The steps below are used by the single-event and batch roads of this applier, and by tests.
  // Each changes exactly one document of collection_name (the destination collection's current
  // name) through db, addressed by the event's document key or its _id, and returns the failure
  // labelled; a write that matches nothing is no failure. They run in ctx's transaction when ctx
  // carries a destination session.

  // Applies op by its operation type; a failure leaves wrapped as an event application error with
  // the database, collection_name and dst_uuid set. Records apply_event_duration.
  [[nodiscard]] LabeledError doApplyWriteOp(const tdcontext::C& ctx,
                                            const util::dbtypes::DestinationDatabase& db,
                                            const writeop::WriteOp& op,
                                            const std::string& collection_name, bool for_refetch,
                                            const quarrogo::uuid::UUID& dst_uuid) const;
  [[nodiscard]] LabeledError onInsertOp(const tdcontext::C& ctx,
                                        const util::dbtypes::DestinationDatabase& db,
                                        const writeop::WriteOp& op,
                                        const std::string& collection_name,
                                        const quarrogo::uuid::UUID& dst_uuid) const;
  [[nodiscard]] LabeledError onUpdateOp(const tdcontext::C& ctx,
                                        const util::dbtypes::DestinationDatabase& db,
                                        const writeop::WriteOp& op,
                                        const std::string& collection_name,
                                        const quarrogo::uuid::UUID& dst_uuid) const;
  [[nodiscard]] LabeledError onReplaceOp(const tdcontext::C& ctx,
                                         const util::dbtypes::DestinationDatabase& db,
                                         const writeop::WriteOp& op,
                                         const std::string& collection_name,
                                         const quarrogo::uuid::UUID& dst_uuid) const;
  [[nodiscard]] LabeledError onDeleteOp(const tdcontext::C& ctx,
                                        const util::dbtypes::DestinationDatabase& db,
                                        const writeop::WriteOp& op,
                                        const std::string& collection_name, bool for_refetch,
                                        const quarrogo::uuid::UUID& dst_uuid) const;
  // Deletes the document by its key (use_doc_key, with the simple collation) or by _id; deleted
  // is true when the reply counted one.
  [[nodiscard]] std::pair<bool, LabeledError> doDelete(const tdcontext::C& ctx,
                                                       const util::dbtypes::DestinationDatabase& db,
                                                       const types::ParsedEvent& event,
                                                       const std::string& collection_name,
                                                       bool use_doc_key,
                                                       const quarrogo::uuid::UUID& dst_uuid) const;

  // --- The refetch (crud_refetch.cpp)
  // ------------------------------------------------------------- Every one runs with a context
  // that carries no destination session.

  // When op needs it, reads the document from the source at the later of the event's time and
  // entry's, and revises op into a replace with the document found or a delete. Absent when no
  // refetch was needed. On failure op is unchanged but for a document key already replaced by the
  // _id filter. entry may be null.
  [[nodiscard]] std::pair<std::optional<refetchTsAndSrcCollName>, LabeledError>
  MaybeRefetchAndUpdateWriteOp(const tdcontext::C& ctx, writeop::WriteOp& op,
                               const LastWriteEntry* entry, bool prev_txn_failed);
  // Whether op must be refetched and why (first rule wins); a refetch is counted in
  // CurrentBatchRefetchStats under its reason. entry may be null.
  std::pair<bool, std::string> shouldRefetch(const tdcontext::C& ctx, const writeop::WriteOp& op,
                                             const LastWriteEntry* entry, bool prev_txn_failed);
  // The source's document of the event at refetch_ts (by its key first when the key has several
  // fields, then by _id), and the source collection's name as read (empty: dropped). None when
  // the source has no such document.
  [[nodiscard]] std::tuple<std::optional<quarro::bson::Raw>, std::string, LabeledError>
  RefetchDocument(const tdcontext::C& ctx, types::ParsedEvent& event,
                  quarro::bson::Timestamp refetch_ts) const;
  // One read, in the retry engine, by the document key or (use_doc_key false) by _id, which then
  // also becomes the event's document key.
  [[nodiscard]] std::tuple<std::optional<quarro::bson::Raw>, std::string, LabeledError>
  refetchDocument(const tdcontext::C& ctx, types::ParsedEvent& event,
                  quarro::bson::Timestamp refetch_ts, bool use_doc_key) const;
  // One find on coll_name with filter; the document found is copied before the cursor closes.
  [[nodiscard]] std::pair<std::optional<quarro::bson::Raw>, LabeledError> doRefetchFind(
      const tdcontext::C& ctx, const types::ParsedEvent& event, quarro::bson::Timestamp refetch_ts,
      const std::string& coll_name, bool use_doc_key, const quarro::bson::Raw& filter) const;
  // op becomes a replace of refetched_doc (upsert false) or, with none, a delete (upsert unset);
  // its diffs are cleared.
  void reviseOpAfterRefetch(const tdcontext::C& ctx, writeop::WriteOp& op,
                            const std::optional<quarro::bson::Raw>& refetched_doc,
                            const std::string& refetched_src_coll_name) const;
  // The entry a refetch at refetch_ts leaves; an error when entry's time is later. entry may be
  // null.
  [[nodiscard]] std::pair<LastWriteEntry, LabeledError> newLastWriteEntryFromRefetch(
      const types::ParsedEvent& event, const LastWriteEntry* entry,
      quarro::bson::Timestamp refetch_ts) const;

  // --- The single road (crud_single_event.cpp) ---------------------------------------------------
  // Applies op in a destination transaction of its own under the document's last-write entry,
  // refetching when the event cannot be applied as it came or applying it failed; capped
  // collections go through applyWriteOpForCappedCollection. op may be revised by refetches.
  [[nodiscard]] LabeledError applyWriteOp(const tdcontext::C& ctx, writeop::WriteOp& op);
  // A capped collection's write: no transaction, no last-write entry.
  [[nodiscard]] LabeledError applyWriteOpForCappedCollection(
      const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& db, writeop::WriteOp& op,
      const globalstate::UUIDEntry& entry);
  // The refetch entry when refetch_ts is set, else the event's. entry may be null.
  [[nodiscard]] std::pair<LastWriteEntry, LabeledError> getUpdatedLastWriteEntry(
      const types::ParsedEvent& event, const LastWriteEntry* entry,
      const std::optional<quarro::bson::Timestamp>& refetch_ts) const;
  // getUpdatedLastWriteEntry, written in ctx's transaction.
  [[nodiscard]] LabeledError updateAndPersistLastWriteEntry(
      const tdcontext::C& ctx, const types::ParsedEvent& event, const LastWriteEntry* entry,
      const std::optional<quarro::bson::Timestamp>& refetch_ts) const;
  // The entry of an applied event; an error when entry's time is later than the event's.
  [[nodiscard]] std::pair<LastWriteEntry, LabeledError> newLastWriteEntryFromEvent(
      const types::ParsedEvent& event, const LastWriteEntry* entry) const;
  // The cached UUID map entry of the event's collection; null (after a debug line saying why)
  // when it is missing or dropped on either side. The entry lives as long as the map.
  const globalstate::UUIDEntry* getUUIDEntryForEvent(const tdcontext::C& ctx,
                                                     const types::ParsedEvent& event) const;
  // With a collation on the entry, the event's collated id.
  [[nodiscard]] LabeledError maybeSetCollatedIDInEvent(const tdcontext::C& ctx,
                                                       types::ParsedEvent& event,
                                                       const globalstate::UUIDEntry& entry) const;
  // The event's capped flag from the entry; a capped collection's key must be _id alone.
  [[nodiscard]] LabeledError setForCappedCollInEvent(const tdcontext::C& ctx,
                                                     types::ParsedEvent& event,
                                                     const globalstate::UUIDEntry& entry) const;
  // The key string of doc_id under collation (the simple one when absent).
  [[nodiscard]] std::pair<quarro::bson::RawValue, LabeledError> GenerateCollatedID(
      const tdcontext::C& ctx, const std::string& db, const quarrogo::uuid::UUID& src_uuid,
      const std::optional<quarro::bson::D>& collation, const quarro::bson::RawValue& doc_id) const;
  // Whether the event's document is hot (then counted as skipped).
  bool isHotDocEvent(const tdcontext::C& ctx, const types::ParsedEvent& event,
                     const quarrogo::uuid::UUID& src_uuid) const;
  // A create event: the namespace type checked; with a collection UUID, the last-write states
  // collection of its database, then the collection under its temporary name.
  [[nodiscard]] LabeledError onCreateEvent(const tdcontext::C& ctx,
                                           const util::dbtypes::DestinationDatabase& db,
                                           const types::ParsedEvent& event);
  [[nodiscard]] LabeledError initMetadataCollections(const tdcontext::C& ctx,
                                                     const types::ParsedEvent& event) const;

  // Test support: empties the per-batch refetch statistics, as the start of a batch does.
  void ResetRefetchStatsForTest() { currentBatchRefetchStats_.clear(); }

 private:
  // One update command on the document key or the _id filter; true when it matched.
  [[nodiscard]] std::pair<bool, LabeledError> runUpdate(
      const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& db,
      const writeop::WriteOp& op, const std::string& collection_name, bool use_doc_key,
      const quarrogo::uuid::UUID& dst_uuid) const;
  metricsdk::MeasurementAttributes groupAttrs(std::vector<metricsdk::KeyValue> extra) const;

  // The batch road (crud_batch.cpp).
  struct eventCounts {
    size_t processed = 0;
    size_t applied = 0;
  };
  struct eventsBatch;
  [[nodiscard]] std::pair<std::vector<std::shared_ptr<writeop::WriteOp>>, LabeledError>
  runOneBatchTransaction(const tdcontext::C& ctx, int transaction_count,
                         std::vector<std::shared_ptr<writeop::WriteOp>> ops);
  [[nodiscard]] std::pair<eventCounts, LabeledError> runInTransaction(const tdcontext::C& ctx,
                                                                      eventsBatch& batch);
  [[nodiscard]] std::pair<eventCounts, LabeledError> applyBatch(const tdcontext::C& txn,
                                                                const tdcontext::C& ctx,
                                                                eventsBatch& batch);
  // db is the destination database of op's namespace.
  [[nodiscard]] std::pair<std::optional<LastWriteEntry>, LabeledError> applyOneEventFromBatch(
      const tdcontext::C& txn, const tdcontext::C& ctx, size_t position, writeop::WriteOp& op,
      const util::dbtypes::DestinationDatabase& db, LastWriteEntry last_write);
  [[nodiscard]] LabeledError persistSnapshot(const tdcontext::C& txn,
                                             const LastWriteEntriesSnapshot& snapshot) const;

  // Constant after construction.
  const int threadNum_;
  const std::string name_;  // String(), made once: the batch road names the applier per event
  const std::string applierID_;
  const std::shared_ptr<const util::dbtypes::SourceClient> srcClient_;
  const std::shared_ptr<const util::dbtypes::DestinationClient> dstClient_;
  const std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_;
  const std::shared_ptr<statistics::Stats> stats_;
  const std::shared_ptr<LastWriteStates> lws_;
  const collation::CollationTranslation ct_;
  const CreateEventHandler ceh_;
  const std::shared_ptr<hotdocs::HotDocStates> hotDocStates_;
  const base::Duration applyTransactionMaxDuration_;
  const retry::Settings retrySettings_;
  const crudEventApplierMetrics metrics_;
  const std::shared_ptr<GroupCRUDStatsGuard> crudStatsGuard_;
  const metricsdk::KeyValue ceaGroupIDAttr_;
  const bool handleCappedCollections_;

  // Touched by the processor thread alone.
  std::map<std::string, int64_t> currentBatchRefetchStats_;

  // Synchronised by itself.
  std::atomic<int64_t> lockTimeoutCount_{0};
};

// "no events were applied in the transaction": a batch transaction ran out of time before its
// first write op.
extern const base::Error errZeroEventsProcessedInTransaction;

// Whether a failed batch transaction may be remedied by applying its write ops one at a time.
// False for no error and for the context's cancellation anywhere in the chain.
bool shouldApplyBatchEventsOneByOne(const tdcontext::C& ctx, const base::Error& err);

// A new applier (see CRUDEventApplier's constructor); never fails.
std::shared_ptr<CRUDEventApplier> NewCRUDEventApplier(const tdcontext::C& ctx, Options opts);

}  // namespace tandry::cea
