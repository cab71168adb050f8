/*
 * Applies create events to the destination. For a collection, the path is a loop: look up the
 * source UUID in the UUID map, create the temporary collection, read back its UUID, then persist
 * and cache an entry pairing the two UUIDs. The persisted insert decides races, so a handler that
 * loses any step goes back to the look-up instead of failing. For a view, one retried command
 * under the view's own name is enough, and the map is not touched. The methods are const and share
 * state only through the UUID map and the destination itself.
 */
#include "internal/tandry/cea/create_event_handler.h"

#include "base/format.h"
#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/cea/ddl_event_applier_internal.h"
#include "internal/tandry/eventutil/collation_desc.h"
#include "internal/tandry/eventutil/create_cmd.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qe = quarrogo::quarroext;
using globalstate::UUIDEntry;
using internal_ddl::Destination;
using internal_ddl::EventColl;
using internal_ddl::EventDB;
using quarrogo::uuid::UUID;

// Built from the source UUID and not from the collection name, so handlers working on the same
// event arrive at the same name without talking to each other. A source collection that is dropped
// and created again under its old name has a new UUID and so gets a different temporary name.
std::string TempCollectionName(const UUID& src_uuid) { return "tandry.tmp." + src_uuid.String(); }

// Members are initialised in the order the class declares them, which puts dstClient_ before
// uuidMapStore_. The store is therefore built from the member, because opts.DstClient has been
// moved from by then. Swapping the two declarations would make the store read an uninitialised
// pointer.
CreateEventHandler::CreateEventHandler(CreateEventHandlerOptions opts)
    : retrySettings_(std::move(opts.RetrySettings)),
      dstClient_(std::move(opts.DstClient)),
      uuidMap_(std::move(opts.UUIDMap)),
      uuidMapStore_(dstClient_
                        ? std::make_shared<globalstate::QuarroUUIDMapStore>(dstClient_->GetClient())
                        : nullptr),
      applierName_(std::move(opts.ApplierName)),
      forDDLApplier_(opts.ForDDLApplier),
      handleCappedCollections_(opts.HandleCappedCollections) {}

CreateEventHandler NewCreateEventHandler(CreateEventHandlerOptions opts) {
  return CreateEventHandler(std::move(opts));
}

// Returns a derived context and leaves the caller's alone, so the extra log field appears only on
// lines written through the returned context. Both public methods call this before their first
// command, which puts the field on the retry engine's lines too.
tdcontext::C CreateEventHandler::ctxWithNewSublogger(const tdcontext::C& ctx) const {
  return ctx.WithSubLogger([&](const eventlog::Logger& l) {
    return l.With().Str("applierName", applierName_).Logger();
  });
}

// Wraps the helper with what happens once per event: the name check, the logger, the database
// label on errors and a single Info line for the outcome. On any error the returned UUID is a
// default one and must not be used.
std::pair<UUID, LabeledError> CreateEventHandler::ApplyCreateCollectionEvent(
    const tdcontext::C& ctx, const ChangeEventApplier& applier,
    const util::dbtypes::DestinationDatabase& db, const types::ParsedEvent& event) const {
  const std::string coll = EventColl(event);
  // Refused by name before any command is sent, so nothing is left on the destination or in the
  // UUID map. A name such as "tmp.abc.convertToCapped.orders" ends here.
  if (convertToCappedTempCollectionRegex.MatchString(coll)) {
    return {UUID(), le::NewFromError(base::MakeError<ConvertToCappedUnsupportedError>())};
  }
  const tdcontext::C lctx = ctxWithNewSublogger(ctx);
  // The last argument is the "second look" flag of the DDL handler. It starts false, so the first
  // miss of the temporary collection leads to a wait and not to an error.
  auto [res, err] = applyCreateCollectionEventHelper(lctx, db, event, false);
  if (err) {
    LabeledError wrapped = le::Wrap(err, "failed to apply create");
    wrapped.WithDatabase(db.Name());
    return {UUID(), wrapped};
  }
  const UUID src_uuid = event.CollUUID.value_or(UUID());
  shared::logger::Event line = lctx.GetLogger().Info();
  line.Str("applier", applier.String())
      .Str("srcDatabase", EventDB(event))
      .Str("dstDatabase", db.Name())
      .Str("srcCollection", coll);
  // The name is set only if the helper ended at the UUID map. That includes a handler that created
  // the temporary collection itself but lost the insert of the entry: it starts over, finds the
  // winner's entry and logs the first message, not the second.
  if (res.existingDstCollName) {
    line.Str("cachedDestinationCollectionName", *res.existingDstCollName)
        .Str("srcCollectionUUID", src_uuid.String())
        .Str("dstCollectionUUID", res.dstUUID.String())
        .Msg("Destination collection already existed.");
  } else {
    line.Str("dstCollTempName", TempCollectionName(src_uuid))
        .Str("dstCollEventualName", coll)
        .Str("srcCollectionUUID", src_uuid.String())
        .Str("dstCollectionUUID", res.dstUUID.String())
        .Msg("Temporary collection created on the destination.");
  }
  return {res.dstUUID, nullptr};
}

// Tries the cache first and goes to the destination only on a miss. A null entry with a null error
// means "not recorded yet" and tells the helper to go on and create, so callers have to test the
// error before the entry.
std::pair<std::shared_ptr<const UUIDEntry>, LabeledError> CreateEventHandler::getEntryFromUUIDMap(
    const tdcontext::C& ctx, const UUID& src_uuid) const {
  if (const UUIDEntry* cached = uuidMap_->GetCachedEntry(src_uuid)) {
    ctx.GetLogger().Debug().UUIDEntry(*cached).Msg("Found cached UUID entry.");
    // The cache hands out a bare pointer, so the caller gets a copy of its own whose lifetime does
    // not hang on the map's entry.
    return {cached->DeepCopy(), nullptr};
  }
  auto [persisted, err] = uuidMap_->GetPersistedEntry(ctx, *uuidMapStore_, src_uuid);
  if (err) {
    LabeledError wrapped = le::Wrap(err, "failed to check if source UUID has an entry in UUID map");
    wrapped.WithCollectionUUID(src_uuid);
    return {nullptr, wrapped};
  }
  if (!persisted) return {nullptr, nullptr};
  // From here on the same object goes both to the cache and to the caller, which is why it is held
  // as a pointer to const: a change by one would show up in the other.
  std::shared_ptr<const UUIDEntry> entry = persisted;
  // Another handler may cache the same entry at the same time; either copy serves.
  (void)uuidMap_->InsertCachedEntry(ctx, entry);
  ctx.GetLogger().Debug().UUIDEntry(*entry).Msg(
      "Found persisted UUID entry. Updated the cached UUID map.");
  return {entry, nullptr};
}

// Runs the create protocol until an entry for the source UUID exists. A result with
// existingDstCollName means the entry was found in the map; one without it means this call
// inserted the entry.
std::pair<CreateEventHandler::HelperResult, LabeledError>
CreateEventHandler::applyCreateCollectionEventHelper(const tdcontext::C& ctx,
                                                     const util::dbtypes::DestinationDatabase& db,
                                                     const types::ParsedEvent& event,
                                                     bool isDDLApplierRetrying) const {
  const UUID src_uuid = event.CollUUID.value_or(UUID());
  const std::string coll = EventColl(event);
  const std::string temp_name = TempCollectionName(src_uuid);
  // Each pass either ends the call or starts over from the UUID map look-up; every start-over
  // but the DDL handler's single second look follows a win by another applier, after which the
  // map has the entry.
  while (true) {
    auto [existing, lookup_err] = getEntryFromUUIDMap(ctx, src_uuid);
    if (lookup_err) return {{}, lookup_err};
    if (existing) {
      return {
          HelperResult{.dstUUID = existing->DstUUID, .existingDstCollName = existing->DstCollName},
          nullptr};
    }

    // NamespaceExists is not a failure here. What counts is the UUID of the collection that
    // carries the temporary name, whoever made it, and that is read back below. The answer can
    // even stem from this handler's own earlier attempt, if its create succeeded but the reply was
    // lost and the command was retried.
    if (LabeledError err = createCollectionWithTempName(ctx, db, temp_name, event.OpDesc)) {
      if (!qe::ErrorHasAnyCode(err, {qe::NamespaceExists})) return {{}, err};
      ctx.GetLogger()
          .Debug()
          .Str("database", db.Name())
          .Str("collection", temp_name)
          .Msg(
              "The temporary namespace already exists on the destination. This means that the "
              "namespace was already created by another applier.");
    }

    // The hook sits in the gap between create and look-up because this is where another applier
    // can record the entry and rename the collection away.
    if (beforeUUIDLookupForTest_) beforeUUIDLookupForTest_();
    auto [dst_uuid, uuid_err] = getUUIDOfCollectionWithTempName(ctx, db, temp_name);
    if (uuid_err) {
      // A mismatch is let through with dst_uuid empty, since the look-up returns no value with an
      // error. It then takes the same path below as a look-up that found no catalog entry.
      if (!qe::ErrorHasAnyCode(uuid_err, {qe::CollectionUUIDMismatch})) return {{}, uuid_err};
      ctx.GetLogger()
          .Debug()
          .Str("database", db.Name())
          .Str("collection", temp_name)
          .Msg(
              "The server indicated that the given collection name and UUID don't match when "
              "looking up the UUID for a temporary collection on the destination. This means "
              "that the collection on the destination has been renamed to its non-temporary "
              "name.");
    }

    // The temporary collection is there, so the entry can be built. The parts of the specification
    // are checked before the insert, so a specification that cannot be read ends the call with
    // nothing recorded in the UUID map.
    if (dst_uuid) {
      auto [collation, collation_err] = eventutil::GetCollationBsonFromOpDesc(event);
      if (collation_err) return {{}, collation_err};
      auto [capped, capped_err] =
          globalstate::GetCappedCollectionOptions(event.OpDesc.bytes(), coll);
      if (capped_err) return {{}, capped_err};
      // This check comes after the create, so a refused capped collection leaves its temporary
      // collection on the destination but no entry. Applying the event again passes through
      // NamespaceExists and ends at this same error.
      if (capped && !handleCappedCollections_) return {{}, ErrCappedCollectionHandlingDisabled};

      const std::string ns = db.Name() + "." + coll;
      // Only the presence of a document counts; its contents are not looked at. A missing field
      // gives false, a document gives true, and a value of another type, such as a plain boolean,
      // is an error and not a guess.
      bool clustered = false;
      const bson::RawValue clustered_index = event.OpDesc.Lookup("clusteredIndex");
      if (!clustered_index.IsZero()) {
        if (!clustered_index.DocumentOK()) {
          return {{},
                  le::Newf("failed to extract 'clusteredIndex' from collection specification "
                           "for namespace %#q",
                           ns)};
        }
        clustered = true;
      }
      std::string validation_level;
      const bson::RawValue level = event.OpDesc.Lookup("validationLevel");
      if (!level.IsZero()) {
        std::optional<std::string> text = level.StringValueOK();
        if (!text) {
          return {{},
                  le::Newf("failed to extract 'validationLevel' from collection "
                           "specification for namespace %#q",
                           ns)};
        }
        validation_level = *std::move(text);
      }

      // Collation, capped options and validation level stay unset if the event has none, so an
      // unset option can be told from a given one. Clustered is the exception: it is set in both
      // cases, false included.
      globalstate::NewUUIDEntryOpts opts;
      if (!collation.empty()) opts.Collation = quarrogo::option::Some(std::move(collation));
      if (capped) opts.CappedSpec = quarrogo::option::Some(*capped);
      opts.Clustered = quarrogo::option::Some(clustered);
      if (!validation_level.empty()) {
        opts.ValidationLevel = quarrogo::option::Some(std::move(validation_level));
      }
      // The collection name is passed as both source and destination name. The entry thus records
      // the name the collection will have after the rename, even though it still carries the
      // temporary one now.
      std::shared_ptr<const UUIDEntry> entry =
          globalstate::NewUUIDEntryWithOpts(EventDB(event), coll, coll, src_uuid, *dst_uuid, opts);

      // This insert is the point of decision. Suppose two handlers read the same dst_uuid and both
      // insert: one gets inserted = true and returns, the other gets false, loops, and returns the
      // entry the first one stored.
      auto [inserted, insert_err] = uuidMap_->InsertPersistedEntry(ctx, *uuidMapStore_, *entry);
      if (insert_err) return {{}, insert_err};
      // Caching follows the persisted insert. In the other order, a failed or lost insert would
      // leave the cache with an entry that the persisted map does not hold.
      if (inserted) {
        (void)uuidMap_->InsertCachedEntry(ctx, entry);
        ctx.GetLogger()
            .Debug()
            .UUIDEntry(*entry)
            .Str("dstTempCollection", temp_name)
            .Msg("Inserted UUID entry into cached UUID map.");
        return {HelperResult{.dstUUID = *dst_uuid, .existingDstCollName = std::nullopt}, nullptr};
      }
      ctx.GetLogger()
          .Debug()
          .ClientType(Destination())
          .UUIDEntry(*entry)
          .Msg(
              "Found duplicate source UUID entry in the persisted UUID map. This is due to an "
              "applier persisting the entry first. Trying `create` application again.");
      // Losing the insert proves that the temporary collection was found, so the flag is cleared.
      // Should a later pass miss the collection, the DDL handler gets its wait and second look
      // afresh.
      isDDLApplierRetrying = false;
      continue;
    }

    // A missing temporary collection means different things to the two kinds of handler. The DDL
    // applier is the one that renames, so it cannot put the miss down to somebody else's rename
    // and treats it as a possible loss on the destination.
    if (forDDLApplier_) {
      if (isDDLApplierRetrying) {
        LabeledError err = le::Newf(
            "DDL applier could not find the temporary collection on the destination; this may "
            "have been due to multiple elections on the destination; please bootup tandry again");
        // The label marks the error as one about the sync's own metadata. The database and the
        // collection are attached here as well, because the collection is the temporary one, which
        // the outer wrapper does not know about.
        err.WithClientType(Destination())
            .WithDatabase(db.Name())
            .WithCollection(temp_name)
            .WithLabels(le::kInvalidMetadataStateError);
        return {{}, err};
      }
      ctx.GetLogger()
          .Debug()
          .Str("database", db.Name())
          .Str("collection", temp_name)
          .Msg(base::Sprintf(
              "DDL applier could not find the temporary collection on the destination. This may "
              "have been due to an election on the destination. Trying one more time after %s.",
              base::FormatDuration(kDDLTempCollectionRetryWait)));
      // A pause or a failure elsewhere ends the wait at once, with the context's cause.
      base::Clock& clock = waitClockForTest_ != nullptr ? *waitClockForTest_ : ctx.clock();
      if (clock.SleepFor(ctx, kDDLTempCollectionRetryWait)) {
        return {{}, le::NewFromError(ctx.Err())};
      }
      // The next pass is a full one: it reads the map and sends the create again before it looks
      // for the UUID. A temporary collection that was lost in between is thereby made anew, not
      // just searched for again.
      isDDLApplierRetrying = true;
      continue;
    }
    // A CRUD handler starts over without a wait, as the usual cause is a rename, and the entry is
    // recorded before that rename takes place. The next look-up then finds it. If there is no
    // entry either, the pass goes on to create the collection again.
    ctx.GetLogger()
        .Debug()
        .ClientType(Destination())
        .Str("database", db.Name())
        .Str("collection", temp_name)
        .Msg(
            "CRUD applier could not find the temporary collection on the destination. This is "
            "likely because the DDL applier renamed the collection to its actual name. "
            "Re-applying the create event.");
    isDDLApplierRetrying = false;
  }
}

// Turns the event's options into a create command and runs it with retries. NamespaceExists is
// returned as an error like any other; deciding that it is harmless is left to the caller.
LabeledError CreateEventHandler::createCollectionWithTempName(
    const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& db,
    const std::string& coll_name, const bson::Raw& coll_opts) const {
  auto [cmd, cmd_err] = eventutil::GetCreateCmdFromCollOpts(coll_name, coll_opts);
  if (cmd_err) return le::Wrap(cmd_err, "failed to generate command to create a collection");

  // Declared outside the lambda so that it counts over all attempts of this call. Other errors in
  // between do not reset it.
  int database_differ_case = 0;
  LabeledError err =
      retry::New(retrySettings_)
          .WithClientTypeLogField(Destination())
          .WithDatabaseLogField(db.Name())
          .WithCollectionLogField(coll_name)
          .WithErrorCodes({qe::NamespaceNotFound, qe::DatabaseDifferCase})
          .RunForTransientErrorsOnly(
              ctx, "Creating destination collection with temporary name.",
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                LabeledError attempt = db.RunCommandWithoutCollectionUUID(c, cmd).Err();
                // CRUD handlers return here on every answer, so their DatabaseDifferCase retries
                // are bounded by the retry settings alone. For the DDL handler, only that one code
                // goes on to the counter.
                if (!forDDLApplier_ || !attempt ||
                    !qe::ErrorHasAnyCode(attempt, {qe::DatabaseDifferCase})) {
                  return attempt;
                }
                // With the limit at 5, answers one to four bring the counter to 1 to 4 and are
                // returned as they are, with a code the engine retries. The fifth brings it to 5
                // and is replaced by the error below.
                if (++database_differ_case < kMaxDatabaseDifferCaseResponses) return attempt;
                // No code: the retry engine stops at this error.
                LabeledError too_many = le::Newf(
                    "DDL Applier encountered too many DatabaseDifferCase responses from the "
                    "destination cluster (%d); this is likely due to a server caching bug; please "
                    "restart each primary node on the destination cluster, or step up a "
                    "secondary node for each primary node; then restart tandry",
                    database_differ_case);
                too_many.WithLabels(le::kNonTransientError, le::kServerError);
                return too_many;
              });
  if (err) {
    // The server's code has to stay readable through this wrapper, because the caller tests the
    // returned error for NamespaceExists.
    LabeledError wrapped =
        le::Wrap(err, "failed to create destination collection with temporary name");
    wrapped.WithClientType(Destination()).WithDatabase(db.Name()).WithCollection(coll_name);
    return wrapped;
  }
  ctx.GetLogger()
      .Info()
      .ClientType(Destination())
      .Str("database", db.Name())
      .Str("collection", coll_name)
      .TruncatedCommand(cmd)
      .Msg("Created destination collection with temporary name.");
  return nullptr;
}

// Reads the UUID from the catalog with an aggregation on the collection itself. There are three
// outcomes: a UUID, an empty value with no error if the catalog gave no entry or no uuid, and an
// error. The helper treats CollectionUUIDMismatch among the errors like the empty value.
std::pair<std::optional<UUID>, LabeledError> CreateEventHandler::getUUIDOfCollectionWithTempName(
    const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& db,
    const std::string& coll_name) const {
  // The projection lifts the nested md.options.uuid to a top-level "uuid", the one field read
  // below. Majority read concern matters because the UUID goes into a persisted entry, which must
  // not name a collection that an election could still undo.
  const bson::D cmd{
      {"aggregate", coll_name},
      {"pipeline", bson::A{bson::D{{"$listCatalog", bson::D{}}},
                           bson::D{{"$project", bson::D{{"uuid", "$md.options.uuid"}}}}}},
      {"cursor", bson::D{}},
      {"readConcern", bson::D{{"level", "majority"}}}};
  using Found = std::optional<UUID>;
  auto [found, err] =
      retry::New<Found>(retrySettings_)
          .WithClientTypeLogField(Destination())
          .WithDatabaseLogField(db.Name())
          .WithCollectionLogField(coll_name)
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Retrieving listCatalog entry for UUID of temporary collection.",
              [&](const tdcontext::C& c, retry::State&) -> std::pair<Found, LabeledError> {
                auto [cursor, cerr] = db.RunCommandCursorWithoutCollectionUUID(c, cmd);
                if (cerr) return {std::nullopt, cerr};
                Found out;
                // A failure is kept here and not returned at once, so that every path after a
                // successful open passes through Close.
                LabeledError failed;
                if (cursor->Next(c)) {
                  const bson::Raw doc(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current));
                  const bson::RawValue uuid = doc.Lookup("uuid");
                  if (!uuid.IsZero()) {
                    std::optional<bson::Binary> bin = uuid.BinaryOK();
                    // Subtype 4 is the BSON subtype for UUIDs. The size test also guards the copy
                    // below, which writes into an array of fixed length and takes its end from the
                    // data.
                    if (!bin || bin->Subtype != 4 || bin->Data.size() != UUID::kSize) {
                      failed =
                          le::Newf("the listCatalog entry of %s has a uuid that is no UUID: %s",
                                   coll_name, uuid.String());
                    } else {
                      UUID::Bytes bytes{};
                      std::copy(bin->Data.begin(), bin->Data.end(), bytes.begin());
                      out = UUID(bytes);
                    }
                  }
                } else if (cursor->Err()) {
                  failed = le::NewFromDriverCommandError(cursor->Err());
                }
                (void)cursor->Close(c);
                if (failed) return {std::nullopt, failed};
                return {out, nullptr};
              });
  if (err) return {std::nullopt, err};
  if (found) {
    ctx.GetLogger()
        .Debug()
        .ClientType(Destination())
        .Str("database", db.Name())
        .Str("collection", coll_name)
        .Str("collectionUUID", found->String())
        .Msg("Got UUID for temporary collection on the destination.");
  }
  return {found, nullptr};
}

// Views have no UUID of their own to pair, so there is no temporary name, no entry in the map and
// no rename later. Without an entry, applying the event again sends the command again.
LabeledError CreateEventHandler::ApplyCreateViewEvent(const tdcontext::C& ctx,
                                                      const util::dbtypes::DestinationDatabase& db,
                                                      const types::ParsedEvent& event) const {
  // A collection UUID here would mean that a collection's event was sent down the view path, where
  // it would be created under its final name and stay unknown to the UUID map.
  invariant::Assert(&ctx, !event.CollUUID.has_value(),
                    "a valid view cannot be created from a change event with a non-nil collection "
                    "UUID: %s",
                    event.String());
  const std::string view = EventColl(event);
  auto [cmd, cmd_err] = eventutil::GetCreateCmdFromCollOpts(view, event.OpDesc);
  if (cmd_err) return le::Wrap(cmd_err, "failed to generate command to create a view");
  const tdcontext::C lctx = ctxWithNewSublogger(ctx);
  LabeledError err =
      retry::New(retrySettings_)
          .WithClientTypeLogField(Destination())
          .WithDatabaseLogField(db.Name())
          .WithCollectionLogField(view)
          .RunForTransientErrorsOnly(lctx, "Applying create event for view.",
                                     [&](const tdcontext::C& c, retry::State&) {
                                       return db.RunCommandWithoutCollectionUUID(c, cmd).Err();
                                     });
  // NamespaceExists makes it harmless to apply the same event twice. A null result therefore means
  // that the server either ran the command or answered with one of these two codes.
  if (!err || qe::ErrorHasAnyCode(err, {qe::NamespaceExists, qe::OptionNotSupportedOnView})) {
    return nullptr;
  }
  return le::Wrapf(err, "failed to create destination view %#q", view);
}

}  // namespace tandry::cea
