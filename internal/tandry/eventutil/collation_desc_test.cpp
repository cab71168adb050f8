/*
 * Runs GetCollationBson over a table of raw documents, then GetCollationBsonFromOpDesc over one
 * event. Results are compared as text, which lets one want field hold either the decoded collation
 * or the error message.
 */
#include "internal/tandry/eventutil/collation_desc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarro-driver/bson/marshal.h"

namespace tandry::eventutil {
namespace collation_desc_test {

namespace bson = quarro::bson;

bson::Raw RawOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes));
}

TEST(GetCollationBson, ReadsTheCollationDocument) {
  struct Case {
    std::string name;
    bson::Raw doc;
    std::string want;  // the collation's text, or the error's
    bool want_err;
  };
  // The default-made Raw plays the absent description and must give the same empty result as a
  // document that has only other keys.
  const std::vector<Case> cases = {
      {"no collation", RawOf(bson::D{{"capped", false}}), bson::D{}.String(), false},
      {"no description", bson::Raw(), bson::D{}.String(), false},
      {"collation",
       RawOf(bson::D{{"collation", bson::D{{"locale", "fr"}, {"strength", int32_t{2}}}}}),
       bson::D{{"locale", "fr"}, {"strength", int32_t{2}}}.String(), false},
      {"not a document", RawOf(bson::D{{"collation", "fr"}}),
       "failed to unmarshal event operation description field into collation information", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [collation, err] = GetCollationBson(c.doc);
    if (c.want_err) {
      ASSERT_TRUE(err);
      // Only the start is compared, so the cause wrapped by the message can change without
      // breaking the case.
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(collation.String(), c.want);
  }
  cea::types::ParsedEvent ev;
  // One event is enough, since this getter just hands OpDesc to the function the table has
  // covered.
  ev.OpDesc = RawOf(bson::D{{"collation", bson::D{{"locale", "de"}}}});
  auto [from_event, err] = GetCollationBsonFromOpDesc(ev);
  ASSERT_FALSE(err);
  EXPECT_EQ(from_event.String(), bson::D({{"locale", "de"}}).String());
}

}  // namespace collation_desc_test
}  // namespace tandry::eventutil
