// The refetch of the CRUD applier: an event that cannot be trusted alone (an earlier attempt
// failed, its large fields were left out, or it is not newer than its document's last applied
// write) is not applied as it came. The document's current state is read from the source at a
// time no earlier than the event and the last applied write, and the write op becomes a replace
// with that document, or a delete when the source has none.
//
// The source read, fields in this order:
//   {find: <coll>, filter: <documentKey or {_id}>,
//    readConcern: {level: "majority", afterClusterTime: <ts>}, limit: 1
//    [, collation: {locale: "simple"} with the document key]}

#include <chrono>

#include "base/format.h"
#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/logger/user_data.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::resumetoken::TimestampText;

namespace crud_refetch_internal {

// The event's document id for a log line: shortened, and only when user data may be logged.
std::string MaybeTruncatedDocID(const types::ParsedEvent& ev) {
  if (!shared::logger::CanLogUserData()) return "<redacted>";
  return ev.GetTruncatedDocIDForLogging();
}

// Keeps the whole id, unlike MaybeTruncatedDocID, because it goes into the error of a failed
// refetch, where the exact document matters. The same redaction applies.
std::string IDText(const bson::RawValue& id) {
  if (!shared::logger::CanLogUserData()) return "<redacted>";
  return id.String();
}

// An entry with its field names, as error texts show it.
std::string EntryText(const LastWriteEntry& entry) {
  // A default-constructed entry has no key, and this text may be built for one, so the pointer is
  // tested before use.
  std::string key = "<nil>";
  if (entry.Key) {
    key = base::Sprintf("{CollUUID:%s DocID:%s}", entry.Key->CollUUID.String(),
                        DocIDForErrorText(entry.Key->DocID));
  }
  return base::Sprintf("{Key:%s TsOfLastApply:%s LastApplyWasRefetch:%t}", key,
                       TimestampText(entry.TsOfLastApply), entry.LastApplyWasRefetch);
}

// Rounds down to whole milliseconds: 1,999,999 ns gives 1. A zero or negative difference gives 0,
// so the histogram never gets a negative value.
int64_t ElapsedMS(const tdcontext::C& ctx, base::MonotonicTime start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock().Monotonic() - start);
  return ns.count() > 0 ? ns.count() / 1'000'000 : 0;
}

}  // namespace crud_refetch_internal

namespace crf = crud_refetch_internal;

// The checks run in a fixed order and the first match wins, so an event that meets several
// conditions is counted under one reason. A null entry means that no last write is known for the
// document, which rules out only the timestamp check.
std::pair<bool, std::string> CRUDEventApplier::shouldRefetch(const tdcontext::C& ctx,
                                                             const writeop::WriteOp& op,
                                                             const LastWriteEntry* entry,
                                                             bool prev_txn_failed) {
  const std::shared_ptr<types::ParsedEvent>& ev = op.GetParsedEvent();
  invariant::Assert(&ctx, ev != nullptr, "the parsed event cannot be nil: %s", name_);
  // Assert can return when a test has installed its own fatal function, so the null event must
  // still be kept from the dereferences below.
  if (ev == nullptr) return {false, kRefetchReasonUnknown};
  // Builds the fields the three messages share. It is called only once a refetch has been decided,
  // so an event applied as it came doesn't pay for it.
  auto line = [&]() {
    shared::logger::Event e = ctx.GetLogger().Trace();
    e.Str("applier", String());
    if (ev->CollUUID) e.CollectionUUID(*ev->CollUUID);
    e.Str("maybeTruncatedDocID", crf::MaybeTruncatedDocID(*ev)).Object("event", *ev);
    return e;
  };
  auto decide = [&](const char* reason) -> std::pair<bool, std::string> {
    // The first use of a reason creates its counter at zero. Counting happens at the decision,
    // before the source is read, so a refetch that later fails is included.
    ++currentBatchRefetchStats_[reason];
    return {true, reason};
  };
  if (prev_txn_failed) {
    line().Msg(
        "Refetching document from the source because the applier previously failed to apply this "
        "event.");
    return decide(kRefetchReasonPrevTxnFailed);
  }
  if (ev->HasCriticalDocFieldMissing()) {
    line().Msg(
        "Refetching document from the source because the event has large fields missing. This "
        "means the event was received from a `compressed change stream`, which intentionally "
        "hides some critical fields with large sizes.");
    return decide(kRefetchReasonMissingCriticalField);
  }
  // After() is strict, so an equal time also refetches, as two writes with the same timestamp
  // can't be ordered by it. With a last apply at (100, 1), an event at (100, 1) refetches and one
  // at (100, 2) does not.
  if (entry != nullptr && !ev->ClusterTime.After(entry->TsOfLastApply)) {
    line()
        .Timestamp("eventTs", ev->ClusterTime)
        .Timestamp("tsOfLastApply", entry->TsOfLastApply)
        .Msg(base::Sprintf(
            "Refetching document from the source because the event's timestamp (%s) is older "
            "than (or equal to) the timestamp of the last event applied for the document (%s).",
            TimestampText(ev->ClusterTime), TimestampText(entry->TsOfLastApply)));
    return decide(kRefetchReasonOutOfOrder);
  }
  return {false, kRefetchReasonUnknown};
}

// Ties the steps together: decide, read the source, then rewrite the op and its event in place. No
// value and no error means the op is unchanged and can be applied as it came. A value gives the
// time of the read and the collection name it used.
std::pair<std::optional<refetchTsAndSrcCollName>, LabeledError>
CRUDEventApplier::MaybeRefetchAndUpdateWriteOp(const tdcontext::C& ctx, writeop::WriteOp& op,
                                               const LastWriteEntry* entry, bool prev_txn_failed) {
  auto [refetch, reason] = shouldRefetch(ctx, op, entry, prev_txn_failed);
  if (!refetch) return {std::nullopt, nullptr};
  types::ParsedEvent& ev = *op.GetParsedEvent();
  bson::Timestamp refetch_ts = ev.ClusterTime;
  // Takes the later of the two times. With an event at (100, 1) and a last apply at (105, 2), the
  // read is made at (105, 2); reading at (100, 1) could return an older state and roll the
  // destination document back.
  if (entry != nullptr && entry->TsOfLastApply.After(refetch_ts)) refetch_ts = entry->TsOfLastApply;

  // Taken before the event is handed on by mutable reference, so the metric is labelled with the
  // operation that arrived and not with the replace or delete it becomes.
  const std::string op_before = ev.OpType;
  const base::MonotonicTime start = ctx.clock().Monotonic();
  auto [doc, coll_name, err] = RefetchDocument(ctx, ev, refetch_ts);
  // Has to return before the op is revised: a failed read also has no document, and the next step
  // would turn that into a delete. The duration is therefore recorded for successful refetches
  // only, with retries and the fallback read included.
  if (err) return {std::nullopt, err};
  metrics_.refetchDurHist.Record(
      crf::ElapsedMS(ctx, start),
      groupAttrs({metricsdk::String("op", op_before), metricsdk::String("reason", reason)}));

  reviseOpAfterRefetch(ctx, op, doc, coll_name);
  {
    shared::logger::Event line = ctx.GetLogger().Trace();
    // Skips building the fields when trace logging is off.
    if (line.Enabled()) {
      line.Str("applier", String()).Database(ev.Ns ? ev.Ns->DB : "").Collection(coll_name);
      if (ev.CollUUID) line.CollectionUUID(*ev.CollUUID);
      line.Str("maybeTruncatedDocID", crf::MaybeTruncatedDocID(ev))
          .Object("event", ev)
          .Msg("Revised the event with the newly refetched document.");
    }
  }
  return {refetchTsAndSrcCollName{.refetchTs = refetch_ts, .refetchedSrcCollName = coll_name},
          nullptr};
}

// Makes up to two reads. A key with several fields is tried in full first; if that fails or finds
// nothing, the document is looked up by _id alone. A key with a single field goes straight to the
// second read, as the first would gain nothing.
std::tuple<std::optional<bson::Raw>, std::string, LabeledError> CRUDEventApplier::RefetchDocument(
    const tdcontext::C& ctx, types::ParsedEvent& event, bson::Timestamp refetch_ts) const {
  auto [multi, kerr] = event.HasMultiFieldDocKey();
  if (kerr) return {std::nullopt, "", le::Wrap(kerr, "failed to parse document key for refetch")};
  if (multi) {
    auto [doc, name, err] = refetchDocument(ctx, event, refetch_ts, true);
    // Only a found document ends the search here. An empty result does not prove a delete: a shard
    // key value may have changed since the event, so the full key no longer matches although the
    // _id still exists.
    if (!err && doc) return {std::move(doc), std::move(name), nullptr};
    shared::logger::Event line = ctx.GetLogger().Debug();
    if (err) line.HandledError(err);
    line.Str("applier", String())
        .Object("event", event)
        .Msg(std::string(err ? "Optimized refetch attempt failed."
                             : "Optimized refetch returned no documents.") +
             " Tandry will retry using just the document ID.");
  }
  // Read before the call below replaces DocKey, and kept for the error text.
  const bson::RawValue id = event.GetDocumentID();
  auto [doc, name, err] = refetchDocument(ctx, event, refetch_ts, false);
  // An empty result is final at this point and reaches the caller as success without a document,
  // which becomes a delete.
  if (!err) return {std::move(doc), std::move(name), nullptr};
  LabeledError wrapped =
      le::Wrapf(err, "failed to refetch document from the source using _id (%s)", crf::IDText(id));
  if (event.Ns) {
    wrapped.WithDatabase(event.Ns->DB);
    wrapped.WithCollection(event.Ns->Coll);
  }
  return {std::nullopt, "", wrapped};
}

std::tuple<std::optional<bson::Raw>, std::string, LabeledError> CRUDEventApplier::refetchDocument(
    const tdcontext::C& ctx, types::ParsedEvent& event, bson::Timestamp refetch_ts,
    bool use_doc_key) const {
  bson::Raw filter = event.DocKey;
  // A key such as {region: 5, _id: 1} is cut down to {_id: 1} for both the read and the event. The
  // event keeps the shorter key even if the read then fails.
  if (!use_doc_key) {
    filter = event.GetDocumentIDFilter();
    // The write that follows addresses the document by _id alone.
    event.DocKey = filter;
  }
  const std::string db = event.Ns ? event.Ns->DB : "";
  const std::string expected = event.Ns ? event.Ns->Coll : "";
  // The retry helper passes the callback the collection name to use, which may differ from the
  // expected one. That name must go into the find, and it is also the one returned to the caller.
  return retry::New<std::optional<bson::Raw>>(retrySettings_)
      .WithoutOperationLogging()
      .WithClientTypeLogField(quarrogo::clienttype::Source)
      .WithDatabaseLogField(db)
      .RunForUUIDAndTransientErrorsWithValue(
          ctx, "Refetching document from the source.", expected,
          [&](const tdcontext::C& c, retry::State&, const std::string& coll) {
            return doRefetchFind(c, event, refetch_ts, coll, use_doc_key, filter);
          });
}

std::pair<std::optional<bson::Raw>, LabeledError> CRUDEventApplier::doRefetchFind(
    const tdcontext::C& ctx, const types::ParsedEvent& event, bson::Timestamp refetch_ts,
    const std::string& coll_name, bool use_doc_key, const bson::Raw& filter) const {
  // The command name has to be the first field. afterClusterTime makes the server wait until its
  // majority-committed view includes refetch_ts, so a lagging member cannot answer with an earlier
  // state.
  bson::D cmd{{"find", coll_name},
              {"filter", bson::Value::Of(filter)},
              {"readConcern", bson::D{{"level", "majority"}, {"afterClusterTime", refetch_ts}}},
              {"limit", int32_t{1}}};
  // Shard key values are compared with the simple collation, so the full-key read asks for it. The
  // _id read leaves the field out and gets the collection's default collation.
  if (use_doc_key) cmd.push_back({"collation", bson::D{{"locale", "simple"}}});
  const quarrogo::uuid::UUID src_uuid = event.CollUUID.value_or(quarrogo::uuid::UUID());
  const util::dbtypes::SourceDatabase db = srcClient_->Database(event.Ns ? event.Ns->DB : "");
  auto [cursor, err] = db.RunCommandCursor(ctx, cmd, src_uuid);
  if (err) {
    // The name and UUID are those of this attempt, so the error shows which name was tried when
    // the helper has moved on to another.
    LabeledError wrapped = le::Wrap(err, "failed to execute find command for refetch");
    wrapped.WithCollection(coll_name);
    wrapped.WithCollectionUUID(src_uuid);
    return {std::nullopt, wrapped};
  }
  std::optional<bson::Raw> doc;
  if (cursor->Next(ctx)) {
    // The copy outlives the cursor and its batch.
    doc.emplace(
        bson::SharedBytes(std::vector<uint8_t>(cursor->Current.begin(), cursor->Current.end())));
  }
  LabeledError cerr;
  // Next() returns false both at the end of the results and on a failure, and only Err() tells
  // them apart. Without this check a broken read would look like a missing document and lead to a
  // delete.
  if (base::Error e = cursor->Err()) {
    cerr = le::Wrap(le::NewFromDriverCommandError(e), "find command cursor failure during refetch");
  }
  (void)cursor->Close(ctx);
  if (cerr) return {std::nullopt, cerr};
  return {std::move(doc), nullptr};
}

// Changes the event and the op together, since the write is built from both. It must only be given
// the outcome of a successful read, because an empty document is taken as proof that the source
// has none.
void CRUDEventApplier::reviseOpAfterRefetch(const tdcontext::C& ctx, writeop::WriteOp& op,
                                            const std::optional<bson::Raw>& refetched_doc,
                                            const std::string& refetched_src_coll_name) const {
  types::ParsedEvent& ev = *op.GetParsedEvent();
  if (refetched_doc) {
    ev.OpType = "replace";
    ev.FullDoc = *refetched_doc;
    // The field is optional, and the two paths differ: a replace sets it to an explicit false,
    // while a delete leaves it unset.
    op.ApplyAsUpsert = false;
  } else {
    // Logged before OpType changes, so the line still shows the operation that was converted.
    shared::logger::Event line = ctx.GetLogger().Debug();
    line.Database(ev.Ns ? ev.Ns->DB : "").Collection(refetched_src_coll_name);
    if (ev.CollUUID) line.CollectionUUID(*ev.CollUUID);
    line.Str("maybeTruncatedDocID", crf::MaybeTruncatedDocID(ev))
        .Object("event", ev)
        .Msg("No document was returned by the refetch. Converting the event to a `delete` event.");
    ev.OpType = "delete";
    op.ApplyAsUpsert.reset();
  }
  // Needed on both paths. The refetched document already contains the effect of the update, and a
  // delete has nothing to apply a diff to.
  op.UpdateDiff.clear();
}

// Builds the last-write record for a refetched document. It is stamped with the time of the read
// and not that of the event, because the written state may include later changes.
std::pair<LastWriteEntry, LabeledError> CRUDEventApplier::newLastWriteEntryFromRefetch(
    const types::ParsedEvent& event, const LastWriteEntry* entry,
    bson::Timestamp refetch_ts) const {
  // The last applied time of a document must not move backwards. With an entry at (105, 2), a
  // refetch at (105, 2) is accepted and one at (105, 1) is an error. The later-of-two choice in
  // MaybeRefetchAndUpdateWriteOp meets this for the same entry.
  if (entry != nullptr && entry->TsOfLastApply.After(refetch_ts)) {
    return {LastWriteEntry{},
            le::Newf("%s cannot update the lastWriteEntry's (%s) last applied timestamp (%s) to "
                     "an older refetch timestamp (%s)",
                     String(), crf::EntryText(*entry), TimestampText(entry->TsOfLastApply),
                     TimestampText(refetch_ts))};
  }
  auto key = std::make_shared<LastWriteKey>();
  // The UUID is part of the key, so equal ids in two collections keep separate records.
  key->CollUUID = event.CollUUID.value_or(quarrogo::uuid::UUID());
  key->DocID = event.GetCollatedDocumentID();
  LastWriteEntry out;
  out.Key = std::move(key);
  // Makes shouldRefetch catch events the read already covered: after a refetch at (105, 2), an
  // event at (104, 1) counts as out of order and is read again instead of overwriting newer data.
  out.TsOfLastApply = refetch_ts;
  out.LastApplyWasRefetch = true;
  return {std::move(out), nullptr};
}

}  // namespace tandry::cea
