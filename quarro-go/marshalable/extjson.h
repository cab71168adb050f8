// Extended JSON text of BSON program values (bson::D, bson::M, bson::Value), in the relaxed form
// log lines use (plain JSON numbers, dates as RFC 3339 texts where they fit) or the canonical form
// (every number and date wrapped: {"$numberInt":"1"}). Output is compact ({"a":1,"b":true}) and
// does no HTML escaping. Pure functions; call from any thread.
//
// The log objects of this directory need this text before the BSON layer has an Extended JSON
// writer of its own; once it has one, these functions should forward to it.

#pragma once

#include <string>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace quarrogo::marshalable {

// The deepest nesting of documents, arrays and code scopes converted; the outermost document is
// level 1. Deeper values fail instead of costing unbounded stack.
inline constexpr int kMaxExtJSONDepth = 200;

// The text of one document. Fails on an absent document (D::Nil()), which has no document form,
// and on nesting deeper than kMaxExtJSONDepth. Absent values nested inside are written as null.
[[nodiscard]] base::Result<std::string> MarshalExtJSON(const quarro::bson::D& doc, bool canonical);
[[nodiscard]] base::Result<std::string> MarshalExtJSON(const quarro::bson::M& doc, bool canonical);

// The text of one value of any kind; the empty value is null.
[[nodiscard]] base::Result<std::string> MarshalValueExtJSON(const quarro::bson::Value& value,
                                                            bool canonical);

}  // namespace quarrogo::marshalable
