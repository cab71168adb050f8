#include "quarro-go/correlation/spearman.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::correlation {
namespace spearman_test {

TEST(SpearmanTest, Coefficients) {
  struct Case {
    std::string name;
    std::vector<double> x, y;
    double want;
  };
  const Case cases[] = {
      {"same order", {1, 2, 3}, {10, 20, 30}, 1},
      {"reversed", {1, 2, 3}, {30, 20, 10}, -1},
      {"monotone but not linear", {1, 2, 3, 4}, {1, 100, 1000, 1e9}, 1},
      {"single pair swapped", {1, 2, 3, 4}, {1, 3, 2, 4}, 0.8},
      // Ties: x ranks 1.5, 1.5, 3 and y ranks 1, 2, 3; Pearson of those is sqrt(3)/2.
      {"ties share the average rank", {1, 1, 2}, {1, 2, 3}, std::sqrt(3.0) / 2},
      // 10, 20, 20, 30 rank 1, 2.5, 2.5, 4, identical to the ranks of y.
      {"tie in the middle", {10, 20, 20, 30}, {1, 2.5, 2.5, 4}, 1},
      // The ranks depend on positions in sorted order, not on input order.
      {"unsorted input", {30, 10, 20}, {3, 1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> got = Spearman(c.x, c.y);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_NEAR(*got, c.want, 1e-12);
  }
}

TEST(SpearmanTest, Errors) {
  struct Case {
    std::string name;
    std::vector<double> x, y;
    std::string want;
  };
  const Case cases[] = {
      {"different lengths", {1, 2, 3}, {1, 2}, "data slices must have the same length"},
      {"one empty", {}, {1}, "data slices must have the same length"},
      {"both empty", {}, {}, "data slices cannot be empty"},
      {"constant y",
       {1, 2, 3},
       {5, 5, 5},
       "denominator is zero, cannot compute correlation; sumSqDiffX = 2.00, sumSqDiffY = 0.00"},
      {"constant x",
       {7, 7},
       {1, 2},
       "denominator is zero, cannot compute correlation; sumSqDiffX = 0.00, sumSqDiffY = 0.50"},
      {"single pair",
       {1},
       {2},
       "denominator is zero, cannot compute correlation; sumSqDiffX = 0.00, sumSqDiffY = 0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> got = Spearman(c.x, c.y);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    // The errors record where they were made, for the log renderer.
    EXPECT_NE(base::As<quarrogo::sharederrors::MessageError>(got.error()), nullptr);
  }
}

TEST(SpearmanTest, NaNsRankAloneAndDoNotBreakTheSort) {
  // NaN never equals anything, so two NaNs are two runs of one rather than a tie; sorting many of
  // them among numbers must stay well defined.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x, y;
  for (int i = 0; i < 200; ++i) {
    x.push_back(i % 3 == 0 ? nan : i);
    y.push_back(i);
  }
  base::Result<double> got = Spearman(x, y);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::isfinite(*got));
  EXPECT_GE(*got, -1.0);
  EXPECT_LE(*got, 1.0);

  // All-NaN input has distinct ranks, so the coefficient is defined.
  got = Spearman(std::vector<double>{nan, nan}, std::vector<double>{1, 2});
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(std::abs(*got), 1.0, 1e-12);
}

}  // namespace spearman_test
}  // namespace quarrogo::correlation
