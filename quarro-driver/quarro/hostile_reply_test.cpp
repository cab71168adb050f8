// Write replies no conforming server sends: write-error and upsert indexes that are negative,
// past the statements sent or out of order. The calls report a malformed reply that keeps the
// server's error (and its codes) in its chain, and return no result rather than one that claims
// ids whose fate is unknown.

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/scripted_server_for_test.h"

namespace quarro {
namespace hostile_reply_test {

using Bytes = std::vector<uint8_t>;
namespace bc = bsoncore;

bson::D ID(int32_t id) { return bson::D{{"_id", id}}; }

// The offset from AppendDocumentStart lets AppendDocumentEnd close the frame once body has added
// its elements. body works on the still open top level, so a nested array or document that it
// starts must be ended before it returns.
Bytes Reply(const std::function<void(Bytes&)>& body) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendDoubleElement(b, "ok", 1);
  body(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// {ok: 1, n: n, writeErrors: [{index: i, code: 11000, errmsg: "E11000 duplicate key"}...]}
Bytes WriteErrorsReply(int32_t n, std::vector<int32_t> indexes) {
  return Reply([&](Bytes& b) {
    bc::AppendInt32Element(b, "n", n);
    const int32_t arr = bc::AppendArrayElementStart(b, "writeErrors");
    // BSON arrays are documents keyed by decimal position, so the element key comes from i while
    // "index" comes from the caller's list. For {2, 1}, element "0" carries index 2 and element
    // "1" carries index 1, which is how an out-of-order reply is made.
    for (size_t i = 0; i < indexes.size(); ++i) {
      const int32_t d = bc::AppendDocumentElementStart(b, std::to_string(i));
      bc::AppendInt32Element(b, "index", indexes[i]);
      bc::AppendInt32Element(b, "code", 11000);
      bc::AppendStringElement(b, "errmsg", "E11000 duplicate key");
      EXPECT_FALSE(bc::AppendDocumentEnd(b, d));
    }
    EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
  });
}

// {ok: 1, n: .., nModified: 0, upserted: [{index: i, _id: 100 + i}...]}
Bytes UpsertedReply(std::vector<int32_t> indexes) {
  return Reply([&](Bytes& b) {
    // n follows the number of entries, not their indexes: {0, 2} gives n = 2 with ids 100 and 102.
    bc::AppendInt32Element(b, "n", static_cast<int32_t>(indexes.size()));
    bc::AppendInt32Element(b, "nModified", 0);
    const int32_t arr = bc::AppendArrayElementStart(b, "upserted");
    for (size_t i = 0; i < indexes.size(); ++i) {
      const int32_t d = bc::AppendDocumentElementStart(b, std::to_string(i));
      bc::AppendInt32Element(b, "index", indexes[i]);
      bc::AppendInt32Element(b, "_id", 100 + indexes[i]);
      EXPECT_FALSE(bc::AppendDocumentEnd(b, d));
    }
    EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
  });
}

// Each test calls Serve to get a client wired to one canned write reply. A test that serves
// several replies disconnects and clears client_ between them, and TearDown covers the last one.
class HostileReply : public ::testing::Test {
 protected:
  // Every write command gets `reply`; anything else {ok: 1}.
  quarro::Collection Serve(Bytes reply) {
    // Stored in the fixture because the server's handler captures this and reads reply_ at each
    // write command, after Serve has returned.
    reply_ = std::move(reply);
    auto server = testing::ScriptedServer::New([this](const std::string& name, const Bytes&) {
      if (name == "insert" || name == "update" || name == "delete") return reply_;
      return Reply([](Bytes&) {});
    });
    auto co = options::Client();
    co->ApplyURI("quarrodb://127.0.0.1:1/");
    co->Deployment = server;
    // With retryable writes off, the one canned reply settles the call instead of being met again
    // by a resend.
    co->SetRetryWrites(false);
    auto c = Client::Connect({co});
    // ASSERT_TRUE cannot be used here: it returns from a void function, and Serve returns a
    // Collection.
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    client_ = std::move(*c);
    return client_->Database("db").Collection("c");
  }
  void TearDown() override {
    // Also reached when an ASSERT left the test early, before its own disconnect. client_ is null
    // when the test has already reset it, or when Serve was not called.
    if (client_) (void)client_->Disconnect(base::Context());
  }

  Bytes reply_;
  std::shared_ptr<Client> client_;
};

// Three documents are sent, so the indexes 0 to 2 are in range, and each index must be greater
// than the one before it. The malformed cases break one of these two rules each; the first case
// keeps both and shows that a plain duplicate-key failure still returns a result.
TEST_F(HostileReply, InsertWriteErrorIndexes) {
  struct Case {
    const char* name;
    bool ordered;
    std::vector<int32_t> indexes;
    std::string message;  // empty: the reply is sound
    // Expected size of InsertedIDs, compared only when message is empty. In the sound case
    // document 1 of three failed, which leaves 2 ids.
    size_t ids;
  };
  const Case cases[] = {
      {"sound: index 1 of 3", false, {1}, "", 2},
      {"past the list",
       false,
       {5},
       "malformed server reply: write error index 5 is outside the 3 statements sent",
       0},
      {"past the list, ordered",
       true,
       {3},
       "malformed server reply: write error index 3 is outside the 3 statements sent",
       0},
      {"negative",
       false,
       {-1},
       "malformed server reply: write error index -1 is outside the 3 statements sent",
       0},
      {"out of order",
       false,
       {2, 1},
       "malformed server reply: write error index 1 is out of order after index 2 (3 statements "
       "sent)",
       0},
      {"repeated",
       false,
       {1, 1},
       "malformed server reply: write error index 1 is out of order after index 1 (3 statements "
       "sent)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quarro::Collection coll = Serve(WriteErrorsReply(2, c.indexes));
    // Kept in a named variable because InsertMany takes the address of the builder.
    auto opts = options::InsertMany().SetOrdered(c.ordered);
    auto res = coll.InsertMany(base::Context(), std::vector<bson::D>{ID(0), ID(1), ID(2)}, {&opts});
    ASSERT_TRUE(res.err);
    // The server's failure stays visible through the chain.
    EXPECT_TRUE(IsDuplicateKeyError(res.err));
    EXPECT_NE(base::As<BulkWriteException>(res.err), nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(res.result);
      EXPECT_EQ(res.result->InsertedIDs.size(), c.ids);
    } else {
      // No result at all, rather than an empty one: with an index that cannot be trusted, nobody
      // can tell which of the three documents went in.
      EXPECT_FALSE(res.result);
      // Only the beginning is compared, since the server's own error stays in the chain and may
      // add to the text.
      EXPECT_EQ(res.err.Message().substr(0, c.message.size()), c.message);
    }
    (void)client_->Disconnect(base::Context());
    // Cleared so that TearDown does not disconnect this client a second time; the next round's
    // Serve creates a new one.
    client_.reset();
  }
}

// One document allows index 0 only, so index 1 is the nearest value past the end. The server's
// error is found here as a WriteException, where InsertMany gives a BulkWriteException.
TEST_F(HostileReply, InsertOneWriteErrorPastItsDocument) {
  const quarro::Collection coll = Serve(WriteErrorsReply(0, {1}));
  auto res = coll.InsertOne(base::Context(), base::reflect::Value::OfConst(ID(0)));
  EXPECT_FALSE(res.result);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.Message().starts_with(
      "malformed server reply: write error index 1 is outside the 1 statements sent"));
  EXPECT_NE(base::As<WriteException>(res.err), nullptr);
}

// The same index check seen through two calls. UpdateOne returns no result, while BulkWrite still
// returns one beside the error, but with no upserted ids in it.
TEST_F(HostileReply, UpsertIndexes) {
  const bson::D set{{"$set", bson::D{{"a", 1}}}};
  const auto upsert = options::UpdateOne().SetUpsert(true);
  {
    SCOPED_TRACE("UpdateOne: upsert index 2 of one statement");
    const quarro::Collection coll = Serve(UpsertedReply({2}));
    auto res = coll.UpdateOne(base::Context(), base::reflect::Value::OfConst(ID(1)),
                              base::reflect::Value::OfConst(set), {&upsert});
    EXPECT_FALSE(res.result);
    ASSERT_TRUE(res.err);
    // The whole message can be compared here: this reply has no writeErrors, so there is no server
    // error to follow the text.
    EXPECT_EQ(res.err.Message(),
              "malformed server reply: upserted index 2 is outside the 1 statements sent");
    (void)client_->Disconnect(base::Context());
    client_.reset();
  }
  struct Case {
    const char* name;
    Bytes reply;
    std::string message;
  };
  // Both replies answer a batch of two. In {0, 2} index 0 is valid by itself, yet the loop expects
  // UpsertedIDs to be empty: one bad index discards the good one too.
  const Case cases[] = {
      {"upsert past the batch", UpsertedReply({0, 2}),
       "malformed server reply: upserted index 2 is outside the 2 statements sent"},
      {"write error past the batch", WriteErrorsReply(1, {4}),
       "malformed server reply: write error index 4 is outside the 2 statements sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quarro::Collection coll = Serve(c.reply);
    auto m = std::make_shared<UpdateOneModel>();
    m->SetFilter(ID(1)).SetUpdate(set).SetUpsert(true);
    // The same model is passed twice, which counts as two statements and gives the "2 statements
    // sent" in the messages.
    auto res = coll.BulkWrite(base::Context(), {m, m});
    ASSERT_TRUE(res.err);
    EXPECT_TRUE(res.err.Message().starts_with(c.message)) << res.err.Message();
    ASSERT_TRUE(res.result);
    EXPECT_TRUE(res.result->UpsertedIDs.empty());
    (void)client_->Disconnect(base::Context());
    client_.reset();
  }
}

}  // namespace hostile_reply_test
}  // namespace quarro
