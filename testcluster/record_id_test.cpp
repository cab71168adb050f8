// find's showRecordId: every result ends with its $recordId, which rises with insertion, so the
// natural order read forwards and backwards shows it rising and falling.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace record_id_test {

// Builds a collection whose natural order, 3, 1, 2, differs from its _id order, then runs find
// variants over it. A result ordered by _id would therefore not match the expected lists.
TEST(ShowRecordId, FollowsInsertionInBothNaturalDirections) {
  CapturedLog log;
  ServerOptions o;
  o.log = log.log();
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  auto client = RawClient::Connect((*server)->port());
  ASSERT_TRUE(client) << client.error().Message();
  // A failed call is recorded and becomes an empty document. A reply carrying a server error
  // passes through unchanged, so callers check the fields they need.
  auto run = [&](Document cmd) {
    base::Result<Document> r = client->Command("db", std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  };
  // Inserted out of _id order; 2 is removed and inserted again, so it comes last.
  run(D({{"insert", S("c")},
         {"documents", Arr({Obj({{"_id", I(3)}, {"a", I(30)}}), Obj({{"_id", I(1)}, {"a", I(10)}}),
                            Obj({{"_id", I(2)}, {"a", I(20)}})})}}));
  run(D({{"delete", S("c")},
         {"deletes", Arr({Obj({{"q", Obj({{"_id", I(2)}})}, {"limit", I(1)}})})}}));
  run(D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(2)}, {"a", I(21)}})})}}));
  // An update keeps the record.
  run(D({{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(3)}})}, {"u", Obj({{"$set", Obj({{"b", I(1)}})}})}})})}}));

  // Empty ids marks a case that projects _id away; the loop then checks the shape of each result
  // instead.
  struct Case {
    const char* name;
    Document extra;
    std::vector<int32_t> ids;  // the _ids in the order returned
    int direction;             // +1: $recordId rises, -1: falls
  };
  // Reversing 3, 1, 2 gives 2, 1, 3. The filter a > 15 keeps a = 30 and the reinserted a = 21 but
  // drops a = 10, leaving 3, 2.
  const Case cases[] = {
      {"natural order", D({}), {3, 1, 2}, 1},
      {"$natural sort reversed", D({{"sort", Obj({{"$natural", I(-1)}})}}), {2, 1, 3}, -1},
      {"$natural hint forwards", D({{"hint", Obj({{"$natural", I(1)}})}}), {3, 1, 2}, 1},
      {"$natural hint reversed", D({{"hint", Obj({{"$natural", I(-1)}})}}), {2, 1, 3}, -1},
      {"projected, the id added after it",
       D({{"projection", Obj({{"a", I(1)}, {"_id", I(0)}})}}),
       {},
       1},
      {"filtered", D({{"filter", Obj({{"a", Obj({{"$gt", I(15)}})}})}}), {3, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document cmd = D({{"find", S("c")}, {"showRecordId", Value::Bool(true)}});
    // Appended after find, because the server takes the command's name from the first field.
    for (const Field& f : c.extra.fields()) cmd.Append(f.key, f.value);
    Document reply = run(std::move(cmd));
    // An error reply has no cursor, so the case stops here and prints it rather than dereferencing
    // null.
    ASSERT_NE(nullptr, reply.Get("cursor")) << ToDebugString(Value::Doc(reply));
    std::vector<const Value*> batch = reply.Get("cursor")->doc.Get("firstBatch")->Items();
    // Without this, an empty batch would skip the loop, and the projected case would pass with
    // nothing checked.
    ASSERT_FALSE(batch.empty());
    int64_t last = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      const Document& d = batch[i]->doc;
      ASSERT_FALSE(d.empty());
      const Field& tail = d.fields().back();
      ASSERT_EQ("$recordId", tail.key) << ToDebugString(*batch[i]);
      ASSERT_EQ(Type::kInt64, tail.value.type);
      if (i > 0) {
        // The first result has no predecessor. For ids 5 then 3 the right side is false, which
        // agrees with a direction of -1.
        EXPECT_EQ(c.direction > 0, tail.value.num > last) << ToDebugString(*batch[i]);
      }
      last = tail.value.num;
      if (!c.ids.empty()) {
        // Guards the index below when more results arrive than expected; the size check after the
        // loop catches too few.
        ASSERT_LT(i, c.ids.size());
        EXPECT_EQ(c.ids[i], d.Get("_id")->num);
      } else {
        EXPECT_EQ(nullptr, d.Get("_id"));
        // What remains is a and $recordId, so the id is added even though the projection does not
        // name it.
        EXPECT_EQ(2u, d.size());
      }
    }
    if (!c.ids.empty()) {
      EXPECT_EQ(c.ids.size(), batch.size());
    }
  }

  // The same find without the option must not carry the field, which shows that showRecordId is
  // what adds it.
  Document without = run(D({{"find", S("c")}}));
  EXPECT_EQ(nullptr,
            without.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("$recordId"));
}

}  // namespace record_id_test
}  // namespace testcluster
