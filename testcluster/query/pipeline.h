// The aggregation stages the test cluster runs over documents in memory: $match, $project,
// $addFields/$set, $unset, $group (_id with $sum, $first, $push), $sort, $skip, $limit and
// $count, with field paths, literals, nested documents and $literal as expressions. The stages
// that write ($out, $merge) or read elsewhere ($changeStream) belong to the aggregate command.
// Everything else fails with NotImplemented naming it. Pure functions.

#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// The name of a stage document ({$name: spec}), or an error when it is not one.
[[nodiscard]] base::Result<std::string_view> StageName(const Value& stage);

// Runs the in-memory stages over docs. REQUIRES: none of the stages is $out, $merge or
// $changeStream.
[[nodiscard]] base::Result<std::vector<Document>> RunStages(
    std::vector<Document> docs, const std::vector<const Value*>& stages);

// The same over stored documents, as the aggregate command runs a collection through them:
// documents stay stored between the stages that keep them whole ($match parses one at a time
// and drops the tree), $group and $count read only the top-level fields they name, and the
// results come back stored. A scan, count or sort so holds a small multiple of the stored bytes,
// not a tree per document. Results and errors are RunStages' own.
[[nodiscard]] base::Result<std::vector<DocPtr>> RunStagesOverStored(
    std::vector<DocPtr> docs, const std::vector<const Value*>& stages);

// An expression's value in doc; nullopt for a missing field.
[[nodiscard]] base::Result<std::optional<Value>> Evaluate(const Value& expr, const Document& doc);

}  // namespace testcluster
