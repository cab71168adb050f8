// The partition store: the reads of `__qdb_internal_tandry.partitions` by which an instance finds
// the partitions assigned to it, and the creation of the collection. Every read runs with read
// concern "linearizable" on the primary and asks for no sort, so lists come back in the server's
// order. Every function may be called from any thread; none keeps state.
//
//   auto [fresh, err] = GetNewlyAssignedPartitions(ctx, settings, *dst, "a", seen_keys);

#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/reflect/value.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::partitions {

using PartitionList = std::vector<std::shared_ptr<Partition>>;

// A `$nin` filter of this many bytes or more is not sent: the instance's partitions are read whole
// and filtered in memory instead (16 MiB is the server's document limit).
inline constexpr size_t kMaxNewlyAssignedFilterBytes = 15000000;

// {$and: [{_id.id: tandry_id}, {_id: {$nin: [seen keys as whole documents]}}]}, with {} in place
// of the `$nin` document when seen is empty.
quarro::bson::D NewlyAssignedFilter(const std::string& tandry_id,
                                    const std::vector<PartitionKey>& seen);

// Every partition whose `_id.id` is tandry_id.
[[nodiscard]] std::pair<PartitionList, LabeledError> GetAssignedPartitions(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const std::string& tandry_id);

// The instance's partitions whose key is not in seen. The seen keys are sent as whole `_id`
// documents under `$nin`; a filter too large to send (or one the server refuses with code 10334)
// falls back to GetNewlyAssignedPartitionsInMemory.
[[nodiscard]] std::pair<PartitionList, LabeledError> GetNewlyAssignedPartitions(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const std::string& tandry_id,
    const std::vector<PartitionKey>& seen);

// The same result from all of the instance's partitions, keeping in order those whose key is not
// Equal to any seen key.
[[nodiscard]] std::pair<PartitionList, LabeledError> GetNewlyAssignedPartitionsInMemory(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const std::string& tandry_id,
    const std::vector<PartitionKey>& seen);

// The first partition of the collection that is capped or copied in natural order, if any.
[[nodiscard]] std::pair<quarrogo::option::Option<std::shared_ptr<Partition>>, LabeledError>
GetNaturalScanOrCappedPartition(const tdcontext::C& ctx, const retry::Settings& settings,
                                const util::dbtypes::DestinationClient& dst,
                                const quarrogo::uuid::UUID& src_uuid);

// The decoded partitions matching filter, read inside the retry engine (transient errors only).
// filter must stay alive for the call.
[[nodiscard]] std::pair<PartitionList, LabeledError> GetPartitionsWithFilterWithRetryer(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& dst, const base::reflect::Value& filter,
    const quarro::Collection::FindBuilders& opts = {});

// One attempt of the same read, for callers that run their own retry loop.
[[nodiscard]] std::pair<PartitionList, LabeledError> getPartitionsWithFilter(
    const tdcontext::C& ctx, const util::dbtypes::DestinationClient& dst,
    const base::reflect::Value& filter, const quarro::Collection::FindBuilders& opts = {});

// Creates `partitions` without options, retrying transient errors and code 26 with retryer. An
// existing collection is returned as an error (code 48), which callers treat as success.
[[nodiscard]] LabeledError CreatePartitionColl(const tdcontext::C& ctx,
                                               const retry::Retryer<>& retryer,
                                               const util::dbtypes::DestinationClient& dst);

}  // namespace tandry::partitions
