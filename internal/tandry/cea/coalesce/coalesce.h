// Coalescing of one batch of write ops before it is applied in one destination transaction:
// the ops of one document are reduced by three rules (a delete discards what precedes it, an update
// merges into the update before it, a replace drops what precedes it), in one forward pass.
//
//   auto [ops, stats] = Coalesce(logger, batch, lookup);  // stats.EliminatedByRule["update_merge"]
//
// Thread-safety: a plain function of its inputs, run on the calling applier's thread. It changes
// the given write ops in place (the diffs of a merged update, the upsert flag of a dropping
// replace).

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/cea/writeop/writeop.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"

namespace tandry::cea::coalesce {

// The name of a coalescing rule; also the key of the per-rule counts in the CRUD statistics and
// the value of the metric attribute "rule".
using Rule = std::string;
inline const Rule kDeleteDiscard = "delete_discard";
inline const Rule kUpdateMerge = "update_merge";
inline const Rule kReplaceDrop = "replace_drop";

// The bounds of one merged update, both inclusive: pipeline stages and stage bytes (15 MiB).
inline constexpr int64_t maxUpdateStages = 1000;
inline constexpr int64_t maxUpdateStagesSize = 15 * 1024 * 1024;
static_assert(maxUpdateStagesSize == 15728640);

// The result of coalescing one batch. The counts of EliminatedByRule add up to
// InputOps - OutputOps; a rule that removed nothing has no entry.
struct Stats {
  int64_t InputOps = 0;
  int64_t OutputOps = 0;
  std::map<Rule, int64_t> EliminatedByRule;
};

using WriteOps = std::vector<std::shared_ptr<writeop::WriteOp>>;

// The key of a document within the batch, from its collated document ID and collection UUID: two
// ops belong to one document exactly when their keys are equal.
using docLookupStringFn = std::function<std::string(
    const quarro::bson::RawValue& collated_id, const std::optional<quarrogo::uuid::UUID>& uuid)>;

// Coalesces ops (the batch in application order). The ops of one document keep their order; the
// documents come out in the order of their first op in the batch. A document whose ops carry
// document keys that differ outside _id (or cannot be compared) passes unchanged.
// REQUIRES: every op carries an insert, update, replace or delete event (an invariant failure,
// logged through logger, otherwise).
std::pair<WriteOps, Stats> Coalesce(const shared::logger::Logger& logger, const WriteOps& ops,
                                    const docLookupStringFn& lookup);

}  // namespace tandry::cea::coalesce
