// The typed database handles: SourceDatabase and DestinationDatabase. They keep the side of the
// client that made them, label every failure with the side, the database and the operation, time
// the command calls with the operation timer of the context, and send every command through
// MaybeModifyCmd (modify_cmd.h). Handles are immutable and shared freely between threads.
//
//   DestinationDatabase db = dst->Database("app");
//   SingleResultWithLabeledError res = db.RunCommand(ctx, bson::D{{"insert", "c"}, ...}, uuid);
//   if (LabeledError err = res.Err()) ...   // FailedCommand "RunCommand", the caller's command

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/tandry/util/dbtypes/interfaces.h"
#include "internal/tandry/util/dbtypes/single_result.h"

namespace tandry::util::dbtypes {

class SourceCollection;
struct ModifiedCommand;
class DestinationCollection;

// The concerns a handle sends: each from the database options when they set it, else the
// client options'.
struct readWriteConcerns {
  std::shared_ptr<const quarro::readconcern::ReadConcern> readConcern;
  std::shared_ptr<const quarro::writeconcern::WriteConcern> writeConcern;
  std::shared_ptr<const quarro::readpref::ReadPref> readPreference;  // may be null
};

// A failing database-options builder is a programming error that stops the process ("got
// invalid DatabaseOptions from options builders"). has_logger may be null.
readWriteConcerns newReadWriteConcerns(const invariant::HasLogger* has_logger,
                                       const quarro::options::ClientOptions* client_opts,
                                       const quarro::Database::Builders& db_opts);

// Everything both handles share.
class databaseHandle : public UnsafeDatabase, public std::enable_shared_from_this<databaseHandle> {
 public:
  databaseHandle(quarro::Database db, UnsafeClientPtr client, readWriteConcerns concerns)
      : db_(std::move(db)), client_(std::move(client)), concerns_(std::move(concerns)) {}

  WithError<CursorPtr> Aggregate(const C& ctx, const base::reflect::Value& pipeline,
                                 AggregateBuilders opts = {}) const override;
  LabeledError CreateCollection(const C& ctx, std::string name,
                                CreateCollectionBuilders opts = {}) const override;
  LabeledError CreateView(const C& ctx, std::string view_name, std::string view_on,
                          const base::reflect::Value& pipeline,
                          CreateViewBuilders opts = {}) const override;
  LabeledError Drop(const C& ctx) const override;
  WithError<std::vector<std::string>> ListCollectionNames(
      const C& ctx, const base::reflect::Value& filter,
      ListCollectionsBuilders opts = {}) const override;
  WithError<std::vector<quarro::CollectionSpecification>> ListCollectionSpecifications(
      const C& ctx, const base::reflect::Value& filter,
      ListCollectionsBuilders opts = {}) const override;
  WithError<CursorPtr> ListCollections(const C& ctx, const base::reflect::Value& filter,
                                       ListCollectionsBuilders opts = {}) const override;
  const std::string& Name() const override { return db_.Name(); }
  const std::shared_ptr<const quarro::readconcern::ReadConcern>& ReadConcern() const override {
    return concerns_.readConcern;
  }
  const std::shared_ptr<const quarro::readpref::ReadPref>& ReadPreference() const override {
    return concerns_.readPreference;
  }
  SingleResultWithLabeledError RunCommand(const C& ctx, const quarro::bson::D& cmd,
                                          const quarrogo::uuid::UUID& uuid,
                                          RunCmdBuilders opts = {}) const override;
  WithError<CursorPtr> RunCommandCursor(const C& ctx, const quarro::bson::D& cmd,
                                        const quarrogo::uuid::UUID& uuid,
                                        RunCmdBuilders opts = {}) const override;
  WithError<CursorPtr> RunCommandCursorWithoutCollectionUUID(
      const C& ctx, const quarro::bson::D& cmd, RunCmdBuilders opts = {}) const override;
  SingleResultWithLabeledError RunCommandWithoutCollectionUUID(
      const C& ctx, const quarro::bson::D& cmd, RunCmdBuilders opts = {}) const override;
  // RunCommand for a command the caller built as bytes (MaybeModifyEncodedCmd): the same
  // rewriting, timing, label and failures, without encoding a tree. cmd is only read.
  SingleResultWithLabeledError RunEncodedCommand(const C& ctx, const quarro::bson::Raw& cmd,
                                                 const quarrogo::uuid::UUID& uuid,
                                                 RunCmdBuilders opts = {}) const;
  UnsafeClientPtr UnsafeClient() const override { return client_; }
  bool VersionFlagIsEnabled(PerClientVersionFlag flag) const override {
    return client_->VersionFlagIsEnabled(flag);
  }
  WithError<ChangeStreamPtr> Watch(const C& ctx, const base::reflect::Value& pipeline,
                                   ChangeStreamBuilders opts = {}) const override;
  const std::shared_ptr<const quarro::writeconcern::WriteConcern>& WriteConcern() const override {
    return concerns_.writeConcern;
  }
  const quarro::Database& database() const override { return db_; }

 protected:
  // This handle behind a shared pointer for the results it labels (a copy when the handle is
  // not itself held by one).
  virtual UnsafeDatabasePtr Self() const = 0;

 private:
  // The UUID as sent: dropped on a source too old to check it.
  std::optional<quarrogo::uuid::UUID> UUIDToSend(const quarrogo::uuid::UUID& uuid) const;
  SingleResultWithLabeledError runCommand(const C& ctx, const quarro::bson::D& cmd,
                                          const std::optional<quarrogo::uuid::UUID>& uuid,
                                          RunCmdBuilders opts, std::string label) const;
  // Sends what MaybeModifyCmd or MaybeModifyEncodedCmd made; stops timer.
  SingleResultWithLabeledError sendModified(const C& ctx,
                                            std::pair<ModifiedCommand, base::Error> modified,
                                            std::string label,
                                            tdcontext::OperationTimer& timer) const;
  WithError<CursorPtr> runCommandCursor(const C& ctx, const quarro::bson::D& cmd,
                                        const std::optional<quarrogo::uuid::UUID>& uuid,
                                        RunCmdBuilders opts, std::string_view label) const;

  quarro::Database db_;
  UnsafeClientPtr client_;
  readWriteConcerns concerns_;
};

class SourceDatabase final : public databaseHandle {
 public:
  SourceDatabase(quarro::Database db, std::shared_ptr<const SourceClient> client,
                 readWriteConcerns concerns);

  const std::shared_ptr<const SourceClient>& Client() const { return sClient_; }
  SourceCollection Collection(std::string name, quarro::Collection::Builders opts = {}) const;
  UnsafeCollectionPtr UnsafeCollection(std::string name,
                                       quarro::Collection::Builders opts = {}) const override;

 protected:
  UnsafeDatabasePtr Self() const override;

 private:
  std::shared_ptr<const SourceClient> sClient_;
};

class DestinationDatabase final : public databaseHandle {
 public:
  DestinationDatabase(quarro::Database db, std::shared_ptr<const DestinationClient> client,
                      readWriteConcerns concerns);

  const std::shared_ptr<const DestinationClient>& Client() const { return dClient_; }
  DestinationCollection Collection(std::string name, quarro::Collection::Builders opts = {}) const;
  UnsafeCollectionPtr UnsafeCollection(std::string name,
                                       quarro::Collection::Builders opts = {}) const override;

 protected:
  UnsafeDatabasePtr Self() const override;

 private:
  std::shared_ptr<const DestinationClient> dClient_;
};

// Database options that read with read concern "linearizable" on the primary: the sync's metadata
// reads, which must see every write acknowledged before them.
quarro::options::DatabaseOptionsBuilder LinearizablePrimaryReads();

}  // namespace tandry::util::dbtypes
