// Catalog commands: create (collections and views), drop, dropDatabase, renameCollection,
// listCollections, createIndexes, listIndexes and dropIndexes.

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "testcluster/commands/collection_uuid.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace {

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

// The fields collMod takes; those of kCollModBuilt change the collection, the others answer 238.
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
                                                      "collectionUUID"};
const std::vector<std::string_view> kCollModBuilt = {"validator", "validationLevel",
                                                     "validationAction"};

bool IsCreateOption(std::string_view key) {
  return std::find(kCreateOptions.begin(), kCreateOptions.end(), key) != kCreateOptions.end();
}

// {key: {_id: 1}, unique: true}, optionally with a name: the order every collection here keeps
// anyway, since documents are stored in _id order.
bool IsIdClustering(const Value& v) {
  if (v.type != Type::kDocument) return false;
  const Value* key = v.doc.Get("key");
  const Value* unique = v.doc.Get("unique");
  for (const Field& f : v.doc.fields()) {
    if (f.key != "key" && f.key != "unique" && f.key != "name") return false;
  }
  return key != nullptr && key->type == Type::kDocument && key->doc.size() == 1 &&
         key->doc.fields()[0].key == "_id" && key->doc.fields()[0].value.IsNumber() &&
         key->doc.fields()[0].value.AsDouble() == 1 && unique != nullptr && Truthy(*unique);
}

base::Result<Document> Create(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  Document options;
  for (size_t i = 1; i < env.body.size(); ++i) {
    const Field& f = env.body.fields()[i];
    if (!IsCreateOption(f.key)) continue;
    if (f.key == "timeseries" || (f.key == "clusteredIndex" && !IsIdClustering(f.value))) {
      return base::Unexpected(NotImplemented(fmt::format("create option '{}'", f.key)));
    }
    // The server keeps encryptedFields as metadata for the clients, which do the encryption.
    if (f.key == "encryptedFields" && f.value.type != Type::kDocument) {
      return base::Unexpected(CmdError(kTypeMismatch, "'encryptedFields' must be an object"));
    }
    options.Append(f.key, f.value);
  }
  if (const Value* view_on = options.Get("viewOn")) {
    if (view_on->type != Type::kString || view_on->str.empty()) {
      return base::Unexpected(CmdError(kTypeMismatch, "'viewOn' option must be a string"));
    }
    const Value* pipeline = options.Get("pipeline");
    if (pipeline == nullptr) {
      options.Append("pipeline", Value::Array({}));
    } else if (pipeline->type != Type::kArray) {
      return base::Unexpected(CmdError(kTypeMismatch, "'pipeline' option must be an array"));
    }
  } else if (options.Get("pipeline") != nullptr) {
    return base::Unexpected(
        CmdError(kBadValue, "'pipeline' requires 'viewOn' to also be specified"));
  }
  if (const Value* capped = options.Get("capped"); capped != nullptr && Truthy(*capped)) {
    const Value* size = options.Get("size");
    if (size == nullptr || !size->IsNumber()) {
      return base::Unexpected(
          CmdError(kInvalidOptions, "the 'size' field is required when 'capped' is true"));
    }
    const Value* max = options.Get("max");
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

base::Result<Document> Drop(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::MutexLock lock(env.state.store.mu);
  if (base::Error err = CheckCollectionUuid(env, env.state.store, env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  Collection* c = env.state.store.GetCollection(env.request.db, *coll);
  int32_t indexes = c != nullptr ? static_cast<int32_t>(c->indexes().size()) : 0;
  std::string ns = fmt::format("{}.{}", env.request.db, *coll);
  if (base::Error err = env.state.store.Drop(env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  Document r;
  r.Append("nIndexesWas", Value::Int32(indexes)).Append("ns", Value::String(ns));
  return r;
}

base::Result<Document> DropDatabase(CommandEnv& env) {
  if (base::Error err = ValidateDatabaseName(env.request.db)) return base::Unexpected(err);
  base::MutexLock lock(env.state.store.mu);
  env.state.store.DropDatabase(env.request.db);
  env.RecordWrite();
  Document r;
  r.Append("dropped", Value::String(env.request.db));
  return r;
}

Document IdIndexSpec() {
  Document key;
  key.Append("_id", Value::Int32(1));
  Document spec;
  spec.Append("v", Value::Int32(2))
      .Append("key", Value::Doc(key))
      .Append("name", Value::String("_id_"));
  return spec;
}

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
    if (!f.value.AsInt64(&n) || n < 0) {
      return base::Unexpected(CmdError(kBadValue, "cursor.batchSize must not be negative"));
    }
    return n;
  }
  return 0;
}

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
    base::MutexLock lock(env.state.store.mu);
    auto db = env.state.store.databases().find(env.request.db);
    if (db != env.state.store.databases().end()) {
      for (const auto& [name, coll] : db->second.collections) {
        bool view = coll->is_view();
        Document full;
        full.Append("name", Value::String(name));
        full.Append("type", Value::String(view ? "view" : "collection"));
        full.Append("options", Value::Doc(coll->options()));
        Document info;
        info.Append("readOnly", Value::Bool(view));
        if (!view) {
          info.Append(
              "uuid",
              Value::Binary(4, std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(coll->uuid().data()), 16)));
        }
        full.Append("info", Value::Doc(std::move(info)));
        if (!view) full.Append("idIndex", Value::Doc(IdIndexSpec()));
        if (*filter && !Matches(**filter, full)) continue;
        if (*name_only) {
          Document brief;
          brief.Append("name", Value::String(name));
          brief.Append("type", Value::String(view ? "view" : "collection"));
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

base::Error NotAView(const Collection* c, std::string_view db, std::string_view coll) {
  if (c != nullptr && c->is_view()) {
    return CmdError(kCommandNotSupportedOnView,
                    fmt::format("Namespace {}.{} is a view, not a collection", db, coll));
  }
  return nullptr;
}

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
  base::MutexLock lock(env.state.store.mu);
  if (base::Error err = CheckCollectionUuid(env, env.state.store, env.request.db, *coll)) {
    return base::Unexpected(err);
  }
  Collection* c = env.state.store.GetCollection(env.request.db, *coll);
  if (base::Error err = NotAView(c, env.request.db, *coll)) return base::Unexpected(err);
  bool created_collection = c == nullptr;
  if (c == nullptr) {
    base::Result<Collection*> made = env.state.store.GetOrCreate(env.request.db, *coll);
    if (!made) return base::Unexpected(made.error());
    c = *made;
  }
  int32_t before = static_cast<int32_t>(c->indexes().size());
  bool any_created = false;
  for (const Field& f : indexes->doc.fields()) {
    if (f.value.type != Type::kDocument) {
      return base::Unexpected(
          CmdError(kTypeMismatch, "each index specification must be an object"));
    }
    bool created = false;
    if (base::Error err = c->CreateIndex(f.value.doc, &created)) return base::Unexpected(err);
    any_created = any_created || created;
  }
  env.RecordWrite();
  Document r;
  r.Append("numIndexesBefore", Value::Int32(before));
  r.Append("numIndexesAfter", Value::Int32(static_cast<int32_t>(c->indexes().size())));
  r.Append("createdCollectionAutomatically", Value::Bool(created_collection));
  if (!any_created) r.Append("note", Value::String("all indexes already exist"));
  return r;
}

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

base::Result<Document> DropIndexes(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  const Value* which = env.body.Get("index");
  if (which == nullptr) {
    return base::Unexpected(
        CmdError(kFailedToParse, "BSON field 'dropIndexes.index' is missing but a required field"));
  }
  base::MutexLock lock(env.state.store.mu);
  Collection* c = env.state.store.GetCollection(env.request.db, *coll);
  if (c == nullptr) {
    return base::Unexpected(
        CmdError(kNamespaceNotFound, fmt::format("ns not found {}.{}", env.request.db, *coll)));
  }
  if (base::Error err = NotAView(c, env.request.db, *coll)) return base::Unexpected(err);
  int32_t before = static_cast<int32_t>(c->indexes().size());
  std::vector<std::string> names;
  if (which->type == Type::kString && which->str == "*") {
    for (const Index& index : c->indexes()) {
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

// {collMod: coll, ...}: the validation settings replace the collection's options of the same
// name; the other modifications (capped sizes, index properties, views, expiry) are not built.
// With no modification it only checks that the collection exists.
base::Result<Document> CollMod(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  for (size_t i = 1; i < env.body.size(); ++i) {
    std::string_view key = env.body.fields()[i].key;
    if (key != "collectionUUID" &&
        std::find(kCollModBuilt.begin(), kCollModBuilt.end(), key) == kCollModBuilt.end() &&
        std::find(kCollModFields.begin(), kCollModFields.end(), key) != kCollModFields.end()) {
      return base::Unexpected(NotImplemented(fmt::format("collMod option '{}'", key)));
    }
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
  if (c->is_view()) return base::Unexpected(NotImplemented("collMod on a view"));
  bool changed = false;
  for (std::string_view key : kCollModBuilt) {
    if (const Value* v = env.body.Get(key)) {
      c->SetOption(key, *v);
      changed = true;
    }
  }
  if (changed) env.RecordWrite();
  return Document();
}

// {renameCollection: "db.from", to: "db.to", dropTarget}, on admin.
base::Result<Document> RenameCollection(CommandEnv& env) {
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
  auto from = split(&env.body.fields()[0].value, "renameCollection");
  if (!from) return base::Unexpected(from.error());
  auto to = split(env.body.Get("to"), "to");
  if (!to) return base::Unexpected(to.error());
  base::Result<bool> drop_target = BoolArg(env, "dropTarget", false);
  if (!drop_target) return base::Unexpected(drop_target.error());
  if (base::Error err = ValidateCollectionName(from->first, from->second)) {
    return base::Unexpected(err);
  }
  base::MutexLock lock(env.state.store.mu);
  if (base::Error err =
          env.state.store.Rename(from->first, from->second, to->first, to->second, *drop_target)) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  return Document();
}

const CommandSpec kDdl[] = {
    {"collMod", CollMod, false, false, kCollModFields, Access::kWrite},
    {"renameCollection", RenameCollection, true, false, {"to", "dropTarget"}, Access::kWrite},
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
     {"indexes", "commitQuorum", "collectionUUID"},
     Access::kWrite},
    {"listIndexes", ListIndexes, false, false, {"cursor", "collectionUUID"}, Access::kRead},
    {"dropIndexes", DropIndexes, false, false, {"index"}, Access::kWrite},
};

}  // namespace

std::span<const CommandSpec> DdlCommands() { return kDdl; }

}  // namespace testcluster
