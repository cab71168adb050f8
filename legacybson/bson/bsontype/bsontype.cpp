/*
 * Turns a BSON type byte into fixed display text through a single switch.
 */
#include "legacybson/bson/bsontype/bsontype.h"

namespace legacybson::bsontype {

// The named cases must stay in step with IsValid in the header, which accepts the same codes; a
// code added to one belongs in the other.
std::string_view Type::String() const {
  switch (code) {
    case 0x01:
      return "double";
    case 0x02:
      return "string";
    case 0x03:
      return "embedded document";
    case 0x04:
      return "array";
    case 0x05:
      return "binary";
    case 0x06:
      return "undefined";
    case 0x07:
      return "objectID";
    case 0x08:
      return "boolean";
    case 0x09:
      return "UTC datetime";
    case 0x0A:
      return "null";
    case 0x0B:
      return "regex";
    case 0x0C:
      return "dbPointer";
    case 0x0D:
      return "javascript";
    case 0x0E:
      return "symbol";
    case 0x0F:
      return "code with scope";
    case 0x10:
      return "32-bit integer";
    case 0x11:
      return "timestamp";
    case 0x12:
      return "64-bit integer";
    case 0x13:
      return "128-bit decimal";
    case 0x7F:
      return "max key";
    case 0xFF:
      return "min key";
    // Reached by 0x00, 0x14 to 0x7E and 0x80 to 0xFE.
    default:
      return "invalid";
  }
}

}  // namespace legacybson::bsontype
