// The read builders end to end against the test server: find and aggregate cursors walked with
// getMore, an output-stage aggregate, distinct values, counts (a missing namespace counting
// zero) and the command bodies the server received.

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/aggregate.h"
#include "quarro-driver/driver/operation/count.h"
#include "quarro-driver/driver/operation/distinct.h"
#include "quarro-driver/driver/operation/find.h"
#include "quarro-driver/driver/operation/live_for_test.h"

namespace quarro::operation {
namespace read_builders_live_test {

using namespace testing_support;  // NOLINT
using Names = std::vector<std::string>;

// Walks a cursor to its end; the number of documents seen.
int Walk(driver::BatchCursor& cursor, const base::Context& ctx) {
  int total = 0;
  while (cursor.Next(ctx)) total += Docs(cursor.Batch());
  EXPECT_FALSE(cursor.Err()) << cursor.Err().Message();
  return total;
}

using ReadLive = BuilderLive;

TEST_F(ReadLive, FindWalksEveryBatchInSortOrder) {
  const base::Context ctx;
  Find find(Int32Doc("a", 1));    // _id 1 and 3
  EXPECT_FALSE(find.Result({}));  // nothing kept yet
  find.Collection("c").Database("db").Deployment(deployment_).CommandMonitor(monitor_);
  find.Sort(Int32Doc("_id", -1)).BatchSize(1).Projection(Int32Doc("_id", 1));
  base::Error err = find.Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  driver::CursorOptions opts;
  opts.BatchSize = 1;
  opts.CommandMonitor = monitor_;
  auto cursor = find.Result(opts);
  ASSERT_TRUE(cursor) << cursor.error().Message();
  ASSERT_TRUE((*cursor)->Next(ctx));
  auto first = bc::Array((*cursor)->Batch()).Values();
  ASSERT_TRUE(first && first->size() == 1u);
  EXPECT_EQ(3, (*first)[0].DocumentOK()->Lookup("_id").Int32OK());
  EXPECT_EQ(1, Walk(**cursor, ctx));
  // The server saw the end with the second document: one getMore.
  EXPECT_EQ((Names{"find", "getMore"}), names_);
  // What went out: the builder's fields, then the engine's.
  const Names sent = Keys(bodies_[0]);
  EXPECT_EQ((Names{"find", "batchSize", "filter", "projection", "sort"}),
            Names(sent.begin(), sent.begin() + 5));
  EXPECT_FALSE(bc::Document(bodies_[0]).LookupErr("maxTimeMS"));
}

// Batch size 0 is sent as {cursor: {batchSize: 0}} (the test server reads it as no limit).
TEST_F(ReadLive, AggregateOnACollectionWithBatchSizeZero) {
  const base::Context ctx;
  const Bytes pipeline =
      Arr({Doc([](Bytes& b) { bc::AppendDocumentElement(b, "$match", Int32Doc("a", 0)); })});
  Aggregate agg(pipeline);
  agg.Collection("c").Database("db").Deployment(deployment_).CommandMonitor(monitor_);
  ASSERT_FALSE(agg.BatchSize(0).Execute(ctx));
  ASSERT_TRUE(agg.ResultCursorResponse());
  EXPECT_EQ(0, bc::Document(bodies_[0]).Lookup("cursor", "batchSize").Int32OK());
  driver::CursorOptions opts;
  opts.CommandMonitor = monitor_;
  auto cursor = agg.Result(opts);
  ASSERT_TRUE(cursor) << cursor.error().Message();
  EXPECT_EQ(3, Walk(**cursor, ctx));  // _id 0, 2, 4
}

TEST_F(ReadLive, OutputStageAggregateWritesItsCollection) {
  const base::Context ctx;
  const Bytes pipeline =
      Arr({Doc([](Bytes& b) { bc::AppendDocumentElement(b, "$match", Int32Doc("a", 1)); }),
           Doc([](Bytes& b) { bc::AppendStringElement(b, "$out", "odd"); })});
  Aggregate agg(pipeline);
  agg.Collection("c").Database("db").Deployment(deployment_).HasOutputStage(true);
  base::Error err = agg.Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  Count count;
  ASSERT_FALSE(count.Collection("odd").Database("db").Deployment(deployment_).Execute(ctx));
  EXPECT_EQ(2, count.Result().N);
}

TEST_F(ReadLive, DistinctValuesAndErrors) {
  const base::Context ctx;
  Distinct distinct("a", Doc([](Bytes&) {}));
  distinct.Collection("c").Database("db").Deployment(deployment_);
  ASSERT_FALSE(distinct.Execute(ctx));
  ASSERT_EQ(bc::TypeArray, distinct.Result().Values.type);
  auto values = bc::Array(distinct.Result().Values.data).Values();
  ASSERT_TRUE(values);
  EXPECT_EQ(2u, values->size());

  // A missing namespace is an error for distinct, unlike count.
  FailWith("distinct", 26);
  base::Error err = distinct.Execute(ctx);
  const auto* server_err = base::As<driver::Error>(err);
  ASSERT_TRUE(server_err) << (err ? err.Message() : "no error");
  EXPECT_EQ(26, server_err->code);
}

TEST_F(ReadLive, CountsAndAMissingNamespace) {
  const base::Context ctx;
  Count count;
  count.Collection("c").Database("db").Deployment(deployment_).CommandMonitor(monitor_);
  ASSERT_FALSE(count.Query(Int32Doc("a", 1)).Execute(ctx));
  EXPECT_EQ(2, count.Result().N);
  const Names sent = Keys(bodies_[0]);
  EXPECT_EQ((Names{"count", "query"}), Names(sent.begin(), sent.begin() + 2));

  Count none;
  none.Collection("nothing").Database("db").Deployment(deployment_);
  ASSERT_FALSE(none.Execute(ctx));
  EXPECT_EQ(0, none.Result().N);

  FailWith("count", 26);
  ASSERT_FALSE(count.Execute(ctx));
  EXPECT_EQ(0, count.Result().N);
  FailWith("count", 2);
  EXPECT_TRUE(base::As<driver::Error>(count.Execute(ctx)));
}

// This server stops at wire version 21 and refuses "rawData"; the builders leave it out for it.
TEST_F(ReadLive, RawDataIsLeftOutForOlderServers) {
  const base::Context ctx;
  Count count;
  count.Collection("c").Database("db").Deployment(deployment_).CommandMonitor(monitor_);
  base::Error err = count.RawData(true).Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(5, count.Result().N);
  Find find(Int32Doc("a", 0));
  err = find.Collection("c")
            .Database("db")
            .Deployment(deployment_)
            .CommandMonitor(monitor_)
            .RawData(true)
            .Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(2u, bodies_.size());
  for (const Bytes& body : bodies_) EXPECT_FALSE(bc::Document(body).LookupErr("rawData"));
}

// A server of wire version 27 gets "rawData" and takes it.
TEST_F(ReadLive, RawDataReachesServersThatKnowIt) {
  testcluster::ServerOptions opts;
  opts.max_wire_version = 27;
  auto server = testcluster::Server::Start(opts);
  ASSERT_TRUE(server) << server.error().Message();
  auto deployment = Dial(**server);
  ASSERT_TRUE(deployment);
  Count count;
  count.Collection("c").Database("db").Deployment(deployment).CommandMonitor(monitor_);
  base::Error err = count.RawData(true).Execute(base::Context());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(0, count.Result().N);
  ASSERT_EQ(1u, bodies_.size());
  EXPECT_EQ(true, bc::Document(bodies_[0]).Lookup("rawData").BooleanOK());
}

}  // namespace read_builders_live_test
}  // namespace quarro::operation
