// The aggregation behind Collection::CountDocuments: its pipeline and the reading of its reply.
// Not part of the public interface. Pure functions; call from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"

namespace base::reflect {
class Value;
}
namespace quarro::bson {
class Registry;
}
namespace quarro::options {
struct BSONOptions;
struct CountOptions;
}  // namespace quarro::options

namespace quarro {

// The stages under keys "0", "1", ...: {$match: filter}, {$skip: Skip} and {$limit: Limit} (as
// int64, each only when set), {$group: {_id: 1, n: {$sum: 1}}}. The filter is encoded with
// bson_opts and registry; its failure is returned.
[[nodiscard]] base::Result<std::vector<uint8_t>> countDocumentsAggregatePipeline(
    const base::reflect::Value& filter, const options::BSONOptions* bson_opts,
    const std::shared_ptr<const bson::Registry>& registry, const options::CountOptions& opts);

// The count in the reply's first batch (its array bytes): absent fails with "invalid response
// from server, no 'firstBatch' field"; empty (nothing matched) counts 0; a batch that cannot be
// split into documents fails; else the first document's "n" (int32, int64, or a double within
// the 64-bit range), failing with "invalid response from server, no 'n' field" otherwise.
[[nodiscard]] base::Result<int64_t> countDocumentsResult(
    const std::optional<std::vector<uint8_t>>& first_batch);

}  // namespace quarro
