// Update application for the update commands: whole-document replacement and the operators
// $set, $unset, $inc, $mul, $max, $min, $setOnInsert, $currentDate, $bit, $rename and the array
// operators $push (with $each, $position, $sort, $slice), $addToSet, $pop, $pull and $pullAll,
// over paths with the positional $ and the array filters' $[] and $[<id>] parts; the delta
// updates a replica applies; and the seed document an upsert inserts. Pure functions over their
// arguments ($currentDate reads the wall clock).

#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// One of an update's arrayFilters: the identifier its $[<id>] path parts name and the filter an
// array element must match, whose keys all begin with the identifier ({"x.a": 1} matches the
// elements e for which {x: e} matches it).
struct ArrayFilter {
  std::string id;
  Document filter;
};
using ArrayFilters = std::vector<ArrayFilter>;

// True when the update document is an operator update (its first key starts with '$').
bool IsOperatorUpdate(const Document& update);

// Parses an update's "arrayFilters": an array of non-empty filter documents, each naming one
// identifier (a lowercase letter, then letters and digits), no identifier twice.
[[nodiscard]] base::Result<ArrayFilters> ParseArrayFilters(const Value& array_filters);

// Checks an update document before any document is touched: known operators, operands of the
// right shape, no conflicting paths, no '$' keys in a replacement, and every $[<id>] path part
// naming one of the filters, each of which some path uses.
[[nodiscard]] base::Error ValidateUpdate(const Document& update,
                                         const ArrayFilters& array_filters = {});

// Applies update to a copy of original. `inserting` marks the upsert case, where $setOnInsert
// applies. The `_id` may not change (ImmutableField). A path part $[] stands for every element
// of the array there, $[<id>] for those its array filter matches, and $ for the first element
// for which the query's conditions on that array hold (BadValue when there is none, or no query,
// or the update inserts). `query` need only live for the call. With `written`, the paths the
// operators wrote (positions resolved; an append to an array as the paths of the new elements)
// are added to it, for an event's delta to carry just those; it may name paths that kept their
// value.
[[nodiscard]] base::Result<Document> ApplyUpdate(const Document& original, const Document& update,
                                                 bool inserting,
                                                 const ArrayFilters& array_filters = {},
                                                 const Document* query = nullptr,
                                                 std::vector<std::string>* written = nullptr);

// Applies a delta update as a replica applies one from the replication log: {$v: 2, diff}, where
// a diff holds d (fields to delete), u (fields to set in place, appended when missing), i (fields
// appended at the end, moved there when present) and s<field> (a sub-diff of an embedded
// document, or of an array when it holds a: true, with l (a new length), u<i> (an element set,
// the array padded with nulls) and s<i> (an element's sub-diff)). A sub-diff of a missing field
// starts from an empty document or array. Malformed updates fail 9 FailedToParse (4772600 for
// another $v); the `_id` may not change (66).
[[nodiscard]] base::Result<Document> ApplyDeltaUpdate(const Document& doc, const Value& update);

// The document an upsert starts from: the equality conditions of the filter (top-level fields,
// `$eq` and `$and` clauses), with dotted paths expanded into embedded documents.
[[nodiscard]] base::Result<Document> UpsertSeed(const Document& filter);

}  // namespace testcluster
