// Documents kept as the bytes they arrived as: an insert's document sequence stored without
// re-encoding (with _id moved or added to the front), find replies carrying those bytes, and the
// receive buffer that keeps its size between messages.

#include <algorithm>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "testcluster/core/growing_buffer.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/replies_for_test.h"
#include "testcluster/server.h"

namespace testcluster {
namespace stored_documents_test {

class StoredDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto c = RawClient::Connect(server_->port());
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }
  // An OP_MSG with the given body and sequences; the reply body.
  Document Send(Document body, const std::vector<DocumentSequence>& sequences) {
    body.Append("$db", S("db"));
    EXPECT_FALSE(client_->Write(BuildOpMsg(7, 0, 0, EncodeDocument(body), sequences)));
    base::Result<std::vector<uint8_t>> reply = client_->Read();
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? Body(*reply) : Document();
  }
  // The raw bytes of every document of a find's first batch, in order.
  std::vector<std::vector<uint8_t>> FindBytes() {
    Document find = D({{"find", S("c")}, {"$db", S("db")}});
    EXPECT_FALSE(client_->Write(BuildOpMsg(8, 0, 0, EncodeDocument(find))));
    base::Result<std::vector<uint8_t>> reply = client_->Read();
    EXPECT_TRUE(reply);
    std::vector<std::vector<uint8_t>> out;
    if (!reply) return out;
    Document body = Body(*reply);
    for (const Value* d : body.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.push_back(EncodeDocument(d->doc));
    }
    return out;
  }
  static DocumentSequence Sequence(std::string id, const std::vector<std::vector<uint8_t>>& docs) {
    DocumentSequence seq;
    seq.identifier = std::move(id);
    for (const auto& d : docs) seq.documents.emplace_back(d);
    return seq;
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

TEST_F(StoredDocumentsTest, InsertKeepsTheBytesAndPutsIdFirst) {
  // Array keys "x" and "y" are not what an encoder writes: kept bytes show they were not rebuilt.
  Document odd_array;
  odd_array.Append("_id", I(1)).Append("a", Value::Array({I(5), I(6)}));
  std::vector<uint8_t> as_sent = EncodeDocument(odd_array);
  std::vector<uint8_t> renamed = as_sent;
  for (size_t i = 0; i + 2 < renamed.size(); ++i) {
    if (renamed[i] == 0x10 && renamed[i + 1] == '0' && renamed[i + 2] == 0) renamed[i + 1] = 'x';
    if (renamed[i] == 0x10 && renamed[i + 1] == '1' && renamed[i + 2] == 0) renamed[i + 1] = 'y';
  }
  ASSERT_NE(renamed, as_sent);
  std::vector<std::vector<uint8_t>> docs = {
      renamed,
      EncodeDocument(D({{"a", I(1)}, {"_id", I(2)}, {"b", I(3)}})),
      EncodeDocument(D({{"only", S("no id")}})),
      EncodeDocument(D({{"_id", Value::Array({I(1)})}})),  // refused: an array _id
      EncodeDocument(D({{"_id", I(3)}})),
  };
  Document r =
      Send(D({{"insert", S("c")}, {"ordered", Value::Bool(false)}}), {Sequence("documents", docs)});
  EXPECT_EQ(r.Get("n")->num, 4) << ToDebugString(Value::Doc(r));
  ASSERT_NE(r.Get("writeErrors"), nullptr);
  std::vector<const Value*> errors = r.Get("writeErrors")->Items();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->doc.Get("index")->num, 3);
  EXPECT_EQ(errors[0]->doc.Get("code")->num, 2);

  // The first document goes out byte for byte, array keys and all; the others in stored order.
  Document find = D({{"find", S("c")}, {"$db", S("db")}});
  ASSERT_FALSE(client_->Write(BuildOpMsg(9, 0, 0, EncodeDocument(find))));
  base::Result<std::vector<uint8_t>> reply = client_->Read();
  ASSERT_TRUE(reply);
  std::span<const uint8_t> wire(*reply);
  auto contains = [&](std::span<const uint8_t> needle) {
    return std::search(wire.begin(), wire.end(), needle.begin(), needle.end()) != wire.end();
  };
  EXPECT_TRUE(contains(renamed)) << "the stored bytes went out as they came";
  Document body = Body(*reply);
  std::vector<const Value*> batch = body.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(ToDebugString(batch[1]->doc), "{ _id: 2, a: 1, b: 3 }");
  ASSERT_EQ(batch[2]->doc.fields()[0].key, "_id");
  EXPECT_EQ(batch[2]->doc.fields()[0].value.type, Type::kObjectId);
  EXPECT_EQ(ToDebugString(batch[2]->doc.fields()[1].value), "\"no id\"");
  EXPECT_EQ(ToDebugString(batch[3]->doc), "{ _id: 3 }");

  // A duplicate _id in the sequence: 1, 1L and 1.0 are one key.
  Document dup = Send(D({{"insert", S("c")}}),
                      {Sequence("documents", {EncodeDocument(D({{"_id", Value::Double(1)}}))})});
  ASSERT_NE(dup.Get("writeErrors"), nullptr) << ToDebugString(Value::Doc(dup));
  EXPECT_EQ(dup.Get("writeErrors")->Items()[0]->doc.Get("code")->num, 11000);
}

TEST_F(StoredDocumentsTest, MalformedSequencesFailWholeAndStoreNothing) {
  std::vector<uint8_t> good = EncodeDocument(D({{"_id", I(1)}}));
  std::vector<uint8_t> bad = EncodeDocument(D({{"_id", I(2)}, {"s", S("text")}}));
  bad[bad.size() - 2] = 'x';  // the string loses its terminating NUL
  Document r = Send(D({{"insert", S("c")}}), {Sequence("documents", {good, bad})});
  EXPECT_EQ(r.Get("code")->num, 22) << ToDebugString(Value::Doc(r));
  Document twice =
      Send(D({{"insert", S("c")}}), {Sequence("documents", {good}), Sequence("documents", {good})});
  EXPECT_EQ(twice.Get("code")->num, 9) << ToDebugString(Value::Doc(twice));
  EXPECT_TRUE(FindBytes().empty());
}

// Past a megabyte a sequence's documents are kept in one slab they view: the same bytes come
// back, _id still goes first, a duplicate fails alone, and deleting most of the batch leaves the
// rest intact (they move to copies of their own).
TEST_F(StoredDocumentsTest, LargeBatchKeepsTheBytesThroughDeletes) {
  std::string pad(1000, 'p');
  std::vector<std::vector<uint8_t>> docs;
  for (int i = 0; i < 1200; ++i)
    docs.push_back(EncodeDocument(D({{"_id", I(i)}, {"pad", S(pad)}})));
  docs[3] = EncodeDocument(D({{"pad", S(pad)}, {"_id", I(3)}}));
  docs[4] = EncodeDocument(D({{"pad", S(pad)}, {"k", I(4)}}));
  docs[5] = EncodeDocument(D({{"_id", I(0)}}));  // a duplicate
  Document r =
      Send(D({{"insert", S("c")}, {"ordered", Value::Bool(false)}}), {Sequence("documents", docs)});
  EXPECT_EQ(r.Get("n")->num, 1199) << ToDebugString(Value::Doc(r));
  ASSERT_NE(r.Get("writeErrors"), nullptr);
  EXPECT_EQ(r.Get("writeErrors")->Items()[0]->doc.Get("index")->num, 5);

  // The stored bytes of the document matching filter, as find returns them.
  auto one = [&](Document filter) {
    Document find =
        D({{"find", S("c")}, {"filter", Value::Doc(std::move(filter))}, {"$db", S("db")}});
    EXPECT_FALSE(client_->Write(BuildOpMsg(9, 0, 0, EncodeDocument(find))));
    base::Result<std::vector<uint8_t>> reply = client_->Read();
    EXPECT_TRUE(reply);
    Document body = reply ? Body(*reply) : Document();
    const Value* cursor = body.Get("cursor");
    EXPECT_NE(cursor, nullptr) << ToDebugString(Value::Doc(body));
    if (cursor == nullptr) return std::vector<uint8_t>();
    std::vector<const Value*> batch = cursor->doc.Get("firstBatch")->Items();
    EXPECT_EQ(batch.size(), 1u);
    return batch.empty() ? std::vector<uint8_t>() : EncodeDocument(batch[0]->doc);
  };
  EXPECT_EQ(one(D({{"_id", I(1000)}})), docs[1000]);
  EXPECT_EQ(one(D({{"_id", I(3)}})), EncodeDocument(D({{"_id", I(3)}, {"pad", S(pad)}})));
  std::vector<uint8_t> added = one(D({{"k", I(4)}}));
  EXPECT_EQ(added[4], static_cast<uint8_t>(Type::kObjectId)) << "an _id made in front";

  Document del =
      Send(D({{"delete", S("c")},
              {"deletes",
               Arr({Obj({{"q", Obj({{"_id", Obj({{"$gte", I(100)}})}})}, {"limit", I(0)}})})}}),
           {});
  EXPECT_EQ(del.Get("n")->num, 1100) << ToDebugString(Value::Doc(del));
  EXPECT_EQ(one(D({{"_id", I(99)}})), docs[99]);
  EXPECT_EQ(one(D({{"_id", I(3)}})), EncodeDocument(D({{"_id", I(3)}, {"pad", S(pad)}})));
}

// A large message is checked while it arrives: a fault anywhere in its batch fails the insert as
// the same fault in a small one does, and a message the early check does not follow (one with a
// checksum) is served by the ordinary path.
TEST_F(StoredDocumentsTest, LargeBatchesAnswerAsSmallOnesDo) {
  std::vector<uint8_t> bad_string = EncodeDocument(D({{"_id", I(-1)}, {"s", S("text")}}));
  bad_string[bad_string.size() - 2] = 'x';  // the string loses its terminating NUL
  std::vector<uint8_t> bad_length = EncodeDocument(D({{"_id", I(-1)}, {"d", Obj({{"a", I(1)}})}}));
  bad_length[bad_length.size() - 13] = 0x7f;  // the inner document claims more than it has
  std::string pad(1000, 'p');
  struct Case {
    const char* name;
    int at;  // where the faulty document goes; -1 for none
    const std::vector<uint8_t>* bad;
    bool checksum;
  };
  const Case cases[] = {
      {"first", 0, &bad_string, false},
      {"middle", 1500, &bad_string, false},
      {"last", 2999, &bad_length, false},
      {"checksum, clean", -1, nullptr, true},
      {"checksum, faulty", 2000, &bad_length, true},
  };
  int next_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> docs;
    for (int i = 0; i < 3000; ++i) {
      docs.push_back(EncodeDocument(D({{"_id", I(next_id++)}, {"pad", S(pad)}})));
    }
    std::string small_error;
    if (c.bad != nullptr) {
      docs[static_cast<size_t>(c.at)] = *c.bad;
      Document small = Send(D({{"insert", S("c")}}), {Sequence("documents", {*c.bad})});
      ASSERT_NE(small.Get("errmsg"), nullptr);
      small_error = small.Get("errmsg")->str;
    }
    Document body = D({{"insert", S("c")}, {"$db", S("db")}});
    std::vector<uint8_t> msg = BuildOpMsg(11, 0, c.checksum ? kMsgChecksumPresent : 0,
                                          EncodeDocument(body), {Sequence("documents", docs)});
    if (c.checksum) {
      msg.resize(msg.size() + 4);
      base::StoreLE32(msg.data(), static_cast<uint32_t>(msg.size()));
      base::StoreLE32(msg.data() + msg.size() - 4, Crc32c({msg.data(), msg.size() - 4}));
    }
    ASSERT_GT(msg.size(), size_t{2} << 20);
    ASSERT_FALSE(client_->Write(msg));
    base::Result<std::vector<uint8_t>> reply = client_->Read();
    ASSERT_TRUE(reply) << reply.error().Message();
    Document r = Body(*reply);
    if (c.bad == nullptr) {
      EXPECT_EQ(r.Get("n")->num, 3000) << ToDebugString(Value::Doc(r));
      continue;
    }
    ASSERT_NE(r.Get("errmsg"), nullptr) << ToDebugString(Value::Doc(r));
    EXPECT_EQ(r.Get("code")->num, 22);
    EXPECT_EQ(r.Get("errmsg")->str, small_error);
  }
  // Only the clean batch was stored.
  Document count = Send(D({{"count", S("c")}}), {});
  EXPECT_EQ(count.Get("n")->num, 3000) << ToDebugString(Value::Doc(count));
}

TEST(GrowingBufferTest, KeepsItsReservationButNotItsLimit) {
  BufferGauge gauge;
  GrowingBuffer b(&gauge);
  b.Reset(1 << 20);
  std::vector<uint8_t> big(1 << 20, 7);
  b.Append(big);
  int64_t held = gauge.held();
  EXPECT_GE(held, 1 << 20);
  b.Reset(100);  // a small message after a large one
  EXPECT_EQ(gauge.held(), held);
  std::span<uint8_t> room = b.Room();
  EXPECT_EQ(room.size(), 100u) << "never more room than the message's size";
}

}  // namespace stored_documents_test
}  // namespace testcluster
