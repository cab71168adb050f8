// The typed collection handles: SourceCollection and DestinationCollection. They pass every call
// to the library collection, label each failure with the side, database, collection and
// operation, and time the source's reads (Find's first batch, FindOne) and the destination's
// writes (bulk writes, deletes, Drop, the FindOneAnd... calls, inserts, replaces and updates)
// under the timed-operation kind the caller's context names. Handles are immutable and shared
// freely between threads.
//
//   DestinationCollection coll = dst->Database("app").Collection("users");
//   auto [res, err] = coll.InsertOne(ctx, base::reflect::Value::OfConst(doc));

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/tandry/util/dbtypes/interfaces.h"
#include "internal/tandry/util/dbtypes/single_result.h"

namespace tandry::util::dbtypes {

class SourceDatabase;
class DestinationDatabase;

// Everything both handles share; the side decides only which calls are timed.
class collectionHandle : public UnsafeCollection,
                         public std::enable_shared_from_this<collectionHandle> {
 public:
  collectionHandle(quarro::Collection coll, UnsafeClientPtr client, bool source)
      : coll_(std::move(coll)), client_(std::move(client)), source_(source) {}

  WithError<CursorPtr> Aggregate(const C& ctx, const Value& pipeline,
                                 quarro::Collection::AggregateBuilders opts = {}) const override;
  Write<quarro::BulkWriteResult> BulkWrite(
      const C& ctx, const quarro::Collection::WriteModels& models,
      quarro::Collection::BulkWriteBuilders opts = {}) const override;
  WithError<int64_t> CountDocuments(const C& ctx, const Value& filter,
                                    quarro::Collection::CountBuilders opts = {}) const override;
  Write<quarro::DeleteResult> DeleteMany(
      const C& ctx, const Value& filter,
      quarro::Collection::DeleteManyBuilders opts = {}) const override;
  Write<quarro::DeleteResult> DeleteOne(
      const C& ctx, const Value& filter,
      quarro::Collection::DeleteOneBuilders opts = {}) const override;
  quarro::DistinctResult Distinct(const C& ctx, const std::string& field, const Value& filter,
                                  quarro::Collection::DistinctBuilders opts = {}) const override;
  LabeledError Drop(const C& ctx) const override;
  WithError<int64_t> EstimatedDocumentCount(
      const C& ctx, quarro::Collection::EstimatedDocumentCountBuilders opts = {}) const override;
  WithError<CursorPtr> Find(const C& ctx, const Value& filter,
                            quarro::Collection::FindBuilders opts = {}) const override;
  SingleResultWithLabeledError FindOne(
      const C& ctx, const Value& filter,
      quarro::Collection::FindOneBuilders opts = {}) const override;
  SingleResultWithLabeledError FindOneAndDelete(
      const C& ctx, const Value& filter,
      quarro::Collection::FindOneAndDeleteBuilders opts = {}) const override;
  SingleResultWithLabeledError FindOneAndReplace(
      const C& ctx, const Value& filter, const Value& replacement,
      quarro::Collection::FindOneAndReplaceBuilders opts = {}) const override;
  SingleResultWithLabeledError FindOneAndUpdate(
      const C& ctx, const Value& filter, const Value& update,
      quarro::Collection::FindOneAndUpdateBuilders opts = {}) const override;
  quarro::IndexView Indexes() const override;
  Write<quarro::InsertManyResult> InsertMany(
      const C& ctx, const Value& documents,
      quarro::Collection::InsertManyBuilders opts = {}) const override;
  Write<quarro::InsertOneResult> InsertOne(
      const C& ctx, const Value& document,
      quarro::Collection::InsertOneBuilders opts = {}) const override;
  const std::string& Name() const override { return coll_.Name(); }
  Write<quarro::UpdateResult> ReplaceOne(
      const C& ctx, const Value& filter, const Value& replacement,
      quarro::Collection::ReplaceBuilders opts = {}) const override;
  Write<quarro::UpdateResult> UpdateByID(
      const C& ctx, const Value& id, const Value& update,
      quarro::Collection::UpdateOneBuilders opts = {}) const override;
  Write<quarro::UpdateResult> UpdateMany(
      const C& ctx, const Value& filter, const Value& update,
      quarro::Collection::UpdateManyBuilders opts = {}) const override;
  Write<quarro::UpdateResult> UpdateOne(
      const C& ctx, const Value& filter, const Value& update,
      quarro::Collection::UpdateOneBuilders opts = {}) const override;
  WithError<ChangeStreamPtr> Watch(const C& ctx, const Value& pipeline,
                                   ChangeStreamBuilders opts = {}) const override;
  const quarro::Collection& collection() const override { return coll_; }

 protected:
  // This handle behind a shared pointer (a copy when it is not itself held by one).
  virtual UnsafeCollectionPtr Self() const = 0;

 private:
  template <class T, class F>
  Write<T> write(const C& ctx, std::string_view label, F&& call) const;
  SingleResultWithLabeledError single(const C& ctx, bool timed, std::string label,
                                      const std::function<quarro::SingleResult()>& call) const;

  quarro::Collection coll_;
  UnsafeClientPtr client_;
  bool source_;  // the source times reads, the destination writes
};

class SourceCollection final : public collectionHandle {
 public:
  SourceCollection(quarro::Collection coll, std::shared_ptr<const SourceClient> client);

  // A handle over the library's clone, with the same owning client.
  SourceCollection Clone(const quarro::Collection::Builders& opts = {}) const;
  // A new handle over the collection's database whose concerns come from the client options.
  SourceDatabase Database() const;
  UnsafeDatabasePtr UnsafeDatabase() const override;
  const std::shared_ptr<const SourceClient>& Client() const { return sClient_; }

 protected:
  UnsafeCollectionPtr Self() const override;

 private:
  std::shared_ptr<const SourceClient> sClient_;
};

class DestinationCollection final : public collectionHandle {
 public:
  DestinationCollection(quarro::Collection coll, std::shared_ptr<const DestinationClient> client);

  DestinationCollection Clone(const quarro::Collection::Builders& opts = {}) const;
  DestinationDatabase Database() const;
  UnsafeDatabasePtr UnsafeDatabase() const override;
  const std::shared_ptr<const DestinationClient>& Client() const { return dClient_; }

 protected:
  UnsafeCollectionPtr Self() const override;

 private:
  std::shared_ptr<const DestinationClient> dClient_;
};

}  // namespace tandry::util::dbtypes
