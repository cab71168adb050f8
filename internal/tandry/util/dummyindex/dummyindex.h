// The dummy shard-key index: an index of the sync's own that supports a destination collection's
// shard key when the user's indexes are not there yet at the shard command (built after the copy,
// or never) or when the key has a hashed field. Holds the rule that says when it is needed, its
// name and key, and its creation and drop on the destination.
//
//   if (dummyindex::ShouldCreateDuringInitialization(ctx, option, key, db, coll))
//     err = dummyindex::CreateDummyShardIndex(ctx, retryer, db, coll, uuid, key, dst);
//
// Stateless; every function may run from any thread.

#pragma once

#include <optional>
#include <set>
#include <string>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::util::dummyindex {

using shared::labelederror::LabeledError;

inline constexpr std::string_view DummyShardKeyIndexName = "_tandry_dummy_shard_key_index";
// Every name a dummy index of the sync may have; the verifier leaves these out of its index
// comparison.
const std::set<std::string>& AllPossibleDummyIndexNames();

// Whether a shard key field is hashed: its value is a string ("hashed").
bool IsHashedField(const quarro::bson::E& field);
// Whether some field of the key is hashed.
bool HasHashedField(const quarro::bson::D& shard_key);

// The index key: the shard key's fields in order, then _id: 1 unless the key has a top-level field
// named exactly _id, then tdry_key_reserved: 1 (both 32-bit).
quarro::bson::D DummyIndexKey(const quarro::bson::D& shard_key);

// Whether the dummy index is built before the shard command: for the options "never",
// "afterDataCopy" and "excludeHashedAfterCopy", and for a key with a hashed field. Each rule that
// matches writes a trace line.
bool ShouldCreateDuringInitialization(const tdcontext::C& ctx,
                                      const std::optional<constants::BuildIndexesEnum>& option,
                                      const quarro::bson::D& shard_key, const std::string& database,
                                      const std::string& collection);

// Creates the dummy index of shard_key on database.collection (followed by UUID through renames).
// An index that already exists with that name or key under other options (85, 86) counts as
// success.
[[nodiscard]] LabeledError CreateDummyShardIndex(
    const tdcontext::C& ctx, const retry::Retryer<>& retryer, const std::string& database,
    const std::string& collection, const quarrogo::uuid::UUID& uuid,
    const quarro::bson::D& shard_key, const dbtypes::DestinationClient& dst);

// One createIndexes of {key, name, collation: simple} with commitQuorum "majority", in a UUID run
// under a year-long deadline; sent with the collection UUID when one is given.
[[nodiscard]] LabeledError createIndexFromKey(
    const tdcontext::C& ctx, const retry::Retryer<>& retryer, const std::string& database,
    const std::string& collection, const std::optional<quarrogo::uuid::UUID>& uuid,
    const quarro::bson::D& key, const std::string& index_name,
    const dbtypes::DestinationClient& dst);

// Drops the dummy index; a missing index (27) counts as dropped. Never fails: a failure leaves a
// warning that asks the user to drop the index after the commit.
void DropDummyShardKeyIndex(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                            const std::string& database, const std::string& collection,
                            const quarrogo::uuid::UUID& uuid,
                            const dbtypes::DestinationClient& dst);

}  // namespace tandry::util::dummyindex
