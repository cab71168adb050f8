// The create options the test cluster keeps without acting on them (an _id clustered index,
// encrypted-field settings) and those it refuses.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace create_options_test {

// Each row creates a collection with one option and compares the reply's error code. For a kept
// option it then reads the collection back through listCollections, so an option that was accepted
// but dropped would fail the test.
TEST(CreateOptions, KeptOrRefused) {
  // Declared before the server so that it is destroyed after it: the server holds a log taken from
  // this object.
  CapturedLog log;
  ServerOptions o;
  o.log = log.log();
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  auto client = RawClient::Connect((*server)->port());
  ASSERT_TRUE(client) << client.error().Message();

  const Value id_key = Obj({{"_id", I(1)}});
  struct Case {
    const char* name;
    std::string_view key;
    Value value;
    int32_t code;  // 0: kept
  };
  // Clustering is kept when the key is _id and unique is true; missing either one gives 238. A
  // wrongly typed encryptedFields gives 14, and a timeseries document lacking timeField gives
  // 40414.
  const Case cases[] = {
      {"clustered on _id", "clusteredIndex", Obj({{"key", id_key}, {"unique", Value::Bool(true)}}),
       0},
      {"clustered on _id with a name", "clusteredIndex",
       Obj({{"key", id_key}, {"unique", Value::Bool(true)}, {"name", S("c")}}), 0},
      {"clustered, not unique", "clusteredIndex", Obj({{"key", id_key}}), 238},
      {"clustered on another key", "clusteredIndex",
       Obj({{"key", Obj({{"t", I(1)}})}, {"unique", Value::Bool(true)}}), 238},
      {"encrypted fields", "encryptedFields", Obj({{"fields", Arr({})}}), 0},
      {"encrypted fields not a document", "encryptedFields", S("x"), 14},
      {"time series, kept as metadata", "timeseries", Obj({{"timeField", S("t")}}), 0},
      {"time series without a time field", "timeseries", Obj({{"metaField", S("m")}}), 40414},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name per row (c0, c1, ...) keeps a collection left by an earlier row from colliding
    // with this create, and lets the name filter below match exactly one entry.
    const std::string name = "c" + std::to_string(n++);
    base::Result<Document> r = client->Command("db", D({{"create", S(name)}, {c.key, c.value}}));
    ASSERT_TRUE(r) << r.error().Message();
    const Value* code = r->Get("code");
    // A refusal arrives as an ordinary reply carrying a code, so the assertion on r above holds
    // for refused rows too. A reply without a code counts as 0.
    EXPECT_EQ(c.code, code != nullptr ? static_cast<int32_t>(code->num) : 0)
        << ToDebugString(Value::Doc(*r));
    if (c.code != 0) continue;
    base::Result<Document> list =
        client->Command("db", D({{"listCollections", I(1)}, {"filter", Obj({{"name", S(name)}})}}));
    ASSERT_TRUE(list) << list.error().Message();
    const std::vector<const Value*> batch = list->Get("cursor")->doc.Get("firstBatch")->Items();
    ASSERT_EQ(1u, batch.size());
    // Checks that the option is present under its key, not that its value is unchanged.
    EXPECT_NE(nullptr, batch[0]->doc.Get("options")->doc.Get(c.key));
  }
}

// The steps build on one server's state, so their order matters: each expected code depends on the
// databases and collections left by the steps before it.
TEST(CreateOptions, DatabaseNamesDifferingInCaseAndTheLargestCappedSize) {
  CapturedLog log;
  ServerOptions o;
  o.log = log.log();
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  auto client = RawClient::Connect((*server)->port());
  ASSERT_TRUE(client) << client.error().Message();
  // Runs a command and reduces its reply to one number. The code of the first write error takes
  // precedence over a top-level code, since an insert can report its failure per document; with
  // neither, the result is 0.
  auto code = [&](std::string_view db, Document cmd) -> int64_t {
    base::Result<Document> r = client->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    const Value* c = r ? r->Get("code") : nullptr;
    if (const Value* errors = r ? r->Get("writeErrors") : nullptr) {
      c = errors->Items()[0]->doc.Get("code");
    }
    return c != nullptr ? c->num : 0;
  };
  EXPECT_EQ(code("Sales", D({{"create", S("a")}})), 0);
  // Another spelling fails, by create or by an implicit create, until the first one is gone.
  EXPECT_EQ(code("sales", D({{"create", S("a")}})), 13297);
  EXPECT_EQ(code("SALES", D({{"insert", S("b")}, {"documents", Arr({Obj({{"_id", I(1)}})})}})),
            13297);
  EXPECT_EQ(code("Sales", D({{"dropDatabase", I(1)}})), 0);
  // The same create that gave 13297 above now succeeds, because dropping Sales freed the name for
  // another spelling.
  EXPECT_EQ(code("sales", D({{"create", S("a")}})), 0);

  // Dropping system.views drops the views; without any it is not found.
  EXPECT_EQ(code("v", D({{"drop", S("system.views")}})), 26);
  EXPECT_EQ(code("v", D({{"create", S("base")}})), 0);
  EXPECT_EQ(code("v", D({{"create", S("v1")}, {"viewOn", S("base")}})), 0);
  EXPECT_EQ(code("v", D({{"create", S("v2")}, {"viewOn", S("base")}})), 0);
  EXPECT_EQ(code("v", D({{"drop", S("system.views")}})), 0);
  base::Result<Document> listed = client->Command("v", D({{"listCollections", I(1)}}));
  ASSERT_TRUE(listed);
  // Of base, v1 and v2 only one entry is left, so the drop removed both views and system.views
  // itself is not listed.
  EXPECT_EQ(listed->Get("cursor")->doc.Get("firstBatch")->Items().size(), 1u);

  // A capped size of 2^50 bytes, as a copier sets for capped collections, is accepted.
  EXPECT_EQ(code("db", D({{"create", S("big")},
                          {"capped", Value::Bool(true)},
                          {"size", Value::Int64(int64_t{1} << 50)}})),
            0);
}

}  // namespace create_options_test
}  // namespace testcluster
