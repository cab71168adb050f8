/*
 * Runs every text form of ClientType over both sides and over texts that name neither.
 */
#include "quarro-go/clienttype/client_type.h"

#include <gtest/gtest.h>

namespace quarrogo::clienttype {
namespace client_type_test {

TEST(ClientType, TextForms) {
  struct Case {
    std::string text;
    bool source, destination;
    std::string short_text, opposite;
  };
  // The last two rows are neither side: their short form is the text itself and their opposite is
  // "source", so taking the opposite twice does not lead back to them.
  const Case cases[] = {
      {"source", true, false, "src", "destination"},
      {"destination", false, true, "dst", "source"},
      {"", false, false, "", "source"},
      {"verifier", false, false, "verifier", "source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClientType t(c.text);
    EXPECT_EQ(t.String(), c.text);
    EXPECT_EQ(t.IsSource(), c.source);
    EXPECT_EQ(t.IsDestination(), c.destination);
    EXPECT_EQ(t.ShortString(), c.short_text);
    EXPECT_EQ(t.OppositeClientType().String(), c.opposite);
  }
  EXPECT_EQ(Source.OppositeClientType(), Destination);
}

}  // namespace client_type_test
}  // namespace quarrogo::clienttype
