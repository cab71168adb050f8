// The parts of a find besides its filter: sort orders (field paths, $natural) and projections
// (inclusion or exclusion of dotted paths, and computed top-level fields: aggregation
// expressions, `expression.h`). Unsupported forms ($meta, $slice, $elemMatch, positional,
// computed dotted paths) fail with NotImplemented naming them. Pure functions.

#pragma once

#include <span>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// Checks a sort document: each value 1 or -1 (any numeric type); $natural allowed.
[[nodiscard]] base::Error ValidateSort(const Document& sort);

// Orders docs by sort, stably, so equal keys keep their natural order. A `$natural` key orders
// by natural position: -1 reverses the incoming order. Array fields sort by their smallest
// element ascending and their largest descending, as the server does.
// REQUIRES: ValidateSort(sort) succeeded.
void SortDocuments(std::vector<const Document*>& docs, const Document& sort);

// Checks a projection: all inclusions or all exclusions (an `_id` exclusion may join an
// inclusion), values booleans or numbers.
[[nodiscard]] base::Error ValidateProjection(const Document& projection);

// The projected copy of doc: included (or not excluded) paths, then the computed fields in the
// projection's order. REQUIRES: ValidateProjection(projection) succeeded.
[[nodiscard]] base::Result<Document> ProjectOrError(const Document& doc,
                                                    const Document& projection);
// The same where a failed computed field is left out (callers that cannot report an error).
Document Project(const Document& doc, const Document& projection);
// Project over each of docs in place, the projection read once and kept fields moved.
void ProjectEach(std::vector<Document>& docs, const Document& projection);

// The same over stored documents: an empty filter matches without parsing the document, and an
// empty projection hands back the stored document itself (its bytes go out as they are).
bool MatchesStored(const Document& filter, const StoredDocument& doc);
DocPtr ProjectStored(const DocPtr& doc, const Document& projection);
// The same, with the errors only a document can raise (an expression's evaluation).
[[nodiscard]] base::Result<bool> MatchesStoredOrError(const Document& filter,
                                                      const StoredDocument& doc);
[[nodiscard]] base::Result<DocPtr> ProjectStoredOrError(const DocPtr& doc,
                                                        const Document& projection);

// The order SortDocuments gives the stored documents, as positions into docs. Only the top-level
// fields the sort's paths begin with are read from each document's bytes and held while sorting,
// never a whole tree per document. REQUIRES: ValidateSort(sort) succeeded.
std::vector<size_t> SortOrderOfStored(std::span<const DocPtr> docs, const Document& sort);

}  // namespace testcluster
