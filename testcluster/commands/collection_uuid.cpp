#include "testcluster/commands/collection_uuid.h"

#include <fmt/format.h>

#include "testcluster/commands/write_ops.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// The UUID's text: 8-4-4-4-12 lowercase hex digits. REQUIRES: 16 bytes.
std::string UuidText(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

// The name of the collection of db whose UUID is uuid, or null. REQUIRES: store's mu is held.
Value NameOfUuid(Store& store, std::string_view db, std::string_view uuid) REQUIRES(store.mu) {
  if (auto it = store.databases().find(db); it != store.databases().end()) {
    for (const auto& [name, c] : it->second.collections) {
      if (!c->is_view() && c->uuid() == uuid) return Value::String(name);
    }
  }
  return Value::Null();
}

}  // namespace

base::Error CheckCollectionUuid(const CommandEnv& env, Store& store, std::string_view db,
                                std::string_view coll) {
  const Value* given = env.body.Get("collectionUUID");
  if (given == nullptr) return nullptr;
  if (given->type != Type::kBinary || given->subtype != 4 || given->str.size() != 16) {
    return CmdError(kTypeMismatch,
                    fmt::format("BSON field '{}.collectionUUID' is the wrong type '{}', expected "
                                "a UUID (binData subtype 4)",
                                env.name, TypeName(given->type)));
  }
  const Collection* named = store.GetCollection(db, coll);
  if (named != nullptr && !named->is_view() && named->uuid() == given->str) return nullptr;
  Value actual = NameOfUuid(store, db, given->str);
  // A transaction or a snapshot read given its time (as a router gives every shard) holds only
  // the collections its statements named, copied under their names in the deployment's catalog:
  // the UUID's name is read there, where a server's catalog would find it.
  if (actual.type == Type::kNull && &store == env.store_override) {
    base::MutexLock lock(env.state.store.mu);
    actual = NameOfUuid(env.state.store, db, given->str);
  }
  Document extra;
  extra.Append("db", Value::String(db))
      .Append("collectionUUID", *given)
      .Append("expectedCollection", Value::String(coll))
      .Append("actualCollection", actual);
  std::string message = fmt::format(
      "Collection UUID {} does not match collection name {}.{}; {}", UuidText(given->str), db, coll,
      actual.type == Type::kString ? fmt::format("the UUID names collection '{}'", actual.str)
                                   : std::string("no collection of the database has the UUID"));
  return base::MakeError<CommandError>(kCollectionUUIDMismatch, std::move(message),
                                       std::vector<std::string>{}, std::move(extra));
}

std::vector<Document> UuidWriteErrors(const base::Error& err, size_t statements, bool ordered) {
  std::vector<Document> out;
  for (size_t i = 0; i < statements && (i == 0 || !ordered); ++i) {
    out.push_back(WriteErrorEntry(i, err));
  }
  return out;
}

}  // namespace testcluster
