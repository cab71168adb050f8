// The collection's write calls. Each encodes its arguments, chooses its session, takes the shared
// write steps (write_steps.h), fills one builder (insertOp, updateOp or the delete builder), runs
// it and maps the outcome through processWriteError: a call returns its result record only when
// the outcome carries the result bit it expects.
//
// Write-error and upsert indexes in a reply decide which ids a result reports. An index that is
// negative, past the statements sent or out of order cannot come from a conforming server; such
// a reply is reported as malformed (wrapping the server's error, so its codes stay visible) and
// no result is returned, rather than one that claims ids whose fate is unknown.

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/delete.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/write_ops.h"
#include "quarro-driver/quarro/write_statements.h"
#include "quarro-driver/quarro/write_steps.h"

namespace quarro {

namespace {

using Value = base::reflect::Value;

// Builds the error-only return. The empty optional is how a caller tells a call without a result
// from one that has both a result and an error.
template <class T>
WriteReturn<T> failed(base::Error err) {
  return WriteReturn<T>{std::nullopt, std::move(err)};
}

// What insert gives back: the ids of the documents that were (or may have been) inserted, the
// unmapped error, and, for a reply whose write-error indexes cannot be trusted, why.
struct insertOutcome {
  // One id per document, in the order given, until removeFailedIDs shortens the list. After an
  // early return it may be partly filled.
  std::vector<bson::Value> ids;
  base::Error err;
  // Empty when the indexes were accepted. Callers must test it before they use ids, since the list
  // may already be partly trimmed when a bad index is found.
  std::string malformed;
};

// Removes the ids of the documents the write errors name. The i-th error with index k names
// position k - i of the list as shortened so far; an ordered insert stopped there.
std::string removeFailedIDs(const driver::WriteCommandError& wce, bool ordered,
                            std::vector<bson::Value>& ids) {
  // Taken before anything is erased: reply indexes count from the full list, while ids.size()
  // shrinks as the loop runs.
  const int64_t sent = static_cast<int64_t>(ids.size());
  // Starting at -1 lets index 0 pass as the first error.
  int64_t previous = -1;
  int64_t removed = 0;
  for (const driver::WriteError& we : wce.write_errors.errors) {
    if (std::string why = checkReplyIndex("write error", we.index, previous, sent); !why.empty()) {
      return why;
    }
    previous = we.index;
    // With five ids and errors at 1 and 3, the first pass erases position 1 and leaves 0, 2, 3, 4.
    // The second computes 3 - 1 = 2, erases id 3 and leaves 0, 2, 4.
    const auto at = static_cast<size_t>(we.index - removed);
    // Nothing after the first failure was attempted, so the tail goes too: an error at 2 of five
    // keeps ids 0 and 1. Later errors in the reply are not looked at.
    if (ordered) {
      ids.resize(at);
      return {};
    }
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    ++removed;
  }
  return {};
}

// Shared by InsertOne and insertMany. It encodes the documents and settles their ids, chooses a
// session, applies the options and executes. The error comes back unmapped, because each of the
// two callers turns it into its own kind of result.
insertOutcome insert(const Collection& coll, const base::Context& ctx, std::span<const Value> docs,
                     const Collection::InsertManyBuilders& opts) {
  insertOutcome out;
  insertOp op;
  // Raw documents that need no encoding are sent from the caller's own bytes; the others are
  // encoded into the builder's storage. Either way each gets its _id.
  if (std::optional<InsertDocuments> raw =
          viewInsertDocuments(docs, coll.bsonOpts().get(), coll.registry())) {
    out.ids = std::move(raw->ids);
    if (raw->err) {
      out.err = std::move(raw->err);
      return out;
    }
    op.documents = std::move(raw->documents);
    op.storage = std::move(raw->storage);
  } else {
    auto encoded = marshalDocuments(docs, coll.bsonOpts().get(), coll.registry());
    if (!encoded) {
      out.err = encoded.error();
      return out;
    }
    op.storage = std::move(*encoded);
    op.documents.reserve(op.storage.size());
    out.ids.reserve(op.storage.size());
    // Fixed before the loop because storage grows inside it; the loop must visit just the encoded
    // documents and not the copies appended after them.
    const size_t encoded_count = op.storage.size();
    // Each document can add at most one more buffer, so three documents need room for six. With
    // that room reserved, no push_back below reallocates storage while doc and op.documents refer
    // to its elements.
    op.storage.reserve(2 * encoded_count);
    for (size_t i = 0; i < encoded_count; ++i) {
      const std::span<const uint8_t> doc = op.storage[i];
      auto ensured = ensureIDView(doc, bson::NilObjectID, coll.bsonOpts().get(), coll.registry());
      if (!ensured) {
        out.err = ensured.error();
        return out;
      }
      // An empty `added` means the encoded bytes go out as they are. Otherwise the new bytes must
      // be moved into storage first and the view taken from there, since `ensured` ends with this
      // iteration.
      if (ensured->added.empty()) {
        op.documents.push_back(doc);
      } else {
        op.storage.push_back(std::move(ensured->added));
        op.documents.emplace_back(op.storage.back());
      }
      out.ids.push_back(std::move(ensured->id));
    }
  }

  // The session is chosen after the documents are encoded, so a document that cannot be encoded
  // returns without one.
  auto chosen = chooseSession(ctx, *coll.client());
  if (!chosen) {
    out.err = chosen.error();
    return out;
  }
  // Lives to the end of the function, so it covers Execute as well as the error returns below. It
  // is declared after `chosen` and is therefore destroyed before it.
  ImplicitSessionGuard end_session(*chosen);
  const WriteSteps steps = prepareWrite(coll, chosen->session);
  op.collection = coll.Name();
  // Insert passes true for any number of documents, unlike deleteDocs and updateOrReplace, which
  // pass it just for their single-document forms.
  op.common = writeCommon(coll, steps, retryMode(coll, true));
  // The default; it is replaced further down only if the caller's options set Ordered.
  op.ordered = true;

  auto folded = callvalues::foldBare<options::InsertManyOptions>(opts);
  if (!folded) {
    out.err = callvalues::foldError(folded.error());
    return out;
  }
  if (folded->BypassDocumentValidation.value_or(false)) op.bypassDocumentValidation = true;
  auto comment = encodeComment(folded->Comment, coll);
  if (!comment) {
    out.err = comment.error();
    return out;
  }
  op.comment = std::move(*comment);
  if (folded->Ordered) op.ordered = *folded->Ordered;
  op.rawData = internalRawData(folded->Internal);
  op.additionalCmd = internalAddCommandFields(folded->Internal);

  out.err = op.Execute(ctx);
  // Only this error type carries write-error indexes. After any other error the ids stay complete,
  // and the caller decides from the mapped outcome whether to report them.
  if (const auto* wce = base::As<driver::WriteCommandError>(out.err); wce != nullptr) {
    out.malformed = removeFailedIDs(*wce, op.ordered.value_or(true), out.ids);
  }
  return out;
}

// A write-error exception as the bulk-write exception InsertMany reports.
base::Error asBulkWriteException(const base::Error& err) {
  const auto* we = base::As<WriteException>(err);
  // Other errors pass through unchanged, and so does the empty error of a successful insert, which
  // lets insertMany call this without a test.
  if (we == nullptr) return err;
  auto bwe = std::make_shared<BulkWriteException>();
  bwe->write_concern_error = we->write_concern_error;
  for (const WriteError& e : we->write_errors.errors) {
    BulkWriteError b;
    b.write_error = e;
    bwe->write_errors.push_back(std::move(b));
  }
  bwe->labels = we->labels;
  return base::Error(std::move(bwe));
}

// Shared by DeleteOne and DeleteMany. `expected` is the result bit the outcome must carry, and
// `delete_one` sets both the statement's limit and whether the command may be retried. O is the
// caller's folded options record, of which only the fields read here are needed.
template <class O>
WriteReturn<DeleteResult> deleteDocs(const Collection& coll, const base::Context& ctx,
                                     const Value& filter, bool delete_one, uint32_t expected,
                                     const O& o) {
  auto encoded = marshal(filter, coll.bsonOpts().get(), coll.registry());
  if (!encoded) return failed<DeleteResult>(encoded.error());

  auto chosen = chooseSession(ctx, *coll.client());
  if (!chosen) return failed<DeleteResult>(chosen.error());
  ImplicitSessionGuard end_session(*chosen);
  const WriteSteps steps = prepareWrite(coll, chosen->session);

  // A hint that cannot be encoded in order, such as a map with two keys, is refused here, before
  // anything is sent.
  auto hint = optionValue(o.Hint);
  if (!hint) return failed<DeleteResult>(hint.error());
  auto statement = createDeleteDoc(Value::OfConst(*encoded), o.Collation.get(), *hint, delete_one,
                                   coll.bsonOpts().get(), coll.registry());
  if (!statement) return failed<DeleteResult>(statement.error());

  std::vector<std::vector<uint8_t>> statements;
  statements.push_back(std::move(*statement));
  operation::Delete op(std::move(statements));
  fillDelete(op, coll, writeCommon(coll, steps, retryMode(coll, delete_one)));
  op.Ordered(true);
  auto comment = encodeComment(o.Comment, coll);
  if (!comment) return failed<DeleteResult>(comment.error());
  // A value with the default type stands for no comment, so the field is then left out of the
  // command.
  if (comment->type != bsoncore::Type{}) op.Comment(std::move(*comment));
  // The hint itself is already inside the statement; this only tells the operation that one is
  // present.
  if (!o.Hint.IsEmpty()) op.Hint(true);
  auto let = encodeLet(o.Let, coll);
  if (!let) return failed<DeleteResult>(let.error());
  if (!let->empty()) op.Let(std::move(*let));
  if (auto raw = internalRawData(o.Internal)) op.RawData(*raw);

  WriteOutcome outcome = processWriteError(op.Execute(ctx));
  if ((outcome.mode & expected) == 0) return failed<DeleteResult>(std::move(outcome.err));
  // The error is returned beside the result and can be set: a DeleteMany whose deletes were
  // applied but whose write concern failed gives both the count and the exception.
  return {DeleteResult{op.Result().N, isAcknowledged(outcome.mode)}, std::move(outcome.err)};
}

// The common path of UpdateOne, UpdateMany and ReplaceOne, and through UpdateOne of UpdateByID.
// The options arrive as an update-many record whichever call was made; the sort comes separately,
// and UpdateMany passes an empty one. The filter is already encoded, so the callers report filter
// errors themselves.
WriteReturn<UpdateResult> updateOrReplace(const Collection& coll, const base::Context& ctx,
                                          const std::vector<uint8_t>& filter, const Value& update,
                                          bool multi, uint32_t expected, bool check_dollar_key,
                                          const Value& sort, const options::UpdateManyOptions& o) {
  auto hint = optionValue(o.Hint);
  if (!hint) return failed<UpdateResult>(hint.error());
  updateDoc doc;
  doc.filter = Value::OfConst(filter);
  doc.update = update;
  doc.hint = *hint;
  doc.sort = sort;
  doc.arrayFilters = o.ArrayFilters.get();
  doc.collation = o.Collation;
  doc.upsert = o.Upsert;
  doc.multi = multi;
  // True for the update calls, whose documents need operators. ReplaceOne passes false, having
  // already refused keys that begin with '$'.
  doc.checkDollarKey = check_dollar_key;
  // The statement is built before a session is chosen, so a bad update document, hint or sort
  // returns without one.
  auto statement = doc.marshal(coll.bsonOpts().get(), coll.registry());
  if (!statement) return failed<UpdateResult>(statement.error());

  auto chosen = chooseSession(ctx, *coll.client());
  if (!chosen) return failed<UpdateResult>(chosen.error());
  ImplicitSessionGuard end_session(*chosen);
  const WriteSteps steps = prepareWrite(coll, chosen->session);

  updateOp op;
  op.updates.push_back(std::move(*statement));
  op.collection = coll.Name();
  // A multi-document update is not marked for retry.
  op.common = writeCommon(coll, steps, retryMode(coll, !multi));
  op.ordered = true;
  // This flag and the one for array filters repeat what the statement already holds, so that the
  // operation knows of them without reading the encoded bytes.
  if (!o.Hint.IsEmpty()) op.hint = true;
  if (o.ArrayFilters) op.arrayFilters = true;

  auto let = encodeLet(o.Let, coll);
  if (!let) return failed<UpdateResult>(let.error());
  op.let = std::move(*let);
  if (o.BypassDocumentValidation.value_or(false)) op.bypassDocumentValidation = true;
  auto comment = encodeComment(o.Comment, coll);
  if (!comment) return failed<UpdateResult>(comment.error());
  op.comment = std::move(*comment);
  op.rawData = internalRawData(o.Internal);
  op.additionalCmd = internalAddCommandFields(o.Internal);

  WriteOutcome outcome = processWriteError(op.Execute(ctx));
  if ((outcome.mode & expected) == 0) return failed<UpdateResult>(std::move(outcome.err));
  // One statement was sent: the only upsert a reply can report is statement 0.
  int64_t previous = -1;
  for (const upsert& u : op.result.Upserted) {
    if (std::string why = checkReplyIndex("upserted", u.Index, previous, 1); !why.empty()) {
      // The whole result is dropped, even though the outcome carried the expected bit, since
      // neither the upserted id nor the counts derived from it could be relied on.
      return failed<UpdateResult>(malformedReply(why, outcome.err));
    }
    previous = u.Index;
  }
  UpdateResult res;
  res.MatchedCount = op.result.N;
  res.ModifiedCount = op.result.NModified;
  res.UpsertedCount = static_cast<int64_t>(op.result.Upserted.size());
  res.Acknowledged = isAcknowledged(outcome.mode);
  // The server counts an upserted document in N although nothing matched. An upsert that replies N
  // = 1 with one upserted entry must therefore report MatchedCount 0 and UpsertedCount 1.
  if (!op.result.Upserted.empty()) {
    res.UpsertedID = op.result.Upserted.front().ID;
    res.MatchedCount--;
  }
  return {std::move(res), std::move(outcome.err)};
}

// The fields an update-one or replace call shares with an update-many options record.
template <class O>
options::UpdateManyOptions commonUpdateOptions(const O& o) {
  // ArrayFilters and Sort are not copied. UpdateOne adds its array filters afterwards, and both
  // callers hand the sort to updateOrReplace as a separate argument. A new option shared by both
  // calls has to be added here, or it is silently ignored.
  options::UpdateManyOptions m;
  m.BypassDocumentValidation = o.BypassDocumentValidation;
  m.Collation = o.Collation;
  m.Comment = o.Comment;
  m.Hint = o.Hint;
  m.Upsert = o.Upsert;
  m.Let = o.Let;
  m.Internal = o.Internal;
  return m;
}

}  // namespace

WriteReturn<InsertOneResult> Collection::InsertOne(const base::Context& ctx,
                                                   const base::reflect::Value& document,
                                                   InsertOneBuilders opts) const {
  auto folded = callvalues::foldBare<options::InsertOneOptions>(opts);
  if (!folded) return failed<InsertOneResult>(folded.error());
  // A single insert runs as an insert-many of one document, so its options are carried over into
  // that record one by one.
  options::InsertManyOptionsBuilder many;
  many.SetOrdered(options::DefaultOrdered.load());
  if (folded->BypassDocumentValidation.value_or(false)) many.SetBypassDocumentValidation(true);
  if (!folded->Comment.IsEmpty()) many.SetComment(folded->Comment);
  // Just these two internal options are carried over; any other key set on the insert-one record
  // does not reach the command.
  for (const char* key : {"rawData", "addCommandFields"}) {
    if (const options::AnyValue* v = folded->Internal.Get(key)) {
      // The key and value are captured by copy, so the setter does not depend on the loop
      // variables or on `folded` when insert applies it later.
      many.Opts.push_back([k = std::string(key), v = *v](options::InsertManyOptions& r) {
        r.Internal.Set(k, v);
        return base::Error();
      });
    }
  }
  // The span views the caller's value in place, as a list of one. `many` is a local that outlives
  // the call, so passing its address is enough.
  insertOutcome got = insert(*this, ctx, std::span<const Value>(&document, 1), {&many});
  WriteOutcome outcome = processWriteError(got.err);
  if (!got.malformed.empty())
    return failed<InsertOneResult>(malformedReply(got.malformed, outcome.err));
  // An unacknowledged write is accepted as well; the result then says so through its Acknowledged
  // flag.
  if ((outcome.mode & (rrOne | rrUnacknowledged)) == 0) {
    return failed<InsertOneResult>(std::move(outcome.err));
  }
  // The checks above must come first: a write error at index 0 removes the only id, and front()
  // needs a list that is not empty.
  return {InsertOneResult{got.ids.front(), isAcknowledged(outcome.mode)}, std::move(outcome.err)};
}

WriteReturn<InsertManyResult> Collection::InsertMany(const base::Context& ctx,
                                                     const base::reflect::Value& documents,
                                                     InsertManyBuilders opts) const {
  Value list = documents;
  // Follows pointers and interfaces down to the list itself. A nil on the way becomes an invalid
  // Value, which ends the loop and is refused below like a number or a missing argument.
  while (list.IsValid() && (list.kind() == base::reflect::Kind::kInterface ||
                            list.kind() == base::reflect::Kind::kPointer)) {
    list = list.IsNil() ? Value() : list.Elem();
  }
  if (!list.IsValid() ||
      (list.kind() != base::reflect::Kind::kSlice && list.kind() != base::reflect::Kind::kArray)) {
    return failed<InsertManyResult>(base::Errorf("invalid documents: %w", ErrNotSlice));
  }
  // An empty list passes the kind check and is refused in insertMany, which gives it a different
  // message from something that is no list at all.
  std::vector<Value> docs;
  docs.reserve(list.Len());
  for (size_t i = 0; i < list.Len(); ++i) docs.push_back(list.Index(i));
  return insertMany(ctx, docs, std::move(opts));
}

WriteReturn<InsertManyResult> Collection::insertMany(
    const base::Context& ctx, std::span<const base::reflect::Value> documents,
    InsertManyBuilders opts) const {
  if (documents.empty()) {
    return failed<InsertManyResult>(base::Errorf("invalid documents: %w", ErrEmptySlice));
  }
  insertOutcome got = insert(*this, ctx, documents, opts);
  WriteOutcome outcome = processWriteError(got.err);
  // Converted before the malformed check, so that a malformed reply also wraps the bulk-write form
  // of the error.
  base::Error err = asBulkWriteException(outcome.err);
  if (!got.malformed.empty()) return failed<InsertManyResult>(malformedReply(got.malformed, err));
  // Write errors alone do not drop the result. An unordered insert of five with failures at 1 and
  // 3 returns the ids 0, 2 and 4 together with the exception.
  if ((outcome.mode & rrMany) == 0) return failed<InsertManyResult>(std::move(err));
  return {InsertManyResult{std::move(got.ids), isAcknowledged(outcome.mode)}, std::move(err)};
}

WriteReturn<DeleteResult> Collection::DeleteOne(const base::Context& ctx,
                                                const base::reflect::Value& filter,
                                                DeleteOneBuilders opts) const {
  auto folded = callvalues::foldBare<options::DeleteOneOptions>(opts);
  if (!folded) return failed<DeleteResult>(callvalues::foldError(folded.error()));
  // The `true` and rrOne go together: one document is deleted, the command may be retried, and a
  // write failure leaves no result.
  return deleteDocs(*this, ctx, filter, true, rrOne, *folded);
}

WriteReturn<DeleteResult> Collection::DeleteMany(const base::Context& ctx,
                                                 const base::reflect::Value& filter,
                                                 DeleteManyBuilders opts) const {
  auto folded = callvalues::foldBare<options::DeleteManyOptions>(opts);
  if (!folded) return failed<DeleteResult>(callvalues::foldError(folded.error()));
  // Expecting rrMany lets the count survive a write concern error, which the rrOne of DeleteOne
  // does not.
  return deleteDocs(*this, ctx, filter, false, rrMany, *folded);
}

WriteReturn<UpdateResult> Collection::UpdateByID(const base::Context& ctx,
                                                 const base::reflect::Value& id,
                                                 const base::reflect::Value& update,
                                                 UpdateOneBuilders opts) const {
  if (!id.IsValid()) return failed<UpdateResult>(base::Errorf("invalid id: %w", ErrNilValue));
  auto raw = marshalValue(id, bsonOpts_.get(), registry_);
  if (!raw) {
    // An id can be a valid Value and still turn out nil when encoded; both cases give the caller
    // the same message.
    if (base::Is(raw.error(), ErrNilValue)) {
      return failed<UpdateResult>(base::Errorf("invalid id: %w", ErrNilValue));
    }
    return failed<UpdateResult>(raw.error());
  }
  std::vector<uint8_t> filter;
  const int32_t start = bsoncore::AppendDocumentStart(filter);
  // The filter {_id: id} is written directly from the encoded id, so the id is encoded with this
  // collection's BSON options and registry.
  bsoncore::AppendValueElement(filter, "_id", raw->Core());
  if (base::Error err = bsoncore::AppendDocumentEnd(filter, start)) {
    return failed<UpdateResult>(err);
  }
  // The Value refers to the local `filter`, which stays alive because UpdateOne finishes before
  // this function returns.
  return UpdateOne(ctx, Value::OfConst(filter), update, std::move(opts));
}

WriteReturn<UpdateResult> Collection::UpdateOne(const base::Context& ctx,
                                                const base::reflect::Value& filter,
                                                const base::reflect::Value& update,
                                                UpdateOneBuilders opts) const {
  auto encoded = marshal(filter, bsonOpts_.get(), registry_);
  if (!encoded) return failed<UpdateResult>(encoded.error());
  auto folded = callvalues::foldBare<options::UpdateOneOptions>(opts);
  if (!folded) return failed<UpdateResult>(callvalues::foldError(folded.error()));
  options::UpdateManyOptions m = commonUpdateOptions(*folded);
  // commonUpdateOptions leaves these out because a replacement has none.
  m.ArrayFilters = folded->ArrayFilters;
  auto sort = optionValue(folded->Sort);
  if (!sort) return failed<UpdateResult>(sort.error());
  return updateOrReplace(*this, ctx, *encoded, update, false, rrOne, true, *sort, m);
}

WriteReturn<UpdateResult> Collection::UpdateMany(const base::Context& ctx,
                                                 const base::reflect::Value& filter,
                                                 const base::reflect::Value& update,
                                                 UpdateManyBuilders opts) const {
  auto encoded = marshal(filter, bsonOpts_.get(), registry_);
  if (!encoded) return failed<UpdateResult>(encoded.error());
  auto folded = callvalues::foldBare<options::UpdateManyOptions>(opts);
  if (!folded) return failed<UpdateResult>(callvalues::foldError(folded.error()));
  // No sort applies to an update of many documents, hence the empty Value. The folded record is
  // already of the type updateOrReplace takes.
  return updateOrReplace(*this, ctx, *encoded, update, true, rrMany, true, Value(), *folded);
}

WriteReturn<UpdateResult> Collection::ReplaceOne(const base::Context& ctx,
                                                 const base::reflect::Value& filter,
                                                 const base::reflect::Value& replacement,
                                                 ReplaceBuilders opts) const {
  auto folded = callvalues::foldBare<options::ReplaceOptions>(opts);
  if (!folded) return failed<UpdateResult>(callvalues::foldError(folded.error()));
  auto encoded = marshal(filter, bsonOpts_.get(), registry_);
  if (!encoded) return failed<UpdateResult>(encoded.error());
  // The replacement is encoded here, so the check for '$' keys sees the very bytes that go into
  // the statement. `doc` has to outlive the call below, which takes it as a Value.
  auto doc = marshal(replacement, bsonOpts_.get(), registry_);
  if (!doc) return failed<UpdateResult>(doc.error());
  if (base::Error err = ensureNoDollarKey(*doc)) return failed<UpdateResult>(err);
  auto sort = optionValue(folded->Sort);
  if (!sort) return failed<UpdateResult>(sort.error());
  return updateOrReplace(*this, ctx, *encoded, Value::OfConst(*doc), false, rrOne, false, *sort,
                         commonUpdateOptions(*folded));
}

}  // namespace quarro
