// The aggregation stages the test cluster runs over documents in memory: $match, $project,
// $addFields/$set (dotted paths through documents), $unset, $replaceWith/$replaceRoot, $group (_id
// with $sum, $first, $push, $addToSet), $sort, $skip, $limit, $count, $unwind, $facet, $sample,
// $bucketAuto, $documents and $unionWith (through the caller's collection reader), with the
// expressions of `expression.h`. The stages that write ($out, $merge) or read elsewhere
// ($changeStream) belong to the aggregate command. Everything else fails with NotImplemented naming
// it. Pure functions ($sample draws from a per-thread generator).

#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// The name of a stage document ({$name: spec}), or an error when it is not one.
[[nodiscard]] base::Result<std::string_view> StageName(const Value& stage);

// What stages that read other collections ask of their caller: the documents of a collection
// of the same database in natural order (none for a missing one). Called without locks held.
struct StageContext {
  std::function<base::Result<std::vector<Document>>(std::string_view coll)> read_collection;
};

// Runs the in-memory stages over docs. REQUIRES: none of the stages is $out, $merge or
// $changeStream. Without a context's reader, $unionWith fails with NotImplemented.
[[nodiscard]] base::Result<std::vector<Document>> RunStages(
    std::vector<Document> docs, const std::vector<const Value*>& stages);
[[nodiscard]] base::Result<std::vector<Document>> RunStages(std::vector<Document> docs,
                                                            const std::vector<const Value*>& stages,
                                                            const StageContext& context);

// The same over stored documents, as the aggregate command runs a collection through them:
// documents stay stored between the stages that keep them whole ($match parses one at a time
// and drops the tree), $group and $count read only the top-level fields they name, and the
// results come back stored. A scan, count or sort so holds a small multiple of the stored bytes,
// not a tree per document. Results and errors are RunStages' own.
[[nodiscard]] base::Result<std::vector<DocPtr>> RunStagesOverStored(
    std::vector<DocPtr> docs, const std::vector<const Value*>& stages,
    const StageContext& context = StageContext());

// An expression's value in doc; nullopt for a missing field.
[[nodiscard]] base::Result<std::optional<Value>> Evaluate(const Value& expr, const Document& doc);

}  // namespace testcluster
