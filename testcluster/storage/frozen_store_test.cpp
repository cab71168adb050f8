// A frozen store (what transactions take their snapshot from without the store's lock): current
// while the store is unchanged and no longer once anything changes it, reported to the log or
// not; each copy taken from it holds the store as it was frozen and changes on its own, also when
// many threads copy it while the store goes on changing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/query/key_string.h"
#include "testcluster/storage/store.h"

namespace testcluster {
namespace frozen_store_test {

constexpr size_t kMax = 64;

DocPtr Doc(int id, int u) { return StoredDocument::FromTree(D({{"_id", I(id)}, {"u", I(u)}})); }

// The u of _id id in c, -1 when missing.
int64_t UOf(Collection& c, int id) {
  std::optional<int64_t> rid = c.FindById(I(id));
  if (!rid) return -1;
  return static_cast<int64_t>(c.ParseRecord(*rid)->Get("u")->num);
}

// A store holding db.c with _ids 0..n-1 (u = _id) and a unique index on u.
void Fill(Store& store, int n) REQUIRES(store.mu) {
  base::Result<Collection*> c = store.GetOrCreate("db", "c");
  ASSERT_TRUE(c);
  bool created = false;
  ASSERT_FALSE((*c)->CreateIndex(
      D({{"key", Obj({{"u", I(1)}})}, {"name", S("u_1")}, {"unique", Value::Bool(true)}}),
      &created));
  for (int i = 0; i < n; ++i) ASSERT_FALSE((*c)->Insert(Doc(i, i)));
  store.changes().Stamp(Value::Timestamp(10, 1));
}

TEST(FrozenStoreTest, CurrentUntilAnyChangeOfTheStore) {
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
  };
  const Case cases[] = {
      {"an insert",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         ASSERT_FALSE(s.GetCollection("db", "c")->Insert(Doc(500, 500)));
       }},
      {"a replacement",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         Collection* c = s.GetCollection("db", "c");
         ASSERT_FALSE(c->Replace(*c->FindById(I(3)), Doc(3, 700), true));
       }},
      {"a removal",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         Collection* c = s.GetCollection("db", "c");
         c->Remove(*c->FindById(I(3)));
       }},
      {"a record put back unreported",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         Collection* c = s.GetCollection("db", "c");
         c->Restore(*c->FindById(I(3)), nullptr);
       }},
      {"an index made",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         bool created = false;
         ASSERT_FALSE(s.GetCollection("db", "c")->CreateIndex(
             D({{"key", Obj({{"v", I(1)}})}, {"name", S("v_1")}}), &created));
       }},
      {"an index's option",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         s.GetCollection("db", "c")->SetIndexOption("u_1", "hidden", Value::Bool(true));
       }},
      {"an index's state",
       [](Store& s)
           NO_THREAD_SAFETY_ANALYSIS { s.GetCollection("db", "c")->SetIndexReady("u_1", false); }},
      {"an index no longer unique",
       [](Store& s)
           NO_THREAD_SAFETY_ANALYSIS { s.GetCollection("db", "c")->MakeNonUnique("u_1"); }},
      {"a collection option",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         s.GetCollection("db", "c")->SetOption("validationLevel", S("moderate"));
       }},
      {"a search index",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS {
         s.GetCollection("db", "c")->search_indexes().push_back({"id", "default", "search", {}});
       }},
      {"a collection made",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS { ASSERT_TRUE(s.GetOrCreate("db", "d")); }},
      {"the collection dropped",
       [](Store& s) NO_THREAD_SAFETY_ANALYSIS { ASSERT_FALSE(s.Drop("db", "c")); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Store store;
    base::MutexLock lock(store.mu);
    Fill(store, 10);
    std::shared_ptr<const Store::Frozen> replaced;
    std::shared_ptr<const Store::Frozen> frozen =
        store.Freeze(Value::Timestamp(10, 1), kMax, &replaced);
    ASSERT_NE(frozen, nullptr);
    EXPECT_EQ(replaced, nullptr);
    EXPECT_EQ(store.CurrentFrozen(), frozen);
    // A later freeze with nothing changed keeps the copy and its time.
    EXPECT_EQ(store.Freeze(Value::Timestamp(11, 1), kMax, &replaced), frozen);
    EXPECT_EQ(TsBits(frozen->ts), TsBits(Value::Timestamp(10, 1)));
    EXPECT_EQ(replaced, nullptr);

    k.change(store);
    if (HasFatalFailure()) return;
    EXPECT_EQ(store.CurrentFrozen(), nullptr);
    std::shared_ptr<const Store::Frozen> next =
        store.Freeze(Value::Timestamp(12, 1), kMax, &replaced);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, frozen);
    EXPECT_EQ(replaced, frozen) << "the caller lets go of the old copy";
    EXPECT_EQ(store.CurrentFrozen(), next);

    // The old copy still holds the store as it was frozen.
    Store txn;
    AssumePrivate(txn);
    frozen->CopyInto(txn);
    Collection* c = txn.GetCollection("db", "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size(), 10u);
    EXPECT_EQ(UOf(*c, 3), 3);
    EXPECT_EQ(UOf(*c, 500), -1);
    EXPECT_EQ(c->indexes().size(), 2u);
    EXPECT_TRUE(c->indexes()[1].unique);
    EXPECT_TRUE(c->indexes()[1].ready);
    EXPECT_TRUE(c->search_indexes().empty());
    EXPECT_EQ(txn.GetCollection("db", "d"), nullptr);
  }
}

TEST(FrozenStoreTest, NoneOverTheLimitOfCollections) {
  Store store;
  base::MutexLock lock(store.mu);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.GetOrCreate("db", "c" + std::to_string(i)));
  std::shared_ptr<const Store::Frozen> replaced;
  EXPECT_EQ(store.Freeze(Value::Timestamp(1, 1), 2, &replaced), nullptr);
  EXPECT_EQ(store.CurrentFrozen(), nullptr);
  std::shared_ptr<const Store::Frozen> frozen = store.Freeze(Value::Timestamp(1, 1), 3, &replaced);
  ASSERT_NE(frozen, nullptr);
  ASSERT_TRUE(store.GetOrCreate("db", "c3"));
  EXPECT_EQ(store.Freeze(Value::Timestamp(2, 1), 3, &replaced), nullptr);
  EXPECT_EQ(replaced, frozen);
  EXPECT_EQ(store.CurrentFrozen(), nullptr) << "no stale copy is kept";
}

// The ordered _id index is built by the first range read. Built on the store itself, it makes the
// frozen copy stale, so the next one shares it with every transaction copied from it; built on a
// transaction's copy, it stays that copy's own. Either way a range read finds the same records.
TEST(FrozenStoreTest, CopiesFrozenAfterTheFirstRangeReadShareTheOrderedIdIndex) {
  constexpr int kDocs = 3000;
  Store store;
  base::MutexLock lock(store.mu);
  Fill(store, kDocs);
  Collection* live = store.GetCollection("db", "c");
  ASSERT_NE(live, nullptr);
  std::shared_ptr<const Store::Frozen> replaced;
  std::shared_ptr<const Store::Frozen> before =
      store.Freeze(Value::Timestamp(10, 1), kMax, &replaced);
  ASSERT_NE(before, nullptr);

  IdRange range;
  range.low = OrderedKey(I(100));
  range.high = OrderedKey(I(2500));
  range.high_inclusive = false;
  const std::vector<int64_t> wanted = live->RecordsInIdRange(range);
  ASSERT_EQ(wanted.size(), 2400u);
  EXPECT_EQ(store.CurrentFrozen(), nullptr) << "the copy without the index is no longer kept";

  std::shared_ptr<const Store::Frozen> after =
      store.Freeze(Value::Timestamp(10, 1), kMax, &replaced);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  for (const auto& [name, frozen, shares] : {std::tuple{"frozen after the read", after, true},
                                             std::tuple{"frozen before the read", before, false}}) {
    SCOPED_TRACE(name);
    Store txn;
    AssumePrivate(txn);
    frozen->CopyInto(txn);
    Collection* c = txn.GetCollection("db", "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->SharingForTest().shared_id_order_runs > 0, shares);
    EXPECT_EQ(c->RecordsInIdRange(range), wanted);
  }
  // A transaction's own build leaves the store's frozen copy alone.
  EXPECT_EQ(store.CurrentFrozen(), after);
}

// Threads copy one frozen store at once, while the store changes under its lock on another
// thread, and each writes its copy: every copy starts as the store was frozen and shows only its
// own writes; the store shows none of theirs.
TEST(FrozenStoreTest, CopiesTakenAtOnceWhileTheStoreChangesAreEachTheirOwn) {
  constexpr int kDocs = 3000;
  constexpr int kThreads = 8;
  Store store;
  std::shared_ptr<const Store::Frozen> frozen;
  {
    base::MutexLock lock(store.mu);
    Fill(store, kDocs);
    std::shared_ptr<const Store::Frozen> replaced;
    frozen = store.Freeze(Value::Timestamp(10, 1), kMax, &replaced);
    ASSERT_NE(frozen, nullptr);
  }
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      base::MutexLock lock(store.mu);
      Collection* c = store.GetCollection("db", "c");
      const int id = i * 7 % kDocs;
      ASSERT_FALSE(c->Replace(*c->FindById(I(id)), Doc(id, 100000 + i), true));
      ASSERT_FALSE(c->Insert(Doc(kDocs + i, 200000 + i)));
    }
  });
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      Store txn;
      AssumePrivate(txn);
      frozen->CopyInto(txn);
      Collection* c = txn.GetCollection("db", "c");
      // Each thread rewrites its own stripe of documents and inserts its own.
      for (int id = t; id < kDocs; id += kThreads) {
        if (c->Replace(*c->FindById(I(id)), Doc(id, 300000 + id * kThreads + t), true)) {
          failures[t] = "replace failed";
          return;
        }
      }
      if (c->Insert(Doc(900000 + t, 900000 + t))) failures[t] = "insert failed";
      for (int id = 0; id < kDocs; ++id) {
        const int64_t want = id % kThreads == t ? 300000 + id * kThreads + t : id;
        if (UOf(*c, id) != want) {
          failures[t] = "_id " + std::to_string(id) + " reads " + std::to_string(UOf(*c, id));
          return;
        }
      }
      for (int other = 0; other < kThreads; ++other) {
        if ((UOf(*c, 900000 + other) != -1) != (other == t)) failures[t] = "another's insert";
      }
      if (c->size() != static_cast<size_t>(kDocs) + 1) failures[t] = "size";
    });
  }
  for (std::thread& r : readers) r.join();
  writer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  base::MutexLock lock(store.mu);
  Collection* c = store.GetCollection("db", "c");
  EXPECT_EQ(c->size(), static_cast<size_t>(kDocs) + 2000);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(UOf(*c, 900000 + t), -1);
  EXPECT_EQ(UOf(*c, 1), 1) << "a document only the copies wrote";
  Store again;
  AssumePrivate(again);
  frozen->CopyInto(again);
  EXPECT_EQ(again.GetCollection("db", "c")->size(), static_cast<size_t>(kDocs));
  EXPECT_EQ(UOf(*again.GetCollection("db", "c"), 7), 7) << "the frozen copy kept its state";
}

// A store copied lazily from a frozen one (a transaction's) takes each collection from it when
// first named, and every one it has not taken yet when the catalog is listed: each as it was
// frozen, whatever the store did since, and the one taken first with the changes made to it. The
// frozen store goes with the copy's Clear.
TEST(FrozenStoreTest, ALazyCopyTakesEachCollectionWhenFirstNamed) {
  Store store;
  std::weak_ptr<const Store::Frozen> held;
  Store txn;
  AssumePrivate(txn);
  txn.changes().KeepAfterImages();
  {
    base::MutexLock lock(store.mu);
    Fill(store, 10);
    for (const char* name : {"d", "e"}) {
      base::Result<Collection*> c = store.GetOrCreate("other", name);
      ASSERT_TRUE(c);
      ASSERT_FALSE((*c)->Insert(Doc(1, 1)));
    }
    std::shared_ptr<const Store::Frozen> replaced;
    std::shared_ptr<const Store::Frozen> frozen =
        store.Freeze(Value::Timestamp(10, 1), kMax, &replaced);
    ASSERT_NE(frozen, nullptr);
    held = frozen;
    txn.CopyLazily(std::move(frozen));
    // The store changes on: the copy reads none of it.
    ASSERT_FALSE(store.GetCollection("other", "d")->Insert(Doc(2, 2)));
    ASSERT_FALSE(store.GetCollection("db", "c")->Insert(Doc(100, 100)));
    (void)store.Freeze(Value::Timestamp(11, 1), kMax, &replaced);
  }
  EXPECT_EQ(txn.GetCollection("db", "missing"), nullptr);
  Collection* c = txn.GetCollection("db", "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(UOf(*c, 100), -1);
  ASSERT_FALSE(c->Replace(*c->FindById(I(3)), Doc(3, 33), true));
  EXPECT_EQ(txn.GetCollection("db", "c"), c) << "taken once";

  // Another copy of the same frozen store, cleared without taking anything.
  Store again;
  AssumePrivate(again);
  again.CopyLazily(held.lock());
  std::vector<std::tuple<std::string, std::string, size_t>> listed;
  for (const auto& [db, database] : txn.databases()) {
    for (const auto& [name, coll] : database.collections)
      listed.emplace_back(db, name, coll->size());
  }
  using Entry = std::tuple<std::string, std::string, size_t>;
  EXPECT_EQ(listed, (std::vector<Entry>{{"db", "c", 10}, {"other", "d", 1}, {"other", "e", 1}}));
  EXPECT_EQ(UOf(*txn.GetCollection("db", "c"), 3), 33) << "the first one taken kept its change";
  EXPECT_EQ(UOf(*txn.GetCollection("other", "d"), 2), -1);
  ASSERT_FALSE(held.expired()) << "held by the other copy";
  again.Clear();
  EXPECT_TRUE(held.expired()) << "let go of by a copy that took all of it, and with a Clear";
}

}  // namespace frozen_store_test
}  // namespace testcluster
