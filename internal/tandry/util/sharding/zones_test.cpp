/*
 * Drives the zone commands against a test router and checks the results in the returned bindings,
 * in the config documents and in the commands sent. The tests follow a zone's life: it comes into
 * being when a shard is added, takes ranges, gives them up and disappears with its last shard.
 */
#include "internal/tandry/util/sharding/zones.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "internal/tandry/util/sharding/test_support_for_test.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::util::sharding {
namespace zones_test {

using testing::Json;
using testing::ShardingFixture;
namespace bson = quarro::bson;
using bson::D;

class Zones : public ShardingFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartCluster("8.0.0", /*router=*/true));
    AddShards({"s1"});
  }
  // Binds the range from {a: lo} to {a: hi} and hands the error back, so a test can expect either
  // outcome.
  LabeledError Bind(const std::string& ns, const std::string& zone, int32_t lo, int32_t hi) {
    return UpdateZoneKeyRange(ctx_, *dst_->UnsafeDatabase("admin"), settings_, ns, zone,
                              D{{"a", lo}}, D{{"a", hi}});
  }
};

TEST_F(Zones, BindFindAndClearAZonesRanges) {
  // The zone has to hold a shard before a range can be bound to it; without this step the binds
  // below fail as in AnUnknownZoneFailsWith177.
  ASSERT_FALSE(
      AddShardToZone(ctx_, "s1", ZoneName("s1"), *dst_->UnsafeDatabase("admin"), Retryer()));
  ASSERT_FALSE(Bind("db.a", ZoneName("s1"), 0, 10));
  ASSERT_FALSE(Bind("db.b", ZoneName("s1"), 0, 5));
  EXPECT_EQ(Sent("updateZoneKeyRange")[0]["zone"], "tandry-internal--s1");

  auto [found, err] = FindRangeZoneAssociations(ctx_, *dst_, settings_, ZoneName("s1"));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Namespace, "db.a");
  EXPECT_EQ(found[0].Max, (D{{"a", int32_t{10}}}));
  EXPECT_EQ(found[1].String(), "{db.b [{a 0}] [{a 5}]}");

  ASSERT_FALSE(DeleteExistingTandryRangeZoneAssociations(ctx_, *dst_, settings_, ZoneName("s1")));
  // Releasing a range removes its document from config.tags; it does not stay there with a null
  // zone.
  EXPECT_TRUE(Docs("config", "tags").empty());
  EXPECT_TRUE(Sent("updateZoneKeyRange").back()["zone"].is_null());
}

TEST_F(Zones, AnUnknownZoneFailsWith177) {
  // SetUp lists the shard s1 but never adds it to the zone, so no zone has this name yet.
  LabeledError err = Bind("db.a", ZoneName("s1"), 0, 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      quarrogo::quarroext::ErrorHasAnyCode(err.ToError(), {quarrogo::quarroext::ZoneNotFound}));
}

TEST_F(Zones, RemovingAShardFromItsZone) {
  ASSERT_FALSE(
      AddShardToZone(ctx_, "s1", ZoneName("s1"), *dst_->UnsafeDatabase("admin"), Retryer()));
  ASSERT_FALSE(RemoveShardFromZone(ctx_, "s1", ZoneName("s1"), *dst_, Retryer()));
  // The shard keeps its entry in config.shards and loses only the tag.
  EXPECT_TRUE(Docs("config", "shards", D{{"_id", "s1"}})[0]["tags"].empty());
  EXPECT_TRUE(Bind("db.a", ZoneName("s1"), 0, 1)) << "the zone is gone";

  // A shard the router does not list, to get a server error that shows the added prefix.
  LabeledError err = RemoveShardFromZone(ctx_, "nope", ZoneName("nope"), *dst_, Retryer());
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Message().starts_with("failed to remove shard nope from zone tandry-internal--nope.: "))
      << err.Message();
}

}  // namespace zones_test
}  // namespace tandry::util::sharding
