// Catalog commands: create (collections and views), drop, dropDatabase, renameCollection,
// listCollections, createIndexes, listIndexes and dropIndexes.

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "testcluster/commands/collection_uuid.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace {

// Runs the catalog commands, each handler turning a command body into a change or a listing of the
// catalog in env.state.store. A handler checks what it can of its arguments first, then takes
// store.mu, looks the collection up and works on it; a Collection pointer is good only while that
// lock is held. Where a command takes collectionUUID, CheckCollectionUuid runs before the lookup.
// Handlers that change something call RecordWrite after the change has succeeded, while the two
// listings copy their documents under the lock and open a cursor once it is released. DdlCommands
// hands the table of handlers to the rest of the program.
constexpr int32_t kIndexBuildAborted = 276;

// Fields of create that the server keeps as the collection's options, as given.
const std::vector<std::string_view> kCreateOptions = {"capped",
                                                      "size",
                                                      "max",
                                                      "viewOn",
                                                      "pipeline",
                                                      "collation",
                                                      "validator",
                                                      "validationLevel",
                                                      "validationAction",
                                                      "storageEngine",
                                                      "indexOptionDefaults",
                                                      "changeStreamPreAndPostImages",
                                                      "expireAfterSeconds",
                                                      "timeseries",
                                                      "clusteredIndex",
                                                      "encryptedFields",
                                                      "idIndex",
                                                      "autoIndexId"};

// The fields collMod takes (expireAfterSeconds, timeseries and dryRun answer 238).
const std::vector<std::string_view> kCollModFields = {"validator",
                                                      "validationLevel",
                                                      "validationAction",
                                                      "cappedSize",
                                                      "cappedMax",
                                                      "index",
                                                      "viewOn",
                                                      "pipeline",
                                                      "expireAfterSeconds",
                                                      "changeStreamPreAndPostImages",
                                                      "timeseries",
                                                      "dryRun",
                                                      "prepareConstraintValidationLevel",
                                                      "collectionUUID"};

// Create uses this to pick the options out of the whole command body. The same list is the field
// list of create in kDdl, so a name added there is both listed for the command and stored with the
// collection.
bool IsCreateOption(std::string_view key) {
  return std::find(kCreateOptions.begin(), kCreateOptions.end(), key) != kCreateOptions.end();
}

// {key: {_id: 1}, unique: true}, optionally with a name: the order every collection here keeps
// anyway, since documents are stored in _id order.
bool IsIdClustering(const Value& v) {
  // clusteredIndex may hold something other than a document, such as a plain true, and that form
  // is not accepted here.
  if (v.type != Type::kDocument) return false;
  const Value* key = v.doc.Get("key");
  const Value* unique = v.doc.Get("unique");
  // An extra field would ask for something the _id order does not promise, so one unknown key is
  // enough to say no.
  for (const Field& f : v.doc.fields()) {
    if (f.key != "key" && f.key != "unique" && f.key != "name") return false;
  }
  // {key: {_id: 1}, unique: true} passes, and so does _id: 1.0, since the number is compared as a
  // double. {_id: -1}, a second key field, or a missing or false unique fails.
  return key != nullptr && key->type == Type::kDocument && key->doc.size() == 1 &&
         key->doc.fields()[0].key == "_id" && key->doc.fields()[0].value.IsNumber() &&
         key->doc.fields()[0].value.AsDouble() == 1 && unique != nullptr && Truthy(*unique);
}

// Returns nullptr when v is a string equal to one of the choices, compared exactly and with case.
// A value of another type never matches; the error then shows its debug form, because v.str would
// not describe it.
base::Error CheckChoice(std::string_view command, std::string_view field, const Value& v,
                        std::initializer_list<std::string_view> choices) {
  if (v.type == Type::kString) {
    for (std::string_view c : choices) {
      if (v.str == c) return nullptr;
    }
  }
  return CmdError(kBadValue,
                  fmt::format("Enumeration value '{}' for field '{}.{}' is not a "
                              "valid value.",
                              v.type == Type::kString ? v.str : ToDebugString(v), command, field));
}

// The validation settings of a create or a collMod, checked before anything changes: the level
// and the action among their choices, the validator a well-formed filter (a $jsonSchema with
// known keywords), so that a bad validator is refused where it is set rather than by every write.
base::Error CheckValidationOptions(const Document& body) {
  // The first field of a command body is the command itself, so its key gives "create" or
  // "collMod" for the error text. The body must therefore not be empty, and callers pass the whole
  // body rather than the collected options.
  const std::string_view command = body.fields()[0].key;
  const Value* level = body.Get("validationLevel");
  if (level != nullptr) {
    if (base::Error err = CheckChoice(command, "validationLevel", *level,
                                      {"off", "strict", "moderate", "constraint"})) {
      return err;
    }
  }
  const Value* action = body.Get("validationAction");
  if (action != nullptr) {
    if (base::Error err =
            CheckChoice(command, "validationAction", *action, {"error", "warn", "errorAndLog"})) {
      return err;
    }
  }
  const Value* validator = body.Get("validator");
  if (validator != nullptr) {
    if (validator->type != Type::kDocument) {
      return CmdError(kTypeMismatch, "'validator' must be an object");
    }
    // An absent validator is fine and skips this. The filter is only examined for its form here;
    // no stored document is matched against it.
    if (base::Error err = ValidateFilter(validator->doc)) return err;
  }
  return nullptr;
}

// Gathers the options into one document, checks them together, and only then takes the lock and
// creates the collection or view. A refusal on the way leaves the catalog as it was, since nothing
// is touched before store.Create.
base::Result<Document> Create(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  Document options;
  // Field 0 is the command name with the collection, so options start at 1.
  for (size_t i = 1; i < env.body.size(); ++i) {
    const Field& f = env.body.fields()[i];
    // Fields that are not options are passed over here rather than refused, which keeps them out
    // of the options that listCollections later shows.
    if (!IsCreateOption(f.key)) continue;
    // Documents are kept in _id order in any case, so clustering on _id needs no work and is
    // stored as given. Any other clustering would promise an order that is not kept, so it answers
    // as not implemented.
    if (f.key == "clusteredIndex" && !IsIdClustering(f.value)) {
      return base::Unexpected(NotImplemented(fmt::format("create option '{}'", f.key)));
    }
    // A time-series collection is kept as catalog metadata: it lists as "timeseries", and its
    // documents are stored as in any collection (nothing buckets them).
    if (f.key == "timeseries") {
      if (f.value.type != Type::kDocument) {
        return base::Unexpected(CmdError(kTypeMismatch, "'timeseries' option must be an object"));
      }
      const Value* time_field = f.value.doc.Get("timeField");
      if (time_field == nullptr || time_field->type != Type::kString) {
        return base::Unexpected(
            CmdError(40414, "BSON field 'timeseries.timeField' is missing but a required field"));
      }
    }
    // The server keeps encryptedFields as metadata for the clients, which do the encryption.
    if (f.key == "encryptedFields" && f.value.type != Type::kDocument) {
      return base::Unexpected(CmdError(kTypeMismatch, "'encryptedFields' must be an object"));
    }
    // Appending in body order keeps the caller's order and exact values, which come back unchanged
    // as the options of listCollections.
    options.Append(f.key, f.value);
  }
  // viewOn is what makes the request a view. These checks wait until the loop is done because
  // viewOn and pipeline may come in either order.
  if (const Value* view_on = options.Get("viewOn")) {
    if (view_on->type != Type::kString || view_on->str.empty()) {
      return base::Unexpected(CmdError(kTypeMismatch, "'viewOn' option must be a string"));
    }
    const Value* pipeline = options.Get("pipeline");
    if (pipeline == nullptr) {
      // A view given without a pipeline gets an empty one, so the stored options of a view made
      // here have both fields.
      options.Append("pipeline", Value::Array({}));
    } else if (pipeline->type != Type::kArray) {
      return base::Unexpected(CmdError(kTypeMismatch, "'pipeline' option must be an array"));
    }
  } else if (options.Get("pipeline") != nullptr) {
    return base::Unexpected(
        CmdError(kBadValue, "'pipeline' requires 'viewOn' to also be specified"));
  }
  if (base::Error err = CheckValidationOptions(env.body)) return base::Unexpected(err);
  // size and max are checked only when capped is truthy. With capped absent or false they are
  // stored as given, without a look at their type.
  if (const Value* capped = options.Get("capped"); capped != nullptr && Truthy(*capped)) {
    const Value* size = options.Get("size");
    if (size == nullptr || !size->IsNumber()) {
      return base::Unexpected(
          CmdError(kInvalidOptions, "the 'size' field is required when 'capped' is true"));
    }
    const Value* max = options.Get("max");
    // size must be above zero, while max may be zero or absent: {capped: true, size: 4096, max: 0}
    // passes, and size: 0 or max: -1 is refused. The type test on max comes before AsDouble so
    // that a string max is refused, not converted.
    if (size->AsDouble() <= 0 || (max != nullptr && (!max->IsNumber() || max->AsDouble() < 0))) {
      return base::Unexpected(CmdError(kBadValue, "capped size and max must be positive numbers"));
    }
  }
  base::MutexLock lock(env.state.store.mu);
  base::Result<Collection*> c = env.state.store.Create(env.request.db, *coll, options);
  if (!c) return base::Unexpected(c.error());
  env.RecordWrite();
  return Document();
}

// Drops one collection or view, or every view of the database when the name is system.views and no
// collection has that name. A missing collection is not answered here but left to store.Drop,
// whose error is returned.
base::Result<Document> Drop(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::MutexLock lock(env.state.store.mu);
  if (base::Error err = CheckCollectionUuid(env, env.state.store, env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  Collection* c = env.state.store.GetCollection(env.request.db, *coll);
  // Counted before the drop, because c must not be used once the collection is gone. The 0 for a
  // missing collection only keeps the expression valid.
  int32_t indexes = c != nullptr ? static_cast<int32_t>(c->indexes().size()) : 0;
  std::string ns = fmt::format("{}.{}", env.request.db, *coll);
  if (c == nullptr && *coll == "system.views") {
    // The database's view definitions: dropping them drops every view (none: not found).
    std::vector<std::string> views;
    auto db = env.state.store.databases().find(env.request.db);
    if (db != env.state.store.databases().end()) {
      // The names are gathered first and dropped in a second loop, since dropping while walking
      // the map would remove entries from under the iterator.
      for (const auto& [name, view] : db->second.collections) {
        if (view->is_view()) views.push_back(name);
      }
    }
    if (views.empty()) return base::Unexpected(CmdError(kNamespaceNotFound, "ns not found"));
    for (const std::string& name : views) {
      if (base::Error err = env.state.store.Drop(env.request.db, name)) {
        return base::Unexpected(err);
      }
    }
    env.RecordWrite();
    Document r;
    // The view definitions are not a stored collection with indexes to count, so the reply gives a
    // fixed 1.
    r.Append("nIndexesWas", Value::Int32(1)).Append("ns", Value::String(ns));
    return r;
  }
  if (base::Error err = env.state.store.Drop(env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  Document r;
  r.Append("nIndexesWas", Value::Int32(indexes)).Append("ns", Value::String(ns));
  return r;
}

// Checks the name and then drops without looking whether the database exists, so dropping an
// absent one gets the same reply and is recorded as a write as well.
base::Result<Document> DropDatabase(CommandEnv& env) {
  if (base::Error err = ValidateDatabaseName(env.request.db)) return base::Unexpected(err);
  base::MutexLock lock(env.state.store.mu);
  env.state.store.DropDatabase(env.request.db);
  env.RecordWrite();
  Document r;
  r.Append("dropped", Value::String(env.request.db));
  return r;
}

// Builds the description of the _id index that listCollections attaches to each entry that is not
// a view. It is made afresh from constants and does not read the collection's own index list.
Document IdIndexSpec() {
  Document key;
  key.Append("_id", Value::Int32(1));
  Document spec;
  spec.Append("v", Value::Int32(2))
      .Append("key", Value::Doc(key))
      .Append("name", Value::String("_id_"));
  return spec;
}

// Reads cursor.batchSize for the two listing commands. No cursor argument and an empty cursor
// document both give 0, the same value as an explicit batchSize: 0, so callers cannot tell these
// apart.
base::Result<int64_t> CursorBatchSize(const CommandEnv& env) {
  base::Result<std::optional<Document>> cursor = DocArg(env, "cursor");
  if (!cursor) return base::Unexpected(cursor.error());
  if (!*cursor) return 0;
  for (const Field& f : (*cursor)->fields()) {
    if (f.key != "batchSize") {
      return base::Unexpected(CmdError(
          kUnknownField, fmt::format("BSON field 'cursor.{}' is an unknown field.", f.key)));
    }
    int64_t n = 0;
    // AsInt64 reports failure for a value it cannot give as an integer, and that is answered with
    // the same error as a negative number.
    if (!f.value.AsInt64(&n) || n < 0) {
      return base::Unexpected(CmdError(kBadValue, "cursor.batchSize must not be negative"));
    }
    return n;
  }
  return 0;
}

// Builds the full entry for each collection, filters on it, and shortens it afterwards if only
// names are wanted. A database that does not exist is no error and gives an empty listing.
base::Result<Document> ListCollections(CommandEnv& env) {
  base::Result<std::optional<Document>> filter = FilterArg(env);
  if (!filter) return base::Unexpected(filter.error());
  base::Result<bool> name_only = BoolArg(env, "nameOnly", false);
  if (!name_only) return base::Unexpected(name_only.error());
  base::Result<int64_t> batch_size = CursorBatchSize(env);
  if (!batch_size) return base::Unexpected(batch_size.error());
  if (base::Error err = ValidateDatabaseName(env.request.db)) return base::Unexpected(err);

  std::deque<Document> entries;
  {
    // The lock covers just this block. The entries are copies, so the cursor opened below can
    // serve them later without the lock, and it shows the catalog as it was at this moment.
    base::MutexLock lock(env.state.store.mu);
    auto db = env.state.store.databases().find(env.request.db);
    if (db != env.state.store.databases().end()) {
      for (const auto& [name, coll] : db->second.collections) {
        bool view = coll->is_view();
        Document full;
        full.Append("name", Value::String(name));
        // The view test comes first, so an entry is named a time-series collection only if it is
        // not a view.
        const char* type = view                                           ? "view"
                           : coll->options().Get("timeseries") != nullptr ? "timeseries"
                                                                          : "collection";
        full.Append("type", Value::String(type));
        full.Append("options", Value::Doc(coll->options()));
        Document info;
        info.Append("readOnly", Value::Bool(view));
        if (!view) {
          // uuid() holds the 16 raw bytes, not the text form, and they go out as binary subtype 4,
          // the standard UUID subtype. Views get no uuid field.
          info.Append(
              "uuid",
              Value::Binary(4, std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(coll->uuid().data()), 16)));
        }
        full.Append("info", Value::Doc(std::move(info)));
        if (!view) full.Append("idIndex", Value::Doc(IdIndexSpec()));
        // The filter sees the full entry even when nameOnly is set, so {"options.capped": true}
        // still selects the right collections although the reply carries only name and type.
        // Trimming before this line would make such filters miss.
        if (*filter && !Matches(**filter, full)) continue;
        if (*name_only) {
          Document brief;
          brief.Append("name", Value::String(name));
          brief.Append("type", Value::String(type));
          entries.push_back(std::move(brief));
        } else {
          entries.push_back(std::move(full));
        }
      }
    }
  }
  std::string ns = fmt::format("{}.$cmd.listCollections", env.request.db);
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), ns, std::move(entries), *batch_size, false);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(ns, "firstBatch", std::move(*batch));
}

// Guards the index commands, which have no meaning on a view. A null collection passes, so each
// caller must deal with a missing one itself: createIndexes creates it, the others answer that it
// was not found.
base::Error NotAView(const Collection* c, std::string_view db, std::string_view coll) {
  if (c != nullptr && c->is_view()) {
    return CmdError(kCommandNotSupportedOnView,
                    fmt::format("Namespace {}.{} is a view, not a collection", db, coll));
  }
  return nullptr;
}

// Builds the listed indexes in order, creating the collection first if it is missing. The lock is
// held from the lookup to the reply, except in the wait for held builds, where it is given up
// between polls.
base::Result<Document> CreateIndexes(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  const Value* indexes = env.body.Get("indexes");
  if (indexes == nullptr || indexes->type != Type::kArray) {
    return base::Unexpected(
        CmdError(kTypeMismatch, "BSON field 'createIndexes.indexes' is missing or not an array"));
  }
  if (indexes->doc.empty()) {
    return base::Unexpected(CmdError(kBadValue, "Must specify at least one index to create"));
  }
  base::Result<bool> ignore_unknown = BoolArg(env, "ignoreUnknownIndexOptions", false);
  if (!ignore_unknown) return base::Unexpected(ignore_unknown.error());
  base::MutexLock lock(env.state.store.mu);
  if (base::Error err = CheckCollectionUuid(env, env.state.store, env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  Collection* c = env.state.store.GetCollection(env.request.db, *coll);
  if (base::Error err = NotAView(c, env.request.db, *coll)) return base::Unexpected(err);
  // Noted before GetOrCreate fills c in, since afterwards a new collection cannot be told from an
  // old one.
  bool created_collection = c == nullptr;
  if (c == nullptr) {
    base::Result<Collection*> made = env.state.store.GetOrCreate(env.request.db, *coll);
    if (!made) return base::Unexpected(made.error());
    c = *made;
  }
  // Taken after the collection exists, so a new one counts the indexes it starts with. With two
  // indexes present and a request naming one of them and one new one, the reply says 2 before and
  // 3 after.
  int32_t before = static_cast<int32_t>(c->indexes().size());
  bool any_created = false;
  std::vector<std::string> built;
  for (const Field& f : indexes->doc.fields()) {
    if (f.value.type != Type::kDocument) {
      return base::Unexpected(
          CmdError(kTypeMismatch, "each index specification must be an object"));
    }
    bool created = false;
    // created stays false when an equal index is already there, which is not an error. If that
    // holds for the whole list, the reply gets the note that they all exist.
    if (base::Error err = c->CreateIndex(f.value.doc, &created, *ignore_unknown)) {
      return base::Unexpected(err);
    }
    any_created = any_created || created;
    // Reads the name from the collection rather than the request. This relies on CreateIndex
    // putting a new index at the end of indexes(), so change the two together.
    if (created) built.push_back(c->indexes().back().name);
  }
  env.RecordWrite();
  if (!built.empty() && env.state.failpoints.IndexBuildsHeld()) {
    // A held build stays unfinished until the fail point is off; dropping the collection (or
    // its index) aborts it and stopping the server ends the wait, so it never hangs a test.
    const std::string uuid = c->uuid();
    // The indexes are already built at this point; marking them not ready is what makes the build
    // look unfinished to others while this command waits.
    for (const std::string& name : built) c->SetIndexReady(name, false);
    while (true) {
      // The lock has to be released for the sleep, or no other command could drop the collection
      // or finish its own work, and the wait could not end that way.
      lock.unlock();
      bool stopping = !env.state.SleepFor(10);
      bool held = env.state.failpoints.IndexBuildsHeld();
      lock.lock();
      // While the lock was free the collection may have been dropped, so the old pointer must not
      // be used and the lookup is done again on each round.
      c = env.state.store.GetCollection(env.request.db, *coll);
      // A collection dropped and created again has the same name but another uuid. Comparing with
      // the copy taken before the wait keeps the new one from passing as the one being built on.
      bool present = c != nullptr && c->uuid() == uuid;
      for (const std::string& name : built) {
        bool found = false;
        if (present) {
          for (const Index& index : c->indexes()) found = found || index.name == name;
        }
        // One missing index is enough: once present is false it stays false for the remaining
        // names, even if those are found.
        present = present && found;
      }
      // Tested before the fail point, so a drop that happens in the same round as the release
      // still answers as aborted, and c is known to be valid for the code after the loop.
      if (!present || stopping) {
        return base::Unexpected(CmdError(
            kIndexBuildAborted,
            fmt::format("Index build aborted for collection {}.{}: {}", env.request.db, *coll,
                        stopping ? "the server is stopping"
                                 : "the collection or "
                                   "index was dropped")));
      }
      if (!held) break;
    }
    // The last round left the lock held, c fresh and each built name found, which is what this
    // needs.
    for (const std::string& name : built) c->SetIndexReady(name, true);
  }
  Document r;
  r.Append("numIndexesBefore", Value::Int32(before));
  r.Append("numIndexesAfter", Value::Int32(static_cast<int32_t>(c->indexes().size())));
  r.Append("createdCollectionAutomatically", Value::Bool(created_collection));
  if (!any_created) r.Append("note", Value::String("all indexes already exist"));
  return r;
}

// Copies the index specs under the lock and serves them through a cursor, in the order the
// collection keeps them. Unlike listCollections on a missing database, a missing collection is an
// error here.
base::Result<Document> ListIndexes(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::Result<int64_t> batch_size = CursorBatchSize(env);
  if (!batch_size) return base::Unexpected(batch_size.error());
  std::deque<Document> specs;
  {
    base::MutexLock lock(env.state.store.mu);
    if (base::Error err = CheckCollectionUuid(env, env.state.store, env.request.db, *coll)) {
      return base::Unexpected(err);
    }
    Collection* c = env.state.store.GetCollection(env.request.db, *coll);
    if (c == nullptr) {
      return base::Unexpected(CmdError(
          kNamespaceNotFound, fmt::format("ns does not exist: {}.{}", env.request.db, *coll)));
    }
    if (base::Error err = NotAView(c, env.request.db, *coll)) return base::Unexpected(err);
    for (const Index& index : c->indexes()) specs.push_back(index.spec);
  }
  std::string ns = fmt::format("{}.{}", env.request.db, *coll);
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), ns, std::move(specs), *batch_size, false);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(ns, "firstBatch", std::move(*batch));
}

// Turns the different forms of the index argument into one list of names, checks the list, and
// then drops. A name, "*", an array of names and a key document are accepted; a key document is
// resolved to the name of the index that has it.
base::Result<Document> DropIndexes(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  const Value* which = env.body.Get("index");
  if (which == nullptr) {
    return base::Unexpected(
        CmdError(kFailedToParse, "BSON field 'dropIndexes.index' is missing but a required field"));
  }
  base::MutexLock lock(env.state.store.mu);
  if (base::Error err = CheckCollectionUuid(env, env.state.store, env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  Collection* c = env.state.store.GetCollection(env.request.db, *coll);
  if (c == nullptr) {
    return base::Unexpected(
        CmdError(kNamespaceNotFound, fmt::format("ns not found {}.{}", env.request.db, *coll)));
  }
  if (base::Error err = NotAView(c, env.request.db, *coll)) return base::Unexpected(err);
  // The reply gives the count before the drop. With _id_, a_1 and b_1 present, "*" collects a_1
  // and b_1 and still answers nIndexesWas: 3.
  int32_t before = static_cast<int32_t>(c->indexes().size());
  std::vector<std::string> names;
  if (which->type == Type::kString && which->str == "*") {
    for (const Index& index : c->indexes()) {
      // The _id index is left out without an error for "*", while naming it outright is refused
      // below.
      if (index.name != "_id_") names.push_back(index.name);
    }
  } else if (which->type == Type::kString) {
    names.push_back(which->str);
  } else if (which->type == Type::kArray) {
    for (const Field& f : which->doc.fields()) {
      if (f.value.type != Type::kString) {
        return base::Unexpected(CmdError(kTypeMismatch, "index names must be strings"));
      }
      names.push_back(f.value.str);
    }
  } else if (which->type == Type::kDocument) {
    const Index* index = c->FindIndexByKey(which->doc);
    if (index == nullptr) {
      return base::Unexpected(CmdError(
          kIndexNotFound, fmt::format("can't find index with key: {}", ToDebugString(which->doc))));
    }
    names.push_back(index->name);
  } else {
    return base::Unexpected(CmdError(kTypeMismatch, "dropIndexes.index has the wrong type"));
  }
  // Check every name before dropping any, so a bad name leaves the indexes as they were.
  for (const std::string& name : names) {
    bool found = false;
    for (const Index& index : c->indexes()) found = found || index.name == name;
    if (name == "_id_") {
      return base::Unexpected(CmdError(kInvalidOptions, "cannot drop _id index"));
    }
    if (!found) {
      return base::Unexpected(
          CmdError(kIndexNotFound, fmt::format("index not found with name [{}]", name)));
    }
  }
  // names holds copies, not references into indexes(), because each DropIndex changes that list.
  for (const std::string& name : names) {
    if (base::Error err = c->DropIndex(name)) return base::Unexpected(err);
  }
  env.RecordWrite();
  Document r;
  r.Append("nIndexesWas", Value::Int32(before));
  if (which->type == Type::kString && which->str == "*") {
    r.Append("msg", Value::String("non-_id indexes dropped for collection"));
  }
  return r;
}

// One collMod's index modification: the index by name or keyPattern and what changes.
base::Result<Document> CollModIndex(Collection* c, const Value& spec, Document* reply) {
  if (spec.type != Type::kDocument) {
    return base::Unexpected(CmdError(kTypeMismatch, "collMod.index must be an object"));
  }
  const Value* name = spec.doc.Get("name");
  const Value* key = spec.doc.Get("keyPattern");
  // True when both are given or both are missing, so exactly one way of choosing the index is let
  // through.
  if ((name == nullptr) == (key == nullptr)) {
    return base::Unexpected(
        CmdError(kInvalidOptions, "must specify either index name or key pattern"));
  }
  const Index* index = nullptr;
  // A name that is not a string, or a keyPattern that is not a document, matches nothing and ends
  // in the not-found error below. Key patterns are compared as whole documents.
  for (const Index& i : c->indexes()) {
    if ((name != nullptr && name->type == Type::kString && i.name == name->str) ||
        (key != nullptr && key->type == Type::kDocument &&
         CompareDocuments(i.key, key->doc) == 0)) {
      index = &i;
    }
  }
  if (index == nullptr) {
    return base::Unexpected(CmdError(
        kIndexNotFound, fmt::format("cannot find index {} for ns {}",
                                    ToDebugString(name != nullptr ? *name : *key), c->ns())));
  }
  // Kept as a copy because the changes below go through the collection by name, and index points
  // into a list those calls may alter.
  const std::string index_name = index->name;
  // Optionals keep an absent field apart from one given as false: {hidden: false} is a request to
  // unhide, while no hidden field leaves the index alone.
  std::optional<bool> hidden, prepare_unique, unique, force_non_unique;
  std::optional<Value> expire;
  for (const Field& f : spec.doc.fields()) {
    if (f.key == "name" || f.key == "keyPattern") continue;
    // Picks the variable for the four boolean fields so they share one type check. A null flag
    // means the key is either expireAfterSeconds or unknown.
    std::optional<bool>* flag = f.key == "hidden"           ? &hidden
                                : f.key == "prepareUnique"  ? &prepare_unique
                                : f.key == "unique"         ? &unique
                                : f.key == "forceNonUnique" ? &force_non_unique
                                                            : nullptr;
    if (flag != nullptr) {
      if (f.value.type != Type::kBoolean) {
        return base::Unexpected(CmdError(
            kTypeMismatch, fmt::format("BSON field 'collMod.index.{}' is the wrong type '{}', "
                                       "expected type 'bool'",
                                       f.key, TypeName(f.value.type))));
      }
      *flag = f.value.num != 0;
    } else if (f.key == "expireAfterSeconds") {
      int64_t secs = 0;
      if (!f.value.AsInt64(&secs) || secs < 0) {
        return base::Unexpected(CmdError(kInvalidOptions,
                                         "TTL index 'expireAfterSeconds' option must be within an "
                                         "acceptable range"));
      }
      // The value is kept as it came, not as secs, so the number type the caller sent is what gets
      // stored and reported.
      expire = f.value;
    } else {
      return base::Unexpected(CmdError(
          kUnknownField, fmt::format("BSON field 'collMod.index.{}' is an unknown field.", f.key)));
    }
  }
  if (!hidden && !prepare_unique && !unique && !force_non_unique && !expire) {
    return base::Unexpected(
        CmdError(kInvalidOptions, "no expireAfterSeconds, hidden, unique, or prepareUnique field"));
  }
  // expireAfterSeconds is not in this test; for the _id index it meets the later check that the
  // index already has such a field.
  if (index_name == "_id_" && (hidden || unique || force_non_unique || prepare_unique)) {
    return base::Unexpected(CmdError(kBadValue, "can't modify the _id index"));
  }
  if (unique && !*unique) {
    return base::Unexpected(CmdError(kBadValue, "'Unique: false' option is not supported"));
  }
  if (force_non_unique && !*force_non_unique) {
    return base::Unexpected(CmdError(kBadValue, "'forceNonUnique: false' option is not supported"));
  }
  if (unique && force_non_unique) {
    return base::Unexpected(
        CmdError(kInvalidOptions, "cannot specify both 'unique' and 'forceNonUnique'"));
  }
  // An index must be prepared before it turns unique. {unique: true} alone is refused on a plain
  // index, but passes when the index has prepareUnique or the same request sets prepareUnique:
  // true. An index that is already unique passes too.
  if (unique && !index->unique && !index->prepare_unique && !(prepare_unique && *prepare_unique)) {
    return base::Unexpected(CmdError(kInvalidOptions,
                                     "Cannot make index unique with 'prepareUnique=false'. Run "
                                     "collMod to set it first."));
  }
  // The value can only be updated, not added: an index made without expireAfterSeconds cannot be
  // turned into a TTL index here.
  if (expire && index->spec.Get("expireAfterSeconds") == nullptr) {
    return base::Unexpected(CmdError(kInvalidOptions, "no expireAfterSeconds field to update"));
  }
  // The conversion is checked first: when it fails, nothing of the modification is applied.
  if (unique && !index->unique) {
    // Skipped for an index that is already unique, in which case the reply has no unique_new. This
    // must stay ahead of the option changes, since it is the step that can still fail.
    if (base::Error err = c->MakeUnique(index_name)) return base::Unexpected(err);
    reply->Append("unique_new", Value::Bool(true));
  }
  Document changed;
  changed.Append("name", Value::String(index_name));
  // Looks the index up by name each time instead of going through index, which may no longer be
  // valid after MakeUnique. An absent option counts as false, so old values are reported even if
  // never set.
  auto old_flag = [&](std::string_view k) {
    const Value* v = nullptr;
    for (const Index& i : c->indexes()) {
      if (i.name == index_name) v = i.spec.Get(k);
    }
    return v != nullptr && Truthy(*v);
  };
  if (hidden) {
    // The old value has to be read into the reply before SetIndexOption replaces it.
    reply->Append("hidden_old", Value::Bool(old_flag("hidden")))
        .Append("hidden_new", Value::Bool(*hidden));
    // false is passed as no value at all rather than as a stored false, which fits old_flag
    // reading an absent option as false.
    c->SetIndexOption(index_name, "hidden",
                      *hidden ? std::optional<Value>(Value::Bool(true)) : std::nullopt);
    changed.Append("hidden", Value::Bool(*hidden));
  }
  if (expire) {
    for (const Index& i : c->indexes()) {
      // The dereference is sound because the earlier check made sure the index has an
      // expireAfterSeconds, and nothing between there and here removes it.
      if (i.name == index_name)
        reply->Append("expireAfterSeconds_old", *i.spec.Get("expireAfterSeconds"));
    }
    reply->Append("expireAfterSeconds_new", *expire);
    c->SetIndexOption(index_name, "expireAfterSeconds", *expire);
    changed.Append("expireAfterSeconds", *expire);
  }
  // When unique is asked for as well, prepareUnique has served as permission for the conversion
  // and is neither stored nor reported.
  if (prepare_unique && !unique) {
    reply->Append("prepareUnique_old", Value::Bool(old_flag("prepareUnique")))
        .Append("prepareUnique_new", Value::Bool(*prepare_unique));
    c->SetIndexOption(index_name, "prepareUnique",
                      *prepare_unique ? std::optional<Value>(Value::Bool(true)) : std::nullopt);
    changed.Append("prepareUnique", Value::Bool(*prepare_unique));
  }
  if (unique) changed.Append("unique", Value::Bool(true));
  if (force_non_unique) {
    // Going back to non-unique also clears prepareUnique, so the index does not keep a leftover of
    // the earlier preparation.
    c->MakeNonUnique(index_name);
    c->SetIndexOption(index_name, "prepareUnique", std::nullopt);
    reply->Append("unique_new", Value::Bool(false));
    changed.Append("forceNonUnique", Value::Bool(true));
  }
  return changed;
}

// {collMod: coll, ...}: an index's properties, the validation settings, the pre- and post-image
// setting, a view's definition and a capped collection's limits. Each form is checked before
// anything changes; the changes are reported as one modify change. With no modification it
// only checks that the collection exists.
base::Result<Document> CollMod(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  // Done before any other check and before the lock, so a request mixing one of these with
  // supported options is refused whole.
  for (size_t i = 1; i < env.body.size(); ++i) {
    std::string_view key = env.body.fields()[i].key;
    if (key == "expireAfterSeconds" || key == "timeseries" || key == "dryRun") {
      return base::Unexpected(NotImplemented(fmt::format("collMod option '{}'", key)));
    }
  }
  if (base::Error err = CheckValidationOptions(env.body)) return base::Unexpected(err);
  const Value* prepare_level = env.body.Get("prepareConstraintValidationLevel");
  if (prepare_level != nullptr && prepare_level->type != Type::kBoolean) {
    return base::Unexpected(
        CmdError(kTypeMismatch, "'prepareConstraintValidationLevel' must be a boolean"));
  }
  const Value* images = env.body.Get("changeStreamPreAndPostImages");
  if (images != nullptr) {
    // The setting must be exactly {enabled: bool}. Any other type, a missing or non-boolean
    // enabled, or a second field gives the same error.
    const Value* enabled = images->type == Type::kDocument ? images->doc.Get("enabled") : nullptr;
    if (enabled == nullptr || enabled->type != Type::kBoolean || images->doc.size() != 1) {
      return base::Unexpected(
          CmdError(kFailedToParse,
                   "BSON field 'changeStreamPreAndPostImages.enabled' is missing but a "
                   "required field"));
    }
  }
  std::optional<int64_t> capped_size, capped_max;
  // Both limits go through one loop, each writing to its own optional, so an absent one stays
  // empty and is told apart from 0 later on.
  for (auto [field, out] :
       {std::pair{"cappedSize", &capped_size}, std::pair{"cappedMax", &capped_max}}) {
    const Value* v = env.body.Get(field);
    if (v == nullptr) continue;
    int64_t n = 0;
    // The upper bound is 2^50, or 1125899906842624, and is itself allowed. cappedSize must be at
    // least 1, while cappedMax: 0 is accepted.
    if (!v->AsInt64(&n) || n < 0 || (std::string_view(field) == "cappedSize" && n == 0) ||
        n > (int64_t{1} << 50)) {
      return base::Unexpected(
          CmdError(kInvalidOptions, fmt::format("Invalid {} value: {}", field, ToDebugString(*v))));
    }
    *out = n;
  }

  base::MutexLock lock(env.state.store.mu);
  if (base::Error err = CheckCollectionUuid(env, env.state.store, env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  Collection* c = env.state.store.GetCollection(env.request.db, *coll);
  if (c == nullptr) {
    return base::Unexpected(CmdError(
        kNamespaceNotFound, fmt::format("ns does not exist: {}.{}", env.request.db, *coll)));
  }
  const Value* view_on = env.body.Get("viewOn");
  const Value* pipeline = env.body.Get("pipeline");
  if (c->is_view()) {
    for (size_t i = 1; i < env.body.size(); ++i) {
      std::string_view key = env.body.fields()[i].key;
      // Only known collMod fields are refused on a view. Other keys in the body are not
      // modifications, so they must not cause this error.
      if (key != "viewOn" && key != "pipeline" && key != "collectionUUID" &&
          std::find(kCollModFields.begin(), kCollModFields.end(), key) != kCollModFields.end()) {
        return base::Unexpected(
            CmdError(kInvalidOptions, fmt::format("option not supported on a view: {}", key)));
      }
    }
    // A view's definition is replaced as a pair; one without the other is refused. Giving neither
    // is fine and changes nothing.
    if ((view_on == nullptr) != (pipeline == nullptr)) {
      return base::Unexpected(CmdError(kInvalidOptions,
                                       "Must specify both 'viewOn' and 'pipeline' when modifying a "
                                       "view and auth is enabled"));
    }
    if (view_on != nullptr && (view_on->type != Type::kString || view_on->str.empty())) {
      return base::Unexpected(CmdError(kTypeMismatch, "'viewOn' option must be a string"));
    }
    if (pipeline != nullptr && pipeline->type != Type::kArray) {
      return base::Unexpected(CmdError(kTypeMismatch, "'pipeline' option must be an array"));
    }
  } else if (view_on != nullptr || pipeline != nullptr) {
    return base::Unexpected(
        CmdError(kInvalidOptions, "option only supported on a view: viewOn, pipeline"));
  }
  // Comes after the view checks and before the first change, so limits for an uncapped collection
  // are refused with nothing applied.
  if ((capped_size || capped_max) && !c->capped()) {
    return base::Unexpected(
        CmdError(kInvalidOptions, fmt::format("collection {} is not capped", c->ns())));
  }
  Document reply;
  Document changed;  // what the modify change describes
  // The index goes first because its checks run inside CollModIndex and can still fail. Returning
  // here leaves the validation settings and limits untouched; moving it below them would leave a
  // refused command half applied.
  if (const Value* index = env.body.Get("index")) {
    base::Result<Document> done = CollModIndex(c, *index, &reply);
    if (!done) return base::Unexpected(done.error());
    changed.Append("index", Value::Doc(std::move(*done)));
  }
  for (std::string_view key : {"validator", "validationLevel", "validationAction",
                               "changeStreamPreAndPostImages", "viewOn", "pipeline"}) {
    // The values were checked above, so they are stored as given. viewOn and pipeline reach this
    // point only for a view.
    if (const Value* v = env.body.Get(key)) {
      c->SetOption(key, *v);
      changed.Append(key, *v);
    }
  }
  // Runs after the loop so that a level or action from the same request is already stored: with
  // validationLevel: "moderate" alongside, the level stays moderate and only a missing action is
  // filled in.
  if (prepare_level != nullptr) {
    c->SetOption("prepareConstraintValidationLevel", *prepare_level);
    changed.Append("prepareConstraintValidationLevel", *prepare_level);
    // Preparing for the constraint level makes the strict defaults explicit.
    if (prepare_level->num != 0) {
      if (c->options().Get("validationLevel") == nullptr) {
        c->SetOption("validationLevel", Value::String("strict"));
      }
      if (c->options().Get("validationAction") == nullptr) {
        c->SetOption("validationAction", Value::String("error"));
      }
    }
  }
  if (capped_size || capped_max) {
    c->SetCappedLimits(capped_size, capped_max);
    if (capped_size) changed.Append("cappedSize", Value::Int64(*capped_size));
    if (capped_max) changed.Append("cappedMax", Value::Int64(*capped_max));
  }
  // Without a modification nothing is reported and no write is recorded; the reply is then empty.
  // The test has to come before changed is moved into the report.
  if (!changed.empty()) {
    c->ReportCatalogChange(ChangeKind::kModify, std::move(changed));
    env.RecordWrite();
  }
  return reply;
}

// {renameCollection: "db.from", to: "db.to", dropTarget: bool or UUID, collectionUUID}, on
// admin.
base::Result<Document> RenameCollection(CommandEnv& env) {
  // Cuts a full namespace at its first dot, because a collection name may contain dots itself:
  // "shop.orders.old" gives "shop" and "orders.old". A missing field and a value that is not a
  // string get the same error, and a name without a dot is an invalid namespace.
  auto split = [](const Value* v,
                  std::string_view field) -> base::Result<std::pair<std::string, std::string>> {
    if (v == nullptr || v->type != Type::kString) {
      return base::Unexpected(CmdError(
          kTypeMismatch, fmt::format("BSON field 'renameCollection.{}' must be a string", field)));
    }
    size_t dot = v->str.find('.');
    if (dot == std::string::npos) {
      return base::Unexpected(
          CmdError(kInvalidNamespace, fmt::format("Invalid namespace specified '{}'", v->str)));
    }
    return std::pair{v->str.substr(0, dot), v->str.substr(dot + 1)};
  };
  // The source is the command's own value, and it carries its database. The database the command
  // was sent to is not used for either name.
  auto from = split(&env.body.fields()[0].value, "renameCollection");
  if (!from) return base::Unexpected(from.error());
  auto to = split(env.body.Get("to"), "to");
  if (!to) return base::Unexpected(to.error());
  // dropTarget is a flag, or the UUID the target must have for the rename to replace it.
  const Value* drop_target_uuid = env.body.Get("dropTarget");
  // From here on a non-null pointer means the UUID form. Anything else, including an absent
  // dropTarget, is left to BoolArg.
  if (drop_target_uuid != nullptr && drop_target_uuid->type != Type::kBinary) {
    drop_target_uuid = nullptr;
  }
  // A UUID is binary subtype 4 with 16 bytes; other binary values are refused before the
  // comparison with the target's raw uuid.
  if (drop_target_uuid != nullptr &&
      (drop_target_uuid->subtype != 4 || drop_target_uuid->str.size() != 16)) {
    return base::Unexpected(CmdError(
        kTypeMismatch, "BSON field 'renameCollection.dropTarget' must be a bool or a UUID"));
  }
  // Giving a UUID implies consent to replace the target, so it counts as true; whether it is the
  // right target is checked under the lock.
  base::Result<bool> drop_target =
      drop_target_uuid != nullptr ? base::Result<bool>(true) : BoolArg(env, "dropTarget", false);
  if (!drop_target) return base::Unexpected(drop_target.error());
  if (base::Error err = ValidateCollectionName(from->first, from->second)) {
    return base::Unexpected(err);
  }
  base::MutexLock lock(env.state.store.mu);
  // collectionUUID is about the source, so it is checked against the source namespace and not
  // against the target.
  if (base::Error err = CheckCollectionUuid(env, env.state.store, from->first, from->second)) {
    return base::Unexpected(err);
  }
  if (drop_target_uuid != nullptr) {
    const Collection* target = env.state.store.GetCollection(to->first, to->second);
    // A missing target passes, as there is nothing to replace. A view is refused whatever the
    // UUID, and so is a collection with another one. The lock is held through Rename, so the
    // target cannot be swapped after this check.
    if (target != nullptr && (target->is_view() || target->uuid() != drop_target_uuid->str)) {
      return base::Unexpected(
          CmdError(kNamespaceExists,
                   fmt::format("Cannot rename '{}.{}' to '{}.{}': the target exists and is not the "
                               "collection of the dropTarget UUID",
                               from->first, from->second, to->first, to->second)));
    }
  }
  if (base::Error err =
          env.state.store.Rename(from->first, from->second, to->first, to->second, *drop_target)) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  return Document();
}

// Ties each command name to its handler, its field list and whether it reads or writes. The shared
// lists have to stay defined above this table, because objects with dynamic initialisation in one
// source file are set up in order of definition. A new handler can be reached only through an
// entry here.
const CommandSpec kDdl[] = {
    {"collMod", CollMod, false, false, kCollModFields, Access::kWrite},
    {"renameCollection",
     RenameCollection,
     true,
     false,
     {"to", "dropTarget", "collectionUUID"},
     Access::kWrite},
    {"create", Create, false, false, kCreateOptions, Access::kWrite},
    {"drop", Drop, false, false, {"collectionUUID"}, Access::kWrite},
    {"dropDatabase", DropDatabase, false, false, {}, Access::kWrite},
    {"listCollections",
     ListCollections,
     false,
     false,
     {"filter", "nameOnly", "authorizedCollections", "cursor"},
     Access::kRead},
    {"createIndexes",
     CreateIndexes,
     false,
     false,
     {"indexes", "commitQuorum", "collectionUUID", "ignoreUnknownIndexOptions"},
     Access::kWrite},
    {"listIndexes", ListIndexes, false, false, {"cursor", "collectionUUID"}, Access::kRead},
    {"dropIndexes", DropIndexes, false, false, {"index", "collectionUUID"}, Access::kWrite},
};

}  // namespace

// The handlers sit in an unnamed namespace, so this is the way to them from outside. The span
// points at a static table, which the caller does not own and must not use before static
// initialisation has run.
std::span<const CommandSpec> DdlCommands() { return kDdl; }

}  // namespace testcluster
