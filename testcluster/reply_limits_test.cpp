// Replies stay within the server's limits: a document too large to be sent fails with the
// server's error instead of producing a reply no client accepts.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace reply_limits_test {

int32_t Code(const Document& r) {
  const Value* c = r.Get("code");
  return c != nullptr ? static_cast<int32_t>(c->num) : 0;
}

TEST(ReplyLimitsTest, ADocumentLargerThanAReplyMayHoldFailsWithBSONObjectTooLarge) {
  CapturedLog log;
  ServerOptions o;
  o.max_bson_object_size = 32 * 1024 * 1024;  // lets such a document be stored at all
  o.max_message_size_bytes = 100'000'000;
  o.log = log.log();
  auto s = Server::Start(o);
  ASSERT_TRUE(s) << s.error().Message();
  auto client = RawClient::Connect((*s)->port());
  ASSERT_TRUE(client);
  auto run = [&](Document cmd) {
    base::Result<Document> r = client->Command("db", std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  };
  std::string big(17 * 1024 * 1024, 'x');
  Document r =
      run(D({{"insert", S("c")},
             {"documents", Arr({Obj({{"_id", I(1)}}), Obj({{"_id", I(2)}, {"big", S(big)}}),
                                Obj({{"_id", I(3)}})})}}));
  ASSERT_EQ(r.Get("n")->num, 3) << ToDebugString(Value::Doc(r));

  // The first batch ends before the large document; the getMore that reaches it fails and
  // ends the cursor.
  r = run(D({{"find", S("c")}}));
  ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << r.Get("errmsg")->str;
  EXPECT_EQ(r.Get("cursor")->doc.Get("firstBatch")->Items().size(), 1u);
  int64_t id = r.Get("cursor")->doc.Get("id")->num;
  ASSERT_NE(id, 0);
  Document more = D({{"getMore", Value::Int64(id)}, {"collection", S("c")}});
  r = run(more);
  EXPECT_EQ(Code(r), 10334);
  EXPECT_NE(r.Get("errmsg")->str.find("is invalid. Size must be between 0 and 16793600(16MB)"),
            std::string::npos)
      << r.Get("errmsg")->str;
  EXPECT_EQ(Code(run(more)), 43);

  for (Document cmd : {D({{"find", S("c")}, {"filter", Obj({{"_id", I(2)}})}}),
                       D({{"aggregate", S("c")},
                          {"pipeline", Arr({Obj({{"$match", Obj({{"_id", I(2)}})}})})},
                          {"cursor", Obj({})}})}) {
    EXPECT_EQ(Code(run(cmd)), 10334);
  }
  // A projection that leaves the document small enough is sent.
  r = run(D(
      {{"find", S("c")}, {"filter", Obj({{"_id", I(2)}})}, {"projection", Obj({{"big", I(0)}})}}));
  EXPECT_EQ(ToDebugString(*r.Get("cursor")->doc.Get("firstBatch")), "[ { _id: 2 } ]");
}

}  // namespace reply_limits_test
}  // namespace testcluster
