/*
 * Checks the aggregation pipelines that change stream readers run on a source, first as text and
 * then on a live server. The text tests build a pipeline, print it as canonical Extended JSON and
 * compare it with a fixture put through the same parser and printer, so stage order and condition
 * order count as well as content. The server tests hand the same pipelines to real change streams,
 * run a fixed series of commands and check which reader received which event. A create of shop.end
 * closes that series and tells each reading loop where to stop.
 */
#include "internal/tandry/cea/pipelines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "testcluster/core/values_for_test.h"

namespace tandry::cea {
namespace pipelines_test {

namespace bson = quarro::bson;
namespace tc = testcluster;

// The canonical Extended JSON of a document given in relaxed form, so fixtures read as written.
std::string Canonical(std::string_view relaxed) {
  // The message streams the input, so a mistyped fixture shows up here and not just as a puzzling
  // mismatch in the caller's comparison.
  bson::Raw raw;
  EXPECT_FALSE(bson::UnmarshalExtJSON(relaxed, false, raw)) << relaxed;
  return raw.String();
}

std::string StageText(const bson::D& stage) {
  auto bytes = bson::Marshal(stage);
  EXPECT_TRUE(bytes.has_value());
  // A stage that can't be marshalled has already failed the test above; the empty text merely lets
  // the function return without touching an absent value.
  return bytes ? bson::Raw(bson::SharedBytes(*bytes)).String() : "";
}

// The pipeline as the canonical text of {"p": [stages]}.
std::string PipelineText(const Pipeline& p) {
  std::string out = "{\"p\":[";
  // The comma goes before each stage but the first, so an empty pipeline gives {"p":[]}.
  for (size_t i = 0; i < p.size(); ++i) out += (i ? "," : "") + StageText(p[i]);
  return out + "]}";
}

// The same expression appears twice in a CRUD reader's pipeline: in the partition condition and as
// the value of _msh. That is why the server test can recompute an event's partition from its _msh
// field.
const std::string kHash =
    R"({"$toHashedIndexKey": {"$_internalKeyStringValue": {"input": "$documentKey._id"}}})";
// An $indexOfCP result of 0 means that the name begins with the given prefix, so these clauses
// reject prefixes, while the $in clause rejects whole database names. Both parts sit under $not,
// and $and requires both to hold.
const std::string kUserNamespace =
    R"({"$expr": {"$and": [)"
    R"({"$not": {"$or": [{"$in": ["$ns.db", ["__qdb_internal_tandry", "admin", "local", "config"]]},)"
    R"({"$eq": [0, {"$indexOfCP": ["$ns.db", "__qdb_internal_tandry_verifier", 0, 1]}]},)"
    R"({"$eq": [0, {"$indexOfCP": ["$ns.db", "__qdb_internal", 0, 1]}]}]}},)"
    R"({"$not": {"$eq": [0, {"$indexOfCP": ["$ns.coll", "system.", 0, 1]}]}}]}})";
// The fields dropped for a reader that keeps the large fields. With large fields hidden,
// fullDocument and rawUpdateDescription join the same stage, as the CRUD reader test spells out.
const std::string kProject4 =
    R"({"$project": {"lsid": 0, "txnNumber": 0, "wallTime": 0, "updateDescription": 0}})";
const std::string kNoReshard = R"({"operationType": {"$ne": "reshardBlockingWrites"}})";

// With no namespace filter and no partition, the $and holds just three conditions, and neither
// migrated flag is added. An exclude filter turns into $nin with its names in alphabetical order,
// and the final true adds the split stage at the end.
TEST(CreatePipelineForChangeStreamReader, DDLReaderWithoutFilter) {
  const Pipeline p = CreatePipelineForChangeStreamReader(
      nullptr, OpTypeFilter::NewOpTypeExcludeFilter(&types::CRUDEvents), std::nullopt, false,
      nullptr, true);
  EXPECT_EQ(
      PipelineText(p),
      Canonical(R"({"p": [)" + kProject4 + R"(, {"$match": {"$and": [)" + kUserNamespace + ", " +
                kNoReshard +
                R"(, {"operationType": {"$nin": ["delete", "insert", "replace", "update"]}}]}},)"
                R"( {"$addFields": {"_msh": )" +
                kHash + R"(}}, {"$changeStreamSplitLargeEvent": {}}]})"));
}

// Partition 2 of 4 keeps an event when abs(hash mod 4) is 2. A hash of -6 gives -2 and then 2, so
// it belongs here; without $abs, negative remainders would match no reader but the one for 0. The
// second $or branch lets creates through to each partition, whatever their hash.
TEST(CreatePipelineForChangeStreamReader, CRUDReaderTwoOfFourHidingLargeFields) {
  const Pipeline p = CreatePipelineForChangeStreamReader(
      nullptr, OpTypeFilter::NewOpTypeIncludeFilter(&types::CRUDApplierEvents),
      CRUDPartitionFilter{2, 4}, true, nullptr, false);
  EXPECT_EQ(
      PipelineText(p),
      Canonical(
          R"({"p": [{"$project": {"lsid": 0, "txnNumber": 0, "wallTime": 0, "updateDescription": 0,)"
          R"( "fullDocument": 0, "rawUpdateDescription": 0}}, {"$match": {"$and": [)"
          R"({"$expr": {"$or": [{"$eq": [{"$abs": {"$mod": [)" +
          kHash + R"(, 4]}}, 2]}, {"$eq": ["$operationType", "create"]}]}}, )" + kUserNamespace +
          ", " + kNoReshard +
          R"(, {"operationType": {"$in": ["create", "delete", "insert", "replace", "update"]}}]}},)"
          R"( {"$addFields": {"_msh": )" +
          kHash + "}}]}"));
}

std::shared_ptr<namespacefilter::Filter> ShopFilter() {
  webserver::api::NamespaceFilterEntry shop;
  shop.Database = "shop";
  std::vector<webserver::api::NamespaceFilterEntry> include = {shop};
  auto [filter, err] = namespacefilter::NewFilter(include, std::nullopt);
  EXPECT_FALSE(err);
  return filter;
}

TEST(CreatePipelineForChangeStreamReader, NamespaceFilterStages) {
  const auto nsf = ShopFilter();
  const auto filter = NewChangeStreamFilter(retry::Settings{}, nsf);
  // The filter is dereferenced from here on, so the test must stop if none was made.
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->hasNamespaceFilter());
  EXPECT_EQ(StageText(filter->Filter),
            StageText(bson::D{
                {"$and", bson::A{bson::Value(nsf->CreateMatchStageForChangeEventApplication())}}}));
  // Without a namespace filter there is nothing to match on, and the result is empty rather than a
  // filter that accepts everything.
  EXPECT_FALSE(NewChangeStreamFilter(retry::Settings{}, nullptr));

  const Pipeline p = CreatePipelineForChangeStreamReader(
      &*filter, OpTypeFilter::NewOpTypeExcludeFilter(&types::CRUDEvents), std::nullopt, false,
      nsf.get(), true);
  // The six stages are the projection, the match, _msh, the two migrated flags and the split. The
  // indexes below depend on this count.
  ASSERT_EQ(p.size(), 6u);
  // The filter's document stands between the reshardBlockingWrites and operation-type conditions.
  const auto conditions = p[1][0].Value.As<bson::D>()->at(0).Value.As<bson::A>();
  ASSERT_NE(conditions, nullptr);
  ASSERT_EQ(conditions->size(), 4u);
  EXPECT_EQ(StageText(*(*conditions)[2].As<bson::D>()), StageText(filter->Filter));
  // Builds the expected flag stage. For an operation other than rename the value is $$REMOVE,
  // which leaves the field out altogether; a rename gets an explicit true or false. Readers of the
  // event can thus tell "not a rename" from "not migrated".
  auto flag = [&](const char* field, std::string_view db, std::string_view coll) {
    return StageText(bson::D{
        {"$addFields",
         bson::D{
             {field,
              bson::D{{"$cond",
                       bson::A{bson::D{{"$ne", bson::A{"$operationType", "rename"}}}, "$$REMOVE",
                               bson::D{{"$cond", bson::A{nsf->NamespaceMigratedExpr(db, coll), true,
                                                         false}}}}}}}}}});
  };
  // The original namespace of a rename is in ns and the new one in operationDescription.to, so the
  // two stages differ just in the paths they test.
  EXPECT_EQ(StageText(p[3]), flag("isOriginalNamespaceMigrated", "$ns.db", "$ns.coll"));
  EXPECT_EQ(StageText(p[4]), flag("isTargetNamespaceMigrated", "$operationDescription.to.db",
                                  "$operationDescription.to.coll"));
  EXPECT_EQ(StageText(p[5]), Canonical(R"({"$changeStreamSplitLargeEvent": {}})"));
}

// The monitor's pipeline ends after the match: it has no reshard or operation-type condition, no
// _msh and no split stage. A change stream filter adds one more condition behind the namespace
// one.
TEST(CreatePipelineForForChangeStreamMonitor, ProjectsEverythingLargeAndMatchesNamespaces) {
  EXPECT_EQ(PipelineText(CreatePipelineForForChangeStreamMonitor(nullptr)),
            Canonical(R"({"p": [{"$project": {"lsid": 0, "txnNumber": 0, "wallTime": 0,)"
                      R"( "updateDescription": 0, "fullDocument": 0, "rawUpdateDescription": 0}},)"
                      R"( {"$match": {"$and": [)" +
                      kUserNamespace + "]}}]}"));
  const auto filter = NewChangeStreamFilter(retry::Settings{}, ShopFilter());
  const Pipeline p = CreatePipelineForForChangeStreamMonitor(&*filter);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(StageText(p[1]), Canonical(R"({"$match": {"$and": [)" + kUserNamespace + ", " +
                                       StageText(filter->Filter) + "]}}"));
}

TEST(OpTypeFilter, KeepsItsOwnCopyAndRefusesEmptySets) {
  types::OpTypeSet set{"insert"};
  const OpTypeFilter f = OpTypeFilter::NewOpTypeIncludeFilter(&set);
  // Changing the caller's set after construction must not reach the filter, so the expression
  // below still lists insert alone.
  set.insert("drop");
  EXPECT_EQ(StageText(f.GetMatchExpression()), Canonical(R"({"$in": ["insert"]})"));
  EXPECT_FALSE(f.isExclude());

  std::vector<std::string> failures;
  // The handler collects the messages, which lets both bad calls run in one test.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { failures.emplace_back(msg); });
  const types::OpTypeSet empty;
  (void)OpTypeFilter::NewOpTypeExcludeFilter(&empty);
  (void)OpTypeFilter::NewOpTypeIncludeFilter(nullptr);
  // The handler captures a local vector by reference, so it is removed before the first ASSERT,
  // which could leave the test early and destroy that vector.
  invariant::SetFatalFuncForTest(nullptr);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find("optypes set must be nonempty!"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("optypes must be non-nil!"), std::string::npos) << failures[1];
}

// --- Against the test cluster ----------------------------------------------------------------

class PipelinesOnServer : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override { StartHandles("rs", {8, 0}); }

  util::dbtypes::ChangeStreamPtr Watch(const Pipeline& p) {
    bson::A stages;
    for (const bson::D& d : p) stages.push_back(bson::Value(d));
    // Expanded events make the stream report creates, on which the end marker depends. The short
    // await time keeps an empty TryNext brief, which bounds the reading loop below.
    const auto opts = quarro::options::ChangeStream().SetShowExpandedEvents(true).SetMaxAwaitTime(
        base::Duration(std::chrono::milliseconds(10)));
    auto [cs, err] = src_->Watch(ctx_, base::reflect::Value::OfConst(stages), {&opts});
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    return std::move(cs);
  }

  // A failed ASSERT returns from this helper alone. The calling test carries on, and its reading
  // loop may then also report a missing end marker.
  void Run(const std::string& db, tc::Document cmd) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    auto r = raw->Command(db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The events of cs up to and including the create of shop.end (at most `tries` empty waits).
  std::vector<bson::Raw> ReadUntilEnd(quarro::ChangeStream& cs) {
    std::vector<bson::Raw> events;
    // The count covers empty waits over the whole read and is not reset by an event. At 10 ms a
    // wait, 500 of them give up after roughly five seconds.
    for (int idle = 0; idle < 500;) {
      if (!cs.TryNext(ctx_)) {
        // A false TryNext means either nothing yet or a broken stream. The second leaves the loop
        // at once, since waiting longer would not help.
        EXPECT_FALSE(cs.Err());
        if (cs.Err()) break;
        ++idle;
        continue;
      }
      events.push_back(cs.Current);
      if (cs.Current.Lookup("operationType").StringValueOK() == "create" &&
          cs.Current.Lookup("ns", "coll").StringValueOK() == "end") {
        return events;
      }
    }
    ADD_FAILURE() << "no create of shop.end";
    return events;
  }
};

TEST_F(PipelinesOnServer, FourReadersSplitTheCRUDEventsAndAllSeeCreates) {
  const auto nsf = ShopFilter();
  const auto filter = NewChangeStreamFilter(retry::Settings{}, nsf);
  std::vector<util::dbtypes::ChangeStreamPtr> readers;
  // The streams are opened before any command runs, so the events below happen while all of them
  // are watching.
  for (int i = 0; i < 4; ++i) {
    readers.push_back(Watch(CreatePipelineForChangeStreamReader(
        &*filter, OpTypeFilter::NewOpTypeIncludeFilter(&types::CRUDApplierEvents),
        CRUDPartitionFilter{i, 4}, false, nsf.get(), true)));
    ASSERT_TRUE(readers.back());
  }
  // The excluded set lacks create, whereas the set included by the CRUD readers has it. Creates
  // therefore reach this reader as well as the four others.
  auto ddl = Watch(CreatePipelineForChangeStreamReader(
      &*filter, OpTypeFilter::NewOpTypeExcludeFilter(&types::CRUDEvents), std::nullopt, false,
      nsf.get(), true));
  ASSERT_TRUE(ddl);

  // Creating the collection explicitly gives the first of the two creates that each reader must
  // count; shop.end is the second.
  Run("shop", tc::D({{"create", tc::S("a")}}));
  constexpr int kDocs = 40;
  std::vector<tc::Value> docs;
  for (int i = 0; i < kDocs; ++i) docs.push_back(tc::Obj({{"_id", tc::I(i)}}));
  Run("shop", tc::D({{"insert", tc::S("a")}, {"documents", tc::Arr(std::move(docs))}}));
  // This insert is outside the filter, and the check on ns.db below would catch it if it got
  // through.
  Run("other",
      tc::D({{"insert", tc::S("x")}, {"documents", tc::Arr({tc::Obj({{"_id", tc::I(1)}})})}}));
  Run("shop",
      tc::D({{"update", tc::S("a")},
             {"updates", tc::Arr({tc::Obj({{"q", tc::Obj({})},
                                           {"u", tc::Obj({{"$set", tc::Obj({{"n", tc::I(1)}})}})},
                                           {"multi", tc::Value::Bool(true)}})})}}));
  Run("shop",
      tc::D({{"delete", tc::S("a")},
             {"deletes", tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::Obj({{"$lt", tc::I(10)}})}})},
                                           {"limit", tc::I(0)}})})}}));
  Run("admin", tc::D({{"renameCollection", tc::S("shop.a")}, {"to", tc::S("shop.b")}}));
  Run("shop", tc::D({{"create", tc::S("end")}}));

  // Each CRUD event (type and _id) reaches exactly one reader; every reader sees both creates.
  std::map<std::pair<std::string, int32_t>, int> seen;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    int creates = 0;
    for (const bson::Raw& ev : ReadUntilEnd(*readers[i])) {
      const std::string op = ev.Lookup("operationType").StringValueOK().value_or("?");
      EXPECT_EQ(ev.Lookup("ns", "db").StringValueOK(), "shop") << ev.String();
      EXPECT_FALSE(ev.Lookup("isOriginalNamespaceMigrated").Type() != bson::Type{}) << ev.String();
      EXPECT_TRUE(ev.Lookup("_msh").Int64OK().has_value()) << ev.String();
      if (op == "create") {
        ++creates;
        continue;
      }
      // The C++ remainder keeps the sign of its left side, as $mod does, so taking abs afterwards
      // repeats the pipeline's rule: -6 % 4 is -2, which is reader 2.
      const auto msh = ev.Lookup("_msh").Int64OK().value_or(0);
      EXPECT_EQ(std::abs(msh % 4), i) << ev.String();
      // The key needs the operation too, because one document can cause an insert, an update and a
      // delete. The map outlives the loop over readers, so an event delivered to two of them would
      // count 2.
      seen[{op, ev.Lookup("documentKey", "_id").Int32OK().value_or(-1)}]++;
    }
    EXPECT_EQ(creates, 2);
  }
  // 40 inserts, 40 updates from the multi update and 10 deletes of _id 0 to 9 make 90 distinct
  // keys.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDocs * 2 + 10));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << " " << key.second;

  // The DDL reader: the rename carries both flags, the creates neither.
  int renames = 0;
  for (const bson::Raw& ev : ReadUntilEnd(*ddl)) {
    const std::string op = ev.Lookup("operationType").StringValueOK().value_or("?");
    EXPECT_NE(op, "insert");
    if (op == "rename") {
      ++renames;
      // Source and target are both in shop, so the filter covers both ends of the rename.
      EXPECT_EQ(ev.Lookup("isOriginalNamespaceMigrated").BooleanOK(), true) << ev.String();
      EXPECT_EQ(ev.Lookup("isTargetNamespaceMigrated").BooleanOK(), true) << ev.String();
    } else {
      EXPECT_EQ(ev.Lookup("isOriginalNamespaceMigrated").Type(), bson::Type{}) << ev.String();
      EXPECT_EQ(ev.Lookup("isTargetNamespaceMigrated").Type(), bson::Type{}) << ev.String();
    }
  }
  EXPECT_EQ(renames, 1);
}

TEST_F(PipelinesOnServer, CheckSizeLimitFailsOnlyForSizeErrors) {
  const auto nsf = ShopFilter();
  const auto filter = NewChangeStreamFilter(retry::Settings{}, nsf);
  EXPECT_FALSE(CheckSizeLimit(nullptr, ctx_, *src_, nullptr));
  EXPECT_FALSE(CheckSizeLimit(&*filter, ctx_, *src_, nsf));
  // The check sends a real aggregate to the source, and its pipeline ends in the split stage just
  // as a reader's does.
  const util::dbtypes::testing::Json dummy = LastSent("aggregate");
  EXPECT_EQ(dummy["pipeline"].back(),
            util::dbtypes::testing::Json::parse(R"({"$changeStreamSplitLargeEvent": {}})"));

  FailCommandWithCode("aggregate", 10334);
  // A failure with the code above is blamed on the filter and returned. The other code, further
  // down, yields a warning and no error.
  LabeledError err = CheckSizeLimit(&*filter, ctx_, *src_, nsf);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("namespace filter is too large: ")) << err.Message();

  FailCommandWithCode("aggregate", 13);  // Unauthorized
  EXPECT_FALSE(CheckSizeLimit(&*filter, ctx_, *src_, nsf));
  const auto warnings = writer_->WithMessage(
      "Validation of migration size failed. This will not impact sync functionality because the "
      "failure is not directly related to the validation. However, this indicates an issue with "
      "running the validation operation on the source that should be addressed. Tandry will "
      "proceed assuming a valid migration size.");
  // One warning for the whole test: the run that returned an error must not log this text as well.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warn");
  EXPECT_EQ(writer_->WithMessage("Finished checking compatibility of namespace filter.").size(),
            3u);
}

}  // namespace pipelines_test
}  // namespace tandry::cea
