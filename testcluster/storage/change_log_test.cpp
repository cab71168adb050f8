// The history keeps a batch of inserts as one entry. What its readers answer must not tell: a log
// given each insert as a change of its own is the reference, through stamps, trims by bytes (a
// run cut in its middle) and by time, and a batch of inserts with failures in it.

#include "testcluster/storage/change_log.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/query/compare.h"
#include "testcluster/storage/store.h"

namespace testcluster {
namespace change_log_test {

Value Ts(uint32_t seconds) { return Value::Timestamp(seconds, 1); }

DocPtr Own(int32_t id) { return StoredDocument::FromTree(D({{"_id", I(id)}})); }

// n documents {_id: first + i} in one slab whose block claims `claimed` bytes, so a few small
// documents can weigh on the history's byte budget as a large batch does.
struct Slab {
  std::shared_ptr<DocumentSlab> slab;
  std::vector<DocPtr> docs;
};
Slab MakeSlab(int32_t first, int n, size_t claimed) {
  std::vector<uint8_t> all;
  std::vector<size_t> sizes;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> d = EncodeDocument(D({{"_id", I(first + i)}}));
    all.insert(all.end(), d.begin(), d.end());
    sizes.push_back(d.size());
  }
  ByteBlock block;
  block.data.reset(new uint8_t[all.size()]);
  block.capacity = claimed;
  std::memcpy(block.data.get(), all.data(), all.size());
  Slab s;
  s.slab = std::make_shared<DocumentSlab>(std::move(block), all.size(), sizes.size(), nullptr);
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    s.docs.push_back(DocumentSlab::View(s.slab, i, s.slab->bytes().subspan(at, sizes[i])));
    at += sizes[i];
  }
  return s;
}

// Adds a run of n inserts {_id: next_id + i} to ns, their record ids from next_id + 1; next_id
// moves past them.
void AddIdRun(ChangeLog& log, const NamespacePtr& ns, int32_t& next_id, int32_t n) {
  std::vector<DocPtr> docs;
  for (int32_t i = 0; i < n; ++i) docs.push_back(Own(next_id + i));
  log.AddRun(ns, next_id + 1, std::move(docs));
  next_id += n;
}

// The same writes given to two logs: as runs to one, change by change to the other.
struct Logs {
  ChangeLog runs;
  ChangeLog each;
  NamespacePtr ns = MakeNamespace("db", "c");
  int64_t next_record_id = 1;

  void Insert(std::vector<DocPtr> docs) {
    for (size_t i = 0; i < docs.size(); ++i) {
      Change c;
      c.ns = ns;
      c.record_id = next_record_id + static_cast<int64_t>(i);
      c.after = docs[i];
      each.Add(std::move(c));
    }
    // A run all of whose images view one slab says so, as a batch over a received block does.
    const DocumentSlab* slab = docs.front()->slab();
    for (const DocPtr& d : docs) slab = d->slab() == slab ? slab : nullptr;
    runs.AddRun(ns, next_record_id, docs, slab);
    next_record_id += static_cast<int64_t>(docs.size());
  }
  void Add(const Change& c) {
    runs.Add(c);
    each.Add(c);
  }
  void Stamp(uint32_t seconds) {
    runs.Stamp(Ts(seconds));
    each.Stamp(Ts(seconds));
  }
};

std::string Describe(const Change& c) {
  return fmt::format("seq {} ts {} {}.{} record {} kind {} before {} after {}", c.seq, c.ts_bits,
                     c.ns ? c.db() : "-", c.ns ? c.coll() : "-", c.record_id,
                     static_cast<int>(c.kind), static_cast<const void*>(c.before.get()),
                     static_cast<const void*>(c.after.get()));
}

std::vector<std::string> Describe(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(Describe(c));
  return out;
}

void ExpectSameAnswers(Logs& l, uint32_t last_second, int32_t ids) {
  ASSERT_EQ(l.runs.LastSeq(), l.each.LastSeq());
  ASSERT_EQ(l.runs.DroppedSeq(), l.each.DroppedSeq());
  EXPECT_EQ(ToDebugString(l.runs.OldestTime()), ToDebugString(l.each.OldestTime()));
  for (uint64_t after = 0; after <= l.each.LastSeq() + 1; ++after) {
    for (size_t max : {size_t{1}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE(fmt::format("ChangesSince({}, {})", after, max));
      EXPECT_EQ(Describe(l.runs.ChangesSince(after, max)),
                Describe(l.each.ChangesSince(after, max)));
      // A stream's read gives the same changes, with where the history stands.
      ChangeLog::Read read;
      read.changes.resize(2);  // what an earlier read left goes
      l.runs.ReadSince(after, max, &read);
      EXPECT_EQ(Describe(read.changes), Describe(l.each.ChangesSince(after, max)));
      EXPECT_EQ(read.newest.seq, l.each.NewestPoint().seq);
      EXPECT_EQ(read.newest.ts_bits, l.each.NewestPoint().ts_bits);
    }
  }
  for (uint32_t s = 0; s <= last_second + 1; ++s) {
    SCOPED_TRACE(fmt::format("at second {}", s));
    EXPECT_EQ(l.runs.SeqBefore(Ts(s)), l.each.SeqBefore(Ts(s)));
    EXPECT_EQ(Describe(l.runs.ChangesAfter(Ts(s), "db", "c")),
              Describe(l.each.ChangesAfter(Ts(s), "db", "c")));
    // ChangedAfter answers from its index; the walk of ChangesAfter is the reference.
    std::vector<Change> walked = l.each.ChangesAfter(Ts(s), "db", "c");
    for (int32_t id = 0; id < ids; ++id) {
      bool changed = false;
      for (const Change& c : walked) changed = changed || CompareValues(c.id(), I(id)) == 0;
      EXPECT_EQ(l.runs.ChangedAfter(Ts(s), "db", "c", I(id)), changed) << "id " << id;
      EXPECT_EQ(l.each.ChangedAfter(Ts(s), "db", "c", I(id)), changed) << "id " << id;
    }
  }
}

TEST(ChangeLogTest, RunsAnswerAsChangesOfTheirOwn) {
  Logs l;
  constexpr size_t kMiB = size_t{1} << 20;
  l.Insert({Own(0), Own(1), Own(2), Own(3)});
  Change update;
  update.ns = l.ns;
  update.record_id = 3;
  update.before = Own(2);
  update.after = StoredDocument::FromTree(D({{"_id", I(2)}, {"a", I(1)}}));
  l.Add(update);
  Change drop;
  drop.ns = MakeNamespace("db", "other");
  drop.kind = ChangeKind::kDrop;
  l.Add(drop);
  l.Stamp(100);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 100, 20));
  EXPECT_EQ(l.runs.LastSeq(), 6u);

  // Two slabs of 60 MiB in one run, then one of 20: the first run's own documents, the update
  // and the drop leave, and then the second run up to the first slab's last image.
  Slab a = MakeSlab(4, 3, 60 * kMiB), b = MakeSlab(7, 3, 60 * kMiB);
  l.Insert({a.docs[0], a.docs[1], a.docs[2], b.docs[0], b.docs[1], b.docs[2]});
  l.Stamp(101);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 101, 20));
  EXPECT_EQ(l.runs.DroppedSeq(), 0u);
  Slab c = MakeSlab(10, 2, 20 * kMiB);
  l.Insert({c.docs[0], Own(12), c.docs[1]});
  l.Stamp(102);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 102, 20));
  EXPECT_EQ(l.runs.DroppedSeq(), 9u) << "the second run is cut after its third image";

  // Writes since: a run pending is taken as its inserts.
  l.Insert({Own(13), Own(14)});
  EXPECT_EQ(Describe(l.runs.TakePending()), Describe(l.each.TakePending()));
  l.Insert({Own(15)});
  l.Stamp(103);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 103, 20));

  // Runs that view one slab each, as large batches do: the budget takes the oldest whole.
  std::vector<Slab> slabs;
  for (int32_t first : {16, 19, 22}) slabs.push_back(MakeSlab(first, 3, 60 * kMiB));
  for (uint32_t i = 0; i < slabs.size(); ++i) {
    l.Insert(slabs[i].docs);
    l.Stamp(104 + i);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 106, 30));
  }
  EXPECT_EQ(l.runs.DroppedSeq(), 19u) << "the first of them left whole";

  // Past the window, the older stamps leave whole.
  l.Insert({Own(25), Own(26)});
  l.Stamp(104 + ChangeLog::kWindowSeconds + 2);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 104 + ChangeLog::kWindowSeconds + 2, 30));
  std::vector<Change> left = l.runs.ChangesSince(0, 100);
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left.front().ts_bits, static_cast<uint64_t>(Ts(106).num));
}

// Runs of documents with bytes of their own, some with images of a slab among them, trimmed by a
// byte budget they fill: the history keeps what it keeps of the same changes given one by one.
TEST(ChangeLogTest, RunsOfOwnDocumentsTrimByBytesAsChangesOfTheirOwn) {
  Logs l;
  for (ChangeLog* log : {&l.runs, &l.each}) log->SetBounds({.max_bytes = 4096});
  auto sized = [](int32_t id, size_t pad) {
    return StoredDocument::FromTree(D({{"_id", I(id)}, {"p", S(std::string(pad, 'x'))}}));
  };
  int32_t id = 0;
  std::vector<Slab> slabs;
  for (uint32_t second = 1; second <= 12; ++second) {
    std::vector<DocPtr> docs;
    for (int k = 0; k < 7; ++k, ++id) {
      docs.push_back(sized(id, 40 + 37 * static_cast<size_t>((id * 5) % 11)));
    }
    if (second % 4 == 0) {
      slabs.push_back(MakeSlab(1000 + id, 2, 600));
      docs.insert(docs.begin() + 3, slabs.back().docs.begin(), slabs.back().docs.end());
    }
    l.Insert(std::move(docs));
    l.Stamp(second);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, second, id));
  }
  EXPECT_GT(l.runs.DroppedSeq(), 40u) << "the budget trimmed runs, in their middles too";
}

// A batch whose inserts fail in its middle still reports the records it made, with their ids.
TEST(ChangeLogTest, BatchReportsTheRecordsItInserted) {
  Store store;
  base::MutexLock lock(store.mu);
  base::Result<Collection*> c = store.GetOrCreate("db", "c");
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Insert(D({{"_id", I(2)}})));
  store.changes().Stamp(Ts(10));
  const std::vector<int32_t> ids = {1, 2, 3, 2, 4};
  {
    Collection::InsertBatch batch(**c, ids.size(), nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
      base::Error err = batch.Insert(Own(ids[i]), IdTable::Hash(I(ids[i])));
      EXPECT_EQ(err != nullptr, i == 1 || i == 3) << i;
    }
  }
  store.changes().Stamp(Ts(11));
  // The collection's create and its first insert came before.
  std::vector<Change> got = store.changes().ChangesSince(2, 100);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].seq, i + 3);
    EXPECT_EQ(got[i].ts_bits, static_cast<uint64_t>(Ts(11).num));
    EXPECT_EQ(got[i].before, nullptr);
    EXPECT_EQ((*c)->FindById(got[i].id()), got[i].record_id);
    EXPECT_EQ((*c)->GetStored(got[i].record_id), got[i].after);
  }
  EXPECT_EQ(CompareValues(got[2].id(), I(4)), 0);
}

TEST(ChangeLogTest, TruncationAndBoundsDropTheOldestChanges) {
  Logs l;
  l.Insert({Own(0)});
  l.Stamp(100);
  l.Insert({Own(1), Own(2), Own(3)});
  l.Stamp(101);
  l.Insert({Own(4)});
  l.Stamp(102);
  EXPECT_EQ(l.runs.TruncateBefore(Ts(102)), 4u);
  EXPECT_EQ(l.each.TruncateBefore(Ts(102)), 4u);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 102, 6));
  EXPECT_EQ(l.runs.DroppedSeq(), 4u);
  EXPECT_EQ(ToDebugString(l.runs.OldestTime()), ToDebugString(Ts(102)));
  EXPECT_EQ(l.runs.SeqBefore(Ts(101)), std::nullopt) << "its changes are gone";
  EXPECT_EQ(l.runs.SeqBefore(Ts(102)), 4u);
  EXPECT_EQ(l.runs.TruncateBefore(Ts(102)), 0u) << "nothing more to drop";

  // Bounds set later apply from the next stamp: a run is cut to the count, and a window
  // of 10 seconds lets a stamp 11 seconds on drop everything before it.
  for (ChangeLog* log : {&l.runs, &l.each}) log->SetBounds({.max_changes = 2});
  l.Insert({Own(5), Own(6), Own(7)});
  l.Stamp(103);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 103, 9));
  EXPECT_EQ(l.runs.ChangesSince(0, 100).size(), 2u);
  for (ChangeLog* log : {&l.runs, &l.each}) log->SetBounds({.window_seconds = 10});
  l.Insert({Own(8)});
  l.Stamp(114);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAnswers(l, 114, 10));
  std::vector<Change> left = l.runs.ChangesSince(0, 100);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(CompareValues(left[0].id(), I(8)), 0);
}

// A transaction asks ChangedAfter for each of its writes. Over many documents in two collections,
// updates and removals among inserts, ids of other numeric types, and a history trimmed to a few
// stamps (so that the index holds far more documents than the history and is rebuilt), its
// answer is the walk's.
TEST(ChangeLogTest, ChangedAfterAnswersAsTheWalkOfTheHistory) {
  ChangeLog log;
  log.SetBounds({.max_changes = 64});
  const NamespacePtr c = MakeNamespace("db", "c"), d = MakeNamespace("db", "d");
  auto id_of = [](int32_t n, int kind) {
    return kind == 0 ? I(n) : kind == 1 ? Value::Int64(n) : Value::Double(n);
  };
  constexpr int32_t kIds = 3000;
  for (uint32_t second = 1; second <= 60; ++second) {
    for (int32_t k = 0; k < 40; ++k) {
      const int32_t n = static_cast<int32_t>((second * 53 + static_cast<uint32_t>(k) * 71) % kIds);
      Change change;
      change.ns = k % 3 == 0 ? d : c;
      change.record_id = n + 1;
      DocPtr image = StoredDocument::FromTree(D({{"_id", id_of(n, k % 3)}, {"k", I(k)}}));
      if (k % 4 != 1) change.after = image;   // an insert or an update
      if (k % 4 != 0) change.before = image;  // an update or a removal
      log.Add(std::move(change));
    }
    if (second % 5 == 0) {
      std::vector<DocPtr> run;
      for (int32_t n = 0; n < 30; ++n) {
        run.push_back(StoredDocument::FromTree(D({{"_id", I(kIds + 30 * second + n)}})));
      }
      log.AddRun(c, 100000 + second * 30, std::move(run));
    }
    log.Stamp(Ts(second));
    for (uint32_t s : {0u, second > 2 ? second - 2 : 0u, second - 1, second}) {
      for (const NamespacePtr& ns : {c, d}) {
        std::set<double> walked;  // every id is a whole number
        for (const Change& w : log.ChangesAfter(Ts(s), ns->db, ns->coll)) {
          walked.insert(w.id().AsDouble());
        }
        for (int32_t n = 0; n < kIds + 30 * 61; n += 7) {
          SCOPED_TRACE(fmt::format("second {}, after {}, {}, id {}", second, s, ns->coll, n));
          EXPECT_EQ(log.ChangedAfter(Ts(s), ns->db, ns->coll, id_of(n, n % 3)),
                    walked.count(n) > 0);
        }
        // A commit asks for several of its writes at once: true when the walk has any of them.
        for (int32_t n = 0; n < kIds + 30 * 61; n += 97) {
          std::vector<Value> ids;
          bool any = false;
          for (int32_t m = n; m < n + 35; m += 7) {
            ids.push_back(id_of(m, m % 3));
            any = any || walked.count(m) > 0;
          }
          std::vector<ChangeLog::Written> docs;
          for (const Value& id : ids) docs.push_back({ns->db, ns->coll, &id});
          EXPECT_EQ(log.AnyChangedAfter(Ts(s), docs), any)
              << "second " << second << ", after " << s << ", ids from " << n;
        }
      }
    }
  }
}

// A long transaction's window holds every change committed since its snapshot: a document none
// of them touched is answered without a walk, one that changed by a walk that stops at its
// newest change.
TEST(ChangeLogTest, ChangedAfterWalksNoHistoryForAnUntouchedDocument) {
  ChangeLog log;
  const NamespacePtr ns = MakeNamespace("db", "c");
  auto write = [&](int32_t id) {
    Change change;
    change.ns = ns;
    change.record_id = id + 1;
    change.after = Own(id);
    log.Add(std::move(change));
  };
  write(0);
  log.Stamp(Ts(1));
  for (int32_t id = 1; id <= 2000; ++id) {
    write(id);
    log.Stamp(Ts(10 + static_cast<uint32_t>(id)));
  }
  const uint64_t before = log.EntriesWalkedForTest();
  EXPECT_FALSE(log.ChangedAfter(Ts(5), "db", "c", I(0)));
  EXPECT_FALSE(log.ChangedAfter(Ts(5), "db", "c", I(5000)));
  EXPECT_FALSE(log.ChangedAfter(Ts(5), "db", "other", I(7)));
  EXPECT_EQ(log.EntriesWalkedForTest(), before);
  EXPECT_TRUE(log.ChangedAfter(Ts(5), "db", "c", I(1990)));
  EXPECT_EQ(log.EntriesWalkedForTest(), before + 11) << "from the newest change to 1990's";
}

// A bulk load into one collection and a transaction writing another: the transaction's check
// looks at the load's batches, not at its documents, which are indexed once a check asks about
// their own collection. With the history trimmed under the indexes, they are dropped and built
// again from what is left, and the answers stay the walk's.
TEST(ChangeLogTest, ChangedAfterIndexesTheDocumentsOfTheCollectionsAskedAbout) {
  ChangeLog log;
  log.SetBounds({.max_changes = 300});
  const NamespacePtr bulk = MakeNamespace("db", "bulk");
  const NamespacePtr meta = MakeNamespace("db", "meta");
  int32_t next_id = 0;
  auto load = [&](int32_t n) { AddIdRun(log, bulk, next_id, n); };
  auto touch = [&](int32_t id) {
    Change change;
    change.ns = meta;
    change.record_id = id + 1;
    change.before = Own(id);
    change.after = Own(id);
    log.Add(std::move(change));
  };
  auto agrees = [&](const NamespacePtr& ns, uint32_t after, int32_t id) {
    bool walked = false;
    for (const Change& w : log.ChangesAfter(Ts(after), ns->db, ns->coll)) {
      if (w.id().AsDouble() == id) walked = true;
    }
    return log.ChangedAfter(Ts(after), ns->db, ns->coll, I(id)) == walked;
  };

  load(250);
  touch(7);
  log.Stamp(Ts(1));
  EXPECT_TRUE(log.ChangedAfter(Ts(0), "db", "meta", I(7)));
  EXPECT_FALSE(log.ChangedAfter(Ts(0), "db", "meta", I(8)));
  EXPECT_FALSE(log.ChangedAfter(Ts(0), "db", "other", I(7)));
  EXPECT_EQ(log.IndexedDocumentsForTest(), 1u) << "the load's documents are not indexed";
  EXPECT_TRUE(log.ChangedAfter(Ts(0), "db", "bulk", I(249)));
  EXPECT_FALSE(log.ChangedAfter(Ts(1), "db", "bulk", I(249)));
  EXPECT_EQ(log.IndexedDocumentsForTest(), 251u);

  // Forty more loads, each trimming the oldest: the indexes outgrow twice the history and are
  // built again; meta's one change leaves the history with the first load's rest.
  for (uint32_t second = 2; second <= 41; ++second) {
    load(100);
    if (second % 10 == 0) touch(static_cast<int32_t>(second));
    log.Stamp(Ts(second));
    for (int32_t id : {0, next_id - 150, next_id - 1}) {
      EXPECT_TRUE(agrees(bulk, second - 2, id)) << "second " << second << ", id " << id;
    }
    for (int32_t id : {7, 10, 20, 40}) {
      EXPECT_TRUE(agrees(meta, 0, id)) << "second " << second << ", id " << id;
    }
  }
  EXPECT_LE(log.IndexedDocumentsForTest(), size_t{2 * 300 + 1024});
}

// The index follows the history only when it is asked: stamps and trims it has not seen (a run
// cut in its middle among them) leave its answers the walk's, and a document indexed at one
// change and changed again since is answered at the newer one.
TEST(ChangeLogTest, ChangedAfterCatchesUpWithStampsItHasNotSeen) {
  ChangeLog log;
  log.SetBounds({.max_changes = 50});
  const NamespacePtr ns = MakeNamespace("db", "c");
  int32_t next_id = 0;
  auto run = [&](int32_t n) { AddIdRun(log, ns, next_id, n); };
  auto check = [&](uint32_t last_second) {
    for (uint32_t s = 0; s <= last_second; ++s) {
      std::set<double> walked;
      for (const Change& w : log.ChangesAfter(Ts(s), "db", "c")) walked.insert(w.id().AsDouble());
      for (int32_t id = 0; id < next_id; ++id) {
        SCOPED_TRACE(fmt::format("after {}, id {}", s, id));
        EXPECT_EQ(log.ChangedAfter(Ts(s), "db", "c", I(id)), walked.count(id) > 0);
      }
    }
  };
  // 90 inserts in three runs, trimmed to 50: the first run goes, the second is cut.
  for (uint32_t second = 1; second <= 3; ++second) {
    run(30);
    log.Stamp(Ts(second));
  }
  check(3);
  // Document 85, indexed at second 3, is updated at 4; a run at 5 trims into the third run.
  Change update;
  update.ns = ns;
  update.record_id = 86;
  update.before = Own(85);
  update.after = Own(85);
  log.Add(std::move(update));
  log.Stamp(Ts(4));
  run(30);
  log.Stamp(Ts(5));
  EXPECT_TRUE(log.ChangedAfter(Ts(3), "db", "c", I(85)));
  check(5);
}

// A writer stamps under its store's lock and frees what the trim let go of after it: the images
// stay held by its Leftovers until that goes, and no longer.
TEST(ChangeLogTest, StampLeavesWhatItTrimsToTheCallersLeftovers) {
  ChangeLog log;
  log.SetBounds({.max_changes = 5});
  const NamespacePtr ns = MakeNamespace("db", "c");
  std::vector<std::weak_ptr<const StoredDocument>> first;
  std::vector<DocPtr> docs;
  for (int32_t id = 0; id < 4; ++id) {
    docs.push_back(Own(id));
    first.push_back(docs.back());
  }
  log.AddRun(ns, 1, std::move(docs));
  log.Stamp(Ts(1));
  Change single;
  single.ns = ns;
  single.record_id = 5;
  single.after = Own(4);
  std::weak_ptr<const StoredDocument> second = single.after;
  log.Add(std::move(single));
  log.Stamp(Ts(2));
  {
    Leftovers leftovers;
    // Three more inserts trim the run's first three images, then the run's last and the single
    // change: two stamps into one Leftovers.
    log.AddRun(ns, 6, {Own(5), Own(6), Own(7)});
    log.Stamp(Ts(3), nullptr, &leftovers);
    log.AddRun(ns, 9, {Own(8), Own(9)});
    log.Stamp(Ts(4), nullptr, &leftovers);
    ASSERT_EQ(log.ChangesSince(0, 100).size(), 5u);
    for (const auto& image : first) EXPECT_FALSE(image.expired());
    EXPECT_FALSE(second.expired());
  }
  for (const auto& image : first) EXPECT_TRUE(image.expired());
  EXPECT_TRUE(second.expired());
}

// A reader waiting for changes wakes for a stamp however its writer hands the wake-up on:
// before Stamp returns, or when the Leftovers it filled (or the one they were moved into) go.
TEST(ChangeLogTest, WaitingReadersWakeForEveryStamp) {
  enum class Wake { kAtStamp, kWithLeftovers, kWithMovedLeftovers };
  for (Wake wake : {Wake::kAtStamp, Wake::kWithLeftovers, Wake::kWithMovedLeftovers}) {
    SCOPED_TRACE(static_cast<int>(wake));
    ChangeLog log;
    const NamespacePtr ns = MakeNamespace("db", "c");
    const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::atomic<bool> woken{false};
    std::thread reader([&] { woken = log.WaitForChanges(0, far); });
    Change c;
    c.ns = ns;
    c.record_id = 1;
    c.after = Own(1);
    log.Add(std::move(c));
    if (wake == Wake::kAtStamp) {
      log.Stamp(Ts(1));
    } else {
      Leftovers leftovers;
      log.Stamp(Ts(1), nullptr, &leftovers);
      if (wake == Wake::kWithMovedLeftovers) {
        Leftovers moved;
        moved = std::move(leftovers);
        Leftovers again(std::move(moved));
      }
    }
    reader.join();
    EXPECT_TRUE(woken);
    // A reader behind the history returns at once, without a wait.
    EXPECT_TRUE(log.WaitForChanges(0, far));
    EXPECT_EQ(log.LastSeq(), 1u);
  }
}

// The catalog changes a store reports, with the collection's UUID on each, and none from a
// transaction's private store (whose pending changes are its document writes to commit).
TEST(ChangeLogTest, StoreReportsCatalogChanges) {
  Store store;
  base::MutexLock lock(store.mu);
  base::Result<Collection*> a =
      store.Create("db", "a", D({{"capped", Value::Bool(true)}, {"size", I(4096)}}));
  ASSERT_TRUE(a);
  std::string a_uuid = (*a)->uuid();
  bool created = false;
  Document spec = D({{"key", Obj({{"x", I(1)}})}, {"name", S("x_1")}});
  ASSERT_FALSE((*a)->CreateIndex(spec, &created));
  ASSERT_FALSE((*a)->DropIndex("x_1"));
  base::Result<Collection*> b = store.GetOrCreate("db", "b");
  ASSERT_TRUE(b);
  std::string b_uuid = (*b)->uuid();
  ASSERT_FALSE(store.Rename("db", "a", "db", "b", true));
  ASSERT_FALSE(store.Drop("db", "b"));
  store.changes().Stamp(Ts(10));
  std::vector<Change> got = store.changes().ChangesSince(0, 100);
  struct Want {
    ChangeKind kind;
    const char* coll;
    std::string uuid;
    std::string after;
  };
  std::string index = "{ v: 2, key: { x: 1 }, name: \"x_1\" }";
  const Want want[] = {
      {ChangeKind::kCreate, "a", a_uuid, "{ capped: true, size: 4096 }"},
      {ChangeKind::kCreateIndexes, "a", a_uuid, "{ indexes: [ " + index + " ] }"},
      {ChangeKind::kDropIndexes, "a", a_uuid, "{ indexes: [ " + index + " ] }"},
      {ChangeKind::kCreate, "b", b_uuid, "{}"},
      // The dropped target is named by the rename, with no drop of its own.
      {ChangeKind::kRename, "a", a_uuid,
       ToDebugString(Value::Doc(D(
           {{"dropTarget",
             Value::Binary(4, std::span(reinterpret_cast<const uint8_t*>(b_uuid.data()), 16))}})))},
      {ChangeKind::kDrop, "b", a_uuid, "(none)"},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].coll(), want[i].coll);
    EXPECT_EQ(got[i].ns->uuid, want[i].uuid);
    EXPECT_EQ(got[i].after ? ToDebugString(Value::Doc(got[i].after->tree())) : "(none)",
              want[i].after);
  }

  Store txn;
  txn.changes().KeepAfterImages();
  AssumePrivate(txn);
  base::Result<Collection*> t = txn.GetOrCreate("db", "t");
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->CreateIndex(spec, &created));
  ASSERT_FALSE((*t)->Insert(D({{"_id", I(1)}})));
  std::vector<Change> pending = txn.changes().TakePending();
  ASSERT_EQ(pending.size(), 1u) << "only the insert";
  EXPECT_TRUE(pending[0].is_document());
}

}  // namespace change_log_test
}  // namespace testcluster
