#include "internal/webserver/log_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/manual_clock.h"

namespace tandry::webserver {
namespace log_budget_test {

using std::chrono::seconds;

// The summaries a budget reported, with the window each named.
struct Summaries {
  std::vector<uint64_t> counts;
  LogBudget::Summary Fn() {
    return [this](uint64_t count, base::Duration window) {
      EXPECT_EQ(window, seconds(10));
      counts.push_back(count);
    };
  }
};

TEST(LogBudget, LogsTheFirstOfEachWindowAndCountsTheRestOnceItIsOver) {
  base::ManualClock clock;
  Summaries got;
  LogBudget budget(2, seconds(10), got.Fn(), clock);
  std::vector<bool> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(budget.Take());
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false, false, false}));
  clock.Advance(seconds(9));
  EXPECT_TRUE(got.counts.empty());
  // The window is over: its three counted lines become one summary, without another Take.
  clock.Advance(seconds(1));
  EXPECT_EQ(got.counts, std::vector<uint64_t>{3});
  // A new window starts with the next line.
  EXPECT_TRUE(budget.Take());
  EXPECT_TRUE(budget.Take());
  EXPECT_FALSE(budget.Take());
  clock.Advance(seconds(10));
  EXPECT_EQ(got.counts, (std::vector<uint64_t>{3, 1}));
  // A window without a counted line reports nothing.
  EXPECT_TRUE(budget.Take());
  clock.Advance(seconds(30));
  EXPECT_EQ(got.counts, (std::vector<uint64_t>{3, 1}));
}

TEST(LogBudget, WhatTheLastWindowCountedIsReportedOnceWhenTheBudgetGoes) {
  base::ManualClock clock;
  Summaries got;
  {
    LogBudget budget(0, seconds(10), got.Fn(), clock);
    EXPECT_FALSE(budget.Take());
    EXPECT_FALSE(budget.Take());
  }
  EXPECT_EQ(got.counts, std::vector<uint64_t>{2});
  // The stopped timer reports nothing more.
  clock.Advance(seconds(60));
  EXPECT_EQ(got.counts, std::vector<uint64_t>{2});
}

}  // namespace log_budget_test
}  // namespace tandry::webserver
