// The storage statistics probe against a three-member replica set of the in-process test cluster:
// the command as sent, the single result, a dropped collection, failures, the sum over shards on
// decoded results, and the legacy index names read through the primary and a secondary.

#include "internal/tandry/util/collstats/collstats.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/collstats/cluster_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"

namespace tandry::util::collstats {
namespace collstats_test {

namespace bson = quarro::bson;
using testing::Json;

// The value a dropped collection must equal. StorageStats compares field by field, so a comparison
// with it also demands that every number is 0.
StorageStats DroppedStats() {
  StorageStats s;
  s.Dropped = true;
  return s;
}

// Encodes a document into the raw form DecodeStatsResult takes. The bytes move into the returned
// Raw, which therefore does not depend on d staying alive.
bson::Raw RawDoc(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*std::move(bytes)));
}

// Every test of this fixture starts from db.c with two documents and the indexes on _id, a and b.
// The expected counts of 2 documents and 3 indexes below come from here, so a change to SetUp
// changes them too.
class CollStats : public testing::ProbeFixture {
 protected:
  void SetUp() override {
    StartCluster();
    // A fatal assertion inside StartCluster leaves only that function, so without this check the
    // inserts would run against a cluster that never started.
    if (HasFatalFailure()) return;
    Insert("db", "c", {bson::D{{"_id", 1}, {"a", 1}}, bson::D{{"_id", 2}, {"a", 2}}});
    // The server adds the _id index by itself, so these two make three in all. Field b is in no
    // document; its index exists only to be counted and named.
    Run("db", bson::D{{"createIndexes", "c"},
                      {"indexes", bson::A{bson::D{{"key", bson::D{{"a", 1}}}, {"name", "a_1"}},
                                          bson::D{{"key", bson::D{{"b", 1}}}, {"name", "b_1"}}}}});
  }
  // Builds the parameters with a fresh handle of db on each call. Without a UUID the command must
  // carry no collectionUUID, which the read concern test checks.
  Params For(std::string coll, std::optional<quarrogo::uuid::UUID> uuid = std::nullopt) {
    return Params{.StartAt = std::nullopt,
                  .DB = src_->UnsafeDatabase("db"),
                  .CollName = std::move(coll),
                  .CollUUID = uuid};
  }
};

// Checks both halves of the probe on one member: the numbers decoded from the reply and the exact
// command that asked for them.
TEST_F(CollStats, OneResultOfAReplicaSetIsReturnedUnchanged) {
  // Replaces three of the numbers member 0 reports. 1000 and 700 differ so that swapped size
  // fields would show, and 12345 differs from the 2 stored documents, so it can only come from the
  // reply. The index fields are not replaced.
  SetReported(
      0, "db.c",
      bson::D{{"size", int64_t{1000}}, {"storageSize", int64_t{700}}, {"count", int64_t{12345}}});
  const quarrogo::uuid::UUID uuid = UUIDOf("db", "c");
  auto [stats, err] = CollectionStorageStats(ctx_, settings_, For("c", uuid));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stats.StorageSizeBytes, 1000);
  EXPECT_EQ(stats.OnDiskSizeBytes, 700);
  EXPECT_EQ(stats.DocumentCount, 12345);
  // Not overridden above, so this is the cluster's own count: _id, a_1 and b_1.
  EXPECT_EQ(stats.IndexCount, 3);
  EXPECT_GT(stats.TotalIndexSizeBytes, 0);
  EXPECT_FALSE(stats.Dropped);

  // On the primary (no read preference), with the UUID.
  std::vector<Json> sent = Sent("aggregate");
  // One command means that a clean first answer is neither retried nor followed by a second query.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["aggregate"], "c");
  EXPECT_EQ(sent[0]["pipeline"], Json::parse(R"([{"$collStats":{"storageStats":{}}}])"));
  EXPECT_EQ(sent[0]["cursor"], Json::object());
  EXPECT_EQ(sent[0]["readConcern"], Json::parse(R"({"level":"majority"})"));
  EXPECT_TRUE(sent[0].contains("collectionUUID"));
  // rfind with position 0 matches at the start only, so this is a prefix test: the connection's
  // name must begin with the address of member 0, whatever follows it.
  EXPECT_EQ(recorder_.Named("aggregate")[0].connection.rfind(cluster_->MemberAddresses()[0], 0),
            0u);
}

// Runs the same probe with three read concern inputs. The level sent is majority in each case;
// StartAt adds afterClusterTime, except on a handle whose own level is linearizable, where it is
// left out.
TEST_F(CollStats, ReadConcernTakesStartAtUnlessTheHandleIsLinearizable) {
  auto linearizable = quarro::options::Database();
  linearizable.SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
      quarro::readconcern::ReadConcern{.Level = "linearizable"}));
  const bson::Timestamp at{1, 1};
  struct Case {
    const char* name;
    std::optional<bson::Timestamp> start_at;
    bool linearizable;
    const char* want;
  };
  const Case cases[] = {
      {"no StartAt", std::nullopt, false, R"({"level":"majority"})"},
      {"StartAt", at, false,
       R"({"level":"majority","afterClusterTime":{"$timestamp":{"t":1,"i":1}}})"},
      {"StartAt on a linearizable handle", at, true, R"({"level":"majority"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the commands of the previous case, otherwise the size check below would see two
    // aggregates in the second round.
    recorder_.Clear();
    Params p = For("c");
    p.StartAt = c.start_at;
    // Replaces the plain handle from For with one that carries the linearizable level as a
    // database option.
    if (c.linearizable) p.DB = src_->UnsafeDatabase("db", {&linearizable});
    auto [stats, err] = CollectionStorageStats(ctx_, settings_, p);
    ASSERT_FALSE(err) << err.Message();
    // Nothing overrides the reported numbers here, so this is the real count of the inserted
    // documents.
    EXPECT_EQ(stats.DocumentCount, 2);
    std::vector<Json> sent = Sent("aggregate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["readConcern"], Json::parse(c.want));
    EXPECT_FALSE(sent[0].contains("collectionUUID"));
  }
}

// Covers both ways of learning that a collection is gone: by name, through the server's error
// code, and by UUID, after a real drop.
TEST_F(CollStats, ADroppedCollectionIsReportedWithoutError) {
  // By name: the server's 26 is read as a drop, with one info line.
  auto [by_name, err] = CollectionStorageStats(ctx_, settings_, For("gone"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(by_name, DroppedStats());
  std::vector<Json> lines = writer_->WithMessage(
      "Interpreting server response. Collection appears to have been dropped.");
  // The drop is logged once, so the probe took it as an answer and did not ask again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["database"], "db");
  EXPECT_EQ(lines[0]["collection"], "gone");
  EXPECT_TRUE(lines[0].contains("handledError"));

  // By UUID: no collection left under it.
  const quarrogo::uuid::UUID uuid = UUIDOf("db", "c");
  Run("db", bson::D{{"drop", "c"}});
  auto [by_uuid, err2] = CollectionStorageStats(ctx_, settings_, For("c", uuid));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(by_uuid.Dropped);
  EXPECT_EQ(by_uuid.DocumentCount, 0);
}

TEST_F(CollStats, TransientFailuresAreRetriedAndOthersWrapped) {
  // The failure is armed for one command only, so the retry engine's second attempt reaches the
  // real collection and reads its 2 documents.
  FailCommand("aggregate", 1, bson::D{{"errorCode", int32_t{11600}}});  // InterruptedAtShutdown
  auto [stats, err] = CollectionStorageStats(ctx_, settings_, For("c"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stats.DocumentCount, 2);

  // Again a single failure. Had the engine retried this code, the second attempt would have
  // succeeded, so the error below also proves that it was not retried.
  FailCommand("aggregate", 1, bson::D{{"errorCode", int32_t{2}}});  // BadValue
  auto [none, err2] = CollectionStorageStats(ctx_, settings_, For("c"));
  ASSERT_TRUE(err2);
  // Only the beginning is compared, which shows the order of wrapping: the outer message of the
  // probe, then the inner one of the fetch. The server's own text after it is left open.
  EXPECT_EQ(err2.Message().rfind(
                "Failed to fetch size & count for collection db.c: failed to fetch $collStats "
                "for db.c: ",
                0),
            0u)
      << err2.Message();
  // A failed probe must not look like a dropped collection to a caller that reads Dropped.
  EXPECT_FALSE(none.Dropped);
}

// Three shards are decoded and then summed: sizes 1 + 2 + 3 = 6 MiB, on disk 3 x 100 = 300, index
// bytes 1.0 + 2.0 + 3.0 = 6, documents 10 + 20 + 30 = 60. The index counts are 2, 3 and 4, and the
// last one, 4, is kept.
TEST(SumStorageStats, ShardsAreSummedAndTheIndexCountIsTheLastShards) {
  constexpr int64_t kMiB = 1 << 20;
  std::vector<StorageStats> shards;
  const int64_t counts[] = {10, 20, 30};
  for (int i = 0; i < 3; ++i) {
    auto one = DecodeStatsResult(RawDoc(
        bson::D{{"storageStats", bson::D{{"size", (i + 1) * kMiB},
                                         {"storageSize", int32_t{100}},
                                         {"totalIndexSize", 1.0 * (i + 1)},  // doubles are read too
                                         {"count", counts[i]},
                                         {"nindexes", int32_t{2 + i}}}}}));
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    shards.push_back(*one);
  }
  EXPECT_EQ(SumStorageStats(shards), (StorageStats{.StorageSizeBytes = 6 * kMiB,
                                                   .OnDiskSizeBytes = 300,
                                                   .TotalIndexSizeBytes = 6,
                                                   .DocumentCount = 60,
                                                   .IndexCount = 4,
                                                   .Dropped = false}));
  // No results at all means dropped, not an existing collection with zero sizes.
  EXPECT_EQ(SumStorageStats({}), DroppedStats());
}

// A wrong type is an error that names the field and the type found, while a missing field is not
// an error.
TEST(DecodeStatsResult, ANumberOfAnotherTypeFails) {
  auto bad = DecodeStatsResult(RawDoc(bson::D{{"storageStats", bson::D{{"count", "many"}}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "storageStats.count is a string, not a number");
  // Here storageStats itself is a number, so there is no object to read the fields from.
  auto not_doc = DecodeStatsResult(RawDoc(bson::D{{"storageStats", int32_t{1}}}));
  EXPECT_FALSE(not_doc.has_value());
  // Absent keys stay 0.
  auto empty = DecodeStatsResult(RawDoc(bson::D{{"storageStats", bson::D{}}}));
  ASSERT_TRUE(empty.has_value());
  // StorageStats{} has Dropped false: an empty result still belongs to an existing collection.
  EXPECT_EQ(*empty, StorageStats{});
}

// The members report different indexes so that the merge shows. The primary knows only b_1, the
// others a_1 and b_1; a_1 can thus come only from a secondary, and b_1, seen twice, must be listed
// once.
TEST_F(CollStats, LegacyIndexNamesFromThePrimaryAndASecondary) {
  SetReported(cluster_->member_port(0), "db.c",
              bson::D{{"formatVersion", bson::D{{"b_1", int32_t{12}}}}});
  // All secondaries get the same answer, because the driver may pick any of them.
  for (size_t i = 1; i < members(); ++i) {
    SetReported(cluster_->member_port(i), "db.c",
                bson::D{{"formatVersion", bson::D{{"a_1", int32_t{11}}, {"b_1", int32_t{12}}}}});
  }
  // Until the client's monitors have found a secondary, secondaryPreferred reads the primary.
  auto secondary = quarro::readpref::New(quarro::readpref::SecondaryMode);
  ASSERT_TRUE(secondary.has_value());
  // An empty error converts to false, so this asserts that the ping succeeded and hence that a
  // secondary could be selected.
  ASSERT_FALSE(src_->Ping(ctx_, *secondary));
  recorder_.Clear();
  auto [names, err] = LegacyIndexNames(ctx_, settings_, For("c", UUIDOf("db", "c")));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(names, (std::vector<std::string>{"a_1", "b_1"}));

  std::vector<quarro::testing::Sent> sent = recorder_.Named("aggregate");
  ASSERT_EQ(sent.size(), 2u);
  // The order is fixed: the first query goes to member 0, the second to some other member.
  EXPECT_EQ(sent[0].connection.rfind(cluster_->MemberAddresses()[0], 0), 0u);
  EXPECT_NE(sent[1].connection.rfind(cluster_->MemberAddresses()[0], 0), 0u);
  std::vector<Json> cmds = Sent("aggregate");
  EXPECT_EQ(cmds[0]["pipeline"].size(), 7u);
  // Index 4 is the fifth of the seven stages. The versions are compared as 32-bit integers.
  EXPECT_EQ(cmds[0]["pipeline"][4],
            Json::parse(R"({"$match":{"indexDetailsArray.v.metadata.formatVersion":)"
                        R"({"$in":[{"$numberInt":"11"},{"$numberInt":"12"}]}}})"));
  EXPECT_EQ(cmds[1]["$readPreference"], Json());  // stripped by Sent; the mode is checked above
}

// A dropped collection gives an empty list and success, whether it is addressed by name or by a
// UUID that no longer has a collection.
TEST_F(CollStats, LegacyIndexNamesOfADroppedCollectionAreNone) {
  auto [by_name, err] = LegacyIndexNames(ctx_, settings_, For("gone"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(by_name.empty());
  // Each read preference found the collection gone, with one line each.
  EXPECT_EQ(recorder_.Named("aggregate").size(), 2u);
  EXPECT_EQ(
      writer_->WithMessage("Interpreting server response. Collection appears to have been dropped.")
          .size(),
      2u);

  const quarrogo::uuid::UUID uuid = UUIDOf("db", "c");
  Run("db", bson::D{{"drop", "c"}});
  auto [by_uuid, err2] = LegacyIndexNames(ctx_, settings_, For("c", uuid));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(by_uuid.empty());
}

}  // namespace collstats_test
}  // namespace tandry::util::collstats
