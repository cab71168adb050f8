// Catalog reads over the client library's own handles, without the retry engine (callers run
// them inside a retryer where a retry is wanted): whether a collection is clustered, a
// collection's specification by its UUID, and a sharded cluster's shard list sorted by name. The
// reply decoding is a pure function (DecodeShardList) so that no reply crashes a read. Stateless;
// call from any thread.

#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/quarroext/catalog.h"
#include "quarro-go/uuid/uuid.h"

namespace quarrogo::quarroext {

// One element of listShards' "shards". Keys other than "_id" match without regard to case.
struct ShardInfo {
  std::string Name;               // "_id"
  std::string Host;               // "host": "<set>/<host>,<host>..."
  bool Draining = false;          // "draining"
  std::vector<std::string> Tags;  // "tags"
};

// Whether the collection of the handle's database with this UUID is clustered. More than one
// specification for one UUID is returned as an error naming the count.
[[nodiscard]] std::pair<ClusteredResult, base::Error> CollectionIsClustered(
    const base::Context& ctx, const quarro::Collection& coll, const uuid::UUID& uuid);

// The first specification of the named database whose info.uuid is uuid (read on the primary);
// none with no error when nothing matches.
[[nodiscard]] std::pair<std::optional<quarro::CollectionSpecification>, base::Error>
GetSpecFromCollectionUUID(const base::Context& ctx, quarro::Client& client, const std::string& db,
                          const uuid::UUID& uuid);

// The reply's "shards" sorted by name; on a decoding failure what was decoded, sorted, with the
// error.
[[nodiscard]] std::pair<std::vector<ShardInfo>, base::Error> DecodeShardList(
    std::span<const uint8_t> reply);

// {listShards: 1} on admin: "failed to fetch list of shards" wrapping a failed command,
// "failed to decode list of shards" wrapping a decoding failure (with what was decoded).
[[nodiscard]] std::pair<std::vector<ShardInfo>, base::Error> ListShards(const base::Context& ctx,
                                                                        quarro::Client& client);

}  // namespace quarrogo::quarroext
