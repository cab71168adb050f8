// The persisted writer against an in-process metadata cluster: the buffer of each document, the
// contribution of one batch whatever was stored (insert then delete, delete of a stored key,
// replacement), a checkpoint over empty buffers, partial records of a stopped writer folded in at
// the next start, a failed flush failing the checkpoint, cancellation while flushes wait for
// tokens, and a randomized run with checkpoints and restarts that must end where the in-memory
// writer ends.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarro-driver/bson/marshal.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/aggregator/db_writer.h"
#include "verifier/aggregator/memory_writer.h"
#include "verifier/persistence/persistence_for_test.h"

namespace verifier::aggregator {
namespace persisted_writer_test {

namespace pfortest = persistence::fortest;
using hashcomp::Key;
using hashcomp::Sum;
using quarro::bson::D;
using quarro::bson::Value;

// Equal ids give byte-equal keys, and a key made here has no field besides _id.
Key IDKey(int32_t id) { return Key(*quarro::bson::Marshal(D{{"_id", Value(id)}})); }

// Every writer a test makes shares md_, uuid_ and coll_, so making a second one after the first is
// gone plays a process restart over the same stored state.
class PersistedHashWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = pfortest::StartMetadata();
    ASSERT_TRUE(m) << m.error().Message();
    md_ = std::move(*m);
    ASSERT_FALSE(md_->client->CreateCollStateCollections(md_->ctx));
    coll_ = md_->client->NewDocHashCollection(uuid_);
    ASSERT_FALSE(coll_.Create(md_->ctx));
    failpoints_ = quarrogo::failpoints::New(eventlog::Logger());
  }

  // Returns a writer that is not started. The batch size decides when flushes happen: 100 keeps a
  // handful of payloads buffered until a checkpoint, 1 makes each payload fill its buffer at once.
  std::unique_ptr<dbWriter> Writer(
      int buffers, int batch_size,
      quarrogo::option::Option<persistence::CollectionChecksumDoc> resume = {},
      std::shared_ptr<quarrogo::qsync::Limiter> limiter = nullptr) {
    vsettings::Settings s = pfortest::ShortBudget();
    s.NumWritersPerCollection = buffers;
    s.WriteBatchSize = batch_size;
    s.Failpoints = failpoints_;
    dbWriterOptions o{
        .Logger = pfortest::cfortest::TraceLogger(md_->lines),
        .Settings = s,
        .Client = md_->client.get(),
        .DocHashCollection = coll_,
        .CollectionUUID = uuid_,
        .BatchLimiter = limiter ? limiter : std::make_shared<quarrogo::qsync::Limiter>(8)};
    // Checksum and count come from one record and are passed together; without a record both
    // options stay unset, as for a collection seen for the first time.
    if (resume.IsSome()) {
      o.Checksum = quarrogo::option::Some(resume.MustGet().Checksum);
      o.DocCount = quarrogo::option::Some(resume.MustGet().DocCount);
    }
    return std::make_unique<dbWriter>(std::move(o));
  }

  // The collection's checksum record as stored.
  persistence::CollectionChecksumDoc Stored() {
    // Reads the record through the client instead of asking a writer, so a test sees what a
    // restart would load.
    auto docs = md_->client->AllCollectionChecksumDocs(md_->ctx);
    EXPECT_TRUE(docs);
    if (docs) {
      for (const auto& d : *docs) {
        if (d.UUID == uuid_) return d;
      }
    }
    // A fatal assertion cannot be used in a function that returns a value, so a missing record is
    // noted as a failure and the caller goes on with a default one.
    ADD_FAILURE() << "no checksum record";
    return {};
  }

  // Declared first and so destroyed last: the cluster outlives the other members.
  std::unique_ptr<pfortest::Metadata> md_;
  quarrogo::uuid::UUID uuid_ = quarrogo::uuid::UUID::New();
  persistence::DocHashCollection coll_{quarrogo::uuid::UUID()};
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
};

TEST(PersistedHashWriterBuffers, ChosenByTheIDsValueBytes) {
  EXPECT_EQ(Fnv1a32(IDKey(1).ID().data), 0xfb69b604u);
  EXPECT_EQ(Fnv1a32(IDKey(2).ID().data), 0xebee7337u);
  // The expected buffers agree with the hash modulo the buffer count: 0xfb69b604 leaves 0 when
  // divided by 4, and 0xebee7337 leaves 3.
  EXPECT_EQ(BufferFor(IDKey(1), 4), 0);
  EXPECT_EQ(BufferFor(IDKey(2), 4), 3);
  for (int32_t id = 0; id < 20; ++id) EXPECT_EQ(BufferFor(IDKey(id), 1), 0);
  // The shard-key fields do not move a document: only its _id counts.
  const Key sharded =
      Key(*quarro::bson::Marshal(D{{"a", Value(int32_t{9})}, {"_id", Value(int32_t{2})}}));
  EXPECT_EQ(BufferFor(sharded, 4), 3);
}

TEST_F(PersistedHashWriter, OneBatchContributesExactlyWhateverWasStored) {
  const base::Context ctx;
  // One buffer with room for 100 payloads: nothing is flushed before a checkpoint, so the second
  // checkpoint writes its changes as exactly one batch.
  auto w = Writer(1, 100);
  ASSERT_FALSE(w->Start(ctx));
  // Stored before: keys 1 (0x10) and 2 (0x20).
  w->HandlePayload(ctx, *pfortest::Put(IDKey(1), 0x10));
  w->HandlePayload(ctx, *pfortest::Put(IDKey(2), 0x20));
  // Puts keys 1 and 2 into storage, so that the next batch has to reckon with stored sums and not
  // only with buffered ones.
  ASSERT_FALSE(w->HandleCheckpoint(ctx));
  EXPECT_EQ(w->Checksum(), Sum(0x30));
  EXPECT_EQ(w->DocumentCount(), 2);

  // In one batch: key 3 inserted then deleted (never stored), key 1 deleted, key 2 replaced.
  w->HandlePayload(ctx, *pfortest::Put(IDKey(3), 0x40));
  w->HandlePayload(ctx, *pfortest::Del(IDKey(3)));
  w->HandlePayload(ctx, *pfortest::Del(IDKey(1)));
  w->HandlePayload(ctx, *pfortest::Put(IDKey(2), 0x21));
  // Drops the first checkpoint's lines; its batch would otherwise be counted below.
  md_->lines->Clear();
  ASSERT_FALSE(w->HandleCheckpoint(ctx));
  auto wrote = md_->lines->WithMessage("Wrote a batch of payloads.");
  ASSERT_EQ(wrote.size(), 1u);
  // Four payloads but three keys: the insert and the delete of key 3 count as one.
  EXPECT_EQ(wrote[0]["numPayloads"], 3);
  // Key 3 adds 0 because it was never stored, key 1 takes away 1, and the replacement of key 2
  // adds 0.
  EXPECT_EQ(wrote[0]["docCountDelta"], -1);
  // XOR removes a sum just as it adds one: 0x10 goes out, 0x20 goes out and 0x21 comes in, which
  // makes 0x11. Folded into the former 0x30 this gives the 0x21 expected next.
  EXPECT_EQ(wrote[0]["partialSum"], Sum(0x10 ^ 0x20 ^ 0x21).String());
  EXPECT_EQ(w->Checksum(), Sum(0x21));
  EXPECT_EQ(w->DocumentCount(), 1);
  const persistence::CollectionChecksumDoc stored = Stored();
  EXPECT_EQ(stored.Checksum, Sum(0x21));
  EXPECT_EQ(stored.DocCount, 1);
  EXPECT_EQ(stored.DocHashCollectionName, coll_.Name());
  auto k3 = w->ChecksumForKey(ctx, IDKey(3));
  ASSERT_TRUE(k3);
  // A key that is not stored is a successful lookup without a value, not an error.
  EXPECT_TRUE(k3->IsNone());
  auto k2 = w->ChecksumForKey(ctx, IDKey(2));
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->OrZero(), Sum(0x21));
}

TEST_F(PersistedHashWriter, CheckpointOverEmptyBuffersOnlyFolds) {
  const base::Context ctx;
  auto w = Writer(4, 100);
  ASSERT_FALSE(w->Start(ctx));
  // Cleared after Start, so that only what the checkpoint logs is counted.
  md_->lines->Clear();
  ASSERT_FALSE(w->HandleCheckpoint(ctx));
  EXPECT_TRUE(md_->lines->WithMessage("Handling a batch of ids.").empty()) << "no flush may run";
  EXPECT_EQ(md_->Started("update"), 0u);
  auto folds = md_->lines->WithMessage("Combining partial checksums into collection checksum.");
  ASSERT_EQ(folds.size(), 1u);
  EXPECT_EQ(folds[0]["reason"], "checkpoint");
}

TEST_F(PersistedHashWriter, PartialRecordsOfAStoppedWriterAreFoldedAtTheNextStart) {
  const base::Context ctx;
  // Gets the same payloads as the persisted writer and supplies the expected checksum and count.
  memoryWriter reference(shared::logger::Logger(), quarrogo::clienttype::Source);
  {
    // The number of payloads must leave no buffer half full: a payload still buffered when the
    // writer goes away is lost, and the count would fall short of the reference's.
    auto w = Writer(2, 2);
    ASSERT_FALSE(w->Start(ctx));
    // Full buffers flush on their own; no checkpoint follows: the process "stops".
    for (int32_t id = 0; id < 12; ++id) {
      auto p = pfortest::Put(IDKey(id), 0x1000u + static_cast<uint64_t>(id));
      w->HandlePayload(ctx, *p);
      reference.HandlePayload(ctx, *p);
    }
  }  // waits for the flushes in flight
  // Read only after the writer's destructor has waited for its flushes. They leave the
  // collection's own record untouched, hence the count of 0.
  const persistence::CollectionChecksumDoc before = Stored();
  EXPECT_EQ(before.DocCount, 0) << "nothing was folded before the stop";
  // Resumes from the record as it stood before any fold, so whatever Start reports beyond it comes
  // from the partial records.
  auto w = Writer(2, 2, quarrogo::option::Some(before));
  ASSERT_FALSE(w->Start(ctx));
  // The flushes' payloads (12 flushed: every buffer filled to 2) are all in.
  EXPECT_EQ(w->Checksum(), reference.Checksum());
  EXPECT_EQ(w->DocumentCount(), reference.DocumentCount());
  // Start must write the folded totals back as well, not just hold them in memory.
  const persistence::CollectionChecksumDoc after = Stored();
  EXPECT_EQ(after.Checksum, reference.Checksum());
  EXPECT_EQ(after.DocCount, reference.DocumentCount());
}

TEST_F(PersistedHashWriter, FailuresAroundTheFlushFailTheCheckpoint) {
  // flush_fails tells an error inside a flush, which is logged as a warning and wrapped by the
  // checkpoint, from one raised once the flush is done, which comes back unwrapped and without
  // that warning.
  struct Case {
    const char* failpoint;
    std::string want;
    bool flush_fails;
  };
  const std::vector<Case> cases = {
      {"WriteBatch", "failed to flush payload buffers for checkpoint: disk on fire", true},
      {"AfterWriteBatch", "failed to flush payload buffers for checkpoint: disk on fire", true},
      {"HandleCheckpointAfterFlush", "disk on fire", false},
  };
  const base::Context ctx;
  // Runs on across the cases, so each one files a key that no earlier case has used.
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failpoint);
    auto w = Writer(1, 100);
    ASSERT_FALSE(w->Start(ctx));
    // Start may fold what the case before left behind; cleared here, that fold cannot be taken for
    // one made by the failing checkpoint.
    md_->lines->Clear();
    failpoints_->EnableFailpoint(c.failpoint, nullptr, false, base::New("disk on fire"));
    w->HandlePayload(ctx, *pfortest::Put(IDKey(++id), 1));
    base::Error err = w->HandleCheckpoint(ctx);
    failpoints_->DisableFailpoint(c.failpoint);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    auto warned = md_->lines->WithMessage("Failed to flush buffer payloads.");
    ASSERT_EQ(warned.size(), c.flush_fails ? 1u : 0u);
    if (c.flush_fails) {
      EXPECT_EQ(warned[0]["writerID"], 0);
    }
    EXPECT_TRUE(
        md_->lines->WithMessage("Combining partial checksums into collection checksum.").empty())
        << "a failed checkpoint folds nothing";
  }
}

TEST_F(PersistedHashWriter, CancellationWhileWaitingForTokensReportsNothing) {
  auto [ctx, cancel] = base::WithCancelCause(base::Context());
  // No token is ever free: every flush waits until the context ends.
  auto w = Writer(4, 1, {}, std::make_shared<quarrogo::qsync::Limiter>(0));
  ASSERT_FALSE(w->Start(ctx));
  // With a batch size of 1 each payload asks for a flush. The FNV-1a hashes of ids 0 to 3 leave 1,
  // 0, 3 and 2 modulo 4, so the four go to different buffers, which is why four warnings are
  // expected.
  for (int32_t id = 0; id < 4; ++id) w->HandlePayload(ctx, *pfortest::Put(IDKey(id), 1));
  cancel(base::New("auditor stopping"));
  w.reset();  // waits for the flushes
  auto warned = md_->lines->WithMessage("Failed to flush buffer payloads.");
  EXPECT_EQ(warned.size(), 4u);
  for (const auto& line : warned) {
    // Searches the whole line, whichever field carries the error.
    EXPECT_NE(line.dump().find("failed to get limiter token"), std::string::npos) << line.dump();
  }
}

TEST_F(PersistedHashWriter, RandomRunWithRestartsEndsWhereTheInMemoryWriterEnds) {
  const base::Context ctx;
  memoryWriter reference(shared::logger::Logger(), quarrogo::clienttype::Source);
  // A fixed seed, so a failing run can be repeated exactly.
  std::mt19937_64 rng(5);
  quarrogo::option::Option<persistence::CollectionChecksumDoc> resume;
  // What a restarted stream sends again: everything after the last checkpoint.
  std::vector<std::shared_ptr<const hashcomp::Payload>> since_checkpoint;
  constexpr int32_t kKeys = 20000;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto w = Writer(8, 50, resume);
    ASSERT_FALSE(w->Start(ctx));
    // The replay goes to the new writer alone, as the reference has already seen these payloads.
    // Some of them may have been flushed before the stop, so applying a payload twice must not
    // change the result.
    for (const auto& p : since_checkpoint) w->HandlePayload(ctx, *p);
    for (int i = 0; i < 4000; ++i) {
      const int32_t id = static_cast<int32_t>(rng() % kKeys);
      auto p = rng() % 4 == 0 ? pfortest::Del(IDKey(id)) : pfortest::Put(IDKey(id), rng());
      w->HandlePayload(ctx, *p);
      reference.HandlePayload(ctx, *p);
      since_checkpoint.push_back(p);
      // True at i = 1499 and i = 2999, so each run ends with 1000 payloads that no checkpoint
      // covers; these are what the next writer is sent again.
      if (i % 1500 == 1499) {
        ASSERT_FALSE(w->HandleCheckpoint(ctx));
        since_checkpoint.clear();
      }
    }
    // The run stops without a checkpoint: some flushes were written, the rest of the buffers is
    // lost; the next run starts from the stored record and the stream's replay.
    w.reset();
    // Must follow the reset, which waits for flushes still running.
    resume = quarrogo::option::Some(Stored());
  }
  auto w = Writer(8, 50, resume);
  ASSERT_FALSE(w->Start(ctx));
  for (const auto& p : since_checkpoint) w->HandlePayload(ctx, *p);
  ASSERT_FALSE(w->Finish(ctx));
  EXPECT_EQ(w->Checksum(), reference.Checksum());
  EXPECT_EQ(w->DocumentCount(), reference.DocumentCount());
  // Sums the stored documents independently of the running totals, so totals that agree with the
  // reference over wrong documents are noticed too.
  Sum folded;
  int64_t n = 0;
  ASSERT_FALSE(w->ForEachDocument(ctx, [&](const Key&, Sum s) {
    folded ^= s;
    ++n;
    return base::Error();
  }));
  EXPECT_EQ(folded, reference.Checksum());
  EXPECT_EQ(n, reference.DocumentCount());
}

TEST_F(PersistedHashWriter, AggregatorWritesThroughItAndEndsOnAFailedFlush) {
  auto ch = NewInputChannel();
  vsettings::Settings s = pfortest::ShortBudget();
  // A payload is flushed as soon as it arrives, so the second one can fail without a checkpoint
  // being asked for.
  s.WriteBatchSize = 1;
  s.Failpoints = failpoints_;
  const shared::ns::UUIDNamespace ns{.DB = "db", .Coll = "c", .UUID = uuid_};
  auto agg = New({.Logger = pfortest::cfortest::TraceLogger(md_->lines),
                  .Settings = s,
                  .PersistenceClient = md_->client,
                  .NamespaceCB = [ns] { return ns; },
                  .InputCh = ch,
                  .DocHashCollection = quarrogo::option::Some(coll_)});
  EXPECT_EQ(agg->WriterForTest().Type(), "db");
  base::Error run_err;
  // Run blocks until the aggregator ends, hence its own thread; run_err may be read only after the
  // join.
  std::thread run([&] { run_err = agg->Run(base::Context()); });
  InputBatch first;
  first.push_back(components::AggregatorInput::FromPayload(pfortest::Put(IDKey(1), 0x5)));
  ASSERT_FALSE(ch->Send(base::Context(), std::move(first)));
  // Gets the first payload stored before the failpoint is switched on, so that only the second can
  // meet it.
  ASSERT_FALSE(agg->DoCheckpoint(base::Context()));
  EXPECT_EQ(Stored().Checksum, Sum(0x5));
  // A failing flush (a full buffer of one) reaches the waiting aggregator through its error queue.
  failpoints_->EnableFailpoint("WriteBatch", nullptr, false, base::New("disk on fire"));
  InputBatch second;
  second.push_back(components::AggregatorInput::FromPayload(pfortest::Put(IDKey(2), 0x6)));
  ASSERT_FALSE(ch->Send(base::Context(), std::move(second)));
  // Nobody closes the channel or cancels the context, so the join returns only because the failed
  // flush ends Run.
  run.join();
  failpoints_->DisableFailpoint("WriteBatch");
  ASSERT_TRUE(run_err);
  // The bare message, without the prefix a checkpoint adds: the error came from the flush itself.
  EXPECT_EQ(run_err.Message(), "disk on fire");
}

}  // namespace persisted_writer_test
}  // namespace verifier::aggregator
