/*
 * Implements the database handles on top of the library's database object. Commands share one
 * path: the public method settles whether a collection UUID goes along, a timer is made,
 * MaybeModifyCmd or MaybeModifyEncodedCmd rewrites the command, the library sends it, and the
 * outcome comes back labelled. The other calls, such as Aggregate, ListCollections and Watch, go
 * straight to the library and label failures, without a timer. The source and destination classes
 * add the typed client, which they pass to the collections they open, and Self, which gives a
 * result a shared pointer to its database handle.
 */
#include "internal/tandry/util/dbtypes/database.h"

#include <utility>

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/labeled_errors.h"
#include "internal/tandry/util/dbtypes/modify_cmd.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/quarroext/options_from_builders.h"

namespace tandry::util::dbtypes {

// Settles each of the three settings separately: the database options win, and the client options
// fill only what is still null. If the database options set just WriteConcern, the write concern
// is theirs while the read concern and read preference come from the client. With a null
// client_opts, or a client field that is null too, the result's field stays null.
readWriteConcerns newReadWriteConcerns(const invariant::HasLogger* has_logger,
                                       const quarro::options::ClientOptions* client_opts,
                                       const quarro::Database::Builders& db_opts) {
  auto [opts, err] =
      quarrogo::quarroext::OptionsFromBuilders<quarro::options::DatabaseOptions>(db_opts);
  // opts is meaningful only if the builders succeeded, so this check must stay ahead of the reads
  // below.
  invariant::AssertNoError(has_logger, err, "got invalid DatabaseOptions from options builders");
  readWriteConcerns c;
  c.readConcern = opts.ReadConcern;
  c.writeConcern = opts.WriteConcern;
  c.readPreference = opts.ReadPreference;
  if (client_opts != nullptr) {
    if (c.readConcern == nullptr) c.readConcern = client_opts->ReadConcern;
    if (c.writeConcern == nullptr) c.writeConcern = client_opts->WriteConcern;
    if (c.readPreference == nullptr) c.readPreference = client_opts->ReadPreference;
  }
  return c;
}

// On failure the cursor is null and the error carries the operation name; on success the error is
// null. ListCollections and Watch return their pairs the same way.
WithError<CursorPtr> databaseHandle::Aggregate(const C& ctx, const base::reflect::Value& pipeline,
                                               AggregateBuilders opts) const {
  auto r = db_.Aggregate(ctx, pipeline, std::move(opts));
  if (!r) return {nullptr, newLabeledErrorForDatabase(r.error(), *this, "Aggregate")};
  return {std::move(*r), nullptr};
}

// The library's error is passed on without a test first, so newLabeledErrorForDatabase also
// receives the outcome of a successful call. CreateView and Drop work the same way.
LabeledError databaseHandle::CreateCollection(const C& ctx, std::string name,
                                              CreateCollectionBuilders opts) const {
  return newLabeledErrorForDatabase(db_.CreateCollection(ctx, std::move(name), std::move(opts)),
                                    *this, "CreateCollection");
}

LabeledError databaseHandle::CreateView(const C& ctx, std::string view_name, std::string view_on,
                                        const base::reflect::Value& pipeline,
                                        CreateViewBuilders opts) const {
  return newLabeledErrorForDatabase(
      db_.CreateView(ctx, std::move(view_name), std::move(view_on), pipeline, std::move(opts)),
      *this, "CreateView");
}

LabeledError databaseHandle::Drop(const C& ctx) const {
  return newLabeledErrorForDatabase(db_.Drop(ctx), *this, "Drop");
}

WithError<std::vector<std::string>> databaseHandle::ListCollectionNames(
    const C& ctx, const base::reflect::Value& filter, ListCollectionsBuilders opts) const {
  auto r = db_.ListCollectionNames(ctx, filter, std::move(opts));
  // The list is empty on failure, but it can also be empty when nothing matches the filter, so
  // callers must check the error to tell the two apart.
  if (!r) return {{}, newLabeledErrorForDatabase(r.error(), *this, "ListCollectionNames")};
  return {std::move(*r), nullptr};
}

WithError<std::vector<quarro::CollectionSpecification>>
databaseHandle::ListCollectionSpecifications(const C& ctx, const base::reflect::Value& filter,
                                             ListCollectionsBuilders opts) const {
  auto r = db_.ListCollectionSpecifications(ctx, filter, std::move(opts));
  if (!r) {
    return {{}, newLabeledErrorForDatabase(r.error(), *this, "ListCollectionSpecifications")};
  }
  return {std::move(*r), nullptr};
}

WithError<CursorPtr> databaseHandle::ListCollections(const C& ctx,
                                                     const base::reflect::Value& filter,
                                                     ListCollectionsBuilders opts) const {
  auto r = db_.ListCollections(ctx, filter, std::move(opts));
  if (!r) return {nullptr, newLabeledErrorForDatabase(r.error(), *this, "ListCollections")};
  return {std::move(*r), nullptr};
}

WithError<ChangeStreamPtr> databaseHandle::Watch(const C& ctx, const base::reflect::Value& pipeline,
                                                 ChangeStreamBuilders opts) const {
  auto r = db_.Watch(ctx, pipeline, std::move(opts));
  if (!r) return {nullptr, newLabeledErrorForDatabase(r.error(), *this, "Watch")};
  return {std::move(*r), nullptr};
}

std::optional<quarrogo::uuid::UUID> databaseHandle::UUIDToSend(
    const quarrogo::uuid::UUID& uuid) const {
  // Servers before 6.0 refuse the field; the destination is never that old.
  if (client_->ClientType().IsSource() &&
      client_->VersionFlagIsEnabled(PerClientVersionFlag::CollUUIDParameterNotSupported)) {
    // From here on the command is treated like one from the WithoutCollectionUUID methods, except
    // that its label stays that of the method the caller used.
    return std::nullopt;
  }
  return uuid;
}

SingleResultWithLabeledError databaseHandle::runCommand(
    const C& ctx, const quarro::bson::D& cmd, const std::optional<quarrogo::uuid::UUID>& uuid,
    RunCmdBuilders opts, std::string label) const {
  // The timer is made before MaybeModifyCmd runs, because the rewriting belongs to the timed
  // operation. sendModified only borrows it, and this unique_ptr keeps it alive until that call
  // returns.
  std::unique_ptr<tdcontext::OperationTimer> timer = ctx.NewOperationTimer();
  return sendModified(ctx, MaybeModifyCmd(ctx, *this, cmd, uuid, std::move(opts)), std::move(label),
                      *timer);
}

// Shared end of runCommand and RunEncodedCommand. It owns modified, so the rewritten command and
// its options stay alive while the library uses them. Both ways out stop the timer, and a new
// early return would have to do so too.
SingleResultWithLabeledError databaseHandle::sendModified(
    const C& ctx, std::pair<ModifiedCommand, base::Error> modified, std::string label,
    tdcontext::OperationTimer& timer) const {
  auto& [mod, err] = modified;
  if (err) {
    timer.Stop(ctx);
    // Nothing was sent, so the rewriting error is wrapped in a SingleResult. Callers then find it
    // through the same result type as a server failure, but with an empty command in place of the
    // caller's.
    return SingleResultWithLabeledError(Self(), nullptr, std::move(label),
                                        quarro::SingleResult(std::move(err)), {});
  }
  quarro::SingleResult res =
      db_.RunCommand(ctx, base::reflect::Value::OfConst(*mod.command), mod.opts);
  // The label gets mod.Caller() rather than the command that was sent, so a failure shows what the
  // caller wrote. The result is built before the timer stops.
  SingleResultWithLabeledError out(Self(), nullptr, std::move(label), std::move(res), mod.Caller());
  timer.Stop(ctx);
  return out;
}

// Cursor counterpart of runCommand. It returns a plain pair, so failures are labelled here with
// the database and operation, without the caller's command. label stays a view and is copied into
// a string only on failure.
WithError<CursorPtr> databaseHandle::runCommandCursor(
    const C& ctx, const quarro::bson::D& cmd, const std::optional<quarrogo::uuid::UUID>& uuid,
    RunCmdBuilders opts, std::string_view label) const {
  std::unique_ptr<tdcontext::OperationTimer> timer = ctx.NewOperationTimer();
  auto [mod, err] = MaybeModifyCmd(ctx, *this, cmd, uuid, std::move(opts));
  WithError<CursorPtr> out;
  if (err) {
    out.second = newLabeledErrorForDatabase(err, *this, std::string(label));
  } else if (auto r =
                 db_.RunCommandCursor(ctx, base::reflect::Value::OfConst(*mod.command), mod.opts)) {
    out.first = std::move(*r);
  } else {
    // r is declared in the condition above and is still in scope in this branch, which is how its
    // error can be read here.
    out.second = newLabeledErrorForDatabase(r.error(), *this, std::string(label));
  }
  // All three outcomes, a failed rewrite, a cursor and a failed send, meet here, so the timer is
  // stopped exactly once.
  timer->Stop(ctx);
  return out;
}

SingleResultWithLabeledError databaseHandle::RunCommand(const C& ctx, const quarro::bson::D& cmd,
                                                        const quarrogo::uuid::UUID& uuid,
                                                        RunCmdBuilders opts) const {
  return runCommand(ctx, cmd, UUIDToSend(uuid), std::move(opts), "RunCommand");
}

SingleResultWithLabeledError databaseHandle::RunEncodedCommand(const C& ctx,
                                                               const quarro::bson::Raw& cmd,
                                                               const quarrogo::uuid::UUID& uuid,
                                                               RunCmdBuilders opts) const {
  // Repeats the timer step of runCommand because the rewriting call differs: it takes the encoded
  // bytes instead of a tree. The label is "RunCommand" as well, so failures from both forms read
  // alike.
  std::unique_ptr<tdcontext::OperationTimer> timer = ctx.NewOperationTimer();
  return sendModified(
      ctx, MaybeModifyEncodedCmd(ctx, *this, cmd.bytes(), UUIDToSend(uuid), std::move(opts)),
      "RunCommand", *timer);
}

WithError<CursorPtr> databaseHandle::RunCommandCursor(const C& ctx, const quarro::bson::D& cmd,
                                                      const quarrogo::uuid::UUID& uuid,
                                                      RunCmdBuilders opts) const {
  return runCommandCursor(ctx, cmd, UUIDToSend(uuid), std::move(opts), "RunCommandCursor");
}

WithError<CursorPtr> databaseHandle::RunCommandCursorWithoutCollectionUUID(
    const C& ctx, const quarro::bson::D& cmd, RunCmdBuilders opts) const {
  // nullopt bypasses UUIDToSend, so no version check takes place and no UUID is passed on for
  // either side.
  return runCommandCursor(ctx, cmd, std::nullopt, std::move(opts),
                          "RunCommandCursorWithoutCollectionUUID");
}

SingleResultWithLabeledError databaseHandle::RunCommandWithoutCollectionUUID(
    const C& ctx, const quarro::bson::D& cmd, RunCmdBuilders opts) const {
  return runCommand(ctx, cmd, std::nullopt, std::move(opts), "RunCommandWithoutCollectionUUID");
}

// --- The two sides
// ---------------------------------------------------------------------------------

SourceDatabase::SourceDatabase(quarro::Database db, std::shared_ptr<const SourceClient> client,
                               readWriteConcerns concerns)
    : databaseHandle(std::move(db), client, std::move(concerns)), sClient_(std::move(client)) {}

// The collection gets its own shared pointer to the typed client, so it can be used after this
// database handle is gone.
SourceCollection SourceDatabase::Collection(std::string name,
                                            quarro::Collection::Builders opts) const {
  return SourceCollection(database().Collection(std::move(name), std::move(opts)), sClient_);
}

UnsafeCollectionPtr SourceDatabase::UnsafeCollection(std::string name,
                                                     quarro::Collection::Builders opts) const {
  // Puts the handle under a shared pointer, which is what makes weak_from_this work for
  // collectionHandle.
  return std::make_shared<SourceCollection>(Collection(std::move(name), std::move(opts)));
}

UnsafeDatabasePtr SourceDatabase::Self() const {
  // lock gives null when no shared pointer holds this handle, as with a SourceDatabase kept as a
  // local variable. The copy below then gets a control block of its own, so a result can outlive
  // the local handle. Such a handle is copied on each call.
  if (auto p = weak_from_this().lock()) return p;
  return std::make_shared<SourceDatabase>(*this);
}

// The base is initialised before dClient_, so client is first copied into the base's untyped
// pointer and only then moved into the member. Both pointers share ownership of one client.
DestinationDatabase::DestinationDatabase(quarro::Database db,
                                         std::shared_ptr<const DestinationClient> client,
                                         readWriteConcerns concerns)
    : databaseHandle(std::move(db), client, std::move(concerns)), dClient_(std::move(client)) {}

DestinationCollection DestinationDatabase::Collection(std::string name,
                                                      quarro::Collection::Builders opts) const {
  return DestinationCollection(database().Collection(std::move(name), std::move(opts)), dClient_);
}

UnsafeCollectionPtr DestinationDatabase::UnsafeCollection(std::string name,
                                                          quarro::Collection::Builders opts) const {
  return std::make_shared<DestinationCollection>(Collection(std::move(name), std::move(opts)));
}

UnsafeDatabasePtr DestinationDatabase::Self() const {
  // Same rule as SourceDatabase::Self: share the existing owner if there is one, otherwise return
  // an owned copy.
  if (auto p = weak_from_this().lock()) return p;
  return std::make_shared<DestinationDatabase>(*this);
}

// Sets the read concern and read preference but no write concern. When newReadWriteConcerns reads
// these options, both read settings override the client's, while the write concern still comes
// from the client options.
quarro::options::DatabaseOptionsBuilder LinearizablePrimaryReads() {
  auto opts = quarro::options::Database();
  opts.SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
                          quarro::readconcern::ReadConcern{.Level = "linearizable"}))
      .SetReadPreference(quarro::readpref::Primary());
  return opts;
}

}  // namespace tandry::util::dbtypes
