/*
 * Checks the placement of buckets on shards, the heap underneath it, and the JSON form of the
 * result. Most cases build small buckets over a one-field key, run CreateChunks and compare shard
 * names, bounds or error text. The expected shard sequences pin the order in which equal counts
 * are served, so a heap that is correct but swaps differently would fail here.
 */
#include "internal/tandry/util/sharding/chunks.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/primitive.h"

namespace tandry::util::sharding {
namespace chunks_test {

namespace bson = quarro::bson;
using bson::D;

D Bucket(int32_t lo, int32_t hi, int32_t count) {
  return D{{"_id", D{{"min", D{{"a", lo}}}, {"max", D{{"a", hi}}}}}, {"count", count}};
}

std::vector<std::string> ShardsOf(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.Shard);
  return out;
}

// HeapPop swaps the last entry to the top, so after s0 takes the first bucket the store reads s2,
// s1, s0 and s2 comes second. In the heavy case s0 holds 30 at once, and the other five buckets go
// to s2 and s1 in turn, leaving them at 30 and 20.
TEST(ChunkPriorityQueue, TiesAreServedInHeapOrderNotListOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> shards;
    std::vector<int32_t> counts;
    std::vector<std::string> want;
  } cases[] = {
      {"three shards, six equal buckets",
       {"s0", "s1", "s2"},
       {10, 10, 10, 10, 10, 10},
       {"s0", "s2", "s1", "s2", "s1", "s0"}},
      {"two shards, five equal buckets",
       {"s0", "s1"},
       {10, 10, 10, 10, 10},
       {"s0", "s1", "s0", "s1", "s0"}},
      {"a heavy first bucket",
       {"s0", "s1", "s2"},
       {30, 10, 10, 10, 10, 10},
       {"s0", "s2", "s1", "s2", "s1", "s2"}},
      {"one shard takes everything", {"s0"}, {1, 2, 3}, {"s0", "s0", "s0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<D> buckets;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      // Consecutive buckets share a bound, as in 0 to 1 and 1 to 2. The bounds have no influence
      // on placement; only the counts do.
      buckets.push_back(Bucket(int32_t(i), int32_t(i + 1), c.counts[i]));
    }
    auto [chunks, err] = CreateChunks(buckets, c.shards);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ShardsOf(chunks), c.want);
  }
}

// The smallest count, 1, occurs twice and is pushed second and fourth, so sifting up has to move
// entries past larger parents. Only counts are compared, which leaves the order of b and d open.
TEST(ChunkPriorityQueue, PopTakesTheSmallestAndLessIsStrict) {
  ChunkPriorityQueue q;
  HeapInit(q);
  for (auto [id, n] : {std::pair{"a", 5}, {"b", 1}, {"c", 3}, {"d", 1}}) {
    HeapPush(q, std::make_shared<ShardSampleCount>(ShardSampleCount{id, n}));
  }
  // An element is not smaller than itself; the sift loops rely on this to stop at equal counts.
  EXPECT_FALSE(q.Less(1, 1));
  std::vector<int32_t> popped;
  while (q.Len() > 0) popped.push_back(HeapPop(q)->SampleCount);
  EXPECT_EQ(popped, (std::vector<int32_t>{1, 1, 3, 5}));
}

TEST(CreateChunks, EndsOpenAtMinKeyAndMaxKey) {
  // A compound key shows that both fields are opened, whatever their types: an integer and a
  // string each become MinKey or MaxKey.
  const D single{{"_id", D{{"min", D{{"a", int32_t{3}}, {"b", "x"}}},
                           {"max", D{{"a", int32_t{9}}, {"b", "y"}}}}},
                 {"count", int32_t{4}}};
  auto [one, err] = CreateChunks(std::vector<D>{single}, std::vector<std::string>{"s0", "s1"});
  ASSERT_FALSE(err);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Shard, "s0");
  EXPECT_EQ(one[0].Min, (D{{"a", bson::MinKey{}}, {"b", bson::MinKey{}}}));
  EXPECT_EQ(one[0].Max, (D{{"a", bson::MaxKey{}}, {"b", bson::MaxKey{}}}));

  // With three buckets only the outer bounds are opened. The inner bounds 5 and 7 keep their
  // sampled values, so neighbouring chunks still meet.
  auto [three, err3] =
      CreateChunks(std::vector<D>{Bucket(0, 5, 1), Bucket(5, 7, 1), Bucket(7, 9, 1)},
                   std::vector<std::string>{"s0"});
  ASSERT_FALSE(err3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].Min, (D{{"a", bson::MinKey{}}}));
  EXPECT_EQ(three[0].Max, (D{{"a", int32_t{5}}}));
  EXPECT_EQ(three[1].Min, (D{{"a", int32_t{5}}}));
  EXPECT_EQ(three[1].Max, (D{{"a", int32_t{7}}}));
  EXPECT_EQ(three[2].Max, (D{{"a", bson::MaxKey{}}}));
}

// Either input being empty is a success with an empty list, not an error.
TEST(CreateChunks, NothingToPlaceGivesNoChunks) {
  auto [no_shards, err] = CreateChunks(std::vector<D>{Bucket(0, 1, 1)}, {});
  EXPECT_FALSE(err);
  EXPECT_TRUE(no_shards.empty());
  auto [no_buckets, err2] = CreateChunks({}, std::vector<std::string>{"s0"});
  EXPECT_FALSE(err2);
  EXPECT_TRUE(no_buckets.empty());
}

TEST(CreateChunks, MalformedBucketsAreRefusedByField) {
  const D range{{"a", int32_t{1}}};
  struct Case {
    const char* name;
    D bucket;
    std::string want;
  } cases[] = {
      {"no _id", D{{"count", int32_t{1}}}, "failed to find the bucket's \"_id.min\" field"},
      {"min not a document",
       D{{"_id", D{{"min", int32_t{1}}, {"max", range}}}, {"count", int32_t{1}}},
       "failed to find the bucket's \"_id.min\" field"},
      {"no max", D{{"_id", D{{"min", range}}}, {"count", int32_t{1}}},
       "failed to find the bucket's \"_id.max\" field"},
      {"count missing", D{{"_id", D{{"min", range}, {"max", range}}}},
       "failed to find the bucket's \"count\" field"},
      {"count of another type", D{{"_id", D{{"min", range}, {"max", range}}}, {"count", "7"}},
       "failed to find the bucket's \"count\" field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid bucket goes first, so a chunk has already been built when the bad one is reached;
    // the empty result below shows that it is discarded.
    auto [chunks, err] =
        CreateChunks(std::vector<D>{Bucket(0, 1, 1), c.bucket}, std::vector<std::string>{"s0"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(chunks.empty());
  }
}

TEST(ChunksJSON, ListsMinMaxAndShard) {
  std::vector<Chunk> chunks{{D{{"a", int32_t{1}}}, D{{"a", int32_t{2}}}, "s0"}};
  EXPECT_EQ(ChunksJSON(chunks),
            R"([{"min":{"a":{"$numberInt":"1"}},"max":{"a":{"$numberInt":"2"}},"shard":"s0"}])");
  // An empty span still gives a valid JSON array.
  EXPECT_EQ(ChunksJSON({}), "[]");
}

}  // namespace chunks_test
}  // namespace tandry::util::sharding
