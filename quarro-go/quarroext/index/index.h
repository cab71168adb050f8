// Index specifications as the database lists them ({v: 2, key: {a: 1}, name: "a_1", ...}): when
// two describe the same index, the modernisation of version-1 key patterns, the type normal form
// of the numeric options, the version check, and the aggregation stages that fold the per-shard
// index statistics of a collection into one row per index. The operations that change a
// specification in place must not run on one another routine uses at the same time; the rest are
// pure.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/document.h"

namespace quarrogo::quarroext::index {

inline const base::Error ErrUnexpectedIndexVersion =
    base::New("only index versions 1 and 2 are supported");

// Whether A and B describe the same index. Works on copies: both are modernised, normalised and
// stripped of `v`, compared without regard to field order, and then their `key` and
// `partialFilterExpression` compared with order. Values keep their kind apart from what the
// normal form unifies (a key {a: 1} with a 32-bit 1 differs from one with a 64-bit 1). Both need
// `v` (ModernizeSpec requires it).
[[nodiscard]] base::Result<bool> AreSpecsEqual(const quarro::bson::D& a, const quarro::bson::D& b);

// For a version-1 specification, replaces every legacy value of the key pattern (null, "", a zero
// of any numeric kind, anything neither a text nor a number) by a 32-bit 1. Returns whether
// anything changed. Requires `v`: "failed to look up and parse `v` from index spec: ..."
// otherwise.
[[nodiscard]] base::Result<bool> ModernizeSpec(quarro::bson::D* spec);

// expireAfterSeconds and bits to 32-bit integers (bounds 2147483647 and 32), sparse to a
// boolean, each in its place. Returns whether the relaxed Extended JSON text changed (a 64-bit
// integer become 32-bit is no change; a double become an integer is). An error leaves the steps
// before it applied.
[[nodiscard]] base::Result<bool> NormalizeTypesInSpec(quarro::bson::D* spec);

// The top-level option `name` as a 32-bit integer in [-2147483648, upper_bound]: 64-bit values
// keep their low 32 bits, doubles are truncated toward zero; NaN and infinities are refused.
// Absent: nothing to do.
[[nodiscard]] base::Error convertToInt32(quarro::bson::D* spec, std::string_view name,
                                         int64_t upper_bound);

// Accepts a specification without `v`; otherwise `v` must be a 32-bit or native integer 1 or 2.
// Version errors wrap ErrUnexpectedIndexVersion.
[[nodiscard]] base::Error ValidateIndexVersion(const quarro::bson::D& spec);

// Removes every top-level `v`.
[[nodiscard]] base::Error OmitVersionFromIndexSpec(quarro::bson::D* spec);

// The stages that follow an $indexStats stage: one row per index name with `ready`, `numShards`,
// `missingFromShards`, `spec` (normalised) and `inconsistentOptions`. Seven stages, eight with an
// index name (a $match on it).
std::vector<quarro::bson::D> IndexStatsPipeline(std::optional<std::string> index_name);

// One $set stage that makes `<field>.sparse` a boolean and `<field>.expireAfterSeconds` and
// `<field>.bits` 32-bit integers on the server, leaving absent fields absent.
quarro::bson::D NormalizeIndexDefinitionsStage(std::string_view field);

}  // namespace quarrogo::quarroext::index
