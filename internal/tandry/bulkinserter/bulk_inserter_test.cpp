// The bulk inserter against the in-process test cluster: the insert command it sends, duplicate
// keys, capped collections, dropped constraint errors, renamed and dropped destination
// collections, the rate limiter and a missing UUID map entry.

#include "internal/tandry/bulkinserter/bulk_inserter.h"

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "base/token_bucket.h"
#include "internal/tandry/bulkinserter/test_support_test.h"
#include "shared/labelederror/label.h"

namespace tandry::bulkinserter {
namespace bulk_inserter_test {

using testing::Batch;
using testing::Json;
using testing::Root;
using testing::Total;
namespace tc = testcluster;

// Each test that reads the document counter gives its inserter a number of its own, which keeps
// its count apart from the others on the process-wide meter provider.
class BulkInserterTest : public testing::DestinationFixture {
 public:
  void SetUp() override {
    StartCluster();
    // A fatal assertion inside StartCluster returns only from StartCluster, so SetUp has to check
    // for it before going on.
    ASSERT_FALSE(HasFatalFailure());
    reader_ = metricsdk::GlobalMeterProvider().NewReader();
  }

  BulkInserter Inserter(int id = 0, std::vector<UUID> largest = {}) {
    return BulkInserter(testing::Quick(), uuid_map_, id, std::move(largest), root_.ctx);
  }

  // Runs one buffer's insert and returns its error.
  LabeledError Insert(BulkInserter& b, const Batch& batch, const std::string& coll, bool capped,
                      const UUID& src, const tdcontext::C* ctx = nullptr) {
    auto [waited, inserting, err] = b.RunInsertManyWithCollectionUUID(
        ctx ? *ctx : root_.ctx, batch.docs, Db("d"), {"d", coll}, capped, src);
    EXPECT_GE(waited.count(), 0);
    EXPECT_GE(inserting.count(), 0);
    return err;
  }

  double Docs(int64_t inserter = -1) {
    return Total(*reader_, "tandry_bulk_inserter_docs_inserted_count", inserter);
  }

  std::shared_ptr<metricsdk::Reader> reader_;
};

// Checks the raw command as well as the result, since ordering, the bypass flags and the UUID
// leave no trace in the stored documents.
TEST_F(BulkInserterTest, TheInsertCommandCarriesTheCopysFields) {
  const UUID src = Collection("d", "c");
  const UUID dst = uuid_map_->GetCachedEntry(src)->DstUUID;
  BulkInserter b = Inserter(3);
  Batch batch = Batch::Ids(1, 5);
  // Drops whatever the set-up sent, so that exactly one insert is left to examine.
  recorder_.Clear();
  ASSERT_FALSE(Insert(b, batch, "c", false, src));

  std::vector<quarro::testing::Sent> sent = recorder_.Named("insert");
  ASSERT_EQ(sent.size(), 1u);
  quarro::bsoncore::Document cmd(sent[0].command);
  EXPECT_EQ(cmd.Lookup("insert").StringValue(), "c");
  EXPECT_FALSE(cmd.Lookup("ordered").Boolean());
  EXPECT_TRUE(cmd.Lookup("bypassDocumentValidation").Boolean());
  EXPECT_TRUE(cmd.Lookup("bypassEmptyTsReplacement").Boolean());
  // BSON's binary subtype 4 marks a UUID; the bytes must be those of the destination, not of src.
  auto [subtype, data] = cmd.Lookup("collectionUUID").Binary();
  EXPECT_EQ(subtype, 4);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.bytes().begin(), dst.bytes().end()));
  EXPECT_EQ(Ids("d", "c"), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Docs(3), 5);
  EXPECT_EQ(Total(*reader_, "tandry_bulk_inserter_bytes_inserted_count", 3),
            static_cast<double>(batch.bytes->size()));
}

TEST_F(BulkInserterTest, DuplicateKeysAreIgnoredAndNotCounted) {
  const UUID src = Collection("d", "c");
  BulkInserter b = Inserter(1);
  ASSERT_FALSE(Insert(b, Batch::Ids(1, 4), "c", false, src));
  const double before = Docs(1);

  // A restarted partition: every document is already there, and half of a later buffer.
  ASSERT_FALSE(Insert(b, Batch::Ids(1, 4), "c", false, src));
  EXPECT_EQ(Docs(1), before);
  // Four duplicates in one batch make one log line, not four.
  auto lines = root_.writer->WithMessage("Ignoring duplicate key conflicts.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"],
            "Ignoring duplicate key conflicts. This is expected in the context of bulk insertion.");

  // Ids 3 and 4 exist, 5 and 6 don't. The insert is unordered, so 5 and 6 are written despite the
  // failures, yet the counter stays at its old value.
  ASSERT_FALSE(Insert(b, Batch::Ids(3, 4), "c", false, src));
  EXPECT_EQ(Ids("d", "c"), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Docs(1), before);
}

// Both cases make the fourth of ten documents fail, by different routes: a real duplicate, or an
// error made to order at index 3. Either way the ordered insert writes the three before it and
// stops, and 5 to 10 follow singly.
TEST_F(BulkInserterTest, CappedCollectionsGoOnOneDocumentAtATimeAfterASkippedDocument) {
  struct Case {
    std::string name;
    // Prepares the fourth document's failure.
    std::function<void(BulkInserterTest&, const UUID&)> prepare;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"the fourth already present",
       [](BulkInserterTest& t, const UUID& src) {
         // Inserter 9 writes the early document, so it stays out of the count read for inserter 2.
         BulkInserter pre = t.Inserter(9);
         ASSERT_FALSE(t.Insert(pre, Batch::Ids(4, 1), "capped", true, src));
       },
       "Ignoring duplicate key conflicts."},
      {"the fourth failing a document constraint",
       [](BulkInserterTest& t, const UUID&) {
         t.FailInserts(1, tc::D({{"errorCode", tc::I(16755)},
                                 {"failDocuments", tc::Arr({tc::Obj({{"index", tc::I(3)}})})}}));
       },
       "Ignoring document constraint during bulk insertion."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root fresh;
    // A new root gives an empty log, and dropping the database gives a new collection, so the
    // cases don't affect each other.
    root_ = fresh;
    RunOn("d", tc::D({{"dropDatabase", tc::I(1)}}));
    const UUID src = Collection("d", "capped", 1 << 20);
    c.prepare(*this, src);
    BulkInserter b = Inserter(2);
    const double before = Docs(2);
    recorder_.Clear();
    ASSERT_FALSE(Insert(b, Batch::Ids(1, 10), "capped", true, src));

    std::vector<quarro::testing::Sent> sent = recorder_.Named("insert");
    ASSERT_EQ(sent.size(), 7u);  // the batch, then six single inserts
    EXPECT_TRUE(quarro::bsoncore::Document(sent[0].command).Lookup("ordered").Boolean());
    // Only the six single inserts count. Documents 1 to 3 were written by the batch that ended in
    // an error, and such a batch isn't counted.
    EXPECT_EQ(Docs(2) - before, 6);
    std::vector<int32_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Stored order is insertion order in a capped collection, so the document put in beforehand
    // comes first; the one that failed its constraint is missing.
    if (c.name.find("present") != std::string::npos) want = {4, 1, 2, 3, 5, 6, 7, 8, 9, 10};
    if (c.name.find("constraint") != std::string::npos) want = {1, 2, 3, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(Ids("d", "capped"), want);
    EXPECT_EQ(root_.writer->WithMessage(c.log).size(), 1u);
  }
}

TEST_F(BulkInserterTest, ConstraintErrorsAloneOrBesideDuplicatesDropTheirDocuments) {
  struct Case {
    std::string name;
    std::vector<int32_t> present;  // inserted before
    std::vector<int32_t> failing;  // indexes failing with 16755
    std::vector<int32_t> want;
    size_t duplicate_lines;
  };
  // Indexes count from 0, ids from 1: failing indexes 1 and 3 drop ids 2 and 4. In the second case
  // id 2 is a real duplicate at index 1 and index 3 drops id 4, so one reply carries both kinds
  // and takes the mixed branch.
  const std::vector<Case> cases = {
      {"two 16755 errors", {}, {1, 3}, {1, 3, 5, 6}, 0},
      {"a duplicate and a 16755 error", {2}, {3}, {2, 1, 3, 5, 6}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root fresh;
    root_ = fresh;
    RunOn("d", tc::D({{"dropDatabase", tc::I(1)}}));
    const UUID src = Collection("d", "c");
    BulkInserter b = Inserter(4);
    for (int32_t id : c.present) ASSERT_FALSE(Insert(b, Batch::Ids(id, 1), "c", false, src));
    std::vector<tc::Value> failing;
    for (int32_t at : c.failing) failing.push_back(tc::Obj({{"index", tc::I(at)}}));
    FailInserts(1, tc::D({{"errorCode", tc::I(16755)}, {"failDocuments", tc::Arr(failing)}}));
    // Taken after the documents in c.present went in, since the same inserter wrote and counted
    // those.
    const double before = Docs(4);
    ASSERT_FALSE(Insert(b, Batch::Ids(1, 6), "c", false, src));

    EXPECT_EQ(Ids("d", "c"), c.want);
    EXPECT_EQ(Docs(4), before);  // a batch with skipped documents is not counted
    auto dropped = root_.writer->WithMessage("Ignoring document constraint during bulk insertion.");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0]["numDroppedDocuments"], c.failing.size());
    EXPECT_EQ(root_.writer->WithMessage("Ignoring duplicate key conflicts.").size(),
              c.duplicate_lines);
  }
}

// The rename and the drop go straight to the cluster, so the UUID map still holds the old name
// when each insert starts. The first insert has to discover the new name and store it; the second
// finds no collection, writes nothing, reports success and leaves an empty name.
TEST_F(BulkInserterTest, ARenamedDestinationIsFollowedAndADroppedOneEndsTheInsert) {
  const UUID src = Collection("d", "c");
  BulkInserter b = Inserter();
  Admin(tc::D({{"renameCollection", tc::S("d.c")}, {"to", tc::S("d.moved")}}));
  ASSERT_FALSE(Insert(b, Batch::Ids(1, 3), "c", false, src));
  EXPECT_EQ(Ids("d", "moved"), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(uuid_map_->GetCachedEntry(src)->DstCollName, "moved");

  RunOn("d", tc::D({{"drop", tc::S("moved")}}));
  ASSERT_FALSE(Insert(b, Batch::Ids(4, 3), "c", false, src));
  EXPECT_TRUE(Ids("d", "moved").empty());
  EXPECT_TRUE(uuid_map_->GetCachedEntry(src)->DstCollName.empty());
}

TEST_F(BulkInserterTest, TheRateLimiterIsAskedForTheBatchInKilobytesUpToItsBurst) {
  struct Case {
    std::string name;
    size_t docs;
    size_t pad;  // the documents' sizes follow from it
    int64_t burst;
    bool limiter;
    bool warned;
  };
  // Three documents of about 1000 KB exceed the burst, so the charge is cut to 2048 and the bucket
  // is emptied. One small document is charged a whole KB, leaving 99 of 100.
  const std::vector<Case> cases = {
      {"3,000 KB against a 2,048 KB burst", 3, 1000 * 1024 - 30, 2048, true, true},
      {"one byte is one KB", 1, 0, 100, true, false},
      {"no limiter", 3, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root fresh;
    root_ = fresh;
    RunOn("d", tc::D({{"dropDatabase", tc::I(1)}}));
    const UUID src = Collection("d", "c");
    // The clock never moves, so no tokens flow back and the bucket's level afterwards shows
    // exactly what was taken.
    base::ManualClock clock;
    auto bucket = c.limiter ? std::make_shared<base::TokenBucket>(1.0, c.burst, clock) : nullptr;
    dst_->SetLimiterKBPerSec(bucket);
    BulkInserter b = Inserter();
    Batch batch = Batch::Ids(1, static_cast<int32_t>(c.docs), c.pad);
    ASSERT_FALSE(Insert(b, batch, "c", false, src));
    EXPECT_EQ(Ids("d", "c").size(), c.docs);
    auto warn = root_.writer->WithMessage("batchSizeKB");
    if (c.warned) {
      ASSERT_EQ(warn.size(), 1u);
      // Rounds up as the inserter does: 1024 bytes give 1, 1025 give 2.
      const int64_t kb = static_cast<int64_t>((batch.bytes->size() + 1023) / 1024);
      EXPECT_EQ(warn[0]["message"],
                "batchSizeKB " + std::to_string(kb) + " exceeds burst, rate-limit as 2048.");
      EXPECT_EQ(bucket->Tokens(), 0);
    } else {
      EXPECT_TRUE(warn.empty());
    }
    if (c.name == "one byte is one KB") {
      EXPECT_EQ(bucket->Tokens(), c.burst - 1);
    }
  }
  dst_->SetLimiterKBPerSec(nullptr);
}

TEST_F(BulkInserterTest, ACancelledRateLimiterWaitIsNotReported) {
  const UUID src = Collection("d", "c");
  base::ManualClock clock;
  auto bucket = std::make_shared<base::TokenBucket>(1.0, 10, clock);
  // Empties the bucket; with a clock that stands still, only the cancelled context can end the
  // wait.
  ASSERT_TRUE(bucket->AllowN(10));
  dst_->SetLimiterKBPerSec(bucket);
  auto [ctx, cancel] = root_.ctx.WithCancel();
  cancel(base::New("stopping"));
  BulkInserter b = Inserter();
  LabeledError err = Insert(b, Batch::Ids(1, 2), "c", false, src, &ctx);
  // Removed before the assertions, as a failing ASSERT_TRUE would leave the test at once.
  dst_->SetLimiterKBPerSec(nullptr);
  // The retry engine, not the limiter, reports the ended context.
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_TRUE(root_.writer->WithMessage("Ignoring the collection copy rate limiter").empty());
}

TEST_F(BulkInserterTest, ASourceCollectionWithoutAnEntryIsAMetadataError) {
  BulkInserter b = Inserter();
  const UUID unknown = UUID::New();
  LabeledError err = Insert(b, Batch::Ids(1, 1), "c", false, unknown);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "source collection " + unknown.String() + " has no entry in the UUID map");
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kInvalidMetadataStateError));
  // The single insert makes the same lookup and fails likewise. The temporary batch lives to the
  // end of the full expression, so docs[0] stays valid during the call.
  EXPECT_TRUE(b.InsertOneForCappedColl(root_.ctx, Batch::Ids(1, 1).docs[0], Db("d"), unknown));
}

// The injected error is neither a duplicate key nor a constraint error, so it passes the
// inserter's filters and comes back to the caller.
TEST_F(BulkInserterTest, TheFailpointReplacesTheFirstAttemptsOutcome) {
  const UUID src = Collection("d", "c");
  root_.ctx.EnableFailpoint("BulkInserterFailpoint", nullptr, false, base::New("injected"));
  BulkInserter b = Inserter();
  LabeledError err = Insert(b, Batch::Ids(1, 2), "c", false, src);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("injected"), std::string::npos) << err.Message();
  // The documents went in before the failpoint replaced the outcome.
  EXPECT_EQ(Ids("d", "c"), (std::vector<int32_t>{1, 2}));
}

}  // namespace bulk_inserter_test
}  // namespace tandry::bulkinserter
