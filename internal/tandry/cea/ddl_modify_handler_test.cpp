/*
 * Drives modify events through the DDL applier and checks what each one leaves behind: commands
 * sent to the destination, attributes in the UUID map entry, index correction counters and log
 * lines. A test tracks a collection, builds an applier, applies an event under the source UUID and
 * then reads back the recorded commands and the entry. The recorder gathers commands until it is
 * cleared, so tests clear it before the step whose commands they examine. Within one test the
 * entries and collections carry over from step to step, and later steps often rely on that.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/cea/ddl_event_applier.h"
#include "internal/tandry/cea/ddl_fixture_for_test.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "shared/labelederror/label.h"

// Option records are filled by designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace ddl_modify_handler_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::uuid::UUID;
using D = bson::D;
using A = bson::A;
using Json = testing::ddlt::Json;

class ModifyEvents : public testing::DDLFixture {
 protected:
  void SetUp() override { StartClusters(); }

  // The keys of each collMod the destination received, in order.
  std::vector<std::vector<std::string>> CollModKeys() {
    // One inner list per command, with its keys in the order sent, so comparing with the expected
    // lists also checks the order of the parts.
    std::vector<std::vector<std::string>> out;
    for (const Json& cmd : Sent("collMod")) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : cmd.items()) {
        // These fields accompany a command whatever the applier does and would blur the
        // comparison. collectionUUID is left in on purpose: it shows that the collMod was
        // addressed by UUID.
        if (k == "writeConcern" || k == "lsid" || k == "$clusterTime" || k == "$db" ||
            k == "txnNumber" || k == "$readPreference") {
          continue;
        }
        keys.push_back(k);
      }
      out.push_back(keys);
    }
    return out;
  }
};

using Keys = std::vector<std::vector<std::string>>;

// The cases share one applier and two collections, so their order matters. The "constraint"
// recorded by the second case is still expected in the later cases on "orders", and the prepare
// flag sends two defaults when first turned on but nothing the second time, as the destination
// then has them. The first case lists the level before the validator and still expects the
// validator first in the command.
TEST_F(ModifyEvents, CollectionModifications) {
  const bson::D validator{{"a", D{{"$exists", true}}}};
  struct Case {
    const char* name;
    std::string coll;
    D desc;
    // The expected collMods, one key list each; an empty list means that the destination must
    // receive none.
    Keys collmods;
    std::string level;  // recorded in the entry afterwards
    // The prepare flag expected in the entry after the case, whether or not this event touched it.
    bool prepare;
  } cases[] = {
      {"validator and level, level first in the event",
       "orders",
       {{"validationLevel", "strict"}, {"validator", validator}},
       {{"collMod", "validator", "validationLevel", "collectionUUID"}},
       "strict",
       false},
      {"constraint level alone",
       "orders",
       {{"validationLevel", "constraint"}},
       {},
       "constraint",
       false},
      {"action beside constraint",
       "orders",
       {{"validationLevel", "constraint"}, {"validationAction", "warn"}},
       {{"collMod", "validationAction", "collectionUUID"}},
       "constraint",
       false},
      {"pre and post images",
       "orders",
       {{"changeStreamPreAndPostImages", D{{"enabled", true}}}},
       {{"collMod", "changeStreamPreAndPostImages", "collectionUUID"}},
       "constraint",
       false},
      {"prepare flag off", "fresh", {{"prepareConstraintValidationLevel", false}}, {}, "", false},
      {"prepare flag on adds the missing defaults",
       "fresh",
       {{"prepareConstraintValidationLevel", true}},
       {{"collMod", "validationLevel", "validationAction", "collectionUUID"}},
       "",
       true},
      {"prepare flag on again: the defaults are there",
       "fresh",
       {{"prepareConstraintValidationLevel", true}},
       {},
       "",
       true},
      {"collation alone", "orders", {{"collation", D{{"locale", "fr"}}}}, {}, "constraint", false},
  };
  const UUID src = Track("app", "orders");
  const UUID fresh = Track("app", "fresh");
  auto applier = Applier();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the commands of the case before, so the comparison sees only what this event sent.
    recorder_.Clear();
    const UUID& id = c.coll == "orders" ? src : fresh;
    LabeledError err = Apply(*applier, Event("modify", "app", c.coll, c.desc), id);
    // A failure ends the whole test here, since later cases build on the state this one leaves.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(CollModKeys(), c.collmods);
    EXPECT_EQ(Entry(id)->ValidationLevel, c.level);
    EXPECT_EQ(Entry(id)->PrepareConstraintValidationLevel, c.prepare);
  }
  // The collMods carried the destination UUID and the values of the event.
  recorder_.Clear();
  ASSERT_FALSE(Apply(*applier, Event("modify", "app", "orders", D{{"validator", validator}}), src));
  std::vector<Json> sent = Sent("collMod");
  // The size is asserted before sent[0] is read, so a missing command fails the test and is not
  // indexed.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["collMod"], "orders");
  EXPECT_EQ(sent[0]["validator"]["a"]["$exists"], true);
}

TEST_F(ModifyEvents, CollModFollowsARenameOnTheDestination) {
  const UUID src = Track("app", "orders");
  // Renames the collection directly on the destination, while the event below still names
  // "orders". Only the UUID can lead the applier to the new name.
  Run(dst_, "admin", D{{"renameCollection", "app.orders"}, {"to", "app.elsewhere"}});
  auto applier = Applier();
  ASSERT_FALSE(
      Apply(*applier, Event("modify", "app", "orders", D{{"validationAction", "warn"}}), src));
  std::vector<Json> sent = Sent("collMod");
  // Two commands are expected: the first goes to the old name and does not succeed, the second to
  // the name the retry moved on to.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["collMod"], "elsewhere");
}

TEST_F(ModifyEvents, CappedLimitsOnlyReachTheEntry) {
  globalstate::NewUUIDEntryOpts opts;
  // The entry starts with both limits, so that the event, which changes only the size, can show
  // that the max survives.
  opts.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{.Size = 1024, .Max = 5});
  const UUID src = Track("app", "log", D{{"capped", true}, {"size", 1024}, {"max", 5}}, opts);
  auto applier = Applier();
  recorder_.Clear();
  ASSERT_FALSE(
      Apply(*applier, Event("modify", "app", "log", D{{"cappedSize", int64_t{2048}}}), src));
  EXPECT_TRUE(Sent("collMod").empty());
  // The pointer is checked first because the next line dereferences it.
  ASSERT_NE(Entry(src)->CappedSpec, nullptr);
  EXPECT_EQ(*Entry(src)->CappedSpec, (globalstate::CappedSpec{.Size = 2048, .Max = 5}));
}

TEST_F(ModifyEvents, IndexModificationsRaiseTheCounter) {
  const UUID src = Track("app", "orders");
  // Clustered by _id, which is what makes the TTL change further down unacceptable.
  const UUID clustered =
      Track("app", "events", D{{"clusteredIndex", D{{"key", D{{"_id", 1}}}, {"unique", true}}}});
  auto applier = Applier();
  recorder_.Clear();
  // Hiding an index sets no expireAfterSeconds, so this goes straight to the counter. The
  // destination gets no collMod; only the correction record changes, from absent to a count of 1.
  ASSERT_FALSE(Apply(
      *applier,
      Event("modify", "app", "orders", D{{"index", D{{"name", "a_1"}, {"hidden", true}}}}), src));
  auto entry = Correction("app", src, "a_1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->ShouldCorrectCounter, 1);
  EXPECT_EQ(entry->LastEventClusterTime, std::optional<bson::Timestamp>(LastEventTime()));
  EXPECT_TRUE(Sent("collMod").empty());

  // A TTL on a clustered source collection fails, also under "never".
  const D ttl{{"index", D{{"name", "t_1"}, {"expireAfterSeconds", 3600}}}};
  // Runs once with no mode set and once with "never", to show that the TTL check comes before the
  // early return for "never".
  for (auto mode : {std::optional<constants::BuildIndexesEnum>(),
                    std::optional<constants::BuildIndexesEnum>(constants::BuildIndexesNever)}) {
    SCOPED_TRACE(mode ? mode->value : "no mode");
    auto a = Applier({.buildIndexes = mode});
    LabeledError err = Apply(*a, Event("modify", "app", "events", ttl), clustered);
    ASSERT_TRUE(err);
    // The 3600 seconds of the event appear in the message as 1h0m0s, and the namespace and index
    // name are quoted.
    EXPECT_NE(err.Message().find("addition of a TTL (1h0m0s) detected on clustered collection "
                                 "`app.events`'s index `t_1`; tandry cannot migrate clustered "
                                 "collections with TTL indexes"),
              std::string::npos)
        << err.Message();
    EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedOperationOnSourceError));
  }

  // Under "never" the counter stays.
  auto never = Applier({.buildIndexes = constants::BuildIndexesNever});
  ASSERT_FALSE(Apply(
      *never, Event("modify", "app", "orders", D{{"index", D{{"name", "a_1"}, {"hidden", false}}}}),
      src));
  // Still the 1 from the first event: the second change to a_1 was skipped and did not raise it to
  // 2.
  EXPECT_EQ(Correction("app", src, "a_1")->ShouldCorrectCounter, 1);

  // Gone from the source: the whole event is ignored, the validator too.
  Run(src_, "app", D{{"drop", "events"}});
  recorder_.Clear();
  // The validator is here to show that the early return drops the other parts as well; without it
  // the empty list of collMods would prove little.
  D gone{{"index", D{{"name", "t_1"}, {"expireAfterSeconds", 3600}}}, {"validator", D{{"a", 1}}}};
  ASSERT_FALSE(Apply(*applier, Event("modify", "app", "events", gone), clustered));
  EXPECT_TRUE(Sent("collMod").empty());
  // Also confirms that the two refused TTL events above left no correction record for t_1.
  EXPECT_FALSE(Correction("app", clustered, "t_1").has_value());
}

// The view is created only on the destination and never tracked, and the event is applied without
// a UUID. That the command still arrives shows that the view path needs no map entry.
TEST_F(ModifyEvents, ViewModificationsGoWithoutUUID) {
  Create(dst_, "app", "base");
  Create(dst_, "app", "v", D{{"viewOn", "base"}});
  auto applier = Applier();
  recorder_.Clear();
  const A pipeline{D{{"$match", D{{"x", 1}}}}};
  ASSERT_FALSE(Apply(*applier,
                     Event("modify", "app", "v", D{{"viewOn", "base"}, {"pipeline", pipeline}}),
                     std::nullopt));
  std::vector<Json> sent = Sent("collMod");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["collMod"], "v");
  EXPECT_EQ(sent[0]["viewOn"], "base");
  // The recorder renders numbers in typed Extended JSON, so the integer 1 is read as the string
  // "1" under $numberInt.
  EXPECT_EQ(sent[0]["pipeline"][0]["$match"]["x"]["$numberInt"], "1");
  EXPECT_FALSE(sent[0].contains("collectionUUID"));
}

TEST_F(ModifyEvents, UnknownKeysAndMissingEntries) {
  const UUID src = Track("app", "orders");
  auto applier = Applier();
  // collation by itself is accepted, as the table of cases above shows, so the failure here comes
  // from foo alone.
  LabeledError err = Apply(
      *applier, Event("modify", "app", "orders", D{{"collation", D{{"locale", "fr"}}}, {"foo", 1}}),
      src);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("DDL applier failed to parse operation description of event: "),
            std::string::npos);
  EXPECT_NE(err.Message().find("unexpected field (foo) found in `modify` event"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedOperationOnSourceError));

  // Without an entry every part is skipped with its line, and the event is applied.
  recorder_.Clear();
  // Track never registered this UUID, so the lookup of an entry fails for each part of the event.
  const UUID unknown = UUID();
  ASSERT_FALSE(Apply(*applier,
                     Event("modify", "app", "gone",
                           D{{"cappedSize", int64_t{10}},
                             {"index", D{{"name", "a_1"}}},
                             {"validator", D{{"a", 1}}},
                             {"validationLevel", "moderate"},
                             {"prepareConstraintValidationLevel", true}}),
                     unknown));
  // Neither the validator nor the validation defaults may reach the destination when there is no
  // entry to give its UUID.
  EXPECT_TRUE(Sent("collMod").empty());
  for (const char* what :
       {"skip modifying capped spec", "skip modifying index spec", "skip modifying collection",
        "skip updating validationLevel", "skip updating prepareConstraintValidationLevel"}) {
    // Exactly one line per part is expected. This proves that a skipped part does not stop the
    // ones after it, and that none of them is reported twice.
    EXPECT_EQ(Lines("DDL applier found no UUID entry for collection gone with source UUID " +
                    unknown.String() + ", " + what)
                  .size(),
              1u)
        << what;
  }
}

}  // namespace ddl_modify_handler_test
}  // namespace tandry::cea
