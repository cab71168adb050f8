/*
 * Keeps one ordered table of types and names and answers questions about sort position from it. A
 * value is encoded to learn its type, the order is split at that type, and the rest of its bracket
 * is dropped from both halves. Grouping uses the same two bracket predicates but follows the order
 * of the caller's list, not the table's.
 */
#include "quarro-go/bsonext/type_brackets.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/bsonext/lookup.h"

namespace quarrogo::bsonext {
namespace bsoncore = quarro::bsoncore;

namespace {

struct TypeEntry {
  Type type;
  std::string_view name;
};

// The position of a row is its rank, so moving one changes which types count as before or after a
// value. BSONTypeString reads the names from the same rows.
constexpr std::array<TypeEntry, 18> kSortOrder = {{
    {bsoncore::TypeMinKey, "minKey"},
    {bsoncore::TypeNull, "null"},
    {bsoncore::TypeInt32, "int"},
    {bsoncore::TypeInt64, "long"},
    {bsoncore::TypeDouble, "double"},
    {bsoncore::TypeDecimal128, "decimal"},
    {bsoncore::TypeString, "string"},
    {bsoncore::TypeSymbol, "symbol"},
    {bsoncore::TypeEmbeddedDocument, "object"},
    {bsoncore::TypeBinary, "binData"},
    {bsoncore::TypeObjectID, "objectId"},
    {bsoncore::TypeBoolean, "bool"},
    {bsoncore::TypeDateTime, "date"},
    {bsoncore::TypeTimestamp, "timestamp"},
    {bsoncore::TypeDBPointer, "dbPointer"},
    {bsoncore::TypeJavaScript, "javascript"},
    {bsoncore::TypeCodeWithScope, "javascriptWithScope"},
    {bsoncore::TypeMaxKey, "maxKey"},
}};

// The type column alone, so that BSONTypeSortOrder can return a span of Type. Its length must
// match kSortOrder, since the loop writes one element for each row.
const std::array<Type, 18> kTypes = [] {
  std::array<Type, 18> out{};
  for (size_t i = 0; i < kSortOrder.size(); ++i) out[i] = kSortOrder[i].type;
  return out;
}();

bool IsNumeric(Type t) {
  return t == bsoncore::TypeInt32 || t == bsoncore::TypeInt64 || t == bsoncore::TypeDouble ||
         t == bsoncore::TypeDecimal128;
}
bool IsStringType(Type t) { return t == bsoncore::TypeString || t == bsoncore::TypeSymbol; }

}  // namespace

std::span<const Type> BSONTypeSortOrder() { return kTypes; }

std::string_view BSONTypeString(Type type) {
  for (const TypeEntry& e : kSortOrder) {
    if (e.type == type) return e.name;
  }
  return "";
}

base::Result<std::pair<std::vector<Type>, std::vector<Type>>> GetTypeBracketExcludedBSONTypes(
    const quarro::bson::Value& value) {
  auto encoded = quarro::bson::MarshalValue(value);
  if (!encoded) {
    return base::Unexpected(
        base::Errorf("marshaling min value (%s): %w", ValueString(value), encoded.error()));
  }
  const Type type = encoded->first;
  const auto at = std::find(kTypes.begin(), kTypes.end(), type);
  // This check must come before the split, because at + 1 is not valid when at is the end.
  if (at == kTypes.end()) {
    return base::Unexpected(base::Errorf(
        "value %s (%s) has BSON type %s, which is invalid here: it has no place in the sort order",
        ValueString(value), ValueTypeName(value), bsoncore::String(type)));
  }
  // For an int32 the halves start as [minKey, null] and the 15 types from long on; dropping the
  // numeric types leaves 2 and 12.
  std::vector<Type> before(kTypes.begin(), at);
  std::vector<Type> after(at + 1, kTypes.end());
  // Both halves need filtering because a type can sit in the middle of its bracket: double has int
  // and long before it and decimal after it.
  auto drop = [&](bool (*bracket)(Type)) {
    std::erase_if(before, bracket);
    std::erase_if(after, bracket);
  };
  if (IsNumeric(type)) drop(&IsNumeric);
  if (IsStringType(type)) drop(&IsStringType);
  return std::pair(std::move(before), std::move(after));
}

std::vector<std::vector<std::string>> GroupByTypeBrackets(std::span<const Type> types) {
  std::vector<std::vector<std::string>> groups;
  for (size_t i = 0; i < types.size(); ++i) {
    // The i > 0 test guards types[i - 1] and also makes the first type open a group, so
    // groups.back() below has an element to return.
    const bool joins = i > 0 && ((IsNumeric(types[i]) && IsNumeric(types[i - 1])) ||
                                 (IsStringType(types[i]) && IsStringType(types[i - 1])));
    if (!joins) groups.emplace_back();
    groups.back().emplace_back(BSONTypeString(types[i]));
  }
  return groups;
}

}  // namespace quarrogo::bsonext
