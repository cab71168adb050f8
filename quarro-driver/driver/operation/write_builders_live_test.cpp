// The write and DDL builders end to end against the test server: deletes split into batches and
// counted over all of them, a hinted unacknowledged delete refused before sending,
// findAndModify's value and lastErrorObject, create (collection and view), drop and
// dropDatabase.

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/count.h"
#include "quarro-driver/driver/operation/create.h"
#include "quarro-driver/driver/operation/delete.h"
#include "quarro-driver/driver/operation/drop_collection.h"
#include "quarro-driver/driver/operation/drop_database.h"
#include "quarro-driver/driver/operation/find_and_modify.h"
#include "quarro-driver/driver/operation/live_for_test.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::operation {
namespace write_builders_live_test {

using namespace testing_support;  // NOLINT
using Names = std::vector<std::string>;

// Two statements per write command.
class WriteLive : public BuilderLive {
 protected:
  // With a limit of 2, three delete statements have to go out as 2 + 1.
  testcluster::ServerOptions Options() override {
    testcluster::ServerOptions o;
    o.max_write_batch_size = 2;
    return o;
  }
  // Counts the whole collection, as no filter is set. The monitor is left off, so the count does
  // not show up in `names_` or `bodies_`. A failed count marks the test but still returns the
  // result's N.
  int64_t CountOf(const std::string& collection) {
    Count count;
    base::Error err = count.Collection(collection)
                          .Database("db")
                          .Deployment(deployment_)
                          .Execute(base::Context());
    EXPECT_FALSE(err) << err.Message();
    return count.Result().N;
  }
};

// One delete statement, {q: {_id: id}, limit: 1}; the limit makes it remove a single match.
Bytes DeleteOne(int32_t id) {
  return Doc([&](Bytes& b) {
    bc::AppendDocumentElement(b, "q", Int32Doc("_id", id));
    bc::AppendInt32Element(b, "limit", 1);
  });
}

TEST_F(WriteLive, DeleteCountsOverItsBatches) {
  Delete del({DeleteOne(0), DeleteOne(1), DeleteOne(2)});
  del.Collection("c").Database("db").Deployment(deployment_).CommandMonitor(monitor_);
  base::Error err = del.Ordered(true).Execute(base::Context());
  ASSERT_FALSE(err) << err.Message();
  // The sum over both commands, 2 + 1. Keeping only the last reply's count would give 1.
  EXPECT_EQ(3, del.Result().N);
  EXPECT_EQ((Names{"delete", "delete"}), names_);
  // The collection starts with 5 documents, and 5 - 3 leaves 2.
  EXPECT_EQ(2, CountOf("c"));
}

TEST_F(WriteLive, HintedUnacknowledgedDeleteIsNotSent) {
  auto w0 = std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = int64_t{0}, .Journal = std::nullopt});
  Delete del({DeleteOne(0)});
  del.Collection("c").Database("db").Deployment(deployment_).CommandMonitor(monitor_);
  base::Error err = del.Hint(true).WriteConcern(w0).Execute(base::Context());
  ASSERT_TRUE(err);
  EXPECT_EQ("the 'hint' command parameter cannot be used with unacknowledged writes",
            err.Message());
  // The monitor saw no command, so the refusal came from the driver; the count below confirms that
  // all 5 documents are still there.
  EXPECT_TRUE(names_.empty());
  EXPECT_EQ(5, CountOf("c"));
}

TEST_F(WriteLive, FindAndModifyUpdateUpsertAndRemove) {
  const base::Context ctx;
  auto set_b =
      DocValue(Doc([](Bytes& b) { bc::AppendDocumentElement(b, "$set", Int32Doc("b", 7)); }));

  FindAndModify update(Int32Doc("_id", 1));
  update.Collection("c").Database("db").Deployment(deployment_);
  // NewDocument(true) asks for the document as it is after the update, which is why `b` is already
  // 7 in the value.
  ASSERT_FALSE(update.Update(set_b).NewDocument(true).Execute(ctx));
  EXPECT_EQ(7, bc::Document(update.Result().Value).Lookup("b").Int32OK());
  EXPECT_TRUE(update.Result().LastErrorObject.UpdatedExisting);
  EXPECT_TRUE(update.Result().LastErrorObject.Upserted.IsEmpty());

  FindAndModify upsert(Int32Doc("_id", 9));
  upsert.Collection("c").Database("db").Deployment(deployment_);
  base::Error err = upsert.Update(set_b).Upsert(true).Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(upsert.Result().Value.empty());  // the document before: none
  EXPECT_FALSE(upsert.Result().LastErrorObject.UpdatedExisting);
  // Fatal, because the next line dereferences the same lookup. For an upsert this field holds the
  // new document's _id, here the 9 taken from the query.
  ASSERT_TRUE(upsert.Result().LastErrorObject.Upserted.As<int32_t>());
  EXPECT_EQ(9, *upsert.Result().LastErrorObject.Upserted.As<int32_t>());

  FindAndModify remove(Int32Doc("_id", 2));
  remove.Collection("c").Database("db").Deployment(deployment_);
  ASSERT_FALSE(remove.Remove(true).Execute(ctx));
  EXPECT_EQ(2, bc::Document(remove.Result().Value).Lookup("_id").Int32OK());
  // The same builder runs again, so its result must be replaced: the document from the first run
  // may not linger in Value.
  ASSERT_FALSE(remove.Execute(ctx));  // gone: no value
  EXPECT_TRUE(remove.Result().Value.empty());
  EXPECT_EQ(5, CountOf("c"));  // 5 + 1 upserted - 1 removed
}

TEST_F(WriteLive, CreateCollectionAndView) {
  const base::Context ctx;
  Create capped("capped");
  capped.Database("db").Deployment(deployment_).CommandMonitor(monitor_);
  base::Error err = capped.Capped(true).Size(4096).Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  // The engine adds its own fields after the builder's, so only the first three keys are compared.
  const Names sent = Keys(bodies_[0]);
  EXPECT_EQ((Names{"create", "capped", "size"}), Names(sent.begin(), sent.begin() + 3));
  err = capped.Execute(ctx);  // exists already
  // Being a driver::Error shows that the refusal is the server's answer, passed on by the builder
  // and not swallowed.
  EXPECT_TRUE(base::As<driver::Error>(err)) << (err ? err.Message() : "no error");

  Create view("odd");
  view.Database("db").Deployment(deployment_);
  // A single stage, {$match: {a: 1}}, over "c".
  err = view.ViewOn("c")
            .Pipeline(Arr(
                {Doc([](Bytes& b) { bc::AppendDocumentElement(b, "$match", Int32Doc("a", 1)); })}))
            .Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  // The server is asked what it stored, since a successful reply alone would not tell a view from
  // a plain collection.
  auto list = Admin(
      "db", testcluster::D({{"listCollections", testcluster::I(1)},
                            {"filter", testcluster::Obj({{"name", testcluster::S("odd")}})}}));
  ASSERT_TRUE(list) << list.error().Message();
  // A reference into `list`, which therefore has to outlive it.
  const testcluster::Document& batch = list->Get("cursor")->doc.Get("firstBatch")->doc;
  ASSERT_EQ(1u, batch.size());
  const testcluster::Document& spec = batch.fields()[0].value.doc;
  EXPECT_EQ("view", spec.Get("type")->str);
  EXPECT_EQ("c", spec.Get("options")->doc.Get("viewOn")->str);
}

TEST_F(WriteLive, DropCollectionThenAMissingOne) {
  const base::Context ctx;
  DropCollection drop;
  drop.Collection("c").Database("db").Deployment(deployment_);
  base::Error err = drop.Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ("db.c", drop.Result().Ns);
  EXPECT_EQ(1, drop.Result().NIndexesWas);
  // Dropping it again is the server's missing-namespace error, returned unchanged.
  err = drop.Execute(ctx);
  // The builder does not turn a missing collection into success; a caller that wants that has to
  // test NamespaceNotFound itself.
  const auto* server_err = base::As<driver::Error>(err);
  ASSERT_TRUE(server_err) << (err ? err.Message() : "no error");
  EXPECT_TRUE(server_err->NamespaceNotFound());
}

TEST_F(WriteLive, DropDatabaseSendsOnlyItsCommand) {
  DropDatabase drop;
  base::Error err =
      drop.Database("db").Deployment(deployment_).CommandMonitor(monitor_).Execute(base::Context());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(1u, bodies_.size());
  const Names sent = Keys(bodies_[0]);
  // Fatal, as sent[0] is read next; at least one engine field must follow the command name.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ("dropDatabase", sent[0]);
  EXPECT_EQ(1, bc::Document(bodies_[0]).Lookup("dropDatabase").Int32OK());
  // Only the engine's fields follow.
  for (size_t i = 1; i < sent.size(); ++i) {
    // None of these is required by itself, but any other key, a writeConcern for instance, fails
    // the test.
    EXPECT_TRUE(sent[i] == "$db" || sent[i] == "lsid" || sent[i] == "$clusterTime" ||
                sent[i] == "$readPreference")
        << sent[i];
  }
  // Counting a collection that no longer exists gives 0, not an error.
  EXPECT_EQ(0, CountOf("c"));
}

}  // namespace write_builders_live_test
}  // namespace quarro::operation
