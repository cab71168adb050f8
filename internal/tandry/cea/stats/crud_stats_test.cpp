// The CRUD statistics: counting, the report's numbers (busiest appliers, spread disparity,
// distinct documents, coalescing), the exact JSON, merging across groups and the collection
// warnings.

#include "internal/tandry/cea/stats/crud_stats.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/tandry/cea/types/event_builder_test.h"
#include "internal/tandry/tdcontext/test_support_test.h"

namespace tandry::cea::stats {
namespace crud_stats_test {

using types::testing::DocBuilder;

// Fills the 16 bytes with consecutive values from the seed, so seed 1 gives 1 to 16. Different
// seeds differ in the first byte already and stand for different collections.
quarrogo::uuid::UUID MakeUUID(uint8_t seed) {
  quarrogo::uuid::UUID::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return quarrogo::uuid::UUID(b);
}

// The UUID comes from the seed and not from the name. Two events with different coll but the
// default seed therefore belong to one collection that was renamed.
types::ParsedEvent Event(std::string op, std::string coll, int32_t id, uint8_t uuid_seed = 1) {
  types::ParsedEvent e;
  e.OpType = std::move(op);
  e.Ns = collmetadata::Namespace{
      .DB = "db", .Coll = std::move(coll), .SourceUUID = nullptr, .DestinationUUID = nullptr};
  e.CollUUID = MakeUUID(uuid_seed);
  // Stored as a 32-bit integer; the type matters because it is part of the document hash.
  e.DocKey = DocBuilder().I32("_id", id).Raw();
  return e;
}

// The two-digit names keep the map in the order of the arguments: the first value goes to a00, the
// second to a01.
CountMap Counts(std::initializer_list<uint64_t> values) {
  CountMap m;
  int i = 0;
  for (uint64_t v : values) m[base::Sprintf("a%02d", i++)] = v;
  return m;
}

TEST(SpreadDisparity, Cases) {
  struct Case {
    const char* name;
    CountMap counts;
    int appliers;
    double want;
  };
  // The values compared are, for instance, 0, 0, 0, 8 in the first case and 0, 0, 3 in the one
  // expecting the root of 3. For {1, 3, 3} with 2 appliers the 1 is dropped and two equal counts
  // remain, hence 0.
  const Case cases[] = {
      {"all on one of 4", Counts({8}), 4, 2.0},
      {"even over 4", Counts({5, 5, 5, 5}), 4, 0},
      {"single event", Counts({1}), 4, 0},
      {"one applier", Counts({100}), 1, 0},
      {"3 events over 8 appliers, 3 used", Counts({1, 1, 1}), 8, 0},
      {"3 events over 8 appliers, 1 used", Counts({3}), 8, std::sqrt(3.0)},
      {"more appliers used than counted keeps the largest", Counts({1, 3, 3}), 2, 0},
      {"no events", {}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tolerance is needed because the results come from floating-point division and a square
    // root.
    EXPECT_NEAR(SpreadDisparity(c.counts, c.appliers), c.want, 1e-12);
  }
}

TEST(BusiestAppliers, TiesAtTheCutOffAndOrder) {
  CountMap tied;
  // Filled from the highest number down; the expected ascending result comes from the map's key
  // order together with the stable sort.
  for (int i = 24; i >= 0; --i) tied[base::Sprintf("group0_applier%02d", i)] = 7;
  OrderedCounts got = BusiestAppliers(tied);
  // All 25 are tied at the cut-off, so the result goes beyond the default limit of 20.
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got.front().first, "group0_applier00");
  EXPECT_EQ(got.back().first, "group0_applier24");

  // 18 at 10, 5 at 3, 2 at 1: the 20th largest is 3, so 23 stay, busiest first.
  CountMap mixed;
  // x00 and x01 get 1, x02 to x06 get 3, and x07 to x24 get 10.
  for (int i = 0; i < 25; ++i) mixed[base::Sprintf("x%02d", i)] = i < 2 ? 1 : (i < 7 ? 3 : 10);
  got = BusiestAppliers(mixed);
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[0], (std::pair<std::string, uint64_t>("x07", 10)));
  // Indexes 0 to 17 hold the eighteen tens, so 18 is the first applier with 3 events, and within
  // the tie the lowest identifier leads.
  EXPECT_EQ(got[18], (std::pair<std::string, uint64_t>("x02", 3)));
  EXPECT_EQ(got[22].second, 3u);

  EXPECT_TRUE(BusiestAppliers({}).empty());
}

// Compares the text literally, so it pins key order, the missing coalescing keys and the number
// format all at once. Document 1 is touched twice and document 2 once, which makes 2 distinct
// documents from 3 events.
TEST(PerGroupCRUDStats, ReportJSONKeyOrderAndOmissions) {
  PerGroupCRUDStats s(4);
  s.AddParsedEvent("group0_applier0", Event("insert", "c", 1));
  s.AddParsedEvent("group0_applier0", Event("update", "c", 1));
  s.AddParsedEvent("group0_applier1", Event("delete", "c", 2));
  CRUDStatsReport r = s.GetReport();
  EXPECT_EQ(r.EstimatedUniqueDocuments, 2);
  const std::string uuid = MakeUUID(1).String();
  // Shared by both levels of the expected text, since with a single collection its numbers equal
  // those of the group.
  const std::string coll_base =
      R"("totalEvents":3,"totalEventsPerType":{"delete":1,"insert":1,"update":1},)"
      R"("busiestAppliers":{"group0_applier0":2,"group0_applier1":1},"totalAppliers":4,)";
  // m = 3 values {0, 1, 2}: sample deviation 1 over mean 1.
  EXPECT_EQ(r.JSON(), "{" + coll_base +
                          R"("spreadDisparity":1,"estimatedUniqueDocuments":2,)"
                          R"("busiestCollections":[{)" +
                          coll_base +
                          R"("spreadDisparity":1,"estimatedUniqueDocuments":2,"namespace":"db.c",)"
                          R"("uuid":")" +
                          uuid + R"("}],"totalHotDocEvents":0,"coalescingEnabled":false})");

  // After the reset the applier count stays at 4, and totalEventsPerType goes back to null rather
  // than to an empty object.
  s.Reset();
  EXPECT_EQ(s.TotalAppliers(), 4);
  EXPECT_EQ(s.GetReport().JSON(),
            R"({"totalEvents":0,"totalEventsPerType":null,"busiestAppliers":{},"totalAppliers":4,)"
            R"("spreadDisparity":0,"estimatedUniqueDocuments":0,"busiestCollections":[],)"
            R"("totalHotDocEvents":0,"coalescingEnabled":false})");
}

TEST(PerGroupCRUDStats, DistinctDocumentsByIdentifierTypeAndValue) {
  PerGroupCRUDStats s(8);
  s.AddParsedEvent("a", Event("update", "c", 1));
  s.AddParsedEvent("a", Event("update", "c", 1));
  types::ParsedEvent as_long = Event("update", "c", 0);
  as_long.DocKey = DocBuilder().I64("_id", 1).Raw();  // same number, other type
  s.AddParsedEvent("a", as_long);
  // Same identifier in another collection: each collection has its own hash set, so it adds one
  // more to the group's estimate.
  s.AddParsedEvent("a", Event("update", "other", 1, /*uuid_seed=*/9));
  CRUDStatsReport r = s.GetReport();
  // Identifier 1 as a 32-bit and as a 64-bit integer in the first collection, plus 1 in the other.
  EXPECT_EQ(r.EstimatedUniqueDocuments, 3);
  ASSERT_EQ(r.BusiestCollections.size(), 2u);
  // The first entry is the collection with 3 events, ranked ahead of the one with a single event.
  EXPECT_EQ(r.BusiestCollections[0].EstimatedUniqueDocuments, 2);
  EXPECT_EQ(r.BusiestCollections[0].TotalEvents, 3u);
  // FNV-1a 64 of {0x10, 01 00 00 00}, worked out by hand from the published constants.
  uint64_t h = 14695981039346656037ULL;
  // 0x10 is the BSON type byte of a 32-bit integer, followed by the value 1 in little-endian
  // order.
  for (uint8_t b : {0x10, 0x01, 0x00, 0x00, 0x00}) h = (h ^ b) * 1099511628211ULL;
  EXPECT_EQ(HashDocumentID(Event("insert", "c", 1).GetDocumentID()), h);
}

TEST(PerGroupCRUDStats, ManyDocumentsOfCollectionsInTurn) {
  // Events of two collections in turn, each document of each seen three times, with more
  // documents than a small table holds and a renamed collection's new name: the counts, the
  // distinct documents and the latest namespace per collection; and again after a reset.
  PerGroupCRUDStats s(8);
  // The second round runs on the same object after Reset, which would expose a leftover pointer to
  // a removed collection or hashes that survived.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int pass = 0; pass < 3; ++pass) {
      // 500 distinct hashes make the table grow at the 49th, 97th, 193rd and 385th value, from 64
      // to 1024 slots. The second and third pass must add nothing.
      for (int32_t id = 0; id < 500; ++id) {
        s.AddParsedEvent("a", Event("update", "c", id));
        // Seed 9 throughout, so d and d2 are one collection, and only the very last event carries
        // the new name. Alternating with the line above makes each event switch collections.
        s.AddParsedEvent("b", Event("insert", pass == 2 && id == 499 ? "d2" : "d", id % 200, 9));
      }
    }
    // A copy counts on by itself.
    PerGroupCRUDStats copy = s;
    // Goes to the copy's own map, because copying leaves the remembered collection empty. Document
    // 1000 is new, hence 701 here, while the checks on s below still expect 700.
    copy.AddParsedEvent("a", Event("update", "c", 1000));
    EXPECT_EQ(copy.GetReport().EstimatedUniqueDocuments, 701);

    CRUDStatsReport r = s.GetReport();
    // 3 passes of 500 steps with 2 events each.
    EXPECT_EQ(r.TotalEvents, 3000u);
    EXPECT_EQ(r.EstimatedUniqueDocuments, 700);
    ASSERT_EQ(r.BusiestCollections.size(), 2u);
    std::map<std::string, const CollectionCRUDStatsReport*> by_uuid;
    // Both collections have 1500 events, so the lookup goes by UUID instead of relying on their
    // rank. The pointers lead into r, which has to stay alive.
    for (const auto& c : r.BusiestCollections) by_uuid[c.UUID] = &c;
    const CollectionCRUDStatsReport& c = *by_uuid.at(MakeUUID(1).String());
    const CollectionCRUDStatsReport& d = *by_uuid.at(MakeUUID(9).String());
    EXPECT_EQ(c.EstimatedUniqueDocuments, 500);
    EXPECT_EQ(c.TotalEvents, 1500u);
    EXPECT_EQ(c.Namespace, "db.c");
    EXPECT_EQ(d.EstimatedUniqueDocuments, 200);
    // One event with the new name is enough to replace it, although 1499 came with the old one.
    EXPECT_EQ(d.Namespace, "db.d2");
    s.Reset();
    EXPECT_EQ(s.GetReport().TotalEvents, 0u);
  }
}

TEST(PerGroupCRUDStats, EventWithoutDocumentIDIsCountedAndWarnedOnce) {
  tdcontext::testing::RootFixture f;
  PerGroupCRUDStats s(2, f.logger);
  for (int i = 0; i < 3; ++i) {
    types::ParsedEvent e = Event("insert", "c", 1);
    // An empty key document leaves the event without an identifier, while its namespace and UUID
    // stay set.
    e.DocKey = quarro::bson::Raw();
    s.AddParsedEvent("a", e);
  }
  CRUDStatsReport r = s.GetReport();
  EXPECT_EQ(r.TotalEvents, 3u);
  EXPECT_EQ(r.EstimatedUniqueDocuments, 0);
  // Three such events, but a single log line.
  EXPECT_EQ(f.writer
                ->WithMessage(
                    "A CRUD change event has no document ID; it is counted without its document.")
                .size(),
            1u);
}

// Two appliers applied events; a third only reported coalescing, which separates the totals from
// the restricted top list.
TEST(PerGroupCRUDStats, CoalescingFieldsAndTopAppliers) {
  PerGroupCRUDStats s(4);
  s.AddParsedEvent("group0_applier0", Event("update", "c", 1));
  s.AddParsedEvent("group0_applier1", Event("update", "c", 2));
  s.AddCoalescingStats("group0_applier0",
                       {.InputOps = 4, .OutputOps = 1, .EliminatedByRule = {{"update_merge", 3}}});
  s.AddCoalescingStats("group0_applier1", {.InputOps = 2, .OutputOps = 2, .EliminatedByRule = {}});
  // Coalesced but not among the busiest appliers: left out of the top list.
  s.AddCoalescingStats(
      "group0_applier9",
      {.InputOps = 10, .OutputOps = 1, .EliminatedByRule = {{"delete_discard", 9}}});
  CRUDStatsReport r = s.GetReport();
  // Parsed before comparing, so this test checks values and not the order of the keys.
  const nlohmann::json j = nlohmann::json::parse(r.JSON());
  // The totals include the applier outside the busiest list: 4 + 2 + 10 input, 1 + 2 + 1 output, 3
  // + 0 + 9 eliminated.
  EXPECT_EQ(j["coalescingInputEvents"], 16);
  EXPECT_EQ(j["coalescingOutputEvents"], 4);
  EXPECT_EQ(j["totalEventsCoalesced"], 12);
  EXPECT_EQ(j["totalEventsCoalescedByRule"],
            nlohmann::json::parse(R"({"delete_discard":9,"update_merge":3})"));
  // One entry remains: applier 1 eliminated nothing and applier 9 applied no counted event. 3 of 4
  // gives 75 percent.
  EXPECT_EQ(j["topCoalescingAppliers"],
            nlohmann::json::parse(R"({"group0_applier0":{"inputEvents":4,"outputEvents":1,)"
                                  R"("eliminatedEvents":3,"reductionPct":75}})"));
  // The report's raw per-applier map (for merging) keeps every applier, without percentages.
  ASSERT_TRUE(r.coalescingByApplier);
  EXPECT_EQ(r.coalescingByApplier->size(), 3u);
  EXPECT_EQ(r.coalescingByApplier->at("group0_applier9").ReductionPct, 0);
}

TEST(TopCoalescingAppliers, OrderAndLimit) {
  CoalescingByApplier m;
  for (int i = 0; i < 12; ++i) {
    // Applier i eliminates i of its 100 events, so its percentage equals its number and a00 drops
    // out as having eliminated nothing.
    m[base::Sprintf("a%02d", i)] = {.InputEvents = 100,
                                    .OutputEvents = 100 - uint64_t(i),
                                    .EliminatedEvents = uint64_t(i),
                                    .ReductionPct = 0};
  }
  // Ties with a11 on 11 eliminated events, but out of 50, which is 22 percent against 11.
  m["tie"] = {.InputEvents = 50,
              .OutputEvents = 39,
              .EliminatedEvents = 11,
              .ReductionPct = 0};  // higher pct
  // An empty busiest list turns the restriction off. Twelve candidates remain; the ten kept are
  // tie and a11 down to a03.
  CoalescingByApplier top = TopCoalescingAppliers(m, {});
  ASSERT_EQ(top.size(), 10u);
  EXPECT_TRUE(top.contains("tie"));
  EXPECT_TRUE(top.contains("a11"));
  EXPECT_TRUE(top.contains("a03"));
  EXPECT_FALSE(top.contains("a02"));
  EXPECT_FALSE(top.contains("a00"));  // nothing eliminated
  EXPECT_DOUBLE_EQ(top["tie"].ReductionPct, 22);
}

TEST(AggregateReports, OneCollectionThroughTwoGroups) {
  PerGroupCRUDStats g0(4), g1(4);
  g0.AddParsedEvent("group0_applier0", Event("insert", "c", 1));
  g0.AddParsedEvent("group0_applier0", Event("insert", "c", 2));
  // Keeps the default seed, so despite its name it belongs to the same collection as the two
  // inserts in the other group.
  types::ParsedEvent renamed = Event("update", "c_renamed", 3);
  g1.AddParsedEvent("group1_applier0", renamed);
  g1.AddParsedEvent("group1_applier1", Event("delete", "d", 4, /*uuid_seed=*/7));
  g0.AddCoalescingStats("group0_applier0", {.InputOps = 3, .OutputOps = 1, .EliminatedByRule = {}});
  g1.AddCoalescingStats("group1_applier0", {.InputOps = 2, .OutputOps = 1, .EliminatedByRule = {}});

  CRUDStatsReport m = AggregateReports({g0.GetReport(), g1.GetReport()}, true);
  EXPECT_TRUE(m.CoalescingEnabled);
  EXPECT_EQ(m.TotalEvents, 4u);
  // The appliers of the two groups are added, 4 + 4.
  EXPECT_EQ(m.TotalAppliers, 8);
  EXPECT_EQ(m.EstimatedUniqueDocuments, 4);
  EXPECT_EQ(m.TotalEventsPerType, (CountMap{{"delete", 1}, {"insert", 2}, {"update", 1}}));
  // The two appliers with one event each are ordered by identifier.
  EXPECT_EQ(
      m.BusiestAppliers,
      (OrderedCounts{{"group0_applier0", 2}, {"group1_applier0", 1}, {"group1_applier1", 1}}));
  ASSERT_EQ(m.BusiestCollections.size(), 2u);
  EXPECT_EQ(m.BusiestCollections[0].Namespace, "db.c");  // the first group's text
  // 2 inserts from the first group and 1 update from the second.
  EXPECT_EQ(m.BusiestCollections[0].TotalEvents, 3u);
  EXPECT_EQ(m.BusiestCollections[0].TotalAppliers, 8);
  EXPECT_EQ(m.BusiestCollections[1].Namespace, "db.d");
  // 3 + 2 input events, and 2 + 1 eliminated in the check that follows.
  EXPECT_EQ(m.CoalescingInputEvents, 5u);
  EXPECT_EQ(m.TotalEventsCoalesced, 3u);
  ASSERT_EQ(m.TopCoalescingAppliers.size(), 2u);
  EXPECT_EQ(m.TopCoalescingAppliers["group0_applier0"].EliminatedEvents, 2u);
}

// The two shortcuts of AggregateReports: no reports give an empty one with the flag set, a single
// report comes back unchanged but for the flag.
TEST(AggregateReports, NoneAndOne) {
  CRUDStatsReport none = AggregateReports({}, true);
  EXPECT_TRUE(none.CoalescingEnabled);
  EXPECT_EQ(none.TotalEvents, 0u);

  PerGroupCRUDStats g(3);
  g.AddParsedEvent("group0_applier2", Event("insert", "c", 1));
  CRUDStatsReport alone = g.GetReport();
  CRUDStatsReport merged = AggregateReports({alone}, true);
  // The flag is the one field the merge sets, so it has to be aligned before the texts are
  // compared.
  alone.CoalescingEnabled = true;
  EXPECT_EQ(merged.JSON(), alone.JSON());
}

TEST(CollectionCRUDStatsReport, Warnings) {
  const std::string kOut =
      "Most source writes appear to be from $out aggregations. If replication lag consistently "
      "increases, consider pausing workloads that run $out aggregations.";
  const std::string kLow =
      "The level of CEA parallelization for this collection is low. This might mean that "
      "relatively few documents are being constantly updated. Tandry may not be able to keep "
      "pace with the source's workload.";
  struct Case {
    const char* name;
    std::string ns;
    double disparity;
    uint64_t events;
    std::vector<std::string> want;
  };
  // The cases sit on the edges of the conditions: the prefix has to start the collection part,
  // 10.0 is still quiet and 10.01 is not, 999 events are too few and 1000 suffice.
  const Case cases[] = {
      {"$out collection", "db.tmp.agg_out.123", 0, 1, {kOut}},
      {"name only contains the prefix", "db.x.tmp.agg_out.1", 0, 1, {}},
      {"disparity 10.0 exactly", "db.c", 10.0, 5000, {}},
      {"disparity 10.01 with 1000 events", "db.c", 10.01, 1000, {kLow}},
      {"disparity 10.01 with 999 events", "db.c", 10.01, 999, {}},
      {"both, in order", "db.tmp.agg_out.9", 12, 2000, {kOut, kLow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the lines read below belong to this case alone.
    tdcontext::testing::RootFixture f;
    CollectionCRUDStatsReport r;
    r.Namespace = c.ns;
    r.SpreadDisparity = c.disparity;
    r.TotalEvents = c.events;
    r.MaybeLogWarnings(f.root, std::chrono::seconds(10));
    std::vector<std::string> got;
    for (const nlohmann::json& l : f.writer->Lines()) {
      got.push_back(l["message"]);
      EXPECT_EQ(l["level"], "warn");
      EXPECT_EQ(l["timeInterval"], "10s");
      // The report is logged as nested JSON, not as a quoted string, so its fields can be read
      // directly.
      EXPECT_EQ(l["recentCRUDStatistics"]["namespace"], c.ns);
    }
    // Compares the whole list, which also fixes the order of the two warnings and the absence of
    // further ones.
    EXPECT_EQ(got, c.want);
  }
}

TEST(HotDocEvents, CounterAddsUp) {
  // The counter is process-wide and has no reset, so the test checks the difference instead of an
  // absolute value.
  const uint64_t before = GetHotDocEventCount();
  AddHotDocEvent();
  AddHotDocEvent();
  EXPECT_EQ(GetHotDocEventCount() - before, 2u);
}

}  // namespace crud_stats_test
}  // namespace tandry::cea::stats
