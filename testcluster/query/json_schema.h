// $jsonSchema, as query filters and collection validators use it: the keywords bsonType, type,
// required, properties, additionalProperties, patternProperties, minProperties, maxProperties,
// minimum, maximum (with exclusiveMinimum, exclusiveMaximum), multipleOf, enum, pattern,
// minLength, maxLength, items, additionalItems, minItems, maxItems, uniqueItems, allOf, anyOf,
// oneOf, not, title and description. Any other keyword is refused when the schema is checked.
// Keywords about one kind of value apply only to values of that kind (minimum to numbers, pattern
// to strings, items to arrays, properties to documents); a property that is missing passes its
// subschema. Pure functions, safe from any thread.

#pragma once

#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// Checks a $jsonSchema operand: a document of known keywords with operands of the right shape.
// Errors: 9 FailedToParse for unknown or unsupported keywords and conflicting ones, 14
// TypeMismatch for operands of the wrong type, 2 BadValue for operands out of range (an unknown
// type name, an empty enum, a bad pattern).
[[nodiscard]] base::Error ValidateJsonSchema(const Value& schema);

// Whether doc satisfies schema. With `not_satisfied`, the rules of the schema's top level that doc
// breaks are appended to it, as a failed validation's errInfo lists them under
// schemaRulesNotSatisfied. Errors: a regular expression that runs past its limits.
// REQUIRES: ValidateJsonSchema(schema) succeeded.
[[nodiscard]] base::Result<bool> MatchesJsonSchema(const Document& schema, const Document& doc,
                                                   std::vector<Value>* not_satisfied = nullptr);

}  // namespace testcluster
