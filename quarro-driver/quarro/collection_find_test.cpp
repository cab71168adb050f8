// The collection's Find and FindOne against the test cluster: the options as the find command
// carries them, refusals before anything is sent, maxTimeMS, batches and the implicit session,
// reads inside a transaction, and a tailable cursor woken by an insert.

#include <gtest/gtest.h>

#include <thread>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace collection_find_test {

using namespace std::chrono_literals;
using testing::Bytes;
namespace bc = bsoncore;
namespace tc = testcluster;

template <class T>
base::reflect::Value V(const T& v) {
  return base::reflect::Value::OfConst(v);
}

// Seeds collection "c" through Raw() and runs the calls under test through client_, then checks
// what the recorder saw of them. Start comes first in each test, since the cluster address, the
// client and the recorded commands all depend on it.
class Find : public testing::ClientFixture {
 protected:
  // Documents {_id: i, k: i % 3} for i in [from, from + n) into db.<coll>.
  void Seed(int n, int from = 0, const char* coll = "c") {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on
    // with missing documents and fails at its own checks.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    std::vector<tc::Value> docs;
    // Seed(5) stores _id 0 to 4 with k 0, 1, 2, 0, 1; Seed(1, 1) adds just _id 1.
    for (int i = from; i < from + n; ++i)
      docs.push_back(tc::Obj({{"_id", tc::I(i)}, {"k", tc::I(i % 3)}}));
    auto r = raw->Command("db", tc::D({{"insert", tc::S(coll)}, {"documents", tc::Arr(docs)}}));
    ASSERT_TRUE(r) << r.error().Message();
  }
  quarro::Collection Coll(const quarro::Collection::Builders& opts = {}) {
    return client_->Database("db").Collection("c", opts);
  }
  // The last find sent.
  Bytes LastFind() {
    auto sent = recorder_.Named("find");
    EXPECT_FALSE(sent.empty());
    // EXPECT_FALSE does not stop the helper, so an empty document stands in here; calling back()
    // on an empty list would be undefined.
    return sent.empty() ? Doc([](Bytes&) {}) : sent.back().command;
  }
  static Bytes Doc(const std::function<void(Bytes&)>& body) { return testing::Doc(body); }
  static int32_t IdOf(std::span<const uint8_t> doc) {
    return bc::Document(doc).Lookup("_id").Int32();
  }

  const bson::D empty_;
};

// Each option as the find command carries it; Find never sends maxTimeMS, even under a deadline.
TEST_F(Find, OptionsReachTheCommand) {
  Start("");
  Seed(3);
  // The deadline is what gives the missing maxTimeMS below its meaning: without one there would be
  // nothing to derive it from.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  struct Case {
    const char* name;
    options::FindOptionsBuilder opts;
    std::function<void(const bc::Document&)> check;
  };
  const Case cases[] = {
      {"negative limit: single batch of its magnitude", options::Find().SetLimit(-3),
       [](const bc::Document& c) {
         // The sign of -3 moves into singleBatch, and the limit itself is sent as 3.
         EXPECT_EQ(3, c.Lookup("limit").AsInt64());
         EXPECT_TRUE(c.Lookup("singleBatch").Boolean());
       }},
      {"limit 0", options::Find().SetLimit(0),
       [](const bc::Document& c) {
         // A limit of zero is still sent, but it is not negative and so must not ask for a single
         // batch.
         EXPECT_EQ(0, c.Lookup("limit").AsInt64());
         EXPECT_FALSE(c.LookupErr("singleBatch"));
       }},
      {"batch size 0 is sent", options::Find().SetBatchSize(0),
       [](const bc::Document& c) { EXPECT_EQ(0, c.Lookup("batchSize").Int32()); }},
      {"tailable await", options::Find().SetCursorType(options::CursorType::TailableAwait),
       [](const bc::Document& c) {
         EXPECT_TRUE(c.Lookup("tailable").Boolean());
         EXPECT_TRUE(c.Lookup("awaitData").Boolean());
       }},
      {"tailable", options::Find().SetCursorType(options::CursorType::Tailable),
       [](const bc::Document& c) {
         EXPECT_TRUE(c.Lookup("tailable").Boolean());
         EXPECT_FALSE(c.LookupErr("awaitData"));
       }},
      {"hint map of one key", options::Find().SetHint(bson::M{{"_id", int32_t{1}}}),
       [](const bc::Document& c) { EXPECT_EQ(1, c.Lookup("hint", "_id").Int32()); }},
      {"hint name, sort, skip, projection, comment",
       options::Find()
           .SetHint(std::string("_id_"))
           .SetSort(bson::D{{"k", int32_t{1}}, {"_id", int32_t{-1}}})
           .SetSkip(1)
           .SetProjection(bson::D{{"k", int32_t{0}}})
           .SetComment(std::string("why")),
       [](const bc::Document& c) {
         EXPECT_EQ("_id_", c.Lookup("hint").StringValue());
         // Compared by position, because the order of sort keys decides the result: k first, then
         // _id.
         auto sort = c.Lookup("sort").Document().Elements();
         ASSERT_TRUE(sort);
         ASSERT_EQ(2u, sort->size());
         EXPECT_EQ("k", (*sort)[0].Key());
         EXPECT_EQ("_id", (*sort)[1].Key());
         EXPECT_EQ(1, c.Lookup("skip").AsInt64());
         EXPECT_EQ(0, c.Lookup("projection", "k").Int32());
         EXPECT_EQ("why", c.Lookup("comment").StringValue());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's command, so that LastFind cannot return it if this case sends
    // nothing.
    recorder_.Clear();
    auto cur = Coll().Find(ctx, V(empty_), {&c.opts});
    // A case that yields no cursor is tolerated, since only the sent command is checked. A cursor
    // that did come back is closed so that its implicit session does not count at the end.
    if (cur) (void)(*cur)->Close(ctx);
    const Bytes sent = LastFind();
    const bc::Document cmd(sent);
    c.check(cmd);
    EXPECT_FALSE(cmd.LookupErr("maxTimeMS"));
  }
  cancel();
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Ordered parameters given as maps of several keys, and an absent filter, fail before anything is
// sent; the implicit session is not left behind.
TEST_F(Find, RefusedBeforeSending) {
  Start("");
  // Two keys are the smallest map whose order is ambiguous; a map of one key is accepted as a
  // hint, as OptionsReachTheCommand shows.
  const bson::M two{{"a", int32_t{1}}, {"b", int32_t{1}}};
  auto hint = options::Find().SetHint(two);
  auto sort = options::Find().SetSort(two);
  auto one_hint = options::FindOne().SetHint(two);
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    std::string message;
  };
  const base::Context ctx;
  // Each call is wrapped in a function so that it runs inside the loop, under the trace that names
  // its case.
  const Case cases[] = {
      {"hint", [&] { return Coll().Find(ctx, V(empty_), {&hint}).error(); },
       "multi-key map passed in for ordered parameter hint"},
      {"sort", [&] { return Coll().Find(ctx, V(empty_), {&sort}).error(); },
       "multi-key map passed in for ordered parameter sort"},
      {"find one hint", [&] { return Coll().FindOne(ctx, V(empty_), {&one_hint}).Err(); },
       "multi-key map passed in for ordered parameter hint"},
      {"absent filter", [&] { return Coll().Find(ctx, base::reflect::Value()).error(); },
       ErrNilDocument.Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(c.message, err.Message());
  }
  // Checked once after the loop, so it covers all four cases together: none of them may have sent
  // a find or kept a session.
  EXPECT_TRUE(recorder_.Named("find").empty());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// FindOne: limit 1 in a single batch with the sort and skip, and the deadline's maxTimeMS, which
// Find under the same deadline leaves out. Nothing matching gives ErrNoDocuments.
TEST_F(Find, FindOneTakesOneDocumentUnderTheDeadline) {
  Start("");
  Seed(5);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  // Over _id 0 to 4 the descending sort gives 4, 3, 2, 1, 0; skipping one leaves 3 as the first
  // document.
  auto opts = options::FindOne().SetSort(bson::D{{"_id", int32_t{-1}}}).SetSkip(1);
  SingleResult one = Coll().FindOne(ctx, V(empty_), {&opts});
  auto [doc, err] = one.Raw();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(3, IdOf(doc));
  const Bytes sent = LastFind();
  const bc::Document cmd(sent);
  EXPECT_EQ(1, cmd.Lookup("limit").AsInt64());
  EXPECT_TRUE(cmd.Lookup("singleBatch").Boolean());
  EXPECT_EQ(-1, cmd.Lookup("sort", "_id").Int32());
  EXPECT_EQ(1, cmd.Lookup("skip").AsInt64());
  EXPECT_FALSE(cmd.LookupErr("batchSize"));
  auto max_time = cmd.LookupErr("maxTimeMS");
  ASSERT_TRUE(max_time);
  // The value comes from the time left of the 30 seconds, so it is positive and at most 30,000,
  // but cannot be pinned to one number.
  EXPECT_GT(max_time->AsInt64(), 0);
  EXPECT_LE(max_time->AsInt64(), 30'000);

  // The same sort, skip and context as above, so that the call itself is the only difference that
  // can explain a missing maxTimeMS.
  auto find = options::Find().SetSort(bson::D{{"_id", int32_t{-1}}}).SetSkip(1);
  auto cur = Coll().Find(ctx, V(empty_), {&find});
  ASSERT_TRUE(cur) << cur.error().Message();
  (void)(*cur)->Close(ctx);
  const Bytes plain = LastFind();
  EXPECT_FALSE(bc::Document(plain).LookupErr("maxTimeMS"));

  // Only _id 0 to 4 were seeded, so 99 matches nothing.
  SingleResult none = Coll().FindOne(ctx, V(bson::D{{"_id", int32_t{99}}}));
  EXPECT_TRUE(base::Is(none.Err(), ErrNoDocuments));
  cancel();
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// A find over several batches reads every document with getMore; the cursor holds the implicit
// session until it is exhausted.
TEST_F(Find, ReadsEveryBatchThenEndsItsSession) {
  Start("");
  Seed(25);
  const base::Context ctx;
  // 25 documents in batches of 10 arrive as 10, 10 and 5: the first with the find, the others with
  // two getMore commands.
  auto batch = options::Find().SetBatchSize(10);
  auto cur = Coll().Find(ctx, V(bson::D{{"_id", bson::D{{"$gte", int32_t{0}}}}}), {&batch});
  ASSERT_TRUE(cur) << cur.error().Message();
  // The open cursor has taken over the implicit session, so exactly one is in progress before
  // reading starts.
  EXPECT_EQ(1, client_->NumberSessionsInProgress());
  int seen = 0;
  while ((*cur)->Next(ctx)) {
    // No sort was requested, so this counts on the test cluster returning documents in the order
    // they were inserted.
    EXPECT_EQ(seen, IdOf((*cur)->Current));
    ++seen;
  }
  // Next returns false both at the end and on failure; Err tells the two apart.
  ASSERT_FALSE((*cur)->Err()) << (*cur)->Err().Message();
  EXPECT_EQ(25, seen);
  EXPECT_EQ(2u, recorder_.Named("getMore").size());
  // The cursor has not been closed here, so the session must have ended through exhaustion alone.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Inside a transaction the handle's read concern is not sent and the server is chosen by the
// transaction's read preference (primary), not the handle's (secondary), which decides outside.
TEST_F(Find, InsideATransactionFollowsTheTransaction) {
  // Two members are needed for the primary and secondary read preferences to lead to different
  // servers, which the test tells apart by address.
  Start("rs", 2);
  Seed(2);
  const auto secondary = *readpref::New(readpref::SecondaryMode);
  const auto majority = std::make_shared<const readconcern::ReadConcern>(
      readconcern::ReadConcern{.Level = "majority"});
  auto handle_opts = options::Collection().SetReadPreference(secondary).SetReadConcern(majority);
  const quarro::Collection coll = Coll({&handle_opts});
  // rfind with position 0 is a prefix test: it yields 1 when the connection name begins with the
  // second member's address, else 0.
  auto member_of = [&](const testing::Sent& s) {
    return s.connection.rfind(cluster_->MemberAddresses()[1], 0) == 0 ? 1 : 0;
  };

  const base::Context ctx;
  auto outside = coll.Find(ctx, V(empty_));
  ASSERT_TRUE(outside) << outside.error().Message();
  (void)(*outside)->Close(ctx);
  auto sent = recorder_.Named("find");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, member_of(sent[0]));
  EXPECT_EQ("majority", bc::Document(sent[0].command).Lookup("readConcern", "level").StringValue());

  auto s = client_->StartSession();
  ASSERT_TRUE(s) << s.error().Message();
  auto primary = options::Transaction().SetReadPreference(readpref::Primary());
  ASSERT_FALSE((*s)->StartTransaction({&primary}));
  const base::Context in_txn = NewSessionContext(ctx, *s);
  // Insert returns an error, so false means success. Running it first also means that the find
  // below is not the command that opens the transaction.
  ASSERT_FALSE(Insert(ctx, (*s)->clientSession(), 100));  // the transaction is now in progress
  // Removes the find sent outside the transaction, so that exactly one is expected below.
  recorder_.Clear();
  auto inside = coll.Find(in_txn, V(empty_));
  ASSERT_TRUE(inside) << inside.error().Message();
  int n = 0;
  while ((*inside)->Next(in_txn)) ++n;
  EXPECT_EQ(3, n);  // the transaction's own insert is seen
  sent = recorder_.Named("find");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0, member_of(sent[0]));
  const bc::Document cmd(sent[0].command);
  EXPECT_FALSE(cmd.LookupErr("readConcern"));
  // Matching ids prove that the find ran in the caller's session and not in an implicit one.
  const bc::Document lsid = cmd.Lookup("lsid").Document();
  EXPECT_EQ((*s)->ID(), Bytes(lsid.data(), lsid.data() + lsid.size()));
  // Uses the plain context, as the session is addressed directly; the abort discards the inserted
  // document.
  ASSERT_FALSE((*s)->AbortTransaction(ctx));
  (*s)->EndSession(ctx);
}

// A blocking Next on a tailable, awaiting cursor returns the document inserted while it waits.
TEST_F(Find, TailableNextIsWokenByAnInsert) {
  Start("");
  auto raw = Raw();
  ASSERT_TRUE(raw);
  // Tailable cursors work only on capped collections, so this one is created explicitly before the
  // first insert.
  ASSERT_TRUE(raw->Command("db", tc::D({{"create", tc::S("capped")},
                                        {"capped", tc::Value::Bool(true)},
                                        {"size", tc::I(1 << 20)}})));
  // One document lets the first Next return without waiting and leaves the cursor at the end,
  // where the second Next has to block.
  Seed(1, 0, "capped");
  const base::Context ctx;
  auto opts = options::Find()
                  .SetCursorType(options::CursorType::TailableAwait)
                  .SetMaxAwaitTime(std::chrono::milliseconds(2000));
  auto cur = client_->Database("db").Collection("capped").Find(ctx, V(empty_), {&opts});
  ASSERT_TRUE(cur) << cur.error().Message();
  ASSERT_TRUE((*cur)->Next(ctx));
  EXPECT_EQ(0, IdOf((*cur)->Current));

  // The delay gives the main thread time to enter Next before the insert. The jthread joins when
  // it goes out of scope, also after a failed ASSERT, so it cannot outlive the fixture it
  // captures.
  std::jthread writer([this] {
    std::this_thread::sleep_for(200ms);
    Seed(1, 1, "capped");
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*cur)->Next(ctx)) << ((*cur)->Err() ? (*cur)->Err().Message() : "");
  EXPECT_EQ(1, IdOf((*cur)->Current));
  // The insert comes after about 200 ms, so a woken Next returns well before the 2000 ms await
  // time; one that sat out the whole wait would exceed 1900 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  // The await time travels as the maxTimeMS of getMore, not of the find.
  EXPECT_EQ(2000,
            bc::Document(recorder_.Named("getMore").back().command).Lookup("maxTimeMS").AsInt64());
  EXPECT_FALSE((*cur)->Close(ctx));
}

}  // namespace collection_find_test
}  // namespace quarro
