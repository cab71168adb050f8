/*
 * Exercises the index-correction catalog at two levels: plain tests encode and decode keys and
 * entries in memory, and fixture tests run the catalog's methods against a started cluster. Each
 * fixture test begins with the metadata collection already created, writes through the catalog,
 * and reads back either the decoded entry or the raw stored document, because decoding hides
 * integer widths and missing fields. Entries are kept apart by the seed of their UUID or by index
 * name, so several table rows can share one collection. The last test runs a writer thread against
 * a checker loop to exercise the counter protocol under real interleaving.
 */
#include "internal/tandry/indexcatalog/index_correction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"

namespace tandry::indexcatalog {
namespace index_correction_test {

namespace bson = quarro::bson;
using bson::A;
using bson::D;
using util::collectionutils::testing::CatalogFixture;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;

const std::string kMeta(constants::kMetadataDBName);

// Fills the UUID with consecutive bytes starting at seed, so seed 1 gives 1, 2, up to 16. Two
// different seeds differ in the first byte already, so their keys cannot collide.
quarrogo::uuid::UUID FixedUUID(uint8_t seed) {
  quarrogo::uuid::UUID::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return quarrogo::uuid::UUID(b);
}

// The defaults let a test vary one part of the key at a time, for instance the same index name
// under another collection UUID or another database.
IndexCorrectionKey Key(const std::string& index, uint8_t seed = 1, const std::string& db = "app") {
  return IndexCorrectionKey{.SrcDBName = db, .CollUUID = FixedUUID(seed), .IndexName = index};
}

// Goes through marshalled bytes because the decoder takes a raw document, not a D. The check is
// EXPECT because gtest's ASSERT macros need a function that returns void.
base::Result<IndexCorrectionEntry> Decode(const D& doc) {
  auto bytes = bson::Marshal(doc);
  EXPECT_TRUE(bytes.has_value());
  return DecodeIndexCorrectionEntry(bson::Raw(bson::SharedBytes(*std::move(bytes))));
}

// Sorted because the listings return entries in the server's order, which the tests must not
// depend on. Only index names survive, so a test that compares them needs distinct names.
std::vector<std::string> Names(const std::vector<IndexCorrectionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ID.IndexName);
  std::sort(out.begin(), out.end());
  return out;
}

// Named after the API: inside, the catalog type is spelled indexcatalog::IndexCorrection.
class IndexCorrection : public CatalogFixture {
 protected:
  // The cluster has to be started before catalog_ is filled, since the catalog takes dst_ as it is
  // at that moment. A LabeledError tests true when it holds an error, so ASSERT_FALSE here and
  // below means the call succeeded.
  void SetUp() override {
    StartCluster();
    catalog_ = indexcatalog::IndexCorrection{.Client = dst_, .RetrySettings = settings_};
    ASSERT_FALSE(catalog_.CreateIndexCorrectionCollection(ctx_, *dst_));
  }
  // The stored document of key as canonical Extended JSON; null when there is none.
  Json Stored(const IndexCorrectionKey& key) {
    // Reads past the catalog with an equality match on the whole _id document, so a test can see
    // the exact field order, number widths and absent fields.
    auto [bytes, err] =
        dst_->Database(kMeta)
            .Collection("indexCorrection")
            .FindOne(ctx_, base::reflect::Value::OfConst(D{{"_id", key.ToDocument()}}))
            .Raw();
    // Any error gives null, not only a missing document, so a test that needs the document should
    // first check that it got an object.
    if (err) return Json();
    return ToJson(bytes);
  }
  // Reports a failed read or a missing entry without stopping the test, then hands back a default
  // entry so that the caller's own comparisons still run.
  IndexCorrectionEntry Get(const IndexCorrectionKey& key) {
    auto [entry, err] = catalog_.GetIndexCorrectionEntry(ctx_, key);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(entry.has_value()) << key.String();
    return entry.value_or(IndexCorrectionEntry{});
  }
  std::vector<std::string> ToCheck() {
    auto [entries, err] = catalog_.GetIndexesToCheck(ctx_);
    EXPECT_FALSE(err) << err.Message();
    return Names(entries);
  }

  indexcatalog::IndexCorrection catalog_;
};

// D keeps its elements in insertion order, so walking it shows the order that the equality match
// on _id depends on.
TEST(IndexCorrectionKey, TextAndDocumentOrder) {
  const IndexCorrectionKey key = Key("a_1");
  EXPECT_EQ(key.String(),
            "{srcDbName: app, collUUID: " + FixedUUID(1).String() + ", indexName: a_1}");
  std::vector<std::string> order;
  for (const auto& e : key.ToDocument()) order.push_back(e.Key);
  EXPECT_EQ(order, (std::vector<std::string>{"dbName", "collUUID", "indexName"}));
}

// Each row is marshalled and decoded on its own. Rows that must fail leave the expected values at
// their defaults, as these are not looked at.
TEST(IndexCorrectionEntry, DecodesBothCounterWidthsAndRefusesWrongTypes) {
  const D id = Key("a_1").ToDocument();
  struct Case {
    std::string name = {};
    D doc = {};
    bool ok = false;
    int64_t should = 0;
    int64_t last = 0;
    std::optional<int32_t> expiry = std::nullopt;
    bool has_time = false;
  };
  // The expiry rows mark the edges of the conversion: 3600.9 becomes 3600 and an int64 60 is
  // accepted, but 1e12 lies above the int32 maximum of 2147483647 and is refused rather than
  // wrapped. Counters left out of a document read as 0.
  const std::vector<Case> cases = {
      {"made by an increment",
       D{{"_id", id},
         {"lastEventClusterTime", bson::Timestamp{5, 1}},
         {"shouldCorrectCounter", int32_t{1}}},
       true, 1, 0, std::nullopt, true},
      {"null time, int64 counters",
       D{{"_id", id},
         {"lastEventClusterTime", bson::Null{}},
         {"shouldCorrectCounter", int64_t{7}},
         {"lastCorrectedCounter", int64_t{6}}},
       true, 7, 6},
      {"double expiry is truncated",
       D{{"_id", id},
         {"shouldCorrectCounter", int64_t{0}},
         {"collModOptions", D{{"expireAfterSeconds", 3600.9}}}},
       true, 0, 0, 3600},
      {"int64 expiry", D{{"_id", id}, {"collModOptions", D{{"expireAfterSeconds", int64_t{60}}}}},
       true, 0, 0, 60},
      {"expiry past 32 bits", D{{"_id", id}, {"collModOptions", D{{"expireAfterSeconds", 1e12}}}},
       false},
      {"counter as text", D{{"_id", id}, {"shouldCorrectCounter", "1"}}, false},
      {"time as number", D{{"_id", id}, {"lastEventClusterTime", int32_t{5}}}, false},
      {"uuid of the wrong subtype",
       D{{"_id", D{{"dbName", "app"},
                   {"collUUID", bson::Binary{.Subtype = 0, .Data = std::vector<uint8_t>(16, 1)}},
                   {"indexName", "a_1"}}}},
       false},
      {"no _id", D{{"shouldCorrectCounter", int32_t{1}}}, false},
      {"flag as number", D{{"_id", id}, {"collModOptions", D{{"unique", int32_t{1}}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<IndexCorrectionEntry> entry = Decode(c.doc);
    // Fatal on mismatch, because the lines below dereference the result and must not do so when
    // decoding failed.
    ASSERT_EQ(entry.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(entry->ID, Key("a_1"));
    EXPECT_EQ(entry->ShouldCorrectCounter, c.should);
    EXPECT_EQ(entry->LastCorrectedCounter, c.last);
    EXPECT_EQ(entry->LastEventClusterTime.has_value(), c.has_time);
    // Only rows that name an expiry look at the options; for the others their presence is not
    // checked.
    if (c.expiry) {
      ASSERT_TRUE(entry->CollModOptions.has_value());
      EXPECT_EQ(entry->CollModOptions->ExpireAfterSeconds, c.expiry);
    }
  }
}

// SetUp has already created the collection, so the call here is the second one and must report
// success for a collection that exists.
TEST_F(IndexCorrection, CreatingTheCollectionTwiceSucceedsWithTheSimpleCollation) {
  EXPECT_FALSE(catalog_.CreateIndexCorrectionCollection(ctx_, *dst_));
  auto [specs, err] = dst_->Database(kMeta).ListCollectionSpecifications(
      ctx_, base::reflect::Value::OfConst(D{{"name", "indexCorrection"}}));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(ToJson(specs[0].Options)["collation"]["locale"], "simple");
}

// Checks the stored bytes and the decoded entry separately: a layout change that the encoder and
// decoder made together would still pass the round trip, but not the comparison with the literal
// JSON.
TEST_F(IndexCorrection, SetStoresTheLayoutAndGetReadsItBack) {
  const IndexCorrectionKey key = Key("a_1");
  IndexCorrectionEntry with_options{.ID = key,
                                    .LastEventClusterTime = bson::Timestamp{5, 1},
                                    .ShouldCorrectCounter = 0,
                                    .LastCorrectedCounter = 0,
                                    .CollModOptions = IndexCollModOptions{
                                        .Unique = true, .ExpireAfterSeconds = 60, .Hidden = true}};
  ASSERT_FALSE(catalog_.SetIndexCorrectionEntry(ctx_, with_options));
  Json stored = Stored(key);
  ASSERT_TRUE(stored.is_object());
  std::vector<std::string> order;
  // Relies on Json iterating its keys in stored order; a type that sorted them would put
  // collModOptions right after _id.
  for (auto it = stored.begin(); it != stored.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"_id", "lastEventClusterTime", "shouldCorrectCounter",
                                             "lastCorrectedCounter", "collModOptions"}));
  EXPECT_EQ(stored["_id"]["collUUID"]["$binary"]["subType"], "04");
  EXPECT_EQ(stored["lastEventClusterTime"], Json::parse(R"({"$timestamp":{"t":5,"i":1}})"));
  // Canonical Extended JSON names the width, so this shows that a set writes an int64 even for 0,
  // unlike the int32 that an increment creates.
  EXPECT_EQ(stored["shouldCorrectCounter"], Json::parse(R"({"$numberLong":"0"})"));
  // PrepareUnique was never given, so it must be missing from the document rather than stored as
  // false.
  EXPECT_EQ(
      stored["collModOptions"],
      Json::parse(R"({"unique":true,"expireAfterSeconds":{"$numberInt":"60"},"hidden":true})"));
  EXPECT_EQ(Get(key), with_options);

  // A replacement by the same key drops what the new entry leaves out.
  IndexCorrectionEntry plain{.ID = key, .ShouldCorrectCounter = 1};
  ASSERT_FALSE(catalog_.SetIndexCorrectionEntry(ctx_, plain));
  stored = Stored(key);
  EXPECT_FALSE(stored.contains("collModOptions"));
  // An unknown time is stored as an explicit null, whereas absent options leave no field at all.
  EXPECT_TRUE(stored["lastEventClusterTime"].is_null());
  EXPECT_EQ(Get(key), plain);

  auto [absent, err] = catalog_.GetIndexCorrectionEntry(ctx_, Key("missing"));
  EXPECT_FALSE(err);
  EXPECT_FALSE(absent.has_value());
}

TEST_F(IndexCorrection, IncrementOfAnUnknownIndexCreatesAnEntryToCheck) {
  const IndexCorrectionKey key = Key("b_1");
  ASSERT_FALSE(catalog_.IncrementShouldCorrectCounter(ctx_, key, bson::Timestamp{9, 2}));
  Json stored = Stored(key);
  // The created counter is an int32 and lastCorrectedCounter is missing, so the decoder has to
  // accept both widths and supply the 0 itself.
  EXPECT_EQ(stored["shouldCorrectCounter"], Json::parse(R"({"$numberInt":"1"})"));
  EXPECT_FALSE(stored.contains("lastCorrectedCounter"));
  const IndexCorrectionEntry entry = Get(key);
  EXPECT_EQ(entry.ShouldCorrectCounter, 1);
  EXPECT_EQ(entry.LastCorrectedCounter, 0);
  EXPECT_EQ(entry.LastEventClusterTime, (bson::Timestamp{9, 2}));
  // The missing lastCorrectedCounter counts as different from 1, which is what puts a freshly
  // created entry on the checker's list.
  EXPECT_EQ(ToCheck(), std::vector<std::string>{"b_1"});
}

TEST_F(IndexCorrection, IncrementsKeepTheLatestEventTimeInEitherOrder) {
  // Both times share the second 10 and differ only in the ordinal, so the later one is found only
  // if both parts are compared.
  const bson::Timestamp t1{10, 1}, t2{10, 2};
  struct Case {
    std::string name;
    bool stored_first;  // an initialization entry exists before the events
    std::vector<bson::Timestamp> times;
  };
  const std::vector<Case> cases = {{"in order", true, {t1, t2}},
                                   {"out of order", true, {t2, t1}},
                                   {"out of order, no entry before", false, {t2, t1}}};
  uint8_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new seed per row gives each its own entry; with a shared one the counters of earlier rows
    // would add up.
    const IndexCorrectionKey key = Key("c_1", seed++);
    int64_t before = 0;
    if (c.stored_first) {
      before = 3;
      ASSERT_FALSE(
          catalog_.SetIndexCorrectionEntry(ctx_, {.ID = key,
                                                  .LastEventClusterTime = bson::Timestamp{1, 1},
                                                  .ShouldCorrectCounter = before,
                                                  .LastCorrectedCounter = before}));
    }
    for (const bson::Timestamp& t : c.times) {
      ASSERT_FALSE(catalog_.IncrementShouldCorrectCounter(ctx_, key, t));
    }
    const IndexCorrectionEntry entry = Get(key);
    // With a stored entry the result is 3 + 2 = 5; without one the first event creates the entry
    // at 1 and the second raises it to 2.
    EXPECT_EQ(entry.ShouldCorrectCounter, before + 2);
    EXPECT_EQ(entry.LastEventClusterTime, t2);
  }
}

TEST_F(IndexCorrection, IncrementForACollectionRaisesOnlyItsExistingEntries) {
  // The last two keys each differ from a in just one part, the UUID or the database, so a filter
  // that ignored either part would raise an entry it should not.
  const IndexCorrectionKey a = Key("a_1", 1), b = Key("b_1", 1), other = Key("a_1", 2);
  const IndexCorrectionKey other_db = Key("a_1", 1, "other");
  for (const auto& k : {a, b, other, other_db}) {
    ASSERT_FALSE(catalog_.SetIndexCorrectionEntry(
        ctx_, {.ID = k, .LastEventClusterTime = bson::Timestamp{1, 1}}));
  }
  ASSERT_FALSE(catalog_.IncrementShouldCorrectCounterForCollection(
      ctx_, "app", bson::Timestamp{4, 4}, FixedUUID(1)));
  for (const auto& k : {a, b}) {
    EXPECT_EQ(Get(k).ShouldCorrectCounter, 1) << k.String();
    EXPECT_EQ(Get(k).LastEventClusterTime, (bson::Timestamp{4, 4}));
  }
  EXPECT_EQ(Get(other).ShouldCorrectCounter, 0);
  EXPECT_EQ(Get(other_db).ShouldCorrectCounter, 0);
  // No upsert: a collection without entries gets none.
  ASSERT_FALSE(catalog_.IncrementShouldCorrectCounterForCollection(
      ctx_, "app", bson::Timestamp{4, 5}, FixedUUID(9)));
  auto [all, err] = catalog_.GetAllIndexes(ctx_);
  ASSERT_FALSE(err);
  // Still the four entries set above: the call for seed 9 matched nothing and inserted nothing.
  EXPECT_EQ(all.size(), 4u);
}

TEST_F(IndexCorrection, FinishSettlesOnlyWhatTheCheckerRead) {
  const IndexCollModOptions unique{.Unique = true};
  const IndexCollModOptions hidden{.Hidden = true};
  struct Case {
    std::string name;
    int64_t stored;  // shouldCorrectCounter when the finish arrives
    int64_t n;       // the counter the checker read
    const IndexCollModOptions* given;
    bool still_to_check;
    std::optional<IndexCollModOptions> options_after;
  };
  // The stored counter must be at least n for the write to happen. With 3 stored and n = 2 it
  // does: lastCorrectedCounter becomes 2, and since 3 differs from 2 the entry stays listed. With
  // 1 stored and n = 2 nothing is written, so the old options remain.
  const std::vector<Case> cases = {
      {"settled at n, options replaced", 2, 2, &hidden, false, hidden},
      {"settled at n, options removed", 2, 2, nullptr, false, std::nullopt},
      {"an event after the read keeps it to check", 3, 2, &hidden, true, hidden},
      {"a lower stored counter matches nothing", 1, 2, nullptr, true, unique},
  };
  uint8_t seed = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index name has to be unique as well as the seed, because ToCheck returns names only.
    const IndexCorrectionKey key = Key("f_" + std::to_string(seed), seed);
    ++seed;
    ASSERT_FALSE(
        catalog_.SetIndexCorrectionEntry(ctx_, {.ID = key,
                                                .LastEventClusterTime = bson::Timestamp{2, 1},
                                                .ShouldCorrectCounter = c.stored,
                                                .LastCorrectedCounter = 0,
                                                .CollModOptions = unique}));
    ASSERT_FALSE(catalog_.FinishCheckingIndex(ctx_, key, c.n, c.given));
    const IndexCorrectionEntry entry = Get(key);
    EXPECT_EQ(entry.ShouldCorrectCounter, c.stored);
    EXPECT_EQ(entry.LastCorrectedCounter, c.stored >= c.n ? c.n : 0);
    EXPECT_EQ(entry.CollModOptions, c.options_after);
    // Looks for this row's name instead of comparing the whole list, since earlier rows that are
    // still to be checked remain in the collection.
    const std::vector<std::string> to_check = ToCheck();
    EXPECT_EQ(std::find(to_check.begin(), to_check.end(), key.IndexName) != to_check.end(),
              c.still_to_check);
  }

  // An entry that is gone: nothing is written, and the debug line says why.
  ASSERT_FALSE(catalog_.FinishCheckingIndex(ctx_, Key("gone", 99), 1, nullptr));
  auto [absent, err] = catalog_.GetIndexCorrectionEntry(ctx_, Key("gone", 99));
  EXPECT_FALSE(err);
  EXPECT_FALSE(absent.has_value());
  const std::string line = "Couldn't find IndexCorrectionEntry with key " +
                           Key("gone", 99).String() +
                           " and shouldCorrectCounter field >= 1 while trying to update it after "
                           "being checked by the IndexCheckerService. This may be due to retrying "
                           "on transient issues.";
  // The last table row also matched nothing, but the message contains the key, so only the line
  // for the missing entry is counted.
  auto lines = writer_->WithMessage(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["collection"], "indexCorrection");
  EXPECT_EQ(lines[0]["indexName"], "gone");
  EXPECT_EQ(lines[0]["clientType"], "destination");
}

TEST_F(IndexCorrection, ListingsSelectTheirEntries) {
  const IndexCollModOptions ttl{.ExpireAfterSeconds = 30};
  // Both counters 0 with deferred options: nothing to check, but commit must see it.
  ASSERT_FALSE(catalog_.SetIndexCorrectionEntry(
      ctx_, {.ID = Key("settled_ttl"), .ShouldCorrectCounter = 0, .CollModOptions = ttl}));
  // Built after the copy: to check, no options.
  ASSERT_FALSE(catalog_.SetIndexCorrectionEntry(
      ctx_, {.ID = Key("after_copy"), .ShouldCorrectCounter = 1, .LastCorrectedCounter = 0}));
  // int32 counter from an increment against an int64 lastCorrectedCounter of the same value.
  ASSERT_FALSE(catalog_.IncrementShouldCorrectCounter(ctx_, Key("widths"), bson::Timestamp{3, 3}));
  // Leaves an int32 1 beside an int64 1. The server compares numbers by value, so the entry counts
  // as settled and must not appear in the list below.
  ASSERT_FALSE(catalog_.FinishCheckingIndex(ctx_, Key("widths"), 1, nullptr));

  EXPECT_EQ(ToCheck(), std::vector<std::string>{"after_copy"});
  auto [with_options, err] = catalog_.GetIndexesWithCollModOptions(ctx_);
  ASSERT_FALSE(err) << err.Message();
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(Names(with_options), std::vector<std::string>{"settled_ttl"});
  EXPECT_EQ(with_options[0].CollModOptions, ttl);
  auto [all, all_err] = catalog_.GetAllIndexes(ctx_);
  ASSERT_FALSE(all_err);
  EXPECT_EQ(Names(all), (std::vector<std::string>{"after_copy", "settled_ttl", "widths"}));
}

// Inserts directly, since the catalog can only write well-formed keys. The document has no
// lastCorrectedCounter, so it passes the filter and reaches the decoder, where one bad entry fails
// the whole listing and no partial result comes back.
TEST_F(IndexCorrection, ADocumentThatDoesNotDecodeFailsTheListing) {
  Run(kMeta, D{{"insert", "indexCorrection"},
               {"documents", A{D{{"_id", "not a key"}, {"shouldCorrectCounter", int32_t{1}}}}}});
  auto [entries, err] = catalog_.GetIndexesToCheck(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to decode index correction entry"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(entries.empty());
}

// Events keep arriving while a checker reads and finishes: every finish is conditional on what it
// read, so once the events stop the entry is either still to check or settled at the last counter,
// and a final pass always settles it at the number of events.
TEST_F(IndexCorrection, RacingEventsAreNeverMarkedReconciledUnseen) {
  const IndexCorrectionKey key = Key("race_1");
  // Starts with 1 against 0, so the entry is on the checker's list before the first event arrives.
  ASSERT_FALSE(catalog_.SetIndexCorrectionEntry(
      ctx_, {.ID = key, .LastEventClusterTime = bson::Timestamp{1, 1}, .ShouldCorrectCounter = 1}));
  constexpr int kEvents = 40;
  std::atomic<bool> done{false};
  std::thread events([&] {
    for (int i = 0; i < kEvents; ++i) {
      EXPECT_FALSE(catalog_.IncrementShouldCorrectCounter(
          ctx_, key, bson::Timestamp{100, static_cast<uint32_t>(i + 1)}));
    }
    // Set after the last increment has returned, so once the loop below sees it, all 40 events are
    // stored.
    done = true;
  });
  // One checker pass: it finishes each entry at the counter the listing returned, never at a
  // freshly read one, because an event in between must stay visible as a difference.
  auto check_once = [&] {
    auto [entries, err] = catalog_.GetIndexesToCheck(ctx_);
    EXPECT_FALSE(err) << err.Message();
    for (const IndexCorrectionEntry& e : entries) {
      EXPECT_FALSE(catalog_.FinishCheckingIndex(ctx_, e.ID, e.ShouldCorrectCounter, nullptr));
      const IndexCorrectionEntry after = Get(e.ID);
      EXPECT_GE(after.ShouldCorrectCounter, e.ShouldCorrectCounter);
      // Exact even during the race, since this thread is the only one that writes
      // lastCorrectedCounter. If the listing read 5 and two events followed, the entry now holds 7
      // and 5 and stays to be checked.
      EXPECT_EQ(after.LastCorrectedCounter, e.ShouldCorrectCounter);
    }
    return entries.size();
  };
  while (!done) check_once();
  events.join();
  const IndexCorrectionEntry before_last_pass = Get(key);
  // Both outcomes are legitimate here: the last pass of the loop may have run before or after the
  // final event.
  if (before_last_pass.LastCorrectedCounter != before_last_pass.ShouldCorrectCounter) {
    EXPECT_EQ(ToCheck(), std::vector<std::string>{"race_1"});
  }
  check_once();
  const IndexCorrectionEntry settled = Get(key);
  // The initial 1 plus 40 events gives 41, so no increment was lost or applied twice.
  EXPECT_EQ(settled.ShouldCorrectCounter, 1 + kEvents);
  EXPECT_EQ(settled.LastCorrectedCounter, 1 + kEvents);
  EXPECT_EQ(settled.LastEventClusterTime, (bson::Timestamp{100, kEvents}));
  EXPECT_TRUE(ToCheck().empty());
}

}  // namespace index_correction_test
}  // namespace tandry::indexcatalog
