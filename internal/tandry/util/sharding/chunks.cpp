/*
 * Places presplit buckets greedily: the shard with the smallest running sample count takes the
 * next bucket. CreateChunks seeds a min-heap with a zero count for each shard, then for each
 * bucket pops the top entry, adds the bucket's count to it and pushes it back. The heap functions
 * reach the store only through Len, Less, Swap, Push and Pop, so the order among equal counts
 * follows from their exact sequence of swaps.
 */
#include "internal/tandry/util/sharding/chunks.h"

#include <cassert>

#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/builder.h"

namespace tandry::util::sharding {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using bson::D;

bool ChunkPriorityQueue::Less(int i, int j) const {
  assert(i >= 0 && i < Len() && j >= 0 && j < Len());
  return items_[i]->SampleCount < items_[j]->SampleCount;
}

void ChunkPriorityQueue::Swap(int i, int j) { std::swap(items_[i], items_[j]); }

void ChunkPriorityQueue::Push(std::shared_ptr<ShardSampleCount> x) {
  assert(x != nullptr);
  items_.push_back(std::move(x));
}

std::shared_ptr<ShardSampleCount> ChunkPriorityQueue::Pop() {
  assert(!items_.empty());
  std::shared_ptr<ShardSampleCount> last = std::move(items_.back());
  items_.pop_back();
  return last;
}

namespace {

void SiftUp(ChunkPriorityQueue& q, int j) {
  while (j > 0) {
    const int parent = (j - 1) / 2;
    // Less is strict, so a new entry stops below a parent with the same count instead of
    // overtaking it.
    if (!q.Less(j, parent)) break;
    q.Swap(parent, j);
    j = parent;
  }
}

// Sifts element i0 down within the first n elements; whether it moved.
bool SiftDown(ChunkPriorityQueue& q, int i0, int n) {
  int i = i0;
  for (;;) {
    // The children of i sit at 2i+1 and 2i+2. HeapPop passes an n one below Len(), which keeps the
    // entry it has parked at the end out of the comparisons.
    const int left = 2 * i + 1;
    if (left >= n || left < 0) break;
    int child = left;
    if (const int right = left + 1; right < n && q.Less(right, left)) child = right;
    if (!q.Less(child, i)) break;
    q.Swap(i, child);
    i = child;
  }
  return i > i0;
}

// The document under path (one or two keys) of a bucket, or null when missing or not a document.
const D* SubDocument(const D& doc, std::string_view key) {
  for (const bson::E& e : doc) {
    if (e.Key == key) return e.Value.As<D>();
  }
  return nullptr;
}

LabeledError MissingField(std::string_view field) {
  return le::Newf("failed to find the bucket's \"%s\" field", field);
}

D WithEveryValue(const D& doc, const bson::Value& v) {
  D out = doc;
  for (bson::E& e : out) e.Value = v;
  return out;
}

}  // namespace

void HeapInit(ChunkPriorityQueue& q) {
  const int n = q.Len();
  // Starts at the last element that has a child and works back to the root: with 5 elements that
  // is index 1, then 0. A store of zero or one element skips the loop.
  for (int i = n / 2 - 1; i >= 0; --i) SiftDown(q, i, n);
}

void HeapPush(ChunkPriorityQueue& q, std::shared_ptr<ShardSampleCount> x) {
  q.Push(std::move(x));
  SiftUp(q, q.Len() - 1);
}

std::shared_ptr<ShardSampleCount> HeapPop(ChunkPriorityQueue& q) {
  assert(q.Len() > 0);
  const int m = q.Len() - 1;
  q.Swap(0, m);
  SiftDown(q, 0, m);
  return q.Pop();
}

std::pair<std::vector<Chunk>, LabeledError> CreateChunks(std::span<const D> buckets,
                                                         std::span<const std::string> shard_ids) {
  ChunkPriorityQueue queue;
  HeapInit(queue);
  for (const std::string& id : shard_ids) {
    HeapPush(queue, std::make_shared<ShardSampleCount>(ShardSampleCount{id, 0}));
  }
  std::vector<Chunk> chunks;
  // With no shard to place them on there is nothing to presplit.
  if (queue.Len() == 0) return {std::move(chunks), nullptr};
  const size_t n = buckets.size();
  for (size_t i = 0; i < n; ++i) {
    const D& bucket = buckets[i];
    const D* id = SubDocument(bucket, "_id");
    const D* min = id != nullptr ? SubDocument(*id, "min") : nullptr;
    // A bucket without _id is reported as lacking _id.min too. A failure at any bucket returns an
    // empty list, dropping the chunks already built.
    if (min == nullptr) return {{}, MissingField("_id.min")};
    const D* max = SubDocument(*id, "max");
    if (max == nullptr) return {{}, MissingField("_id.max")};
    const int32_t* count = nullptr;
    for (const bson::E& e : bucket) {
      if (e.Key == "count") count = e.Value.As<int32_t>();
    }
    if (count == nullptr) return {{}, MissingField("count")};

    Chunk chunk{*min, *max, ""};
    // Only the values are replaced; the field names of the shard key stay. A single bucket meets
    // both conditions and so covers the whole key range.
    if (i == 0) chunk.Min = WithEveryValue(chunk.Min, bson::Value(bson::MinKey{}));
    if (i == n - 1) chunk.Max = WithEveryValue(chunk.Max, bson::Value(bson::MaxKey{}));
    // The count changes while the entry is out of the heap, so the heap order is not disturbed.
    // With s0 and s1 at 0 and buckets of 30, 10 and 10, the picks are s0, s1, s1.
    std::shared_ptr<ShardSampleCount> least = HeapPop(queue);
    chunk.Shard = least->ShardID;
    least->SampleCount += *count;
    HeapPush(queue, std::move(least));
    chunks.push_back(std::move(chunk));
  }
  return {std::move(chunks), nullptr};
}

std::string ChunksJSON(std::span<const Chunk> chunks) {
  std::string out = "[";
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) out += ",";
    out += D{{"min", chunks[i].Min}, {"max", chunks[i].Max}, {"shard", chunks[i].Shard}}.String();
  }
  return out + "]";
}

}  // namespace tandry::util::sharding
