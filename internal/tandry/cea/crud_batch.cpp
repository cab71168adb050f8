// The CRUD applier's batch road: a processor's batch of CRUD events is parsed and sorted (events
// of dropped collections and hot documents skipped, capped collections' put aside), then applied
// in snapshot transactions T1, T2, ... under the transaction time budget, each guarded by a
// last-write snapshot read and persisted inside it; only T1 may coalesce. A failed transaction
// either falls back to applying what it did not commit one write op at a time, or ends the call.
// The capped collections' write ops go last, one at a time.

#include <algorithm>
#include <any>
#include <chrono>

#include "base/format.h"
#include "internal/tandry/cea/coalesce/coalesce.h"
#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/last_write_snapshot.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tdcontext/flags.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/quarroext/transient.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/event.h"
#include "shared/logger/user_data.h"
#include "shared/tderror/tderror.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qe = quarrogo::quarroext;
using quarrogo::resumetoken::TimestampText;
using WriteOpPtr = std::shared_ptr<writeop::WriteOp>;

// Carries write ops through a chain of calls: ApplyEventsBatch hands a shrinking list to
// runOneBatchTransaction, which wraps it in an eventsBatch; runInTransaction opens a session and
// passes applyBatch to it as the transaction's callback; applyBatch sends the ops in order to
// applyOneEventFromBatch. The count of processed ops travels back up and decides which prefix is
// cut from the list. What has to outlive a rerun of the callback sits in eventsBatch, while counts
// and snapshot are made anew by each attempt. Both applyBatch and ApplyEventsBatch ask
// shouldApplyBatchEventsOneByOne about a failure, the first to choose its log line and metric, the
// second to choose the path.
const base::Error errZeroEventsProcessedInTransaction =
    base::New("no events were applied in the transaction");

namespace crud_batch_internal {

// Whole milliseconds, cut and not rounded, with a negative duration recorded as 0: 1999
// microseconds give 1.
int64_t MS(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? ms : 0;
}

std::string Plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

bool HasCode(const qe::ErrorCodeSet& codes, std::initializer_list<int64_t> wanted) {
  for (int64_t c : wanted) {
    if (codes.contains(qe::ErrorCode{c})) return true;
  }
  return false;
}

bool HasServerError(const base::Error& err) {
  return base::As<quarro::ServerError>(err) != nullptr;
}

}  // namespace crud_batch_internal

namespace cb = crud_batch_internal;

// State of one transaction that is kept when its callback runs again. Since applyBatch gets it by
// reference, a rerun sees the ops already coalesced and the time already spent.
struct CRUDEventApplier::eventsBatch {
  // True means that no coalescing is left to do, either because it was done or because this
  // transaction must not do it.
  bool coalesced = false;
  int transactionCount = 0;
  std::vector<WriteOpPtr> writeOps;
  // Set once before the session is opened and not reset by a rerun, so all attempts of a
  // transaction share one budget.
  base::MonotonicTime transactionStartTime{};
  int batchAttempt = 0;
};

// Tells whether the ops of a failed transaction are worth trying singly. The order matters:
// cancellation and deadline are ruled out first, because they are not server errors and the last
// line would otherwise answer true for them. A server error matched by none of the tests ends in
// false, as code 2 does in the tests, and a client-side error such as a failed decoding ends in
// true.
bool shouldApplyBatchEventsOneByOne(const tdcontext::C& ctx, const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return false;
  // A context can be cancelled with a cause of its own that is neither of the two errors above, so
  // that cause is compared too, but only once the context has ended.
  if (ctx.Err() && base::Is(err, ctx.Cause())) return false;
  if (base::Is(err, errZeroEventsProcessedInTransaction)) return true;
  if (qe::IsTransientError(ctx, err).first) return true;
  const qe::ErrorCodeSet codes = qe::ErrorCodesFromError(err);
  // A server error with one of these codes, or of the second list below, would otherwise reach the
  // last line and end the call. The tests hold 257, 290 and 16755 to the answer true.
  if (cb::HasCode(codes, {290, 388, 225, 257, 281, 298, 311, 282})) return true;
  if (quarro::IsDuplicateKeyError(err)) return true;
  if (cb::HasCode(codes, {166, 361, 16746, 16804, 16766, 510, 16755, 61, 31025, 10334})) {
    return true;
  }
  if (std::get<1>(shared::tderror::GetActualCollectionNameAndIsCollectionUUIDMismatchError(err))) {
    return true;
  }
  if (shared::tderror::IsPossiblyRelatedToBSONSizeLimit(err)) return true;
  return !cb::HasServerError(err);
}

// Returns null when each event was written or deliberately skipped, else the first error that
// could not be remedied. Sorting is finished before the first transaction starts, so an event that
// fails to parse stops the call before any transaction. Later failures do not undo transactions
// that have already committed.
LabeledError CRUDEventApplier::ApplyEventsBatch(const tdcontext::C& outer,
                                                const std::vector<ApplyEventPtr>& events) {
  if (base::Error fp = outer.TriggerFailpoint("CRUDStartApplyEventsBatchFailpoint", true)) {
    return le::NewFromError(fp);
  }
  // Every batch makes one: an id from the thread's stock of random bytes costs no system call.
  const std::string batch_id = quarrogo::uuid::UUID::NewFromThreadStock().String();
  // From here on ctx is used instead of outer, so that the lines logged through it carry the
  // batch's id.
  const tdcontext::C ctx = outer.WithLogger(outer.GetLogger().WithSubLogger(
      [&](const eventlog::Logger& l) { return l.With().Str("crudBatchID", batch_id).Logger(); }));
  // The map is a member and outlives the call; without the clearing, the summary logged at the end
  // would include refetches of earlier batches.
  currentBatchRefetchStats_.clear();

  std::vector<std::shared_ptr<types::ParsedEvent>> parsed_events;
  std::vector<WriteOpPtr> batch_ops;
  std::vector<WriteOpPtr> capped_ops;
  for (size_t i = 0; i < events.size(); ++i) {
    const ApplyEventPtr& apply = events[i];
    if (apply == nullptr) return le::Newf("%s was given no event at %d", String(), i);
    auto [parsed, perr] = types::ParsedEventFromApplyEvent(*apply, types::CRUDApplierEvents);
    if (perr) {
      return le::Wrapf(perr, "%s failed to parse event from apply event (%s)", String(),
                       apply->Event.String());
    }
    auto ev = std::make_shared<types::ParsedEvent>(std::move(parsed));
    // Added before the checks that skip events, so the group statistics also count what is not
    // applied: in the tests, five events of which one is unmapped count as 5.
    parsed_events.push_back(ev);
    // A create op is refused outright. The return after the assertion ends the call even when
    // Assert itself comes back.
    if (ev->OpType == "create") {
      // The event's text only on this path: building it for every event costs a batch dearly.
      invariant::Assert(&ctx, false, "Received a create op in a batch of events - events[%d]=%s", i,
                        ev->String());
      return invariant::AssertionError();
    }
    const globalstate::UUIDEntry* entry = getUUIDEntryForEvent(ctx, *ev);
    // No entry means that the collection is not mapped; the event is passed over without an error.
    if (entry == nullptr) continue;
    // Both setters change the event in place and must run before the write op is made: the
    // collated id is what applyBatch later looks up in the snapshot, and the capped mark picks the
    // list below.
    if (LabeledError err = maybeSetCollatedIDInEvent(ctx, *ev, *entry)) return err;
    if (LabeledError err = setForCappedCollInEvent(ctx, *ev, *entry)) return err;
    // An unset mark counts as not capped. Capped events are not tested for hot documents, and an
    // event of a hot document enters neither list, so this call does not write it.
    if (ev->ForCappedColl.value_or(false)) {
      capped_ops.push_back(writeop::ParsedEventToWriteOp(ev));
    } else if (!isHotDocEvent(ctx, *ev, entry->SrcUUID)) {
      batch_ops.push_back(writeop::ParsedEventToWriteOp(ev));
    }
  }
  // One guarded update for the whole batch, made only after all events have parsed, so a batch
  // refused above adds nothing.
  crudStatsGuard_->Update([&](stats::PerGroupCRUDStats& s) {
    for (const auto& ev : parsed_events) s.AddParsedEvent(applierID_, *ev);
  });

  int transaction_count = 0;
  std::vector<WriteOpPtr> remaining = std::move(batch_ops);
  LabeledError err;
  // Each pass either shortens the list or ends with an error, since a transaction that processes
  // nothing reports one. With 12 inserts of 10 s each and a budget of 45 s, the list goes 12, 7,
  // 2, 0 in three transactions.
  while (!remaining.empty()) {
    ++transaction_count;
    auto [left, terr] = runOneBatchTransaction(ctx, transaction_count, std::move(remaining));
    // Taken over before the error is looked at, because after a failure it holds the ops that the
    // fallback must apply.
    remaining = std::move(left);
    if (terr) {
      err = terr;
      break;
    }
  }
  if (err) {
    if (base::Error fp = ctx.TriggerFailpoint("CRUDBatchEventApplicationError")) {
      return le::NewFromError(fp);
    }
    // A refusal here ends the call before the capped ops too, so neither they nor the remaining
    // ops are written.
    if (!shouldApplyBatchEventsOneByOne(ctx, err)) {
      return le::Wrap(err, "failure could not be remedied by applying events individually");
    }
    invariant::Assert(&ctx, !remaining.empty(),
                      "cannot get an error from a transaction and have no events left to apply "
                      "one at a time");
    ctx.GetLogger().Info().HandledError(err).Msg(base::Sprintf(
        "Failed to apply events as a batch in a transaction. Applying %d %s one at a time.",
        remaining.size(), cb::Plural(remaining.size(), "event", "events")));
    // Only the failed transaction's ops and those behind them are in this list; what earlier
    // transactions committed is not redone. The ops keep their order, and the first error stops
    // the loop with the ops before it already applied.
    for (size_t i = 0; i < remaining.size(); ++i) {
      if (LabeledError oerr = applyWriteOp(ctx, *remaining[i])) {
        return le::Wrapf(oerr, "apply event %d of %d individually", i + 1, remaining.size());
      }
    }
  }
  // Reached only when the other ops are through, in transactions or singly. The capped ops keep
  // their order among themselves, but not relative to events of other collections.
  if (!capped_ops.empty()) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Applying %d %s for capped collections outside of a batch.",
                      capped_ops.size(), cb::Plural(capped_ops.size(), "write op", "write ops")));
    for (const WriteOpPtr& op : capped_ops) {
      if (LabeledError cerr = applyWriteOp(ctx, *op)) {
        return le::Wrap(cerr, "apply write op for capped collection");
      }
    }
  }
  // Builds one JSON object by hand, such as {"prevTxnFailed":1}. An early return with an error
  // skips this line.
  if (!currentBatchRefetchStats_.empty()) {
    std::string json = "{";
    bool first = true;
    for (const auto& [reason, n] : currentBatchRefetchStats_) {  // a std::map: keys sorted
      if (!first) json += ",";
      first = false;
      json += base::Sprintf("%q:%d", reason, n);
    }
    json += "}";
    ctx.GetLogger()
        .Info()
        .RawJSON("refetchStats", json)
        .Msg("Documents were refetched when applying a batch.");
  }
  return nullptr;
}

// Runs one transaction and returns the ops still to do. On success these are the ops behind the
// processed prefix: 12 ops with 5 processed leave 7. On failure the whole list comes back, because
// nothing of an aborted transaction stands.
std::pair<std::vector<WriteOpPtr>, LabeledError> CRUDEventApplier::runOneBatchTransaction(
    const tdcontext::C& ctx, int transaction_count, std::vector<WriteOpPtr> ops) {
  invariant::Assert(&ctx, !ops.empty(), "cannot run a batch transaction with no write ops");
  const base::MonotonicTime start = ctx.clock().Monotonic();
  // Recording in a destructor covers the error returns as well, and the time includes opening the
  // session, reruns of the callback and the commit.
  struct DurationRecorder {
    const CRUDEventApplier& a;
    const tdcontext::C& ctx;
    base::MonotonicTime start;
    ~DurationRecorder() {
      a.metrics_.txnWriteDurHist.Record(cb::MS(ctx.clock().Monotonic() - start), a.groupAttrs({}));
    }
  } recorder{*this, ctx, start};
  // Missing hidden flags count as coalescing switched off.
  const bool coalescing = ctx.HiddenFlags() && ctx.HiddenFlags()->EnableCoalescing;
  // Starting with true makes applyBatch leave the ops alone. After the first transaction this is
  // right even with coalescing on, as the ops left over are already its coalesced output.
  eventsBatch batch{.coalesced = !coalescing || transaction_count > 1,
                    .transactionCount = transaction_count,
                    .writeOps = std::move(ops),
                    .transactionStartTime = start,
                    .batchAttempt = 0};
  auto [counts, err] = runInTransaction(ctx, batch);
  // The list is taken from batch and not from the argument, since applyBatch may have replaced it
  // with the coalesced one.
  if (err) return {std::move(batch.writeOps), err};
  // Totals are raised only after the transaction succeeded, so ops of an aborted one are not
  // counted here and then again by the fallback.
  if (stats_) stats_->AddTotalCRUDEventsApplied(static_cast<uint32_t>(counts.applied));
  metrics_.totalEventsAppliedCounter.Add(static_cast<int64_t>(counts.applied), groupAttrs({}));
  // The positions count in the coalesced list. The min keeps the iterator from passing the end.
  std::vector<WriteOpPtr> left(
      batch.writeOps.begin() +
          static_cast<std::ptrdiff_t>(std::min(counts.processed, batch.writeOps.size())),
      batch.writeOps.end());
  return {std::move(left), nullptr};
}

// Passes two contexts on to applyBatch: txn, which belongs to the transaction, and the plain ctx
// for logging, the clock and work outside it.
std::pair<CRUDEventApplier::eventCounts, LabeledError> CRUDEventApplier::runInTransaction(
    const tdcontext::C& ctx, eventsBatch& batch) {
  auto [session, serr] = dstClient_->StartSession("ApplyEventsBatch");
  if (serr) return {{}, serr};
  // Ends the session on the way out, whether the transaction succeeded or not. It is declared
  // after the session and so is destroyed before it.
  struct Ender {
    const util::dbtypes::DestinationSession& s;
    const tdcontext::C& ctx;
    ~Ender() { s.EndSession(ctx); }
  } ender{*session, ctx};
  eventCounts counts;
  // Time of the latest clean return of applyBatch, from which the commit is measured. It stays
  // unset when no attempt ended cleanly, and then no commit time is recorded.
  std::optional<base::MonotonicTime> clean_return;
  auto [value, err] =
      session->WithTransaction(ctx, [&](const tdcontext::C& txn) -> quarro::TransactionResult {
        auto [c, e] = applyBatch(txn, ctx, batch);
        // Assigned, not added, so a rerun replaces the counts of the attempt before it.
        counts = c;
        if (!e) clean_return = ctx.clock().Monotonic();
        return {std::any(c), e.ToError()};
      });
  if (clean_return) {
    metrics_.txnCommitDurHist.Record(cb::MS(ctx.clock().Monotonic() - *clean_return),
                                     groupAttrs({metricsdk::Bool("hadError", bool(err))}));
  }
  return {counts, err};
}

// One attempt at the transaction: read the snapshot, coalesce if still due, apply ops until the
// list or the budget ends, then persist the new states. Returning without an error lets the
// transaction commit, also when only part of the list was done; an error makes it abort.
std::pair<CRUDEventApplier::eventCounts, LabeledError> CRUDEventApplier::applyBatch(
    const tdcontext::C& txn, const tdcontext::C& ctx, eventsBatch& batch) {
  ++batch.batchAttempt;
  // The trace lines' texts are made only when the lines are written: every batch passes here.
  if (shared::logger::Event line = ctx.GetLogger().Trace(); line.Enabled()) {
    line.Int("batchAttempt", batch.batchAttempt)
        .Msg(
            base::Sprintf("Starting batch #%d for CRUD event application with %d %s left to apply.",
                          batch.transactionCount, batch.writeOps.size(),
                          cb::Plural(batch.writeOps.size(), "event", "events")));
  }
  // Read through txn, so the states belong to the same transaction as the writes based on them. It
  // has to come before coalescing, which takes its key strings from this snapshot.
  auto [snapshot, ferr] = lws_->FetchSnapshot(txn, batch.writeOps, ceaGroupIDAttr_);
  if (ferr) return {{}, le::Wrap(ferr, "building Last Write States snapshot")};

  if (!batch.coalesced) {
    // Names a document for coalescing by its collection's UUID followed by the key string of its
    // id, which keeps equal ids in different collections apart. An event without a UUID gets an
    // empty prefix.
    auto lookup = [&](const bson::RawValue& id, const std::optional<quarrogo::uuid::UUID>& uuid) {
      std::optional<std::string_view> key = snapshot->GetKeyString(RawIDKey(id));
      invariant::Assert(&txn, key.has_value(),
                        "the collated document ID %s does not have a corresponding key string on "
                        "the lws snapshot",
                        DocIDForErrorText(id));
      return (uuid ? uuid->String() : std::string()) + std::string(key.value_or(""));
    };
    auto [coalesced_ops, cstats] = coalesce::Coalesce(txn.GetLogger(), batch.writeOps, lookup);
    // The list is replaced for good: reruns, later transactions and the one-at-a-time fallback all
    // work on the coalesced ops. Setting the flag also keeps a rerun from adding the coalescing
    // statistics twice.
    batch.writeOps = std::move(coalesced_ops);
    batch.coalesced = true;
    if (stats_) {
      stats_->AddEventCoalescingStats(static_cast<uint64_t>(cstats.InputOps),
                                      static_cast<uint64_t>(cstats.OutputOps));
    }
    crudStatsGuard_->Update(
        [&](stats::PerGroupCRUDStats& s) { s.AddCoalescingStats(applierID_, cstats); });
    metrics_.coalesceInputOpsCounter.Add(cstats.InputOps, groupAttrs({}));
    metrics_.coalesceOutputOpsCounter.Add(cstats.OutputOps, groupAttrs({}));
    for (const auto& [rule, n] : cstats.EliminatedByRule) {
      metrics_.coalesceEliminatedCounter.Add(n, groupAttrs({metricsdk::String("rule", rule)}));
    }
    // Guards the division. Ten ops in and four out record a reduction of 60 percent.
    if (cstats.InputOps > 0) {
      metrics_.coalesceReductionPctHist.Record(
          static_cast<double>(cstats.InputOps - cstats.OutputOps) /
              static_cast<double>(cstats.InputOps) * 100.0,
          groupAttrs({}));
    }
  }

  eventCounts counts;
  LabeledError err;
  // The destination database of the op in turn, made again only when the database changes.
  std::optional<util::dbtypes::DestinationDatabase> dst_db;
  std::string dst_db_name;
  for (size_t i = 0; i < batch.writeOps.size(); ++i) {
    // Checked before each op and not during it, so an op begun in time may run past the budget.
    // With 10 s per write and 45 s, the fifth op starts at 40 s and ends at 50 s, and the sixth is
    // left for the next transaction.
    const base::Duration elapsed = ctx.clock().Monotonic() - batch.transactionStartTime;
    if (elapsed >= applyTransactionMaxDuration_) {
      ctx.GetLogger()
          .Info()
          .Any("transactionDuration", elapsed)
          .Any("applyTransactionMaxDuration", applyTransactionMaxDuration_)
          .Int("eventsApplied", static_cast<int64_t>(i))
          .Int("totalEvents", static_cast<int64_t>(batch.writeOps.size()))
          .Int("transactionCount", batch.transactionCount)
          .Msg(
              "Transaction duration is approaching the transaction lifetime limit. The CRUD "
              "event applier will commit this transaction.");
      break;
    }
    counts.processed = i;
    if (base::Error fp = txn.TriggerFailpoint("CRUDStartApplyOneEventInBatchFailpoint")) {
      err = le::NewFromError(fp);
      break;
    }
    writeop::WriteOp& op = *batch.writeOps[i];
    const types::ParsedEvent& ev = *op.GetParsedEvent();
    const std::string db = ev.Ns ? ev.Ns->DB : "";
    // An event without a namespace or UUID is looked up under an empty name or a default UUID. The
    // result is dereferenced below, so Get has to return an entry even for a document with no
    // stored state; applyOneEventFromBatch recognises that case by the zero timestamp.
    LastWriteEntryPtr stored =
        snapshot->Get(db, ev.CollUUID.value_or(quarrogo::uuid::UUID()), ev.GetCollatedDocumentID());
    if (!dst_db || dst_db_name != db) {
      dst_db.emplace(dstClient_->Database(db));
      dst_db_name = db;
    }
    auto [updated, aerr] = applyOneEventFromBatch(txn, ctx, i, op, *dst_db, *stored);
    if (aerr) {
      err = le::Wrapf(aerr, "apply batch event (ts: %s)", TimestampText(ev.ClusterTime));
      break;
    }
    // No entry means that the op was skipped. It still counts as processed, so it is not tried
    // again: five ops with one skipped give 4 applied and 5 processed.
    if (updated) {
      snapshot->SetUpdated(db, *updated);
      ++counts.applied;
    }
    counts.processed = i + 1;
  }
  // Runs after a stop for the budget too. Writing the states inside the transaction makes them
  // commit or vanish together with the document writes they describe.
  if (!err) {
    if (LabeledError perr = persistSnapshot(txn, *snapshot)) {
      err = le::Wrap(perr, "persist Last Write State updates");
    }
  }
  metrics_.txnAppliedEventCountHist.Record(static_cast<int64_t>(counts.processed),
                                           groupAttrs({metricsdk::Bool("hadError", bool(err))}));
  if (err) {
    // These branches differ only in metrics and log lines; each leads to the same return of the
    // error, and the choice of what happens next is made in ApplyEventsBatch.
    if (shared::tderror::IsSimpleDuplicateKeyError(err)) {
      metrics_.dupeKeyErrorCounter.Add(1, groupAttrs({}));
      ctx.GetLogger()
          .Info()
          .Int("batchAttempt", batch.batchAttempt)
          .Msg(base::Sprintf(
              "The destination indicated a duplicate key conflict when applying batch #%d during "
              "CRUD event application. Event application will be retried one at a time instead "
              "of in a batch.",
              batch.transactionCount));
    } else if (shouldApplyBatchEventsOneByOne(ctx, err)) {
      metrics_.oneByOneEventsCounter.Add(1, groupAttrs({}));
      // Errors with this code are counted separately and logged only at trace level, the others at
      // info.
      const bool lock_timeout = qe::ErrorHasAnyCode(err, {qe::ErrorCode{24}});
      if (lock_timeout) lockTimeoutCount_.fetch_add(1);
      (lock_timeout ? ctx.GetLogger().Trace() : ctx.GetLogger().Info())
          .HandledError(err)
          .Int("batchAttempt", batch.batchAttempt)
          .Msg(base::Sprintf(
              "Failed to apply batch #%d for CRUD event application on the destination. Event "
              "application will be retried one at a time instead of in a batch.",
              batch.transactionCount));
    } else {
      metrics_.defaultErrorCounter.Add(1, groupAttrs({}));
      ctx.GetLogger()
          .Info()
          .Err(err)
          .Int("batchAttempt", batch.batchAttempt)
          .Msg(base::Sprintf("Failed to apply batch #%d for CRUD event application on the "
                             "destination. Giving up on batch CRUD event application.",
                             batch.transactionCount));
    }
    return {counts, err};
  }
  // The budget can be gone before the first op, for instance after a slow snapshot read or an
  // earlier attempt. This must be an error: a clean return would hand ApplyEventsBatch the same
  // list again, and its loop might never end.
  if (counts.processed == 0) {
    ctx.GetLogger().Warn().Msg(
        "CRUD event application was not able to process any events in a transaction before "
        "running out of time. This may indicate that the --transactionLifetimeLimitSeconds value "
        "passed to tandry was incorrect, or that it is simply too short and should be increased "
        "on the destination cluster. This value should match the setting of the same name on "
        "the destination cluster. See docs/transaction-lifetime-limit.md in the tandry "
        "repository for more information. The applier will try applying events one at a time "
        "as a fallback.");
    return {counts, le::NewFromError(errZeroEventsProcessedInTransaction)};
  }
  if (shared::logger::Event line = ctx.GetLogger().Trace(); line.Enabled()) {
    line.Int("batchAttempt", batch.batchAttempt)
        .Msg(base::Sprintf(
            "Finished event application for batch #%d of CRUD event application, which applied "
            "%d %s.",
            batch.transactionCount, counts.applied, cb::Plural(counts.applied, "event", "events")));
  }
  return {counts, nullptr};
}

// Has three outcomes: an entry when the op was written, neither entry nor error when it was
// skipped, and an error when the transaction must fail. The stored state comes in as a copy, while
// op may be changed in place by a refetch.
std::pair<std::optional<LastWriteEntry>, LabeledError> CRUDEventApplier::applyOneEventFromBatch(
    const tdcontext::C& txn, const tdcontext::C& ctx, size_t position, writeop::WriteOp& op,
    const util::dbtypes::DestinationDatabase& db, LastWriteEntry last_write) {
  types::ParsedEvent& ev = *op.GetParsedEvent();
  invariant::Assert(&ctx, ev.OpType != "create",
                    "Received a create op in a batch of events - events[%d]", position);
  if (ev.OpType == "create") return {std::nullopt, invariant::AssertionError()};
  // Looked up again and not carried over from the sorting, so a mapping that has gone since then
  // turns the op into a skip.
  const globalstate::UUIDEntry* entry = getUUIDEntryForEvent(ctx, ev);
  if (entry == nullptr) return {std::nullopt, nullptr};
  // Sorting has put the capped collections' ops aside, so meeting one here means that the rule was
  // broken, and the op is refused.
  invariant::Assert(&ctx, entry->CappedSpec == nullptr, "should NOT be a capped collection");
  if (entry->CappedSpec != nullptr) return {std::nullopt, invariant::AssertionError()};
  // A refetch brought the document's state as of its timestamp, so events up to and including that
  // moment are already contained in it. After a refetch at (500, 7), events at (500, 6) and (500,
  // 7) are skipped and (500, 8) goes on. An entry that did not come from a refetch skips nothing
  // here.
  if (last_write.LastApplyWasRefetch && !ev.ClusterTime.After(last_write.TsOfLastApply)) {
    ctx.GetLogger()
        .Debug()
        .CollectionUUID(entry->SrcUUID)
        .Str("maybeTruncatedDocID", shared::logger::CanLogUserData()
                                        ? last_write.GetTruncatedDocIDForLogging()
                                        : std::string("<redacted>"))
        .Str("applier", String())
        .Object("writeOp", op)
        .Msg(base::Sprintf(
            "Skipping event application because the event's timestamp (%s) is older than (or "
            "equal to) the timestamp of the last refetch for this document (%s). This means that "
            "the document has already been refetched from the source with a newer / "
            "just-as-current state.",
            TimestampText(ev.ClusterTime), TimestampText(last_write.TsOfLastApply)));
    return {std::nullopt, nullptr};
  }
  // A zero timestamp stands for a document with no recorded apply, which the calls below are told
  // by a null pointer.
  const LastWriteEntry* last = last_write.TsOfLastApply.IsZero() ? nullptr : &last_write;
  // Given ctx and not txn, as the refetch reads from the source and is no part of the
  // destination's transaction.
  auto [refetched, rerr] = MaybeRefetchAndUpdateWriteOp(ctx, op, last, false);
  if (rerr) return {std::nullopt, rerr};
  std::optional<bson::Timestamp> refetch_ts;
  std::string src_name = entry->SrcCollName;
  // A refetch can find the source collection under another name than the cached one; both values
  // are kept for the steps after the write.
  if (refetched) {
    refetch_ts = refetched->RefetchTs();
    src_name = refetched->refetchedSrcCollName;
  }
  // Passes the destination UUID along with the name, which is what lets the write tell the mapped
  // collection from another, or none, under that name.
  if (LabeledError werr =
          doApplyWriteOp(txn, db, op, entry->DstCollName, refetched.has_value(), entry->DstUUID)) {
    return {std::nullopt, werr};
  }
  auto [updated, uerr] = getUpdatedLastWriteEntry(ev, last, refetch_ts);
  if (uerr) return {std::nullopt, uerr};
  // Done last, so an op that failed leaves the cached name alone. The cache is outside the
  // transaction and keeps the new name even if that aborts.
  if (src_name != entry->SrcCollName) {
    uuidMap_->UpdateCachedSrcCollName(ctx, entry->SrcUUID, src_name);
  }
  return {std::move(updated), nullptr};
}

// Writes only the entries marked as updated, and nothing at all when each op was skipped. Where
// the destination has the bulk write command one call covers all databases; otherwise each
// database gets its own call in the same transaction, so a failure at a later one also discards
// the earlier ones.
LabeledError CRUDEventApplier::persistSnapshot(const tdcontext::C& txn,
                                               const LastWriteEntriesSnapshot& snapshot) const {
  const LastWriteEntriesByDB updated = snapshot.UpdatedEntries();
  if (updated.empty()) return nullptr;
  if (dstClient_->VersionFlagIsEnabled(versionflags::PerClientVersionFlag::HasBulkWriteCmd)) {
    return lws_->PersistEntries(txn, updated, ceaGroupIDAttr_);
  }
  for (const auto& [db, entries] : updated) {
    if (LabeledError err = lws_->PersistEntriesForDB(txn, db, entries, ceaGroupIDAttr_)) {
      return le::Wrapf(err, "persist LWS updates for DB %#q", db);
    }
  }
  return nullptr;
}

}  // namespace tandry::cea
