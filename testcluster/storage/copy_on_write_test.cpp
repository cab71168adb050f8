// Copies of a collection (what a transaction or a snapshot read works on) share the original's
// records, _id table and unique keys until one side changes them: each side must keep seeing only
// its own changes, whatever the other does, the sharing must not cost a copy of the whole
// collection, and what only a copy still reads must go with the copy.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/query/key_string.h"
#include "testcluster/storage/store.h"

namespace testcluster {
namespace copy_on_write_test {

Value Ts(uint32_t t) { return Value::Timestamp(t, 1); }

DocPtr Doc(int id, int u, int a = 0) {
  return StoredDocument::FromTree(D({{"_id", I(id)}, {"u", I(u)}, {"a", I(a)}}));
}

// One side's expected documents: _id -> (u, a).
using Model = std::map<int, std::pair<int, int>>;

// The whole of what c holds, checked against want: every _id found with its document, the _ids
// around them not found, the natural order a scan gives, and the unique index on u refusing a
// taken key (the refused insert changes nothing).
void Expect(Collection& c, const Model& want, int id_limit, const char* side) {
  SCOPED_TRACE(side);
  ASSERT_EQ(c.size(), want.size());
  for (int id = 0; id < id_limit; ++id) {
    std::optional<int64_t> rid = c.FindById(I(id));
    auto w = want.find(id);
    ASSERT_EQ(rid.has_value(), w != want.end()) << "_id " << id;
    if (!rid) continue;
    std::optional<Document> doc = c.ParseRecord(*rid);
    ASSERT_TRUE(doc) << "_id " << id;
    ASSERT_EQ(doc->Get("u")->num, w->second.first) << "_id " << id;
    ASSERT_EQ(doc->Get("a")->num, w->second.second) << "_id " << id;
  }
  size_t n = 0;
  int64_t last = 0;
  int64_t bytes = 0;
  for (const DocPtr& d : c.Snapshot()) {
    std::optional<int64_t> rid = c.FindById(I(static_cast<int>(d->tree().Get("_id")->num)));
    ASSERT_TRUE(rid);
    ASSERT_GT(*rid, last) << "natural order";
    last = *rid;
    ++n;
    bytes += static_cast<int64_t>(d->size());
  }
  EXPECT_EQ(c.DocumentBytes(), bytes) << "the size statistics' sum of the documents";
  ASSERT_EQ(n, want.size());
  // The ordered _id index: the whole range both ways, and bounded ranges (inclusive or not,
  // forwards and backwards, with a limit).
  auto ids_of = [&](const std::vector<int64_t>& rids) {
    std::vector<int> ids;
    for (int64_t rid : rids) ids.push_back(static_cast<int>(c.ParseRecord(rid)->Get("_id")->num));
    return ids;
  };
  std::vector<int> all;
  for (const auto& [id, v] : want) all.push_back(id);
  ASSERT_EQ(ids_of(c.RecordsInIdRange(IdRange{})), all);
  std::vector<int> backwards(all.rbegin(), all.rend());
  ASSERT_EQ(ids_of(c.RecordsInIdRange(IdRange{}, true)), backwards);
  struct Bounds {
    int low;
    bool low_inclusive;
    int high;
    bool high_inclusive;
    bool reverse;
    size_t max;
  };
  const Bounds bounds[] = {{100, true, 400, true, false, SIZE_MAX},
                           {100, false, 400, false, true, SIZE_MAX},
                           {0, true, id_limit, true, false, 7},
                           {id_limit / 2, true, id_limit / 2 + 300, false, true, 50}};
  for (const Bounds& b : bounds) {
    IdRange range;
    range.low = OrderedKey(I(b.low));
    range.low_inclusive = b.low_inclusive;
    range.high = OrderedKey(I(b.high));
    range.high_inclusive = b.high_inclusive;
    std::vector<int> expected;
    for (int id : all) {
      if ((id > b.low || (b.low_inclusive && id == b.low)) &&
          (id < b.high || (b.high_inclusive && id == b.high))) {
        expected.push_back(id);
      }
    }
    if (b.reverse) std::reverse(expected.begin(), expected.end());
    if (expected.size() > b.max) expected.resize(b.max);
    ASSERT_EQ(ids_of(c.RecordsInIdRange(range, b.reverse, b.max)), expected)
        << b.low << " " << b.high << " reverse " << b.reverse;
  }
  if (!want.empty()) {
    int taken = want.begin()->second.first;
    base::Error err = c.Insert(Doc(id_limit + 1, taken));
    const CommandError* ce = base::As<CommandError>(err);
    ASSERT_TRUE(ce != nullptr && ce->code() == kDuplicateKey) << "u " << taken << " is taken";
  }
}

struct Side {
  const char* name;
  std::unique_ptr<Collection> c;
  Model model;
};

// A random change to one side, mirrored in its model: an insert of a new _id, a replacement
// (new u and a), or a removal. u values are unique per side: 1,000,000 plus a counter.
void Change(Side& s, std::mt19937& rng, int& next_id, int& next_u, int id_limit) {
  int id = static_cast<int>(rng() % static_cast<uint32_t>(id_limit));
  auto at = s.model.find(id);
  switch (rng() % 3) {
    case 0: {
      if (next_id >= id_limit) return;
      int u = next_u++;
      ASSERT_FALSE(s.c->Insert(Doc(next_id, u)));
      s.model[next_id++] = {u, 0};
      return;
    }
    case 1: {
      if (at == s.model.end()) return;
      std::optional<int64_t> rid = s.c->FindById(I(id));
      ASSERT_TRUE(rid);
      int u = next_u++;
      int a = at->second.second + 1;
      ASSERT_FALSE(s.c->Replace(*rid, Doc(id, u, a), true));
      at->second = {u, a};
      return;
    }
    default: {
      if (at == s.model.end()) return;
      std::optional<int64_t> rid = s.c->FindById(I(id));
      ASSERT_TRUE(rid);
      s.c->Remove(*rid);
      s.model.erase(at);
      return;
    }
  }
}

void AddUniqueU(Collection& c) {
  bool created = false;
  EXPECT_FALSE(c.CreateIndex(
      D({{"key", Obj({{"u", I(1)}})}, {"name", S("u_1")}, {"unique", Value::Bool(true)}}),
      &created));
  EXPECT_TRUE(created);
}

std::unique_ptr<Collection> Filled(int n) {
  auto c = std::make_unique<Collection>("db", "c", Document(), std::string(16, 'u'));
  AddUniqueU(*c);
  for (int i = 0; i < n; ++i) EXPECT_FALSE(c->Insert(Doc(i, i)));
  c->RecordsInIdRange(IdRange{}, false, 1);  // builds the ordered _id index, for copies to share
  return c;
}

// The original and two copies (one taken at once, one after the original had changed) change
// apart, over a collection of many record runs and _id chunks; after every burst of changes each
// side holds exactly what its own changes made.
TEST(CopyOnWriteTest, CopiesAndTheOriginalChangeApart) {
  constexpr int kDocs = 2000;
  constexpr int kIdLimit = 2600;
  std::mt19937 rng(7);
  std::vector<Side> sides;
  sides.push_back({"original", Filled(kDocs), {}});
  for (int i = 0; i < kDocs; ++i) sides[0].model[i] = {i, 0};
  sides.push_back(
      {"early copy", std::make_unique<Collection>(*sides[0].c, nullptr), sides[0].model});
  int next_id = kDocs;
  int next_u = 1000000;
  for (int i = 0; i < 300; ++i) Change(sides[0], rng, next_id, next_u, kIdLimit);
  sides.push_back(
      {"late copy", std::make_unique<Collection>(*sides[0].c, nullptr), sides[0].model});
  // A transaction's copy, made anew from the original at each burst: it keeps its changes in
  // overlays until the checks' first walk applies them, and changes on as any copy after that.
  ChangeLog txn_log;
  txn_log.KeepAfterImages();
  sides.push_back({"transaction's copy", nullptr, {}});
  for (int burst = 0; burst < 12; ++burst) {
    sides.back().c = std::make_unique<Collection>(*sides[0].c, &txn_log);
    sides.back().model = sides[0].model;
    for (int i = 0; i < 100; ++i) {
      Change(sides[rng() % sides.size()], rng, next_id, next_u, kIdLimit);
      if (HasFatalFailure()) return;
    }
    for (Side& s : sides) {
      Expect(*s.c, s.model, kIdLimit, s.name);
      if (HasFatalFailure()) return;
    }
  }
}

// A copy costs what is changed: copied, it shares every record run and _id chunk, and 50
// replacements in it take only the runs and chunks they fall in for its own. Once the copy is
// gone the original shares nothing, and a document only the copy still held is released.
TEST(CopyOnWriteTest, CopiesShareUntilChangedAndReleaseWhatOnlyTheyHeld) {
  constexpr int kDocs = 10000;
  std::unique_ptr<Collection> original = Filled(kDocs);
  ASSERT_EQ(original->SharingForTest().shared_runs, 0u);
  auto copy = std::make_unique<Collection>(*original, nullptr);
  Collection::Sharing s = copy->SharingForTest();
  EXPECT_EQ(s.shared_runs, s.runs);
  EXPECT_EQ(s.shared_id_chunks, s.id_chunks);
  EXPECT_GE(s.shared_id_order_runs, size_t{kDocs / IdOrder::kRun});
  EXPECT_GE(s.shared_unique_key_runs, size_t{kDocs / IndexKeys::kRun});
  EXPECT_GE(s.id_chunks, size_t{kDocs * 2 / IdTable::kChunk});

  std::weak_ptr<const StoredDocument> old_version = original->GetStored(*original->FindById(I(0)));
  ASSERT_FALSE(original->Replace(*original->FindById(I(0)), Doc(0, -1), true));
  EXPECT_FALSE(old_version.expired()) << "the copy still reads it";

  constexpr int kWrites = 50;
  for (int i = 5000; i < 5000 + kWrites; ++i) {
    ASSERT_FALSE(copy->Replace(*copy->FindById(I(i)), Doc(i, -2 - i, 1), true));
  }
  s = copy->SharingForTest();
  // Consecutive documents share runs; each write's _id entry takes at most the chunks its removal
  // shifts and its new slot lie in.
  EXPECT_LE(s.runs - s.shared_runs, 2u);
  // The original's own replacement counts too: what it took for itself the copy holds alone.
  EXPECT_LE(s.id_chunks - s.shared_id_chunks, size_t{3 * (kWrites + 1)});
  // The ordered _id index was built with runs of half their room: the writes' runs and the
  // original's.
  EXPECT_GE(s.shared_id_order_runs, size_t{kDocs / (IdOrder::kRun / 2) - 3});
  // The keys of u: the writes' old keys lie in one or two runs, their new ones (and the
  // original's) before every other.
  EXPECT_GE(s.shared_unique_key_runs, size_t{kDocs / (IndexKeys::kRun / 2) - 6});
  EXPECT_EQ(original->ParseRecord(*original->FindById(I(5000)))->Get("a")->num, 0);
  EXPECT_EQ(copy->ParseRecord(*copy->FindById(I(0)))->Get("u")->num, 0);

  copy.reset();
  EXPECT_TRUE(old_version.expired()) << "released with the last copy reading it";
  s = original->SharingForTest();
  EXPECT_EQ(s.shared_runs, 0u);
  EXPECT_EQ(s.shared_id_chunks, 0u);
  EXPECT_EQ(s.shared_id_order_runs, 0u);
  EXPECT_EQ(s.shared_unique_key_runs, 0u);
}

// A snapshot read's copy through the store: CopyAt at a time gives the collection as it was then
// (the changes after it undone in the copy), whether taken before the later commits or after
// them, and a copy taken early keeps that state through many later commits.
TEST(CopyOnWriteTest, SnapshotsKeepTheirTimeWhileWritesCommit) {
  Store store;
  base::MutexLock lock(store.mu);
  base::Result<Collection*> c = store.GetOrCreate("db", "c");
  ASSERT_TRUE(c);
  AddUniqueU(**c);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE((*c)->Insert(Doc(i, i)));
  store.changes().Stamp(Ts(10));

  Store early;
  AssumePrivate(early);
  ASSERT_FALSE(store.CopyAt(Ts(10), "db", "c", early));
  Model at10;
  for (int i = 0; i < 1000; ++i) at10[i] = {i, 0};

  // Fifty commits, each changing a few documents, inserting one and removing one.
  Model now = at10;
  for (uint32_t t = 11; t <= 60; ++t) {
    int k = static_cast<int>(t) * 13 % 1000;
    if (now.contains(k)) {
      ASSERT_FALSE((*c)->Replace(*(*c)->FindById(I(k)), Doc(k, k, static_cast<int>(t)), true));
      now[k].second = static_cast<int>(t);
    }
    ASSERT_FALSE((*c)->Insert(Doc(1000 + static_cast<int>(t), 5000 + static_cast<int>(t))));
    now[1000 + static_cast<int>(t)] = {5000 + static_cast<int>(t), 0};
    int gone = static_cast<int>(t) * 7 % 1000;
    if (now.contains(gone) && gone != k) {
      (*c)->Remove(*(*c)->FindById(I(gone)));
      now.erase(gone);
    }
    store.changes().Stamp(Ts(t));
  }

  Store late;
  Store current;
  AssumePrivate(late);
  AssumePrivate(current);
  ASSERT_FALSE(store.CopyAt(Ts(10), "db", "c", late));
  ASSERT_FALSE(store.CopyAt(Ts(60), "db", "c", current));
  struct Case {
    const char* name;
    Store& store;
    const Model& want;
  };
  const Case cases[] = {
      {"copied at 10 before the commits", early, at10},
      {"copied at 10 after them", late, at10},
      {"copied at 60", current, now},
  };
  for (const Case& k : cases) {
    AssumePrivate(k.store);
    Expect(*k.store.GetCollection("db", "c"), k.want, 1100, k.name);
  }
  Expect(**c, now, 1100, "the store");
}

// The store goes on changing under its lock on one thread while another works on its copy
// without it: the copy reads only its own state and writes only to itself, however the two
// interleave.
TEST(CopyOnWriteTest, ACopyIsUsedWhileTheStoreChangesOnAnotherThread) {
  constexpr int kDocs = 3000;
  Store store;
  Model original_model;
  Store txn;
  {
    base::MutexLock lock(store.mu);
    base::Result<Collection*> c = store.GetOrCreate("db", "c");
    ASSERT_TRUE(c);
    AddUniqueU(**c);
    for (int i = 0; i < kDocs; ++i) {
      ASSERT_FALSE((*c)->Insert(Doc(i, i)));
      original_model[i] = {i, 0};
    }
    store.changes().Stamp(Ts(10));
    AssumePrivate(txn);
    ASSERT_FALSE(store.CopyAt(Ts(10), "db", "c", txn));
  }
  std::thread writer([&] {
    std::mt19937 rng(3);
    for (int i = 0; i < 4000; ++i) {
      base::MutexLock lock(store.mu);
      Collection* c = store.GetCollection("db", "c");
      int id = static_cast<int>(rng() % kDocs);
      std::optional<int64_t> rid = c->FindById(I(id));
      if (rid && rng() % 4 == 0) {
        c->Remove(*rid);
      } else if (rid) {
        (void)c->Replace(*rid, Doc(id, id, i + 1), true);
      }
    }
  });
  AssumePrivate(txn);
  Collection* mine = txn.GetCollection("db", "c");
  Model want = original_model;
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 20; ++k) {
      int id = (round * 97 + k * 31) % kDocs;
      if (!want.contains(id)) continue;
      int a = want[id].second - 1;
      ASSERT_FALSE(mine->Replace(*mine->FindById(I(id)), Doc(id, id, a), true));
      want[id].second = a;
    }
    Expect(*mine, want, kDocs, "the copy");
    if (HasFatalFailure()) break;
  }
  writer.join();
}

// A record list over several pages of runs and its copy change apart: appends, records put back
// in the middle (which split full runs, and full pages), removals and new documents on either
// side, after which each side holds exactly its own records in id order. A copy shares every run
// and one new document takes a single run for its own; a transaction's copy, made at each burst,
// finds its records in its overlay until the check's walk applies it.
TEST(CopyOnWriteTest, RecordListsOverManyPagesChangeApart) {
  constexpr int64_t kRecords = 3 * RecordList::kRun * RecordList::kPage + 100;
  struct ListSide {
    const char* name;
    RecordList list;
    std::map<int64_t, DocPtr> want;
  };
  DocPtr first = StoredDocument::FromTree(D({{"_id", I(0)}}));
  ListSide original{"original", {}, {}};
  for (int64_t i = 1; i <= kRecords; ++i) {
    original.list.Append(2 * i, first);  // odd ids are free for records put back in the middle
    original.want[2 * i] = first;
  }
  ListSide copy{"copy", original.list, original.want};
  EXPECT_EQ(copy.list.SharedRunsForTest(), copy.list.run_count());
  EXPECT_GE(copy.list.run_count(), size_t{3 * RecordList::kPage});
  copy.list.SetDoc(copy.list.Find(2 * kRecords / 2), StoredDocument::FromTree(D({{"_id", I(1)}})));
  copy.want[2 * kRecords / 2] = copy.list.Find(2 * kRecords / 2)->doc;
  EXPECT_EQ(copy.list.SharedRunsForTest(), copy.list.run_count() - 1);
  EXPECT_EQ(original.list.SharedRunsForTest(), original.list.run_count() - 1);

  std::mt19937 rng(3);
  int64_t next = 2 * kRecords;
  auto check = [](const ListSide& side, std::mt19937& r, int64_t limit) {
    SCOPED_TRACE(side.name);
    ASSERT_EQ(side.list.size(), side.want.size());
    // Finds first: a list with an overlay answers them without applying it, which its walk does.
    for (const auto& [id, doc] : side.want) {
      auto at = side.list.Find(id);
      ASSERT_NE(at, side.list.end()) << id;
      ASSERT_EQ(at->doc, doc) << id;
      ASSERT_EQ(side.list.Find(id + 1) != side.list.end(), side.want.contains(id + 1)) << id + 1;
    }
    auto w = side.want.begin();
    for (const Record& rec : side.list) {
      ASSERT_NE(w, side.want.end());
      ASSERT_EQ(rec.id, w->first);
      ASSERT_EQ(rec.doc, w->second) << "id " << rec.id;
      ++w;
    }
    ASSERT_EQ(w, side.want.end());
    for (int k = 0; k < 200; ++k) {
      int64_t id = static_cast<int64_t>(r() % static_cast<uint64_t>(limit + 2));
      ASSERT_EQ(side.list.Find(id) != side.list.end(), side.want.contains(id)) << id;
      auto got = side.list.UpperBound(id);
      auto expected = side.want.upper_bound(id);
      ASSERT_EQ(got == side.list.end(), expected == side.want.end()) << id;
      if (expected != side.want.end()) {
        ASSERT_EQ(got->id, expected->first) << id;
      }
    }
  };
  for (int burst = 0; burst < 6; ++burst) {
    // A transaction's copy of the original, changing in its overlay until check walks it.
    ListSide txn{"transaction's copy", original.list, original.want};
    txn.list.StartOverlay();
    ASSERT_TRUE(txn.list.has_overlay());
    for (int step = 0; step < 3000; ++step) {
      ListSide* sides[] = {&original, &copy, &txn};
      ListSide& side = *sides[rng() % 3];
      int64_t id = static_cast<int64_t>(rng() % static_cast<uint64_t>(next)) + 1;
      DocPtr doc = StoredDocument::FromTree(D({{"_id", I(step)}}));
      switch (rng() % 4) {
        case 0:
          next += 2;
          side.list.Append(next, doc);
          side.want[next] = doc;
          break;
        case 1:
          if (!side.want.contains(id)) {
            side.list.Insert(id, doc);
            side.want[id] = doc;
          }
          break;
        case 2:
          if (auto it = side.list.Find(id); it != side.list.end()) {
            side.list.Erase(it);
            side.want.erase(id);
          }
          break;
        default:
          if (auto it = side.list.Find(id); it != side.list.end()) {
            side.list.SetDoc(it, doc);
            side.want[id] = doc;
          }
      }
    }
    ASSERT_TRUE(txn.list.has_overlay()) << "changes and finds leave the overlay unapplied";
    check(original, rng, next);
    check(copy, rng, next);
    check(txn, rng, next);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(txn.list.has_overlay()) << "the walk applied it";
  }
}

// A batch makes the grown _id table's memory before it takes the store's lock: the table grows
// into that room when it is made for the size the growth needs, and makes its own otherwise; a
// copy made before the growth keeps the chunks it shared.
TEST(CopyOnWriteTest, AnIdTableGrowsIntoTheRoomMadeForIt) {
  constexpr int kFirst = 1000;
  constexpr int kMore = 60000;
  std::vector<DocPtr> docs;
  for (int k = 0; k < kFirst + kMore; ++k)
    docs.push_back(StoredDocument::FromTree(D({{"_id", I(k)}})));
  IdTable fitting;
  IdTable other;
  for (int k = 0; k < kFirst; ++k) {
    ASSERT_TRUE(fitting.Add(I(k), k + 1, docs[k].get()));
    ASSERT_TRUE(other.Add(I(k), k + 1, docs[k].get()));
  }
  const IdTable copy = fitting;
  EXPECT_EQ(fitting.SlotsToReserve(10), 0u) << "room enough already";
  const size_t slots = fitting.SlotsToReserve(kMore);
  ASSERT_GE(slots, size_t{2} * (kFirst + kMore));
  IdTable::Room room = IdTable::MakeRoom(slots);
  IdTable::Room smaller = IdTable::MakeRoom(slots / 2);
  fitting.Reserve(kMore, &room);
  other.Reserve(kMore, &smaller);
  EXPECT_EQ(room.slots(), 0u) << "taken";
  EXPECT_EQ(smaller.slots(), slots / 2) << "left: made for another size";
  for (IdTable* t : {&fitting, &other}) {
    EXPECT_EQ(t->chunk_count(), slots / IdTable::kChunk);
    for (int k = kFirst; k < kFirst + kMore; ++k) ASSERT_TRUE(t->Add(I(k), k + 1, docs[k].get()));
    EXPECT_EQ(t->chunk_count(), slots / IdTable::kChunk) << "no growth past the reserve";
    for (int k = 0; k < kFirst + kMore; ++k) ASSERT_EQ(t->Find(I(k)), k + 1) << k;
  }
  EXPECT_EQ(copy.size(), size_t{kFirst});
  EXPECT_EQ(copy.Find(I(kFirst)), std::nullopt);
  EXPECT_EQ(copy.Find(I(kFirst - 1)), kFirst);

  IdTable txn = copy;
  txn.StartOverlay();
  EXPECT_EQ(txn.SlotsToReserve(kMore), 0u) << "a transaction's copy does not grow its chunks";
}

// An _id table over several pages of chunks and its copies change apart, growth on one side
// included; a copy shares every chunk and an added _id takes only the chunks it touches, and a
// transaction's copy keeps its adds, sets and removals in its overlay.
TEST(CopyOnWriteTest, IdTablesOverManyPagesChangeApart) {
  constexpr int kEntries = 40000;  // 131,072 slots: four pages of chunks
  std::vector<DocPtr> docs;
  for (int k = 0; k < 3 * kEntries; ++k)
    docs.push_back(StoredDocument::FromTree(D({{"_id", I(k)}})));
  IdTable original;
  std::map<int, int64_t> original_want;
  for (int k = 0; k < kEntries; ++k) {
    ASSERT_TRUE(original.Add(I(k), k + 1, docs[k].get()));
    original_want[k] = k + 1;
  }
  IdTable copy = original;
  std::map<int, int64_t> copy_want = original_want;
  ASSERT_GE(copy.chunk_count(), 3 * IdTable::kPage);
  EXPECT_EQ(copy.SharedChunksForTest(), copy.chunk_count());
  ASSERT_TRUE(copy.Add(I(kEntries), kEntries + 1, docs[kEntries].get()));
  copy_want[kEntries] = kEntries + 1;
  EXPECT_GE(copy.SharedChunksForTest(), copy.chunk_count() - 2);

  // A transaction's copy keeps its changes in an overlay over the chunks it shares.
  IdTable txn = original;
  txn.StartOverlay();
  std::map<int, int64_t> txn_want = original_want;
  for (int k = kEntries + 1; k < 2 * kEntries; ++k) {  // past half of the slots: the original grows
    ASSERT_TRUE(original.Add(I(k), k + 1, docs[k].get()));
    original_want[k] = k + 1;
  }
  std::mt19937 rng(9);
  auto change = [&](IdTable& t, std::map<int, int64_t>& want, int limit, int step) {
    int k = static_cast<int>(rng() % static_cast<uint32_t>(limit));
    if (rng() % 3 == 0) {
      t.Remove(I(k));
      want.erase(k);
    } else if (t.Add(I(k), 1000000 + step, docs[k].get())) {
      ASSERT_FALSE(want.contains(k)) << k;
      want[k] = 1000000 + step;
    } else {
      ASSERT_TRUE(want.contains(k)) << k;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    // The original takes ids up to 3 x kEntries, the copy up to kEntries, the transaction's copy
    // up to 2 x kEntries (and sets one each time).
    if (step % 3 == 0) {
      change(original, original_want, 3 * kEntries, step);
    } else if (step % 3 == 1) {
      change(copy, copy_want, kEntries + 1, step);
    } else {
      change(txn, txn_want, 2 * kEntries, step);
      // Set replaces what an _id maps to, or adds it.
      const int k = step % (2 * kEntries);
      txn.Set(I(k), 2000000 + step, docs[k].get());
      txn_want[k] = 2000000 + step;
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(original.chunk_count(), copy.chunk_count()) << "the original grew";
  for (int k = 0; k < 3 * kEntries; ++k) {
    auto o = original_want.find(k);
    ASSERT_EQ(original.Find(I(k)),
              o == original_want.end() ? std::nullopt : std::optional<int64_t>(o->second))
        << "original " << k;
    auto c = copy_want.find(k);
    ASSERT_EQ(copy.Find(I(k)),
              c == copy_want.end() ? std::nullopt : std::optional<int64_t>(c->second))
        << "copy " << k;
    auto t = txn_want.find(k);
    ASSERT_EQ(txn.Find(I(k)),
              t == txn_want.end() ? std::nullopt : std::optional<int64_t>(t->second))
        << "transaction's copy " << k;
  }
  EXPECT_EQ(original.size(), original_want.size());
  EXPECT_EQ(copy.size(), copy_want.size());
  EXPECT_EQ(txn.size(), txn_want.size());
}

}  // namespace copy_on_write_test
}  // namespace testcluster
