// Cursors and single results against a standalone test server: stepping through batches, the end
// of the implicit session, tailable cursors in blocking and non-blocking form, the await-time and
// client-timeout rules, All, Close, and the lifetime of Current across a failed getMore.

#include "quarro-driver/quarro/cursor.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"

namespace cursortest {

// One document of the test collection; Tag is in no stored document.
struct Item {
  int32_t ID = 0;
  std::string Tag;
};
TANDRY_RECORD(Item, "cursortest.Item", TANDRY_FIELD(ID, "bson:\"_id\""),
              TANDRY_FIELD(Tag, "bson:\"tag\""));

// Its _id cannot be decoded from the stored integers.
struct TextID {
  std::string ID;
};
TANDRY_RECORD(TextID, "cursortest.TextID", TANDRY_FIELD(ID, "bson:\"_id\""));

}  // namespace cursortest

namespace quarro {
namespace cursor_test {

using namespace std::chrono_literals;
using cursortest::Item;
using testing::Bytes;
using testing::Doc;
namespace bc = bsoncore;
namespace tc = testcluster;

class CursorFixture : public testing::ClientFixture {
 protected:
  void SetUp() override {
    Start("");
    std::vector<tc::Value> docs;
    for (int i = 0; i < 5; ++i) docs.push_back(tc::Obj({{"_id", tc::I(i)}}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Command("db", tc::D({{"insert", tc::S("c")}, {"documents", tc::Arr(docs)}})));
    ASSERT_TRUE(raw->Command("db", tc::D({{"create", tc::S("cap")},
                                          {"capped", tc::Value::Bool(true)},
                                          {"size", tc::I(1 << 16)}})));
    ASSERT_TRUE(raw->Command(
        "db",
        tc::D({{"insert", tc::S("cap")}, {"documents", tc::Arr({tc::Obj({{"_id", tc::I(0)}})})}})));
    recorder_.Clear();
  }

  // A cursor over a find on coll in a fresh implicit session (kept in implicit_).
  std::unique_ptr<Cursor> Find(const std::string& coll, int32_t batch_size, bool tailable = false,
                               std::optional<base::Duration> client_timeout = {}) {
    implicit_ = session::NewImplicitClientSession(client_->sessionPool(), client_->id());
    driver::CursorOptions opts;
    opts.BatchSize = batch_size;
    opts.CommandMonitor = client_->monitor();
    operation::Command find(Doc([&](Bytes& b) {
                              bc::AppendStringElement(b, "find", coll);
                              if (batch_size > 0)
                                bc::AppendInt32Element(b, "batchSize", batch_size);
                              if (tailable) bc::AppendBooleanElement(b, "tailable", true);
                            }),
                            opts);
    find.Database("db")
        .Deployment(client_->deployment())
        .ClusterClock(client_->clock())
        .CommandMonitor(client_->monitor())
        .Session(implicit_);
    base::Error err = find.Execute(base::Context());
    EXPECT_FALSE(err) << err.Message();
    auto bcur = find.ResultCursor();
    EXPECT_TRUE(bcur && *bcur);
    if (!bcur || !*bcur) return nullptr;
    auto cur = newCursorWithSession(std::move(*bcur), implicit_, client_timeout);
    EXPECT_TRUE(cur);
    return cur ? std::move(*cur) : nullptr;
  }

  static int32_t Id(std::span<const uint8_t> doc) {
    return bc::Document(doc).Lookup("_id").Int32();
  }

  std::shared_ptr<session::Client> implicit_;
};

class Cursor : public CursorFixture {};
class SingleResult : public CursorFixture {};

TEST_F(Cursor, NextWalksEveryBatchAndEndsTheImplicitSession) {
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  EXPECT_EQ(2, cur->RemainingBatchLength());
  EXPECT_NE(0, cur->ID());
  std::vector<int32_t> ids;
  while (cur->Next(base::Context())) {
    ids.push_back(Id(cur->Current));
    if (ids.size() == 1) {
      EXPECT_EQ(1, cur->RemainingBatchLength());
    }
  }
  EXPECT_FALSE(cur->Err());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4}), ids);
  EXPECT_EQ(2u, recorder_.Named("getMore").size());
  EXPECT_EQ(0, cur->ID());
  EXPECT_TRUE(implicit_->Terminated);
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

TEST_F(Cursor, WholeResultInTheFirstReplyEndsTheSessionAtCreation) {
  auto cur = Find("c", 0);
  ASSERT_TRUE(cur);
  EXPECT_EQ(0, cur->ID());
  EXPECT_TRUE(implicit_->Terminated);
  int n = 0;
  while (cur->Next(base::Context())) ++n;
  EXPECT_EQ(5, n);
  EXPECT_FALSE(cur->Err());
  EXPECT_TRUE(recorder_.Named("getMore").empty());
}

TEST_F(Cursor, AllStartsWithTheWholeCurrentBatch) {
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->Next(base::Context()));
  ASSERT_TRUE(cur->Next(base::Context()));
  std::vector<Bytes> out(3, Bytes{1, 2, 3});
  ASSERT_FALSE(cur->All(base::Context(), out));
  ASSERT_EQ(5u, out.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(i, Id(out[i]));
  EXPECT_TRUE(implicit_->Terminated);

  auto empty = Find("none", 0);
  ASSERT_TRUE(empty);
  std::vector<Bytes> three(3);
  ASSERT_FALSE(empty->All(base::Context(), three));
  EXPECT_TRUE(three.empty());
}

// Elements already in the list are decoded over (a field the documents lack keeps its value);
// the list grows to one element per document.
TEST_F(Cursor, AllDecodesIntoATypedList) {
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->Next(base::Context()));
  std::vector<Item> out(3, Item{9, "kept"});
  ASSERT_FALSE(cur->All(base::Context(), out));
  ASSERT_EQ(5u, out.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(i, out[i].ID);
    EXPECT_EQ(i < 3 ? "kept" : "", out[i].Tag);
  }
  EXPECT_EQ(0, cur->ID());
  EXPECT_TRUE(implicit_->Terminated);
}

// Through a pointer, and through a dynamic value holding a list, which receives the result.
TEST_F(Cursor, AllThroughAPointerOrADynamicValue) {
  auto by_pointer = Find("c", 2);
  ASSERT_TRUE(by_pointer);
  auto list = std::make_shared<std::vector<Item>>();
  ASSERT_FALSE(by_pointer->All(base::Context(), base::reflect::Value::Of(list)));
  EXPECT_EQ(5u, list->size());

  auto dynamic = Find("c", 2);
  ASSERT_TRUE(dynamic);
  base::reflect::Any holder = base::reflect::Any::Of(std::vector<Item>(7));
  ASSERT_FALSE(dynamic->All(base::Context(), base::reflect::Value::Of(holder)));
  const auto* got = holder.As<std::vector<Item>>();
  ASSERT_NE(nullptr, got);
  ASSERT_EQ(5u, got->size());
  EXPECT_EQ(4, (*got)[4].ID);
}

// What does not refer to a list is refused before anything else: the cursor stays open.
TEST_F(Cursor, AllRefusesWhatIsNotAList) {
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  const std::string prefix = "results argument must be a pointer to a slice, but was a ";
  std::vector<Item> list;
  int32_t number = 0;
  Item record;
  std::map<std::string, int32_t> map;
  base::reflect::Any text = base::reflect::Any::Of(std::string("x"));
  std::shared_ptr<std::vector<Item>> null_list;
  struct Case {
    const char* name;
    base::reflect::Value results;
    std::string message;
  };
  const Case cases[] = {
      {"a read-only list", base::reflect::Value::OfConst(list), prefix + "slice"},
      {"no value", base::reflect::Value(), prefix + "invalid"},
      {"a number", base::reflect::Value::Of(number), prefix + "pointer to int32"},
      {"a record", base::reflect::Value::Of(record), prefix + "pointer to struct"},
      {"a map", base::reflect::Value::Of(map), prefix + "pointer to map"},
      {"a dynamic value holding a text", base::reflect::Value::Of(text),
       prefix + "pointer to string"},
      {"a null pointer", base::reflect::Value::Of(null_list), prefix + "pointer to invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = cur->All(base::Context(), c.results);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.message, err.Message());
  }
  EXPECT_NE(0, cur->ID());
  EXPECT_FALSE(implicit_->Terminated);
  EXPECT_TRUE(recorder_.Named("killCursors").empty());
  EXPECT_TRUE(cur->Next(base::Context()));
  (void)cur->Close(base::Context());
}

// A decoding failure and a getMore failure both leave the list at its length and close the
// cursor.
TEST_F(Cursor, AllFailuresKeepTheListLength) {
  auto undecodable = Find("c", 2);
  ASSERT_TRUE(undecodable);
  std::vector<cursortest::TextID> ids(1);
  base::Error err = undecodable->All(base::Context(), ids);
  ASSERT_TRUE(err);
  EXPECT_EQ(nullptr, base::As<CommandError>(err)) << err.Message();
  EXPECT_EQ(1u, ids.size());
  EXPECT_EQ(0, undecodable->ID());
  EXPECT_TRUE(implicit_->Terminated);

  auto failing = Find("c", 2);
  ASSERT_TRUE(failing);
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("getMore")})},
                                 {"errorCode", tc::I(2)}})}}));
  std::vector<Item> items;
  err = failing->All(base::Context(), items);
  ASSERT_TRUE(err);
  EXPECT_NE(nullptr, base::As<CommandError>(err)) << err.Message();
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(implicit_->Terminated);
}

TEST_F(Cursor, CloseTwiceSendsKillCursorsOnce) {
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  EXPECT_FALSE(cur->Close(base::Context()));
  EXPECT_FALSE(cur->Close(base::Context()));
  EXPECT_EQ(1u, recorder_.Named("killCursors").size());
  EXPECT_TRUE(implicit_->Terminated);
  EXPECT_FALSE(cur->Next(base::Context()));
  EXPECT_FALSE(cur->Err());
}

// On a tailable cursor TryNext gives up after one empty batch and can be called again; Next keeps
// sending getMore until the context ends.
TEST_F(Cursor, TailableTryNextAndNext) {
  auto cur = Find("cap", 0, true);
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->TryNext(base::Context()));
  EXPECT_EQ(0, Id(cur->Current));
  EXPECT_FALSE(cur->TryNext(base::Context()));
  EXPECT_FALSE(cur->Err());
  EXPECT_NE(0, cur->ID());
  EXPECT_EQ(1u, recorder_.Named("getMore").size());

  auto raw = Raw();
  ASSERT_TRUE(raw->Command("db", tc::D({{"insert", tc::S("cap")},
                                        {"documents", tc::Arr({tc::Obj({{"_id", tc::I(1)}})})}})));
  ASSERT_TRUE(cur->TryNext(base::Context()));
  EXPECT_EQ(1, Id(cur->Current));

  recorder_.Clear();
  base::CancelableContext bounded = base::WithTimeout(base::Context(), 300ms);
  EXPECT_FALSE(cur->Next(bounded.ctx));
  EXPECT_TRUE(IsTimeout(cur->Err())) << cur->Err().Message();
  EXPECT_LE(2u, recorder_.Named("getMore").size());
  EXPECT_FALSE(cur->Next(base::Context()));  // the error is sticky
  (void)cur->Close(base::Context());
}

TEST_F(Cursor, ClientTimeoutBoundsAnAdvanceOnlyWithoutADeadline) {
  auto cur = Find("cap", 0, true, 200ms);
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->Next(base::Context()));
  EXPECT_FALSE(cur->Next(base::Context()));
  EXPECT_TRUE(IsTimeout(cur->Err())) << (cur->Err() ? cur->Err().Message() : "no error");
  (void)cur->Close(base::Context());

  // A zero client timeout sets no deadline: TryNext returns at once without error.
  auto zero = Find("cap", 0, true, base::Duration(0));
  ASSERT_TRUE(zero->TryNext(base::Context()));
  EXPECT_FALSE(zero->TryNext(base::Context()));
  EXPECT_FALSE(zero->Err());
  (void)zero->Close(base::Context());
}

TEST_F(Cursor, MaxAwaitTimeMustFitABlockingAdvance) {
  base::CancelableContext bounded = base::WithTimeout(base::Context(), 3s);
  auto cur = Find("cap", 0, true);
  ASSERT_TRUE(cur);
  cur->SetMaxAwaitTime(5s);
  ASSERT_TRUE(cur->TryNext(bounded.ctx));  // the non-blocking form is not refused
  recorder_.Clear();
  EXPECT_FALSE(cur->Next(bounded.ctx));
  EXPECT_EQ("MaxAwaitTime must be less than the operation timeout", cur->Err().Message());
  EXPECT_TRUE(recorder_.Named("getMore").empty());
  EXPECT_FALSE(cur->TryNext(bounded.ctx));
  (void)cur->Close(base::Context());
}

// A getMore that fails leaves the last document readable (the sanitizer build catches a view
// into a freed reply).
TEST_F(Cursor, FailedGetMoreKeepsCurrentValid) {
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->Next(base::Context()));
  ASSERT_TRUE(cur->Next(base::Context()));
  const Bytes before(cur->Current.begin(), cur->Current.end());
  auto keep = cur->CurrentBuffer();
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("getMore")})},
                                 {"errorCode", tc::I(2)}})}}));
  EXPECT_FALSE(cur->Next(base::Context()));
  ASSERT_TRUE(cur->Err());
  EXPECT_NE(nullptr, base::As<CommandError>(cur->Err())) << cur->Err().Message();
  EXPECT_EQ(before, Bytes(cur->Current.begin(), cur->Current.end()));
  EXPECT_EQ(keep, cur->CurrentBuffer());
  (void)cur->Close(base::Context());
}

// A find's reply of a megabyte or more keeps its first batch where it lies: the cursor holds the
// reply's buffer, which the pool does not hand out meanwhile, so the cursor still on that batch
// sees its documents unchanged while other large replies come and go through the pool.
TEST_F(Cursor, AFindsLargeReplyIsRecycledWithoutTouchingItsBatch) {
  constexpr size_t kPad = 400'000;
  std::vector<tc::Value> docs;
  for (int i = 0; i < 4; ++i) {
    docs.push_back(tc::Obj({{"_id", tc::I(i)}, {"pad", tc::S(std::string(kPad, 'a' + i))}}));
  }
  auto raw = Raw();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Command("db", tc::D({{"insert", tc::S("big")}, {"documents", tc::Arr(docs)}})));
  auto first = Find("big", 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Next(base::Context()));
  // The reply's own buffer, not a copy of the batch.
  ASSERT_TRUE(first->CurrentBuffer());
  EXPECT_GE(first->CurrentBuffer()->capacity(), driver::ReplyBufferPool::kMinBytes);
  EXPECT_GT(first->Current.data(), first->CurrentBuffer()->data());
  // Two more large replies, through the recycled buffer.
  for (int round = 0; round < 2; ++round) {
    auto other = Find("big", 0);
    ASSERT_TRUE(other);
    int n = 0;
    while (other->Next(base::Context())) ++n;
    EXPECT_EQ(4, n);
  }
  int i = 0;
  do {
    const bc::Document doc(first->Current);
    EXPECT_EQ(i, Id(first->Current));
    EXPECT_EQ(std::string(kPad, static_cast<char>('a' + i)), doc.Lookup("pad").StringValue());
    ++i;
  } while (first->Next(base::Context()));
  EXPECT_EQ(4, i);
  EXPECT_FALSE(first->Err());
}

// NextBatch hands over the rest of the batch Next was in, then each batch whole: split as it
// arrived, or left for the caller to split; the end and a failed getMore end it as they end Next.
TEST_F(Cursor, NextBatchHandsOverWholeBatches) {
  auto ids_of = [](const quarro::Cursor::Batch& b) {
    std::vector<std::span<const uint8_t>> docs = b.documents;
    if (!b.split) EXPECT_FALSE(bc::Array(b.array).AppendValueBytes(docs));
    std::vector<int32_t> ids;
    for (std::span<const uint8_t> d : docs) ids.push_back(Id(d));
    return ids;
  };
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->Next(base::Context()));
  EXPECT_EQ(0, Id(cur->Current));
  quarro::Cursor::Batch b;
  ASSERT_TRUE(cur->NextBatch(base::Context(), b));
  EXPECT_TRUE(b.split);
  EXPECT_EQ((std::vector<int32_t>{1}), ids_of(b));
  EXPECT_EQ(0, cur->RemainingBatchLength());
  EXPECT_TRUE(recorder_.Named("getMore").empty());

  cur->SetSplitOnArrival(false);
  ASSERT_TRUE(cur->NextBatch(base::Context(), b));
  EXPECT_FALSE(b.split);
  EXPECT_TRUE(b.documents.empty());
  ASSERT_TRUE(b.buffer);
  EXPECT_TRUE(base::Within(b.array, *b.buffer));
  EXPECT_EQ((std::vector<int32_t>{2, 3}), ids_of(b));

  cur->SetSplitOnArrival(true);
  ASSERT_TRUE(cur->NextBatch(base::Context(), b));
  EXPECT_TRUE(b.split);
  EXPECT_EQ((std::vector<int32_t>{4}), ids_of(b));
  EXPECT_FALSE(cur->NextBatch(base::Context(), b));
  EXPECT_FALSE(cur->Err());
  EXPECT_EQ(2u, recorder_.Named("getMore").size());
  EXPECT_EQ(0, cur->ID());
  EXPECT_TRUE(implicit_->Terminated);

  // A failed getMore: false, the server's error, and the batch handed over before still intact.
  auto failing = Find("c", 2);
  ASSERT_TRUE(failing);
  failing->SetSplitOnArrival(false);
  ASSERT_TRUE(failing->NextBatch(base::Context(), b));
  EXPECT_EQ((std::vector<int32_t>{0, 1}), ids_of(b));
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("getMore")})},
                                 {"errorCode", tc::I(2)}})}}));
  quarro::Cursor::Batch after;
  EXPECT_FALSE(failing->NextBatch(base::Context(), after));
  ASSERT_TRUE(failing->Err());
  EXPECT_NE(nullptr, base::As<CommandError>(failing->Err())) << failing->Err().Message();
  EXPECT_EQ((std::vector<int32_t>{0, 1}), ids_of(b));
  EXPECT_FALSE(failing->NextBatch(base::Context(), after));
  (void)failing->Close(base::Context());

  // The client timeout bounds a NextBatch that waits on the server, as it bounds Next.
  auto tailing = Find("cap", 0, true, 200ms);
  ASSERT_TRUE(tailing);
  ASSERT_TRUE(tailing->NextBatch(base::Context(), b));
  EXPECT_EQ((std::vector<int32_t>{0}), ids_of(b));
  EXPECT_FALSE(tailing->NextBatch(base::Context(), b));
  EXPECT_TRUE(IsTimeout(tailing->Err()))
      << (tailing->Err() ? tailing->Err().Message() : "no error");
  (void)tailing->Close(base::Context());
}

TEST_F(Cursor, DecodeReadsCurrent) {
  auto cur = Find("c", 2);
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->Next(base::Context()));
  ASSERT_TRUE(cur->Next(base::Context()));
  bson::M doc;
  ASSERT_FALSE(cur->Decode(base::reflect::Value::Of(doc)));
  ASSERT_EQ(1u, doc.count("_id"));
  EXPECT_EQ("{\"_id\":{\"$numberInt\":\"1\"}}", doc.String());
  (void)cur->Close(base::Context());
}

TEST_F(Cursor, NoBatchCursorIsRefused) {
  auto cur = newCursorWithSession(nullptr, nullptr, {});
  ASSERT_FALSE(cur);
  EXPECT_EQ("batch cursor must not be nil", cur.error().Message());
}

TEST_F(SingleResult, WithoutADocumentGivesErrNoDocuments) {
  quarro::SingleResult r(base::Context(), Find("none", 0));
  EXPECT_TRUE(base::Is(r.Err(), ErrNoDocuments));
  auto [raw, err] = r.Raw();
  EXPECT_TRUE(raw.empty());
  EXPECT_TRUE(base::Is(err, ErrNoDocuments));
  EXPECT_TRUE(implicit_->Terminated);

  quarro::SingleResult none(nullptr);
  EXPECT_TRUE(base::Is(none.Err(), ErrNoDocuments));
}

TEST_F(SingleResult, FirstDocumentOfTheCursor) {
  quarro::SingleResult r(base::Context(), Find("c", 2));
  EXPECT_FALSE(r.Err());
  auto [raw, err] = r.Raw();
  EXPECT_FALSE(err);
  EXPECT_EQ(0, Id(raw));
  EXPECT_EQ(1u, recorder_.Named("killCursors").size());  // the cursor is closed after loading
}

TEST_F(SingleResult, DecodeLoadsOnceAndKeepsFailures) {
  quarro::SingleResult r(base::Context(), Find("c", 2));
  bson::M doc;
  ASSERT_FALSE(r.Decode(base::reflect::Value::Of(doc)));
  EXPECT_EQ(1u, doc.count("_id"));
  quarro::SingleResult none(base::Context(), Find("none", 0));
  EXPECT_TRUE(base::Is(none.Decode(base::reflect::Value::Of(doc)), ErrNoDocuments));
  EXPECT_TRUE(base::Is(none.Err(), ErrNoDocuments));
}

TEST_F(SingleResult, FailedCommandKeepsItsReplyBesideTheError) {
  const Bytes reply = Doc([](Bytes& b) {
    bc::AppendDoubleElement(b, "ok", 0);
    bc::AppendStringElement(b, "errmsg", "bad");
  });
  quarro::SingleResult r(reply, base::New("bad"));
  auto [raw, err] = r.Raw();
  EXPECT_EQ(reply, raw);
  EXPECT_EQ("bad", err.Message());
  EXPECT_EQ("bad", r.Err().Message());
  bson::M doc;
  EXPECT_EQ("bad", r.Decode(base::reflect::Value::Of(doc)).Message());
}

TEST(DistinctResult, DecodesTheValuesArrayAndKeepsItsError) {
  Bytes arr;
  const int32_t at = bc::AppendArrayStart(arr);
  bc::AppendStringElement(arr, "0", "x");
  bc::AppendStringElement(arr, "1", "y");
  ASSERT_FALSE(bc::AppendArrayEnd(arr, at));
  DistinctResult ok(arr, nullptr);
  std::vector<std::string> values;
  ASSERT_FALSE(ok.Decode(base::reflect::Value::Of(values)));
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), values);
  EXPECT_EQ(arr, ok.Raw().first);

  DistinctResult failed(arr, base::New("distinct failed"));
  EXPECT_EQ("distinct failed", failed.Decode(base::reflect::Value::Of(values)).Message());
  EXPECT_TRUE(failed.Raw().first.empty());
  EXPECT_EQ("distinct failed", failed.Raw().second.Message());
}

}  // namespace cursor_test
}  // namespace quarro
