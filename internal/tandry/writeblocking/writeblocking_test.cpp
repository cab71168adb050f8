/*
 * Checks the three Mode predicates against the valid values and two invalid ones.
 */
#include "internal/tandry/writeblocking/writeblocking.h"

#include <gtest/gtest.h>

namespace tandry::writeblocking {
namespace writeblocking_test {

TEST(Mode, Predicates) {
  struct Case {
    std::string value;
    bool valid, dual, dst;
  };
  // "DestinationOnly" differs from a valid mode only in its first letter's case; like the empty
  // value, it must fail all three predicates.
  const Case cases[] = {
      {"none", true, false, false},
      {"destinationOnly", true, false, true},
      {"sourceAndDestination", true, true, true},
      {"DestinationOnly", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Mode m{c.value};
    EXPECT_EQ(m.IsValid(), c.valid);
    EXPECT_EQ(m.IsDual(), c.dual);
    EXPECT_EQ(m.IncludesDst(), c.dst);
  }
}

}  // namespace writeblocking_test
}  // namespace tandry::writeblocking
