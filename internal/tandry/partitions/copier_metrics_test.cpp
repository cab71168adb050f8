/*
 * Follows one partition through an update, a restart, a second attempt and a finish, then collects
 * the metrics and compares totals, units, buckets and attributes. The partition and the counters
 * are fed separately, as the code under test does not tie them together, so the two may hold
 * different counts. A second finish with an earlier time checks the lower limit of the duration.
 */
#include "internal/tandry/partitions/copier_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/partitions/test_support_test.h"

namespace tandry::partitions {
namespace copier_metrics_test {

using testing::RawOf;
using testing::Root;

// Skips instruments without points, so null can mean either an unknown name or one never recorded.
// The pointer leads into rm and must not be used after rm is collected again.
const metricsdk::Metrics* Find(const metricsdk::ResourceMetrics& rm, const std::string& name) {
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == name && m.HasPoints()) return &m;
    }
  }
  return nullptr;
}

// Adds up the plain points over all attribute sets and leaves histograms out. A missing metric
// gives 0, so only a non-zero expectation proves that the name exists.
double Total(const metricsdk::ResourceMetrics& rm, const std::string& name) {
  const metricsdk::Metrics* m = Find(rm, name);
  double total = 0;
  if (m != nullptr) {
    for (const auto& p : m->points) total += metricsdk::AsDouble(p.value);
  }
  return total;
}

TEST(PartitionCopierMetrics, RecordsUpdatesFinishesAndRestarts) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  Root root;
  PartitionCopierMetrics m = CreatePartitionCopierMetrics(root.ctx);
  const auto lower = RawOf(int32_t{1});
  const auto upper = RawOf(int32_t{9});
  auto p =
      NewPartition(root.ctx, {.Lower = &lower, .Upper = &upper, .ChangeStreamStartAtTs = {100, 0}});
  // The restart below reads these counts from the partition, which is where the deleted totals of
  // 5000 bytes and 7 documents come from.
  p->UpdatePartitionStats(5000, 7);
  m.RecordPartitionUpdated(root.ctx, 5000, 7);
  m.RecordPartitionRestarted(root.ctx, *p);
  m.RecordPartitionUpdated(root.ctx, -5000, -7);  // taken back before the next attempt
  // The counter ends at 5000 - 5000 + 300 = 300, but the partition's own count is not touched and
  // stays at 5000, the size the finish records.
  m.RecordPartitionUpdated(root.ctx, 300, 2);
  p->SetStartedAtTs({100, 4});
  p->SetFinishedAtTs({103, 1});
  m.RecordPartitionFinished(root.ctx, *p);

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_EQ(Total(rm, "tandry_collection_copy_copied_bytes_count"), 300);
  EXPECT_EQ(Total(rm, "tandry_collection_copy_copied_docs_count"), 2);
  EXPECT_EQ(Total(rm, "tandry_collection_copy_partitions_deleted_count"), 1);
  EXPECT_EQ(Total(rm, "tandry_collection_copy_partition_copy_docs_deleted_count"), 7);
  EXPECT_EQ(Total(rm, "tandry_collection_copy_partition_copy_bytes_deleted_count"), 5000);
  EXPECT_EQ(Total(rm, "tandry_collection_copy_partitions_completed_count"), 1);
  const metricsdk::Metrics* deleted = Find(rm, "tandry_collection_copy_partitions_deleted_count");
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->description, "Number of partitions deleted due to a restart");
  EXPECT_EQ(deleted->points[0].attributes.ToString(),
            "tandry.id=UNDEFINED_TANDRY_ID,tandry.session_uuid=UNDEFINED_SESSION_UUID");

  const metricsdk::Metrics* duration = Find(rm, "tandry_collection_copy_copy_partition_duration");
  ASSERT_NE(duration, nullptr);
  EXPECT_EQ(duration->unit, "ms");
  ASSERT_EQ(duration->histogram_points.size(), 1u);
  EXPECT_EQ(metricsdk::AsDouble(duration->histogram_points[0].sum), 3000);  // 3 s in ms
  EXPECT_EQ(duration->histogram_points[0].bounds,
            (std::vector<double>{10, 30, 60, 120, 250, 500, 1000, 6000, 10000, 60000, 600000}));
  const metricsdk::Metrics* size = Find(rm, "tandry_collection_copy_partition_size");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->unit, "byte");
  EXPECT_EQ(metricsdk::AsDouble(size->histogram_points[0].sum), 5000);
  EXPECT_EQ(size->histogram_points[0].bounds.size(), 8u);

  // A finish time before the start records 0, not a wrapped difference.
  p->SetFinishedAtTs({99, 0});
  m.RecordPartitionFinished(root.ctx, *p);
  ASSERT_FALSE(reader->Collect(&rm));
  // Looked up again because Collect has refilled rm, which may have moved what the old pointer led
  // to.
  duration = Find(rm, "tandry_collection_copy_copy_partition_duration");
  ASSERT_NE(duration, nullptr);
  // The count rises to two while the sum stays at 3000: the early finish is recorded as 0 and not
  // left out.
  EXPECT_EQ(duration->histogram_points[0].count, 2u);
  EXPECT_EQ(metricsdk::AsDouble(duration->histogram_points[0].sum), 3000);
  reader->Shutdown();
}

}  // namespace copier_metrics_test
}  // namespace tandry::partitions
