#include "quarro-go/strings/redact.h"

#include <gtest/gtest.h>

namespace quarrogo::qstrings {
namespace redact_test {

TEST(RedactTest, KeepsOnlyTheOuterCharacters) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"ab", "ab"},
      {"abc", "a*c"},
      {"indexName1", "i********1"},
      // Characters, not bytes: a three-byte inner character becomes one star, and multi-byte
      // outer characters are kept whole.
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9*\xc3\xa9"},
      {"a\xe2\x82\xac\xe2\x82\xac"
       "b",
       "a**b"},
      // Invalid bytes count as one character each; kept ones become U+FFFD.
      {"\xff"
       "bc\xfe",
       "\xef\xbf\xbd**\xef\xbf\xbd"},
      {"a\xff"
       "b",
       "a*b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

}  // namespace redact_test
}  // namespace quarrogo::qstrings
