/*
 * Feeds fixed series of disparities to detectors and checks at which call a duration comes back
 * and how long it is. The table cases go through Reports, which builds a fresh detector for each
 * series, while the second test calls Finish directly on one detector kept across episodes. Each
 * high value counts as 10 s, so a position in a series translates directly into a duration.
 */
#include "internal/tandry/telemetry/spread_disparity_detector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tandry::telemetry {
namespace spread_disparity_detector_test {

using std::chrono::hours;
using std::chrono::seconds;

// The reports of one detector fed `values`, by the 1-based number of the call that gave them.
std::map<size_t, base::Duration> Reports(const std::vector<double>& values) {
  spreadDisparityDetector d;
  std::map<size_t, base::Duration> out;
  for (size_t i = 0; i < values.size(); ++i) {
    // Calls that return nothing leave no entry, so comparing whole maps also shows that no other
    // call reported.
    if (auto r = d.Observe(values[i])) out[i + 1] = *r;
  }
  return out;
}

std::vector<double> Repeat(size_t n, double v) { return std::vector<double>(n, v); }

std::vector<double> Concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SpreadDisparityDetector, Episodes) {
  struct Case {
    std::string name;
    std::vector<double> values;
    std::map<size_t, base::Duration> want;
  };
  const std::vector<Case> cases = {
      {"six highs do not qualify (60 s is not more than 60 s)", Concat(Repeat(6, 6), {1}), {}},
      {"seven highs report 70 s at the first low", Concat(Repeat(7, 6), {1}), {{8, seconds(70)}}},
      {"the threshold itself is high; an hour at the 360th, nothing left after",
       Concat(Repeat(360, 5.0), {1}),
       {{360, hours(1)}}},
      {"an hour, then the remainder",
       Concat(Repeat(365, 6), {1}),
       {{360, hours(1)}, {366, seconds(50)}}},
      {"just below the threshold is low", Repeat(10, 4.999), {}},
      {"two hours in one episode", Repeat(720, 9), {{360, hours(1)}, {720, hours(1)}}},
      {"a short dip starts the count again",
       Concat(Concat(Repeat(6, 6), {1}), Concat(Repeat(6, 6), {1})),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reports(c.values), c.want);
  }
}

TEST(SpreadDisparityDetector, FinishReportsTheRemainderAndAlwaysResets) {
  spreadDisparityDetector d;
  // Eight highs make 80 s, which qualifies but is far below an hour, so Observe itself stays
  // silent.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(d.Observe(7).has_value());
  EXPECT_EQ(d.Finish(), seconds(80));
  EXPECT_FALSE(d.Finish().has_value());

  // An episode that never qualified is dropped by Finish: the next one starts from zero.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(d.Observe(7).has_value());
  EXPECT_FALSE(d.Finish().has_value());
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(d.Observe(7).has_value());
  // Had the five dropped ticks survived, this low would report 110 s.
  EXPECT_FALSE(d.Observe(1).has_value());
}

}  // namespace spread_disparity_detector_test
}  // namespace tandry::telemetry
