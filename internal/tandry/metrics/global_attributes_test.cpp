/*
 * Checks the placeholders, that the first stored values win, and the key order with an extra
 * attribute.
 */
#include "internal/tandry/metrics/global_attributes.h"

#include <gtest/gtest.h>

namespace tandry::metrics {
namespace {

TEST(WithGlobalAttributes, PlaceholdersThenTheFirstValuesSet) {
  // Must come before the first store, as the placeholders cannot return within this process.
  EXPECT_EQ(WithGlobalAttributes().ToString(),
            "tandry.id=UNDEFINED_TANDRY_ID,tandry.session_uuid=UNDEFINED_SESSION_UUID");
  SetOTelGlobalAttributes("5f1c", "inst-1");
  SetOTelGlobalAttributes("other", "other");
  metricsdk::AttributeSet with_side =
      WithGlobalAttributes({metricsdk::String("clientType", "source")});
  EXPECT_EQ(with_side.ToString(), "clientType=source,tandry.id=inst-1,tandry.session_uuid=5f1c");
}

}  // namespace
}  // namespace tandry::metrics
