/*
 * Forwards collection operations to a library collection, labels their failures with the
 * operation's name and times the ones that matter for each side. On the destination these are the
 * writes, Drop and the find-and-modify calls; on the source they are Find and FindOne. The flag
 * source_ makes that choice, and the helpers write and single hold the common steps. Aggregate,
 * the counts and Watch are labeled but not timed. The last part defines the two concrete types,
 * which keep a typed client so that clones and database handles stay on the same side.
 */
#include "internal/tandry/util/dbtypes/collection.h"

#include <utility>

#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/labeled_errors.h"

namespace tandry::util::dbtypes {

// Common path of the writes that return a result. The operation comes in as a callable so that the
// timer encloses nothing but the library call; T is the library's result type.
template <class T, class F>
UnsafeCollection::Write<T> collectionHandle::write(const C& ctx, std::string_view label,
                                                   F&& call) const {
  // Stays null on the source, where writes run untimed.
  std::unique_ptr<tdcontext::OperationTimer> timer;
  if (!source_) timer = ctx.NewOperationTimer();
  quarro::WriteReturn<T> r = call();
  if (timer) timer->Stop(ctx);
  // Result and error are both handed back, whatever the outcome: a write that failed part of the
  // way can still report what it did, so callers may read the result beside an error.
  return {std::move(r.result), newLabeledErrorForCollection(r.err, *this, std::string(label))};
}

// Common path of the operations that yield one document. Unlike write, it leaves the timing
// decision to the caller, because FindOne is timed on the source and the find-and-modify calls on
// the destination.
SingleResultWithLabeledError collectionHandle::single(
    const C& ctx, bool timed, std::string label,
    const std::function<quarro::SingleResult()>& call) const {
  std::unique_ptr<tdcontext::OperationTimer> timer;
  if (timed) timer = ctx.NewOperationTimer();
  // Runs the call exactly once, which the callers rely on: their lambdas move the options out, so
  // a second run would see them emptied. Self() supplies an owning pointer, so the result does not
  // depend on the lifetime of this handle.
  SingleResultWithLabeledError out = newSingleResultForCollection(call(), Self(), std::move(label));
  if (timer) timer->Stop(ctx);
  return out;
}

WithError<CursorPtr> collectionHandle::Aggregate(const C& ctx, const Value& pipeline,
                                                 quarro::Collection::AggregateBuilders opts) const {
  auto r = coll_.Aggregate(ctx, pipeline, std::move(opts));
  // The library's value is read only after this check. On failure the caller gets a null cursor
  // with the error.
  if (!r) return {nullptr, newLabeledErrorForCollection(r.error(), *this, "Aggregate")};
  return {std::move(*r), nullptr};
}

UnsafeCollection::Write<quarro::BulkWriteResult> collectionHandle::BulkWrite(
    const C& ctx, const quarro::Collection::WriteModels& models,
    quarro::Collection::BulkWriteBuilders opts) const {
  // The lambda captures by reference and moves opts out when it runs. That is sound because write
  // invokes it once, before this function returns. The other writes below follow the same pattern.
  return write<quarro::BulkWriteResult>(
      ctx, "BulkWrite", [&] { return coll_.BulkWrite(ctx, models, std::move(opts)); });
}

WithError<int64_t> collectionHandle::CountDocuments(const C& ctx, const Value& filter,
                                                    quarro::Collection::CountBuilders opts) const {
  auto r = coll_.CountDocuments(ctx, filter, std::move(opts));
  // The 0 here stands beside an error and is not a count, so the error has to be checked first.
  if (!r) return {0, newLabeledErrorForCollection(r.error(), *this, "CountDocuments")};
  return {*r, nullptr};
}

UnsafeCollection::Write<quarro::DeleteResult> collectionHandle::DeleteMany(
    const C& ctx, const Value& filter, quarro::Collection::DeleteManyBuilders opts) const {
  return write<quarro::DeleteResult>(
      ctx, "DeleteMany", [&] { return coll_.DeleteMany(ctx, filter, std::move(opts)); });
}

UnsafeCollection::Write<quarro::DeleteResult> collectionHandle::DeleteOne(
    const C& ctx, const Value& filter, quarro::Collection::DeleteOneBuilders opts) const {
  return write<quarro::DeleteResult>(ctx, "DeleteOne",
                                     [&] { return coll_.DeleteOne(ctx, filter, std::move(opts)); });
}

// Returns the library's result as it is, with neither label nor timer; an error inside it does not
// name the side or the operation.
quarro::DistinctResult collectionHandle::Distinct(const C& ctx, const std::string& field,
                                                  const Value& filter,
                                                  quarro::Collection::DistinctBuilders opts) const {
  return coll_.Distinct(ctx, field, filter, std::move(opts));
}

// Repeats the steps of write by hand, since Drop returns a bare error and has no result to pass
// through. Like the writes, it is timed on the destination only.
LabeledError collectionHandle::Drop(const C& ctx) const {
  std::unique_ptr<tdcontext::OperationTimer> timer;
  if (!source_) timer = ctx.NewOperationTimer();
  base::Error err = coll_.Drop(ctx);
  if (timer) timer->Stop(ctx);
  return newLabeledErrorForCollection(err, *this, "Drop");
}

WithError<int64_t> collectionHandle::EstimatedDocumentCount(
    const C& ctx, quarro::Collection::EstimatedDocumentCountBuilders opts) const {
  auto r = coll_.EstimatedDocumentCount(ctx, std::move(opts));
  if (!r) return {0, newLabeledErrorForCollection(r.error(), *this, "EstimatedDocumentCount")};
  return {*r, nullptr};
}

WithError<CursorPtr> collectionHandle::Find(const C& ctx, const Value& filter,
                                            quarro::Collection::FindBuilders opts) const {
  // Only the first request is measured; the batches the caller fetches later are not.
  std::unique_ptr<tdcontext::OperationTimer> timer;
  // The condition is the reverse of the one in write: reads are measured on the source.
  if (source_) timer = ctx.NewOperationTimer();
  auto r = coll_.Find(ctx, filter, std::move(opts));
  // Stopped before the error check, so that failed requests are measured as well.
  if (timer) timer->Stop(ctx);
  if (!r) return {nullptr, newLabeledErrorForCollection(r.error(), *this, "Find")};
  return {std::move(*r), nullptr};
}

SingleResultWithLabeledError collectionHandle::FindOne(
    const C& ctx, const Value& filter, quarro::Collection::FindOneBuilders opts) const {
  // Passes source_ as the timing flag, in line with Find.
  return single(ctx, source_, "FindOne",
                [&] { return coll_.FindOne(ctx, filter, std::move(opts)); });
}

SingleResultWithLabeledError collectionHandle::FindOneAndDelete(
    const C& ctx, const Value& filter, quarro::Collection::FindOneAndDeleteBuilders opts) const {
  // This removes a document and so counts as a write: the negated flag times it on the
  // destination. The replace and update variants do the same.
  return single(ctx, !source_, "FindOneAndDelete",
                [&] { return coll_.FindOneAndDelete(ctx, filter, std::move(opts)); });
}

SingleResultWithLabeledError collectionHandle::FindOneAndReplace(
    const C& ctx, const Value& filter, const Value& replacement,
    quarro::Collection::FindOneAndReplaceBuilders opts) const {
  return single(ctx, !source_, "FindOneAndReplace",
                [&] { return coll_.FindOneAndReplace(ctx, filter, replacement, std::move(opts)); });
}

SingleResultWithLabeledError collectionHandle::FindOneAndUpdate(
    const C& ctx, const Value& filter, const Value& update,
    quarro::Collection::FindOneAndUpdateBuilders opts) const {
  return single(ctx, !source_, "FindOneAndUpdate",
                [&] { return coll_.FindOneAndUpdate(ctx, filter, update, std::move(opts)); });
}

// Hands out the library's index view directly, so operations made through it bypass the labels and
// timers of this class.
quarro::IndexView collectionHandle::Indexes() const { return coll_.Indexes(); }

UnsafeCollection::Write<quarro::InsertManyResult> collectionHandle::InsertMany(
    const C& ctx, const Value& documents, quarro::Collection::InsertManyBuilders opts) const {
  return write<quarro::InsertManyResult>(
      ctx, "InsertMany", [&] { return coll_.InsertMany(ctx, documents, std::move(opts)); });
}

UnsafeCollection::Write<quarro::InsertOneResult> collectionHandle::InsertOne(
    const C& ctx, const Value& document, quarro::Collection::InsertOneBuilders opts) const {
  return write<quarro::InsertOneResult>(
      ctx, "InsertOne", [&] { return coll_.InsertOne(ctx, document, std::move(opts)); });
}

UnsafeCollection::Write<quarro::UpdateResult> collectionHandle::ReplaceOne(
    const C& ctx, const Value& filter, const Value& replacement,
    quarro::Collection::ReplaceBuilders opts) const {
  return write<quarro::UpdateResult>(ctx, "ReplaceOne", [&] {
    return coll_.ReplaceOne(ctx, filter, replacement, std::move(opts));
  });
}

// Takes the _id value itself where the other updates take a filter; label and timing are those of
// any write.
UnsafeCollection::Write<quarro::UpdateResult> collectionHandle::UpdateByID(
    const C& ctx, const Value& id, const Value& update,
    quarro::Collection::UpdateOneBuilders opts) const {
  return write<quarro::UpdateResult>(
      ctx, "UpdateByID", [&] { return coll_.UpdateByID(ctx, id, update, std::move(opts)); });
}

UnsafeCollection::Write<quarro::UpdateResult> collectionHandle::UpdateMany(
    const C& ctx, const Value& filter, const Value& update,
    quarro::Collection::UpdateManyBuilders opts) const {
  return write<quarro::UpdateResult>(
      ctx, "UpdateMany", [&] { return coll_.UpdateMany(ctx, filter, update, std::move(opts)); });
}

UnsafeCollection::Write<quarro::UpdateResult> collectionHandle::UpdateOne(
    const C& ctx, const Value& filter, const Value& update,
    quarro::Collection::UpdateOneBuilders opts) const {
  return write<quarro::UpdateResult>(
      ctx, "UpdateOne", [&] { return coll_.UpdateOne(ctx, filter, update, std::move(opts)); });
}

// Only opening the stream is labeled here. Errors met later, while reading from it, do not pass
// through this function.
WithError<ChangeStreamPtr> collectionHandle::Watch(const C& ctx, const Value& pipeline,
                                                   ChangeStreamBuilders opts) const {
  auto r = coll_.Watch(ctx, pipeline, std::move(opts));
  if (!r) return {nullptr, newLabeledErrorForCollection(r.error(), *this, "Watch")};
  return {std::move(*r), nullptr};
}

// --- The two sides
// ---------------------------------------------------------------------------------

SourceCollection::SourceCollection(quarro::Collection coll,
                                   std::shared_ptr<const SourceClient> client)
    : collectionHandle(std::move(coll), client, /*source=*/true), sClient_(std::move(client)) {}

// The options apply to the library collection alone; the clone shares the same client, and this
// handle is left unchanged.
SourceCollection SourceCollection::Clone(const quarro::Collection::Builders& opts) const {
  return SourceCollection(collection().Clone(opts), sClient_);
}

// Rebuilds the database handle from the library collection. The read and write concerns are
// derived from the client's options with an empty list of database options, so options once given
// to a particular database handle do not enter them.
SourceDatabase SourceCollection::Database() const {
  return SourceDatabase(collection().Database(), sClient_,
                        newReadWriteConcerns(nullptr, sClient_->GetClientOptions().get(), {}));
}

UnsafeDatabasePtr SourceCollection::UnsafeDatabase() const {
  // Wraps a newly built handle; two calls give two separate objects.
  return std::make_shared<SourceDatabase>(Database());
}

// Gives an owning pointer to this collection for results that must outlive the call.
UnsafeCollectionPtr SourceCollection::Self() const {
  // Succeeds when a shared_ptr already owns the handle, and then that same object is returned.
  if (auto p = weak_from_this().lock()) return p;
  // A handle held by value, such as one returned by Clone, has no owner to share. A copy on the
  // heap takes its place, so the pointer may refer to a different object than this one.
  return std::make_shared<SourceCollection>(*this);
}

DestinationCollection::DestinationCollection(quarro::Collection coll,
                                             std::shared_ptr<const DestinationClient> client)
    : collectionHandle(std::move(coll), client, /*source=*/false), dClient_(std::move(client)) {}

// Keeps the destination client, so operations on the clone are timed by the destination's rules.
DestinationCollection DestinationCollection::Clone(const quarro::Collection::Builders& opts) const {
  return DestinationCollection(collection().Clone(opts), dClient_);
}

// Mirrors the source version: concerns come from the client's options alone.
DestinationDatabase DestinationCollection::Database() const {
  return DestinationDatabase(collection().Database(), dClient_,
                             newReadWriteConcerns(nullptr, dClient_->GetClientOptions().get(), {}));
}

UnsafeDatabasePtr DestinationCollection::UnsafeDatabase() const {
  return std::make_shared<DestinationDatabase>(Database());
}

UnsafeCollectionPtr DestinationCollection::Self() const {
  // The same two cases as for the source: share the existing owner, or else copy. lock() returns
  // null where shared_from_this would throw, which is what makes the fallback possible.
  if (auto p = weak_from_this().lock()) return p;
  return std::make_shared<DestinationCollection>(*this);
}

}  // namespace tandry::util::dbtypes
