/*
 * Checks the decision rules on hand-built index infos, mostly through one table whose rows compare
 * the whole text of the decision or error, and then the log records that sanitizing leaves behind.
 * A spec builder supplies what a listing would show, a Shape supplies readiness and shard defects,
 * and Info joins the two. Most rules need nothing but these values, but rows whose specs differ
 * run commands on the fixture's cluster, so the tests that take decisions call StartCluster first.
 */
#include "internal/tandry/indexcatalog/index_checker_decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {
namespace index_checker_decision_test {

namespace bson = quarro::bson;
using bson::D;
using util::collectionutils::testing::CatalogFixture;
using Category = IndexCheckerDecisionCategory;

// The part of an IndexInfo that depends on how the shards hold the index and not on its spec. The
// defaults describe a ready index without shard defects.
struct Shape {
  bool ready = true;
  std::vector<std::string> missing;
  std::vector<D> inconsistent;
};
Shape NotReady() { return Shape{false, {}, {}}; }
// This shape and SplitUnique stay ready, so on a destination they get past the RetryLater rule and
// reach the rule for their defect.
Shape MissingOn(std::string shard) { return Shape{true, {std::move(shard)}, {}}; }
// The shards disagree on unique.
Shape SplitUnique() {
  return Shape{true, {}, {D{{"k", "unique"}, {"v", true}}, D{{"k", "unique"}, {"v", false}}}};
}

// Joins a spec and a shape. The loop must run before spec is moved into the info, because it takes
// Name from the spec's own name field.
std::optional<IndexInfo> Info(D spec, Shape shape = Shape{true, {}, {}}) {
  IndexInfo info;
  for (const auto& e : spec) {
    if (e.Key == "name") info.Name = *e.Value.As<std::string>();
  }
  info.Spec = std::move(spec);
  // A shape with a shard defect claims two shards; without one the count is 0, which is the
  // NumShards:0 in the expected text of the row where sanitizing fails.
  info.NumShards = shape.missing.empty() && shape.inconsistent.empty() ? 0 : 2;
  info.Ready = shape.ready;
  info.MissingFromShards = std::move(shape.missing);
  info.InconsistentOptions = std::move(shape.inconsistent);
  return info;
}

// Options go after name, so Plain({{"sparse", true}}) lists v, key, name, sparse. The order
// matters where a test compares the printed spec, as in the error for a partial source.
D Plain(D options = {}) {
  D spec{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}};
  for (auto& e : options) spec.push_back(std::move(e));
  return spec;
}

const D kSimple{{"locale", "simple"}};

// A text index as a source lists it, and as the destination stores it once built.
D TextAsListed() {
  return D{{"v", int32_t{2}}, {"key", D{{"title", "text"}}}, {"name", "t"}, {"collation", kSimple}};
}
// Here the key no longer names title, which has moved into weights with the value 1, and the
// version fields are extra. It therefore differs from TextAsListed until the listed form has been
// sanitized.
D TextAsStored() {
  return D{{"v", int32_t{2}},
           {"key", D{{"_fts", "text"}, {"_ftsx", int32_t{1}}}},
           {"name", "t"},
           {"weights", D{{"title", int32_t{1}}}},
           {"default_language", "english"},
           {"language_override", "language"},
           {"textIndexVersion", int32_t{3}},
           {"collation", kSimple}};
}

// The decisions read the destination only to sanitize; the cluster is the destination.
class IndexCheckerDecision : public CatalogFixture {};

// Goes by the numeric values, so renumbering an enumerator fails here. The value 5 names no
// enumerator and reaches the fallback after the switch; the cast is valid because the enum has
// uint32_t as its fixed underlying type.
TEST_F(IndexCheckerDecision, CategoryNames) {
  const std::vector<std::pair<uint32_t, std::string>> names = {
      {0, "Create"},   {1, "Drop"},       {2, "DoneCreate"},
      {3, "DoneDrop"}, {4, "RetryLater"}, {5, "Undefined index checker decision"}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(String(static_cast<Category>(value)), name);
  }
}

// Several rows satisfy more than one rule and so pin the order of the rules: a destination still
// building, paired with a partial source at commit, must give RetryLater and not the partial index
// error.
TEST_F(IndexCheckerDecision, DecisionTable) {
  StartCluster();
  struct Case {
    const char* name;
    std::optional<IndexInfo> source;
    std::optional<IndexInfo> destination;
    bool during_commit;
    std::string want;  // the decision's text, or the error's text when sentinel or prefix is set
    // A row with a sentinel expects that error in the chain and the exact text. A row with
    // error_prefix compares only the start of the text, and a row with neither expects no error.
    const LabeledError* sentinel = nullptr;
    bool error_prefix = false;
  };
  // In the row on deferred options the source is unique with an expiry of 3600 and the destination
  // is not unique with 2147483647, yet the specs match, since the comparison leaves those options
  // out. The sparse row still differs after sanitizing and ends in Drop, while the row with an
  // empty key makes the build on the destination fail.
  const Case cases[] = {
      {"neither side", std::nullopt, std::nullopt, false,
       "DoneDrop (source state: nonexistent; destination state: nonexistent; specs match? no)"},
      {"source gone, destination ready", std::nullopt, Info(Plain()), false,
       "Drop (source state: nonexistent; destination state: fully exists; specs match? no)"},
      {"source gone, destination still building", std::nullopt, Info(Plain(), NotReady()), false,
       "RetryLater (source state: nonexistent; destination state: not ready; specs match? no)"},
      {"destination building beats a partial source at commit", Info(Plain(), MissingOn("s2")),
       Info(Plain(), NotReady()), true,
       "RetryLater (source state: incomplete; destination state: not ready; specs match? yes)"},
      {"source building, no destination", Info(Plain(), NotReady()), std::nullopt, false,
       "Create (source state: not ready; destination state: nonexistent; specs match? no)"},
      {"equal but for the deferred options",
       Info(Plain({{"unique", true}, {"expireAfterSeconds", int64_t{3600}}})),
       Info(Plain({{"expireAfterSeconds", int32_t{2147483647}}})), false,
       "DoneCreate (source state: fully exists; destination state: fully exists; specs match? "
       "yes)"},
      {"partial source, no destination, outside commit", Info(Plain(), MissingOn("s2")),
       std::nullopt, false,
       "DoneDrop (source state: incomplete; destination state: nonexistent; specs match? no)"},
      {"partial source, destination ready, outside commit", Info(Plain(), MissingOn("s2")),
       Info(Plain()), false,
       "Drop (source state: incomplete; destination state: fully exists; specs match? yes)"},
      {"partial source during commit", Info(Plain(), MissingOn("s2")), std::nullopt, true,
       "index `a_1` ([{v 2} {key [{a 1}]} {name a_1}]) is missing from shards on the source: "
       "[s2]: tandry does not support indexes that are missing on some shards; please restart "
       "the migration after fixing the issue",
       &ErrPartialIndexes},
      {"inconsistent source, destination ready, outside commit", Info(Plain(), SplitUnique()),
       Info(Plain()), false,
       "Drop (source state: inconsistent; destination state: fully exists; specs match? yes)"},
      {"inconsistent source during commit", Info(Plain(), SplitUnique()), Info(Plain()), true,
       "some specs for index are inconsistent across shards on the source (specs: [[{k unique} "
       "{v true}] [{k unique} {v false}]]): tandry does not support indexes that have "
       "inconsistent specs across shards; please restart the migration after fixing the issue",
       &ErrInconsistentIndexes},
      {"inconsistent destination", Info(Plain()), Info(Plain(), SplitUnique()), false,
       "Drop (source state: fully exists; destination state: inconsistent; specs match? yes)"},
      {"incomplete destination that matches", Info(Plain()), Info(Plain(), MissingOn("s2")), false,
       "Create (source state: fully exists; destination state: incomplete; specs match? yes)"},
      {"a form the destination normalises away", Info(TextAsListed()), Info(TextAsStored()), false,
       "DoneCreate (source state: fully exists; destination state: fully exists; specs match? "
       "yes)"},
      {"a normalised form on an incomplete destination", Info(TextAsListed()),
       Info(TextAsStored(), MissingOn("s2")), true,
       "Create (source state: fully exists; destination state: incomplete; specs match? yes)"},
      {"a real difference survives sanitizing", Info(Plain({{"sparse", true}})), Info(Plain()),
       false,
       "Drop (source state: fully exists; destination state: fully exists; specs match? no)"},
      {"sanitizing fails", Info(D{{"v", int32_t{2}}, {"key", D{}}, {"name", "a_1"}}), Info(Plain()),
       false,
       "failed to sanitize index specification ({Name:a_1 Spec:[{Key:v Value:2} {Key:key "
       "Value:[]} {Key:name Value:a_1}] NumShards:0 Ready:true MissingFromShards:[] "
       "InconsistentOptions:[]}): failed to create index on the destination for sanitization",
       nullptr, true},
  };
  for (const Case& c : cases) {
    // Puts the row's name into the failure output. A failed ASSERT below returns from the whole
    // test, so the rows after it do not run.
    SCOPED_TRACE(c.name);
    IndexDecider decider{
        .DuringCommit = c.during_commit, .RetrySettings = settings_, .Destination = dst_};
    auto [decision, err] = decider.GetIndexDecision(ctx_, c.source ? &*c.source : nullptr,
                                                    c.destination ? &*c.destination : nullptr);
    if (c.sentinel == nullptr && !c.error_prefix) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(decision.String(), c.want);
      continue;
    }
    ASSERT_TRUE(err) << decision.String();
    // Holds for all error rows, since their sources are named a_1 and each error return in
    // GetIndexDecision attaches the source's name.
    EXPECT_EQ(err.IndexName(), "a_1");
    // Must leave before the sentinel checks: such a row has a null sentinel, which base::Is below
    // would dereference.
    if (c.error_prefix) {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, *c.sentinel));
    EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  }
}

// The decision text alone does not show that a round trip took place. The two log messages do, one
// written before sanitizing and one after it.
TEST_F(IndexCheckerDecision, SanitizingLogsBothSpecs) {
  StartCluster();
  IndexDecider decider{.DuringCommit = false, .RetrySettings = settings_, .Destination = dst_};
  auto src = Info(TextAsListed());
  auto dst = Info(TextAsStored());
  auto [decision, err] = decider.GetIndexDecision(ctx_, &*src, &*dst);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(decision.SpecsMatch);
  auto before = writer_->WithMessage(
      "The destination's index mismatches the source's specifications. Sanitizing the source's "
      "index specifications to double-check the mismatch.");
  // One decision sanitizes at most once, so a second record would mean a repeated round trip.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["level"], "info");
  EXPECT_EQ(before[0]["indexName"], "t");
  EXPECT_EQ(before[0]["srcSpec"],
            "[{v 2} {key [{title text}]} {name t} {collation [{locale simple}]}]");
  EXPECT_TRUE(before[0].contains("dstSpec"));
  auto after = writer_->WithMessage(
      "Fetched sanitized source index by 1) creating the index in a dummy collection on the "
      "destination then 2) reading the index back.");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["indexName"], "t");
  EXPECT_EQ(after[0]["origSrcSpec"], before[0]["srcSpec"]);
  // The listed source spec has no textIndexVersion, so finding it shows that this text was read
  // back from the destination and is not the source spec logged again.
  EXPECT_NE(after[0]["sanitizedSrcSpec"].get<std::string>().find("textIndexVersion"),
            std::string::npos);
}

}  // namespace index_checker_decision_test
}  // namespace tandry::indexcatalog
