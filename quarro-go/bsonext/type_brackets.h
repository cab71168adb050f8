// The BSON types in the database's comparison order, grouped into brackets: the numeric types
// (int, long, double, decimal) compare with one another, and so do the string types (string,
// symbol). The collection sampler uses them to find the types that sort strictly between two
// values. The tables are constants; call from any thread.

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarrogo::bsonext {

using quarro::bsoncore::Type;

// The eighteen types in comparison order, from min key to max key; arrays, undefined and regular
// expressions have no place in it.
std::span<const Type> BSONTypeSortOrder();

// "minKey", "null", "int", "long", "double", "decimal", "string", "symbol", "object", "binData",
// "objectId", "bool", "date", "timestamp", "dbPointer", "javascript", "javascriptWithScope",
// "maxKey"; the empty text for a type outside the order.
std::string_view BSONTypeString(Type type);

// The types that sort before the value's bracket and those that sort after it; the value's own
// bracket is in neither. Fails for a value that cannot be encoded ("marshaling min value (<v>):
// <cause>") and for a type outside the order.
[[nodiscard]] base::Result<std::pair<std::vector<Type>, std::vector<Type>>>
GetTypeBracketExcludedBSONTypes(const quarro::bson::Value& value);

// Groups consecutive types of one bracket: [null, int, long, string, symbol, object] gives
// [[null], [int, long], [string, symbol], [object]], by name.
std::vector<std::vector<std::string>> GroupByTypeBrackets(std::span<const Type> types);

}  // namespace quarrogo::bsonext
