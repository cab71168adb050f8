/*
 * Tests attribute sets, value text and the merged measurement view. Sets are checked through their
 * text form, lookup, equality and use as map keys. The merged view is checked against an ordinary
 * set built from the same pairs, so both routes must give the same content, size and order.
 */
#include "internal/tandry/metricsdk/attribute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace tandry::metricsdk {
namespace attribute_test {

TEST(AttributeSet, OrdersByKeyAndKeepsTheLastValueOfARepeatedKey) {
  const AttributeSet set({String("tandry.session_uuid", "u"), String("clientType", "source"),
                          String("tandry.id", "a"), String("tandry.id", "b")});
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.ToString(), "clientType=source,tandry.id=b,tandry.session_uuid=u");
  // ASSERT stops the test here on a null result, before the next line dereferences the pointer.
  ASSERT_NE(set.Find("tandry.id"), nullptr);
  EXPECT_EQ(set.Find("tandry.id")->AsString(), "b");
  EXPECT_EQ(set.Find("missing"), nullptr);
}

TEST(AttributeSet, EqualityIgnoresInputOrderButNotTypes) {
  EXPECT_EQ(AttributeSet({Int64("a", 1), Bool("b", true)}),
            AttributeSet({Bool("b", true), Int64("a", 1)}));
  // The same number in another type is a different value, because the type is compared before the
  // content.
  EXPECT_NE(AttributeSet({Int64("a", 1)}), AttributeSet({Float64("a", 1.0)}));
  EXPECT_NE(AttributeSet({String("a", "1")}), AttributeSet({Int64("a", 1)}));
  EXPECT_NE(AttributeSet({Int64("a", 1)}), AttributeSet({Int64("a", 1), Int64("b", 1)}));

  // NaN values still make usable map keys: one NaN set is one time series.
  std::map<AttributeSet, int> series;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ++series[AttributeSet({Float64("x", nan)})];
  ++series[AttributeSet({Float64("x", nan)})];
  // Negative zero and -1.5 are separate keys, which together with the shared NaN key makes three
  // series.
  ++series[AttributeSet({Float64("x", -0.0)})];
  ++series[AttributeSet({Float64("x", -1.5)})];
  EXPECT_EQ(series.size(), 3u);
  // A lookup that failed to match would insert a fresh zero here, so the 2 proves that both NaN
  // increments reached one entry.
  EXPECT_EQ((series[AttributeSet({Float64("x", nan)})]), 2);
}

TEST(Value, EmitsNaturalText) {
  struct Case {
    KeyValue kv;
    const char* want;
  };
  // Covers each type, and for doubles the switch to exponent form at 1e6 while 100 stays plain,
  // plus infinity with its explicit sign.
  const Case cases[] = {
      {String("k", "db.c"), "db.c"},
      {Bool("k", true), "true"},
      {Bool("k", false), "false"},
      {Int64("k", -42), "-42"},
      {Int64("k", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Float64("k", 1.5), "1.5"},
      {Float64("k", 1e6), "1e+06"},
      {Float64("k", 100), "100"},
      {Float64("k", 0.1), "0.1"},
      {Float64("k", std::numeric_limits<double>::infinity()), "+Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.kv.value.Emit(), c.want);
  }
}

TEST(MeasurementAttributes, MergesExtrasIntoTheSetByKey) {
  const AttributeSet base({String("tandry.session_uuid", "u"), String("tandry.id", "a")});
  struct Case {
    const char* name;
    std::vector<KeyValue> extras;
    const char* want;
  };
  // Places extras before, between and after the base keys, out of order, on top of a base key and
  // repeated among themselves, so each branch of the merge runs.
  const std::vector<Case> cases = {
      {"none", {}, "tandry.id=a,tandry.session_uuid=u"},
      {"before",
       {String("clientType", "source")},
       "clientType=source,tandry.id=a,tandry.session_uuid=u"},
      {"between",
       {String("tandry.phase", "copy")},
       "tandry.id=a,tandry.phase=copy,tandry.session_uuid=u"},
      {"after and unordered",
       {String("zz", "2"), String("z", "1")},
       "tandry.id=a,tandry.session_uuid=u,z=1,zz=2"},
      {"replaces a pair of the set",
       {String("tandry.id", "b")},
       "tandry.id=b,tandry.session_uuid=u"},
      {"last of repeated extras",
       {String("k", "1"), String("k", "2")},
       "k=2,tandry.id=a,tandry.session_uuid=u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extras are copied into the view, leaving c.extras intact for the reference set below.
    const MeasurementAttributes merged(base, c.extras);
    EXPECT_EQ(merged.ToString(), c.want);
    // The view orders exactly as the set it stands for, against sets before, equal and after.
    std::vector<KeyValue> all = base.attributes();
    // Extras go after the base pairs because the set keeps the last pair of a repeated key, which
    // matches the view's rule that an extra replaces the base pair.
    all.insert(all.end(), c.extras.begin(), c.extras.end());
    const AttributeSet same(all);
    EXPECT_EQ(merged.size(), same.size());
    EXPECT_EQ(Compare(same, merged), std::strong_ordering::equal);
    // The single tandry.id=a set is a strict prefix of some merged views, such as the one with no
    // extras, so the length rule is tested as well as differing pairs. The base itself equals the
    // view only when there are no extras.
    for (const AttributeSet& other :
         {AttributeSet(), AttributeSet({String("a", "")}), AttributeSet({String("zzz", "")}),
          AttributeSet({String("tandry.id", "a")}), base}) {
      EXPECT_EQ(Compare(other, merged), other <=> same) << other.ToString();
    }
  }
}

}  // namespace attribute_test
}  // namespace tandry::metricsdk
