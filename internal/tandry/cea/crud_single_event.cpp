// The CRUD applier's road for one event or one write op at a time: ApplyEvent (create events and
// single CRUD events), applyWriteOp (one write op in its own transaction under its document's
// last-write entry, refetching where the event cannot be applied as it came or applying it
// failed), the capped-collection road outside transactions, and the event preparation both roads
// share (UUID entry, collated id, capped flag, hot documents).

#include <any>
#include <chrono>

#include "base/format.h"
#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/labelederror/label.h"
#include "shared/logger/user_data.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qe = quarrogo::quarroext;
using quarrogo::resumetoken::TimestampText;
using quarrogo::uuid::UUID;
using util::dbtypes::DestinationDatabase;

namespace crud_single_event_internal {

// Codes the server answers when a document cannot be indexed as it is; a refetch may cure them.
const std::vector<qe::ErrorCode> kDocumentConstraintCodes = {
    qe::ErrorCode{16746}, qe::ErrorCode{16804}, qe::ErrorCode{16766},
    qe::ErrorCode{510},   qe::ErrorCode{16755}, qe::ErrorCode{61}};
// A retry code in all three retry loops of this file: the first run, the refetch run and the
// capped road.
constexpr qe::ErrorCode kCommandNotSupportedOnView{166};
// Left out of FirstRunCodes because attempt handles a duplicate key itself, with an immediate
// second transaction. Only the refetch run lists it as a retry code.
constexpr qe::ErrorCode kDuplicateKey{11000};
// Not a retry code here; it is only counted, once applyWriteOp has given up on the event.
constexpr qe::ErrorCode kLockTimeout{24};

// Gives the seven codes that the first run repeats on. The document constraint codes belong here
// because attempt only sets need_refetch for them and returns the error: it takes another round of
// the loop to do the refetch.
std::vector<qe::ErrorCode> FirstRunCodes() {
  std::vector<qe::ErrorCode> codes{kCommandNotSupportedOnView};
  codes.insert(codes.end(), kDocumentConstraintCodes.begin(), kDocumentConstraintCodes.end());
  return codes;
}

// Tests the codes one by one and stops at the first hit; an empty list gives false.
bool HasAnyCode(const base::Error& err, const std::vector<qe::ErrorCode>& codes) {
  for (qe::ErrorCode c : codes) {
    if (qe::ErrorHasAnyCode(err, {c})) return true;
  }
  return false;
}

// Whole milliseconds, rounded down: 1,999,999 ns gives 1 and 999,999 ns gives 0. A zero or
// negative difference gives 0, so a histogram never receives a negative value. The start must come
// from the same clock as ctx.
int64_t ElapsedMS(const tdcontext::C& ctx, base::MonotonicTime start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock().Monotonic() - start);
  return ns.count() > 0 ? ns.count() / 1'000'000 : 0;
}

// Text of an entry for error messages. A missing key is printed as <nil>, not followed, and the
// document id goes through DocIDForErrorText, so it is redacted when user data may not be logged.
std::string EntryText(const LastWriteEntry& entry) {
  std::string key = "<nil>";
  if (entry.Key) {
    key = base::Sprintf("{CollUUID:%s DocID:%s}", entry.Key->CollUUID.String(),
                        DocIDForErrorText(entry.Key->DocID));
  }
  return base::Sprintf("{Key:%s TsOfLastApply:%s LastApplyWasRefetch:%t}", key,
                       TimestampText(entry.TsOfLastApply), entry.LastApplyWasRefetch);
}

std::string MaybeRedacted(const std::string& text) {
  return shared::logger::CanLogUserData() ? text : "<redacted>";
}

// Ends the session on each way out of applyWriteOp, early error returns included. It holds
// references only, so it must be declared after the session it ends: locals are destroyed in
// reverse order, and the session is then still alive when the destructor runs.
struct SessionEnder {
  const util::dbtypes::DestinationSession& session;
  const tdcontext::C& ctx;
  ~SessionEnder() { session.EndSession(ctx); }
};

}  // namespace crud_single_event_internal

namespace cse = crud_single_event_internal;

// Prepares one event and passes it to applyWriteOp. The order of the steps matters: create events
// leave before the UUID lookup, because their collection need not be in the map yet; the collated
// id must be set before applyWriteOp looks up the last-write entry by it; and the capped flag must
// be set before the hot document check reads it. A null return also covers events that were
// skipped on purpose.
LabeledError CRUDEventApplier::ApplyEvent(const tdcontext::C& ctx, const ApplyEventPtr& apply) {
  if (base::Error fp = ctx.TriggerFailpoint("CRUDStartApplyEventFailpoint", true)) {
    return le::NewFromError(fp);
  }
  if (apply == nullptr) return le::Newf("%s was given no event", String());
  auto [parsed, perr] = types::ParsedEventFromApplyEvent(*apply, types::CRUDApplierEvents);
  if (perr) return le::Wrapf(perr, "%s failed to create parsed event from apply event", String());
  // Shared, because the write op keeps a pointer to this same event and a refetch changes the
  // event through it.
  auto ev = std::make_shared<types::ParsedEvent>(std::move(parsed));
  if (ev->OpType == "create") {
    return onCreateEvent(ctx, dstClient_->Database(ev->Ns ? ev->Ns->DB : ""), *ev);
  }
  const globalstate::UUIDEntry* entry = getUUIDEntryForEvent(ctx, *ev);
  // A collection that is unknown or dropped on either side is no error: the reason has been logged
  // and the event counts as handled.
  if (entry == nullptr) return nullptr;
  if (LabeledError err = maybeSetCollatedIDInEvent(ctx, *ev, *entry)) return err;
  if (LabeledError err = setForCappedCollInEvent(ctx, *ev, *entry)) return err;
  // Events of capped collections are not looked up as hot documents; they go on to applyWriteOp.
  if (!ev->ForCappedColl.value_or(false) && isHotDocEvent(ctx, *ev, entry->SrcUUID)) {
    return nullptr;
  }
  std::shared_ptr<writeop::WriteOp> op = writeop::ParsedEventToWriteOp(ev);
  return applyWriteOp(ctx, *op);
}

// Applies the op in a transaction that also reads and stores the document's last-write entry, so
// the write and its time are committed together or not at all. The first run retries in attempt;
// if the write itself still fails with a server error and the last try used no refetch, a second
// run refetches the document from the source. Counters and cached collection names change only
// after success. The op must carry a parsed event that is not a create, with its collated id
// already set if the collection has a collation.
LabeledError CRUDEventApplier::applyWriteOp(const tdcontext::C& ctx, writeop::WriteOp& op) {
  const std::shared_ptr<types::ParsedEvent> evp = op.GetParsedEvent();
  invariant::Assert(&ctx, evp != nullptr, "the parsed event cannot be nil: %s", String());
  // Keeps a null event from being dereferenced below when Assert returns.
  if (evp == nullptr) return invariant::AssertionError();
  types::ParsedEvent& ev = *evp;
  const DestinationDatabase db = dstClient_->Database(ev.Ns ? ev.Ns->DB : "");
  if (ev.OpType == "create") {
    // The event's text only on this path: building it for every write op costs each one dearly.
    invariant::Assert(&ctx, false, "create event should not get here (event: %s)", ev.String());
    return invariant::AssertionError();
  }
  const globalstate::UUIDEntry* entry = getUUIDEntryForEvent(ctx, ev);
  if (entry == nullptr) return nullptr;
  // Leaves before a session is opened, since the capped road runs without a transaction and keeps
  // no last-write entry.
  if (entry->CappedSpec != nullptr) return applyWriteOpForCappedCollection(ctx, db, op, *entry);

  auto [session, serr] = dstClient_->StartSession("ApplyEvent");
  if (serr) return serr;
  const cse::SessionEnder ender{*session, ctx};

  // was_applied and did_refetch describe the latest run of the callback only, while need_refetch
  // carries over from one attempt to the next.
  bool was_applied = false;
  bool need_refetch = false;  // needRefetchBecausePrevTxnFailed: never cleared in this call
  bool did_refetch = false;
  // Has three states. Unset: the callback did not return in the latest run, or no run began. True:
  // the write failed with a server error. False: the callback ended in another way, so an error
  // then came from elsewhere, such as reading the entry or the commit.
  std::optional<bool> is_crud_cmd_err;
  // Both names start as the cached ones. A refetch may change the first and a retry loop the
  // second; the comparison at the end shows whether the map needs an update.
  std::string cached_src = entry->SrcCollName;
  std::string cached_dst = entry->DstCollName;
  const UUID src_uuid = ev.CollUUID.value_or(entry->SrcUUID);
  const UUID dst_uuid = entry->DstUUID;

  // The apply callback: runs in the transaction (txn carries its session); returns whether the
  // write itself failed with a server error.
  auto apply = [&](const tdcontext::C& txn,
                   const std::string& coll) -> std::pair<bool, LabeledError> {
    // Cleared on each run, because the results of a rolled back attempt must not count for the
    // next one.
    was_applied = false;
    did_refetch = false;
    // Read through txn, so the entry belongs to the same transaction as the write that depends on
    // it.
    auto [stored, gerr] = lws_->GetLastWriteEntry(txn, db.Name(), src_uuid,
                                                  ev.GetCollatedDocumentID(), ceaGroupIDAttr_);
    if (gerr) return {false, gerr};
    const LastWriteEntry* last = stored ? &*stored : nullptr;
    // Skips only when the last apply was a refetch. With a refetch stored at {200,5}, events at
    // {100,1} and {200,5} are skipped, as the document read then already contains them, while
    // {200,6} goes on. An event no later than an entry that did not come from a refetch is not
    // skipped; it reaches the refetch decision and counts there as outOfOrder.
    if (last != nullptr && last->LastApplyWasRefetch &&
        !ev.ClusterTime.After(last->TsOfLastApply)) {
      ctx.GetLogger()
          .Debug()
          .CollectionUUID(last->Key ? last->Key->CollUUID : src_uuid)
          .Str("maybeTruncatedDocID", cse::MaybeRedacted(last->GetTruncatedDocIDForLogging()))
          .Str("applier", String())
          .Object("event", ev)
          .Msg(base::Sprintf(
              "Skipping event application because the event's timestamp (%s) is older than (or "
              "equal to) the timestamp of the last refetch for this document (%s). This means "
              "that the document has already been refetched from the source with a newer / "
              "just-as-current state.",
              TimestampText(ev.ClusterTime), TimestampText(last->TsOfLastApply)));
      // A success with was_applied still false: the transaction commits, the entry stays as it was
      // and the event is not counted as applied.
      return {false, nullptr};
    }
    // Gets ctx and not txn, because this reads from the source while txn carries the session of
    // the destination.
    auto [refetched, rerr] = MaybeRefetchAndUpdateWriteOp(ctx, op, last, need_refetch);
    if (rerr) return {false, rerr};
    std::optional<bson::Timestamp> refetch_ts;
    if (refetched) {
      did_refetch = true;
      // May be empty, when the collection was dropped on the source. The map then gets the empty
      // name, and getUUIDEntryForEvent skips later events of the collection.
      cached_src = refetched->refetchedSrcCollName;
      refetch_ts = refetched->RefetchTs();
    }
    // Counts each try that gets as far as the write, so an event that is retried adds more than
    // one, unlike totalEventsAppliedCounter below.
    metrics_.singleApplyEventCount.Add(1, groupAttrs({}));
    const base::MonotonicTime start = txn.clock().Monotonic();
    if (LabeledError werr = doApplyWriteOp(txn, db, op, coll, did_refetch, dst_uuid)) {
      // Only a server error from the write sets the flag that permits the refetch run. A client or
      // network error leaves it false, as a fresh document would not cure that.
      return {base::As<quarro::ServerError>(werr) != nullptr, werr};
    }
    was_applied = true;
    metrics_.singleApplyWriteDurHist.Record(cse::ElapsedMS(txn, start), groupAttrs({}));
    // Stored in the same transaction as the write. If this fails, the returned error undoes the
    // write too; otherwise the document would have changed with no record of its time, and an
    // older event could overwrite it later.
    if (LabeledError perr = updateAndPersistLastWriteEntry(txn, ev, last, refetch_ts)) {
      return {false, perr};
    }
    return {false, nullptr};
  };

  auto run_txn = [&](const tdcontext::C& c, const std::string& coll) -> LabeledError {
    // Cleared first, so that a run that fails before its callback returns does not keep the answer
    // of the run before.
    is_crud_cmd_err.reset();
    // The session serves every attempt: a commit that timed out leaves its transaction open on
    // it, and the next attempt could not start one ("transaction already in progress").
    if (session->TransactionRunning()) (void)session->AbortTransaction(c);
    auto [value, terr] =
        session->WithTransaction(c, [&](const tdcontext::C& txn) -> quarro::TransactionResult {
          auto [cmd_err, err] = apply(txn, coll);
          // Kept outside the transaction's result so that it can still be read when
          // WithTransaction returns an error.
          is_crud_cmd_err = cmd_err;
          return {std::any(cmd_err), err.ToError()};
        });
    return terr;
  };

  // One round of the first run. A duplicate key is answered at once with a second transaction that
  // refetches. A document constraint error only sets need_refetch and is returned, so that the
  // retry loop calls this again and the next transaction refetches.
  auto attempt = [&](const tdcontext::C& c, retry::State&,
                     const std::string& coll) -> LabeledError {
    if (base::Error fp = c.TriggerFailpoint("CRUDSingleEventApplicationError", true)) {
      return le::NewFromError(fp);
    }
    LabeledError err = run_txn(c, coll);
    if (err && quarro::IsDuplicateKeyError(err)) {
      need_refetch = true;
      err = run_txn(c, coll);
    }
    // Comes after the duplicate key branch so that it also sees an error from the second
    // transaction.
    if (err && cse::HasAnyCode(err, cse::kDocumentConstraintCodes)) {
      c.GetLogger()
          .Info()
          .HandledError(err)
          .Database(db.Name())
          .Collection(cached_dst)
          .CollectionUUID(dst_uuid)
          .Msg(base::Sprintf("Received a document constraint response from the server while "
                             "applying a %#q event. Will retry event application by refetching "
                             "the document from the source.",
                             ev.OpType));
      need_refetch = true;
    }
    if (err) {
      // Replaces only an error that already exists; a successful attempt does not reach this
      // failpoint.
      if (base::Error fp = c.TriggerFailpoint("CRUDSingleEventApplicationError")) {
        err = le::NewFromError(fp);
      }
    }
    return err;
  };

  auto [name, err] = retry::New(retrySettings_)
                         .WithoutOperationLogging()
                         .WithClientTypeLogField(quarrogo::clienttype::Destination)
                         .WithDatabaseLogField(db.Name())
                         .WithErrorCodes(cse::FirstRunCodes())
                         .RunForUUIDAndTransientErrors(
                             ctx, base::Sprintf("Applying %s event to collection.", ev.OpType),
                             cached_dst, attempt);
  // The loop may have ended with another collection name than the one it was given, so the name is
  // taken over, but only from a run that worked.
  if (!err) cached_dst = name;

  if (err) {
    // The last resort for a write the server refused. With did_refetch set, the refused write
    // already used a document read from the source, so the error stands.
    if (is_crud_cmd_err.value_or(false) && !did_refetch) {
      need_refetch = true;
      auto [rname, rerr] =
          retry::New(retrySettings_)
              .WithClientTypeLogField(quarrogo::clienttype::Destination)
              .WithDatabaseLogField(db.Name())
              .WithCollectionUUIDLogField(dst_uuid)
              .WithErrorCodes({cse::kDuplicateKey, cse::kCommandNotSupportedOnView})
              .RunForUUIDAndTransientErrors(
                  ctx,
                  base::Sprintf("Retrying %#q event by refetching document from the source.",
                                ev.OpType),
                  cached_dst, [&](const tdcontext::C& c, retry::State&, const std::string& coll) {
                    return run_txn(c, coll);
                  });
      err = rerr;
      if (!err) cached_dst = rname;
    } else if (!did_refetch) {
      // Nothing more is tried from here; the line tells why. False means the error did not come
      // from the write, unset that the callback gave no result at all.
      shared::logger::Event line = ctx.GetLogger().Debug();
      if (is_crud_cmd_err) {
        line.Bool("result", *is_crud_cmd_err).Msg("Did not get a failure from the CRUD command.");
      } else {
        line.Str("result", "<nil>").Msg("Failed to cast result as a bool.");
      }
    }
  }
  if (err) {
    // The raw bytes can hold document contents, so they are logged only where user data may be.
    if (const auto* ib = base::As<quarro::bsoncore::InsufficientBytesError>(err);
        ib != nullptr && shared::logger::CanLogUserData()) {
      ctx.GetLogger()
          .Debug()
          .Stack()
          .Err(err)
          .Bytes("sourceBytes", ib->Source())
          .Bytes("remainingBytes", ib->Remaining())
          .Msg("Got InsufficientBytesError.");
    }
    // Counts events that finally failed on a lock timeout, not the timeouts that a retry got over.
    if (qe::ErrorHasAnyCode(err, {cse::kLockTimeout})) lockTimeoutCount_.fetch_add(1);
    return le::Wrapf(err, "%s failed to apply event, exiting, event: %s", String(), ev.String());
  }

  // An event skipped because of a newer refetch also gets here without an error, but must not be
  // counted.
  if (was_applied) {
    if (stats_) stats_->IncrementTotalCRUDEventsApplied();
    metrics_.totalEventsAppliedCounter.Add(1, groupAttrs({}));
  }
  // Done after the commit, so a failed event leaves the cached names alone, and only on a change,
  // so most calls need not write to the map.
  if (cached_src != entry->SrcCollName)
    uuidMap_->UpdateCachedSrcCollName(ctx, src_uuid, cached_src);
  if (cached_dst != entry->DstCollName)
    uuidMap_->UpdateCachedDstCollName(ctx, src_uuid, cached_dst);
  return nullptr;
}

// Applies an op to a capped collection outside transactions. No last-write entry is read or
// stored, so events are not checked for order here: the decision gets neither an entry nor a
// failed attempt, which leaves a missing document or description as the reason to refetch.
LabeledError CRUDEventApplier::applyWriteOpForCappedCollection(
    const tdcontext::C& ctx, const DestinationDatabase& db, writeop::WriteOp& op,
    const globalstate::UUIDEntry& entry) {
  // Done once, ahead of the retry loop, so that each attempt writes the same op.
  auto [refetched, rerr] = MaybeRefetchAndUpdateWriteOp(ctx, op, nullptr, false);
  if (rerr) return le::Wrap(rerr, "considering refetch");
  const types::ParsedEvent& ev = *op.GetParsedEvent();
  auto [name, err] = retry::New(retrySettings_)
                         .WithoutOperationLogging()
                         .WithClientTypeLogField(quarrogo::clienttype::Destination)
                         .WithDatabaseLogField(db.Name())
                         .WithMoreErrorCodes({cse::kCommandNotSupportedOnView})
                         .RunForUUIDAndTransientErrors(
                             ctx, base::Sprintf("Applying %s op to capped collection.", ev.OpType),
                             ev.Ns ? ev.Ns->Coll : "",
                             [&](const tdcontext::C&, retry::State&, const std::string& coll) {
                               return doApplyWriteOp(ctx, db, op, coll, false, entry.DstUUID);
                             });
  if (err) return err;
  if (stats_) stats_->IncrementTotalCRUDEventsApplied();
  metrics_.totalEventsAppliedCounter.Add(1, groupAttrs({}));
  if (name != entry.DstCollName) {
    uuidMap_->UpdateCachedDstCollName(ctx, ev.CollUUID.value_or(entry.SrcUUID), name);
  }
  return nullptr;
}

// Chooses the time the entry records. For an event at {100,1} that was refetched at {200,5}, the
// entry gets {200,5} and is marked as a refetch, which lets applyWriteOp skip the events in
// between. Without a refetch it gets {100,1} and no mark.
std::pair<LastWriteEntry, LabeledError> CRUDEventApplier::getUpdatedLastWriteEntry(
    const types::ParsedEvent& event, const LastWriteEntry* entry,
    const std::optional<bson::Timestamp>& refetch_ts) const {
  if (refetch_ts) return newLastWriteEntryFromRefetch(event, entry, *refetch_ts);
  return newLastWriteEntryFromEvent(event, entry);
}

// Needs the context of the transaction that made the write, or the entry would not be committed
// with it. An entry that would go back in time is refused before anything is stored.
LabeledError CRUDEventApplier::updateAndPersistLastWriteEntry(
    const tdcontext::C& ctx, const types::ParsedEvent& event, const LastWriteEntry* entry,
    const std::optional<bson::Timestamp>& refetch_ts) const {
  auto [updated, err] = getUpdatedLastWriteEntry(event, entry, refetch_ts);
  if (err) return err;
  return lws_->SetLastWriteEntry(ctx, event.Ns ? event.Ns->DB : "", std::move(updated),
                                 ceaGroupIDAttr_);
}

// Keeps the recorded time of a document from moving backwards. With an entry at {100,6}, an event
// at {100,5} is an error, while one at {100,6} passes. Without an entry there is nothing to
// compare and the event's time is taken.
std::pair<LastWriteEntry, LabeledError> CRUDEventApplier::newLastWriteEntryFromEvent(
    const types::ParsedEvent& event, const LastWriteEntry* entry) const {
  if (entry != nullptr && entry->TsOfLastApply.After(event.ClusterTime)) {
    return {LastWriteEntry{},
            le::Newf("%s cannot update the lastWriteEntry's (%s) last applied timestamp (%s) to "
                     "an older event timestamp (%s)",
                     String(), cse::EntryText(*entry), TimestampText(entry->TsOfLastApply),
                     TimestampText(event.ClusterTime))};
  }
  auto key = std::make_shared<LastWriteKey>();
  // The key must match the one applyWriteOp looks up: source UUID and collated id. The fallback is
  // not reached from there, because an event without a UUID gets no map entry and is skipped
  // first.
  key->CollUUID = event.CollUUID.value_or(UUID());
  key->DocID = event.GetCollatedDocumentID();
  LastWriteEntry out;
  out.Key = std::move(key);
  out.TsOfLastApply = event.ClusterTime;
  out.LastApplyWasRefetch = false;
  return {std::move(out), nullptr};
}

// Returns null when the event is to be skipped, after logging why; callers treat that as success.
// The entry belongs to the map and must not be freed. An empty collection name in it marks a
// collection dropped on that side, so a non-null result has both names set.
const globalstate::UUIDEntry* CRUDEventApplier::getUUIDEntryForEvent(
    const tdcontext::C& ctx, const types::ParsedEvent& event) const {
  // An event without a UUID ends up with the same reason as one whose UUID is not in the map.
  const globalstate::UUIDEntry* entry =
      event.CollUUID ? uuidMap_->GetCachedEntry(*event.CollUUID) : nullptr;
  const char* reason = nullptr;
  if (entry == nullptr) {
    reason =
        "the source collection's UUID is missing from the cached UUID map. This may indicate "
        "that the collection was dropped during initialization.";
  } else if (entry->SrcCollName.empty()) {
    reason = "the collection was dropped on the source.";
  } else if (entry->DstCollName.empty()) {
    reason = "the collection was dropped on the destination.";
  }
  if (reason == nullptr) return entry;
  shared::logger::Event line = ctx.GetLogger().Debug();
  line.Str("collection", event.Ns ? event.Ns->String() : "<nil>");
  if (event.CollUUID) line.CollectionUUID(*event.CollUUID);
  line.Str("applier", String()).Str("reason", reason).Msg("Skipping CRUD event application.");
  return nullptr;
}

// Ids that are equal under the collection's collation must share one last-write entry. Where the
// collation ignores case, "A" and "a" are the same _id, and separate entries would let an older
// event for one overwrite a newer state of the other. Without a collation nothing is set.
LabeledError CRUDEventApplier::maybeSetCollatedIDInEvent(
    const tdcontext::C& ctx, types::ParsedEvent& event, const globalstate::UUIDEntry& entry) const {
  std::optional<bson::D> collation = entry.GetCollation();
  if (!collation) return nullptr;
  auto [id, err] =
      GenerateCollatedID(ctx, event.Ns ? event.Ns->DB : "", event.CollUUID.value_or(entry.SrcUUID),
                         collation, event.GetDocumentID());
  if (err) {
    return le::Wrapf(err, "setting collated ID in event (timestamp: %s)",
                     TimestampText(event.ClusterTime));
  }
  event.SetCollatedDocumentID(std::move(id));
  return nullptr;
}

LabeledError CRUDEventApplier::setForCappedCollInEvent(const tdcontext::C&,
                                                       types::ParsedEvent& event,
                                                       const globalstate::UUIDEntry& entry) const {
  const bool capped = entry.CappedSpec != nullptr;
  // Set in both cases, before the key is checked, so ApplyEvent finds a definite value after this
  // call.
  event.ForCappedColl = capped;
  if (!capped) return nullptr;
  auto [multi, err] = event.HasMultiFieldDocKey();
  if (err) return le::Wrap(err, "set capped flag in event");
  if (multi) {
    // The key comes from the server: a wrong one is an error of this event, not of the program.
    LabeledError bad = le::Newf(
        "the doc key for a capped collection, %#q, must be ID-only, not %s",
        entry.DbName + "." + entry.DstCollName,
        shared::logger::CanLogUserData() ? event.DocKey.String() : std::string("<redacted>"));
    // The event's key would be just as wrong on the next try, so the error is marked as one that
    // retrying does not cure.
    bad.WithLabels(le::kNonTransientError);
    return bad;
  }
  return nullptr;
}

// Sends one spec to the translator and expects one key string back. Both a translator error and an
// empty answer end in the same wrapped error with database and UUID, so keys[0] is reached only
// when it exists.
std::pair<bson::RawValue, LabeledError> CRUDEventApplier::GenerateCollatedID(
    const tdcontext::C& ctx, const std::string& db, const UUID& src_uuid,
    const std::optional<bson::D>& collation, const bson::RawValue& doc_id) const {
  auto [keys, err] = ct_.Translate(
      ctx,
      {collation::IndexKeyStringSpec{.Input = bson::Value::Of(doc_id), .Collation = collation}});
  if (!err && keys.empty()) err = le::Newf("need 1 translated key strings but got 0");
  if (err) {
    LabeledError wrapped =
        le::Wrapf(err, "failed to generate collated id for document with docID: %s",
                  DocIDForErrorText(doc_id));
    wrapped.WithDatabase(db);
    wrapped.WithCollectionUUID(src_uuid);
    return {bson::RawValue(), wrapped};
  }
  return {keys[0], nullptr};
}

// Looks up the plain document id, not the collated one. On true, ApplyEvent ends with success and
// does not apply the event, so the skip is counted here in both the statistics and the metrics.
// Without hot document states no event is hot.
bool CRUDEventApplier::isHotDocEvent(const tdcontext::C&, const types::ParsedEvent& event,
                                     const UUID& src_uuid) const {
  if (hotDocStates_ == nullptr) return false;
  if (!hotDocStates_->LookupDocIDInCache(src_uuid, event.GetDocumentID())) return false;
  stats::AddHotDocEvent();
  metrics_.totalHotDocEvensSkippedCounter.Add(1, groupAttrs({}));
  return true;
}

// Creates the destination collection for a create event. The type is validated first, so an
// unsupported one is reported before anything is created, even for an event without a UUID. The
// metadata collection comes next, so that it is there when applyWriteOp reads and stores entries
// for the new collection's documents.
LabeledError CRUDEventApplier::onCreateEvent(const tdcontext::C& ctx, const DestinationDatabase& db,
                                             const types::ParsedEvent& event) {
  if (event.NsType) {
    if (LabeledError err = util::collectionutils::ValidateCollectionType(
            event.Ns ? event.Ns->DB : "", event.Ns ? event.Ns->Coll : "", *event.NsType)) {
      return le::Wrapf(err, "validate support of collection type %#q", *event.NsType);
    }
  }
  // Without a UUID the collection could not be tracked in the UUID map, so the event ends here as
  // a success.
  if (!event.CollUUID) return nullptr;
  if (LabeledError err = initMetadataCollections(ctx, event)) {
    return le::Wrapf(err,
                     "%s failed to initialize the last write states and collation translation "
                     "metadata collections, event: %s",
                     String(), event.String());
  }
  auto [dst_uuid, err] = ceh_.ApplyCreateCollectionEvent(ctx, *this, db, event);
  if (err) {
    return le::Wrapf(err, "%s failed to create collection on the destination; event: %s", String(),
                     event.String());
  }
  return nullptr;
}

// Prepares the last write states collection for the event's database. Whether it has to be sharded
// depends on the destination, which is why the cluster type is asked for first; an error there
// stops the step before anything is created.
LabeledError CRUDEventApplier::initMetadataCollections(const tdcontext::C& ctx,
                                                       const types::ParsedEvent& event) const {
  auto [sharded, err] = util::topologyutil::IsShardedCluster(ctx, retrySettings_, dstClient_);
  if (err) return le::Wrap(err, "failed to check destination cluster type");
  if (LabeledError cerr = lws_->CreateAndShardLastWriteStatesCollection(
          ctx, sharded, event.Ns ? event.Ns->DB : "")) {
    return le::Wrap(cerr, "failed to create and shard the last write states collection");
  }
  return nullptr;
}

}  // namespace tandry::cea
