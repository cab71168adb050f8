/*
 * Maps a BSON type byte to a fixed English name through one switch.
 */
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bsoncore {

// The cases are constexpr constants of an enum without enumerators, so no compiler check reports a
// missing one: a type added to type.h needs its case here by hand.
std::string_view String(Type t) {
  switch (t) {
    case TypeDouble:
      return "double";
    case TypeString:
      return "string";
    case TypeEmbeddedDocument:
      return "embedded document";
    case TypeArray:
      return "array";
    case TypeBinary:
      return "binary";
    case TypeUndefined:
      return "undefined";
    case TypeObjectID:
      return "objectID";
    case TypeBoolean:
      return "boolean";
    case TypeDateTime:
      return "UTC datetime";
    case TypeNull:
      return "null";
    case TypeRegex:
      return "regex";
    case TypeDBPointer:
      return "dbPointer";
    case TypeJavaScript:
      return "javascript";
    case TypeSymbol:
      return "symbol";
    case TypeCodeWithScope:
      return "code with scope";
    case TypeInt32:
      return "32-bit integer";
    case TypeTimestamp:
      return "timestamp";
    case TypeInt64:
      return "64-bit integer";
    case TypeDecimal128:
      return "128-bit decimal";
    case TypeMaxKey:
      return "max key";
    case TypeMinKey:
      return "min key";
  }
  // Reached by each byte without a case, such as the 0 held by an empty Value.
  return "invalid";
}

}  // namespace quarro::bsoncore
