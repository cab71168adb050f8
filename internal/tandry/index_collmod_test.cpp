// The deferred constraints against an in-process destination: the index collMods of each phase as
// the command monitor saw them and what the server then enforces (a duplicate refused, a hidden
// index, the source's TTL, everything relaxed again after a reverse), buildIndexes "never",
// collections gone from the destination or from the UUID map, the texts of the refusals the unique
// conversion can meet, and the validation-level collMods of the commit and final phases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "shared/labelederror/label.h"

namespace tandry {
namespace index_collmod_test {

namespace bson = quarro::bson;
namespace gs = globalstate;
namespace ic = indexcatalog;
namespace tc = testcluster;
namespace phase = resumedata::phase;
using bson::D;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;
using coordinator_fixture::Json;
using coordinator_fixture::QuickRetries;
using coordinator_fixture::Side;
using quarrogo::uuid::UUID;

// Fixture that plays the state the sync leaves at commit: collections on both sides joined by the
// UUID map, destination indexes built relaxed, and the source's options in correction entries.
// SetUpSync has to come first, because the other helpers use the UUID map and the correction
// collection it makes; Coll comes before Index, which needs the source UUID. Tests then run a
// phase and compare what CollMods reports with what the destination enforces. CollMods keeps a
// position in the recorded commands, so each call answers only for the steps since the one before.
class ConstraintCollModTest : public CoordinatorTest {
 protected:
  // Without an argument BuildIndexes stays unset, which the code under test treats as not "never".
  // Tests wrap this call in ASSERT_NO_FATAL_FAILURE because a failed ASSERT in a helper ends only
  // the helper, not the test.
  void SetUpSync(std::optional<std::string> build_indexes = std::nullopt) {
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
    td_->SetUUIDMap(std::make_shared<gs::GlobalUUIDMap>(QuickRetries()));
    auto state = std::make_shared<gs::GlobalState>();
    state->BuildIndexes = std::move(build_indexes);
    td_->SetSyncedMetaData(Holder("coordinator", phase::WaitingForCommitComplete, state));
    // Index and SetEntry store their entries in this collection on the destination, where the
    // phase methods read them back.
    ASSERT_FALSE(Catalog().CreateIndexCorrectionCollection(ctx_, *td_->GetDstClient()));
  }
  // Uses the same destination client as the coordinator, so entries written here are the ones the
  // code under test finds.
  ic::IndexCorrection Catalog() {
    return ic::IndexCorrection{.Client = td_->GetDstClient(), .RetrySettings = QuickRetries()};
  }
  // The collection on both sides with its UUID map entry; its source UUID.
  UUID Coll(const std::string& coll, gs::NewUUIDEntryOpts opts = {}) {
    Run(src_, "db", D{{"create", coll}});
    Run(dst_, "db", D{{"create", coll}});
    const UUID src = UUIDOf(src_, "db", coll);
    // The map ties the source UUID to the destination UUID; correction entries carry the source
    // one, as the code under test expects. EXPECT is used because ASSERT cannot appear in a
    // function that returns a value.
    EXPECT_TRUE(td_->GetUUIDMap()->InsertCachedEntry(
        ctx_, gs::NewUUIDEntryWithOpts("db", coll, coll, src, UUIDOf(dst_, "db", coll), opts)));
    return src;
  }
  // The index on field as the sync builds it on the destination, with its deferred options.
  void Index(const std::string& coll, const UUID& src, const std::string& field,
             ic::IndexCollModOptions opts) {
    // Field "a" gives the index a_1. Of the options only a TTL leaves a trace in the spec, as the
    // expiry that never fires; unique, prepareUnique and hidden go into the entry alone.
    D spec{{"key", D{{field, int32_t{1}}}}, {"name", field + "_1"}};
    if (opts.ExpireAfterSeconds) spec.push_back({"expireAfterSeconds", int32_t{2147483647}});
    Run(dst_, "db", D{{"createIndexes", coll}, {"indexes", bson::A{spec}}});
    SetEntry(src, field + "_1", opts);
  }
  // Separate from Index so that a test can store an entry for a collection that exists nowhere.
  void SetEntry(const UUID& src, const std::string& name, ic::IndexCollModOptions opts) {
    ic::IndexCorrectionEntry e;
    e.ID = {.SrcDBName = "db", .CollUUID = src, .IndexName = name};
    e.CollModOptions = opts;
    ASSERT_FALSE(Catalog().SetIndexCorrectionEntry(ctx_, e));
  }
  // The collMods sent since the last call, "<collection> <options>" each, sorted (the commit
  // phase sends them in parallel); the command's collectionUUID is left out.
  std::vector<std::string> CollMods() {
    std::vector<std::string> out;
    for (Json j : Sent("collMod")) {
      // Skips what earlier calls returned. With seen_ at 3 and five commands recorded, the first
      // three are passed over and the last two kept; seen_ is then at -2, which is why it is set
      // again after the loop.
      if (seen_-- > 0) continue;
      const std::string coll = j["collMod"].get<std::string>();
      j.erase("collMod");
      j.erase("collectionUUID");
      // These fields vary by session or are added around the command, so they are dropped to leave
      // strings that can be compared exactly.
      for (const char* k : {"$db", "lsid", "$clusterTime", "txnNumber", "writeConcern",
                            "$readPreference", "maxTimeMS"}) {
        j.erase(k);
      }
      out.push_back(coll + " " + j.dump());
    }
    seen_ = static_cast<int>(Sent("collMod").size());
    // Sorting hides the order of sending: for one index "hidden" comes before "prepareUnique" here
    // although it was sent after it.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The destination's spec of the index in the server's debug form.
  std::string IndexSpec(const std::string& coll, const std::string& name) {
    // Looks through the first batch only; an index not found there gives an empty string.
    tc::Document reply = Run(dst_, "db", D{{"listIndexes", coll}});
    for (const tc::Value* v : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      if (v->doc.Get("name")->str == name) return tc::ToDebugString(*v);
    }
    return "";
  }
  // Returns 0 when the document went in, otherwise the code of its write error, such as 11000 for
  // a duplicate key.
  int InsertCode(const std::string& coll, int64_t id, int32_t a) {
    tc::Document r = Run(
        dst_, "db", D{{"insert", coll}, {"documents", bson::A{D{{"_id", id}, {"a", a}}}}}, false);
    const tc::Value* errs = r.Get("writeErrors");
    if (errs == nullptr) return 0;
    return static_cast<int>(errs->Items()[0]->doc.Get("code")->AsDouble());
  }
  // With "alwaysOn" each later collMod on the destination fails with this code, so anything that
  // needs a working collMod must run before. A second call replaces the code of the first.
  void FailCollMod(int32_t code) {
    Run(dst_, "admin",
        D{{"configureFailPoint", "failCommand"},
          {"mode", "alwaysOn"},
          {"data", D{{"failCommands", bson::A{"collMod"}}, {"errorCode", code}}}});
  }

  // How many of the recorded collMods CollMods has already returned.
  int seen_ = 0;
};

using IndexConstraintCollMod = ConstraintCollModTest;
using ValidationLevelCollMod = ConstraintCollModTest;

// One collection through commit, TTL, final phase and reverse: a unique, hidden TTL index; an
// index with prepareUnique alone; one whose only stored option is unique false.
TEST_F(IndexConstraintCollMod, EachPhaseSendsItsPropertiesAndTheServerEnforcesThem) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  const UUID c = Coll("c");
  Index("c", c, "a", {.Unique = true, .ExpireAfterSeconds = 3600, .Hidden = true});
  // Kept apart from c: a prepared index on a field the documents lack refuses their nulls.
  const UUID e = Coll("e");
  Index("e", e, "b", {.PrepareUnique = true});
  // A stored false must act like an absent option, so d_1 should get no collMod in any phase.
  Index("e", e, "d", {.Unique = false});
  // Shows that the setup itself sent no collMods, so the lists below belong to the phases alone.
  ASSERT_TRUE(CollMods().empty());

  auto [n, err] = td_->DoCollModForAllIndexesWithConstraints(ctx_, td_->GetDstClient(),
                                                             phase::WaitingForCommitComplete);
  ASSERT_FALSE(err) << err.Message();
  // Commands, not indexes: two for a_1, one for b_1 and none for d_1. The TTL of a_1 is not among
  // them.
  EXPECT_EQ(3, n);
  EXPECT_THAT(CollMods(),
              testing::ElementsAre(R"(c {"index":{"name":"a_1","hidden":true}})",
                                   R"(c {"index":{"name":"a_1","prepareUnique":true}})",
                                   R"(e {"index":{"name":"b_1","prepareUnique":true}})"));

  // Sent between the two phases, and only a_1 has an expiry stored.
  ASSERT_FALSE(td_->MaybeCollModTTLIndexes(ctx_, td_->GetDstClient()));
  EXPECT_THAT(CollMods(),
              testing::ElementsAre(
                  R"(c {"index":{"name":"a_1","expireAfterSeconds":{"$numberInt":"3600"}}})"));

  std::tie(n, err) = td_->DoCollModForAllIndexesWithConstraints(
      ctx_, td_->GetDstClient(), phase::WaitingForIndexConstraintEnablement);
  ASSERT_FALSE(err) << err.Message();
  // Only a_1 is converted; b_1 had just prepareUnique on the source and stays prepared.
  EXPECT_EQ(1, n);
  EXPECT_THAT(CollMods(), testing::ElementsAre(R"(c {"index":{"name":"a_1","unique":true}})"));

  // The destination now holds the source's constraints.
  const std::string a = IndexSpec("c", "a_1");
  EXPECT_THAT(a, testing::HasSubstr("unique: true"));
  EXPECT_THAT(a, testing::HasSubstr("hidden: true"));
  EXPECT_THAT(a, testing::HasSubstr("expireAfterSeconds: 3600"));
  EXPECT_THAT(IndexSpec("e", "b_1"), testing::HasSubstr("prepareUnique: true"));
  EXPECT_THAT(IndexSpec("e", "d_1"), testing::Not(testing::HasSubstr("unique")));
  // The first document with a = 7 is accepted. The next insert repeats the value under another
  // _id, so only the index on a can refuse it.
  EXPECT_EQ(0, InsertCode("c", 1, 7));
  EXPECT_EQ(11000, InsertCode("c", 2, 7)) << "the unique index refuses a duplicate";

  // A reverse relaxes them again; prepareUnique is left as it is.
  std::tie(n, err) =
      td_->DoCollModForAllIndexesWithConstraints(ctx_, td_->GetDstClient(), phase::Reversing);
  ASSERT_FALSE(err) << err.Message();
  // One forceNonUnique, and one command that carries the expiry and hidden together. Nothing is
  // sent for b_1 or d_1, as neither has unique set.
  EXPECT_EQ(2, n);
  EXPECT_THAT(
      CollMods(),
      testing::ElementsAre(
          R"(c {"index":{"name":"a_1","expireAfterSeconds":{"$numberInt":"2147483647"},"hidden":false}})",
          R"(c {"index":{"name":"a_1","forceNonUnique":true}})"));
  const std::string relaxed = IndexSpec("c", "a_1");
  // The match is case-sensitive, so a "prepareUnique: true" left in the spec does not count as
  // "unique: true".
  EXPECT_THAT(relaxed, testing::Not(testing::HasSubstr("unique: true")));
  EXPECT_THAT(relaxed, testing::Not(testing::HasSubstr("hidden: true")));
  EXPECT_THAT(relaxed, testing::HasSubstr("expireAfterSeconds: 2147483647"));
  // The same a = 7 that was refused with 11000 before the reverse now goes in.
  EXPECT_EQ(0, InsertCode("c", 3, 7));
}

// The entry stored here has every kind of option that would lead to a collMod, so the silence
// comes from the setting and not from a lack of work. Validation levels are not index settings and
// must still be applied.
TEST_F(IndexConstraintCollMod, BuildIndexesNeverSendsNoIndexCollModButTheValidationLevels) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync("never"));
  gs::NewUUIDEntryOpts opts;
  opts.ValidationLevel = quarrogo::option::Some(std::string("constraint"));
  const UUID c = Coll("c", opts);
  Index("c", c, "a", {.Unique = true, .ExpireAfterSeconds = 60, .Hidden = true});
  ASSERT_TRUE(CollMods().empty());
  for (const phase::Phase& p : {phase::WaitingForCommitComplete,
                                phase::WaitingForIndexConstraintEnablement, phase::Reversing}) {
    auto [n, err] = td_->DoCollModForAllIndexesWithConstraints(ctx_, td_->GetDstClient(), p);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(0, n);
  }
  EXPECT_FALSE(td_->MaybeCollModTTLIndexes(ctx_, td_->GetDstClient()));
  EXPECT_TRUE(CollMods().empty());
  // Exactly one line, because the TTL step was called once; the phase method logs a different
  // message.
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Skipping modifying TTL indexes because BuildIndexes was set "
                                  "to `never`.")
                    .size());

  // The same coordinator, still set to "never", sends the one collMod for the "constraint" level
  // of c.
  auto [n, err] = td_->DoCollModForAllCollectionsWithConstraintValidationLevel(
      ctx_, td_->GetDstClient(), phase::WaitingForCommitComplete);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(1, n);
  EXPECT_EQ(1u, CollMods().size());
}

// The collection is in the UUID map but has no correction entry and no special validation level,
// so each step must succeed with a count of 0.
TEST_F(IndexConstraintCollMod, NoEntriesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  Coll("c");
  for (const phase::Phase& p : {phase::WaitingForCommitComplete,
                                phase::WaitingForIndexConstraintEnablement, phase::Reversing}) {
    auto [n, err] = td_->DoCollModForAllIndexesWithConstraints(ctx_, td_->GetDstClient(), p);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(0, n);
  }
  EXPECT_FALSE(td_->MaybeCollModTTLIndexes(ctx_, td_->GetDstClient()));
  for (const phase::Phase& p :
       {phase::WaitingForCommitComplete, phase::WaitingForIndexConstraintEnablement}) {
    auto [n, err] =
        td_->DoCollModForAllCollectionsWithConstraintValidationLevel(ctx_, td_->GetDstClient(), p);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(0, n);
  }
  EXPECT_TRUE(CollMods().empty());
}

// Two kinds of missing collection with opposite results. A collection the map knows but the
// destination lacks was dropped, and is logged and skipped. One the map does not know cannot be
// resolved at all and is an error.
TEST_F(IndexConstraintCollMod, ACollectionGoneFromTheDestinationIsSkippedOneUnknownFails) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  const UUID gone = Coll("gone");
  Index("gone", gone, "a", {.Unique = true, .ExpireAfterSeconds = 60});
  // Dropped on the destination only. The map entry stays, so the lookup gets as far as asking for
  // the spec and finds none.
  Run(dst_, "db", D{{"drop", "gone"}});
  auto [n, err] = td_->DoCollModForAllIndexesWithConstraints(ctx_, td_->GetDstClient(),
                                                             phase::WaitingForCommitComplete);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(0, n);
  EXPECT_FALSE(td_->MaybeCollModTTLIndexes(ctx_, td_->GetDstClient()));
  EXPECT_TRUE(CollMods().empty());
  // One line from the commit phase and one, with its own wording, from the TTL step, as each ran
  // once.
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Database lacks a collection with this UUID. The collection was "
                                  "probably dropped.")
                    .size());
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Database lacks a collection with this UUID for TTL "
                                  "modification. The collection was probably dropped.")
                    .size());

  // An index whose collection the UUID map does not know fails the step, in every phase.
  const UUID unknown = UUID::New();
  // The expiry is needed as well: without it the TTL step would filter the entry out and never try
  // to resolve its collection.
  SetEntry(unknown, "x_1", {.Unique = true, .ExpireAfterSeconds = 60});
  const std::string want = base::Sprintf(
      "failed to find UUID map entry for collection with index: {srcDbName: db, collUUID: %s, "
      "indexName: x_1}",
      unknown.String());
  // Each phase fails because the collection is resolved before the phase decides what to send. The
  // entry of the dropped collection is still stored, and skipping it must not hide this error.
  for (const phase::Phase& p : {phase::WaitingForCommitComplete,
                                phase::WaitingForIndexConstraintEnablement, phase::Reversing}) {
    std::tie(n, err) = td_->DoCollModForAllIndexesWithConstraints(ctx_, td_->GetDstClient(), p);
    ASSERT_TRUE(err) << p.String();
    EXPECT_THAT(err.Message(), testing::HasSubstr(want));
    // This part names the routine in processInParallel, so the error also tells which step it came
    // from.
    EXPECT_THAT(err.Message(), testing::HasSubstr("Modify Index Constraints Routine #"));
  }
  LabeledError ttl = td_->MaybeCollModTTLIndexes(ctx_, td_->GetDstClient());
  ASSERT_TRUE(ttl);
  EXPECT_THAT(ttl.Message(), testing::HasSubstr(want));
}

// The unique conversion's refusals: duplicates on the destination (359, the server's own), and
// the codes a failpoint gives (72, the shard-key clash; 8273000, legacy keys).
TEST_F(IndexConstraintCollMod, RefusedUniqueConversionsSayWhy) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  const UUID c = Coll("c");
  Index("c", c, "a", {.Unique = true});
  // Both documents with a = 5 go in because the index is neither unique nor prepared yet.
  ASSERT_EQ(0, InsertCode("c", 1, 5));
  ASSERT_EQ(0, InsertCode("c", 2, 5));
  auto [n, err] = td_->DoCollModForAllIndexesWithConstraints(ctx_, td_->GetDstClient(),
                                                             phase::WaitingForCommitComplete);
  // Preparing succeeds in spite of the duplicates; they come to light when the index is converted.
  ASSERT_FALSE(err) << err.Message();

  std::tie(n, err) = td_->DoCollModForAllIndexesWithConstraints(
      ctx_, td_->GetDstClient(), phase::WaitingForIndexConstraintEnablement);
  ASSERT_TRUE(err);
  // The hint stands first because wrapCollModUniqueError wraps the error that DoCollModForIndex
  // has already built.
  EXPECT_THAT(err.Message(),
              testing::HasSubstr("this could happen if destination cluster was written when "
                                 "canWrite field of progress endpoint is false. Please start a "
                                 "fresh migration and ensure there is no unintended write "
                                 "operations to the destination cluster. : failed to modify "
                                 "destination index a_1 using collMod command "));
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  // Removes the duplicate, so that the failures below come from the failpoint's codes and not from
  // the data.
  Run(dst_, "db",
      D{{"delete", "c"},
        {"deletes", bson::A{D{{"q", D{{"_id", int64_t{2}}}}, {"limit", int32_t{1}}}}}});

  // One failpoint code with the text it must lead to; shard_key says whether
  // ErrUniqueIndexesShardKey has to be in the error's chain.
  struct Case {
    int32_t code;
    std::string text;
    bool shard_key;
  };
  for (const Case& k : std::vector<Case>{
           {8273000,
            "this could be caused by source cluster having legacy unique index keys. Please "
            "resync all nodes in the original source cluster by following instructions in "
            "docs/resync-source-member.md: failed to modify destination index a_1",
            false},
           {72, "failed to modify destination index a_1 using collMod command", true}}) {
    SCOPED_TRACE(k.code);
    // Each round replaces the code of the round before. The index was prepared earlier, so only
    // the final phase is repeated.
    FailCollMod(k.code);
    std::tie(n, err) = td_->DoCollModForAllIndexesWithConstraints(
        ctx_, td_->GetDstClient(), phase::WaitingForIndexConstraintEnablement);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), testing::HasSubstr(k.text));
    // Compares both ways: code 72 must be recognised as the shard-key clash, and 8273000 must not
    // be.
    EXPECT_EQ(k.shard_key, base::Is(err, ErrUniqueIndexesShardKey));
    if (k.shard_key) {
      EXPECT_THAT(err.Message(),
                  testing::HasSubstr("a unique index was set on the source that is incompatible "
                                     "with the shard key provided in the start request's "
                                     "sharding parameters"));
    }
    EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  }
}

// Four cases side by side: "strict" has default options, k has the "constraint" level, p is merely
// prepared on the source, and d is dropped. Only k and p should be touched, and only k in the
// final phase.
TEST_F(ValidationLevelCollMod, CommitPreparesAndTheFinalPhaseSetsTheConstraintLevel) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  gs::NewUUIDEntryOpts constraint;
  constraint.ValidationLevel = quarrogo::option::Some(std::string("constraint"));
  constraint.PrepareConstraintValidationLevel = quarrogo::option::Some(false);
  gs::NewUUIDEntryOpts prepared;
  prepared.ValidationLevel = quarrogo::option::Some(std::string("strict"));
  prepared.PrepareConstraintValidationLevel = quarrogo::option::Some(true);
  Coll("strict");
  Coll("k", constraint);
  Coll("p", prepared);
  // A collection dropped on the destination needs nothing.
  Run(dst_, "db", D{{"create", "d"}});
  // d really exists on the destination and has the same options as k, so it is the map entry alone
  // that marks it as dropped. A collMod sent for it by mistake would show up as an extra string in
  // the lists below.
  ASSERT_TRUE(td_->GetUUIDMap()->InsertCachedEntry(
      ctx_,
      gs::NewUUIDEntryWithOpts("db", "d", "", UUID::New(), UUIDOf(dst_, "db", "d"), constraint)));

  auto [n, err] = td_->DoCollModForAllCollectionsWithConstraintValidationLevel(
      ctx_, td_->GetDstClient(), phase::WaitingForCommitComplete);
  ASSERT_FALSE(err) << err.Message();
  // k is prepared because of its "constraint" level although its own prepare option is false; p is
  // prepared because the source had it so.
  EXPECT_EQ(2, n);
  EXPECT_THAT(CollMods(), testing::ElementsAre(R"(k {"prepareConstraintValidationLevel":true})",
                                               R"(p {"prepareConstraintValidationLevel":true})"));

  std::tie(n, err) = td_->DoCollModForAllCollectionsWithConstraintValidationLevel(
      ctx_, td_->GetDstClient(), phase::WaitingForIndexConstraintEnablement);
  ASSERT_FALSE(err) << err.Message();
  // k gets its level and loses the preparation in one command. p stays prepared, which is its
  // state on the source, and so needs nothing more.
  EXPECT_EQ(1, n);
  EXPECT_THAT(
      CollMods(),
      testing::ElementsAre(
          R"(k {"validationLevel":"constraint","prepareConstraintValidationLevel":false})"));
  // Read back from the server, to show that the command took effect and was not merely sent.
  tc::Document reply =
      Run(dst_, "db", D{{"listCollections", int32_t{1}}, {"filter", D{{"name", "k"}}}});
  EXPECT_THAT(tc::ToDebugString(reply), testing::HasSubstr("validationLevel: \"constraint\""));
}

// The validation-level path has its own error text, separate from that of the index collMods, and
// must name the command and carry the non-transient label as well.
TEST_F(ValidationLevelCollMod, AFailedCollModNamesTheCommand) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  gs::NewUUIDEntryOpts constraint;
  constraint.ValidationLevel = quarrogo::option::Some(std::string("constraint"));
  Coll("k", constraint);
  FailCollMod(2);
  auto [n, err] = td_->DoCollModForAllCollectionsWithConstraintValidationLevel(
      ctx_, td_->GetDstClient(), phase::WaitingForIndexConstraintEnablement);
  ASSERT_TRUE(err);
  // The only collMod failed, so nothing is counted.
  EXPECT_EQ(0, n);
  // The expected text breaks off after the level, which leaves the remaining fields of the command
  // unchecked.
  EXPECT_THAT(err.Message(),
              testing::HasSubstr("failed to modify destination collection's document validation "
                                 "using collMod command {\"collMod\":\"k\",\"validationLevel\":"
                                 "\"constraint\""));
  EXPECT_THAT(err.Message(), testing::HasSubstr("Modify Collection Validation Levels Routine #0"));
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
}

// Commit completion and the reverse reach these collMods without any hook set by a test.
TEST_F(IndexConstraintCollMod, TheCoordinatorAppliesThemByDefault) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  const UUID c = Coll("c");
  Index("c", c, "a", {.Unique = true, .ExpireAfterSeconds = 90});
  // The hooks are tested for being set before they are called, so a missing one fails here with a
  // clear assertion. ApplyValidationLevels is checked for presence only.
  ASSERT_TRUE(td_->CommitHooks.ApplyIndexConstraints && td_->CommitHooks.ApplyValidationLevels &&
              td_->CommitHooks.ApplyTTLIndexSettings);
  // Same order as in the first test: prepare, restore the TTL, convert to unique.
  ASSERT_FALSE(td_->CommitHooks.ApplyIndexConstraints(ctx_, phase::WaitingForCommitComplete));
  ASSERT_FALSE(td_->CommitHooks.ApplyTTLIndexSettings(ctx_));
  ASSERT_FALSE(
      td_->CommitHooks.ApplyIndexConstraints(ctx_, phase::WaitingForIndexConstraintEnablement));
  // Judged by the destination's index spec and not by the commands sent, so it covers the way from
  // the hooks to the server.
  EXPECT_THAT(IndexSpec("c", "a_1"), testing::HasSubstr("unique: true"));
  EXPECT_THAT(IndexSpec("c", "a_1"), testing::HasSubstr("expireAfterSeconds: 90"));
}

}  // namespace index_collmod_test
}  // namespace tandry
