/*
 * Checks the text and the validity of a type code side by side, so that the switch and the range
 * test cannot drift apart for the codes listed.
 */
#include "legacybson/bson/bsontype/bsontype.h"

#include <gtest/gtest.h>

namespace legacybson::bsontype {
namespace bsontype_test {

TEST(Type, StringAndIsValid) {
  struct Case {
    uint8_t code;
    std::string_view text;
    bool valid;
  };
  // Includes the neighbours of the valid ranges: 0x00, 0x14 and 0x80 must be refused.
  const Case cases[] = {
      {0x00, "invalid", false},          {0x01, "double", true},
      {0x03, "embedded document", true}, {0x07, "objectID", true},
      {0x09, "UTC datetime", true},      {0x0C, "dbPointer", true},
      {0x0F, "code with scope", true},   {0x10, "32-bit integer", true},
      {0x13, "128-bit decimal", true},   {0x14, "invalid", false},
      {0x7F, "max key", true},           {0x80, "invalid", false},
      {0xFF, "min key", true},
  };
  for (const Case& c : cases) {
    // Cast to int so that a failure shows the code as a number, not a character.
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(Type{c.code}.String(), c.text);
    EXPECT_EQ(Type{c.code}.IsValid(), c.valid);
  }
}

}  // namespace bsontype_test
}  // namespace legacybson::bsontype
