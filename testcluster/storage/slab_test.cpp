// The store's memory for large inserts: documents that view one shared slab, the collection
// giving its documents copies of their own once it keeps less than half of a slab, the pool of
// reused blocks, the flat _id table (its removal must keep every other _id reachable), the
// record runs and the change history's ring.

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "testcluster/core/buffer_pool.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/storage/store.h"

namespace testcluster {
namespace slab_test {

int recycled = 0;
void CountRecycled(ByteBlock) { ++recycled; }

// n documents {_id: i, pad: "..."} laid out one after the other in one slab.
struct Batch {
  std::shared_ptr<DocumentSlab> slab;
  std::vector<std::span<const uint8_t>> docs;
};
Batch MakeBatch(int n) {
  std::vector<uint8_t> all;
  std::vector<size_t> sizes;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> d = EncodeDocument(D({{"_id", I(i)}, {"pad", S(std::string(100, 'p'))}}));
    all.insert(all.end(), d.begin(), d.end());
    sizes.push_back(d.size());
  }
  ByteBlock block;
  block.data.reset(new uint8_t[all.size()]);
  block.capacity = all.size();
  std::memcpy(block.data.get(), all.data(), all.size());
  Batch b;
  b.slab =
      std::make_shared<DocumentSlab>(std::move(block), all.size(), sizes.size(), &CountRecycled);
  size_t at = 0;
  for (size_t s : sizes) {
    b.docs.emplace_back(b.slab->bytes().data() + at, s);
    at += s;
  }
  return b;
}

TEST(DocumentSlabTest, CollectionCopiesOutOnceItKeepsLessThanHalf) {
  recycled = 0;
  Collection c("db", "c", Document(), std::string(16, 'u'));
  std::weak_ptr<DocumentSlab> weak;
  {
    Batch b = MakeBatch(10);
    weak = b.slab;
    for (size_t i = 0; i < b.docs.size(); ++i) {
      ASSERT_FALSE(c.Insert(DocumentSlab::View(b.slab, i, b.docs[i])));
    }
    c.CheckSlab(b.slab.get());  // the whole batch is kept: the slab stays
  }
  std::vector<int64_t> ids = c.RecordIds();
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(c.GetStored(ids[9])->slab(), weak.lock().get());
  std::vector<uint8_t> last(c.GetStored(ids[9])->bytes().begin(),
                            c.GetStored(ids[9])->bytes().end());
  for (int i = 0; i < 5; ++i) c.Remove(ids[i]);  // half remain: still viewed
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(recycled, 0);
  c.Remove(ids[5]);  // fewer than half: the rest get copies, the slab goes
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(recycled, 1);
  for (size_t i = 6; i < ids.size(); ++i) {
    DocPtr d = c.GetStored(ids[i]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->slab(), nullptr);
    EXPECT_EQ(c.FindById(I(static_cast<int32_t>(i))), ids[i]) << "the _id index follows the copy";
  }
  EXPECT_EQ(std::vector<uint8_t>(c.GetStored(ids[9])->bytes().begin(),
                                 c.GetStored(ids[9])->bytes().end()),
            last);
  EXPECT_EQ(c.GetStored(ids[9])->tree().Get("_id")->num, 9);
}

TEST(DocumentSlabTest, BatchWithFailedInsertsDoesNotPinTheSlab) {
  recycled = 0;
  Collection c("db", "c", Document(), std::string(16, 'u'));
  for (int i = 1; i < 10; ++i) ASSERT_FALSE(c.Insert(D({{"_id", I(i)}})));
  Batch b = MakeBatch(10);  // _id 0 is new, 1..9 are duplicates
  for (size_t i = 0; i < b.docs.size(); ++i) {
    base::Error err = c.Insert(DocumentSlab::View(b.slab, i, b.docs[i]));
    EXPECT_EQ(err == nullptr, i == 0);
  }
  c.CheckSlab(b.slab.get());
  EXPECT_EQ(c.GetStored(*c.FindById(I(0)))->slab(), nullptr);
  b = Batch{};
  EXPECT_EQ(recycled, 1) << "only the failed documents' views were left";
}

TEST(BufferPoolTest, ReusesKeptBlocksOfAFittingSize) {
  BufferPool pool;
  ByteBlock big = pool.Get(BufferPool::kMinBlock * 2);
  const uint8_t* at = big.data.get();
  pool.Put(std::move(big));
  EXPECT_EQ(pool.held(), BufferPool::kMinBlock * 2);
  EXPECT_NE(pool.Get(BufferPool::kMinBlock * 5).data.get(), at) << "too small: a new block";
  EXPECT_NE(pool.Get(BufferPool::kMinBlock / 2).data.get(), at) << "small requests are not pooled";
  ByteBlock again = pool.Get(BufferPool::kMinBlock * 2 - 10);
  EXPECT_EQ(again.data.get(), at);
  EXPECT_EQ(pool.held(), 0u);
  ByteBlock small = pool.Get(16);
  pool.Put(std::move(small));
  EXPECT_EQ(pool.held(), 0u) << "small blocks are freed";
}

// The old versions of documents that view slabs, kept by the history for their replacements and
// removals, hold bytes of their own: the history counts an image viewing a slab as the whole
// slab, so with bounds of a slab and a half, changes over two slabs' documents would otherwise
// trim each other away and leave a snapshot of a moment ago too old.
TEST(DocumentSlabTest, HistoryOfChangesOverLoadedSlabsKeepsItsChanges) {
  Store store;
  base::MutexLock lock(store.mu);
  base::Result<Collection*> made = store.GetOrCreate("db", "c");
  ASSERT_TRUE(made);
  Collection& c = **made;
  Batch a = MakeBatch(1000);
  Batch b = MakeBatch(2000);
  for (size_t i = 0; i < a.docs.size(); ++i) {
    ASSERT_FALSE(c.Insert(DocumentSlab::View(a.slab, i, a.docs[i])));
  }
  for (size_t i = 1000; i < b.docs.size(); ++i) {  // _ids 1000..1999 of the second slab
    ASSERT_FALSE(c.Insert(DocumentSlab::View(b.slab, i, b.docs[i])));
  }
  store.changes().Stamp(Value::Timestamp(10, 1));
  HistoryBounds bounds;
  bounds.max_bytes = a.slab->footprint() * 3 / 2;
  store.changes().SetBounds(bounds);

  for (uint32_t t = 0; t < 20; ++t) {
    int id = t % 2 == 0 ? static_cast<int>(t) : 1000 + static_cast<int>(t);  // slab a, slab b
    std::optional<int64_t> rid = c.FindById(I(id));
    ASSERT_TRUE(rid);
    if (t % 4 == 3) {
      c.Remove(*rid);
    } else {
      ASSERT_FALSE(c.Replace(*rid, D({{"_id", I(id)}, {"t", I(static_cast<int32_t>(t))}}), true));
    }
    store.changes().Stamp(Value::Timestamp(11 + t, 1));
  }
  EXPECT_LE(TsBits(store.changes().OldestTime()), TsBits(Value::Timestamp(11, 1)));
  // A snapshot from before the changes reads every old version, byte for byte.
  Store snapshot;
  AssumePrivate(snapshot);
  ASSERT_FALSE(store.CopyAt(Value::Timestamp(10, 1), "db", "c", snapshot));
  Collection* old = snapshot.GetCollection("db", "c");
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(old->size(), 2000u);
  for (int id : {0, 2, 1001, 1003, 1019}) {
    std::optional<int64_t> rid = old->FindById(I(id));
    ASSERT_TRUE(rid) << id;
    std::span<const uint8_t> got = old->GetStored(*rid)->bytes();
    std::span<const uint8_t> want =
        id < 1000 ? a.docs[static_cast<size_t>(id)] : b.docs[static_cast<size_t>(id)];
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << id;
  }
}

TEST(IdTableTest, AgreesWithAnOrderedMapOverAddsAndRemovals) {
  IdTable t;
  std::map<int, int64_t> want;
  std::map<int, DocPtr> docs;  // the documents the entries name must stay alive
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    int k = static_cast<int>(rng() % 400);
    // One _id in three spellings: the table compares as the server does.
    Value id = step % 3 == 0   ? I(k)
               : step % 3 == 1 ? Value::Int64(k)
                               : Value::Double(static_cast<double>(k));
    switch (rng() % 3) {
      case 0: {
        DocPtr d = StoredDocument::FromTree(D({{"_id", id}}));
        bool added = t.Add(id, step + 1, d.get());
        ASSERT_EQ(added, !want.contains(k)) << step;
        if (added) {
          want[k] = step + 1;
          docs[k] = d;
        }
        break;
      }
      case 1:
        t.Remove(id);
        want.erase(k);
        break;
      default: {
        std::optional<int64_t> got = t.Find(id);
        auto it = want.find(k);
        ASSERT_EQ(got.has_value(), it != want.end()) << step;
        if (got) {
          ASSERT_EQ(*got, it->second) << step;
        }
      }
    }
    ASSERT_EQ(t.size(), want.size());
  }
  for (const auto& [k, rid] : want) EXPECT_EQ(t.Find(I(k)), rid);
  EXPECT_FALSE(t.Find(S("0")));
}

// The record runs split, empty and shift as records come and go: every step must leave the same
// records in the same order as an ordered map, found by id and by the next id up.
TEST(RecordListTest, AgreesWithAnOrderedMap) {
  RecordList list;
  std::map<int64_t, DocPtr> want;
  DocPtr doc = StoredDocument::FromTree(D({{"_id", I(1)}}));
  std::mt19937 rng(11);
  int64_t next = 1;
  for (int step = 0; step < 30000; ++step) {
    int64_t id = static_cast<int64_t>(rng() % static_cast<uint32_t>(next + 1));
    switch (rng() % 5) {
      case 0:
      case 1:  // appends, as inserts do
        next += 1 + static_cast<int64_t>(rng() % 3);
        list.Append(next, doc);
        want[next] = doc;
        break;
      case 2:  // a record put back in the middle, as a snapshot's restore does
        if (!want.contains(id) && id > 0) {
          list.Insert(id, doc);
          want[id] = doc;
        }
        break;
      case 3: {
        auto it = list.Find(id);
        ASSERT_EQ(it != list.end(), want.contains(id)) << step;
        if (it != list.end()) {
          list.Erase(it);
          want.erase(id);
        }
        break;
      }
      default: {
        auto got = list.UpperBound(id);
        auto expected = want.upper_bound(id);
        ASSERT_EQ(got == list.end(), expected == want.end()) << step;
        if (expected != want.end()) {
          ASSERT_EQ(got->id, expected->first) << step;
        }
      }
    }
    ASSERT_EQ(list.size(), want.size());
  }
  auto it = want.begin();
  for (const Record& r : list) {
    ASSERT_NE(it, want.end());
    EXPECT_EQ(r.id, it->first);
    ++it;
  }
  EXPECT_EQ(it, want.end());
}

// The history's ring wraps, doubles and halves; its entries keep their order through each.
TEST(ChangeRingTest, KeepsOrderThroughWrapsAndResizes) {
  ChangeRing ring;
  std::deque<uint64_t> want;
  std::mt19937 rng(5);
  uint64_t seq = 0;
  for (int step = 0; step < 20000; ++step) {
    // Phases of growth and of shrinking, so both resizes happen with the head anywhere.
    bool grow = (step / 2500) % 2 == 0;
    if (want.empty() || rng() % 4 < (grow ? 3u : 1u)) {
      Change c;
      c.seq = ++seq;
      ring.push_back(std::move(c));
      want.push_back(seq);
    } else {
      ASSERT_EQ(ring.front().seq, want.front()) << step;
      ring.pop_front();
      want.pop_front();
    }
    ASSERT_EQ(ring.size(), want.size());
    if (!want.empty() && step % 97 == 0) {
      size_t i = rng() % want.size();
      ASSERT_EQ(ring[i].seq, want[i]) << step;
    }
  }
}

TEST(IdTableTest, RemoveOfAnotherRecordLeavesTheEntry) {
  IdTable t;
  DocPtr d = StoredDocument::FromTree(D({{"_id", S("a")}}));
  ASSERT_TRUE(t.Add(S("a"), 5, d.get()));
  t.Remove(S("a"), 6);
  EXPECT_EQ(t.Find(S("a")), 5);
  t.Remove(S("a"), 5);
  EXPECT_FALSE(t.Find(S("a")));
}

}  // namespace slab_test
}  // namespace testcluster
