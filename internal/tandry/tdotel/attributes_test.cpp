#include "internal/tandry/tdotel/attributes.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdotel/instruments.h"

namespace tandry::tdotel {
namespace attributes_test {

// The attribute sets the process meter's counter of this name recorded, in set order.
std::vector<std::string> RecordedSets(metricsdk::Reader& reader, const std::string& name) {
  metricsdk::ResourceMetrics rm;
  EXPECT_EQ(reader.Collect(&rm), nullptr);
  std::vector<std::string> out;
  for (const auto& scope : rm.scopes) {
    if (scope.scope != kMeterName) continue;
    for (const auto& m : scope.metrics) {
      if (m.name != name) continue;
      for (const auto& p : m.points) {
        out.push_back(p.attributes.ToString() + " " + std::to_string(std::get<int64_t>(p.value)));
      }
    }
  }
  return out;
}

// The process-wide pair is set once per process, so one test walks its whole life.
TEST(GlobalAttributes, PlaceholdersThenTheFirstPairSetForGood) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  metricsdk::Int64Counter events = Int64Counter(shared::logger::Logger(), "tandry_test_events");
  const metricsdk::KeyValue source = metricsdk::String("clientType", "source");

  events.Add(1, WithGlobalAttributes());
  events.Add(2, WithGlobalAttributes({source}));
  SetOTelGlobalAttributes("5f1c2a4e-0c1d-4a5b-9e8f-7a6b5c4d3e2f", "inst-1");
  SetOTelGlobalAttributes("other-session", "other-instance");
  events.Add(3, WithGlobalAttributes({source}));
  events.Add(4, WithGlobalAttributes({}));

  EXPECT_EQ(RecordedSets(*reader, "tandry_test_events"),
            (std::vector<std::string>{
                "clientType=source,tandry.id=UNDEFINED_TANDRY_ID,"
                "tandry.session_uuid=UNDEFINED_SESSION_UUID 2",
                "clientType=source,tandry.id=inst-1,"
                "tandry.session_uuid=5f1c2a4e-0c1d-4a5b-9e8f-7a6b5c4d3e2f 3",
                "tandry.id=UNDEFINED_TANDRY_ID,tandry.session_uuid=UNDEFINED_SESSION_UUID 1",
                "tandry.id=inst-1,tandry.session_uuid=5f1c2a4e-0c1d-4a5b-9e8f-7a6b5c4d3e2f 4",
            }));
  // Exactly three attributes, ordered by key.
  metricsdk::AttributeSet with_side = WithGlobalAttributes({source}).ToSet();
  ASSERT_EQ(with_side.size(), 3u);
  EXPECT_EQ(with_side.attributes()[0].key, "clientType");
  EXPECT_EQ(with_side.attributes()[1].key, "tandry.id");
  EXPECT_EQ(with_side.attributes()[2].key, "tandry.session_uuid");
  // The set itself, not a copy: its address stays the same.
  EXPECT_EQ(&WithGlobalAttributes(), &WithGlobalAttributes());
}

TEST(CreateCollectionAttributes, UUIDTextThenNamespace) {
  auto uuid = quarrogo::uuid::UUID::Parse("0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b");
  ASSERT_TRUE(uuid.has_value());
  std::vector<metricsdk::KeyValue> attrs = CreateCollectionAttributes("db", "c", *uuid);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0],
            metricsdk::String("source.collection.uuid", "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"));
  EXPECT_EQ(attrs[1], metricsdk::String("source.namespace", "db.c"));
  // A collection name with dots keeps them: only the first one separates the database.
  EXPECT_EQ(CreateCollectionAttributes("db", "system.views", *uuid)[1].value.AsString(),
            "db.system.views");
}

}  // namespace attributes_test
}  // namespace tandry::tdotel
