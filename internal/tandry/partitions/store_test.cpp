// The partition store against a three-member replica set of the in-process test cluster: writes
// and reads back, the newly-assigned query on both sides of its size limit and after a 10334
// reply, the natural-order lookup, decoding failures and the collection's creation. Retry waits
// are the 5 ms test waits; failures come from failCommand.

#include "internal/tandry/partitions/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/partitions/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::partitions {
namespace store_test {

using quarro::bson::RawValue;
using testing::Bytes;
using testing::HandDoc;
using testing::Json;
using testing::Quick;
using testing::RawOf;
using testing::Root;
namespace bson = quarro::bson;
namespace tc = testcluster;

// Two source collections, so that tests can tell keys apart by srcUUID as well as by instance and
// lower bound.
const quarrogo::uuid::UUID kColl1 =
    *quarrogo::uuid::UUID::Parse("11111111-1111-4111-8111-111111111111");
const quarrogo::uuid::UUID kColl2 =
    *quarrogo::uuid::UUID::Parse("22222222-2222-4222-8222-222222222222");

// Gives each test a fresh cluster and the helpers that store partitions through the code under
// test. Tests that count commands clear the recorder first or count a command that the setup does
// not send.
class PartitionStore : public testing::ClusterFixture {
 protected:
  void SetUp() override { StartCluster(); }

  // Stores a not-started partition and returns the object it was written from, so a test can
  // compare its key with what is read back or change it and persist it again.
  std::shared_ptr<Partition> Persisted(const std::string& id, const quarrogo::uuid::UUID& uuid,
                                       const RawValue& lower, const RawValue& upper,
                                       bool capped = false, bool natural = false) {
    auto p = NewPartition(root_.ctx, {.SourceUUID = uuid,
                                      .TandryID = id,
                                      .Lower = &lower,
                                      .NS = {"db", "c"},
                                      .Phase = std::string(PartitionPhaseNotStarted),
                                      .Upper = &upper,
                                      .IsCapped = capped,
                                      .CopyInNaturalOrder = natural,
                                      .ChangeStreamStartAtTs = {10, 1},
                                      .PartitionSizeInBytes = 1000});
    LabeledError err = p->Persist(root_.ctx, retry::New(Quick()), *dst_);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  static std::vector<std::string> Lowers(const PartitionList& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p->Key.Lower.String());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<PartitionKey> Keys(const std::vector<std::shared_ptr<Partition>>& ps) {
    std::vector<PartitionKey> out;
    for (const auto& p : ps) out.push_back(p->Key);
    return out;
  }

  Root root_;
};

// Four writes must leave three documents: the second write of a1 has the same key and replaces the
// first, which leaves two partitions for "a" and one for "b".
TEST_F(PartitionStore, PersistReplacesTheWholeDocumentAndReadsBack) {
  auto a1 = Persisted("a", kColl1, RawOf(bson::MinKey{}), RawOf(int32_t{100}));
  Persisted("a", kColl1, RawOf(int32_t{100}), RawOf(bson::MaxKey{}));
  Persisted("b", kColl1, RawOf(int32_t{100}), RawOf(bson::MaxKey{}));

  a1->SetPhase(PartitionPhaseInProgress);
  a1->SetStartedAtTs({20, 2});
  // The partition was created with a size of 1000 bytes, so 2000 copied bytes exceed it; the total
  // read back below is then expected to be 2000 as well.
  a1->UpdatePartitionStats(2000, 3);
  ASSERT_FALSE(a1->Persist(root_.ctx, retry::New(Quick()), *dst_));

  auto [mine, err] = GetAssignedPartitions(root_.ctx, Quick(), *dst_, "a");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(mine.size(), 2u);  // replaced in place, and b's partition is not a's
  for (const auto& p : mine) {
    // The list comes in no fixed order, so a1 is found by its key and the other partition is
    // skipped.
    if (!p->Key.Equal(a1->Key)) continue;
    EXPECT_EQ(p->GetPhase(), "in progress");
    EXPECT_EQ(p->GetStartedAtTs(), (bson::Timestamp{20, 2}));
    EXPECT_EQ(p->GetCopiedByteCount(), 2000);
    EXPECT_EQ(p->GetTotalByteCount(), 2000);
    EXPECT_EQ(p->GetCopiedDocCount(), 3);
    EXPECT_EQ(p->Upper.String(), R"({"$numberInt":"100"})");
  }
  // Reads are linearizable on the primary and unsorted.
  Json sent = testing::ToJson(recorder_.Named("find").back().command);
  EXPECT_EQ(sent["readConcern"], Json({{"level", "linearizable"}}));
  EXPECT_FALSE(sent.contains("sort"));
}

TEST_F(PartitionStore, AnUnencodableBoundIsNeverWritten) {
  // A BSON string starts with its length as a little-endian int32, here 255, but no bytes follow
  // it, so the value cannot be encoded as a valid element.
  const RawValue broken(bson::Type(0x02), bson::SharedBytes(Bytes{0xFF, 0, 0, 0}));
  const RawValue one = RawOf(int32_t{1});
  auto p = NewPartition(root_.ctx,
                        {.SourceUUID = kColl1, .TandryID = "a", .Lower = &broken, .Upper = &one});
  LabeledError err = p->persist(root_.ctx, *dst_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to marshal partition: ", 0), 0u) << err.Message();
  // No update was recorded, which shows that the failure came before anything reached the server.
  EXPECT_TRUE(recorder_.Named("update").empty());
}

TEST_F(PartitionStore, NewlyAssignedPartitionsLeaveOutTheSeenOnes) {
  // ps[1] shares its source collection with ps[0] and differs in the lower bound, so a comparison
  // by collection alone would wrongly drop it once ps[0] is seen.
  std::vector<std::shared_ptr<Partition>> ps = {
      Persisted("a", kColl1, RawOf(bson::MinKey{}), RawOf(std::string("k"))),
      Persisted("a", kColl1, RawOf(std::string("k")), RawOf(bson::MaxKey{})),
      Persisted("a", kColl2, RawOf(bson::MinKey{}), RawOf(bson::MaxKey{})),
  };
  // Belongs to another instance: the unfiltered count below must be 3, not 4.
  Persisted("b", kColl2, RawOf(int32_t{5}), RawOf(bson::MaxKey{}));

  auto [all, err] = GetNewlyAssignedPartitions(root_.ctx, Quick(), *dst_, "a", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(LastFindFilter(), Json::parse(R"({"$and":[{"_id.id":"a"},{}]})"));

  // The seen keys as read back from the store, so they carry the stored bytes.
  auto [fresh, err2] =
      GetNewlyAssignedPartitions(root_.ctx, Quick(), *dst_, "a", Keys({ps[0], ps[2]}));
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0]->Key.Equal(ps[1]->Key));
  EXPECT_TRUE(LastFindFilter()["$and"][1]["_id"].contains("$nin"));
}

// Seen keys whose filter marshals to exactly `bytes` bytes: one real key and one padded with a
// long lower bound.
std::vector<PartitionKey> SeenOfSize(const PartitionKey& real, size_t bytes) {
  // The second key is measured with an empty lower bound first. A BSON string has a fixed-size
  // length prefix, so each padding character then adds exactly one byte, and bytes - base
  // characters reach the target. The target must not be below base, or the unsigned subtraction
  // wraps around.
  std::vector<PartitionKey> seen = {real, {kColl2, "a", RawOf(std::string())}};
  auto size = [&] { return bson::Marshal(NewlyAssignedFilter("a", seen))->size(); };
  const size_t base = size();
  // The size lambda holds seen by reference, so the check after this line measures the padded key.
  seen[1].Lower = RawOf(std::string(bytes - base, 'p'));
  EXPECT_EQ(size(), bytes);
  return seen;
}

// Both sides of the limit must give the same partition, so the form of the recorded filter is what
// shows which way was taken: 14,999,999 bytes go out under $and, 15,000,000 lead to the plain
// filter on _id.id.
TEST_F(PartitionStore, FiltersAtTheLimitAreFilteredInMemory) {
  auto first = Persisted("a", kColl1, RawOf(bson::MinKey{}), RawOf(int32_t{0}));
  auto second = Persisted("a", kColl1, RawOf(int32_t{0}), RawOf(bson::MaxKey{}));

  struct Case {
    size_t bytes;
    bool sent_to_server;
  };
  for (const Case& c :
       {Case{kMaxNewlyAssignedFilterBytes - 1, true}, Case{kMaxNewlyAssignedFilterBytes, false}}) {
    SCOPED_TRACE(c.bytes);
    // Drops the commands of the setup and of the previous case, so that the count below covers
    // this call alone.
    recorder_.Clear();
    auto [fresh, err] =
        GetNewlyAssignedPartitions(root_.ctx, Quick(), *dst_, "a", SeenOfSize(first->Key, c.bytes));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(fresh[0]->Key.Equal(second->Key));
    // A single find also shows that, at the limit, the large filter is not tried before the read
    // in memory.
    ASSERT_EQ(recorder_.Named("find").size(), 1u);
    if (c.sent_to_server) {
      EXPECT_TRUE(LastFindFilter().contains("$and"));
    } else {
      EXPECT_EQ(LastFindFilter(), Json({{"_id.id", "a"}}));
    }
  }
}

// The filter here is tiny, so the size check lets it through and only the server's reply can cause
// the fallback.
TEST_F(PartitionStore, ATooLargeReplyFallsBackToMemory) {
  auto first = Persisted("a", kColl1, RawOf(bson::MinKey{}), RawOf(int32_t{0}));
  auto second = Persisted("a", kColl1, RawOf(int32_t{0}), RawOf(bson::MaxKey{}));
  recorder_.Clear();
  // The fail point covers one run: the first find gets 10334 and the second, sent by the fallback,
  // is answered normally. That makes the two finds counted below.
  FailCommand("find", 1, tc::D({{"errorCode", tc::I(10334)}}));
  auto [fresh, err] = GetNewlyAssignedPartitions(root_.ctx, Quick(), *dst_, "a", {first->Key});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0]->Key.Equal(second->Key));
  ASSERT_EQ(recorder_.Named("find").size(), 2u);
  EXPECT_EQ(LastFindFilter(), Json({{"_id.id", "a"}}));

  // Any other non-transient reply is the caller's error.
  FailCommand("find", 1, tc::D({{"errorCode", tc::I(2)}}));
  auto [none, failed] = GetNewlyAssignedPartitions(root_.ctx, Quick(), *dst_, "a", {first->Key});
  ASSERT_TRUE(failed);
  // rfind with position 0 matches only at the start, so this also checks that the error passes
  // through without a further prefix.
  EXPECT_EQ(failed.Message().rfind("failed to get assigned partitions from the destination: ", 0),
            0u)
      << failed.Message();
}

// The first collection has only plain range partitions; the second has one capped partition of "a"
// and one natural-order partition of "b", so the lookup must go by source collection and not by
// instance.
TEST_F(PartitionStore, NaturalScanOrCappedPartition) {
  Persisted("a", kColl1, RawOf(bson::MinKey{}), RawOf(int32_t{0}));
  Persisted("a", kColl1, RawOf(int32_t{0}), RawOf(bson::MaxKey{}));
  Persisted("a", kColl2, RawOf(bson::MinKey{}), RawOf(int32_t{0}), true);
  Persisted("b", kColl2, RawOf(int32_t{0}), RawOf(bson::MaxKey{}), false, true);

  auto [range_only, err] = GetNaturalScanOrCappedPartition(root_.ctx, Quick(), *dst_, kColl1);
  ASSERT_FALSE(err) << err.Message();
  // Finding nothing is an empty option with a null error.
  EXPECT_TRUE(range_only.IsNone());

  auto [one, err2] = GetNaturalScanOrCappedPartition(root_.ctx, Quick(), *dst_, kColl2);
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_TRUE(one.IsSome());
  // Both partitions of the second collection match and no sort is sent, so only the collection is
  // checked, not which of the two came back.
  EXPECT_EQ(one.MustGet()->Key.SourceUUID, kColl2);
  Json sent = testing::ToJson(recorder_.Named("find").back().command);
  // Canonical Extended JSON writes a 64-bit integer as $numberLong with a string, so this pins the
  // type of the limit as well as its value.
  EXPECT_EQ(sent["limit"], Json({{"$numberLong", "1"}})) << sent.dump();
}

TEST_F(PartitionStore, ABrokenStoredDocumentFailsTheReadAtOnce) {
  // A readable partition of the same instance stands beside the broken one, so the error shows
  // that one bad document fails the whole read.
  Persisted("a", kColl1, RawOf(bson::MinKey{}), RawOf(bson::MaxKey{}));
  // A document whose srcUUID is a binary of subtype 3.
  const Bytes uuid(kColl2.bytes().begin(), kColl2.bytes().end());
  // Built by hand so that the document does not depend on the partition encoder. Its _id.id is
  // "a", which makes the filter for that instance select it.
  const Bytes doc =
      HandDoc()
          .Doc("_id", HandDoc().Bin("srcUUID", uuid, 3).Str("id", "a").I32("lowerBound", 1).Build())
          .Doc("namespace", HandDoc().Str("db", "d").Str("coll", "c").Build())
          .Str("partitionPhase", "done")
          .I32("upperBound", 2)
          .Build();
  // Inserted as raw bytes through the library client, bypassing Persist.
  auto inserted = client_->Database(std::string(constants::kMetadataDBName))
                      .Collection(std::string(kPartitionsCollName))
                      .InsertOne(base::Context(),
                                 base::reflect::Value::OfConst(bson::Raw(bson::SharedBytes(doc))));
  ASSERT_FALSE(inserted.err) << inserted.err.Message();
  recorder_.Clear();

  auto [list, err] = GetAssignedPartitions(root_.ctx, Quick(), *dst_, "a");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to get assigned partitions from the destination: "),
            std::string::npos);
  EXPECT_NE(err.Message().find("failed to decode partition: "), std::string::npos) << err.Message();
  // One find means that the decoding failure was not taken for a transient error and retried.
  EXPECT_EQ(recorder_.Named("find").size(), 1u);
}

// Two failures with code 26 and then a success make three create commands.
TEST_F(PartitionStore, CreatePartitionCollRetriesNamespaceNotFound) {
  FailCommand("create", 2, tc::D({{"errorCode", tc::I(26)}}));
  LabeledError err = CreatePartitionColl(root_.ctx, retry::New(Quick()), *dst_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(recorder_.Named("create").size(), 3u);

  // An existing collection is an error the caller recognises by its code.
  LabeledError again = CreatePartitionColl(root_.ctx, retry::New(Quick()), *dst_);
  // The fail point is used up by now, so this error is the server's own answer to creating the
  // collection twice; its code must still be found beneath the added message.
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message().rfind("failed to create partitions collection: ", 0), 0u)
      << again.Message();
  EXPECT_TRUE(quarrogo::quarroext::ErrorHasAnyCode(again, {quarrogo::quarroext::NamespaceExists}));
}

}  // namespace store_test
}  // namespace tandry::partitions
