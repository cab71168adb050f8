// The query matcher: whether a document satisfies a query filter. Supports equality on values
// and embedded documents, dotted paths (through arrays as the server does), $eq $ne $gt $gte
// $lt $lte $in $nin $exists $type $not $regex (with $options, and regex values), the logical
// $and $or $nor (nested at most 100 deep), $expr (an aggregation expression, `expression.h`),
// $jsonSchema (`json_schema.h`) and $sampleRate; anything else in a filter fails with
// NotImplemented naming the operator.
// Pure functions over their arguments ($sampleRate draws from a per-thread generator).

#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// Checks that a filter is well formed without a document to match (a find on an empty
// collection still reports a bad filter). Errors are CommandErrors (BadValue, NotImplemented).
[[nodiscard]] base::Error ValidateFilter(const Document& filter);

// True when doc satisfies filter. REQUIRES: ValidateFilter(filter) succeeded; an invalid filter
// matches nothing.
bool Matches(const Document& filter, const Document& doc);

// The same, with the errors that only a document can raise ($expr's evaluation, a regex past
// its match limit). REQUIRES: ValidateFilter(filter) succeeded.
[[nodiscard]] base::Result<bool> MatchesOrError(const Document& filter, const Document& doc);

// The values a dotted path reaches in doc, following arrays the way queries do: an array met
// midway fans out over its documents (and a numeric component also picks that element), and an
// array at the end is offered both whole and element by element. A null entry stands for a path
// that ends at a missing field. Pointers live as long as doc is unchanged.
std::vector<const Value*> ResolvePath(const Document& doc, std::string_view path);

// The value at a dotted path without array fan-out (numeric components index arrays), or null.
const Value* LookupPath(const Document& doc, std::string_view path);

// The rate of a filter that is {$sampleRate: r} alone with r a number in [0, 1], or nullopt.
std::optional<double> SampleRateOnly(const Document& filter);

// One draw of $sampleRate from the per-thread generator: true with probability rate.
bool SampleDraw(double rate);

}  // namespace testcluster
