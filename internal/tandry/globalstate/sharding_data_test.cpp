#include "internal/tandry/globalstate/sharding_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"

namespace tandry::globalstate {
namespace sharding_data_test {

// The stored form keeps the shard key's field order (a compound key is not a set) and the
// nested database and collection documents; decoding gives back the same value.
TEST(ShardingData, RoundTripsThroughItsStoredForm) {
  ShardingData data;
  data.ShardingEntries["shop"]["orders"].Key =
      quarro::bson::D{{"zone", int32_t{1}}, {"customer", "hashed"}};
  data.ShardingEntries["shop"]["carts"].Key = quarro::bson::D{{"_id", int32_t{1}}};
  data.ShardingEntries["logs"]["events"].Key = quarro::bson::D{{"ts", int64_t{1}}};
  data.CreateSupportingIndexes = true;

  base::Result<std::vector<uint8_t>> doc = quarro::bson::Marshal(data);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  base::Result<std::string> text = quarro::bson::MarshalExtJSON(data, true, false);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, R"({"shardingEntries":{"logs":{"events":{"key":{"ts":{"$numberLong":"1"}}}},)"
                   R"("shop":{"carts":{"key":{"_id":{"$numberInt":"1"}}},)"
                   R"("orders":{"key":{"zone":{"$numberInt":"1"},"customer":"hashed"}}}},)"
                   R"("ignoreUnusedShardingEntries":false,"createSupportingIndexes":true})");

  ShardingData back;
  ASSERT_FALSE(quarro::bson::Unmarshal(*doc, back));
  EXPECT_EQ(back, data);
}

}  // namespace sharding_data_test
}  // namespace tandry::globalstate
