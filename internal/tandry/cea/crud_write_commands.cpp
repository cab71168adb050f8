// The command layer of the CRUD applier: one write op becomes the insert, update or delete
// commands that change its one destination document, addressed by the event's document key and,
// where that matches nothing, by _id. The commands embed the event's own document bytes; nothing
// is decoded and encoded again.
//
// Command shapes, fields in this order:
//   {insert: <coll>, documents: [<fullDocument>], bypassDocumentValidation: true,
//    bypassEmptyTsReplacement: true}
//   {update: <coll>, updates: [<stmt>], bypassDocumentValidation: true,
//    bypassEmptyTsReplacement: true}
//     update stmt:  {q, u: [{$_internalApplyOplogUpdate: {oplogUpdate: <diff>}}...], multi: false,
//                    upsert: false[, collation: {locale: "simple"} with the document key]}
//     replace stmt: {q: <documentKey>, u: [{$replaceWith: {$literal: <fullDocument>}}],
//                    multi: false, upsert: <ApplyAsUpsert>, collation: {locale: "simple"}}
//   {delete: <coll>, deletes: [{q: <documentKey>, limit: 1, collation: {locale: "simple"}}]}
//   {delete: <coll>, deletes: [{q: {_id}, limit: 0}]}
//
// A delete by _id takes every document with that _id. On a collection sharded on another key a
// document that moved between shards is, for a while, on both: each source shard's instance
// applies its own half of the move (the delete under the old key, the insert under the new one)
// in its own order, and a refetch of the old half finds the document by _id under its new key.
// Replaced by _id (delete, then insert), it must not leave the other copy to collide with the
// insert. Elsewhere _id is unique and the two limits are one.

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/timed_operation.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/label.h"
#include "shared/logger/user_data.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace bsoncore = quarro::bsoncore;
namespace le = shared::labelederror;
using quarrogo::uuid::UUID;
using util::dbtypes::DestinationDatabase;

namespace crud_write_commands_internal {

constexpr size_t kMaxReplyBytesInError = 256;
constexpr std::string_view kDuplicateFieldText = "Document already has a field named";

bson::D SimpleCollation() { return bson::D{{"locale", "simple"}}; }

// A document key or _id filter in an error text: its Extended JSON when user data may be logged.
std::string FilterText(const bson::Raw& filter) {
  if (!shared::logger::CanLogUserData()) return "<redacted>";
  return filter.String();
}

// collation: {locale: "simple"}, the encoded form of SimpleCollation.
void AppendSimpleCollation(std::vector<uint8_t>& b) {
  const int32_t collation = bsoncore::AppendDocumentElementStart(b, "collation");
  bsoncore::AppendStringElement(b, "locale", "simple");
  (void)bsoncore::AppendDocumentEnd(b, collation);
}

// bypassDocumentValidation: true, bypassEmptyTsReplacement: true, as every insert and update ends.
void AppendBypassFlags(std::vector<uint8_t>& b) {
  bsoncore::AppendBooleanElement(b, "bypassDocumentValidation", true);
  bsoncore::AppendBooleanElement(b, "bypassEmptyTsReplacement", true);
}

// {insert: coll, documents: [doc], bypassDocumentValidation: true, bypassEmptyTsReplacement:
// true}, encoded straight from the event's bytes: the document is copied once, into the command.
bson::Raw InsertCommand(const std::string& coll, const bson::Raw& doc) {
  std::vector<uint8_t> b;
  b.reserve(112 + coll.size() + doc.bytes().size());
  const int32_t at = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendStringElement(b, "insert", coll);
  const int32_t documents = bsoncore::AppendArrayElementStart(b, "documents");
  bsoncore::AppendDocumentElement(b, "0", doc.bytes());
  (void)bsoncore::AppendArrayEnd(b, documents);
  AppendBypassFlags(b);
  (void)bsoncore::AppendDocumentEnd(b, at);
  return bson::Raw(bson::SharedBytes(std::move(b)));
}

bson::D UpdateCommand(const std::string& coll, bson::D statement) {
  return bson::D{{"update", coll},
                 {"updates", bson::A{std::move(statement)}},
                 {"bypassDocumentValidation", true},
                 {"bypassEmptyTsReplacement", true}};
}

// The update command of one statement, encoded straight from the event's bytes with the fields
// of UpdateCommand: {update, updates: [{q: filter, u: [<stages>], multi: false, upsert: false
// [, collation: {locale: "simple"}]}], bypassDocumentValidation: true,
// bypassEmptyTsReplacement: true}.
bson::Raw EncodedUpdateCommand(const std::string& coll, const bson::Raw& filter, bool use_doc_key,
                               const writeop::WriteOp& op) {
  const std::vector<bson::Raw> stages = op.UpdatePipeline();
  // What the fields around the filter and the stages take, with room: one allocation.
  size_t size = 192 + coll.size() + filter.bytes().size();
  for (const bson::Raw& stage : stages) size += 8 + stage.bytes().size();
  std::vector<uint8_t> b;
  b.reserve(size);
  const int32_t at = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendStringElement(b, "update", coll);
  const int32_t updates = bsoncore::AppendArrayElementStart(b, "updates");
  const int32_t stmt = bsoncore::AppendDocumentElementStart(b, "0");
  bsoncore::AppendDocumentElement(b, "q", filter.bytes());
  const int32_t u = bsoncore::AppendArrayElementStart(b, "u");
  for (size_t i = 0; i < stages.size(); ++i) {
    bsoncore::AppendDocumentElement(b, std::to_string(i), stages[i].bytes());
  }
  (void)bsoncore::AppendArrayEnd(b, u);
  bsoncore::AppendBooleanElement(b, "multi", false);
  bsoncore::AppendBooleanElement(b, "upsert", false);
  if (use_doc_key) AppendSimpleCollation(b);
  (void)bsoncore::AppendDocumentEnd(b, stmt);
  (void)bsoncore::AppendArrayEnd(b, updates);
  AppendBypassFlags(b);
  (void)bsoncore::AppendDocumentEnd(b, at);
  return bson::Raw(bson::SharedBytes(std::move(b)));
}

bson::D ReplaceCommand(const std::string& coll, const types::ParsedEvent& ev, bool upsert) {
  bson::D stmt{
      {"q", bson::Value::Of(ev.DocKey)},
      {"u", bson::A{bson::D{{"$replaceWith", bson::D{{"$literal", bson::Value::Of(ev.FullDoc)}}}}}},
      {"multi", false},
      {"upsert", upsert},
      {"collation", SimpleCollation()}};
  return UpdateCommand(coll, std::move(stmt));
}

// {delete: coll, deletes: [{q: filter, limit: 1 (int32), collation: {locale: "simple"}}]} by the
// document key, {delete: coll, deletes: [{q: filter, limit: 0}]} by _id (every copy; see the top
// of this file), encoded straight from the filter's bytes.
bson::Raw DeleteCommand(const std::string& coll, const bson::Raw& filter, bool use_doc_key) {
  std::vector<uint8_t> b;
  b.reserve(112 + coll.size() + filter.bytes().size());
  const int32_t at = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendStringElement(b, "delete", coll);
  const int32_t deletes = bsoncore::AppendArrayElementStart(b, "deletes");
  const int32_t stmt = bsoncore::AppendDocumentElementStart(b, "0");
  bsoncore::AppendDocumentElement(b, "q", filter.bytes());
  bsoncore::AppendInt32Element(b, "limit", use_doc_key ? 1 : 0);
  if (use_doc_key) AppendSimpleCollation(b);
  (void)bsoncore::AppendDocumentEnd(b, stmt);
  (void)bsoncore::AppendArrayEnd(b, deletes);
  (void)bsoncore::AppendDocumentEnd(b, at);
  return bson::Raw(bson::SharedBytes(std::move(b)));
}

// The reply's n (any numeric type); a reply without it fails with its length and at most its
// first 256 bytes.
std::pair<int64_t, LabeledError> ReadN(const std::vector<uint8_t>& reply, std::string_view what) {
  const bson::Raw raw{bson::SharedBytes(reply)};
  base::Result<bson::RawValue> n = raw.LookupErr("n");
  base::Error cause;
  if (!n) {
    cause = n.error();
  } else if (std::optional<int64_t> v = n->AsInt64OK()) {
    return {*v, nullptr};
  } else {
    cause = base::New("the field n is not a number");
  }
  const std::string shown(reply.begin(),
                          reply.begin() + std::min(reply.size(), kMaxReplyBytesInError));
  return {0, le::NewFromErrorWithMsgf(cause, "failed to parse %s result (len=%d): %#q", what,
                                      reply.size(), shown)};
}

// Runs cmd under the destination-write timed operation, addressed by dst_uuid; the reply's
// bytes.
std::pair<std::vector<uint8_t>, LabeledError> Run(const tdcontext::C& ctx,
                                                  const DestinationDatabase& db, const bson::D& cmd,
                                                  const UUID& dst_uuid) {
  const tdcontext::C tctx = ctx.WithTimedOp(tdcontext::CEADestinationWriteOperation);
  return db.RunCommand(tctx, cmd, dst_uuid).Raw();
}

// Run for a command built as bytes.
std::pair<std::vector<uint8_t>, LabeledError> Run(const tdcontext::C& ctx,
                                                  const DestinationDatabase& db,
                                                  const bson::Raw& cmd, const UUID& dst_uuid) {
  const tdcontext::C tctx = ctx.WithTimedOp(tdcontext::CEADestinationWriteOperation);
  return db.RunEncodedCommand(tctx, cmd, dst_uuid).Raw();
}

int64_t ElapsedMS(const tdcontext::C& ctx, base::MonotonicTime start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock().Monotonic() - start);
  return ns.count() > 0 ? ns.count() / 1'000'000 : 0;
}

const LabeledError& WithCollection(const LabeledError& err, const std::string& coll,
                                   const UUID& uuid) {
  err.WithCollection(coll);
  err.WithCollectionUUID(uuid);
  return err;
}

}  // namespace crud_write_commands_internal

namespace cwc = crud_write_commands_internal;

LabeledError CRUDEventApplier::doApplyWriteOp(const tdcontext::C& ctx,
                                              const DestinationDatabase& db,
                                              const writeop::WriteOp& op,
                                              const std::string& collection_name, bool for_refetch,
                                              const UUID& dst_uuid) const {
  const std::shared_ptr<types::ParsedEvent>& ev = op.GetParsedEvent();
  invariant::Assert(&ctx, ev != nullptr, "the parsed event cannot be nil: %s", name_);
  if (ev == nullptr) return invariant::AssertionError();
  {
    shared::logger::Event line = ctx.GetLogger().Trace();
    if (line.Enabled()) {
      line.ClientType(quarrogo::clienttype::Destination)
          .Database(db.Name())
          .Collection(collection_name)
          .CollectionUUID(dst_uuid)
          .Object("writeOp", op)
          .Bool("forRefetch", for_refetch)
          .Bool("forCappedColl", ev->ForCappedColl.value_or(false))
          .Msg("Applying CRUD event.");
    }
  }
  const base::MonotonicTime start = ctx.clock().Monotonic();
  LabeledError err;
  if (ev->OpType == "replace") {
    err = onReplaceOp(ctx, db, op, collection_name, dst_uuid);
  } else if (ev->OpType == "insert") {
    err = onInsertOp(ctx, db, op, collection_name, dst_uuid);
  } else if (ev->OpType == "update") {
    err = onUpdateOp(ctx, db, op, collection_name, dst_uuid);
  } else if (ev->OpType == "delete") {
    err = onDeleteOp(ctx, db, op, collection_name, for_refetch, dst_uuid);
  } else if (ev->OpType == "create") {
    // Both roads apply create events through the create-event handler before they reach here.
    invariant::Assert(&ctx, false, "a create event cannot be applied as a write op: %s",
                      ev->String());
    err = invariant::AssertionError();
  } else {
    err = createUnexpectedEventTypeError(String(), *ev);
  }
  metrics_.applyEventDurHist.Record(
      cwc::ElapsedMS(ctx, start),
      groupAttrs({metricsdk::String("op", ev->OpType), metricsdk::Bool("is_error", bool(err))}));
  if (!err) return nullptr;
  LabeledError wrapped = wrapEventApplicationError(String(), err, *ev);
  wrapped.WithDatabase(db.Name());
  cwc::WithCollection(wrapped, collection_name, dst_uuid);
  return wrapped;
}

LabeledError CRUDEventApplier::onInsertOp(const tdcontext::C& ctx, const DestinationDatabase& db,
                                          const writeop::WriteOp& op,
                                          const std::string& collection_name,
                                          const UUID& dst_uuid) const {
  const types::ParsedEvent& ev = *op.GetParsedEvent();
  const bson::Raw cmd = cwc::InsertCommand(collection_name, ev.FullDoc);
  LabeledError err = cwc::Run(ctx, db, cmd, dst_uuid).second;
  if (err && ev.ForCappedColl.value_or(false) && quarro::IsDuplicateKeyError(err)) {
    // A capped collection cannot take the replace that a refetch would make: the old document
    // goes and the event's takes its place.
    auto [deleted, derr] = doDelete(ctx, db, ev, collection_name, false, dst_uuid);
    if (derr) {
      return le::Wrap(derr,
                      "failed to delete document on capped collection after duplicate key "
                      "conflict");
    }
    err = cwc::Run(ctx, db, cmd, dst_uuid).second;
    if (err) {
      err = le::Wrap(err, "failed to insert document into capped collection");
      cwc::WithCollection(err, collection_name, dst_uuid);
    }
  }
  if (!err) return nullptr;
  LabeledError wrapped = le::Wrap(err, "failed to insert document into collection");
  cwc::WithCollection(wrapped, collection_name, dst_uuid);
  return wrapped;
}

std::pair<bool, LabeledError> CRUDEventApplier::runUpdate(
    const tdcontext::C& ctx, const DestinationDatabase& db, const writeop::WriteOp& op,
    const std::string& collection_name, bool use_doc_key, const UUID& dst_uuid) const {
  invariant::Assert(&ctx, !op.UpdateDiff.empty(), "update op diffs have to be non-empty");
  if (op.UpdateDiff.empty()) return {false, invariant::AssertionError()};
  const types::ParsedEvent& ev = *op.GetParsedEvent();
  const bson::Raw filter = use_doc_key ? ev.DocKey : ev.GetDocumentIDFilter();
  const bson::Raw cmd = cwc::EncodedUpdateCommand(collection_name, filter, use_doc_key, op);
  auto [reply, err] = cwc::Run(ctx, db, cmd, dst_uuid);
  if (err) {
    if (err.Labels().Contains(le::kServerError) &&
        err.Message().find(cwc::kDuplicateFieldText) != std::string::npos) {
      err = le::Wrap(err,
                     "QuarroDB does not support duplicate field names seen in this document from "
                     "source cluster");
    }
    LabeledError wrapped = le::Wrapf(err, "failed to update document on destination, key: %#q",
                                     cwc::FilterText(filter));
    cwc::WithCollection(wrapped, collection_name, dst_uuid);
    return {false, wrapped};
  }
  auto [n, nerr] = cwc::ReadN(reply, "update");
  if (nerr) return {false, nerr};
  return {n > 0, nullptr};
}

LabeledError CRUDEventApplier::onUpdateOp(const tdcontext::C& ctx, const DestinationDatabase& db,
                                          const writeop::WriteOp& op,
                                          const std::string& collection_name,
                                          const UUID& dst_uuid) const {
  const types::ParsedEvent& ev = *op.GetParsedEvent();
  auto [multi, kerr] = ev.HasMultiFieldDocKey();
  if (kerr) return le::Wrap(kerr, "failed to parse `documentKey` field for update event");
  if (multi) {
    auto [matched, err] = runUpdate(ctx, db, op, collection_name, true, dst_uuid);
    if (err) {
      return le::Wrap(err,
                      "failed to update document by querying on the `documentKey` event field");
    }
    if (matched) return nullptr;
    ctx.GetLogger()
        .Debug()
        .ClientType(quarrogo::clienttype::Destination)
        .Database(db.Name())
        .Collection(collection_name)
        .Str("applier", String())
        .Object("event", ev)
        .Msg(
            "Did not update any documents when querying on the `documentKey` event field. Will "
            "try updating document by querying on the _id field.");
  }
  // A document the destination lacks is neither created nor reported.
  auto [matched, err] = runUpdate(ctx, db, op, collection_name, false, dst_uuid);
  if (err) return le::Wrap(err, "failed to update document when querying on the _id field");
  return nullptr;
}

LabeledError CRUDEventApplier::onReplaceOp(const tdcontext::C& ctx, const DestinationDatabase& db,
                                           const writeop::WriteOp& op,
                                           const std::string& collection_name,
                                           const UUID& dst_uuid) const {
  const types::ParsedEvent& ev = *op.GetParsedEvent();
  const bool capped = ev.ForCappedColl.value_or(false);
  const bool upsert = op.ApplyAsUpsert.value_or(false);
  invariant::Assert(&ctx, !(capped && upsert),
                    "Upsert indicates that we are coalescing, which cannot happen for capped "
                    "collections");
  if (capped && upsert) return invariant::AssertionError();
  auto [multi, kerr] = ev.HasMultiFieldDocKey();
  if (kerr) return le::Wrap(kerr, "failed to parse `documentKey` for replace event");

  if (multi || capped) {
    const bson::D cmd = cwc::ReplaceCommand(collection_name, ev, upsert);
    auto [reply, err] = cwc::Run(ctx, db, cmd, dst_uuid);
    auto outer = [&](const LabeledError& e) {
      return le::Wrap(e, "failed to replace document when querying on the `documentKey` field");
    };
    if (err) {
      LabeledError inner = le::Wrap(err, "failed to replace document on the destination");
      cwc::WithCollection(inner, collection_name, dst_uuid);
      return outer(inner);
    }
    bool matched = upsert;  // an upsert writes the document whatever it matched
    if (!upsert) {
      auto [n, nerr] = cwc::ReadN(reply, "replace");
      if (nerr) return outer(nerr);
      matched = n > 0;
    }
    if (matched || capped) return nullptr;
    ctx.GetLogger()
        .Debug()
        .ClientType(quarrogo::clienttype::Destination)
        .TruncatedCommand(cmd)
        .Database(db.Name())
        .Collection(collection_name)
        .CollectionUUID(dst_uuid)
        .Str("applier", String())
        .Object("event", ev)
        .Msg(
            "Did not replace any documents when querying on the `documentKey` event field. Will "
            "try to replace the document by deleting and then inserting it using _id.");
  }

  if (capped) {
    // The event's text only on this path: building it for every replace costs each one dearly.
    invariant::Assert(&ctx, false,
                      "attempting to replace with delete + insert on capped collection, event: %s",
                      ev.String());
    return invariant::AssertionError();
  }
  auto [deleted, derr] = doDelete(ctx, db, ev, collection_name, false, dst_uuid);
  if (derr) return le::Wrap(derr, "failed to delete document using _id to handle replace event");
  if (LabeledError ierr = onInsertOp(ctx, db, op, collection_name, dst_uuid)) {
    return le::Wrap(ierr, "failed to insert document using _id to handle replace event");
  }
  return nullptr;
}

LabeledError CRUDEventApplier::onDeleteOp(const tdcontext::C& ctx, const DestinationDatabase& db,
                                          const writeop::WriteOp& op,
                                          const std::string& collection_name, bool for_refetch,
                                          const UUID& dst_uuid) const {
  const types::ParsedEvent& ev = *op.GetParsedEvent();
  auto [multi, kerr] = ev.HasMultiFieldDocKey();
  if (kerr) return le::Wrap(kerr, "failed to parse `documentKey` field for delete event");
  auto line = [&](std::string_view message) {
    ctx.GetLogger()
        .Debug()
        .ClientType(quarrogo::clienttype::Destination)
        .Database(db.Name())
        .Collection(collection_name)
        .Str("applier", String())
        .Object("writeOp", op)
        .Msg(message);
  };
  if (multi) {
    auto [deleted, err] = doDelete(ctx, db, ev, collection_name, true, dst_uuid);
    if (err) {
      return le::Wrapf(
          err, "failed to delete document by querying on the `documentKey` event field (%s)",
          cwc::FilterText(ev.DocKey));
    }
    if (deleted) return nullptr;
    line(
        "Did not delete any documents on the collection when querying on the `documentKey` "
        "event field.");
    if (!for_refetch) return nullptr;
  }
  if (for_refetch) line("Will try to delete the document by querying on _id only for a refetch.");
  auto [deleted, err] = doDelete(ctx, db, ev, collection_name, false, dst_uuid);
  if (err) {
    return le::Wrapf(err, "failed to delete document using _id (dockey=%s)",
                     cwc::FilterText(ev.DocKey));
  }
  return nullptr;
}

std::pair<bool, LabeledError> CRUDEventApplier::doDelete(
    const tdcontext::C& ctx, const DestinationDatabase& db, const types::ParsedEvent& event,
    const std::string& collection_name, bool use_doc_key, const UUID& dst_uuid) const {
  const bson::Raw filter = use_doc_key ? event.DocKey : event.GetDocumentIDFilter();
  const bson::Raw cmd = cwc::DeleteCommand(collection_name, filter, use_doc_key);
  auto [reply, err] = cwc::Run(ctx, db, cmd, dst_uuid);
  if (err) {
    LabeledError wrapped = le::Wrap(err, "failed to delete document on the destination");
    cwc::WithCollection(wrapped, collection_name, dst_uuid);
    return {false, wrapped};
  }
  auto [n, nerr] = cwc::ReadN(reply, "delete");
  if (nerr) return {false, nerr};
  return {n > 0, nullptr};
}

}  // namespace tandry::cea
