// The three document equalities, each with its own type rules:
//  - BSONIsEqualIgnoringOrder: field order never counts; values keep their BSON kind, so a 32-bit
//    1, a 64-bit 1 and a double 1.0 are three different values;
//  - BSONIsEqualIncludingOrder: the relaxed Extended JSON texts are the same, so order counts, 32-
//    and 64-bit integers of one value are equal and a double 1.0 is not;
//  - EqualIgnoringKeys: raw documents element by element, bytes compared, some keys skipped.
// Pure functions; call from any thread.

#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarrogo::bsonext {

// Documents compare as maps (the last of two equal keys counts, as when decoding into a map),
// nested documents too, arrays element by element in order, scalars by kind and value (a double
// NaN equals nothing). Fails when a document cannot be encoded:
// "failed to marshal bson into a map[string]any: <cause>".
[[nodiscard]] base::Result<bool> BSONIsEqualIgnoringOrder(const quarro::bson::D& a,
                                                          const quarro::bson::D& b);

// The relaxed Extended JSON texts (no HTML escaping) are byte for byte the same. Fails with
// "failed to marshal doc1 into extended JSON: <cause>" (or doc2).
[[nodiscard]] base::Result<bool> BSONIsEqualIncludingOrder(const quarro::bson::D& a,
                                                           const quarro::bson::D& b);

// The elements whose keys are not in `ignore` match pairwise in order, byte for byte (type, key
// and value). A document of zero bytes has no elements. Errors name the side:
// "iterate left document: read document: <cause>" or "... parse document field name: <cause>".
[[nodiscard]] base::Result<bool> EqualIgnoringKeys(quarro::bsoncore::Document left,
                                                   quarro::bsoncore::Document right,
                                                   std::span<const std::string_view> ignore);

}  // namespace quarrogo::bsonext
