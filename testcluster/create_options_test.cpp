// The create options the test cluster keeps without acting on them (an _id clustered index,
// encrypted-field settings) and those it refuses.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace {

TEST(CreateOptions, KeptOrRefused) {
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
      {"time series", "timeseries", Obj({{"timeField", S("t")}}), 238},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "c" + std::to_string(n++);
    base::Result<Document> r = client->Command("db", D({{"create", S(name)}, {c.key, c.value}}));
    ASSERT_TRUE(r) << r.error().Message();
    const Value* code = r->Get("code");
    EXPECT_EQ(c.code, code != nullptr ? static_cast<int32_t>(code->num) : 0)
        << ToDebugString(Value::Doc(*r));
    if (c.code != 0) continue;
    base::Result<Document> list =
        client->Command("db", D({{"listCollections", I(1)}, {"filter", Obj({{"name", S(name)}})}}));
    ASSERT_TRUE(list) << list.error().Message();
    const std::vector<const Value*> batch = list->Get("cursor")->doc.Get("firstBatch")->Items();
    ASSERT_EQ(1u, batch.size());
    EXPECT_NE(nullptr, batch[0]->doc.Get("options")->doc.Get(c.key));
  }
}

}  // namespace
}  // namespace testcluster
