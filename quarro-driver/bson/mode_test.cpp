/*
 * Checks the names of frame modes and the exact sentence a TransitionError builds, with one, two
 * and three allowed modes and with the parent and destination present or left out.
 */
#include "quarro-driver/bson/mode.h"

#include <gtest/gtest.h>

namespace quarro::bson {
namespace mode_test {

TEST(Mode, Names) {
  EXPECT_EQ(String(Mode::kTopLevel), "TopLevel");
  EXPECT_EQ(String(Mode::kCodeWithScopeSpacer), "CodeWithScopeSpacer");
  EXPECT_EQ(String(Mode{}), "Unknown");
  // One past the last enumerator; the fixed underlying type makes such a value legal to form.
  EXPECT_EQ(String(Mode{8}), "Unknown");
}

TEST(TransitionError, Text) {
  struct Case {
    const char* name;
    TransitionError err;
    std::string text;
  };
  // Mode{} as parent or destination drops that phrase. Two modes are joined by "or" alone, while
  // three also take commas, as in "TopLevel, Document, or CodeWithScope".
  const Case cases[] = {
      {"two modes, no parent",
       TransitionError("ReadInt32", Mode{}, Mode::kTopLevel, Mode{}, {Mode::kElement, Mode::kValue},
                       "read"),
       "ReadInt32 can only read while positioned on a Element or Value but is positioned on a "
       "TopLevel"},
      {"three modes, destination, parent",
       TransitionError("ReadElement", Mode::kArray, Mode::kValue, Mode::kElement,
                       {Mode::kTopLevel, Mode::kDocument, Mode::kCodeWithScope}, "read"),
       "ReadElement can only read a Element while positioned on a TopLevel, Document, or "
       "CodeWithScope but is positioned on a Value with parent Array"},
      {"one mode",
       TransitionError("WriteArrayElement", Mode::kTopLevel, Mode::kElement, Mode::kValue,
                       {Mode::kArray}, "write"),
       "WriteArrayElement can only write a Value while positioned on a Array but is positioned "
       "on a Element with parent TopLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

}  // namespace mode_test
}  // namespace quarro::bson
