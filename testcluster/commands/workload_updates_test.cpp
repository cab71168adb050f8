#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/commands/workload.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/update.h"

namespace testcluster {
namespace workload_updates_test {

// Every form parses and is a valid update, and a long run of them over one generated document
// applies without an error (so the workload's writes test events, not error paths), takes each
// form at least once, and leaves the document about its size.
TEST(OperatorUpdateStatement, FormsApplyToGeneratedDocumentsAndKeepThemSmall) {
  const size_t forms = OperatorUpdateFormCount();
  std::mt19937_64 random(42);
  Document doc = GeneratedDocument(7, 256, random(), 0);
  std::vector<int> applied(forms);
  for (size_t i = 0; i < 40 * forms; ++i) {
    const size_t form = i % forms;
    SCOPED_TRACE(testing::Message() << "form " << form << " at write " << i);
    Document st = OperatorUpdateStatement(7, random(), form);
    ASSERT_FALSE(st.empty());
    ASSERT_NE(st.Get("q"), nullptr);
    ASSERT_NE(st.Get("u"), nullptr);
    const Document& q = st.Get("q")->doc;
    ASSERT_FALSE(ValidateFilter(q));
    ArrayFilters filters;
    if (const Value* af = st.Get("arrayFilters")) {
      base::Result<ArrayFilters> parsed = ParseArrayFilters(*af);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      filters = std::move(*parsed);
    }
    base::Error invalid = ValidateUpdate(st.Get("u")->doc, filters);
    ASSERT_FALSE(invalid) << invalid.Message();
    if (!Matches(q, doc)) continue;
    base::Result<Document> next = ApplyUpdate(doc, st.Get("u")->doc, false, filters, &q);
    ASSERT_TRUE(next) << next.error().Message() << " on " << ToDebugString(Value::Doc(doc));
    doc = std::move(*next);
    ++applied[form];
  }
  for (size_t form = 0; form < forms; ++form) {
    EXPECT_GT(applied[form], 0) << "form " << form << " never matched";
  }
  EXPECT_LT(EncodeDocument(doc).size(), 600u) << ToDebugString(Value::Doc(doc));
}

}  // namespace workload_updates_test
}  // namespace testcluster
