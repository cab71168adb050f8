/*
 * Feeds hand-built events to the three description getters and checks the decoded records, their
 * text forms and the wording of errors. Descriptions are written as ordered documents and
 * marshalled to raw bytes, so the getters run their whole path from validation to decoding. Each
 * test pairs descriptions that must decode with ones that must fail.
 */
#include "internal/tandry/eventutil/ddl_op_desc.h"

#include <gtest/gtest.h>

#include <string>

#include "quarro-driver/bson/marshal.h"

namespace tandry::eventutil {
namespace ddl_op_desc_test {

namespace bson = quarro::bson;
using quarrogo::uuid::UUID;

bson::Raw DocOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes));
}

// The getters decode OpDesc alone; the rest of the event matters only where an error quotes it.
cea::types::ParsedEvent EventWith(const std::string& op, const bson::D& desc) {
  cea::types::ParsedEvent ev;
  ev.OpType = op;
  ev.Ns = collmetadata::Namespace{
      .DB = "shop", .Coll = "orders", .SourceUUID = nullptr, .DestinationUUID = nullptr};
  ev.OpDesc = DocOf(desc);
  return ev;
}

// Subtype 4 is the BSON binary subtype for UUIDs.
bson::Binary UUIDBinary(const UUID& u) {
  return bson::Binary{.Subtype = 4, .Data = {u.bytes().begin(), u.bytes().end()}};
}

TEST(DDLOpDesc, Rename) {
  // One non-zero byte sets the target apart from an all-zero UUID, so a DropTarget left zeroed by
  // decoding would fail the comparison.
  UUID::Bytes b{};
  b[0] = 7;
  const UUID target(b);
  // The key other has no field in Rename and must be skipped without an error.
  auto [with, err] =
      GetRenameOpDesc(EventWith("rename", {{"to", bson::D{{"db", "shop"}, {"coll", "archive"}}},
                                           {"dropTarget", UUIDBinary(target)},
                                           {"other", 1}}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(with.To.DB, "shop");
  EXPECT_EQ(with.To.Coll, "archive");
  EXPECT_EQ(with.DropTarget, std::optional<UUID>(target));

  auto [without, err2] =
      GetRenameOpDesc(EventWith("rename", {{"to", bson::D{{"db", "shop"}, {"coll", "b"}}}}));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(without.DropTarget.has_value());

  // Here to is a string where RenameTo needs a document, so the failure comes from decoding and
  // must carry the rename message.
  auto [bad, err3] = GetRenameOpDesc(EventWith("rename", {{"to", "shop.b"}}));
  ASSERT_TRUE(err3);
  EXPECT_TRUE(
      err3.Message().starts_with("failed to unmarshal rename event operation description field: "))
      << err3.Message();
}

TEST(DDLOpDesc, Indexes) {
  // The first index has no expiry; the second gives a 64-bit integer that has to arrive in a
  // double field. The key v has no field and is skipped.
  auto [desc, err] = GetIndexesOpDesc(EventWith(
      "createIndexes",
      {{"indexes", bson::A{bson::D{{"v", 2}, {"key", bson::D{{"a", "hashed"}}}, {"name", "a_h"}},
                           bson::D{{"key", bson::D{{"t", 1}}},
                                   {"name", "t_1"},
                                   {"expireAfterSeconds", int64_t{90}}}}}}));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(desc.Indexes.size(), 2u);
  EXPECT_EQ(desc.Indexes[0].Name, "a_h");
  EXPECT_FALSE(desc.Indexes[0].ExpireAfterSeconds.has_value());
  EXPECT_EQ(desc.Indexes[1].ExpireAfterSeconds, std::optional<double>(90));
  // Covers the text functions in one go: hashed without quotes, <nil> for the unset expiry and 90
  // without a fraction.
  EXPECT_EQ(IndexesText(desc.Indexes),
            "[{Name:a_h Key:[{a hashed}] ExpireAfterSeconds:<nil>} {Name:t_1 Key:[{t 1}] "
            "ExpireAfterSeconds:90}]");

  // The first three descriptions decode and are then turned down by the checks on the list, so
  // their message opens with the event; the last fails in decoding. The empty one is marshalled to
  // a real document, so it does not take the early return for an absent description.
  struct Case {
    const char* name;
    bson::D desc;
    std::string want_start;
  } cases[] = {
      {"no indexes", {}, "index changing event {"},
      {"an empty list", {{"indexes", bson::A{}}}, "index changing event {"},
      {"a nameless index",
       {{"indexes", bson::A{bson::D{{"key", bson::D{{"a", 1}}}}}}},
       "index changing event {"},
      {"indexes of text",
       {{"indexes", "a_1"}},
       "failed to unmarshal index changing event operation description field: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, e] = GetIndexesOpDesc(EventWith("dropIndexes", c.desc));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Message().starts_with(c.want_start)) << e.Message();
  }
  // Both list errors start alike, so the table cannot tell them apart. Their endings can: the one
  // for an empty list names the indexes field and closes with a full stop, the one for a missing
  // name does not.
  auto [d1, e1] = GetIndexesOpDesc(EventWith("dropIndexes", {{"indexes", bson::A{}}}));
  EXPECT_TRUE(e1.Message().ends_with("has empty 'OpDesc.indexes' field.")) << e1.Message();
  auto [d2, e2] = GetIndexesOpDesc(
      EventWith("dropIndexes", {{"indexes", bson::A{bson::D{{"key", bson::D{{"a", 1}}}}}}}));
  EXPECT_TRUE(e2.Message().ends_with("has empty 'OpDesc.indexes.name' field")) << e2.Message();
}

TEST(DDLOpDesc, ShardCollection) {
  // The shard key puts b before a, so the text comparison fails if decoding does not keep the key
  // order.
  auto [desc, err] = GetShardCollectionOpDesc(
      EventWith("shardCollection", {{"shardKey", bson::D{{"b", 1}, {"a", "hashed"}}},
                                    {"unique", false},
                                    {"collation", bson::D{{"locale", "simple"}}},
                                    {"presplitHashedZones", false}}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(DocText(desc.ShardKey), "[{b 1} {a hashed}]");
  EXPECT_FALSE(desc.Unique);
  EXPECT_EQ(DocText(desc.Collation), "[{locale simple}]");

  // Text in place of a boolean must be an error and not be read as true or false.
  auto [bad, err2] = GetShardCollectionOpDesc(EventWith("shardCollection", {{"unique", "yes"}}));
  ASSERT_TRUE(err2);
  EXPECT_TRUE(err2.Message().starts_with(
      "failed to unmarshal shardCollection event operation description field: "))
      << err2.Message();
}

}  // namespace ddl_op_desc_test
}  // namespace tandry::eventutil
