/*
 * Exercises a concurrent map from source UUID to collection entry, along with its optional index
 * from source namespace to source UUID. The single-threaded cases take entries through insertion,
 * lookup, replacement by a changed copy and deletion, then cover listing, reversing, cloning and
 * replacing whole maps. The flags given to Root decide whether an insert also fills the namespace
 * index, so cases that read the index pass the older-source flags. Log output is read back through
 * root.writer, and broken invariants are caught as fatal calls and compared by message. The last
 * case runs readers against writers on one shared map.
 */
#include "internal/tandry/globalstate/global_uuid_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/panic_for_test.h"
#include "internal/tandry/globalstate/test_support_test.h"

// Cases name only the options they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::globalstate {
namespace global_uuid_map_test {

using quarrogo::option::Some;
using testing::NewEntry;
using testing::Root;

// Leaves the last two fields null, as they are in the key an insert stores. A namespace with
// SourceUUID set does not match such a key.
collmetadata::Namespace NS(std::string db, std::string coll) {
  return collmetadata::Namespace{std::move(db), std::move(coll), nullptr, nullptr};
}

// With this one flag in the context, InsertCachedEntry also records the pair from database and
// source name to source UUID. Without it the index stays empty and lookups by namespace return an
// error.
tdcontext::GlobalVersionFlags OldSource() {
  return tdcontext::GlobalVersionFlags(
      std::set<tdcontext::GlobalVersionFlag>{tdcontext::GlobalVersionFlag::UseNamespaceOverUUID});
}

TEST(GlobalUUIDMap, InsertLookupAndDelete) {
  Root root;
  GlobalUUIDMap map({});
  auto first = NewEntry("db", "a", "a");
  EXPECT_EQ(map.GetCachedEntry(first->SrcUUID), nullptr);
  EXPECT_TRUE(map.InsertCachedEntry(root.ctx, first));
  // The published object is the given one.
  EXPECT_EQ(map.GetCachedEntry(first->SrcUUID), first.get());

  // Differs from the first entry in its names but takes over its source UUID, so the insert has to
  // return false and leave both the published object and the count as they were.
  auto same_src = NewEntry("db", "b", "b");
  same_src->SrcUUID = first->SrcUUID;
  EXPECT_FALSE(map.InsertCachedEntry(root.ctx, same_src));
  EXPECT_EQ(map.GetCachedEntry(first->SrcUUID), first.get());
  EXPECT_EQ(map.NumEntries(), 1u);

  // A UUID that was never inserted deletes nothing and gives false, which sets it apart from the
  // successful delete below.
  EXPECT_FALSE(map.DeleteCachedEntry(UUID::New()));
  EXPECT_TRUE(map.DeleteCachedEntry(first->SrcUUID));
  EXPECT_EQ(map.GetCachedEntry(first->SrcUUID), nullptr);
  EXPECT_EQ(map.NumEntries(), 0u);
  // A deleted UUID may be inserted again.
  EXPECT_TRUE(map.InsertCachedEntry(root.ctx, same_src));
  // Comparing addresses shows that the second object is published, not the deleted one brought
  // back.
  EXPECT_EQ(map.GetCachedEntry(first->SrcUUID), same_src.get());
}

// Enough entries to make the index grow several times, with deletions between.
TEST(GlobalUUIDMap, ManyEntriesThroughGrowth) {
  Root root;
  GlobalUUIDMap map({});
  std::vector<std::shared_ptr<UUIDEntry>> entries;
  // Integer division picks the victims: iterations 0, 3, 6 and 9 delete entries 0, 1, 3 and 4.
  // Entry 0 is therefore removed right after its own insert.
  for (int i = 0; i < 3000; ++i) {
    entries.push_back(NewEntry("db", "c" + std::to_string(i), "c"));
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, entries.back()));
    // Deletes half of the earlier entries, some of them twice.
    if (i % 3 == 0) (void)map.DeleteCachedEntry(entries[i / 2]->SrcUUID);
  }
  // Survivors are counted by lookup, then held against NumEntries and the full listing, so the
  // three views of the map must agree whatever was deleted.
  size_t present = 0;
  for (const auto& e : entries) {
    const UUIDEntry* got = map.GetCachedEntry(e->SrcUUID);
    if (got != nullptr) {
      EXPECT_EQ(got, e.get());
      ++present;
    }
  }
  EXPECT_EQ(present, map.NumEntries());
  EXPECT_EQ(map.GetAllCachedEntries().size(), present);
}

TEST(GlobalUUIDMap, NamespaceIndex) {
  struct Case {
    const char* name;
    tdcontext::GlobalVersionFlags flags;
    bool indexed;
  };
  const Case cases[] = {{"6.0 and newer", {}, false}, {"older source", OldSource(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root(eventlog::DebugLevel, c.flags);
    GlobalUUIDMap map({});
    auto e = NewEntry("db", "a", "x");
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
    // The result is a pair of UUID and error, and the error tests true when the namespace was not
    // found.
    auto [id, err] = map.GetSrcUUIDFromNamespace(root.ctx, NS("db", "a"));
    EXPECT_EQ(map.NumNamespaceToSrcUUIDMapEntriesForTest(), c.indexed ? 1u : 0u);
    // Without the flag nothing was indexed, so the lookup error must name the database and
    // collection, and the remaining steps, which need a stored pair, are skipped.
    if (!c.indexed) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(),
                "namespace {db a <nil> <nil>} does not exist in the namespaceToSrcUUIDMap");
      EXPECT_EQ(err.Database(), "db");
      EXPECT_EQ(err.Collection(), "a");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(id, e->SrcUUID);
    // A refused insert adds no pair; renames and deletions leave the pair under the old name.
    auto dup = NewEntry("db", "other", "x");
    // The name "other" is new while the UUID is taken. Had the refused insert still stored its
    // pair, the count checked below would be 2.
    dup->SrcUUID = e->SrcUUID;
    EXPECT_FALSE(map.InsertCachedEntry(root.ctx, dup));
    map.UpdateCachedSrcCollName(root.ctx, e->SrcUUID, "renamed");
    EXPECT_TRUE(map.DeleteCachedEntry(e->SrcUUID));
    EXPECT_EQ(map.NumNamespaceToSrcUUIDMapEntriesForTest(), 1u);
    EXPECT_EQ(map.GetSrcUUIDFromNamespace(root.ctx, NS("db", "a")).first, e->SrcUUID);
    EXPECT_TRUE(map.GetSrcUUIDFromNamespace(root.ctx, NS("db", "renamed")).second);
    // The UUID fields take part in the lookup.
    collmetadata::Namespace with_uuid = NS("db", "a");
    // A non-null pointer is enough to make this key differ from the stored one, whose UUID fields
    // are null.
    with_uuid.SourceUUID = std::make_shared<const quarro::bson::Binary>();
    EXPECT_TRUE(map.GetSrcUUIDFromNamespace(root.ctx, with_uuid).second);
    // An explicit store overwrites.
    const UUID other = UUID::New();
    map.InsertIntoNamespaceToSrcUUIDMap("db", "a", other);
    EXPECT_EQ(map.GetSrcUUIDFromNamespace(root.ctx, NS("db", "a")).first, other);
    EXPECT_EQ(map.NumNamespaceToSrcUUIDMapEntriesForTest(), 1u);
  }
}

TEST(GlobalUUIDMap, GetNCachedEntries) {
  Root root;
  GlobalUUIDMap map({});
  // Holds the addresses of the inserted entries, so a listing can be checked to return the
  // published objects and not copies.
  std::set<const UUIDEntry*> all;
  for (int i = 0; i < 10; ++i) {
    auto e = NewEntry("db", "c" + std::to_string(i), "c");
    all.insert(e.get());
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
  }
  struct Case {
    std::optional<size_t> n;
    size_t want;
  };
  // An absent count means no limit, while 0 asks for nothing. Counts above the size are cut down
  // to it, so 11 and SIZE_MAX both give 10.
  const Case cases[] = {{0, 0}, {3, 3}, {10, 10}, {11, 10}, {std::nullopt, 10}, {SIZE_MAX, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n ? std::to_string(*c.n) : "absent");
    std::vector<const UUIDEntry*> got = map.getNCachedEntries(c.n);
    EXPECT_EQ(got.size(), c.want);
    // A huge count reserves only what the map holds.
    EXPECT_LE(got.capacity(), 10u);
    for (const UUIDEntry* e : got) EXPECT_TRUE(all.contains(e));
    // A set drops repeats, so equal sizes prove that no entry was listed twice.
    EXPECT_EQ(std::set<const UUIDEntry*>(got.begin(), got.end()).size(), got.size());
  }
  std::vector<std::string> texts = map.getNCachedEntriesAsStrings(2);
  ASSERT_EQ(texts.size(), 2u);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(texts[0].rfind("{srcUUID: ", 0), 0u);
}

TEST(GlobalUUIDMap, CacheOnlyUpdates) {
  // `same` passes the value the entry already has, `change` passes a new one, and `changed` tells
  // whether an entry carries that new value. The two messages are the log lines expected from each
  // call.
  struct Case {
    const char* name;
    std::function<void(GlobalUUIDMap&, const tdcontext::C&, const UUIDEntry&)> same;
    std::function<void(GlobalUUIDMap&, const tdcontext::C&, const UUIDEntry&)> change;
    std::function<bool(const UUIDEntry&)> changed;
    const char* same_message;
    const char* change_message;
  };
  // Created before the table because the destination UUID lambdas capture it by reference.
  const UUID new_dst = UUID::New();
  const Case cases[] = {
      {"source name",
       [](auto& m, auto& ctx, auto& e) {
         m.UpdateCachedSrcCollName(ctx, e.SrcUUID, e.SrcCollName);
       },
       [](auto& m, auto& ctx, auto& e) { m.UpdateCachedSrcCollName(ctx, e.SrcUUID, "new"); },
       [](const UUIDEntry& e) { return e.SrcCollName == "new"; },
       "Source collection already has intended name.",
       "Updating source collection name in the cached UUID map."},
      {"destination name",
       [](auto& m, auto& ctx, auto& e) {
         m.UpdateCachedDstCollName(ctx, e.SrcUUID, e.DstCollName);
       },
       [](auto& m, auto& ctx, auto& e) { m.UpdateCachedDstCollName(ctx, e.SrcUUID, "new"); },
       [](const UUIDEntry& e) { return e.DstCollName == "new"; },
       "Destination collection already has intended name.",
       "Updating destination collection name in the cached UUID map."},
      {"destination UUID",
       [](auto& m, auto& ctx, auto& e) { m.UpdateCachedDstUUID(ctx, e.SrcUUID, e.DstUUID); },
       [&](auto& m, auto& ctx, auto& e) { m.UpdateCachedDstUUID(ctx, e.SrcUUID, new_dst); },
       [&](const UUIDEntry& e) { return e.DstUUID == new_dst; },
       "Cached entry has the same dst UUID as new entry", "Updating the dst uuid in the map."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    GlobalUUIDMap map({});
    auto e = NewEntry("db", "a", "b", {.Sharded = Some(true)});
    // Set before the insert so that its reset shows: each of the three updates must clear it in
    // the new copy, while Sharded is carried over.
    e->IsDstUUIDUpdatedInCCPhase = true;
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
    c.same(map, root.ctx, *e);
    EXPECT_EQ(map.GetCachedEntry(e->SrcUUID), e.get());  // the very same object
    EXPECT_EQ(root.writer->WithMessage(c.same_message).size(), 1u);

    // The test's own shared pointer keeps the first object alive, so it can still be read and
    // compared after the map has swapped in a copy.
    c.change(map, root.ctx, *e);
    const UUIDEntry* now = map.GetCachedEntry(e->SrcUUID);
    ASSERT_NE(now, e.get());
    EXPECT_TRUE(c.changed(*now));
    EXPECT_FALSE(c.changed(*e));  // the entry fetched before is untouched
    EXPECT_FALSE(now->IsDstUUIDUpdatedInCCPhase);
    EXPECT_TRUE(now->Sharded);
    auto lines = root.writer->WithMessage(c.change_message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["database"], "db");
    EXPECT_EQ(lines[0]["collectionUUID"], e->SrcUUID.String());
  }
}

TEST(GlobalUUIDMap, TrackDummyShardKeyIndexAlwaysPublishes) {
  Root root;
  GlobalUUIDMap map({});
  auto e = NewEntry("db", "a", "b");
  ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
  map.TrackDummyShardKeyIndexCacheOnly(root.ctx, e->SrcUUID);
  const UUIDEntry* first = map.GetCachedEntry(e->SrcUUID);
  EXPECT_TRUE(first->HasDummyShardKeyIndex);
  map.TrackDummyShardKeyIndexCacheOnly(root.ctx, e->SrcUUID);
  // The flag is already true, yet the second call publishes another copy and logs again, unlike
  // the name and UUID updates. The address comparison relies on the replaced entry staying
  // allocated, since a freed address could be reused.
  EXPECT_NE(map.GetCachedEntry(e->SrcUUID), first);
  EXPECT_TRUE(map.GetCachedEntry(e->SrcUUID)->HasDummyShardKeyIndex);
  auto lines = root.writer->WithMessage(
      "Tracking dummy shard key index. Will drop this index during commit.");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["clientType"], "destination");
}

TEST(GlobalUUIDMap, InvariantFailures) {
  Root root;
  GlobalUUIDMap map({});
  auto zero_src = NewEntry("db", "a", "b");
  // A default-constructed UUID is the zero value that inserts reject. It is set before the table
  // is built because the expected messages include the entry's text.
  zero_src->SrcUUID = UUID();
  auto zero_dst = NewEntry("db", "a", "b");
  zero_dst->DstUUID = UUID();
  const UUID missing = UUID::New();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"zero source UUID", [&] { (void)map.InsertCachedEntry(root.ctx, zero_src); },
       "source UUID must be nonzero (entry: " + zero_src->String() + ")"},
      {"zero destination UUID", [&] { (void)map.InsertCachedEntry(root.ctx, zero_dst); },
       "destination UUID must be nonzero (entry: " + zero_dst->String() + ")"},
      {"source name of a missing entry",
       [&] { map.UpdateCachedSrcCollName(root.ctx, missing, "x"); },
       "UUID map does not have entry with srcUUID " + missing.String() +
           " to update source collection name"},
      {"destination name of a missing entry",
       [&] { map.UpdateCachedDstCollName(root.ctx, missing, "x"); },
       "UUID map does not have entry with srcUUID " + missing.String() +
           " to update destination collection name"},
      {"destination UUID of a missing entry",
       [&] { map.UpdateCachedDstUUID(root.ctx, missing, UUID::New()); },
       "UUID map does not have entry with srcUUID " + missing.String() +
           " to update destination collection UUID"},
      {"dummy index of a missing entry",
       [&] { map.TrackDummyShardKeyIndexCacheOnly(root.ctx, missing); },
       "UUID map does not have entry with srcUUID " + missing.String() +
           " to update shouldDropDummyShardKeyIndex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is empty if the call returns without a fatal failure, so the assertion has to
    // come before the message is read.
    std::optional<base::FatalCallForTest> fatal = base::CatchFatalForTest(c.call);
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->message(), c.message);
  }
  // The zero checks must come before anything is stored: both rejected entries left the map empty.
  EXPECT_EQ(map.NumEntries(), 0u);
}

TEST(GlobalUUIDMap, ReverseUUIDMap) {
  Root root(eventlog::DebugLevel, OldSource());
  GlobalUUIDMap map({});
  // Sets many optional fields on purpose, so the checks below can tell those that survive the
  // reversal (database, collation, capped spec) from those that fall back to defaults.
  auto e = NewEntry("db", "n1", "n2",
                    {.Collation = Some(quarro::bson::D{{"locale", "fr"}}),
                     .CappedSpec = Some(CappedSpec{.Size = 100}),
                     .HasUniqueIndex = Some(true),
                     .Sharded = Some(true),
                     .ValidationLevel = Some(std::string("strict"))});
  e->HasDummyShardKeyIndex = true;
  e->IsDstUUIDUpdatedInCCPhase = true;
  auto plain = NewEntry("db", "p", "q", {.Collation = Some(quarro::bson::D{})});
  ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
  ASSERT_TRUE(map.InsertCachedEntry(root.ctx, plain));

  std::unique_ptr<GlobalUUIDMap> reversed = map.GetReverseUUIDMap(root.ctx);
  EXPECT_EQ(reversed->NumEntries(), 2u);
  EXPECT_EQ(reversed->GetCachedEntry(e->SrcUUID), nullptr);
  // The old destination UUID is now the key, and the names trade places: n1 to n2 becomes n2 to
  // n1.
  const UUIDEntry* r = reversed->GetCachedEntry(e->DstUUID);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->DstUUID, e->SrcUUID);
  EXPECT_EQ(r->SrcCollName, "n2");
  EXPECT_EQ(r->DstCollName, "n1");
  EXPECT_EQ(r->DbName, "db");
  EXPECT_EQ(*r->Collation, *e->Collation);
  EXPECT_EQ(*r->CappedSpec, *e->CappedSpec);
  EXPECT_FALSE(r->Sharded || r->HasUniqueIndex || r->HasDummyShardKeyIndex ||
               r->IsDstUUIDUpdatedInCCPhase || r->Clustered || r->HasTTLIndex ||
               r->PrepareConstraintValidationLevel);
  EXPECT_EQ(r->ValidationLevel, "");
  // An empty but present collation stays present.
  ASSERT_NE(reversed->GetCachedEntry(plain->DstUUID)->Collation, nullptr);
  // The namespace index is built for the new direction.
  EXPECT_EQ(reversed->GetSrcUUIDFromNamespace(root.ctx, NS("db", "n2")).first, e->DstUUID);

  // Two source UUIDs may share a destination in the forward map, so this insert succeeds.
  // Reversed, both entries would need the same key, which is fatal.
  auto twin = NewEntry("db", "t", "t");
  twin->DstUUID = e->DstUUID;
  ASSERT_TRUE(map.InsertCachedEntry(root.ctx, twin));
  std::optional<base::FatalCallForTest> fatal =
      base::CatchFatalForTest([&] { (void)map.GetReverseUUIDMap(root.ctx); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->message(),
            "Found duplicate destination UUID entry in UUID map: " + e->DstUUID.String());
}

TEST(GlobalUUIDMap, CloneSharesHolders) {
  Root root(eventlog::DebugLevel, OldSource());
  GlobalUUIDMap map({});
  auto e = NewEntry("db", "a", "b");
  ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
  std::unique_ptr<GlobalUUIDMap> clone = map.Clone();
  EXPECT_EQ(clone->NumNamespaceToSrcUUIDMapEntriesForTest(), 1u);
  // The rename swaps the entry inside a holder that both maps refer to, so the original sees it
  // too.
  clone->UpdateCachedDstCollName(root.ctx, e->SrcUUID, "through clone");
  EXPECT_EQ(map.GetCachedEntry(e->SrcUUID)->DstCollName, "through clone");
  // Only existing holders are shared. Each map has its own index, so an entry inserted into the
  // clone stays unknown to the original.
  auto fresh = NewEntry("db", "c", "c");
  ASSERT_TRUE(clone->InsertCachedEntry(root.ctx, fresh));
  EXPECT_EQ(map.GetCachedEntry(fresh->SrcUUID), nullptr);
  EXPECT_EQ(map.RawMapForComparison().UUIDMap.at(e->SrcUUID),
            clone->RawMapForComparison().UUIDMap.at(e->SrcUUID));
}

TEST(GlobalUUIDMap, ReplaceContentsWith) {
  Root root(eventlog::DebugLevel, OldSource());
  GlobalUUIDMap map({});
  auto e = NewEntry("db", "a", "b");
  ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
  const UUIDEntry* kept = map.GetCachedEntry(e->SrcUUID);
  std::unique_ptr<GlobalUUIDMap> reversed = map.GetReverseUUIDMap(root.ctx);
  map.ReplaceContentsWith(*reversed);
  // One entry, not two, shows that the old contents were dropped instead of merged. The namespace
  // index is replaced as well, leaving just the pair for "b".
  EXPECT_EQ(map.NumEntries(), 1u);
  EXPECT_EQ(map.GetCachedEntry(e->SrcUUID), nullptr);
  EXPECT_EQ(map.GetCachedEntry(e->DstUUID)->SrcCollName, "b");
  EXPECT_EQ(map.NumNamespaceToSrcUUIDMapEntriesForTest(), 1u);
  EXPECT_EQ(map.GetSrcUUIDFromNamespace(root.ctx, NS("db", "b")).first, e->DstUUID);
  EXPECT_EQ(kept->SrcCollName, "a");  // an entry handed out before stays readable
}

// Readers look entries up while writers rename them by copy and swap and insert new ones (which
// grows the index under the readers): every read finds its entry whole, and no insert is lost.
TEST(GlobalUUIDMap, ReadersDuringRenamesAndGrowth) {
  Root root(eventlog::InfoLevel);
  GlobalUUIDMap map({});
  // Filled before any thread starts and only read afterwards, so the threads share it without a
  // lock.
  std::vector<UUID> ids;
  for (int i = 0; i < 4; ++i) {
    auto e = NewEntry("db", "n0", "n0");
    ids.push_back(e->SrcUUID);
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
  }
  // Relaxed loads suffice in the readers because the flag only ends their loop and publishes no
  // other data.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!done.load(std::memory_order_relaxed)) {
        const UUID& id = ids[rng() % ids.size()];
        const UUIDEntry* e = map.GetCachedEntry(id);
        // Each name written here starts with 'n', from "n0" to "n2999", so another first character
        // would mean a damaged or half-built entry.
        if (e == nullptr || e->SrcUUID != id || e->DbName != "db" || e->SrcCollName[0] != 'n' ||
            e->DstCollName[0] != 'n') {
          bad.fetch_add(1);
        }
      }
    });
  }
  // Each inserting thread appends only to its own inner vector, and the outer one is never
  // resized, so no lock is needed.
  std::vector<std::vector<UUID>> inserted(2);
  {
    // The jthreads join when this block ends, so all writes are finished before the readers are
    // told to stop.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 3000; ++i) {
          // The offset w starts the two writers on different entries, but both cycle through all
          // four, so they can meet on the same one.
          map.UpdateCachedSrcCollName(root.ctx, ids[(i + w) % ids.size()], "n" + std::to_string(i));
          map.UpdateCachedDstCollName(root.ctx, ids[(i + w) % ids.size()], "n" + std::to_string(i));
        }
      });
    }
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 1500; ++i) {
          auto e = NewEntry("db", "n", "n");
          inserted[w].push_back(e->SrcUUID);
          if (!map.InsertCachedEntry(root.ctx, e)) bad.fetch_add(1);
        }
      });
    }
  }
  // Must precede clear(), which joins the readers; with the flag still false they would loop
  // forever and the join would never return.
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // Renames replace entries without changing the count, so the total is the 4 initial entries plus
  // 2 threads times 1500 inserts.
  EXPECT_EQ(map.NumEntries(), 4u + 3000u);
  for (const auto& list : inserted) {
    for (const UUID& id : list) EXPECT_NE(map.GetCachedEntry(id), nullptr);
  }
}

}  // namespace global_uuid_map_test
}  // namespace tandry::globalstate
