/*
 * Checks the acknowledgement and validity rules with one table of write concerns, then the null
 * cases. The two answers are independent, so each row states both: w = 0 alone is valid but
 * unacknowledged, while w = -1 is acknowledged but invalid.
 */
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

#include <gtest/gtest.h>

namespace quarro::writeconcern {
namespace writeconcern_test {

TEST(WriteConcern, AcknowledgedAndValid) {
  struct Case {
    const char* name;
    WriteConcern wc;
    bool acknowledged;
    bool valid;
  };
  const Case cases[] = {
      {"nothing set", {.W = {}, .Journal = std::nullopt}, true, true},
      {"journal only", {.W = {}, .Journal = true}, true, true},
      {"w0", {.W = int64_t{0}, .Journal = std::nullopt}, false, true},
      {"w0 journal false", {.W = int64_t{0}, .Journal = false}, false, true},
      {"w0 journal true", {.W = int64_t{0}, .Journal = true}, true, false},
      {"w1", {.W = int64_t{1}, .Journal = std::nullopt}, true, true},
      {"w-1", {.W = int64_t{-1}, .Journal = std::nullopt}, true, false},
      {"majority", {.W = std::string("majority"), .Journal = std::nullopt}, true, true},
      {"majority journal", {.W = std::string("majority"), .Journal = true}, true, true},
      {"tag set name", {.W = std::string("dcs"), .Journal = std::nullopt}, true, true},
      {"invalid kind", {.W = Invalid{}, .Journal = std::nullopt}, true, false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure message, since all rows share the same four checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wc.Acknowledged(), c.acknowledged);
    EXPECT_EQ(c.wc.IsValid(), c.valid);
    // The free functions must agree with the members for a non-null pointer.
    EXPECT_EQ(Acknowledged(&c.wc), c.acknowledged);
    EXPECT_EQ(IsValid(&c.wc), c.valid);
  }
  // Null is tried once as a raw pointer and once as an empty shared pointer, covering both kinds
  // of overload.
  EXPECT_TRUE(Acknowledged(static_cast<const WriteConcern*>(nullptr)));
  EXPECT_TRUE(IsValid(std::shared_ptr<const WriteConcern>()));
}

}  // namespace writeconcern_test
}  // namespace quarro::writeconcern
