// Collection: the handle of one collection of a Database. It carries the collection's read
// concern, write concern, read preference, its read and write server selectors and its encoding
// settings (each from the collection options, else the database's), and runs the collection's
// write calls: inserts, updates, replacements and deletes (collection_write.cpp) and the bulk
// write of write models (bulk_write.cpp).
//
//   quarro::Collection coll = client->Database("app").Collection("users");
//   auto ins = coll.InsertOne(ctx, base::reflect::Value::OfConst(doc));
//   if (ins.err) ...; else use ins.result->InsertedID;
//
// A call returns its result record when it has one to give, beside its error: single-document
// calls give none after write errors, multi-document calls give theirs with the exception.
//
// Thread-safety: a Collection never changes once made (Clone makes another) and is shared freely;
// each call builds its own command, session and selector.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-driver/quarro/write_models.h"

namespace quarro::description {
class ServerSelector;
}
namespace quarro::options {
struct ChangeStreamOptions;
}

namespace quarro {

class ChangeStream;
class Client;
class SearchIndexView;

struct InsertOneResult {
  bson::Value InsertedID;  // the document's _id
  bool Acknowledged = false;
};

struct InsertManyResult {
  std::vector<bson::Value> InsertedIDs;  // in document order, failed documents left out
  bool Acknowledged = false;
};

struct DeleteResult {
  int64_t DeletedCount = 0;
  bool Acknowledged = false;
};

struct UpdateResult {
  int64_t MatchedCount = 0;  // upserted documents not counted
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  bson::Value UpsertedID;  // empty when nothing was upserted
  bool Acknowledged = false;
};

// What a write call returns: its result record, absent when the call has none to give, and its
// error (null on success).
template <class T>
struct WriteReturn {
  std::optional<T> result;
  base::Error err;
};

class Collection {
 public:
  using Builders = std::vector<const options::Lister<options::CollectionOptions>*>;
  using InsertOneBuilders = std::vector<const options::Lister<options::InsertOneOptions>*>;
  using InsertManyBuilders = std::vector<const options::Lister<options::InsertManyOptions>*>;
  using DeleteOneBuilders = std::vector<const options::Lister<options::DeleteOneOptions>*>;
  using DeleteManyBuilders = std::vector<const options::Lister<options::DeleteManyOptions>*>;
  using UpdateOneBuilders = std::vector<const options::Lister<options::UpdateOneOptions>*>;
  using UpdateManyBuilders = std::vector<const options::Lister<options::UpdateManyOptions>*>;
  using ReplaceBuilders = std::vector<const options::Lister<options::ReplaceOptions>*>;
  using BulkWriteBuilders = std::vector<const options::Lister<options::BulkWriteOptions>*>;
  using WriteModels = std::vector<std::shared_ptr<const WriteModel>>;

  // A copy with each setting of opts replacing the copied one. The read selector is rebuilt from
  // the (possibly new) read preference; the write selector is shared with this handle.
  Collection Clone(const Builders& opts = {}) const;

  const std::string& Name() const { return name_; }
  const quarro::Database& Database() const { return db_; }

  // The settings the calls of this and the other collection files read. Never null: client,
  // readPreference, the selectors. The concerns, bsonOpts and registry may be null (unset).
  const std::shared_ptr<Client>& client() const { return client_; }
  const quarro::Database& db() const { return db_; }
  const std::shared_ptr<const readconcern::ReadConcern>& readConcern() const {
    return readConcern_;
  }
  const std::shared_ptr<const writeconcern::WriteConcern>& writeConcern() const {
    return writeConcern_;
  }
  const std::shared_ptr<const readpref::ReadPref>& readPreference() const {
    return readPreference_;
  }
  const std::shared_ptr<const description::ServerSelector>& readSelector() const {
    return readSelector_;
  }
  const std::shared_ptr<const description::ServerSelector>& writeSelector() const {
    return writeSelector_;
  }
  const std::shared_ptr<const options::BSONOptions>& bsonOpts() const { return bsonOpts_; }
  const std::shared_ptr<const bson::Registry>& registry() const { return registry_; }

  // The write calls. Documents, filters, updates and replacements are any value the registry
  // encodes as a document (raw bytes included); an update may also be a pipeline. Absent values
  // give ErrNilDocument.

  // The document gets a fresh ObjectID as its first element when it has no _id.
  WriteReturn<InsertOneResult> InsertOne(const base::Context& ctx,
                                         const base::reflect::Value& document,
                                         InsertOneBuilders opts = {}) const;
  // documents: a value holding a list (anything else: "invalid documents: ..." with ErrNotSlice;
  // an empty list: with ErrEmptySlice). After write errors the result lists the ids of the
  // documents that were inserted, beside a BulkWriteException.
  WriteReturn<InsertManyResult> InsertMany(const base::Context& ctx,
                                           const base::reflect::Value& documents,
                                           InsertManyBuilders opts = {}) const;
  // The same for any range of documents.
  template <std::ranges::input_range R>
  requires(!std::is_same_v<std::remove_cvref_t<R>, base::reflect::Value>)
      WriteReturn<InsertManyResult> InsertMany(const base::Context& ctx, const R& documents,
                                               InsertManyBuilders opts = {})
  const {
    std::vector<base::reflect::Value> docs;
    if constexpr (std::ranges::sized_range<R>) docs.reserve(std::ranges::size(documents));
    for (const auto& d : documents) docs.push_back(base::reflect::Value::OfConst(d));
    return insertMany(ctx, docs, std::move(opts));
  }

  WriteReturn<DeleteResult> DeleteOne(const base::Context& ctx, const base::reflect::Value& filter,
                                      DeleteOneBuilders opts = {}) const;
  WriteReturn<DeleteResult> DeleteMany(const base::Context& ctx, const base::reflect::Value& filter,
                                       DeleteManyBuilders opts = {}) const;

  // UpdateOne with the filter {_id: id}; an absent id gives "invalid id: ..." with ErrNilValue.
  WriteReturn<UpdateResult> UpdateByID(const base::Context& ctx, const base::reflect::Value& id,
                                       const base::reflect::Value& update,
                                       UpdateOneBuilders opts = {}) const;
  // update: operators only (its first key begins with '$'), or a pipeline.
  WriteReturn<UpdateResult> UpdateOne(const base::Context& ctx, const base::reflect::Value& filter,
                                      const base::reflect::Value& update,
                                      UpdateOneBuilders opts = {}) const;
  WriteReturn<UpdateResult> UpdateMany(const base::Context& ctx, const base::reflect::Value& filter,
                                       const base::reflect::Value& update,
                                       UpdateManyBuilders opts = {}) const;
  // replacement: no operators (its first key must not begin with '$').
  WriteReturn<UpdateResult> ReplaceOne(const base::Context& ctx, const base::reflect::Value& filter,
                                       const base::reflect::Value& replacement,
                                       ReplaceBuilders opts = {}) const;

  // Indexes, find-and-modify and drop (index_view.cpp, collection_modify.cpp).
  using FindOneAndDeleteBuilders =
      std::vector<const options::Lister<options::FindOneAndDeleteOptions>*>;
  using FindOneAndReplaceBuilders =
      std::vector<const options::Lister<options::FindOneAndReplaceOptions>*>;
  using FindOneAndUpdateBuilders =
      std::vector<const options::Lister<options::FindOneAndUpdateOptions>*>;
  using DropBuilders = std::vector<const options::Lister<options::DropCollectionOptions>*>;

  // The collection's index view (index_view.h).
  IndexView Indexes() const;
  // The collection's search-index view (search_index_view.h), over a copy of this handle whose read
  // and write concerns are cleared.
  SearchIndexView SearchIndexes() const;

  // One findAndModify command: the first document matching filter (in sort order) is removed,
  // replaced or updated, and comes back before the change, or after it with ReturnDocument
  // After. Every failure is kept in the result; no match gives ErrNoDocuments, and an
  // unacknowledged write gives a result with Acknowledged false and no document.
  SingleResult FindOneAndDelete(const base::Context& ctx, const base::reflect::Value& filter,
                                FindOneAndDeleteBuilders opts = {}) const;
  // replacement: no operators (its first key must not begin with '$').
  SingleResult FindOneAndReplace(const base::Context& ctx, const base::reflect::Value& filter,
                                 const base::reflect::Value& replacement,
                                 FindOneAndReplaceBuilders opts = {}) const;
  // update: operators only (its first key begins with '$'), or a pipeline.
  SingleResult FindOneAndUpdate(const base::Context& ctx, const base::reflect::Value& filter,
                                const base::reflect::Value& update,
                                FindOneAndUpdateBuilders opts = {}) const;

  // Drops the collection; one that does not exist is dropped too. With the EncryptedFields
  // option its two state collections are dropped first (each named just before its drop).
  [[nodiscard]] base::Error Drop(const base::Context& ctx, DropBuilders opts = {}) const;

  // A change stream over this collection, with its read concern and read preference. Defined
  // with the change stream (collection_watch.cpp).
  [[nodiscard]] base::Result<std::unique_ptr<ChangeStream>> Watch(
      const base::Context& ctx, const base::reflect::Value& pipeline,
      std::vector<const options::Lister<options::ChangeStreamOptions>*> opts = {}) const;

  // The read calls (collection_read.cpp). Filters are any value the registry encodes as a
  // document (absent: ErrNilDocument); a hint or sort given as a map of several keys is refused
  // with ErrMapForOrderedArgument before anything is sent. Each call runs in the context's
  // session or an implicit one, which a returned cursor takes over; inside a running transaction
  // no read concern is sent and the server is chosen by the transaction's read preference.
  using FindBuilders = std::vector<const options::Lister<options::FindOptions>*>;
  using FindOneBuilders = std::vector<const options::Lister<options::FindOneOptions>*>;
  using AggregateBuilders = std::vector<const options::Lister<options::AggregateOptions>*>;
  using CountBuilders = std::vector<const options::Lister<options::CountOptions>*>;
  using EstimatedDocumentCountBuilders =
      std::vector<const options::Lister<options::EstimatedDocumentCountOptions>*>;
  using DistinctBuilders = std::vector<const options::Lister<options::DistinctOptions>*>;

  // A negative limit asks for one batch of at most its absolute value. No maxTimeMS is derived
  // from the context's deadline.
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> Find(const base::Context& ctx,
                                                           const base::reflect::Value& filter,
                                                           FindBuilders opts = {}) const;
  // The first matching document: a find with limit 1 in a single batch, with the maxTimeMS of the
  // context's deadline. Failures are held by the result (ErrNoDocuments when nothing matched).
  SingleResult FindOne(const base::Context& ctx, const base::reflect::Value& filter,
                       FindOneBuilders opts = {}) const;
  // pipeline: a list of stages (Pipeline, a list of documents, a raw array...). One ending in
  // $out or $merge carries the write concern, is never retried and chooses its server as an
  // output aggregate; a write-concern failure of it is a WriteConcernError.
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> Aggregate(
      const base::Context& ctx, const base::reflect::Value& pipeline,
      AggregateBuilders opts = {}) const;
  // The documents matching filter, counted by an aggregate; 0 when nothing matches.
  [[nodiscard]] base::Result<int64_t> CountDocuments(const base::Context& ctx,
                                                     const base::reflect::Value& filter,
                                                     CountBuilders opts = {}) const;
  // The collection's document count from its metadata (the count command); 0 for a missing
  // collection.
  [[nodiscard]] base::Result<int64_t> EstimatedDocumentCount(
      const base::Context& ctx, EstimatedDocumentCountBuilders opts = {}) const;
  // The distinct values of field among the documents matching filter; failures are held by the
  // result.
  DistinctResult Distinct(const base::Context& ctx, const std::string& field,
                          const base::reflect::Value& filter, DistinctBuilders opts = {}) const;

  // The models in as few commands as possible (bulk_write.cpp): an ordered write (the default)
  // groups runs of one kind and stops at the first failing group; an unordered one sends all
  // inserts, then the update-one and replace-one models, the update-many, the delete-one and the
  // delete-many models. Write failures come back as one BulkWriteException beside the result;
  // an empty list or a null model fails before anything is sent, with no result.
  WriteReturn<BulkWriteResult> BulkWrite(const base::Context& ctx, const WriteModels& models,
                                         BulkWriteBuilders opts = {}) const;

 private:
  friend Collection newCollection(const quarro::Database& db, std::string name,
                                  const Builders& opts);
  explicit Collection(quarro::Database db) : db_(std::move(db)) {}

  WriteReturn<InsertManyResult> insertMany(const base::Context& ctx,
                                           std::span<const base::reflect::Value> documents,
                                           InsertManyBuilders opts) const;

  std::shared_ptr<Client> client_;
  quarro::Database db_;
  std::string name_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  std::shared_ptr<const description::ServerSelector> readSelector_;
  std::shared_ptr<const description::ServerSelector> writeSelector_;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
};

// Each setting from the folded options when set, else the database's.
Collection newCollection(const quarro::Database& db, std::string name,
                         const Collection::Builders& opts = {});

// "db.coll.sub" -> {"db", "coll.sub"}; without a dot: {"", the whole text}.
std::pair<std::string, std::string> splitNamespace(std::string_view ns);

}  // namespace quarro
