// Search index commands: createSearchIndexes, updateSearchIndex and dropSearchIndex, and the
// $listSearchIndexes stage the aggregate command starts with. The indexes are catalog entries
// only: every one reports the server's search index status at once (ServerOptions, "READY"
// unless a test says otherwise). From 9.0 views keep search indexes too.

#include <fmt/format.h>

#include "testcluster/commands/command_env.h"
#include "testcluster/commands/commands_internal.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// Keeps search index records on a collection and lets commands add, redefine, remove and list
// them. The command handlers check the collection name and the definitions first, then take the
// store's mutex, resolve the collection through SearchTarget and change its search_indexes()
// vector while still holding the lock. Update and drop share NamedSearchIndex, whose result points
// into that vector, so it has to be used under the same lock. ListSearchIndexes takes no lock: it
// filters the same records on a collection its caller has already looked up.
constexpr int32_t kIndexAlreadyExists = 68;

// Writes a new object id as two lower-case hex digits per byte, so a byte of 10 becomes 0a and 12
// bytes give 24 characters. Reading the bytes as unsigned char keeps those from 0x80 up from
// turning negative before they are formatted.
std::string HexId() {
  Value oid = NewObjectId();
  std::string out;
  for (unsigned char c : oid.str) out += fmt::format("{:02x}", c);
  return out;
}

base::Error MissingCollection(std::string_view db, std::string_view coll) {
  return CmdError(kNamespaceNotFound, fmt::format("Collection '{}.{}' does not exist.", db, coll));
}

// The collection a search index command names: a missing collection fails 26, a view 166 below
// 9.0.
base::Result<Collection*> SearchTarget(CommandEnv& env, std::string_view coll)
    REQUIRES(env.state.store.mu) {
  // The null test must come before is_view(), which is called through this pointer. The three
  // command handlers use the pointer only while they hold store.mu.
  Collection* c = env.state.store.GetCollection(env.request.db, coll);
  if (c == nullptr) return base::Unexpected(MissingCollection(env.request.db, coll));
  if (c->is_view() && !SearchIndexesOnViews(env.state.options)) {
    return base::Unexpected(SearchOnViewError(env.request.db, coll));
  }
  return c;
}

base::Error SearchFieldWrongType(std::string_view field, const Value& v,
                                 std::string_view expected) {
  return CmdError(kTypeMismatch,
                  fmt::format("BSON field '{}' is the wrong type '{}', expected type '{}'", field,
                              TypeName(v.type), expected));
}

// One entry of createSearchIndexes' "indexes": {name?, type?, definition}.
base::Result<SearchIndex> ParseSearchIndex(const Value& entry) {
  // The path every error of this parser starts with; a bad name is reported as
  // createSearchIndexes.indexes.name, for example.
  constexpr std::string_view kContext = "createSearchIndexes.indexes";
  if (entry.type != Type::kDocument) {
    return base::Unexpected(SearchFieldWrongType(kContext, entry, "object"));
  }
  SearchIndex index;
  // The defaults go in before the fields are read, so a given name or type overwrites them and an
  // entry with only a definition becomes a "search" index called "default".
  index.name = "default";
  index.type = "search";
  bool has_definition = false;
  for (const Field& f : entry.doc.fields()) {
    std::string field = fmt::format("{}.{}", kContext, f.key);
    if (f.key == "name" || f.key == "type") {
      if (f.value.type != Type::kString)
        return base::Unexpected(SearchFieldWrongType(field, f.value, "string"));
      (f.key == "name" ? index.name : index.type) = f.value.str;
    } else if (f.key == "definition") {
      if (f.value.type != Type::kDocument) {
        return base::Unexpected(SearchFieldWrongType(field, f.value, "object"));
      }
      index.definition = f.value.doc;
      // A flag rather than a test for emptiness, so that an empty definition {} counts as given.
      has_definition = true;
    } else {
      return base::Unexpected(
          CmdError(kUnknownField, fmt::format("BSON field '{}' is an unknown field.", field)));
    }
  }
  if (!has_definition) {
    return base::Unexpected(CmdError(
        kFailedToParse,
        fmt::format("BSON field '{}.definition' is missing but a required field", kContext)));
  }
  // Checked once after the loop, whatever order the fields came in. The comparison is exact, so
  // "Search" fails.
  if (index.type != "search" && index.type != "vectorSearch") {
    return base::Unexpected(
        CmdError(kBadValue, fmt::format("Invalid search index type '{}'; expected 'search' or "
                                        "'vectorSearch'",
                                        index.type)));
  }
  return index;
}

// Adds all the wanted indexes or none: every name is checked before the first one is appended,
// under one hold of the lock, so a clash on the third entry leaves the first two out as well. An
// empty array passes both loops and is answered with an empty indexesCreated.
base::Result<Document> CreateSearchIndexes(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  const Value* indexes = env.body.Get("indexes");
  if (indexes == nullptr) {
    return base::Unexpected(
        CmdError(kFailedToParse,
                 "BSON field 'createSearchIndexes.indexes' is missing but a required field"));
  }
  if (indexes->type != Type::kArray) {
    return base::Unexpected(SearchFieldWrongType("createSearchIndexes.indexes", *indexes, "array"));
  }
  // Parsed before the lock is taken, so a malformed entry fails without waiting for the store.
  std::vector<SearchIndex> wanted;
  for (const Value* entry : indexes->Items()) {
    base::Result<SearchIndex> index = ParseSearchIndex(*entry);
    if (!index) return base::Unexpected(index.error());
    wanted.push_back(std::move(*index));
  }
  base::MutexLock lock(env.state.store.mu);
  base::Result<Collection*> c = SearchTarget(env, *coll);
  if (!c) return base::Unexpected(c.error());
  // A reference to the collection's own vector: appending to it below is what creates the indexes.
  std::vector<SearchIndex>& existing = (*c)->search_indexes();
  for (size_t i = 0; i < wanted.size(); ++i) {
    bool taken = false;
    // Only names are compared, so a "search" and a "vectorSearch" index cannot share one.
    for (const SearchIndex& e : existing) taken = taken || e.name == wanted[i].name;
    // Also compares with the earlier entries of the same request, which are not in existing yet:
    // two entries without a name both become "default", and the second fails.
    for (size_t k = 0; k < i; ++k) taken = taken || wanted[k].name == wanted[i].name;
    if (taken) {
      return base::Unexpected(
          CmdError(kIndexAlreadyExists,
                   fmt::format("Duplicate Index: a search index named '{}' already exists on {}.{}",
                               wanted[i].name, env.request.db, *coll)));
    }
  }
  std::vector<Value> created;
  for (SearchIndex& index : wanted) {
    index.id = HexId();
    Document entry;
    // The id and name are copied into the reply before the index is moved into the collection's
    // vector, since the moved-from index can no longer be relied on for them.
    entry.Append("id", Value::String(index.id)).Append("name", Value::String(index.name));
    created.push_back(Value::Doc(std::move(entry)));
    existing.push_back(std::move(index));
  }
  Document r;
  r.Append("indexesCreated", Value::Array(std::move(created)));
  return r;
}

// The search index a command names by "name" or "id" (exactly one of them).
base::Result<SearchIndex*> NamedSearchIndex(const CommandEnv& env, Collection* c) {
  const Value* name = env.body.Get("name");
  const Value* id = env.body.Get("id");
  // True when both are missing or both are given; past this test exactly one pointer is set, which
  // is why the choice between them below needs no further null check.
  if ((name == nullptr) == (id == nullptr)) {
    return base::Unexpected(CmdError(
        kFailedToParse, fmt::format("{} requires exactly one of 'name' and 'id'", env.name)));
  }
  const Value& key = name != nullptr ? *name : *id;
  if (key.type != Type::kString) {
    return base::Unexpected(SearchFieldWrongType(
        fmt::format("{}.{}", env.name, name != nullptr ? "name" : "id"), key, "string"));
  }
  // Iterates by reference so that the address returned is that of the stored element. Appending to
  // the vector or erasing from it can make that pointer invalid.
  for (SearchIndex& index : c->search_indexes()) {
    if ((name != nullptr ? index.name : index.id) == key.str) return &index;
  }
  return base::Unexpected(CmdError(kIndexNotFound, fmt::format("Search index {} not found on {}.{}",
                                                               key.str, c->db(), c->name())));
}

// Replaces the whole definition of one index and merges nothing from the old one; its id, name and
// type stay as they are.
base::Result<Document> UpdateSearchIndex(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::Result<std::optional<Document>> definition = DocArg(env, "definition");
  if (!definition) return base::Unexpected(definition.error());
  // DocArg has two outcomes besides a document: an error, handled above, and no value, which means
  // that the field was not given.
  if (!*definition) {
    return base::Unexpected(
        CmdError(kFailedToParse,
                 "BSON field 'updateSearchIndex.definition' is missing but a required field"));
  }
  base::MutexLock lock(env.state.store.mu);
  base::Result<Collection*> c = SearchTarget(env, *coll);
  if (!c) return base::Unexpected(c.error());
  base::Result<SearchIndex*> index = NamedSearchIndex(env, *c);
  if (!index) return base::Unexpected(index.error());
  (*index)->definition = std::move(**definition);
  return Document();
}

base::Result<Document> DropSearchIndex(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  base::MutexLock lock(env.state.store.mu);
  base::Result<Collection*> c = SearchTarget(env, *coll);
  if (!c) return base::Unexpected(c.error());
  base::Result<SearchIndex*> index = NamedSearchIndex(env, *c);
  if (!index) return base::Unexpected(index.error());
  std::vector<SearchIndex>& all = (*c)->search_indexes();
  // The element's position is its address minus the start of the vector's storage: the third index
  // gives 2, and begin() + 2 is erased.
  all.erase(all.begin() + (*index - all.data()));
  return Document();
}

const CommandSpec kSearch[] = {
    {"createSearchIndexes", CreateSearchIndexes, false, false, {"indexes"}, Access::kWrite},
    {"updateSearchIndex",
     UpdateSearchIndex,
     false,
     false,
     {"name", "id", "definition"},
     Access::kWrite},
    {"dropSearchIndex", DropSearchIndex, false, false, {"name", "id"}, Access::kWrite},
};

}  // namespace

std::span<const CommandSpec> SearchIndexCommands() { return kSearch; }

bool SearchIndexesOnViews(const ServerOptions& options) {
  // Compares the major number as an integer, so a 10.x version also passes, which a comparison of
  // text would get wrong.
  return commands_internal::MajorVersion(options.version) >= 9;
}

base::Error SearchOnViewError(std::string_view db, std::string_view view) {
  return CmdError(kCommandNotSupportedOnView,
                  fmt::format("Namespace {}.{} is a view, not a collection", db, view));
}

base::Result<std::vector<Document>> ListSearchIndexes(const Collection* c, const Value& spec,
                                                      std::string_view status) {
  // The spec is checked in full before the collection is looked at, so a malformed stage fails
  // even where the collection does not exist.
  if (spec.type != Type::kDocument) {
    return base::Unexpected(SearchFieldWrongType("$listSearchIndexes", spec, "object"));
  }
  const Value* name = spec.doc.Get("name");
  const Value* id = spec.doc.Get("id");
  for (const Field& f : spec.doc.fields()) {
    if (f.key != "name" && f.key != "id") {
      return base::Unexpected(
          CmdError(kUnknownField,
                   fmt::format("BSON field '$listSearchIndexes.{}' is an unknown field.", f.key)));
    }
    // This check covers name and id alike, so the filter below can read their str directly.
    if (f.value.type != Type::kString) {
      return base::Unexpected(
          SearchFieldWrongType(fmt::format("$listSearchIndexes.{}", f.key), f.value, "string"));
    }
  }
  if (name != nullptr && id != nullptr) {
    return base::Unexpected(
        CmdError(kFailedToParse, "Cannot set both 'name' and 'id' for $listSearchIndexes."));
  }
  std::vector<Document> out;
  // No collection means an empty list, not an error, unlike the commands above.
  if (c == nullptr) return out;
  for (const SearchIndex& index : c->search_indexes()) {
    // A null filter matches everything, so an empty spec lists all the indexes; a name or id that
    // matches nothing gives an empty list.
    if ((name != nullptr && index.name != name->str) || (id != nullptr && index.id != id->str)) {
      continue;
    }
    // Every index gets the caller's status, and queryable follows from it: true for exactly
    // "READY", false for any other text.
    Document d;
    d.Append("id", Value::String(index.id))
        .Append("name", Value::String(index.name))
        .Append("type", Value::String(index.type))
        .Append("status", Value::String(std::string(status)))
        .Append("queryable", Value::Bool(status == "READY"))
        .Append("latestDefinition", Value::Doc(index.definition));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace testcluster
