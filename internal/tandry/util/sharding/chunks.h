// The assignment of presplit buckets to destination shards: each bucket of sampled shard key
// values goes to the shard that has received the fewest sampled documents so far. The shards sit
// in ChunkPriorityQueue, a binary min-heap by sample count run step by step as the heap below
// says (strict comparisons, the right child only when strictly smaller), so that equal counts are
// served in a fixed order that is not the shards' list order: six equal buckets over s0, s1, s2
// go to s0, s2, s1, s2, s1, s0.
//
//   auto [chunks, err] = sharding::CreateChunks(buckets, {"s0", "s1"});
//
// Plain values and functions; a queue belongs to one thread.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarro-driver/bson/document.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::sharding {

using shared::labelederror::LabeledError;

// One shard's share of the sampled documents so far.
struct ShardSampleCount {
  std::string ShardID;
  int32_t SampleCount = 0;
};

// The element store of a binary min-heap of shards: the five operations a heap algorithm runs on.
class ChunkPriorityQueue {
 public:
  int Len() const { return static_cast<int>(items_.size()); }
  // Element i's count is strictly smaller than element j's. REQUIRES: both in range.
  bool Less(int i, int j) const;
  void Swap(int i, int j);
  // Appends x. REQUIRES: x is not null.
  void Push(std::shared_ptr<ShardSampleCount> x);
  // Removes and returns the last element. REQUIRES: Len() > 0.
  std::shared_ptr<ShardSampleCount> Pop();

  // The elements in store order (for tests and log lines).
  const std::vector<std::shared_ptr<ShardSampleCount>>& Items() const { return items_; }

 private:
  std::vector<std::shared_ptr<ShardSampleCount>> items_;
};

// The heap over a queue: Init restores the heap order of the whole store; HeapPush appends and
// sifts up; HeapPop moves the top to the end, sifts down within the rest and removes it.
void HeapInit(ChunkPriorityQueue& q);
void HeapPush(ChunkPriorityQueue& q, std::shared_ptr<ShardSampleCount> x);
// REQUIRES: q.Len() > 0.
std::shared_ptr<ShardSampleCount> HeapPop(ChunkPriorityQueue& q);

// One presplit range and the shard it is placed on.
struct Chunk {
  quarro::bson::D Min;
  quarro::bson::D Max;
  std::string Shard;
};

// The chunks of the buckets ({_id: {min, max}, count}) in bucket order: the first chunk starts at
// MinKey and the last ends at MaxKey in every field. No shards or no buckets give no chunks. A
// bucket with a missing or mistyped field fails with "failed to find the bucket's "<field>"
// field".
[[nodiscard]] std::pair<std::vector<Chunk>, LabeledError> CreateChunks(
    std::span<const quarro::bson::D> buckets, std::span<const std::string> shard_ids);

// The chunks as canonical Extended JSON: [{"min": ..., "max": ..., "shard": ...}, ...].
std::string ChunksJSON(std::span<const Chunk> chunks);

}  // namespace tandry::util::sharding
