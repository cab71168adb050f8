// The identifier sampler: planning as one table (no server), the command it builds, and sampling
// against the in-process test cluster: a replica set with secondaries for secondaryPreferred, and
// a router for the sharded road that avoids getMore.

#include "internal/tandry/util/sample/sampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/tandry/util/collstats/cluster_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/bsonext/render.h"

namespace tandry::util::sample {
namespace sampler_test {

namespace bson = quarro::bson;
using collstats::testing::Json;

// The C++ type of the argument picks the BSON type of the bound, which is why callers spell out
// int32_t, int64_t or std::string.
template <class T>
bson::RawValue RawOf(const T& v) {
  return quarrogo::bsonext::ConvertToRawValue(bson::Value::Of(v));
}

// Relaxed form writes numbers bare, so the int64 7 appears as 7, while an ObjectId keeps its $oid
// wrapper. Comparing text also fixes the order of the fields.
std::string RelaxedJSON(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  auto text = bson::MarshalExtJSON(bson::Raw(bson::SharedBytes(*std::move(bytes))), false, false);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The two differ only in the last byte, 1 against 9, so kOid1 sorts below kOid2. They serve both
// as bounds and as stored documents.
const bson::ObjectID kOid1 = *bson::ObjectIDFromHex("5f0000000000000000000001");
const bson::ObjectID kOid2 = *bson::ObjectIDFromHex("5f0000000000000000000009");

// names has to be the inside of a JSON array already, with quotes and commas, such as
// "string","symbol".
std::string TypeSpec(const std::string& names) { return R"({"_id":{"$type":[)" + names + "]}}"; }

// Compares the complete list of filters for each pair of bounds, so a missing spec, an extra one
// or a changed order fails the case.
TEST(CreateSamplingFilterSpecs, PlansAlongTheTypeBrackets) {
  const std::string oid1 = R"({"$oid":"5f0000000000000000000001"})";
  const std::string oid2 = R"({"$oid":"5f0000000000000000000009"})";
  struct Case {
    const char* name;
    bson::RawValue lower, upper;
    std::vector<std::string> want;
  };
  // In the case of the int 5 and an ObjectId the outer specs carry one bound each and the type
  // specs fill the brackets between them. With MinKey below or MaxKey above, the outer range on
  // that side is missing, because the type specs already reach that end.
  const Case cases[] = {
      {"MinKey to MaxKey",
       RawOf(bson::MinKey{}),
       RawOf(bson::MaxKey{}),
       {R"({"_id":{"$gt":{"$minKey":1},"$lt":{"$maxKey":1}}})"}},
      {"two ObjectIds",
       RawOf(kOid1),
       RawOf(kOid2),
       {R"({"_id":{"$gt":)" + oid1 + R"(,"$lt":)" + oid2 + "}}"}},
      {"a number and a string: neighbouring brackets",
       RawOf(int64_t{7}),
       RawOf(std::string("k")),
       {R"({"_id":{"$gt":7,"$lt":"k"}})"}},
      {"the int 5 and an ObjectId",
       RawOf(int32_t{5}),
       RawOf(kOid1),
       {R"({"_id":{"$gt":5}})", TypeSpec(R"("string","symbol")"), TypeSpec(R"("object")"),
        TypeSpec(R"("binData")"), R"({"_id":{"$lt":)" + oid1 + "}}"}},
      {"MinKey and an ObjectId: no spec for null",
       RawOf(bson::MinKey{}),
       RawOf(kOid1),
       {TypeSpec(R"("int","long","double","decimal")"), TypeSpec(R"("string","symbol")"),
        TypeSpec(R"("object")"), TypeSpec(R"("binData")"), R"({"_id":{"$lt":)" + oid1 + "}}"}},
      {"a string and MaxKey",
       RawOf(std::string("s")),
       RawOf(bson::MaxKey{}),
       {R"({"_id":{"$gt":"s"}})", TypeSpec(R"("object")"), TypeSpec(R"("binData")"),
        TypeSpec(R"("objectId")"), TypeSpec(R"("bool")"), TypeSpec(R"("date")"),
        TypeSpec(R"("timestamp")"), TypeSpec(R"("dbPointer")"), TypeSpec(R"("javascript")"),
        TypeSpec(R"("javascriptWithScope")")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto specs = createSamplingFilterSpecs(c.lower, c.upper);
    ASSERT_TRUE(specs.has_value()) << specs.error().Message();
    std::vector<std::string> got;
    for (const auto& s : *specs) got.push_back(RelaxedJSON(s->buildFilter()));
    EXPECT_EQ(got, c.want);
  }
  // Each type is tried as the lower and as the upper bound, since the planner looks up the two
  // bounds separately and either lookup can fail.
  for (const bson::RawValue& bad : {RawOf(bson::A{int32_t{1}}), RawOf(bson::Regex{"a", ""})}) {
    SCOPED_TRACE(bad.String());
    EXPECT_FALSE(createSamplingFilterSpecs(bad, RawOf(bson::MaxKey{})).has_value());
    EXPECT_FALSE(createSamplingFilterSpecs(RawOf(bson::MinKey{}), bad).has_value());
  }
}

TEST(IndexSamplerCommand, RateAndPipeline) {
  IndexSampler s;
  // No database is set: getSampleRate and buildSamplingCmd read only the collection name, the two
  // counts and avoidGetMore.
  s.srcCollName = "c";
  struct Rate {
    int64_t want_ids, docs;
    double rate;
  };
  // Exact comparison of doubles works here because each expected value is the nearest double to
  // the same quotient. The zero and negative counts cover the branch that returns 1 without
  // dividing.
  for (const Rate& r : {Rate{10, 100, 0.1}, Rate{200, 100, 1}, Rate{100, 100, 1},
                        Rate{1, 3, 1.0 / 3.0}, Rate{5, 0, 1}, Rate{5, -3, 1}}) {
    SCOPED_TRACE(base::Sprintf("%d of %d", r.want_ids, r.docs));
    s.numIDsToSample = r.want_ids;
    s.collectionDocCount = r.docs;
    EXPECT_EQ(s.getSampleRate(), r.rate);
  }
  // 1 of 4 gives 0.25, which a double holds exactly, so the rate has a short and stable text.
  s.numIDsToSample = 1;
  s.collectionDocCount = 4;
  const bson::D filter{{"_id", bson::D{{"$gt", int32_t{5}}}}};
  EXPECT_EQ(RelaxedJSON(s.buildSamplingCmd(filter)),
            R"({"aggregate":"c","pipeline":[{"$sort":{"_id":1}},{"$project":{"_id":1}},)"
            R"({"$match":{"_id":{"$gt":5}}},{"$match":{"$sampleRate":0.25}}],)"
            R"("readConcern":{"level":"available"},"cursor":{"batchSize":8}})");
  // Only the trailing $limit may differ from the command above; the batch size stays the same.
  s.avoidGetMore = true;
  EXPECT_EQ(RelaxedJSON(s.buildSamplingCmd(filter)),
            R"({"aggregate":"c","pipeline":[{"$sort":{"_id":1}},{"$project":{"_id":1}},)"
            R"({"$match":{"_id":{"$gt":5}}},{"$match":{"$sampleRate":0.25}},{"$limit":8}],)"
            R"("readConcern":{"level":"available"},"cursor":{"batchSize":8}})");
}

// Runs samplers against a test cluster holding 45 known documents. A test calls StartWith first,
// because New copies the database handle and the collection UUID that it fills in, and then
// usually passes the sampler to Drain.
class Sampling : public collstats::testing::ProbeFixture {
 protected:
  void StartWith(collstats::testing::ClusterShape shape = {}) {
    StartCluster(shape);
    // A fatal assertion inside StartCluster only leaves that function, so the failure has to be
    // checked here before the cluster is used.
    if (HasFatalFailure()) return;
    std::vector<bson::D> docs;
    // The collection holds the ints 0 to 39, three strings and two ObjectIds. These are three
    // different type brackets with others left empty between them, so plans include commands that
    // match nothing.
    for (int32_t i = 0; i < kInts; ++i) docs.push_back(bson::D{{"_id", i}});
    for (const char* s : {"a", "b", "c"}) docs.push_back(bson::D{{"_id", s}});
    docs.push_back(bson::D{{"_id", kOid1}});
    docs.push_back(bson::D{{"_id", kOid2}});
    Insert("db", "c", docs);
    uuid_ = UUIDOf("db", "c");
    WaitForASecondary();
    db_ = std::make_shared<const dbtypes::SourceDatabase>(src_->Database("db"));
  }

  // Until the client's monitors have found a secondary, secondaryPreferred reads the primary.
  void WaitForASecondary() {
    // With a single member there is no secondary, and the ping below could not succeed.
    if (members() < 2) return;
    auto secondary = quarro::readpref::New(quarro::readpref::SecondaryMode);
    ASSERT_TRUE(secondary.has_value());
    // Secondary mode does not accept the primary, so a successful ping means that the client has
    // found a secondary.
    LabeledError err = src_->Ping(ctx_, *secondary);
    ASSERT_FALSE(err) << err.Message();
  }

  std::unique_ptr<IndexSampler> New(int64_t want, bool avoid_get_more = false) {
    auto s = std::make_unique<IndexSampler>();
    s->srcDB = db_;
    s->srcCollName = "c";
    s->srcCollUUID = uuid_;
    // The true document count, so want maps directly to a rate: 1000 is capped at 1 and returns
    // everything, while 9 of 45 gives 0.2.
    s->collectionDocCount = kInts + 5;
    s->numIDsToSample = want;
    s->avoidGetMore = avoid_get_more;
    return s;
  }

  // Every value the sampler returns, as Extended JSON, failing the test on an error.
  std::vector<bson::RawValue> Drain(IndexSampler& s, const bson::RawValue& lower,
                                    const bson::RawValue& upper) {
    std::vector<bson::RawValue> out;
    LabeledError err = s.InitializeAndRunFirstSamplingCmd(ctx_, lower, upper);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The explicit return and the break below stop the work instead.
    EXPECT_FALSE(err) << err.Message();
    if (err) return out;
    for (;;) {
      auto [id, found, next_err] = s.GetNext(ctx_);
      EXPECT_FALSE(next_err) << next_err.Message();
      if (next_err || !found) break;
      out.push_back(id);
    }
    return out;
  }

  static std::vector<std::string> Texts(const std::vector<bson::RawValue>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.String());
    return out;
  }

  // The tests spell out results that follow from 40, such as the last int 39 and the batch ends 7,
  // 15, 23 and 31, so a new value means changing those too.
  static constexpr int32_t kInts = 40;
  quarrogo::uuid::UUID uuid_;
  std::shared_ptr<const dbtypes::SourceDatabase> db_;
};

TEST_F(Sampling, RateOneReturnsEveryDocumentOfTheRangeWithThePlannedCommands) {
  StartWith();
  auto s = New(1000);
  // Both bounds are exclusive: 36 is left out at the bottom and kOid2 at the top, which leaves 37
  // to 39, the three strings and kOid1.
  std::vector<bson::RawValue> ids = Drain(*s, RawOf(int32_t{kInts - 4}), RawOf(kOid2));
  EXPECT_EQ(Texts(ids),
            (std::vector<std::string>{R"({"$numberInt":"37"})", R"({"$numberInt":"38"})",
                                      R"({"$numberInt":"39"})", R"("a")", R"("b")", R"("c")",
                                      R"({"$oid":"5f0000000000000000000001"})"}));
  // The five planned commands, each sent once.
  std::vector<Json> sent = Sent("aggregate");
  // The five are the range above 36, the type specs for strings, objects and binary data, and the
  // range below kOid2. The object and binary data commands find nothing, so GetNext has to step
  // over them.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(s->GetPreviouslySentCmds().size(), 5u);
  for (const Json& cmd : sent) {
    EXPECT_EQ(cmd["cursor"], Json::parse(R"({"batchSize":{"$numberInt":"8"}})"));
    EXPECT_EQ(cmd["readConcern"], Json::parse(R"({"level":"available"})"));
    // buildSamplingCmd does not write this field; it comes from the UUID passed to
    // RunCommandCursor.
    EXPECT_TRUE(cmd.contains("collectionUUID"));
  }
  // Index 2 is the range $match, after $sort and $project.
  EXPECT_EQ(sent[0]["pipeline"][2],
            Json::parse(R"({"$match":{"_id":{"$gt":{"$numberInt":"36"}}}})"));
  EXPECT_GT(s->GetSamplingExecutionTime().count(), 0);

  // Every command read from a secondary, at most 90 s behind.
  const std::string primary = cluster_->MemberAddresses()[0];
  for (const quarro::testing::Sent& raw : recorder_.Named("aggregate")) {
    // rfind with position 0 is a prefix test: a result of 0 would mean that the connection name
    // starts with the address of member 0, taken here as the primary.
    EXPECT_NE(raw.connection.rfind(primary, 0), 0u) << raw.connection;
    Json j = dbtypes::testing::ToJson(raw.command);
    EXPECT_EQ(
        j["$readPreference"],
        Json::parse(R"({"mode":"secondaryPreferred","maxStalenessSeconds":{"$numberInt":"90"}})"))
        << j.dump();
  }
}

TEST_F(Sampling, DisaggregatedStorageGivesNoReadPreference) {
  collstats::testing::ClusterShape shape;
  shape.storage = quarrogo::quarroext::serverstorage::DisaggregatedStorage;
  StartWith(shape);
  auto s = New(1000);
  EXPECT_EQ(Drain(*s, RawOf(bson::MinKey{}), RawOf(bson::MaxKey{})).size(), kInts + 5u);
  for (const quarro::testing::Sent& raw : recorder_.Named("aggregate")) {
    // The opposite of the replica set test: without a read preference every command has to go to
    // member 0.
    EXPECT_EQ(raw.connection.rfind(cluster_->MemberAddresses()[0], 0), 0u);
    Json j = dbtypes::testing::ToJson(raw.command);
    // Passes when the field is absent and also when it names the primary explicitly, since both
    // read from the same member.
    EXPECT_FALSE(j.contains("$readPreference") && j["$readPreference"]["mode"] != "primary")
        << j.dump();
  }
}

TEST_F(Sampling, ValuesRiseStrictlyAndTheirCountFollowsTheRate) {
  StartWith();
  // 45 documents at a rate of 0.2, twenty times: 180 expected, standard deviation 12.
  int total = 0;
  for (int run = 0; run < 20; ++run) {
    auto s = New(9);
    std::vector<bson::RawValue> ids = Drain(*s, RawOf(bson::MinKey{}), RawOf(bson::MaxKey{}));
    for (size_t i = 1; i < ids.size(); ++i) {
      // Ints, then strings, then ObjectIds: order within a type, and types in bracket order.
      const auto& a = ids[i - 1];
      const auto& b = ids[i];
      // Ints are compared as numbers because as text "10" would sort before "9". For the
      // one-letter strings and the fixed-length hex of the ObjectIds, text order agrees with value
      // order.
      if (a.Type() == b.Type() && a.AsInt64OK() && b.AsInt64OK()) {
        EXPECT_LT(*a.AsInt64OK(), *b.AsInt64OK());
      } else if (a.Type() == b.Type()) {
        EXPECT_LT(a.String(), b.String());
      }
    }
    total += static_cast<int>(ids.size());
  }
  // Six standard deviations on each side allow totals from 109 to 251, so a failure by chance is
  // very unlikely while a wrong rate shows: a rate of 1 would give 900.
  EXPECT_GT(total, 180 - 6 * 12);
  EXPECT_LT(total, 180 + 6 * 12);
}

TEST_F(Sampling, AvoidingGetMoreReplansAfterEveryBatch) {
  StartWith();
  auto s = New(1000, /*avoid_get_more=*/true);
  // The exclusive bounds -1 and 40 take in exactly the ints 0 to 39. Both bounds are numbers, so
  // each replan yields a single range spec and every command has a $gt to collect below.
  std::vector<bson::RawValue> ids = Drain(*s, RawOf(int32_t{-1}), RawOf(int32_t{kInts}));
  // Fatal because the loop after it indexes ids up to kInts - 1.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kInts));
  for (int32_t i = 0; i < kInts; ++i) EXPECT_EQ(ids[i].AsInt64OK(), i);
  EXPECT_TRUE(recorder_.Named("getMore").empty());
  // Full batches end at 7, 15, 23, 31; the batch from 32 ends at 39 with 8 too; the one planned
  // from 39 returns nothing and the sampling ends.
  std::vector<Json> sent = Sent("aggregate");
  std::vector<std::string> lowers;
  for (const Json& cmd : sent) {
    // With avoidGetMore the limit is the fifth stage, after $sort, $project and the two $match
    // stages.
    EXPECT_EQ(cmd["pipeline"][4], Json::parse(R"({"$limit":{"$numberInt":"8"}})"));
    lowers.push_back(cmd["pipeline"][2]["$match"]["_id"]["$gt"]["$numberInt"]);
  }
  EXPECT_EQ(lowers, (std::vector<std::string>{"-1", "7", "15", "23", "31", "39"}));
}

TEST_F(Sampling, AvoidingGetMoreOnARouterAfterAShortBatch) {
  collstats::testing::ClusterShape shape;
  shape.router = true;
  StartWith(shape);
  // The detected topology is passed on as avoidGetMore, so the test covers the same link between a
  // router and the option that a caller would make.
  auto [sharded, err] = topologyutil::IsShardedCluster(ctx_, settings_, src_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(sharded);
  // From 30 to MaxKey: 9 ints, 3 strings, 2 ObjectIds in batches of 8 and 6, then nothing.
  auto s = New(1000, sharded);
  std::vector<bson::RawValue> ids = Drain(*s, RawOf(int32_t{30}), RawOf(bson::MaxKey{}));
  EXPECT_EQ(ids.size(), 14u);
  EXPECT_TRUE(recorder_.Named("getMore").empty());
  std::vector<bson::D> cmds = s->GetPreviouslySentCmds();
  // Fatal because cmds[1] is read next. It is only a lower limit, since the brackets without
  // documents add commands of their own.
  ASSERT_GE(cmds.size(), 3u);
  // The second plan starts above the 8th value (38); a short batch (39 alone, then the three
  // strings, then the two ObjectIds) is followed the same way, the last from the second ObjectId.
  EXPECT_NE(RelaxedJSON(cmds[1]).find(R"({"$match":{"_id":{"$gt":38}}})"), std::string::npos);
  std::vector<std::string> replanned_from;
  for (const bson::D& cmd : cmds) {
    const std::string text = RelaxedJSON(cmd);
    // The closing brace after 39 and after "c" matches because the upper bound is MaxKey: the
    // range spec above the last `_id` then has no $lt behind its $gt.
    for (const char* from :
         {R"("$gt":39})", R"("$gt":"c")", R"("$gt":{"$oid":"5f0000000000000000000009"})"}) {
      if (text.find(from) != std::string::npos) replanned_from.push_back(from);
    }
  }
  // Each starting point occurs once. The replan from 39 sends the range above 39 and then the
  // string spec, whose last value "c" triggers the next replan; that one reaches the ObjectIds
  // through their type spec and ends in the replan from kOid2.
  EXPECT_EQ(replanned_from.size(), 3u);
}

TEST_F(Sampling, PostSamplingLineShowsThreeExamples) {
  StartWith();
  struct Case {
    const char* name;
    int32_t lower, upper;
    std::vector<std::string> examples;
  };
  // The bounds are exclusive, so 10 to 11 holds nothing, 10 to 12 holds 11, and 10 to 16 holds 11
  // to 15, whose positions 1, 2 and 3 are 12, 13 and 14.
  const Case cases[] = {
      {"none", 10, 11, {}},
      {"one",
       10,
       12,
       {R"({"$numberInt":"11"})", R"({"$numberInt":"11"})", R"({"$numberInt":"11"})"}},
      {"five",
       10,
       16,
       {R"({"$numberInt":"12"})", R"({"$numberInt":"13"})", R"({"$numberInt":"14"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = New(1000);
    Drain(*s, RawOf(c.lower), RawOf(c.upper));
    std::vector<Json> lines = writer_->WithMessage("Post-sampling information.");
    ASSERT_FALSE(lines.empty());
    // The log writer is shared by all the cases, so the last matching line is the one from this
    // run.
    const Json& line = lines.back();
    EXPECT_EQ(line["sampler"], "indexSampler");
    EXPECT_EQ(line["collection"], "c");
    std::vector<std::string> got;
    for (const char* k : {"exampleSampledID1", "exampleSampledID2", "exampleSampledID3"}) {
      // Missing fields are skipped, so the case without samples compares equal to an empty list.
      if (line.contains(k)) got.push_back(line[k]);
    }
    EXPECT_EQ(got, c.examples);
  }
  std::vector<Json> pre = writer_->WithMessage("Pre-sampling information.");
  ASSERT_FALSE(pre.empty());
  // The logged estimate is the number asked for, not capped at the 45 documents in the collection.
  EXPECT_EQ(pre.back()["estimatedNumIDsToSample"], 1000);
}

TEST_F(Sampling, FailuresAreLabelledErrors) {
  StartWith();
  {
    // Each block makes its own sampler, because one that has returned an error is not used again.
    SCOPED_TRACE("an array bound");
    auto s = New(10);
    LabeledError err =
        s->InitializeAndRunFirstSamplingCmd(ctx_, RawOf(bson::A{}), RawOf(bson::MaxKey{}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("failed to create sampling filter specs: ", 0), 0u)
        << err.Message();
  }
  {
    SCOPED_TRACE("the server refuses the command");
    // On every member: the command reads from whichever secondary the client picks.
    for (size_t i = 0; i < members(); ++i) {
      RunOn(cluster_->member_port(i), "admin",
            bson::D{{"configureFailPoint", "failCommand"},
                    {"mode", bson::D{{"times", int32_t{1}}}},
                    {"data",
                     bson::D{{"failCommands", bson::A{"aggregate"}}, {"errorCode", int32_t{2}}}}});
    }
    auto s = New(10);
    LabeledError err =
        s->InitializeAndRunFirstSamplingCmd(ctx_, RawOf(bson::MinKey{}), RawOf(bson::MaxKey{}));
    ASSERT_TRUE(err);
    // Only the prefix is compared, because the rest of the message comes from the server's reply.
    EXPECT_EQ(err.Message().rfind("failed to run $sampleRate: ", 0), 0u) << err.Message();
  }
  {
    SCOPED_TRACE("the failpoint");
    // The failpoint is enabled on a derived context, and that is the one handed to the sampler. It
    // fires before the command is sent, so a failCommand left armed on a member by the previous
    // block cannot change the result.
    tdcontext::C ctx = ctx_.WithNewFailpointsAndTestCh();
    ctx.EnableFailpoint("StartPartitionSamplingFailpoint", nullptr, false, base::New("injected"));
    auto s = New(10);
    LabeledError err =
        s->InitializeAndRunFirstSamplingCmd(ctx, RawOf(bson::MinKey{}), RawOf(bson::MaxKey{}));
    ASSERT_TRUE(err);
    // The whole message is compared: the failpoint error is returned without a prefix, unlike
    // those from planning and sending.
    EXPECT_EQ(err.Message(), "injected");
  }
}

}  // namespace sampler_test
}  // namespace tandry::util::sample
