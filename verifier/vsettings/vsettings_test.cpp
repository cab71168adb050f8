/*
 * Checks how New treats its input: values at or below zero must come back as defaults, and
 * positive ones must pass through unchanged. The expected defaults are written out as literals, so
 * changing a constant in the header also means changing this test.
 */
#include "verifier/vsettings/vsettings.h"

#include <gtest/gtest.h>

namespace verifier::vsettings {
namespace vsettings_test {

using namespace std::chrono_literals;

TEST(Settings, ZeroTakesTheDefaultAndOtherValuesStay) {
  Settings zero;
  zero.MaxNumInitialHashers = 0;
  zero.MaxNumParallelWriters = 0;
  zero.NumWritersPerCollection = -3;
  zero.WriteBatchSize = 0;
  zero.RetryDurationLimit = 0s;
  zero.LongRetryDurationLimit = 0s;
  zero.PeriodicCheckpointInterval = -1s;
  // New(zero) and Default() must agree field by field, so one set of checks runs over both.
  for (const Settings& s : {New(zero), Default()}) {
    EXPECT_EQ(s.MaxNumInitialHashers, 8);
    EXPECT_EQ(s.MaxNumParallelWriters, 2000);
    EXPECT_EQ(s.NumWritersPerCollection, 50);
    EXPECT_EQ(s.WriteBatchSize, 100);
    EXPECT_EQ(s.RetryDurationLimit, 600s);
    EXPECT_EQ(s.LongRetryDurationLimit, 1800s);
    EXPECT_EQ(s.PeriodicCheckpointInterval, 60s);
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(s.Failpoints, nullptr);
    EXPECT_FALSE(s.Failpoints->TriggerFailpoint(base::Context(), "anything"));
    EXPECT_FALSE(s.ShardingEntrySpecs.has_value());
    EXPECT_FALSE(s.EnablePersistence);
  }

  Settings set;
  set.MaxNumInitialHashers = 1;
  set.WriteBatchSize = 7;
  set.RetryDurationLimit = 5s;
  // A value under one second must survive: 250ms is above zero, so it is not replaced.
  set.PeriodicCheckpointInterval = 250ms;
  const Settings s = New(set);
  EXPECT_EQ(s.MaxNumInitialHashers, 1);
  EXPECT_EQ(s.WriteBatchSize, 7);
  EXPECT_EQ(s.RetryDurationLimit, 5s);
  // Left unset above, so it keeps its default although RetryDurationLimit was changed; the two
  // limits are independent.
  EXPECT_EQ(s.LongRetryDurationLimit, 1800s);
  EXPECT_EQ(s.PeriodicCheckpointInterval, 250ms);
}

}  // namespace vsettings_test
}  // namespace verifier::vsettings
