// The collectionUUID check of the data and catalog commands (not part of the library's
// interface): a command naming a collection may also give the UUID it expects that name to have,
// and fails with 361 CollectionUUIDMismatch when the name belongs to another collection or to
// none. Pure functions over one command's environment; call them under the store's lock.

#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/commands/command_env.h"

namespace testcluster {

// Nothing when the command has no collectionUUID or when db.coll of store is the collection it
// names. Otherwise 361, carrying {db, collectionUUID, expectedCollection: coll,
// actualCollection: the name the UUID has in db, or null}; a collectionUUID that is not a UUID
// (binary subtype 4 of 16 bytes) fails 14. When store is the command's private one (a
// transaction's or a snapshot read's), which may hold only the collections the command named,
// the name is looked for in the deployment's catalog too. REQUIRES: store's mu is held, and the
// deployment store's mu is not held when store is the command's private one.
[[nodiscard]] base::Error CheckCollectionUuid(const CommandEnv& env, Store& store,
                                              std::string_view db, std::string_view coll)
    REQUIRES(store.mu);

// The write errors of a write command whose collectionUUID check failed with err: every one of
// its `statements` fails so, unordered, and only the first, ordered.
std::vector<Document> UuidWriteErrors(const base::Error& err, size_t statements, bool ordered);

}  // namespace testcluster
