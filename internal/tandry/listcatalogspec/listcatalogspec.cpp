/*
 * Lists a cluster's user collections and views, with their UUIDs and options, as a table of specs
 * per database. GetDBNamesAndSpecs picks one of two paths by the client's version flag. The newer
 * path reads the whole catalog with one $listCatalog on the admin database and then asks again for
 * each collection UUID; the older one runs listDatabases and then listCollections per database.
 * Both hand the same optional cluster time to each command and let the server apply the namespace
 * filter. An error ends the listing, and no partial table is returned.
 */
#include "internal/tandry/listcatalogspec/listcatalogspec.h"

#include <algorithm>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/labelederror/builder.h"

namespace tandry::listcatalogspec {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace cn = shared::collectionnames;
using util::dbtypes::PerClientVersionFlag;
using util::dbtypes::UnsafeClient;

namespace {

// The dots come on top of the limit, so a shortened text is TruncateThreshold + 3 bytes long; a
// text of exactly TruncateThreshold bytes stays whole.
std::string Truncated(std::string text) {
  if (text.size() > TruncateThreshold) {
    text.resize(TruncateThreshold);
    text += "...";
  }
  return text;
}

// Each pointer must be non-null. An empty list gives [], and two specs are separated by one space.
std::string SpecsText(const std::vector<SpecPtr>& specs) {
  std::string out = "[";
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i > 0) out += " ";
    out += specs[i]->String();
  }
  return out + "]";
}

// {level: "majority", afterClusterTime: ts}, the time only when given.
bson::D MajorityReadConcern(const ClusterTime& ts) {
  bson::D rc{{"level", "majority"}};
  // With afterClusterTime the server answers from a state no older than ts. Without it the read is
  // still majority-committed but has no lower bound on its age.
  if (ts) rc.push_back({"afterClusterTime", *ts});
  return rc;
}

// A field that is missing or not a string gives nullopt, which the callers here turn into an empty
// string instead of an error.
std::optional<std::string> Text(const bson::Raw& row, std::string_view key) {
  return row.Lookup(key).StringValueOK();
}

// Decodes the rest of a cursor's current document as a spec sharing the cursor's buffer.
bson::Raw CurrentRow(const quarro::Cursor& cursor) {
  return bson::Raw(bson::SharedBytes(cursor.CurrentBuffer(), cursor.Current));
}

}  // namespace

// Fields stand in a fixed order without labels, and a missing UUID shows as <nil>: a view v in
// database shop starts with {shop v view shop.v <nil>.
std::string Spec::String() const {
  return "{" + DbName + " " + CollName + " " + Type + " " + Ns + " " +
         (UUIDOpt ? UUIDOpt->String() : std::string("<nil>")) + " " + Options.String() + "}";
}

// Validates the raw bytes before the lookups walk them. Text fields are lenient and default to
// empty, while a malformed UUID fails the row, because GetDatabaseNamesAndCollectionSpecs later
// looks collections up by it.
base::Result<Spec> DecodeSpec(const bson::Raw& row) {
  if (base::Error err = row.Validate()) return base::Unexpected(err);
  Spec spec;
  spec.DbName = Text(row, "db").value_or("");
  spec.CollName = Text(row, "name").value_or("");
  spec.Type = Text(row, "type").value_or("");
  spec.Ns = Text(row, "ns").value_or("");
  bson::RawValue uuid = row.Lookup("collectionUUID");
  // Absent and null both mean no UUID and leave UUIDOpt empty. Anything else must be a binary of
  // subtype 4, the BSON subtype for UUIDs; a string or a binary of the legacy subtype 3 is an
  // error.
  if (!uuid.IsZero() && uuid.Type() != bson::TypeNull) {
    std::optional<bson::Binary> bin = uuid.BinaryOK();
    if (!bin || bin->Subtype != 4) {
      return base::Unexpected(base::Errorf("collectionUUID of %s is not a UUID", spec.Ns));
    }
    auto parsed = quarrogo::uuid::ParseBinary(std::span<const uint8_t>(bin->Data));
    if (!parsed) return base::Unexpected(parsed.error());
    spec.UUIDOpt = *parsed;
  }
  bson::RawValue options = row.Lookup("options");
  // Options that are absent or not a document leave spec.Options as constructed.
  if (auto doc = options.DocumentOK()) spec.Options = *doc;
  return spec;
}

// The type is checked first, so a spec that fails both checks reports its type.
LabeledError validateCatalogSpec(const Spec& spec) {
  if (LabeledError err =
          util::collectionutils::ValidateCollectionType(spec.DbName, spec.CollName, spec.Type)) {
    return err;
  }
  return util::collectionutils::ValidateCollectionOptions(spec.DbName, spec.CollName, spec.Options);
}

// Builds the command once, then lets each attempt run it and collect the rows from scratch. A null
// filter leaves only the user database and collection name rules in force. The rows can show one
// UUID under two namespaces while a rename is spreading; GetDatabaseNamesAndCollectionSpecs sorts
// that out.
std::pair<std::vector<SpecPtr>, LabeledError> GetAdminListCatalogResults(
    const tdcontext::C& ctx, const retry::Settings& settings, const UnsafeClient& client,
    const ClusterTime& ts, const namespacefilter::Filter* filter) {
  // $listCatalog has to be the first stage. The name rules and the caller's filter follow
  // directly, so the reshaping stages handle only the rows that remain.
  bson::A pipeline{
      bson::D{{"$listCatalog", bson::D{}}},
      bson::D{{"$match",
               bson::D{{"$expr",
                        bson::D{{"$and", bson::A{cn::IsAllowedUserDBNameAgg("$db"),
                                                 cn::IsAllowedUserCollectionNameAgg("$name")}}}}}}},
  };
  if (filter != nullptr) pipeline.push_back(filter->CreateMatchStageForInitialization());
  // Gives collections and views the one shape that DecodeSpec reads. $type yields "missing" for an
  // absent field, so ns falls back to md.ns only when the row has no ns of its own. A view's
  // definition is read from top-level fields, so viewOn, pipeline and collation are gathered into
  // options; other types take md.options.
  pipeline.push_back(bson::D{
      {"$addFields",
       bson::D{
           {"ns",
            bson::D{{"$cond", bson::D{{"if", bson::D{{"$eq", bson::A{bson::D{{"$type", "$ns"}},
                                                                     "missing"}}}},
                                      {"then", "$md.ns"},
                                      {"else", "$ns"}}}}},
           {"collectionUUID", "$md.options.uuid"},
           {"options", bson::D{{"$cond", bson::D{{"if", bson::D{{"$eq", bson::A{"$type", "view"}}}},
                                                 {"then", bson::D{{"viewOn", "$viewOn"},
                                                                  {"pipeline", "$pipeline"},
                                                                  {"collation", "$collation"}}},
                                                 {"else", "$md.options"}}}}}}}});
  pipeline.push_back(bson::D{{"$project", bson::D{{"md.options.uuid", int32_t{0}}}}});
  const bson::D cmd{{"aggregate", int32_t{1}},
                    {"pipeline", std::move(pipeline)},
                    {"cursor", bson::D{}},
                    {"readConcern", MajorityReadConcern(ts)}};
  auto [rows, err] =
      retry::New<std::vector<SpecPtr>>(settings)
          .WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Retrieving listCatalog entries from admin database.",
              [&](const tdcontext::C& c,
                  retry::State&) -> std::pair<std::vector<SpecPtr>, LabeledError> {
                auto [cursor, e] =
                    client.UnsafeDatabase("admin")->RunCommandCursorWithoutCollectionUUID(c, cmd);
                if (e) return {{}, e};
                // Local to the attempt: if the cursor breaks after 40 rows and the command is
                // retried, those 40 are dropped and cannot appear twice.
                std::vector<SpecPtr> out;
                while (cursor->Next(c)) {
                  auto spec = DecodeSpec(CurrentRow(*cursor));
                  if (!spec) {
                    (void)cursor->Close(c);
                    return {{},
                            le::NewFromErrorWithMsg(spec.error(),
                                                    "failed to decode list catalog specification")};
                  }
                  out.push_back(std::make_shared<const Spec>(std::move(*spec)));
                }
                // Next returns false at the end of the rows and also on failure. Without this
                // check a broken cursor would pass for a short catalog.
                if (base::Error cerr = cursor->Err()) return {{}, le::NewFromError(cerr)};
                return {std::move(out), nullptr};
              });
  if (err) return {{}, le::Wrap(err, "Error retrieving listCatalog entries from database.")};
  ctx.GetLogger().Debug().Msg(
      base::Sprintf("GetAdminListCatalogResults Output: %s", Truncated(SpecsText(rows))));
  return {std::move(rows), nullptr};
}

// Fetches the spec of one collection by UUID. The retry engine supplies the name for each attempt
// in present, which is why the command does not use expected_name directly. There are three
// outcomes: an error, a spec, or nullopt with a null error when no spec came back.
std::pair<std::optional<SpecPtr>, LabeledError> getCollectionLevelListCatalogSpec(
    const tdcontext::C& ctx, const UnsafeClient& client, const ClusterTime& ts, const UUID& uuid,
    const std::string& db, const std::string& expected_name,
    const retry::Retryer<SpecPtr>& policy) {
  auto [spec, name, err] =
      policy.WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField(db)
          .WithCollectionUUIDLogField(uuid)
          .RunForUUIDAndTransientErrorsWithValue(
              ctx, "Retrieving collection-level listCatalog entries from database.", expected_name,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& present) -> std::pair<SpecPtr, LabeledError> {
                // The stage order matters: the UUID is copied out before $project drops
                // md.options.uuid, and options is copied after that, so the decoded options carry
                // no uuid.
                const bson::D cmd{
                    {"aggregate", present},
                    {"pipeline",
                     bson::A{
                         bson::D{{"$listCatalog", bson::D{}}},
                         bson::D{{"$addFields", bson::D{{"collectionUUID", "$md.options.uuid"}}}},
                         bson::D{{"$addFields", bson::D{{"ns", "$md.ns"}}}},
                         bson::D{{"$project", bson::D{{"md.options.uuid", int32_t{0}}}}},
                         bson::D{{"$addFields", bson::D{{"options", "$md.options"}}}}}},
                    {"cursor", bson::D{}},
                    {"readConcern", MajorityReadConcern(ts)}};
                // The name alone could by now belong to another collection, so uuid goes along
                // with the command.
                auto [cursor, e] = client.UnsafeDatabase(db)->RunCommandCursor(c, cmd, uuid);
                if (e) return {nullptr, e};
                // Only the first row is used, and the cursor is closed without reading on. When
                // there is no row, the cursor's error is fetched before Close.
                if (!cursor->Next(c)) {
                  base::Error cerr = cursor->Err();
                  (void)cursor->Close(c);
                  return {nullptr, le::NewFromError(cerr)};
                }
                auto decoded = DecodeSpec(CurrentRow(*cursor));
                (void)cursor->Close(c);
                if (!decoded) {
                  return {nullptr,
                          le::NewFromErrorWithMsg(decoded.error(),
                                                  "failed to decode list catalog specification")};
                }
                return {std::make_shared<const Spec>(std::move(*decoded)), nullptr};
              });
  if (err) return {std::nullopt, err};
  if (spec) {
    ctx.GetLogger().Debug().Str("result", spec->String()).Msg("GetCollectionLevelListCatalogSpec");
    return {spec, nullptr};
  }
  // Finding no spec is not an error here. It is logged only if the engine returned a name, and the
  // caller then leaves the collection out.
  if (!name.empty()) {
    ctx.GetLogger().Info().Str("collName", name).Msg("Empty listCatalogSpecification received");
  }
  return {std::nullopt, nullptr};
}

// Works in two passes over the admin listing. The first puts rows that are not collections
// straight into the table and gathers the UUIDs seen under each namespace; the second fetches
// every collection again by UUID and stores that fresh spec. The admin row of a collection thus
// supplies only its names and UUID, and within a database the views come before the collections.
std::tuple<std::vector<std::string>, SpecTable, LabeledError> GetDatabaseNamesAndCollectionSpecs(
    const tdcontext::C& ctx, const retry::Settings& settings, const UnsafeClient& client,
    const ClusterTime& ts, const namespacefilter::Filter* filter) {
  auto [rows, err] = GetAdminListCatalogResults(ctx, settings, client, ts, filter);
  if (err) return {{}, {}, err};
  const bool is_destination = client.ClientType() == quarrogo::clienttype::Destination;
  SpecTable table;
  // Per namespace (in row order) its UUIDs, and the row each came from.
  struct Recorded {
    SpecPtr row;
    std::vector<UUID> uuids;
  };
  std::vector<std::pair<std::string, Recorded>> collections;
  for (const SpecPtr& row : rows) {
    // For any client but the destination, one row that fails validation fails the whole listing.
    // Destination rows skip the check.
    if (!is_destination) {
      if (LabeledError verr = validateCatalogSpec(*row)) return {{}, {}, verr};
    }
    if (row->Type != "collection") {
      // Views (and, on the destination, other types the server reports) join unchanged.
      table[row->DbName].push_back(row);
      continue;
    }
    // The second pass finds collections by UUID, so one without a UUID could not be fetched. The
    // error carries a label and the namespace for callers to act on.
    if (!row->UUIDOpt) {
      return {{},
              {},
              le::NewBuilder("spec for %v lacks a UUID!", row->Ns)
                  .WithNamespace(row->DbName, row->CollName)
                  .WithLabels(le::kInvalidSourceMetadata)
                  .Build()};
    }
    // A linear search over a vector keeps the namespaces in the order first seen. Rows of one
    // namespace with UUIDs A, A, B leave one record holding A and B, which means two lookups.
    auto it = std::find_if(collections.begin(), collections.end(),
                           [&](const auto& r) { return r.first == row->Ns; });
    if (it == collections.end()) {
      collections.push_back({row->Ns, Recorded{row, {}}});
      it = collections.end() - 1;
    }
    if (std::find(it->second.uuids.begin(), it->second.uuids.end(), *row->UUIDOpt) ==
        it->second.uuids.end()) {
      it->second.uuids.push_back(*row->UUIDOpt);
    }
  }
  std::vector<UUID> taken;
  for (const auto& [ns, rec] : collections) {
    for (const UUID& uuid : rec.uuids) {
      auto [spec, serr] = getCollectionLevelListCatalogSpec(
          ctx, client, ts, uuid, rec.row->DbName, rec.row->CollName, retry::New<SpecPtr>(settings));
      if (serr) return {{}, {}, serr};
      // No spec came back for this UUID. It is skipped before taken is touched, so the same UUID
      // under another namespace can still supply the spec.
      if (!spec) continue;
      // If shop.a and shop.b both list UUID U, there are two records and two lookups. The first
      // adds U to taken and its spec to the table; the second finds U there and is dropped, so the
      // collection is not listed twice.
      if (std::find(taken.begin(), taken.end(), uuid) != taken.end()) {
        ctx.GetLogger().Info().Msg(base::Sprintf(
            "The same collection corresponding to UUID %s was retrieved twice, probably because of "
            "renaming not fully propagating to all shards before $listCatalog was called.",
            uuid.String()));
        continue;
      }
      taken.push_back(uuid);
      table[rec.row->DbName].push_back(*spec);
    }
  }
  // Names are taken from the table's keys, and a key appears only when a spec is added. A database
  // whose lookups all came back empty is therefore not named.
  std::vector<std::string> names;
  std::string all_specs;
  for (const auto& [db, specs] : table) {
    names.push_back(db);
    all_specs += (all_specs.empty() ? "" : " ") + SpecsText(specs);
  }
  ctx.GetLogger().Debug().Msg(
      Truncated(base::Sprintf("GetDatabaseNamesAndCollectionSpecs Database Names: %v", names)));
  ctx.GetLogger().Debug().Msg(
      Truncated(base::Sprintf("GetDatabaseNamesAndCollectionSpecs Specifications: %s", all_specs)));
  return {std::move(names), std::move(table), nullptr};
}

// The listDatabases reply is a single document, so it is read whole and taken apart here without a
// cursor. Errors go back unwrapped; GetDatabaseNamesAndCollectionSpecsOlderVersions adds the
// context.
std::pair<std::vector<DatabaseSpec>, LabeledError> GetDatabaseSpecs(
    const tdcontext::C& ctx, const retry::Settings& settings, const UnsafeClient& client,
    const ClusterTime& ts, const namespacefilter::Filter* filter) {
  bson::A conditions{bson::D{{"$expr", cn::IsAllowedUserDBNameAgg("$name")}}};
  // The filter may have no condition to offer at database level, hence the optional. The name rule
  // is present in either case, so $and never gets an empty array, which the server would reject.
  if (filter != nullptr) {
    if (auto db_filter = filter->CreateDatabaseFilterForInitialization()) {
      conditions.push_back(std::move(*db_filter));
    }
  }
  bson::D cmd{{"listDatabases", int32_t{1}}, {"filter", bson::D{{"$and", std::move(conditions)}}}};
  // Without ts no readConcern is sent and the server's default applies. With ts only the lower
  // time bound is set, not the majority level that MajorityReadConcern adds.
  if (ts) cmd.push_back({"readConcern", bson::D{{"afterClusterTime", *ts}}});
  auto [dbs, err] =
      retry::New<std::vector<DatabaseSpec>>(settings)
          .WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Retrieving database specifications from admin database.",
              [&](const tdcontext::C& c,
                  retry::State&) -> std::pair<std::vector<DatabaseSpec>, LabeledError> {
                auto [bytes, e] =
                    client.UnsafeDatabase("admin")->RunCommandWithoutCollectionUUID(c, cmd).Raw();
                if (e) return {{}, e};
                bson::Raw reply(bson::SharedBytes(std::move(bytes)));
                // Strict about structure, lenient about fields: a missing databases array or an
                // entry that is not a document fails the attempt, while an entry without name,
                // sizeOnDisk or empty gets "", 0 or false.
                auto list = reply.LookupErr("databases");
                if (!list) return {{}, le::NewFromError(list.error())};
                std::optional<bson::RawArray> arr = list->ArrayOK();
                if (!arr) return {{}, le::Newf("listDatabases reply has no databases array")};
                auto values = arr->Values();
                if (!values) return {{}, le::NewFromError(values.error())};
                std::vector<DatabaseSpec> out;
                for (const bson::RawValue& v : *values) {
                  std::optional<bson::Raw> d = v.DocumentOK();
                  if (!d) return {{}, le::Newf("listDatabases entry is not a document")};
                  out.push_back({Text(*d, "name").value_or(""),
                                 d->Lookup("sizeOnDisk").AsInt64OK().value_or(0),
                                 d->Lookup("empty").BooleanOK().value_or(false)});
                }
                return {std::move(out), nullptr};
              });
  return {std::move(dbs), err};
}

// Lists one database with listCollections and fills each Spec by hand, because DecodeSpec expects
// the fields that the $listCatalog pipelines add. The database name comes from the argument, ns is
// joined from db and name, and the UUID is read from info.uuid. The type check runs for source and
// destination alike.
std::pair<std::vector<SpecPtr>, LabeledError> GetCollectionSpecsOlderVersions(
    const tdcontext::C& ctx, const retry::Settings& settings, const UnsafeClient& client,
    const std::string& db, const ClusterTime& ts, const namespacefilter::Filter* filter) {
  // Temporary collections are left out by the second condition, which drops a row as soon as
  // options.temp exists, whatever its value.
  bson::A conditions{bson::D{{"$expr", cn::IsAllowedUserCollectionNameAgg("$name")}},
                     bson::D{{"options.temp", bson::D{{"$exists", false}}}}};
  if (filter != nullptr) conditions.push_back(filter->CreateCollectionFilterForInitialization(db));
  bson::D cmd{{"listCollections", int32_t{1}},
              {"filter", bson::D{{"$and", std::move(conditions)}}},
              {"nameOnly", false}};
  if (ts) cmd.push_back({"readConcern", bson::D{{"afterClusterTime", *ts}}});
  auto [specs, err] =
      retry::New<std::vector<SpecPtr>>(settings)
          .WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField(db)
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Retrieving collection specifications from database.",
              [&](const tdcontext::C& c,
                  retry::State& state) -> std::pair<std::vector<SpecPtr>, LabeledError> {
                auto [cursor, e] =
                    client.UnsafeDatabase(db)->RunCommandCursorWithoutCollectionUUID(c, cmd);
                if (e) return {{}, le::Wrap(e, "failed to run listCollections")};
                // Closes the cursor on each way out of the attempt. The return value is built
                // before this destructor runs, so the cursor errors read below are taken ahead of
                // Close.
                struct Closer {
                  quarro::Cursor& cursor;
                  const tdcontext::C& ctx;
                  ~Closer() { (void)cursor.Close(ctx); }
                } closer{*cursor, c};
                std::vector<SpecPtr> out;
                while (cursor->Next(c)) {
                  bson::Raw row = CurrentRow(*cursor);
                  if (base::Error verr = row.Validate()) {
                    return {
                        {},
                        le::NewFromErrorWithMsg(verr, "failed to decode listCollections output")};
                  }
                  Spec spec;
                  spec.DbName = db;
                  spec.CollName = Text(row, "name").value_or("");
                  spec.Type = Text(row, "type").value_or("");
                  spec.Ns = db + "." + spec.CollName;
                  bson::RawValue uuid = row.Lookup("info", "uuid");
                  // A row without info.uuid keeps UUIDOpt empty. A value that is not a binary is
                  // turned into an error Result, so it shares the failure branch with bytes that
                  // do not parse.
                  if (!uuid.IsZero()) {
                    std::optional<bson::Binary> bin = uuid.BinaryOK();
                    auto parsed =
                        bin ? quarrogo::uuid::ParseBinary(std::span<const uint8_t>(bin->Data))
                            : base::Result<UUID>(base::Unexpected(base::New("not a binary")));
                    if (!parsed) {
                      return {{},
                              le::NewFromErrorWithMsg(parsed.error(),
                                                      "failed to decode listCollections output")};
                    }
                    spec.UUIDOpt = *parsed;
                  }
                  if (auto opts = row.Lookup("options").DocumentOK()) spec.Options = *opts;
                  if (LabeledError terr = util::collectionutils::ValidateCollectionType(
                          db, spec.CollName, spec.Type)) {
                    return {{}, terr};
                  }
                  out.push_back(std::make_shared<const Spec>(std::move(spec)));
                  // Signals progress for each row decoded, so the retry engine hears of it before
                  // a long listing ends.
                  state.IterationSuccess();
                }
                // The loop also ends when Next fails, and rows read up to that point must not be
                // returned as the full list.
                if (cursor->Err()) {
                  return {
                      {},
                      le::NewFromErrorWithMsg(
                          cursor->Err(),
                          "collection specifications fetching process encountered a cursor error")};
                }
                return {std::move(out), nullptr};
              });
  return {std::move(specs), err};
}

// Lists the databases first, then visits them one by one with the same ts and filter. Names keep
// the order of the listDatabases reply. A failure in one database discards what was gathered from
// those before it.
std::tuple<std::vector<std::string>, SpecTable, LabeledError>
GetDatabaseNamesAndCollectionSpecsOlderVersions(const tdcontext::C& ctx,
                                                const retry::Settings& settings,
                                                const UnsafeClient& client, const ClusterTime& ts,
                                                const namespacefilter::Filter* filter) {
  auto [dbs, err] = GetDatabaseSpecs(ctx, settings, client, ts, filter);
  if (err) return {{}, {}, le::Wrap(err, "failed to get listDatabases output")};
  std::vector<std::string> names;
  SpecTable table;
  for (const DatabaseSpec& d : dbs) {
    auto [specs, cerr] = GetCollectionSpecsOlderVersions(ctx, settings, client, d.Name, ts, filter);
    if (cerr) return {{}, {}, le::Wrap(cerr, "failed to get listCollections output")};
    // A database in which the filters leave nothing is missing from both names and table, so the
    // two stay in step, as they do on the newer path.
    if (specs.empty()) continue;
    names.push_back(d.Name);
    table[d.Name] = std::move(specs);
  }
  return {std::move(names), std::move(table), nullptr};
}

std::tuple<std::vector<std::string>, SpecTable, LabeledError> GetDBNamesAndSpecs(
    const tdcontext::C& ctx, const retry::Settings& settings, const UnsafeClient& client,
    const ClusterTime& ts, const namespacefilter::Filter* filter) {
  // The flag is phrased negatively: enabled means the server lacks $listCatalog and the older
  // commands are used.
  auto result =
      client.VersionFlagIsEnabled(PerClientVersionFlag::ListCatalogNotSupported)
          ? GetDatabaseNamesAndCollectionSpecsOlderVersions(ctx, settings, client, ts, filter)
          : GetDatabaseNamesAndCollectionSpecs(ctx, settings, client, ts, filter);
  // err refers to the element inside result, so wrapping it changes the tuple that is returned.
  // Names and table are empty in that case, since both paths return them empty along with an
  // error.
  if (LabeledError& err = std::get<2>(result)) {
    err = le::Wrapf(err, "failed to get %s database specifications", client.ClientType().String());
  }
  return result;
}

}  // namespace tandry::listcatalogspec
