// The aggregator's consumer loop and the in-memory writer: the checksum rule over inserts,
// replacements and deletes in any order, checkpoints behind payloads, the ways Run ends, a
// document whose shard key changed, the re-keying by _id for the comparison, and the programming
// errors that stop the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/marshal.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/aggregator/memory_writer.h"
#include "verifier/aggregator/sum_table.h"
#include "verifier/persistence/noop_client.h"

namespace verifier::aggregator {
namespace aggregator_test {

using hashcomp::Key;
using hashcomp::Sum;
using quarro::bson::D;
using quarro::bson::Value;

class TestPayload final : public hashcomp::Payload {
 public:
  TestPayload(hashcomp::Key key, quarrogo::option::Option<Sum> sum, bool is_delete,
              bool follows = false)
      : key_(std::move(key)), sum_(sum), delete_(is_delete), follows_(follows) {}
  quarrogo::option::Option<Sum> Checksum() const override { return sum_; }
  bool IsDelete() const override { return delete_; }
  const hashcomp::Key& Key() const override { return key_; }
  bool MayFollowKeyChange() const override { return follows_; }

 private:
  hashcomp::Key key_;
  quarrogo::option::Option<Sum> sum_;
  bool delete_;
  bool follows_;
};

// A logger that writes nowhere but runs its levels (so fatal lines carry their message).
shared::logger::Logger Quiet() { return shared::logger::NewLogger(nullptr, eventlog::InfoLevel); }

Key KeyOf(const D& d) { return Key(*quarro::bson::Marshal(d)); }
Key IDKey(int32_t id) { return KeyOf(D{{"_id", Value(id)}}); }

std::shared_ptr<const hashcomp::Payload> Insert(const Key& key, uint64_t sum) {
  return std::make_shared<TestPayload>(key, quarrogo::option::Some(Sum(sum)), false);
}
std::shared_ptr<const hashcomp::Payload> Delete(const Key& key) {
  return std::make_shared<TestPayload>(key, quarrogo::option::Option<Sum>(), true);
}
// The delete of an update or a replace, named by the document's key after the change.
std::shared_ptr<const hashcomp::Payload> UpdateDelete(const Key& key) {
  return std::make_shared<TestPayload>(key, quarrogo::option::Option<Sum>(), true, true);
}

// An aggregator over the no-op persistence client with its Run on a thread of its own.
class Running {
 public:
  Running() {
    agg_ = New({.Logger = Quiet(),
                .PersistenceClient = std::make_shared<persistence::NoopClient>(),
                .NamespaceCB =
                    [] {
                      return shared::ns::UUIDNamespace{
                          .DB = "db", .Coll = "c", .UUID = quarrogo::uuid::UUID::New()};
                    },
                .InputCh = ch_,
                .WatcherClientType = quarrogo::clienttype::ClientType("source")});
    thread_ = std::jthread([this] { err_ = agg_->Run(ctx_); });
  }
  ~Running() { (void)Stop(); }

  void Send(std::vector<std::shared_ptr<const hashcomp::Payload>> payloads) {
    InputBatch batch;
    for (auto& p : payloads) batch.push_back(components::AggregatorInput::FromPayload(p));
    ASSERT_FALSE(ch_->Send(base::Context(), std::move(batch)));
  }
  // Closes the queue and waits for Run; its error.
  base::Error Close() {
    ch_->Close();
    return Stop();
  }
  base::Error Cancel() {
    cancel_(nullptr);
    return Stop();
  }
  base::Error Stop() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  HashAggregator& agg() { return *agg_; }

 private:
  std::shared_ptr<InputChannel> ch_ = NewInputChannel();
  base::CancelableContext cc_ = base::WithCancelCause(base::Context());
  base::Context ctx_ = cc_.ctx;
  base::CancelFunc cancel_ = cc_.cancel;
  std::unique_ptr<HashAggregator> agg_;
  base::Error err_;
  std::jthread thread_;
};

TEST(HashAggregator, ChecksumRuleOverInsertsReplacementsAndDeletes) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<const hashcomp::Payload>> payloads;
    uint64_t checksum;
    int64_t count;
  };
  const Key k1 = IDKey(1), k2 = IDKey(2);
  const std::vector<Case> cases = {
      {"a delete of an absent key changes nothing", {Delete(k1)}, 0, 0},
      {"an insert then a delete of an absent key", {Insert(k1, 0x5), Delete(k2)}, 0x5, 1},
      {"the same insert twice", {Insert(k1, 0x5), Insert(k1, 0x5)}, 0x5, 1},
      {"a second insert with another sum replaces it", {Insert(k1, 0x5), Insert(k1, 0x9)}, 0x9, 1},
      {"two keys", {Insert(k1, 0x5), Insert(k2, 0x3)}, 0x6, 2},
      {"a delete removes the key and its sum",
       {Insert(k1, 0x5), Insert(k2, 0x3), Delete(k1)},
       0x3,
       1},
      {"deleted and inserted again", {Insert(k1, 0x5), Delete(k1), Insert(k1, 0x7)}, 0x7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running run;
    run.Send(c.payloads);
    ASSERT_FALSE(run.agg().DoCheckpoint(base::Context()));
    EXPECT_EQ(run.agg().Checksum(), Sum(c.checksum));
    EXPECT_EQ(run.agg().DocumentCount(), c.count);
    EXPECT_FALSE(run.Close());
  }
}

TEST(HashAggregator, PayloadsInAnyOrderGiveOneChecksum) {
  std::vector<std::shared_ptr<const hashcomp::Payload>> payloads;
  uint64_t expected = 0;
  for (int32_t i = 0; i < 500; ++i) {
    const uint64_t sum = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
    payloads.push_back(Insert(IDKey(i), sum));
    expected ^= sum;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(payloads.begin(), payloads.end(), rng);
    Running run;
    // Uneven batches, as the hashers cut them.
    for (size_t at = 0; at < payloads.size(); at += 37) {
      run.Send({payloads.begin() + at, payloads.begin() + std::min(payloads.size(), at + 37)});
    }
    EXPECT_FALSE(run.Close());
    EXPECT_EQ(run.agg().Checksum(), Sum(expected));
    EXPECT_EQ(run.agg().DocumentCount(), 500);
  }
}

TEST(HashAggregator, CheckpointCompletesBehindQueuedPayloads) {
  Running run;
  // Queued without waiting for the aggregator: the checkpoint must still see them all.
  for (int32_t i = 0; i < 20; ++i) run.Send({Insert(IDKey(i), 1ull << i)});
  ASSERT_FALSE(run.agg().DoCheckpoint(base::Context()));
  EXPECT_EQ(run.agg().DocumentCount(), 20);
  EXPECT_EQ(run.agg().Checksum(), Sum((1ull << 20) - 1));
  EXPECT_FALSE(run.Close());
}

TEST(HashAggregator, ClosingOrCancellingEndsRunWithoutError) {
  {
    Running run;
    run.Send({Insert(IDKey(1), 3)});
    EXPECT_FALSE(run.Close());
    EXPECT_EQ(run.agg().DocumentCount(), 1);
  }
  {
    Running run;
    EXPECT_FALSE(run.Cancel());
  }
}

TEST(HashAggregator, DoCheckpointGivesUpWhenTheContextEnds) {
  // Nobody consumes the queue: fill it, then a checkpoint cannot be queued.
  auto ch = NewInputChannel();
  for (size_t i = 0; i < kInputQueueBatches; ++i) ASSERT_FALSE(ch->TrySend(InputBatch{}));
  auto agg = New(
      {.PersistenceClient = std::make_shared<persistence::NoopClient>(),
       .NamespaceCB = [] { return shared::ns::UUIDNamespace{.DB = "db", .Coll = "c", .UUID = {}}; },
       .InputCh = ch});
  auto [ctx, cancel] = base::WithCancelCause(base::Context());
  cancel(base::New("auditor stopping"));
  base::Error err = agg->DoCheckpoint(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_NE(err.Message().find("auditor stopping"), std::string::npos) << err.Message();
}

TEST(MemoryWriter, PreparationFilesDocumentsByIDAndKeepsDuplicatesUnderFullKeys) {
  memoryWriter w(shared::logger::Logger(), quarrogo::clienttype::ClientType("destination"));
  const base::Context ctx = base::Context();
  const Key a1 = KeyOf(D{{"a", Value(int32_t{1})}, {"_id", Value(int32_t{5})}});
  const Key a2 = KeyOf(D{{"a", Value(int32_t{2})}, {"_id", Value(int32_t{5})}});
  const Key b = KeyOf(D{{"a", Value(int32_t{3})}, {"_id", Value(int32_t{6})}});
  w.HandlePayload(ctx, *Insert(a1, 0x10));
  w.HandlePayload(ctx, *Insert(a2, 0x20));
  w.HandlePayload(ctx, *Insert(b, 0x40));
  const Sum before = w.Checksum();
  w.PrepareForDocumentComparison();
  EXPECT_EQ(w.Checksum(), before);
  EXPECT_EQ(w.DocumentCount(), 3);

  auto id5 = w.ChecksumForKey(ctx, IDKey(5));
  ASSERT_TRUE(id5);
  ASSERT_TRUE(id5->IsSome());
  const Sum first = id5->MustGet();
  EXPECT_TRUE(first == Sum(0x10) || first == Sum(0x20));
  // The other one of the pair stays under its full key.
  auto other = w.ChecksumForKey(ctx, first == Sum(0x10) ? a2 : a1);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->IsSome());
  EXPECT_EQ(other->MustGet() ^ first, Sum(0x30));
  auto id6 = w.ChecksumForKey(ctx, IDKey(6));
  ASSERT_TRUE(id6);
  EXPECT_EQ(id6->OrZero(), Sum(0x40));

  auto absent = w.ChecksumForKey(ctx, IDKey(7));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->IsNone());

  Sum folded;
  int n = 0;
  ASSERT_FALSE(w.ForEachDocument(ctx, [&](const Key&, Sum s) {
    folded ^= s;
    ++n;
    return base::Error();
  }));
  EXPECT_EQ(folded, before);
  EXPECT_EQ(n, 3);
  const base::Error stop = base::New("stop");
  EXPECT_EQ(w.ForEachDocument(ctx, [&](const Key&, Sum) { return stop; }), stop);
}

// A document of _id 5 in a collection sharded on a, whose key changes from a: 1 to a: 9. Whichever
// events carry the change (the delete and the insert a move gives, or an update's delete and
// insert under the new key), the writer ends holding the document under its new key alone; an
// update that keeps the key leaves another document of the same _id alone, and where several
// keys are held for the _id none is removed. The index of keys by _id, made by the first change,
// follows the inserts and deletes after it.
TEST(MemoryWriter, AKeyChangeLeavesTheDocumentUnderItsNewKeyAlone) {
  auto key = [](int32_t a, int32_t id) { return KeyOf(D{{"a", Value(a)}, {"_id", Value(id)}}); };
  const Key a1 = key(1, 5), a2 = key(2, 5), a4 = key(4, 5), a5 = key(5, 5), a7 = key(7, 5),
            a9 = key(9, 5), b = key(3, 6);
  using Payloads = std::vector<std::shared_ptr<const hashcomp::Payload>>;
  struct Case {
    std::string name;
    Payloads held;  // handled first, as the initial scan's
    Payloads events;
    uint64_t checksum;
    int64_t count;
  };
  const std::vector<Case> cases = {
      {"the delete and the insert of a move",
       {Insert(a1, 0x10), Insert(b, 0x40)},
       {Delete(a1), Insert(a9, 0x90)},
       0x90 ^ 0x40,
       2},
      {"the insert of a move before its delete",
       {Insert(a1, 0x10), Insert(b, 0x40)},
       {Insert(a9, 0x90), Delete(a1)},
       0x90 ^ 0x40,
       2},
      {"an update under the new key",
       {Insert(a1, 0x10), Insert(b, 0x40)},
       {UpdateDelete(a9), Insert(a9, 0x90)},
       0x90 ^ 0x40,
       2},
      {"an update under the new key without the document",
       {Insert(a1, 0x10), Insert(b, 0x40)},
       {UpdateDelete(a9)},
       0x40,
       1},
      {"an update that keeps the key",
       {Insert(a1, 0x10), Insert(a5, 0x50)},
       {UpdateDelete(a1), Insert(a1, 0x11)},
       0x11 ^ 0x50,
       2},
      {"several keys held for the _id",
       {Insert(a1, 0x10), Insert(a5, 0x50)},
       {UpdateDelete(a9), Insert(a9, 0x90)},
       0x10 ^ 0x50 ^ 0x90,
       3},
      {"no key held for the _id",
       {Insert(b, 0x40)},
       {UpdateDelete(a9), Insert(a9, 0x90)},
       0x40 ^ 0x90,
       2},
      {"a plain delete under another key", {Insert(a1, 0x10)}, {Delete(a9)}, 0x10, 1},
      {"two changes in a row",
       {Insert(a1, 0x10)},
       {UpdateDelete(a9), Insert(a9, 0x90), UpdateDelete(a2), Insert(a2, 0x20)},
       0x20,
       1},
      {"a change after a delete and an insert the index followed",
       {Insert(a1, 0x10)},
       {UpdateDelete(a9), Insert(a9, 0x90), Delete(a9), Insert(a4, 0x44), UpdateDelete(a7),
        Insert(a7, 0x77)},
       0x77,
       1},
      {"unsharded keys",
       {Insert(IDKey(5), 0x10)},
       {UpdateDelete(IDKey(5)), Insert(IDKey(5), 0x11)},
       0x11,
       1},
  };
  const base::Context ctx = base::Context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memoryWriter w(Quiet(), quarrogo::clienttype::ClientType("source"));
    for (const auto& p : c.held) w.HandlePayload(ctx, *p);
    for (const auto& p : c.events) w.HandlePayload(ctx, *p);
    EXPECT_EQ(w.Checksum(), Sum(c.checksum));
    EXPECT_EQ(w.DocumentCount(), c.count);
    EXPECT_EQ(w.SizeForTest(), static_cast<size_t>(c.count));
  }
}

TEST(MemoryWriter, ProgrammingErrorsStopTheProcess) {
  std::vector<std::string> fatal;
  tandry::invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  const base::Context ctx = base::Context();
  {
    memoryWriter w(Quiet(), quarrogo::clienttype::ClientType("source"));
    (void)w.ChecksumForKey(ctx, IDKey(1));
    (void)w.ForEachDocument(ctx, [](const Key&, Sum) { return base::Error(); });
    w.HandlePayload(ctx, TestPayload(IDKey(1), {}, false));
    EXPECT_EQ(w.DocumentCount(), 0);
  }
  (void)New({.Logger = Quiet(),
             .PersistenceClient = std::make_shared<persistence::NoopClient>(),
             .NamespaceCB = [] { return shared::ns::UUIDNamespace{}; },
             .InputCh = NewInputChannel(),
             .Checksum = quarrogo::option::Some(Sum(1))});
  {
    Running run;
    InputBatch batch(1);  // neither a payload nor a checkpoint
    (void)run.agg().InputCh()->Send(base::Context(), std::move(batch));
    EXPECT_FALSE(run.Close());
  }
  tandry::invariant::SetFatalFuncForTest(nullptr);
  const std::string key_text = IDKey(1).String();
  EXPECT_EQ(fatal, (std::vector<std::string>{
                       "must not call ChecksumForKey() without first calling "
                       "PrepareForDocumentComparison()",
                       "must not call ForEachDocument() without first calling "
                       "PrepareForDocumentComparison()",
                       "Received a payload for " + key_text +
                           " that is not a delete but it does not have a checksum.",
                       "aggregator memoryWriter must not be started with a checksum",
                       "nonsensical aggregator input: {payload:<None> checkpoint:<None>}",
                   }));
}

TEST(SumTable, AgreesWithAMapUnderChurnAndKeepsLargeKeys) {
  SumTable table;
  std::map<std::vector<uint8_t>, uint64_t> want;
  std::mt19937_64 rng(11);
  // Few distinct keys and many changes: tombstones pile up and rebuilds run often.
  for (int step = 0; step < 200000; ++step) {
    const int32_t id = static_cast<int32_t>(rng() % 5000);
    const Key key = IDKey(id);
    const std::vector<uint8_t> bytes(key.Bytes().begin(), key.Bytes().end());
    // Put and Erase say whether the key was there and hand back the sum it had.
    const auto had = want.find(bytes);
    Sum old;
    if (rng() % 3 == 0) {
      ASSERT_EQ(table.Erase(key.Bytes(), &old), had != want.end());
      if (had != want.end()) {
        EXPECT_EQ(old, Sum(had->second));
        want.erase(had);
      }
    } else {
      const uint64_t sum = rng();
      ASSERT_EQ(table.Put(key.Bytes(), Sum(sum), &old), had != want.end());
      if (had != want.end()) {
        EXPECT_EQ(old, Sum(had->second));
      }
      want[bytes] = sum;
    }
  }
  // A key larger than one arena chunk.
  const Key big = KeyOf(D{{"a", Value(std::string(3 << 20, 'k'))}, {"_id", Value(int32_t{1})}});
  table.Put(big.Bytes(), Sum(77));
  want[std::vector<uint8_t>(big.Bytes().begin(), big.Bytes().end())] = 77;

  ASSERT_EQ(table.Size(), want.size());
  size_t seen = 0;
  table.ForEach([&](SumTable::Bytes k, Sum s) {
    auto it = want.find(std::vector<uint8_t>(k.begin(), k.end()));
    EXPECT_NE(it, want.end());
    if (it != want.end()) {
      EXPECT_EQ(s, Sum(it->second));
    }
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, want.size());
  for (const auto& [k, v] : want) {
    const Sum* s = table.Find(k);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, Sum(v));
  }
  EXPECT_EQ(table.Find(IDKey(999999).Bytes()), nullptr);
}

// Keys erased and filed again over and over: the arena drops the erased copies (compacted when
// they take half of it) instead of growing with every re-insert, and every key stays findable.
TEST(SumTable, ReinsertedKeysDoNotGrowTheArena) {
  SumTable table;
  constexpr int32_t kKeys = 1000;
  for (int32_t id = 0; id < kKeys; ++id) table.Put(IDKey(id).Bytes(), Sum(uint64_t(id)));
  // 300,000 re-inserts of 24-byte stored keys: about 7 MB if none were ever dropped.
  for (int32_t step = 0; step < 300000; ++step) {
    const Key key = IDKey(step % kKeys);
    ASSERT_TRUE(table.Erase(key.Bytes()));
    ASSERT_FALSE(table.Put(key.Bytes(), Sum(uint64_t(step))));
  }
  EXPECT_EQ(table.Size(), size_t{kKeys});
  EXPECT_LT(table.MemoryUsage(), size_t{3} << 20);
  for (int32_t id = 0; id < kKeys; ++id) {
    const Sum* s = table.Find(IDKey(id).Bytes());
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(*s, Sum(uint64_t(300000 - kKeys + id)));
  }
}

}  // namespace aggregator_test
}  // namespace verifier::aggregator
