/*
 * Decides when a destination collection needs a helper index for its shard key, and builds or
 * drops that index with commands run through the retryer. The index key is the shard key with
 * extra fields appended, and each command names the collection as the retry run reports it.
 * Creation hands its errors back to the caller, apart from index conflicts, while dropping turns a
 * failure into a warning. The drop finds the index by its fixed name, so nothing has to be
 * remembered between the two.
 */
#include "internal/tandry/util/dummyindex/dummyindex.h"

#include "base/format.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/event.h"

namespace tandry::util::dummyindex {

namespace bson = quarro::bson;
namespace qx = quarrogo::quarroext;

// The set is built once, on the first call, and callers share it by reference; a new dummy index
// name has to be added here as well.
const std::set<std::string>& AllPossibleDummyIndexNames() {
  static const std::set<std::string> names{std::string(DummyShardKeyIndexName)};
  return names;
}

// Only the type of the value is tested, not its text, so a string other than "hashed" would count
// too.
bool IsHashedField(const bson::E& field) { return field.Value.As<std::string>() != nullptr; }

bool HasHashedField(const bson::D& shard_key) {
  for (const bson::E& e : shard_key) {
    if (IsHashedField(e)) return true;
  }
  return false;
}

// The extra fields go at the end so that the shard key stays the prefix of the index key. For
// example, {a: "hashed"} becomes {a: "hashed", _id: 1, tdry_key_reserved: 1}. The reserved field
// also keeps the key different from a user index such as {a: 1, _id: 1}.
bson::D DummyIndexKey(const bson::D& shard_key) {
  bson::D key = shard_key;
  bool has_id = false;
  // The whole name is compared, so "_id.x" does not count as _id, while an _id field counts
  // whatever its value is, "hashed" included.
  for (const bson::E& e : shard_key) has_id = has_id || e.Key == "_id";
  if (!has_id) key.push_back({"_id", int32_t{1}});
  key.push_back({"tdry_key_reserved", int32_t{1}});
  return key;
}

// The rules are tried in order and the first match returns, so a call writes at most one trace
// line. An absent option skips the first two rules and leaves the decision to the shard key.
bool ShouldCreateDuringInitialization(const tdcontext::C& ctx,
                                      const std::optional<constants::BuildIndexesEnum>& option,
                                      const bson::D& shard_key, const std::string& database,
                                      const std::string& collection) {
  auto trace = [&](std::string_view msg) {
    ctx.GetLogger().Trace().Str("database", database).Str("collection", collection).Msg(msg);
  };
  if (option && *option == constants::BuildIndexesNever) {
    trace(
        "Tandry is NOT replicating user indexes. Creating dummy shard key index to support the "
        "shard key.");
    return true;
  }
  if (option && option->isAfterCopyOption()) {
    trace(
        "Tandry is delaying replicating user indexes. Creating dummy shard key index to support "
        "the shard key.");
    return true;
  }
  // Reached when the option is absent or neither "never" nor an after-copy one. The hashed field
  // may stand anywhere in the key: {a: 1, b: "hashed"} matches, {a: 1} does not.
  if (HasHashedField(shard_key)) {
    trace("Hashed shard key. Creating dummy shard key index to support the shard key.");
    return true;
  }
  return false;
}

LabeledError CreateDummyShardIndex(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                   const std::string& database, const std::string& collection,
                                   const quarrogo::uuid::UUID& uuid, const bson::D& shard_key,
                                   const dbtypes::DestinationClient& dst) {
  const std::string name(DummyShardKeyIndexName);
  LabeledError err = createIndexFromKey(ctx, retryer, database, collection, uuid,
                                        DummyIndexKey(shard_key), name, dst);
  // The conflict is judged after the retry run has ended, on its final error. The index already
  // there is left as it is, and the log line is the only sign that nothing was built.
  if (err &&
      qx::ErrorHasAnyCode(err.ToError(), {qx::IndexOptionsConflict, qx::IndexKeySpecsConflict})) {
    ctx.GetLogger()
        .Info()
        .Str("database", database)
        .Str("collection", collection)
        .Str("indexName", name)
        .HandledError(err)
        .Msg("Ignoring the index-conflict server response when creating the dummy shard index.");
    return nullptr;
  }
  return err;
}

LabeledError createIndexFromKey(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                const std::string& database, const std::string& collection,
                                const std::optional<quarrogo::uuid::UUID>& uuid, const bson::D& key,
                                const std::string& index_name,
                                const dbtypes::DestinationClient& dst) {
  // The explicit simple collation keeps the index from taking on a default collation of the
  // collection.
  const bson::D spec{
      {"key", key}, {"name", index_name}, {"collation", bson::D{{"locale", "simple"}}}};
  ctx.GetLogger()
      .Info()
      .Str("indexName", index_name)
      .Str("index", spec.String())
      .Msg("Creating dummy index.");

  // The long deadline sits on a child context, so the caller's own context keeps its deadline.
  tdcontext::CancelableC yearlong = ctx.CreateChildContextWithYearlongDeadline();
  retry::Retryer<> r = retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
                           .WithDatabaseLogField(database)
                           .WithIndexNameLogField(index_name);
  if (uuid) r = r.WithCollectionUUIDLogField(*uuid);
  // The callback receives the collection's current name in present, which can differ from
  // collection after a rename. The command is therefore built inside the callback, anew for each
  // attempt, and must not use collection.
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      yearlong.ctx, base::Sprintf("Creating dummy index (%s) on destination.", index_name),
      collection, [&](const tdcontext::C& c, retry::State&, const std::string& present) {
        const bson::D cmd{
            {"createIndexes", present}, {"indexes", bson::A{spec}}, {"commitQuorum", "majority"}};
        c.GetLogger()
            .Info()
            .Str("indexName", index_name)
            .TruncatedCommand(cmd)
            .Msg("Creating dummy index.");
        dbtypes::DestinationDatabase db = dst.Database(database);
        // With a UUID the command is tied to that very collection; without one it goes by name
        // alone.
        if (uuid) return db.RunCommand(c, cmd, *uuid).Err();
        return db.RunCommandWithoutCollectionUUID(c, cmd).Err();
      });
  (void)name;
  // Nothing between creating the child context and this line returns early, so it is released on
  // success and failure alike.
  yearlong.cancel(nullptr);
  return err;
}

void DropDummyShardKeyIndex(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                            const std::string& database, const std::string& collection,
                            const quarrogo::uuid::UUID& uuid,
                            const dbtypes::DestinationClient& dst) {
  const std::string index_name(DummyShardKeyIndexName);
  auto [name, err] = retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
                         .WithDatabaseLogField(database)
                         .WithCollectionUUIDLogField(uuid)
                         .WithIndexNameLogField(index_name)
                         .RunForUUIDAndTransientErrors(
                             ctx, "Dropping dummy shard key index.", collection,
                             [&](const tdcontext::C& c, retry::State&, const std::string& present) {
                               const bson::D cmd{{"dropIndexes", present}, {"index", index_name}};
                               LabeledError e =
                                   dst.Database(database).RunCommand(c, cmd, uuid).Err();
                               // A missing index is turned into success inside the callback, so
                               // the retry run sees no error and the warning below is not written.
                               if (e && qx::ErrorHasAnyCode(e.ToError(), {qx::IndexNotFound})) {
                                 c.GetLogger()
                                     .Debug()
                                     .Str("database", database)
                                     .Str("collection", present)
                                     .Str("collectionUUID", uuid.String())
                                     .Str("indexName", index_name)
                                     .Msg("Index did not exist. This is fine and expected.");
                                 return LabeledError();
                               }
                               return e;
                             });
  (void)name;
  // The function returns nothing, so this log line is the only trace of a failed drop, and the
  // caller carries on either way.
  if (err) {
    ctx.GetLogger()
        .Warn()
        .Str("database", database)
        .Str("collection", collection)
        .Str("collectionUUID", uuid.String())
        .Str("indexName", index_name)
        .Err(err.ToError())
        .Msg(
            "Failed to drop dummy shard key index. Proceeding with the remaining commit actions. "
            "This will not impact sync functionality, but you SHOULD drop this dummy index on the "
            "destination cluster after sync has been committed.");
  }
}

}  // namespace tandry::util::dummyindex
