// The spec lister: listDatabases and listCollections after a cluster time, in the verifier's
// retry loop, and the map of both over all databases.

#include "verifier/speclist/lister.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/labelederror/builder.h"
#include "verifier/retryer/retryer.h"

namespace verifier::speclist {
namespace {

namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;
using quarro::bson::A;
using quarro::bson::D;
using quarro::bson::Value;

// Builds the error for either way a listCollections attempt can fail. The command is marshalled
// only here, on the failure path; should that fail too, the error goes out without the command's
// bytes rather than losing its cause.
base::Error ListCollectionsError(const char* message, const base::Error& cause,
                                 const std::string& db, const D& cmd) {
  le::LabeledErrorBuilder b{std::string(message)};
  b.WithWrappedError(cause).WithDatabase(db).WithFailedCommand("listCollections");
  if (auto bytes = quarro::bson::Marshal(cmd)) b.WithFailedRunCommand(*std::move(bytes));
  return b.WithLabels(le::kFailedDBOperationError).Build().ToError();
}

// The names of a listDatabases reply's databases entries, in order.
base::Result<std::vector<std::string>> DatabaseNames(std::span<const uint8_t> reply) {
  // One malformed entry fails the whole reply: skipping it would silently leave a database out of
  // everything built on the list. The names are copied into strings, so they do not depend on the
  // reply's bytes afterwards.
  const bc::Document doc(reply);
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  auto dbs = doc.Lookup("databases").ArrayOK();
  if (!dbs) return base::Unexpected(base::New("the reply has no databases array"));
  auto values = dbs->Values();
  if (!values) return base::Unexpected(values.error());
  std::vector<std::string> names;
  for (const bc::Value& v : *values) {
    auto entry = v.DocumentOK();
    if (!entry) return base::Unexpected(base::New("a databases entry is not a document"));
    auto name = entry->Lookup("name").StringValueOK();
    if (!name) return base::Unexpected(base::New("a databases entry has no name string"));
    names.push_back(*std::move(name));
  }
  return names;
}

}  // namespace

Lister::Lister(vsettings::Settings settings, shared::logger::Logger logger, watcher::Client watcher,
               namespacefilter::Filter filter)
    : settings_(std::move(settings)),
      logger_(std::move(logger)),
      watcher_(std::move(watcher)),
      filter_(std::move(filter)) {}

// The server applies the name test, so the reply holds user databases only and the names are
// passed on unchecked. filter_ plays no part: a database whose collections are all filtered out is
// still listed.
base::Result<std::vector<std::string>> Lister::ListDatabases(const vcontext::Context& ctx,
                                                             quarro::bson::Timestamp at) const {
  // D keeps its fields in order, and a command's name has to be the first of them. The read
  // concern gives a time but no level.
  const D cmd{
      {"listDatabases", Value(int32_t{1})},
      {"filter",
       Value(D{{"$expr", Value(shared::collectionnames::IsAllowedUserDBNameAgg("$name"))}})},
      {"readConcern", Value(D{{"afterClusterTime", Value(at)}})}};
  auto names = retryer::New(logger_, settings_)
                   .RunWithValue<std::vector<std::string>>(
                       ctx, "getting all database names",
                       [&](const vcontext::Context& c,
                           retryer::State&) -> base::Result<std::vector<std::string>> {
                         auto [reply, err] = watcher_->Database("admin")
                                                 .RunCommand(c, base::reflect::Value::OfConst(cmd))
                                                 .Raw();
                         if (err)
                           return base::Unexpected(base::Wrap(err, "failed to list databases"));
                         // Decoding is part of the attempt, so an unusable reply goes to the retry
                         // loop as that attempt's error, just as a failed command does.
                         auto decoded = DatabaseNames(reply);
                         if (!decoded) {
                           return base::Unexpected(base::Wrap(
                               decoded.error(), base::Sprintf("failed to decode %#q response",
                                                              std::string("listDatabases"))));
                         }
                         return decoded;
                       });
  if (!names) return base::Unexpected(base::Wrap(names.error(), "error listing databases"));
  return names;
}

// Puts all tests into one server-side filter, so every entry that comes back is wanted and becomes
// a specification without further checks.
base::Result<std::vector<quarro::CollectionSpecification>> Lister::ListCollSpecsForDB(
    const vcontext::Context& ctx, const std::string& db, quarro::bson::Timestamp at) const {
  // The second test asks whether options.temp exists, not what it holds: a collection created with
  // temp true has the field and is dropped, one created without it passes.
  A filters{
      Value(D{{"$expr", Value(shared::collectionnames::IsAllowedUserCollectionNameAgg("$name"))}}),
      Value(D{{"options.temp", Value(D{{"$exists", Value(false)}})}})};
  // The namespace filter may add nothing; the $and below still has its two fixed tests and is
  // never an empty array.
  for (D& d : filter_.CreateBSONForListCollectionsFilter(db))
    filters.push_back(Value(std::move(d)));
  // Moves filters away, so everything has to be in it by now. Built once, ahead of the loop, so
  // each attempt sends the same command.
  const D cmd{{"listCollections", Value(int32_t{1})},
              {"filter", Value(D{{"$and", Value(std::move(filters))}})},
              {"readConcern", Value(D{{"afterClusterTime", Value(at)}})}};
  using Specs = std::vector<quarro::CollectionSpecification>;
  auto specs =
      retryer::New(logger_, settings_)
          .RunWithValue<Specs>(
              ctx, base::Sprintf("getting all collections for the %#q database", db),
              [&](const vcontext::Context& c, retryer::State&) -> base::Result<Specs> {
                auto cursor =
                    watcher_->Database(db).RunCommandCursor(c, base::reflect::Value::OfConst(cmd));
                if (!cursor) {
                  return base::Unexpected(
                      ListCollectionsError("failed to run cursor for all collections in database",
                                           cursor.error(), db, cmd));
                }
                std::vector<std::vector<uint8_t>> rows;
                // All reads every batch before any specification is made, so a cursor that breaks
                // halfway gives an error and not a short list.
                if (base::Error err = (*cursor)->All(c, rows)) {
                  return base::Unexpected(ListCollectionsError(
                      "failed to iterator cursor for all collections in database", err, db, cmd));
                }
                Specs out;
                out.reserve(rows.size());
                for (const std::vector<uint8_t>& row : rows) {
                  // db is passed along with the entry's bytes, as the entry itself names just the
                  // collection.
                  out.push_back(quarro::collectionSpecificationFromEntry(row, db));
                }
                return out;
              });
  // The database is named here because CreateNSToCollSpecsMap runs many of these at once, and the
  // cause alone need not tell which one failed.
  if (!specs) {
    return base::Unexpected(
        base::Wrap(specs.error(),
                   base::Sprintf("error listing collection specifications for dbName %#q", db)));
  }
  return specs;
}

// Lists the databases first, then runs one task per database and merges their results under a
// lock. The logger passed in serves the task group; the listings themselves log through logger_.
// Both steps read after the same time, which is a lower bound and not a snapshot, so a database
// listed in the first step may be gone by the second.
base::Result<std::map<shared::ns::Namespace, quarro::CollectionSpecification>>
Lister::CreateNSToCollSpecsMap(const vcontext::Context& ctx, quarro::bson::Timestamp at,
                               const shared::logger::Logger& logger) const {
  auto dbs = ListDatabases(ctx, at);
  // Not wrapped again: ListDatabases has already put "error listing databases" in front.
  if (!dbs) return base::Unexpected(dbs.error());
  // Guards out while tasks run. Both are declared before the group and used by reference in its
  // tasks, so nothing may return between the first Go and Wait.
  std::mutex mu;
  std::map<shared::ns::Namespace, quarro::CollectionSpecification> out;
  auto [group, gctx] = vcontext::NewErrgroup(ctx, logger.CoreLogger());
  // Set before the first Go, so that the bound holds for every task.
  group->SetLimit(kMaxParallelDatabaseListings);
  for (const std::string& db : *dbs) {
    group->Go(base::Sprintf("getting all collections specifications for database: %s", db),
              [&, db, c = gctx]() -> base::Error {
                auto specs = ListCollSpecsForDB(c, db, at);
                if (!specs) return specs.error();
                // Taken after the listing has finished, so the requests overlap and only the
                // inserts take turns.
                std::lock_guard lock(mu);
                for (quarro::CollectionSpecification& s : *specs) {
                  // std::move is only a cast here: the key has copied s.Name before the assignment
                  // empties s. Keys of different tasks cannot meet, since each starts with its own
                  // database.
                  out[shared::ns::Namespace{db, s.Name}] = std::move(s);
                }
                return nullptr;
              });
  }
  // On failure the entries gathered so far are discarded, so a caller never takes a partial map
  // for a complete one.
  if (base::Error err = group->Wait()) {
    return base::Unexpected(
        base::Wrap(err, "failed to get collection specifications for databases"));
  }
  return out;
}

}  // namespace verifier::speclist
