/*
 * Drops, renames and looks up single collections through retry runs, and turns refused kinds of
 * collection into labeled errors. RenameCollection is the centre: it tries RenameStep first, and
 * when the server answers NamespaceExists it looks up what holds the new name, then either refuses
 * or clears the name by a drop or a move to a temporary name and runs RenameStep again. The drop
 * and rename keyed by UUID receive the collection's present name on each attempt, so they build
 * their command inside the callback. The Validate functions reach no server; they judge catalog
 * data the caller passes in.
 */
#include "internal/tandry/util/collectionutils/collectionutils.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/util/collgetter/collgetter.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/quarroext/catalog_reads.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/event.h"

namespace tandry::util::collectionutils {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;

// RenameCollection wraps this as the cause when the new name is held by something it must leave
// alone: a view while IgnorePreExistingData is set, or a collection without an entry in the UUID
// map.
const LabeledError ErrNamespaceConflict =
    le::Newf("namespace conflict detected")
        .WithLabels(le::kConflictingNamespaceError, le::kNonTransientError);
// The shared cause under the refusals of the three Validate functions, which put the namespace and
// the specific reason on top.
const LabeledError ErrUnsupportedColl =
    le::Newf("unsupported collection").WithLabels(le::kUnsupportedCollectionTypeError);
const LabeledError ErrUnsupportedCollMod = le::Newf("unsupported collection modification")
                                               .WithLabels(le::kUnsupportedOperationOnSourceError);

namespace {

constexpr std::string_view kZoneTagsMessage =
    "destination namespace has preconfigured shard zone ranges (shard tags); tandry cannot migrate "
    "into namespaces that already have shard tags configured. Please remove all shard tag ranges "
    "for any namespaces tandry will migrate into on the destination cluster. Then restart the "
    "migration from scratch and add the desired zone ranges after the migration is COMMITTED.";

// A null err gives false, so callers may test the outcome of a call without checking for success
// first.
bool HasCode(const LabeledError& err, qx::ErrorCode code) {
  return err && qx::ErrorHasAnyCode(err.ToError(), {code});
}

// "%+v" of a command: its elements with field names.
std::string CommandText(const bson::D& cmd) {
  // A drop of orders comes out as [{Key:drop Value:orders}]; a second element would follow after
  // one space.
  std::string out = "[";
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i > 0) out += " ";
    std::string value;
    if (const std::string* s = cmd[i].Value.As<std::string>()) {
      value = *s;
    } else if (const int32_t* n = cmd[i].Value.As<int32_t>()) {
      value = base::Sprintf("%d", *n);
    } else {
      // Only strings and 32-bit integers are written out. The binary UUID that RenameStep puts in
      // dropTarget shows as a question mark.
      value = "?";
    }
    out += "{Key:" + cmd[i].Key + " Value:" + value + "}";
  }
  return out + "]";
}

// The namespace-level decoration of an unsupported collection.
LabeledError DecorateUnsupportedNsErr(LabeledError err, const std::string& db,
                                      const std::string& coll) {
  // The With calls change err in place, which is why their result is not used and err itself is
  // returned.
  err.WithDatabase(db).WithCollection(coll).WithLabels(le::kUnsupportedCollectionTypeError);
  return err;
}

// Tries one BSON type after another; the first accessor that yields a value decides the form.
// Embedded documents go back through DocumentText, which calls this function for their elements: a
// document whose field a holds a document with b = 1 comes out as [{a [{b 1}]}]. Types not listed
// here fall to the value's own String form.
std::string ValueText(const bson::RawValue& v) {
  if (auto s = v.StringValueOK()) return *s;
  if (auto d = v.DocumentOK()) return DocumentText(*d);
  if (auto b = v.BooleanOK()) return *b ? "true" : "false";
  if (auto n = v.Int32OK()) return std::to_string(*n);
  if (auto n = v.Int64OK()) return std::to_string(*n);
  if (auto f = v.DoubleOK()) return base::Sprintf("%v", *f);
  return v.String();
}

// Renames db.from (the collection of uuid) to db.to, following a rename of the collection
// meanwhile; a collection that already has the target name is left alone.
LabeledError RenameStep(const tdcontext::C& ctx, const retry::Settings& settings,
                        const dbtypes::DestinationClient& dst, const std::string& db,
                        const std::string& from, const std::string& to, const UUID& uuid,
                        const std::optional<UUID>& drop_target) {
  const std::string target_ns = db + "." + to;
  auto retryer = retry::New(settings)
                     .WithClientTypeLogField(Destination)
                     .WithDatabaseLogField("admin")
                     .WithCollectionUUIDLogField(uuid);
  auto [name, err] = retryer.RunForUUIDAndTransientErrors(
      ctx,
      base::Sprintf("Renaming DB %#q's collection %#q (UUID: %s) to target name %#q", db, from,
                    uuid.String(), to),
      from, [&](const tdcontext::C& c, retry::State&, const std::string& present) -> LabeledError {
        const std::string present_ns = db + "." + present;
        // Checked on each attempt, because the collection may have reached its target name
        // meanwhile, for instance when an earlier rename took effect but its reply was lost. With
        // target sales in shop, an attempt that gets sales as present compares shop.sales with
        // shop.sales and ends as a success without sending a command.
        if (present_ns == target_ns) {
          c.GetLogger()
              .Debug()
              .Str("collection", present_ns)
              .Msg(base::Sprintf("Collection %s is already renamed. Skipping applying rename.",
                                 present_ns));
          return nullptr;
        }
        // Both names are full namespaces because the command runs on the admin database. The
        // target keeps db, so this step does not move a collection between databases.
        bson::D cmd{{"renameCollection", present_ns}, {"to", target_ns}};
        // Without a drop target the field is left out altogether, and a taken name then comes back
        // as the error that RenameCollection handles. The UUID travels as BSON binary subtype 4,
        // the standard subtype for UUIDs.
        if (drop_target)
          cmd.push_back({"dropTarget",
                         bson::Value(bson::Binary{
                             .Subtype = 4,
                             .Data = {drop_target->bytes().begin(), drop_target->bytes().end()}})});
        LabeledError e = dst.Database("admin").RunCommand(c, cmd, uuid).Err();
        // The server's error must stay findable inside the wrapper: RenameCollection searches the
        // result for the NamespaceExists code and for the zone tag text.
        if (e) return le::Wrapf(e, "rename command (%s) failed", CommandText(cmd));
        return nullptr;
      });
  (void)name;
  return err;
}

}  // namespace

LabeledError NewErrDestinationNamespaceHasZoneTags(const base::Error& server_err) {
  auto builder = le::NewBuilder(std::string(kZoneTagsMessage));
  // A null server_err gives the same message and labels, with no cause attached.
  if (server_err) builder.WithWrappedError(server_err);
  return builder.WithLabels(le::kConflictingNamespaceError, le::kNonTransientError).Build();
}

bool isZoneTagsRenameError(const base::Error& err) {
  if (!err) return false;
  const std::string text = err.Message();
  // The error is recognized by its text, in either of two wordings. A wrapped error works too, as
  // RenameCollection passes one, provided its message still contains the server's text.
  return text.find("must not have associated tags") != std::string::npos ||
         text.find("must not have associated zones/tags") != std::string::npos;
}

std::pair<bool, LabeledError> DropNamespaceByName(const tdcontext::C& ctx,
                                                  const dbtypes::DestinationClient& dst,
                                                  const std::string& db, const std::string& name,
                                                  const retry::Retryer<>& retryer) {
  // This kind of run returns only an error, so the callback reports through this variable whether
  // the name held nothing.
  bool not_found = false;
  LabeledError err =
      retryer.WithClientTypeLogField(Destination)
          .WithDatabaseLogField(db)
          .WithCollectionLogField(name)
          .RunForTransientErrorsOnly(ctx, "Dropping destination collection or view using name.",
                                     [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                       LabeledError e = dst.Database(db)
                                                            .RunCommandWithoutCollectionUUID(
                                                                c, bson::D{{"drop", name}})
                                                            .Err();
                                       if (HasCode(e, qx::NamespaceNotFound)) {
                                         c.GetLogger()
                                             .Info()
                                             .Str("database", db)
                                             .Str("collectionOrView", name)
                                             .Msg("Destination collection or view not found.");
                                         not_found = true;
                                         // Null ends the run as a success: an absent name is the
                                         // state the drop was meant to reach.
                                         return nullptr;
                                       }
                                       not_found = false;
                                       return e;
                                     });
  if (err) return {false, le::Wrapf(err, "failed to drop collection or view %s.%s", db, name)};
  return {!not_found, nullptr};
}

std::pair<bool, LabeledError> DropCollectionWithDstUUID(
    const tdcontext::C& ctx, const retry::Settings& settings, const dbtypes::DestinationClient& dst,
    const std::string& db, const std::string& expected_name, const UUID& uuid) {
  // The run hands the callback the collection's present name and gives back three values: the
  // callback's bool, a name and the error. The name is not needed once the collection is gone.
  auto [dropped, name, err] =
      retry::New<bool>(settings)
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(db)
          .WithCollectionUUIDLogField(uuid)
          .RunForUUIDAndTransientErrorsWithValue(
              ctx, "Dropping collection.", expected_name,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& present) -> std::pair<bool, LabeledError> {
                // Built anew on each attempt from present. A command built once from expected_name
                // would aim at the wrong name after a rename between attempts.
                bson::D cmd{{"drop", present}};
                LabeledError e = dst.Database(db).RunCommand(c, cmd, uuid).Err();
                // Tested before the general error branch, so that a collection already dropped is
                // returned as false with a null error instead of as a failed command.
                if (HasCode(e, qx::NamespaceNotFound)) {
                  c.GetLogger()
                      .Info()
                      .Str("database", db)
                      .Str("collection", present)
                      .Str("collectionUUID", uuid.String())
                      .Msg("Destination collection was already dropped.");
                  return {false, nullptr};
                }
                if (e) return {false, le::Wrapf(e, "command (%s) failed", CommandText(cmd))};
                return {true, nullptr};
              });
  (void)name;
  if (err) return {false, err};
  return {dropped, nullptr};
}

LabeledError RenameCollection(const tdcontext::C& ctx, const retry::Settings& settings,
                              const RenameFields& f) {
  // DstClient must not be null.
  const dbtypes::DestinationClient& dst = *f.DstClient;
  // The first try goes ahead without looking at the new name, so the lookup and clearing below are
  // paid for only when the name turns out to be taken.
  LabeledError err = RenameStep(ctx, settings, dst, f.DstDBName, f.DstCollName, f.NewCollName,
                                f.DstCollUUID, f.DropTargetUUIDOpt);
  if (!err) return nullptr;
  if (HasCode(err, qx::NamespaceExists)) {
    ctx.GetLogger()
        .Info()
        .Str("database", f.DstDBName)
        .Str("collection", f.DstCollName)
        .AnErr("handledError", err.ToError())
        .Str("newName", f.NewCollName)
        .Msg(
            "New collection name already seems to exist on destination. Fetching conflicting "
            "collection's UUID.");
    auto [type, conflicting_uuid, get_err] =
        collgetter::GetCollectionUUID(ctx, settings, dst, f.DstDBName, f.NewCollName);
    if (get_err) return le::Wrap(get_err, "failed to retrieve the conflicting collection's UUID");
    // The branches below compare this text. A type other than view or collection reaches the last
    // branch and is refused, with nothing changed.
    const std::string type_text = type.String();
    // Gives the log lines about the conflict the same fields. tempName appears only when a
    // migrated collection is moved aside.
    auto log = [&](std::string_view message, const std::string& temp_name = "") {
      shared::logger::Event e = ctx.GetLogger().Info();
      e.Str("database", f.DstDBName)
          .Str("oldName", f.DstCollName)
          .Str("newName", f.NewCollName)
          .Str("collectionType", type_text);
      if (!temp_name.empty()) e.Str("tempName", temp_name);
      e.Msg(message);
    };
    if (type_text == "view") {
      // Refused before anything is changed, so the view and the collection to be renamed both keep
      // their names.
      if (f.IgnorePreExistingData) {
        log("New collection is a pre-existing view. Cannot drop it.");
        return le::Wrapf(ErrNamespaceConflict,
                         "view %s is pre-existing on the destination; renaming is not allowed",
                         f.NewCollName);
      }
      log("New collection is a view. Dropping it.");
      // A view has no UUID to follow, so it is dropped by name. Whether the drop still found it
      // does not matter, since the name is free either way; only an error stops the rename.
      auto [dropped, drop_err] =
          DropNamespaceByName(ctx, dst, f.DstDBName, f.NewCollName, retry::New(settings));
      (void)dropped;
      if (drop_err) {
        return le::Wrapf(drop_err,
                         "DDL applier failed to drop view %#q during collection rename conflict",
                         f.NewCollName);
      }
    } else if (type_text == "collection") {
      // A collection without a UUID comes from a confused catalog: refuse it rather than end the
      // process.
      if (!conflicting_uuid) {
        return le::NewBuilder("Non-view (%s.%s) should have a UUID.", f.DstDBName, f.NewCollName)
            .WithNamespace(f.DstDBName, f.NewCollName)
            .WithLabels(le::kNonTransientError)
            .Build();
      }
      // The map is consulted in reverse, by the destination UUID just read. Without a UuidMap, or
      // without an entry for that UUID, nothing shows that the collection was migrated, so it is
      // refused and left in place.
      std::unique_ptr<globalstate::GlobalUUIDMap> reverse =
          f.UuidMap ? f.UuidMap->GetReverseUUIDMap(ctx) : nullptr;
      if (reverse == nullptr || reverse->GetCachedEntry(*conflicting_uuid) == nullptr) {
        return le::Wrapf(
            ErrNamespaceConflict,
            "collection %s is pre-existing on the destination; renaming is not allowed",
            f.NewCollName);
      }
      // Built from the UUID and not from the old name, so different collections moved aside get
      // different names. Repeating the move for the same collection gives the same name, which
      // RenameStep recognizes and skips.
      const std::string temp_name =
          std::string(shared::collectionnames::kTempCollPrefix) + conflicting_uuid->String();
      log("The new collection name already exists on the destination. This can happen if tandry "
          "replays events in the change stream, or if the change stream is applying events that "
          "predate collection copy. The existing collection will be renamed. A future event "
          "should rename it back into place.",
          temp_name);
      // Passing no drop target means this step does not ask the server to drop a collection under
      // the temporary name. It has to succeed before the second rename, which would otherwise meet
      // the same taken name.
      if (LabeledError e = RenameStep(ctx, settings, dst, f.DstDBName, f.NewCollName, temp_name,
                                      *conflicting_uuid, std::nullopt)) {
        return le::Wrapf(e, "failed to rename collection %s to a temp name", f.NewCollName);
      }
    } else {
      return le::Newf("Collection %#q is of unrecognized type (%s); cannot rename",
                      f.DstDBName + "." + f.DstCollName, type_text);
    }
    // Same arguments as the first try, now that the new name has been cleared. There is no further
    // round: if something takes the name again meanwhile, the error goes to the caller.
    if (LabeledError e = RenameStep(ctx, settings, dst, f.DstDBName, f.DstCollName, f.NewCollName,
                                    f.DstCollUUID, f.DropTargetUUIDOpt)) {
      return le::Wrapf(e,
                       "failed to retry renaming collection to %s after conflicting "
                       "collection/view was resolved",
                       f.NewCollName);
    }
    return nullptr;
  }
  // Reached for errors other than NamespaceExists. A zone tag refusal gets its own message with
  // instructions for the user; the rest are wrapped with the new name.
  if (isZoneTagsRenameError(err.ToError())) return NewErrDestinationNamespaceHasZoneTags(err);
  return le::Wrapf(err, "failed to rename destination collection to %s", f.NewCollName);
}

std::pair<std::optional<quarro::CollectionSpecification>, LabeledError>
GetSpecFromCollectionUUIDWithRetryer(const tdcontext::C& ctx, const retry::Settings& settings,
                                     const dbtypes::UnsafeDatabase& db, const UUID& uuid) {
  using Spec = std::optional<quarro::CollectionSpecification>;
  auto [spec, err] =
      retry::New<Spec>(settings)
          .WithDatabaseLogField(db.Name())
          .WithCollectionUUIDLogField(uuid)
          .RunForTransientErrorsOnlyWithValue(
              ctx,
              base::Sprintf("Looking up a collection's specification from db %#q, uuid: %s.",
                            db.Name(), uuid.String()),
              [&](const tdcontext::C& c, retry::State&) -> std::pair<Spec, LabeledError> {
                // The lookup needs the driver's own client, reached through db, and returns a
                // plain error. NewFromError turns that into the labeled kind the retry run expects
                // from its callback.
                auto [found, e] = qx::GetSpecFromCollectionUUID(c, *db.UnsafeClient()->GetClient(),
                                                                db.Name(), uuid);
                return {std::move(found), le::NewFromError(e)};
              });
  return {std::move(spec), err};
}

LabeledError ValidateCollectionType(const std::string& db, const std::string& coll,
                                    const std::string& type) {
  const std::string ns = db + "." + coll;
  // The strings are compared exactly, so an empty or unfamiliar type is refused as unknown instead
  // of being let through.
  if (type == "view" || type == "collection") return nullptr;
  if (type == "timeseries") {
    return DecorateUnsupportedNsErr(le::Wrapf(ErrUnsupportedColl, "%#q %s", ns,
                                              "is a timeseries collection, which tandry forbids"),
                                    db, coll);
  }
  return DecorateUnsupportedNsErr(
      le::Wrapf(ErrUnsupportedColl, "namespace %#q is of unknown type (%v)", ns, type), db, coll);
}

LabeledError ValidateCollectionOptions(const std::string& db, const std::string& coll,
                                       const quarro::bson::Raw& options) {
  const std::string ns = db + "." + coll;
  // An empty Raw counts as no options and goes on even if Validate rejects it. Other invalid bytes
  // stop here, before the lookups read them.
  if (base::Error err = options.Validate(); err && !options.empty()) {
    return le::NewFromErrorWithMsg(
        err, base::Sprintf("failed to check if collection uses veilcrypt (%v)", options.String()));
  }
  // Presence alone decides; the content of the field is not examined.
  if (!options.Lookup("encryptedFields").IsZero()) {
    return DecorateUnsupportedNsErr(
        le::Wrapf(ErrUnsupportedColl, "%#q %s", ns, "uses veilcrypt, which tandry forbids"), db,
        coll);
  }
  // Both fields must be present for a refusal. A clustered collection without expireAfterSeconds
  // passes, and so does expireAfterSeconds without clusteredIndex.
  if (!options.Lookup("clusteredIndex").IsZero() &&
      !options.Lookup("expireAfterSeconds").IsZero()) {
    return DecorateUnsupportedNsErr(
        le::Wrapf(ErrUnsupportedColl, "%#q is clustered and defines a TTL, which tandry forbids",
                  ns),
        db, coll);
  }
  return nullptr;
}

LabeledError ValidateViewOnOptions(const std::string& db, const std::string& view,
                                   const quarro::bson::RawValue& view_on) {
  std::optional<std::string> source = view_on.StringValueOK();
  // A viewOn that is not a string is treated as a malformed entry, not as an unsupported
  // collection, so this error does not have ErrUnsupportedColl as its cause.
  if (!source) {
    return le::Newf("failed to convert viewOn raw value %#q to a string", view_on.String());
  }
  // The prefix includes its final dot: system.buckets.orders is refused, while a source named
  // system.bucketsold passes.
  if (source->starts_with("system.buckets.")) {
    return DecorateUnsupportedNsErr(
        le::Wrapf(ErrUnsupportedColl,
                  "%#q is a view on a timeseries bucket collection %s, which tandry forbids",
                  db + "." + view, *source),
        db, view);
  }
  return nullptr;
}

std::string DocumentText(const quarro::bson::Raw& doc) {
  auto elements = doc.Elements();
  // Bytes that cannot be split into elements fall back to the Raw's own text, so a caller building
  // a message still gets a string. A document with no elements gives [].
  if (!elements) return doc.String();
  std::string out = "[";
  for (size_t i = 0; i < elements->size(); ++i) {
    if (i > 0) out += " ";
    out += "{" + (*elements)[i].Key() + " " + ValueText((*elements)[i].Value()) + "}";
  }
  return out + "]";
}

}  // namespace tandry::util::collectionutils
