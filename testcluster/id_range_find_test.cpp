// Finds, deletes and updates bounded on _id (the partition copier's $expr form and the plain
// form) answered from the ordered _id index, compared with the same filters run as a scan, over
// _ids of mixed kinds, as the collection changes: inserts after the index is built, deletes,
// updates, and transactions committed and aborted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/query/compare.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace id_range_find_test {

Value Oid(uint8_t a, uint8_t b) {
  std::array<uint8_t, 12> bytes{};
  bytes[0] = a;
  bytes[11] = b;
  return Value::ObjectId(bytes);
}

// 16-byte little-endian decimal128 with the given coefficient and exponent (positive, small).
Value Decimal(uint64_t coefficient, int exponent) {
  Value v;
  v.type = Type::kDecimal128;
  uint64_t high = static_cast<uint64_t>(exponent + 6176) << 49;
  v.str.resize(16);
  for (int i = 0; i < 8; ++i) {
    v.str[i] = static_cast<char>(coefficient >> (8 * i));
    v.str[8 + i] = static_cast<char>(high >> (8 * i));
  }
  return v;
}

Value Literal(Value v) { return Obj({{"$literal", std::move(v)}}); }

// The copier's filter: {$and: [{$expr: {$gte: ["$_id", lo]}}, {$expr: {<hi_op>: ["$_id", hi]}}]}.
Document ExprRange(const Value& lo, const char* hi_op, const Value& hi) {
  auto cmp = [](const char* op, const Value& v) {
    return Obj({{"$expr", Obj({{op, Arr({S("$_id"), Literal(v)})}})}});
  };
  return D({{"$and", Arr({cmp("$gte", lo), cmp(hi_op, hi)})}});
}

Document PlainRange(const char* lo_op, const Value& lo, const char* hi_op, const Value& hi) {
  return D({{"_id", Obj({{lo_op, lo}, {hi_op, hi}})}});
}

class IdRangeFindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.repl_set = "rs0";
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto c = RawClient::Connect(server_->port());
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }

  Document Run(Document cmd, std::string_view db = "db") {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // How Load inserts its _ids: shuffled, so natural order is not _id order; in _id order; or in
  // _id order but for one neighbouring pair in the middle swapped.
  enum class Order { kShuffled, kAscending, kAscendingButOnePair };

  // _ids of every kind the tests bound: numbers of four widths (equal values across them are
  // one _id, so each number appears once), strings, ObjectIds, documents, dates, and the
  // extremes, inserted in the order given.
  void Load(uint32_t seed, Order order = Order::kShuffled) {
    ids_.clear();
    for (int i = -40; i < 40; ++i) {
      switch ((i + 40) % 4) {
        case 0:
          ids_.push_back(I(i));
          break;
        case 1:
          ids_.push_back(Value::Int64(i));
          break;
        case 2:
          ids_.push_back(Value::Double(i + 0.5));
          break;
        default:
          ids_.push_back(Decimal(static_cast<uint64_t>(i + 40) * 10 + 5, -1));  // 0.5 .. 79.5
      }
    }
    ids_.push_back(Value::Double(-INFINITY));
    ids_.push_back(Value::Double(std::nan("")));
    ids_.push_back(Value::Int64(int64_t{1} << 60));
    for (const char* s : {"", "a", "a0", "ab", "b", "zz"}) ids_.push_back(S(s));
    for (uint8_t i = 0; i < 12; ++i) ids_.push_back(Oid(i % 3, i));
    ids_.push_back(Obj({{"a", I(1)}}));
    ids_.push_back(Obj({{"a", I(1)}, {"b", I(2)}}));
    ids_.push_back(Value::DateTime(1000));
    ids_.push_back(Value::Bool(false));
    ids_.push_back(Value::Null());
    Value min_key, max_key;
    min_key.type = Type::kMinKey;
    max_key.type = Type::kMaxKey;
    ids_.push_back(min_key);
    ids_.push_back(max_key);
    std::mt19937 rng(seed);
    std::shuffle(ids_.begin(), ids_.end(), rng);
    if (order != Order::kShuffled) {
      std::sort(ids_.begin(), ids_.end(),
                [](const Value& a, const Value& b) { return CompareValues(a, b) < 0; });
    }
    if (order == Order::kAscendingButOnePair) {
      std::swap(ids_[ids_.size() / 2], ids_[ids_.size() / 2 + 1]);
    }
    std::vector<Value> docs;
    for (size_t i = 0; i < ids_.size(); ++i) {
      docs.push_back(Obj({{"_id", ids_[i]}, {"n", I(static_cast<int32_t>(i))}}));
    }
    Document r = Run(D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));
    ASSERT_EQ(r.Get("n")->AsDouble(), static_cast<double>(ids_.size())) << ToDebugString(r);
  }

  int64_t Scanned() {
    Document status = Run(D({{"serverStatus", I(1)}}), "admin");
    const Value* n = status.Get("metrics")->doc.Get("queryExecutor")->doc.Get("scannedObjects");
    return static_cast<int64_t>(n->AsDouble());
  }

  // The first batch of a find (all of it), the command's error code, or "no cursor".
  std::string Find(Document cmd) {
    cmd.Append("batchSize", I(100000));
    Document r = Run(std::move(cmd));
    if (const Value* code = r.Get("code")) return "error " + std::to_string(code->num);
    const Value* cursor = r.Get("cursor");
    if (cursor == nullptr) return "no cursor: " + ToDebugString(r);
    return ToDebugString(*cursor->doc.Get("firstBatch"));
  }

  // A find of filter with the options given, beside the same filter put under $or (which no
  // _id index reads, so it scans): the same documents in the same order. Returns the documents
  // the indexed find examined.
  int64_t ExpectSameAsScan(const Document& filter, const Document& options = {},
                           const Value* txn = nullptr) {
    auto command = [&](Document f) {
      Document cmd = D({{"find", S("c")}, {"filter", Value::Doc(std::move(f))}});
      for (const Field& o : options.fields()) cmd.Append(o.key, o.value);
      if (txn != nullptr) {
        for (const Field& f : txn->doc.fields()) cmd.Append(f.key, f.value);
      }
      return cmd;
    };
    const int64_t before = Scanned();
    std::string indexed = Find(command(filter));
    const int64_t examined = Scanned() - before;
    std::string scanned = Find(command(D({{"$or", Arr({Value::Doc(filter)})}})));
    EXPECT_EQ(indexed, scanned) << ToDebugString(filter) << " " << ToDebugString(options);
    EXPECT_EQ(indexed.rfind("error", 0), std::string::npos) << indexed;
    return examined;
  }

  // Random bounds among the loaded _ids and beside them, in both forms, with the sorts and
  // limits copies and partitioners use: each compared with the scan.
  void ExpectRandomRangesAgree(uint32_t seed, int rounds, const Value* txn = nullptr) {
    std::mt19937 rng(seed);
    std::vector<Value> bounds = ids_;
    for (Value extra : {Value::Double(0.25), S("a00"), Oid(1, 200), Value::Int64(-1000)}) {
      bounds.push_back(std::move(extra));
    }
    const char* hi_ops[] = {"$lt", "$lte"};
    const char* lo_ops[] = {"$gt", "$gte"};
    const Document options[] = {
        {},
        D({{"sort", Obj({{"$natural", I(1)}})}}),
        D({{"sort", Obj({{"$natural", I(-1)}})}}),
        D({{"sort", Obj({{"_id", I(1)}})}, {"limit", I(3)}}),
        D({{"sort", Obj({{"_id", I(-1)}})}, {"skip", I(1)}, {"limit", I(2)}}),
        D({{"sort", Obj({{"_id", I(1)}})},
           {"skip", I(7)},
           {"limit", I(1)},
           {"projection", Obj({{"_id", I(1)}})}}),
        D({{"sort", Obj({{"_id", I(-1)}})}, {"skip", I(1000)}, {"limit", I(5)}}),
        D({{"hint", Obj({{"_id", I(1)}})}}),
        D({{"projection", Obj({{"_id", I(1)}})}, {"showRecordId", Value::Bool(true)}}),
    };
    for (int i = 0; i < rounds; ++i) {
      const Value& lo = bounds[rng() % bounds.size()];
      const Value& hi = bounds[rng() % bounds.size()];
      const Document& opt = options[rng() % std::size(options)];
      ExpectSameAsScan(ExprRange(lo, hi_ops[rng() % 2], hi), opt, txn);
      ExpectSameAsScan(PlainRange(lo_ops[rng() % 2], lo, hi_ops[rng() % 2], hi), opt, txn);
    }
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
  std::vector<Value> ids_;
};

TEST_F(IdRangeFindTest, RangesOverMixedKindsReturnWhatTheScanReturns) {
  Load(1);
  ExpectRandomRangesAgree(2, 150);

  // Bounds at the edges: each side inclusive and exclusive, equal bounds, reversed bounds, and
  // the full span the first partition of a collection covers. Each examines only what it returns.
  Value min_key, max_key;
  min_key.type = Type::kMinKey;
  max_key.type = Type::kMaxKey;
  struct Case {
    const char* name;
    Document filter;
    const char* want;
  };
  const Case cases[] = {
      {"numbers 0 to 1.0, both inclusive", ExprRange(I(0), "$lte", Value::Double(1)),
       "[ { _id: 0 }, { _id: 1 } ]"},
      {"1L up to 4 exclusive", ExprRange(Value::Int64(1), "$lt", I(4)),
       "[ { _id: 1 }, { _id: 2.5 }, { _id: 3.5 } ]"},
      {"plain, 1.0 exclusive up to decimal 3.5 inclusive",
       PlainRange("$gt", Value::Double(1), "$lte", Decimal(35, -1)),
       "[ { _id: 2.5 }, { _id: 3.5 } ]"},
      {"equal bounds", ExprRange(S("ab"), "$lte", S("ab")), "[ { _id: \"ab\" } ]"},
      {"equal bounds, upper exclusive", ExprRange(S("ab"), "$lt", S("ab")), "[]"},
      {"reversed bounds", ExprRange(S("b"), "$lte", S("a")), "[]"},
      {"between two _ids", ExprRange(Value::Double(0.1), "$lt", Value::Double(0.4)), "[]"},
      {"strings up to a0, across kinds from the last number",
       ExprRange(Value::Int64(int64_t{1} << 60), "$lte", S("a0")),
       "[ { _id: 1152921504606846976 }, { _id: \"\" }, { _id: \"a\" }, { _id: \"a0\" } ]"},
      {"ObjectIds of one prefix", ExprRange(Oid(1, 0), "$lt", Oid(2, 0)),
       "[ { _id: ObjectId('010000000000000000000001') }, { _id: "
       "ObjectId('010000000000000000000004') }, { _id: ObjectId('010000000000000000000007') }, { "
       "_id: ObjectId('01000000000000000000000a') } ]"},
  };
  const Document sorted = D({{"sort", Obj({{"_id", I(1)}})}, {"projection", Obj({{"_id", I(1)}})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t examined = ExpectSameAsScan(c.filter, sorted);
    Document cmd = D({{"find", S("c")}, {"filter", Value::Doc(c.filter)}});
    for (const Field& o : sorted.fields()) cmd.Append(o.key, o.value);
    const std::string got = Find(std::move(cmd));
    EXPECT_EQ(got, c.want);
    const int64_t returned = static_cast<int64_t>(std::count(got.begin(), got.end(), '{'));
    EXPECT_EQ(examined, returned);
  }
  // Sorted on _id, skipped and limited, as a read splitting a range asks for the _id some way
  // into it: still only what it returns.
  const Document skipped = D({{"sort", Obj({{"_id", I(1)}})},
                              {"skip", I(2)},
                              {"limit", I(1)},
                              {"projection", Obj({{"_id", I(1)}})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t examined = ExpectSameAsScan(c.filter, skipped);
    EXPECT_LE(examined, 1);
  }
  const int64_t all = ExpectSameAsScan(ExprRange(min_key, "$lte", max_key));
  EXPECT_EQ(all, static_cast<int64_t>(ids_.size()));
  // A bound with another condition examines the range's documents and matches each.
  EXPECT_EQ(ExpectSameAsScan(D({{"_id", Obj({{"$gte", I(0)}, {"$lt", I(10)}})}, {"n", I(3)}})), 10);
}

// A range read through many getMores, sorted on _id or in the copier's unsorted form, with
// batch sizes that change between getMores: every document of [lower, upper) once, none outside.
TEST_F(IdRangeFindTest, RangeReadAcrossGetMoresReturnsEachDocumentOnce) {
  constexpr int kDocs = 600;
  std::vector<int32_t> order(kDocs);
  for (int i = 0; i < kDocs; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::vector<Value> docs;
  for (int32_t i : order) docs.push_back(Obj({{"_id", I(i)}, {"pad", S(std::string(200, 'x'))}}));
  Run(D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));

  struct Case {
    const char* name;
    int32_t lower, upper;  // [lower, upper)
    bool sorted;
    int32_t skip, limit;
  };
  const Case cases[] = {
      {"sorted, a middle range", 100, 451, true, 0, 0},
      {"unsorted, a middle range", 100, 451, false, 0, 0},
      {"sorted, the whole collection", -1, kDocs, true, 0, 0},
      {"sorted, skipped and limited", 10, 500, true, 37, 250},
      {"sorted, the skip past the range", 10, 20, true, 50, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document find = D({{"find", S("c")},
                       {"filter", Value::Doc(ExprRange(I(c.lower), "$lt", I(c.upper)))},
                       {"batchSize", I(7)}});
    if (c.sorted) find.Append("sort", Obj({{"_id", I(1)}}));
    if (c.skip > 0) find.Append("skip", I(c.skip));
    if (c.limit > 0) find.Append("limit", I(c.limit));
    Document r = Run(std::move(find));
    ASSERT_NE(r.Get("cursor"), nullptr) << ToDebugString(r);
    std::vector<int32_t> got;
    auto take = [&](const Document& cursor, std::string_view key) {
      for (const Value* d : cursor.Get(std::string(key))->Items()) {
        got.push_back(static_cast<int32_t>(d->doc.Get("_id")->AsDouble()));
      }
    };
    take(r.Get("cursor")->doc, "firstBatch");
    int64_t id = 0;
    ASSERT_TRUE(r.Get("cursor")->doc.Get("id")->AsInt64(&id));
    for (int32_t batch = 1; id != 0; batch = batch % 50 + 11) {
      Document more =
          Run(D({{"getMore", Value::Int64(id)}, {"collection", S("c")}, {"batchSize", I(batch)}}));
      ASSERT_NE(more.Get("cursor"), nullptr) << ToDebugString(more);
      take(more.Get("cursor")->doc, "nextBatch");
      ASSERT_TRUE(more.Get("cursor")->doc.Get("id")->AsInt64(&id));
    }
    std::vector<int32_t> want;
    for (int32_t i = std::max(c.lower, 0); i < c.upper; ++i) want.push_back(i);
    if (c.skip > 0 || c.limit > 0) {
      want.erase(want.begin(), want.begin() + std::min<size_t>(want.size(), c.skip));
      if (c.limit > 0 && want.size() > static_cast<size_t>(c.limit)) want.resize(c.limit);
    }
    if (!c.sorted) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(IdRangeFindTest, TheIndexFollowsInsertsDeletesAndUpdates) {
  Load(3);
  ExpectRandomRangesAgree(4, 20);  // builds the index
  // Inserts after it was built, deletes by range (the copier's form and hint), by _id and by
  // another field, and updates, some of them ranged.
  std::vector<Value> more;
  for (int i = 100; i < 140; ++i) more.push_back(Obj({{"_id", I(i)}, {"n", I(1000 + i)}}));
  more.push_back(Obj({{"_id", S("a1")}}));
  more.push_back(Obj({{"_id", Oid(1, 100)}}));
  Run(D({{"insert", S("c")}, {"documents", Arr(std::move(more))}}));
  for (Value v : {I(100), I(139), S("a1"), Oid(1, 100)}) ids_.push_back(std::move(v));
  Document d = Run(D({{"delete", S("c")},
                      {"deletes", Arr({Obj({{"q", Value::Doc(ExprRange(I(110), "$lt", I(120)))},
                                            {"limit", I(0)},
                                            {"hint", Obj({{"_id", I(1)}})}}),
                                       Obj({{"q", Obj({{"_id", S("a")}})}, {"limit", I(1)}}),
                                       Obj({{"q", Obj({{"n", I(1105)}})}, {"limit", I(1)}})})}}));
  EXPECT_EQ(d.Get("n")->AsDouble(), 12) << ToDebugString(d);
  EXPECT_EQ(Find(D({{"find", S("c")},
                    {"filter", Value::Doc(ExprRange(I(104), "$lte", I(121)))},
                    {"projection", Obj({{"_id", I(1)}})}})),
            "[ { _id: 104 }, { _id: 106 }, { _id: 107 }, { _id: 108 }, { _id: 109 }, { _id: 120 }, "
            "{ _id: 121 } ]");
  Document u =
      Run(D({{"update", S("c")},
             {"updates", Arr({Obj({{"q", Value::Doc(PlainRange("$gte", I(-10), "$lt", I(10)))},
                                   {"u", Obj({{"$set", Obj({{"t", I(1)}})}})},
                                   {"multi", Value::Bool(true)}}),
                              Obj({{"q", Obj({{"_id", I(500)}})},
                                   {"u", Obj({{"$set", Obj({{"t", I(2)}})}})},
                                   {"upsert", Value::Bool(true)}})})}}));
  // -8, -7, -4, -3, 0, 1, 4, 5, 8, 9; -9.5, -5.5, -1.5, 2.5, 6.5; decimal 3.5 and 7.5.
  EXPECT_EQ(u.Get("nModified")->AsDouble(), 17) << ToDebugString(u);
  ExpectSameAsScan(D({{"t", I(1)}}));
  ExpectSameAsScan(ExprRange(I(-10), "$lt", I(10)));
  EXPECT_EQ(ExpectSameAsScan(ExprRange(I(500), "$lte", I(500))), 1);  // the upserted document
  ExpectRandomRangesAgree(5, 60);
}

TEST_F(IdRangeFindTest, TransactionsSeeTheirOwnWritesAndAbortsLeaveNone) {
  Load(6);
  ExpectRandomRangesAgree(7, 10);  // the index of the shared collection exists before
  uint8_t id[16] = {7, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  Value lsid = Obj({{"id", Value::Binary(4, id)}});
  auto in_txn = [&](int64_t n, Document cmd, bool start = false, std::string_view db = "db") {
    cmd.Append("lsid", lsid).Append("txnNumber", Value::Int64(n));
    if (start) cmd.Append("startTransaction", Value::Bool(true));
    cmd.Append("autocommit", Value::Bool(false));
    return Run(std::move(cmd), db);
  };
  const Document range = ExprRange(I(-5), "$lt", I(5));
  auto ids_in_range = [&](const Value* txn) {
    Document cmd = D({{"find", S("c")},
                      {"filter", Value::Doc(range)},
                      {"projection", Obj({{"_id", I(1)}})},
                      {"sort", Obj({{"_id", I(1)}})}});
    if (txn != nullptr) {
      for (const Field& f : txn->doc.fields()) cmd.Append(f.key, f.value);
    }
    return Find(std::move(cmd));
  };
  const std::string outside = ids_in_range(nullptr);

  for (int64_t n : {1, 2}) {
    SCOPED_TRACE(n == 1 ? "aborted" : "committed");
    Document r = in_txn(
        n, D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", Value::Double(0.75 + n)}})})}}),
        /*start=*/true);
    ASSERT_EQ(r.Get("n")->AsDouble(), 1) << ToDebugString(r);
    r = in_txn(
        n, D({{"delete", S("c")},
              {"deletes",
               Arr({Obj({{"q", Value::Doc(ExprRange(I(-5), "$lt", I(-2)))}, {"limit", I(0)}})})}}));
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
    Value txn =
        Obj({{"lsid", lsid}, {"txnNumber", Value::Int64(n)}, {"autocommit", Value::Bool(false)}});
    ExpectSameAsScan(range, {}, &txn);
    ExpectRandomRangesAgree(static_cast<uint32_t>(10 + n), 10, &txn);
    const std::string inside = ids_in_range(&txn);
    EXPECT_NE(inside.find(n == 1 ? "1.75" : "2.75"), std::string::npos) << inside;
    EXPECT_EQ(inside.find("-4"), std::string::npos) << inside;
    EXPECT_EQ(ids_in_range(nullptr), outside);  // uncommitted
    r = in_txn(n, D({{n == 1 ? "abortTransaction" : "commitTransaction", I(1)}}), false, "admin");
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
    if (n == 1) {
      EXPECT_EQ(ids_in_range(nullptr), outside);
    } else {
      EXPECT_EQ(ids_in_range(nullptr), inside);
    }
    ExpectSameAsScan(range);
    ExpectRandomRangesAgree(static_cast<uint32_t>(20 + n), 10);
  }

  // A transaction whose first statement reads by range, while the shared collection changes
  // under it and then the transaction writes: each side reads its own documents.
  Document r = in_txn(3, D({{"find", S("c")}, {"filter", Value::Doc(range)}}), /*start=*/true);
  ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
  Run(D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", Value::Double(0.125)}})})}}));
  Run(D({{"delete", S("c")},
         {"deletes", Arr({Obj({{"q", Obj({{"_id", I(0)}})}, {"limit", I(1)}})})}}));
  Value txn =
      Obj({{"lsid", lsid}, {"txnNumber", Value::Int64(3)}, {"autocommit", Value::Bool(false)}});
  ExpectSameAsScan(range, {}, &txn);
  std::string inside = ids_in_range(&txn);
  EXPECT_EQ(inside.find("0.125"), std::string::npos) << inside;
  EXPECT_NE(inside.find("{ _id: 0 }"), std::string::npos) << inside;
  ExpectSameAsScan(range);
  const std::string shared = ids_in_range(nullptr);
  EXPECT_NE(shared.find("0.125"), std::string::npos) << shared;
  EXPECT_EQ(shared.find("{ _id: 0 }"), std::string::npos) << shared;
  r = in_txn(3, D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", Value::Double(0.25)}})})}}));
  ASSERT_EQ(r.Get("n")->AsDouble(), 1) << ToDebugString(r);
  ExpectSameAsScan(range, {}, &txn);
  inside = ids_in_range(&txn);
  EXPECT_NE(inside.find("0.25"), std::string::npos) << inside;
  r = in_txn(3, D({{"abortTransaction", I(1)}}), false, "admin");
  ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
  EXPECT_EQ(ids_in_range(nullptr), shared);
  ExpectRandomRangesAgree(31, 10);
}

TEST_F(IdRangeFindTest, AggregatesSortedOnIdMatchTheFullSort) {
  // The index is built from the records in natural order: shuffled, already in _id order (taken
  // as it comes), and in order but for one pair, which must still be sorted.
  const std::pair<Order, const char*> orders[] = {
      {Order::kShuffled, "shuffled"},
      {Order::kAscending, "ascending"},
      {Order::kAscendingButOnePair, "one pair swapped"}};
  for (const auto& [order, name] : orders) {
    SCOPED_TRACE(name);
    Run(D({{"drop", S("c")}}));
    Load(30, order);
    auto batch = [&](std::vector<Value> stages) {
      Document r = Run(D({{"aggregate", S("c")},
                          {"pipeline", Arr(std::move(stages))},
                          {"hint", Obj({{"_id", I(1)}})},
                          {"cursor", Obj({})}}));
      const Value* cursor = r.Get("cursor");
      return cursor == nullptr ? ToDebugString(r) : ToDebugString(*cursor->doc.Get("firstBatch"));
    };
    // A leading $match keeps the pipeline off the index: the reference sorts every document.
    // Limit 0 leaves the $limit out, as the sampling of a collection's _ids does.
    auto both = [&](int direction, int limit) {
      std::vector<Value> stages = {Obj({{"$sort", Obj({{"_id", I(direction)}})}}),
                                   Obj({{"$project", Obj({{"_id", I(1)}})}})};
      if (limit > 0) stages.insert(stages.begin() + 1, Obj({{"$limit", I(limit)}}));
      std::vector<Value> reference = stages;
      reference.insert(reference.begin(), Obj({{"$match", Obj({})}}));
      std::string got = batch(std::move(stages));
      EXPECT_EQ(got, batch(std::move(reference))) << direction << " " << limit;
      return got;
    };
    EXPECT_EQ(both(1, 1), "[ { _id: MinKey } ]");
    EXPECT_EQ(both(-1, 1), "[ { _id: MaxKey } ]");
    both(1, 5);
    both(-1, 7);
    both(1, 0);
    both(-1, 0);
    Value min_key, max_key;
    min_key.type = Type::kMinKey;
    max_key.type = Type::kMaxKey;
    Run(D({{"delete", S("c")},
           {"deletes", Arr({Obj({{"q", Obj({{"_id", min_key}})}, {"limit", I(1)}}),
                            Obj({{"q", Obj({{"_id", max_key}})}, {"limit", I(1)}})})}}));
    EXPECT_EQ(both(1, 1), "[ { _id: null } ]");
    EXPECT_EQ(both(-1, 1).find("MaxKey"), std::string::npos);
    both(1, 3);
    both(-1, 3);
    both(1, 0);
  }
}

// Range finds on several connections at once (each read from a copy of the collection, after the
// store's lock) while another connection inserts and deletes within their ranges: each find
// returns every document that stayed, in _id order, once, and nothing outside its range; the
// collection ends as the writes left it.
TEST_F(IdRangeFindTest, RangeFindsAtOnceWhileTheRangeChanges) {
  constexpr int32_t kStable = 1000;  // _ids 0, 2, ..., 1998: never written
  constexpr int kReaders = 4;
  constexpr int kFindsPerReader = 40;
  constexpr int kWriterRounds = 30;
  std::vector<int32_t> order(kStable);
  for (int32_t i = 0; i < kStable; ++i) order[i] = 2 * i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::vector<Value> docs;
  for (int32_t id : order) docs.push_back(Obj({{"_id", I(id)}, {"pad", S(std::string(300, 's'))}}));
  Run(D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));

  // Connections of their own; failures are gathered and reported on the test's thread.
  base::Mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    base::MutexLock lock(mu);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    auto c = RawClient::Connect(server_->port());
    if (!c) return fail("writer connect: " + c.error().Message());
    for (int r = 0; r < kWriterRounds; ++r) {
      // Odd _ids of one residue in turn, inserted and then deleted again by their values.
      std::vector<Value> docs, ids;
      for (int32_t id = 2 * (r % 7) + 1; id < 2 * kStable; id += 14) {
        docs.push_back(Obj({{"_id", I(id)}}));
        ids.push_back(I(id));
      }
      const int64_t n = static_cast<int64_t>(ids.size());
      base::Result<Document> in =
          c->Command("db", D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));
      if (!in || in->Get("n") == nullptr || in->Get("n")->AsDouble() != static_cast<double>(n)) {
        return fail("insert");
      }
      Document q = D({{"_id", Obj({{"$in", Arr(std::move(ids))}})}});
      base::Result<Document> del = c->Command(
          "db", D({{"delete", S("c")},
                   {"deletes", Arr({Obj({{"q", Value::Doc(std::move(q))}, {"limit", I(0)}})})}}));
      if (!del || del->Get("n") == nullptr || del->Get("n")->AsDouble() != static_cast<double>(n)) {
        return fail("delete");
      }
    }
  });
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      auto c = RawClient::Connect(server_->port());
      if (!c) return fail("reader connect: " + c.error().Message());
      std::mt19937 rng(100 + t);
      for (int f = 0; f < kFindsPerReader; ++f) {
        const int32_t lo = static_cast<int32_t>(rng() % (2 * kStable));
        const int32_t hi = lo + static_cast<int32_t>(rng() % 800);
        const std::string name = "[" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
        base::Result<Document> r =
            c->Command("db", D({{"find", S("c")},
                                {"filter", Value::Doc(ExprRange(I(lo), "$lt", I(hi)))},
                                {"sort", Obj({{"_id", I(1)}})},
                                {"batchSize", I(64)}}));
        std::vector<int32_t> got;
        int64_t id = 0;
        std::string key = "firstBatch";
        while (true) {
          if (!r || r->Get("cursor") == nullptr) return fail(name + ": no cursor");
          const Document& cursor = r->Get("cursor")->doc;
          for (const Value* d : cursor.Get(key)->Items()) {
            got.push_back(static_cast<int32_t>(d->doc.Get("_id")->AsDouble()));
          }
          if (!cursor.Get("id")->AsInt64(&id) || id == 0) break;
          key = "nextBatch";
          r = c->Command("db", D({{"getMore", Value::Int64(id)}, {"collection", S("c")}}));
        }
        if (!std::is_sorted(got.begin(), got.end()) ||
            std::adjacent_find(got.begin(), got.end()) != got.end()) {
          return fail(name + ": not in _id order, each once");
        }
        if (!got.empty() && (got.front() < lo || got.back() >= hi)) {
          return fail(name + ": a document outside the range");
        }
        std::vector<int32_t> stable;
        for (int32_t v : got) {
          if (v % 2 == 0) stable.push_back(v);
        }
        const int32_t first = (std::max(lo, 0) + 1) / 2 * 2;
        const int32_t end = std::min(hi, 2 * kStable);
        if (stable.size() != static_cast<size_t>(std::max(0, (end - first + 1) / 2)) ||
            (!stable.empty() && stable.front() != first)) {
          return fail(name + ": " + std::to_string(stable.size()) +
                      " of the documents that stayed");
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // The writer's last delete left only the documents that stayed, each unchanged.
  EXPECT_EQ(ExpectSameAsScan(PlainRange("$gte", I(0), "$lt", I(2 * kStable))), kStable);
}

TEST_F(IdRangeFindTest, MissingAndEmptyCollections) {
  EXPECT_EQ(Find(D({{"find", S("none")}, {"filter", Value::Doc(ExprRange(I(0), "$lt", I(9)))}})),
            "[]");
  Run(D({{"create", S("c")}}));
  ExpectSameAsScan(ExprRange(I(0), "$lt", I(9)));
  ExpectSameAsScan({}, D({{"sort", Obj({{"_id", I(-1)}})}, {"limit", I(1)}}));
  Run(D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(4)}})})}}));
  EXPECT_EQ(ExpectSameAsScan(ExprRange(I(0), "$lt", I(9))), 1);
}

}  // namespace id_range_find_test
}  // namespace testcluster
