// The $collStats stage: the storage statistics of one collection, measured or as the server's
// options and a test fix them, and its errors.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace coll_stats_test {

// Reads a collection's storage statistics through the $collStats aggregation stage, from a server
// started for each test. The numbers come from three places: measured from the data, fixed in the
// server's options at start, or set while it runs by testClusterSetReported on the admin database.
// Stats unwraps the single result for the tests that expect success, while the error cases use
// Aggregate and look at the raw reply.
class CollStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    // The key is database and collection joined by a dot, and "big" doesn't exist yet when it is
    // given. The value is 20 GiB, 21474836480 bytes; the shift is done in int64_t because it would
    // overflow a 32-bit int.
    o.reported_sizes.collections["db.big"] = int64_t{20} << 30;
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // The aggregate's reply for pipeline on coll.
  Document Aggregate(std::string_view coll, std::vector<Value> pipeline) {
    return Run("db", D({{"aggregate", S(coll)},
                        {"pipeline", Value::Array(std::move(pipeline))},
                        {"cursor", Obj({})}}));
  }

  // storageStats of the one result.
  Document Stats(std::string_view coll) {
    Document r = Aggregate(coll, {Obj({{"$collStats", Obj({{"storageStats", Obj({})}})}})});
    EXPECT_NE(nullptr, r.Get("cursor")) << ToDebugString(Value::Doc(r));
    // An error reply has no cursor. gtest's ASSERT macros can't be used in a function that returns
    // a value, so the failure is recorded above and an empty document returned.
    if (r.Get("cursor") == nullptr) return {};
    std::vector<const Value*> batch = r.Get("cursor")->doc.Get("firstBatch")->Items();
    EXPECT_EQ(1u, batch.size());
    return batch.empty() ? Document() : batch[0]->doc.Get("storageStats")->doc;
  }

  // Declared before the server that logs to it, so it is destroyed after it.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

TEST_F(CollStatsTest, MeasuredFields) {
  Run("db", D({{"insert", S("c")},
               {"documents", Arr({Obj({{"a", I(1)}}), Obj({{"a", I(2)}, {"b", S("xyz")}})})}}));
  Run("db", D({{"createIndexes", S("c")},
               {"indexes", Arr({Obj({{"key", Obj({{"a", I(1)}})},
                                     {"name", S("a_1")},
                                     {"unique", Value::Bool(true)}})})}}));
  Document s = Stats("c");
  EXPECT_EQ(2, s.Get("count")->num);
  // The index on _id, which the server adds itself, counts along with a_1.
  EXPECT_EQ(2, s.Get("nindexes")->num);
  EXPECT_GT(s.Get("size")->num, 40);
  // With nothing fixed for this collection, both sizes report the same measured number.
  EXPECT_EQ(s.Get("size")->num, s.Get("storageSize")->num);
  EXPECT_GT(s.Get("totalIndexSize")->num, 0);
  for (const char* index : {"_id_", "a_1"}) {
    SCOPED_TRACE(index);
    const Value* details = s.Get("indexDetails")->doc.Get(index);
    ASSERT_NE(nullptr, details);
    int64_t version = details->doc.Get("metadata")->doc.Get("formatVersion")->num;
    // Rules out 12 as a measured version, so that finding it further down can only come from the
    // test's own setting.
    EXPECT_NE(11, version);
    EXPECT_NE(12, version);
  }
  // The legacy-format probe's pipeline finds an index once the test sets its version; the other
  // index keeps its own.
  auto version = [&](std::string_view index) {
    // Fetches the statistics anew on each call, so it sees a version set in between. An index that
    // isn't listed gives -1.
    Document s = Stats("c");
    const Value* d = s.Get("indexDetails")->doc.Get(index);
    return d != nullptr ? d->doc.Get("metadata")->doc.Get("formatVersion")->num : -1;
  };
  // Read before the override, to show afterwards that setting a_1 left this index alone.
  int64_t id_version = version("_id_");
  Run("admin",
      D({{"testClusterSetReported", I(1)},
         {"collStats", Obj({{"db.c", Obj({{"formatVersion", Obj({{"a_1", I(12)}})}})}})}}));
  EXPECT_EQ(12, version("a_1"));
  EXPECT_EQ(id_version, version("_id_"));
}

TEST_F(CollStatsTest, FixedSizesAndErrors) {
  Run("db", D({{"insert", S("big")}, {"documents", Arr({Obj({{"a", I(1)}})})}}));
  Document s = Stats("big");
  // One tiny document is stored, but both sizes give the number from the options. The count isn't
  // fixed there and stays measured, at 1.
  EXPECT_EQ(int64_t{20} << 30, s.Get("size")->num);
  EXPECT_EQ(int64_t{20} << 30, s.Get("storageSize")->num);
  EXPECT_EQ(1, s.Get("count")->num);
  // Overrides work field by field: count and storageSize take the new values, with storageSize
  // replacing the one from the options, while size isn't named and keeps its 20 GiB.
  Run("admin", D({{"testClusterSetReported", I(1)},
                  {"collStats", Obj({{"db.big", Obj({{"count", Value::Int64(1000000)},
                                                     {"storageSize", Value::Int64(5)}})}})}}));
  s = Stats("big");
  EXPECT_EQ(1000000, s.Get("count")->num);
  EXPECT_EQ(5, s.Get("storageSize")->num);
  EXPECT_EQ(int64_t{20} << 30, s.Get("size")->num);

  struct Case {
    const char* name;
    std::string_view coll;
    std::vector<Value> pipeline;
    int64_t code;
  };
  // "big" exists, so its three cases fail because of the pipeline itself, while "none" was never
  // created. In the second case even a $match that filters nothing is enough to make $collStats
  // come too late.
  const Case cases[] = {
      {"missing collection", "none", {Obj({{"$collStats", Obj({{"storageStats", Obj({})}})}})}, 26},
      {"not first",
       "big",
       {Obj({{"$match", Obj({})}}), Obj({{"$collStats", Obj({{"storageStats", Obj({})}})}})},
       40602},
      {"not a document", "big", {Obj({{"$collStats", I(1)}})}, 9},
      {"unknown option", "big", {Obj({{"$collStats", Obj({{"bogus", Obj({})}})}})}, 40415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document r = Aggregate(c.coll, c.pipeline);
    // The next line dereferences the code, so a reply without one must end the test here.
    ASSERT_NE(nullptr, r.Get("code")) << ToDebugString(Value::Doc(r));
    EXPECT_EQ(c.code, r.Get("code")->num);
  }
}

}  // namespace coll_stats_test
}  // namespace testcluster
