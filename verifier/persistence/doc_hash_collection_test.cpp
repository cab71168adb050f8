// Document hash collections: the cutting of key lists into read ranges, reads of large keys,
// a flush of about 13 MiB in one transaction, deletes, revivals and the two whole-collection
// reads, against the in-process test cluster.

#include <gtest/gtest.h>

#include <map>

#include "internal/tandry/metricsdk/meter_provider.h"
#include "quarro-driver/bson/document.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/index_ranges.h"
#include "verifier/persistence/persistence_for_test.h"

namespace verifier::persistence {
namespace doc_hash_collection_test {

using fortest::Del;
using fortest::KeyNamed;
using fortest::KeyOfSize;
using fortest::Put;
using hashcomp::Key;
using hashcomp::Sum;

// Checks how document hash records are written and read back, from the pure cutting of key lengths
// to full flushes on a metadata cluster. The cluster tests build a Hashing, write through its
// Flush and then look at the raw records from All, at the reads that hide deleted records, and at
// the commands, log lines and metrics recorded on the way. Hashing::SetUp must run first, and a
// test must leave if it failed fatally, since the later steps use the session and the handle
// unchecked.
constexpr int64_t kMiB = 1024 * 1024;

TEST(DocHashCollections, KeyRanges) {
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;
    std::vector<IndexRange> want;
  };
  // The rows with 6 MiB keys pin the limit at 12 MiB: the sum of two stays one range, one byte
  // more makes two. The three 12 MiB keys are the row that fails if the total restarts at zero:
  // the second key would count for nothing and share [1, 3) with the third. An oversized first key
  // must not leave an empty range before it, hence {0, 1} first.
  const Case cases[] = {
      {"no keys", {}, {{0, 0}}},
      {"small keys", {10, 20, 30}, {{0, 3}}},
      {"8 MiB, 8 MiB, 1 KiB", {8 * kMiB, 8 * kMiB, 1024}, {{0, 1}, {1, 3}}},
      {"exactly the limit stays", {6 * kMiB, 6 * kMiB}, {{0, 2}}},
      {"one byte past it splits", {6 * kMiB, 6 * kMiB + 1}, {{0, 1}, {1, 2}}},
      {"three keys of 12 MiB", {12 * kMiB, 12 * kMiB, 12 * kMiB}, {{0, 1}, {1, 2}, {2, 3}}},
      {"a key past the limit alone", {13 * kMiB, 5}, {{0, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cutIndexRanges(c.lengths), c.want);
  }
}

// A metadata cluster with one created document hash collection and a session on it.
struct Hashing {
  // Members are destroyed in reverse order, so the session and the handle go before the cluster
  // they refer to; client is a borrowed pointer into m.
  std::unique_ptr<fortest::Metadata> m;
  DBClient* client = nullptr;
  std::optional<DocHashCollection> coll;
  std::unique_ptr<DBClientSession> session;

  // A method and not a constructor because the ASSERT macros return from the function they stand
  // in, which a constructor does not allow. That return ends SetUp alone, so the caller has to
  // test HasFatalFailure itself.
  void SetUp() {
    auto started = fortest::StartMetadata();
    ASSERT_TRUE(started) << started.error().Message();
    m = *std::move(started);
    client = m->client.get();
    ASSERT_FALSE(client->CreateCollStateCollections(m->ctx));
    coll = client->NewDocHashCollection(quarrogo::uuid::UUID::New());
    ASSERT_FALSE(coll->Create(m->ctx));
    auto s = client->NewCausallyConsistentSession(m->ctx.Failpoints());
    ASSERT_TRUE(s) << s.error().Message();
    session = *std::move(s);
    m->lines->Clear();
  }
  // A SetUp that stopped early leaves session null and perhaps m too, so the check also guards the
  // use of m->ctx.
  ~Hashing() {
    if (session) session->EndSession(m->ctx);
  }

  // Takes the partial sum and the count delta as given, without deriving them from the payloads:
  // the caller works out the XOR of old and new sums, e.g. 0x1 ^ 0x2 = 0x3 for two new records.
  base::Error Flush(std::vector<std::shared_ptr<const hashcomp::Payload>> payloads, Sum partial,
                    int64_t delta, int writer = 0) {
    PayloadBatch batch;
    batch.DocHashCollection = *coll;
    batch.Payloads = std::move(payloads);
    batch.WriterID = writer;
    batch.PartialSum = partial;
    batch.DocCountDelta = delta;
    return session->UpdateDocHashesAndPartialChecksum(m->ctx, batch);
  }

  // Every stored record, deleted ones included, by key.
  std::map<Key, DocHash> All() {
    // Reads the collection directly, past the client's reads, which would leave the deleted
    // records out.
    std::map<Key, DocHash> out;
    auto cursor =
        coll->Collection()->Find(base::Context(), base::reflect::Value::OfConst(quarro::bson::D{}));
    EXPECT_TRUE(cursor);
    if (!cursor) return out;
    while ((*cursor)->Next(base::Context())) {
      auto d = DecodeDocHash((*cursor)->Current);
      EXPECT_TRUE(d) << d.error().Message();
      if (d) out[d->Key] = *d;
    }
    (void)(*cursor)->Close(base::Context());
    return out;
  }
};

TEST(DocHashCollections, ReadsLargeKeysOneRangeAtATime) {
  Hashing h;
  h.SetUp();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(h.Flush({Put(KeyNamed("a"), 0x11), Put(KeyNamed("b"), 0x22)}, Sum(0x33), 2));
  h.m->lines->Clear();

  // Three keys of 12 MiB: three reads, none of them past the command size limit.
  const std::vector<Key> big = {KeyOfSize(12 * kMiB, 'p'), KeyOfSize(12 * kMiB, 'q'),
                                KeyOfSize(12 * kMiB, 'r')};
  // Each key alone fills the 12 MiB limit exactly, so cutIndexRanges gives {0, 1}, {1, 2}, {2, 3}
  // and each range becomes a find. None of the keys has a record, which is a success with an empty
  // list and not an error.
  auto none = h.session->ExistingDocHashes(h.m->ctx, *h.coll, big);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(h.m->Started("find"), 3u);
  EXPECT_EQ(h.m->Started("appendOplogNote"), 3u);
  auto tries = h.m->lines->WithMessage("Trying operation.");
  ASSERT_EQ(tries.size(), 3u);
  // The ranges are half open but the message names the last index included, so the range [2, 3)
  // reads as 2 to 2.
  EXPECT_EQ(tries[2]["operation"], "looking for 3 existing doc hashes in collection " +
                                       h.coll->Name() + ", batch with index from 2 to 2.");

  const std::vector<Key> some = {KeyNamed("a"), KeyNamed("missing"), KeyNamed("b")};
  auto found = h.session->ExistingDocHashes(h.m->ctx, *h.coll, some);
  ASSERT_TRUE(found) << found.error().Message();
  std::map<Key, uint64_t> sums;
  for (const DocHash& d : *found) sums[d.Key] = d.Sum.Value();
  EXPECT_EQ(sums, (std::map<Key, uint64_t>{{KeyNamed("a"), 0x11}, {KeyNamed("b"), 0x22}}));
}

TEST(DocHashCollections, LargeFlushIsTwoBulkWritesInOneTransaction) {
  std::shared_ptr<tandry::metricsdk::Reader> reader =
      tandry::metricsdk::GlobalMeterProvider().NewReader();
  Hashing h;
  h.SetUp();
  if (HasFatalFailure()) return;
  std::vector<std::shared_ptr<const hashcomp::Payload>> payloads;
  // The keys make up 13 * 1,048,576 = 13,631,488 bytes and each put counts 17 more, which takes
  // splitBatches past its limit once. The letters 'a' to 'm' keep the keys distinct, as a batch
  // may hold a key only once.
  for (int i = 0; i < 13; ++i) {
    payloads.push_back(Put(KeyOfSize(kMiB, static_cast<char>('a' + i)), 100 + i));
  }
  ASSERT_FALSE(h.Flush(payloads, Sum(0xabc), 13, 4));
  EXPECT_EQ(h.m->Started("update"), 3u);  // two bulk writes, then the partial record
  EXPECT_EQ(h.m->Started("commitTransaction"), 1u);
  EXPECT_EQ(h.All().size(), 13u);

  auto partial = h.client->partialChecksumDocFor(h.m->ctx, *h.coll, 4);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Checksum, Sum(0xabc));
  EXPECT_EQ(partial->DocCountDelta, 13);

  tandry::metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  std::map<std::string, uint64_t> counts;
  double attempts_sum = -1;
  for (const auto& scope : rm.scopes) {
    for (const auto& metric : scope.metrics) {
      for (const auto& p : metric.histogram_points) {
        // A histogram point's count is the number of recordings and its sum the total of their
        // values: one flush that succeeds at once gives count 1 and sum 1.
        counts[metric.name] += p.count;
        if (metric.name == "verifier_batch_writer_flush_transaction_fn_attempts") {
          attempts_sum = tandry::metricsdk::AsDouble(p.sum);
        }
      }
      for (const auto& p : metric.points) {
        if (metric.name == "verifier_batch_writer_flush_transaction_outcomes_total") {
          EXPECT_NE(p.attributes.ToString().find("outcome=success"), std::string::npos);
          counts[metric.name] += static_cast<uint64_t>(tandry::metricsdk::AsDouble(p.value));
        }
      }
    }
  }
  EXPECT_EQ(attempts_sum, 1);
  EXPECT_EQ(counts["verifier_batch_writer_flush_transaction_fn_attempts"], 1u);
  EXPECT_EQ(counts["verifier_batch_writer_flush_txn_dur"], 1u);
  EXPECT_EQ(counts["verifier_batch_writer_handle_batch_write_time"], 1u);
  EXPECT_EQ(counts["verifier_batch_writer_flush_transaction_outcomes_total"], 1u);
}

TEST(DocHashCollections, WriteConflictRunsTheTransactionAgain) {
  std::shared_ptr<tandry::metricsdk::Reader> reader =
      tandry::metricsdk::GlobalMeterProvider().NewReader();
  Hashing h;
  h.SetUp();
  if (HasFatalFailure()) return;
  // Only the first update command fails, with a label that tells the driver the whole transaction
  // may be run again.
  ASSERT_FALSE(fortest::FailNext(
      *h.m, {"update"}, 1,
      fortest::tc::D(
          {{"errorCode", fortest::tc::I(112)},
           {"errorLabels", fortest::tc::Arr({fortest::tc::S("TransientTransactionError")})}})));
  ASSERT_FALSE(h.Flush({Put(KeyNamed("a"), 0x1), Put(KeyNamed("b"), 0x2)}, Sum(0x3), 2));
  // The aborted attempt left nothing: one write per record, one partial record.
  auto all = h.All();
  ASSERT_EQ(all.size(), 2u);
  // A record written by both attempts would have counter 2; likewise a partial record updated
  // twice would hold 0x3 ^ 0x3 = 0 and a count of 4.
  EXPECT_EQ(all[KeyNamed("a")].Counter, 1u);
  EXPECT_EQ(all[KeyNamed("b")].Sum, Sum(0x2));
  auto partial = h.client->partialChecksumDocFor(h.m->ctx, *h.coll, 0);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Checksum, Sum(0x3));
  EXPECT_EQ(partial->DocCountDelta, 2);

  tandry::metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  double attempts = -1;
  for (const auto& scope : rm.scopes) {
    for (const auto& metric : scope.metrics) {
      if (metric.name != "verifier_batch_writer_flush_transaction_fn_attempts") continue;
      for (const auto& p : metric.histogram_points) attempts = tandry::metricsdk::AsDouble(p.sum);
    }
  }
  EXPECT_EQ(attempts, 2);
}

TEST(DocHashCollections, DeletesKeepTheRecordAndRevivalsRaiseTheCounter) {
  Hashing h;
  h.SetUp();
  if (HasFatalFailure()) return;
  const Key a = KeyNamed("a"), b = KeyNamed("b"), ghost = KeyNamed("ghost");
  ASSERT_FALSE(h.Flush({Put(a, 0x1), Put(b, 0x2)}, Sum(0x3), 2));
  // A delete of a key without a record writes nothing; one of a present key keeps the record.
  ASSERT_FALSE(h.Flush({Del(ghost), Del(a)}, Sum(0x1), -1));
  auto all = h.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.count(ghost), 0u);
  EXPECT_TRUE(all[a].Deleted);
  EXPECT_EQ(all[a].Sum, Sum(0));
  // The put raised the counter to 1 and the delete to 2; deleting does not start it anew.
  EXPECT_EQ(all[a].Counter, 2u);
  EXPECT_FALSE(all[b].Deleted);
  EXPECT_EQ(all[b].Counter, 1u);

  // Deleted reads as absent everywhere.
  auto gone = h.client->ChecksumForKey(h.m->ctx, *h.coll, a);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(gone->IsNone());
  auto never = h.client->ChecksumForKey(h.m->ctx, *h.coll, ghost);
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->IsNone());
  auto present = h.client->ChecksumForKey(h.m->ctx, *h.coll, b);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->MustGet(), Sum(0x2));
  auto existing = h.session->ExistingDocHashes(h.m->ctx, *h.coll, std::vector<Key>{a, b});
  ASSERT_TRUE(existing);
  ASSERT_EQ(existing->size(), 1u);
  EXPECT_EQ((*existing)[0].Key, b);
  std::vector<std::pair<Key, Sum>> seen;
  ASSERT_FALSE(h.client->ForEachDocHash(h.m->ctx, *h.coll, [&](const Key& k, Sum s) {
    seen.emplace_back(k, s);
    return base::Error();
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<Key, Sum>>{{b, Sum(0x2)}}));

  // A new sum for the deleted key revives it.
  ASSERT_FALSE(h.Flush({Put(a, 0x9)}, Sum(0x9), 1));
  all = h.All();
  EXPECT_FALSE(all[a].Deleted);
  EXPECT_EQ(all[a].Sum, Sum(0x9));
  EXPECT_EQ(all[a].Counter, 3u);

  // The writer's partial record gathered all three flushes.
  auto partial = h.client->partialChecksumDocFor(h.m->ctx, *h.coll, 0);
  ASSERT_TRUE(partial);
  // 0x3 ^ 0x1 = 0x2 and 0x2 ^ 0x9 = 0xb, which is also the XOR of the sums now stored, 0x9 for a
  // and 0x2 for b. The deltas add up to 2 - 1 + 1 = 2, the two records that are not deleted.
  EXPECT_EQ(partial->Checksum, Sum(0x3 ^ 0x1 ^ 0x9));
  EXPECT_EQ(partial->DocCountDelta, 2);
}

TEST(DocHashCollections, ForEachDocHashStopsAtTheCallbacksError) {
  Hashing h;
  h.SetUp();
  if (HasFatalFailure()) return;
  // Two records are needed: with one, a single call would not show that the walk stopped.
  ASSERT_FALSE(h.Flush({Put(KeyNamed("a"), 0x1), Put(KeyNamed("b"), 0x2)}, Sum(0x3), 2));
  const base::Error stop = base::New("enough");
  int calls = 0;
  base::Error err = h.client->ForEachDocHash(h.m->ctx, *h.coll, [&](const Key&, Sum) {
    ++calls;
    return stop;
  });
  EXPECT_TRUE(base::Is(err, stop)) << (err ? err.Message() : "no error");
  EXPECT_EQ(calls, 1);
}

}  // namespace doc_hash_collection_test
}  // namespace verifier::persistence
