/*
 * Pins the exact names of the frame modes, the sentences built by TransitionError, and the
 * behaviour of the two end markers. The first two tests are tables compared text by text. The last
 * shows that errors keep their identity and concrete type when passed around as base errors.
 */
#include "legacybson/bson/bsonrw/mode.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "legacybson/bson/bsonrw/reader.h"
#include "legacybson/bson/bsonrw/writer.h"

namespace legacybson::bsonrw {
namespace mode_test {

TEST(Mode, Texts) {
  struct Case {
    int value;
    std::string_view string;
    std::string_view type_string;
  };
  const Case cases[] = {
      {0, "UnknownMode", "Unknown"},
      {1, "TopLevel", "TopLevel"},
      {2, "DocumentMode", "Document"},
      {3, "ArrayMode", "Array"},
      {4, "ValueMode", "Value"},
      {5, "ElementMode", "Element"},
      {6, "CodeWithScopeMode", "CodeWithScope"},
      {7, "CodeWithScopeSpacerFrame", "CodeWithScopeSpacer"},
      {8, "UnknownMode", "Unknown"},
      {-1, "UnknownMode", "Unknown"},
  };
  // The enum has int as its fixed underlying type, so casting 8 or -1 is well defined and must
  // fall to the unknown names.
  for (const Case& c : cases) {
    EXPECT_EQ(String(static_cast<mode>(c.value)), c.string);
    EXPECT_EQ(TypeString(static_cast<mode>(c.value)), c.type_string);
  }
}

TEST(TransitionError, Messages) {
  struct Case {
    TransitionError error;
    std::string_view text;
  };
  // The number of allowed modes decides the joining: three take commas and "or", two only "or",
  // one neither. An unknown destination drops the "a <mode>" after the verb, and an unknown parent
  // drops the "with parent" ending. The last case fixes the text for an empty list and for the
  // undefined mode 9.
  const Case cases[] = {
      {{"ReadElement",
        mode::mDocument,
        mode::mElement,
        mode::mElement,
        {mode::mTopLevel, mode::mDocument, mode::mCodeWithScope},
        "read"},
       "ReadElement can only read a Element while positioned on a TopLevel, Document, or "
       "CodeWithScope but is positioned on a Element with parent Document"},
      {{"ReadInt32",
        mode::mElement,
        mode::mDocument,
        mode::kUnknown,
        {mode::mElement, mode::mValue},
        "read"},
       "ReadInt32 can only read while positioned on a Element or Value but is positioned on a "
       "Document with parent Element"},
      {{"ReadInt32",
        mode::kUnknown,
        mode::mTopLevel,
        mode::kUnknown,
        {mode::mElement, mode::mValue},
        "read"},
       "ReadInt32 can only read while positioned on a Element or Value but is positioned on a "
       "TopLevel"},
      {{"ReadValue", mode::kUnknown, mode::mTopLevel, mode::mValue, {mode::mArray}, "read"},
       "ReadValue can only read a Value while positioned on a Array but is positioned on a "
       "TopLevel"},
      {{"WriteDocument",
        mode::mElement,
        mode::mArray,
        mode::mDocument,
        {mode::mElement, mode::mValue, mode::mTopLevel},
        "write"},
       "WriteDocument can only write a Document while positioned on a Element, Value, or "
       "TopLevel but is positioned on a Array with parent Element"},
      {{"WriteDocumentElement",
        mode::mValue,
        mode::mArray,
        mode::mElement,
        {mode::mTopLevel, mode::mDocument},
        "write"},
       "WriteDocumentElement can only write a Element while positioned on a TopLevel or Document "
       "but is positioned on a Array with parent Value"},
      {{"X", mode::kUnknown, static_cast<mode>(9), mode::kUnknown, {}, "read"},
       "X can only read while positioned on a but is positioned on a Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.Message(), c.text);
  }
}

TEST(EndMarkers, FoundWhenWrapped) {
  EXPECT_EQ(ErrEOD.Message(), "end of document");
  EXPECT_EQ(ErrEOA.Message(), "end of array");
  // Wrapping with %w keeps the marker reachable inside the new error, so callers can add context
  // without hiding the end of a container.
  base::Error wrapped = base::Errorf("reading: %w", ErrEOD);
  EXPECT_TRUE(base::Is(wrapped, ErrEOD));
  // The two markers are separate identities; the end of a document must not pass for the end of an
  // array.
  EXPECT_FALSE(base::Is(wrapped, ErrEOA));
  // The factory returns a plain base::Error, and As must still recover the TransitionError in it.
  EXPECT_NE(base::As<TransitionError>(NewTransitionError("R", mode::kUnknown, mode::mTopLevel,
                                                         mode::kUnknown, {}, "read")),
            nullptr);
}

}  // namespace mode_test
}  // namespace legacybson::bsonrw
