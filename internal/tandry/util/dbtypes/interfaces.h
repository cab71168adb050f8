// The side-neutral interfaces over the typed handles of the two clusters: UnsafeClient,
// UnsafeDatabase and UnsafeCollection. Code that works the same way on the source and on the
// destination takes these; code that must not mix the sides takes the typed handles (client.h,
// database.h, collection.h). Every failure that comes back is a LabeledError naming the cluster
// side and the failed operation, and where known the database, collection and command.
//
// The handles are immutable values behind shared pointers and are shared between threads freely;
// the library objects under them are safe for concurrent use.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/reflect/value.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/single_result.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/write_models.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/serverstorage/serverstorage.h"
#include "quarro-go/uuid/uuid.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {

// The handles read one cluster's feature switches; the flags themselves live with the other
// version flags.
using versionflags::CreatePerClientVersionFlags;
using versionflags::PerClientVersionFlag;
using versionflags::PerClientVersionFlags;

using shared::labelederror::LabeledError;
using tdcontext::C;

class SourceClient;
class DestinationClient;
class UnsafeClient;
class UnsafeDatabase;
class UnsafeCollection;
class SingleResultWithLabeledError;

// Names used in the interfaces below, where a member function of the same name would hide them.
using Side = quarrogo::clienttype::ClientType;
using StorageKind = quarrogo::quarroext::serverstorage::StorageType;
using UnsafeClientPtr = std::shared_ptr<const UnsafeClient>;
using UnsafeDatabasePtr = std::shared_ptr<const UnsafeDatabase>;
using UnsafeCollectionPtr = std::shared_ptr<const UnsafeCollection>;
using CursorPtr = std::unique_ptr<quarro::Cursor>;
using ChangeStreamPtr = std::unique_ptr<quarro::ChangeStream>;
using ChangeStreamBuilders =
    std::vector<const quarro::options::Lister<quarro::options::ChangeStreamOptions>*>;
// A value with the failure that came with it (null on success).
template <class T>
using WithError = std::pair<T, LabeledError>;
// A session callback: it gets the operation context that carries the library session.
using SessionFn = std::function<base::Error(const C&)>;

class UnsafeClient {
 public:
  virtual ~UnsafeClient() = default;

  // This side's handle itself, or a new handle of the other side over the same library client.
  virtual std::shared_ptr<const DestinationClient> AsDestinationClient() const = 0;
  virtual std::shared_ptr<const SourceClient> AsSourceClient() const = 0;
  // "source" or "destination".
  virtual Side ClientType() const = 0;
  // Ends the library client for every handle that shares it. Label "Disconnect".
  [[nodiscard]] virtual LabeledError Disconnect(const C& ctx) const = 0;
  virtual const std::shared_ptr<quarro::Client>& GetClient() const = 0;
  virtual const std::shared_ptr<quarro::options::ClientOptions>& GetClientOptions() const = 0;
  virtual quarrogo::versions::ServerVersion GetVersion() const = 0;
  // Label "ListDatabaseNames".
  [[nodiscard]] virtual WithError<std::vector<std::string>> ListDatabaseNames(
      const C& ctx, const base::reflect::Value& filter,
      quarro::Client::ListDatabasesBuilders opts = {}) const = 0;
  // Label "ListDatabases".
  [[nodiscard]] virtual WithError<quarro::ListDatabasesResult> ListDatabases(
      const C& ctx, const base::reflect::Value& filter,
      quarro::Client::ListDatabasesBuilders opts = {}) const = 0;
  // The sessions checked out of the library client's pool.
  virtual int64_t NumberSessionsInProgress() const = 0;
  // Label "Ping".
  [[nodiscard]] virtual LabeledError Ping(
      const C& ctx, std::shared_ptr<const quarro::readpref::ReadPref> rp = nullptr) const = 0;
  virtual StorageKind StorageType() const = 0;
  // The operation timeout of the client options; absent when none is set.
  virtual std::optional<base::Duration> Timeout() const = 0;
  // A database handle of the same side (database.h).
  virtual UnsafeDatabasePtr UnsafeDatabase(std::string name,
                                           quarro::Database::Builders opts = {}) const = 0;
  // Labels "UseSession" and "UseSessionWithOptions".
  [[nodiscard]] virtual LabeledError UseSession(const C& ctx, const SessionFn& fn) const = 0;
  [[nodiscard]] virtual LabeledError UseSessionWithOptions(const C& ctx,
                                                           quarro::Client::SessionBuilders opts,
                                                           const SessionFn& fn) const = 0;
  // False when the client has no flags.
  virtual bool VersionFlagIsEnabled(PerClientVersionFlag flag) const = 0;
  // A cluster-wide change stream. Label "Watch".
  [[nodiscard]] virtual WithError<ChangeStreamPtr> Watch(const C& ctx,
                                                         const base::reflect::Value& pipeline,
                                                         ChangeStreamBuilders opts = {}) const = 0;
};

class UnsafeDatabase {
 public:
  using AggregateBuilders = quarro::Collection::AggregateBuilders;
  using CreateCollectionBuilders = quarro::Database::CreateCollectionBuilders;
  using CreateViewBuilders = quarro::Database::CreateViewBuilders;
  using ListCollectionsBuilders = quarro::Database::ListCollectionsBuilders;
  using RunCmdBuilders = quarro::Database::RunCmdBuilders;

  virtual ~UnsafeDatabase() = default;

  [[nodiscard]] virtual WithError<CursorPtr> Aggregate(const C& ctx,
                                                       const base::reflect::Value& pipeline,
                                                       AggregateBuilders opts = {}) const = 0;
  [[nodiscard]] virtual LabeledError CreateCollection(const C& ctx, std::string name,
                                                      CreateCollectionBuilders opts = {}) const = 0;
  [[nodiscard]] virtual LabeledError CreateView(const C& ctx, std::string view_name,
                                                std::string view_on,
                                                const base::reflect::Value& pipeline,
                                                CreateViewBuilders opts = {}) const = 0;
  [[nodiscard]] virtual LabeledError Drop(const C& ctx) const = 0;
  [[nodiscard]] virtual WithError<std::vector<std::string>> ListCollectionNames(
      const C& ctx, const base::reflect::Value& filter,
      ListCollectionsBuilders opts = {}) const = 0;
  [[nodiscard]] virtual WithError<std::vector<quarro::CollectionSpecification>>
  ListCollectionSpecifications(const C& ctx, const base::reflect::Value& filter,
                               ListCollectionsBuilders opts = {}) const = 0;
  [[nodiscard]] virtual WithError<CursorPtr> ListCollections(
      const C& ctx, const base::reflect::Value& filter,
      ListCollectionsBuilders opts = {}) const = 0;
  virtual const std::string& Name() const = 0;
  virtual const std::shared_ptr<const quarro::readconcern::ReadConcern>& ReadConcern() const = 0;
  // May be null.
  virtual const std::shared_ptr<const quarro::readpref::ReadPref>& ReadPreference() const = 0;
  // The command with the collection UUID the server must check (dropped on sources too old to
  // take it) and, outside sessions, the concern of its name (modify_cmd.h). Timed. Label
  // "RunCommand"; the failure keeps the command as the caller gave it.
  virtual SingleResultWithLabeledError RunCommand(const C& ctx, const quarro::bson::D& cmd,
                                                  const quarrogo::uuid::UUID& uuid,
                                                  RunCmdBuilders opts = {}) const = 0;
  // The same for commands that answer with a cursor. Label "RunCommandCursor".
  [[nodiscard]] virtual WithError<CursorPtr> RunCommandCursor(const C& ctx,
                                                              const quarro::bson::D& cmd,
                                                              const quarrogo::uuid::UUID& uuid,
                                                              RunCmdBuilders opts = {}) const = 0;
  [[nodiscard]] virtual WithError<CursorPtr> RunCommandCursorWithoutCollectionUUID(
      const C& ctx, const quarro::bson::D& cmd, RunCmdBuilders opts = {}) const = 0;
  virtual SingleResultWithLabeledError RunCommandWithoutCollectionUUID(
      const C& ctx, const quarro::bson::D& cmd, RunCmdBuilders opts = {}) const = 0;
  virtual UnsafeClientPtr UnsafeClient() const = 0;
  virtual UnsafeCollectionPtr UnsafeCollection(std::string name,
                                               quarro::Collection::Builders opts = {}) const = 0;
  virtual bool VersionFlagIsEnabled(PerClientVersionFlag flag) const = 0;
  [[nodiscard]] virtual WithError<ChangeStreamPtr> Watch(const C& ctx,
                                                         const base::reflect::Value& pipeline,
                                                         ChangeStreamBuilders opts = {}) const = 0;
  virtual const std::shared_ptr<const quarro::writeconcern::WriteConcern>& WriteConcern() const = 0;
  // The library handle, for this package's own use.
  virtual const quarro::Database& database() const = 0;
};

class UnsafeCollection {
 public:
  using Value = base::reflect::Value;
  template <class T>
  using Write = WithError<std::optional<T>>;

  virtual ~UnsafeCollection() = default;

  [[nodiscard]] virtual WithError<CursorPtr> Aggregate(
      const C& ctx, const Value& pipeline,
      quarro::Collection::AggregateBuilders opts = {}) const = 0;
  [[nodiscard]] virtual Write<quarro::BulkWriteResult> BulkWrite(
      const C& ctx, const quarro::Collection::WriteModels& models,
      quarro::Collection::BulkWriteBuilders opts = {}) const = 0;
  [[nodiscard]] virtual WithError<int64_t> CountDocuments(
      const C& ctx, const Value& filter, quarro::Collection::CountBuilders opts = {}) const = 0;
  [[nodiscard]] virtual Write<quarro::DeleteResult> DeleteMany(
      const C& ctx, const Value& filter,
      quarro::Collection::DeleteManyBuilders opts = {}) const = 0;
  [[nodiscard]] virtual Write<quarro::DeleteResult> DeleteOne(
      const C& ctx, const Value& filter, quarro::Collection::DeleteOneBuilders opts = {}) const = 0;
  // The library's result, its error neither labelled nor timed.
  virtual quarro::DistinctResult Distinct(const C& ctx, const std::string& field,
                                          const Value& filter,
                                          quarro::Collection::DistinctBuilders opts = {}) const = 0;
  [[nodiscard]] virtual LabeledError Drop(const C& ctx) const = 0;
  [[nodiscard]] virtual WithError<int64_t> EstimatedDocumentCount(
      const C& ctx, quarro::Collection::EstimatedDocumentCountBuilders opts = {}) const = 0;
  [[nodiscard]] virtual WithError<CursorPtr> Find(
      const C& ctx, const Value& filter, quarro::Collection::FindBuilders opts = {}) const = 0;
  virtual SingleResultWithLabeledError FindOne(
      const C& ctx, const Value& filter, quarro::Collection::FindOneBuilders opts = {}) const = 0;
  virtual SingleResultWithLabeledError FindOneAndDelete(
      const C& ctx, const Value& filter,
      quarro::Collection::FindOneAndDeleteBuilders opts = {}) const = 0;
  virtual SingleResultWithLabeledError FindOneAndReplace(
      const C& ctx, const Value& filter, const Value& replacement,
      quarro::Collection::FindOneAndReplaceBuilders opts = {}) const = 0;
  virtual SingleResultWithLabeledError FindOneAndUpdate(
      const C& ctx, const Value& filter, const Value& update,
      quarro::Collection::FindOneAndUpdateBuilders opts = {}) const = 0;
  virtual quarro::IndexView Indexes() const = 0;
  [[nodiscard]] virtual Write<quarro::InsertManyResult> InsertMany(
      const C& ctx, const Value& documents,
      quarro::Collection::InsertManyBuilders opts = {}) const = 0;
  [[nodiscard]] virtual Write<quarro::InsertOneResult> InsertOne(
      const C& ctx, const Value& document,
      quarro::Collection::InsertOneBuilders opts = {}) const = 0;
  virtual const std::string& Name() const = 0;
  [[nodiscard]] virtual Write<quarro::UpdateResult> ReplaceOne(
      const C& ctx, const Value& filter, const Value& replacement,
      quarro::Collection::ReplaceBuilders opts = {}) const = 0;
  // A database handle of the same side whose concerns come from the client options alone.
  virtual UnsafeDatabasePtr UnsafeDatabase() const = 0;
  [[nodiscard]] virtual Write<quarro::UpdateResult> UpdateByID(
      const C& ctx, const Value& id, const Value& update,
      quarro::Collection::UpdateOneBuilders opts = {}) const = 0;
  [[nodiscard]] virtual Write<quarro::UpdateResult> UpdateMany(
      const C& ctx, const Value& filter, const Value& update,
      quarro::Collection::UpdateManyBuilders opts = {}) const = 0;
  [[nodiscard]] virtual Write<quarro::UpdateResult> UpdateOne(
      const C& ctx, const Value& filter, const Value& update,
      quarro::Collection::UpdateOneBuilders opts = {}) const = 0;
  [[nodiscard]] virtual WithError<ChangeStreamPtr> Watch(const C& ctx, const Value& pipeline,
                                                         ChangeStreamBuilders opts = {}) const = 0;
  // The library handle, for this package's own use.
  virtual const quarro::Collection& collection() const = 0;
};

}  // namespace tandry::util::dbtypes
