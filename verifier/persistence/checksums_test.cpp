// Collection checksum records, partial records and the fold against the in-process test cluster:
// the fold example, an empty fold, a fold whose commit was applied but reported as failed, the
// unique index of partial records, and removing a collection's checksum data twice.

#include <gtest/gtest.h>

#include "internal/tandry/metricsdk/meter_provider.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-go/quarroext/error_codes.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/persistence_for_test.h"

namespace verifier::persistence {
namespace checksums_test {

using fortest::tc::D;
using fortest::tc::I;
using fortest::tc::Obj;
using fortest::tc::S;
using hashcomp::Sum;
using quarro::bson::Value;

// Exercises the fold and its surroundings through DBClient, checking both what a call returns and
// what is left in the collections. Folding prepares the cluster and the starting records, and its
// Fold and Stored wrap the calls that the tests repeat. The starting numbers are chosen so that
// folded totals (0x7, 12) differ from the unfolded ones (0x2, 10), which shows whether a result is
// stale.
int64_t Count(const quarro::Collection& c) {
  auto n = c.CountDocuments(base::Context(), base::reflect::Value::OfConst(quarro::bson::D{}));
  // A failed count yields -1, which no real count equals, so the comparing expectation fails.
  return n ? *n : -1;
}

// A metadata cluster with the checksum collections, one hashed collection's checksum record
// (0x2, 10) and, when asked, its two partial records (0x1, +3) and (0x4, -1).
struct Folding {
  std::unique_ptr<fortest::Metadata> m;
  // Borrowed from m and valid only as long as m lives.
  DBClient* client = nullptr;
  // Optional because the handle can be made only once SetUp has a client.
  std::optional<DocHashCollection> coll;

  // A failed ASSERT here returns from SetUp alone, not from the test, so each test checks
  // HasFatalFailure before going on.
  void SetUp(bool with_partials) {
    auto started = fortest::StartMetadata();
    ASSERT_TRUE(started) << started.error().Message();
    m = *std::move(started);
    client = m->client.get();
    ASSERT_FALSE(client->CreateCollStateCollections(m->ctx));
    coll = client->NewDocHashCollection(quarrogo::uuid::UUID::New());
    ASSERT_FALSE(client->ReplaceCollectionChecksumDoc(
        m->ctx, {coll->TargetUUID(), Sum(0x2), 10, coll->Name()}));
    if (!with_partials) return;
    for (auto [writer, sum, delta] : {std::tuple{0, 0x1, 3}, std::tuple{1, 0x4, -1}}) {
      // No record exists yet for this writer, so this hands back a new one with its own ID, and
      // updatePartials below inserts it.
      auto p = client->partialChecksumDocFor(m->ctx, *coll, writer);
      ASSERT_TRUE(p) << p.error().Message();
      p->Checksum = Sum(sum);
      p->DocCountDelta = delta;
      ASSERT_FALSE(client->updatePartials(m->ctx, *p));
    }
  }

  base::Result<CombinePartialChecksumsResult> Fold(Sum before, int64_t count_before) {
    // Each fold gets its own session, which is ended before the result is returned, also when the
    // fold failed.
    auto session = client->NewCausallyConsistentSession(m->ctx.Failpoints());
    if (!session) return base::Unexpected(session.error());
    auto r = client->CombinePartialChecksumDocs(m->ctx, **session, *coll, before, count_before);
    (*session)->EndSession(m->ctx);
    return r;
  }

  std::vector<CollectionChecksumDoc> Stored() {
    auto docs = client->AllCollectionChecksumDocs(m->ctx);
    // ASSERT cannot be used in a function that returns a value. On failure the list is empty, and
    // the callers' size checks stop them before they index it.
    EXPECT_TRUE(docs);
    return docs ? *docs : std::vector<CollectionChecksumDoc>{};
  }
};

TEST(CollectionChecksums, FoldTakesThePartialRecordsIn) {
  // Created before the fold so that it exists when the duration is recorded.
  std::shared_ptr<tandry::metricsdk::Reader> reader =
      tandry::metricsdk::GlobalMeterProvider().NewReader();
  Folding f;
  f.SetUp(true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Count(f.client->partialChecksumsCollection()), 2);

  auto r = f.Fold(Sum(0x2), 10);
  ASSERT_TRUE(r) << r.error().Message();
  // 0x2 ^ 0x1 ^ 0x4 = 0x7, and 10 + 3 - 1 = 12.
  EXPECT_EQ(r->Checksum, Sum(0x7));
  EXPECT_EQ(r->DocCount, 12);
  auto stored = f.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].UUID, f.coll->TargetUUID());
  EXPECT_EQ(stored[0].Checksum, Sum(0x7));
  EXPECT_EQ(stored[0].DocCount, 12);
  EXPECT_EQ(stored[0].DocHashCollectionName, f.coll->Name());
  EXPECT_EQ(Count(f.client->partialChecksumsCollection()), 0);
  EXPECT_EQ(f.m->lines->WithMessage("Found partial checksum doc to combine.").size(), 2u);

  tandry::metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  bool recorded = false;
  for (const auto& scope : rm.scopes) {
    for (const auto& metric : scope.metrics) {
      if (metric.name != "verifier_batch_writer_combine_checksums_transaction_dur") continue;
      for (const auto& p : metric.histogram_points) {
        if (p.attributes.ToString().find("clientType=source") != std::string::npos) {
          // Exactly one recording is expected for the one fold. The flag stays false if the metric
          // or the source client's point is absent.
          recorded = p.count == 1;
        }
      }
      EXPECT_EQ(metric.unit, "ms");
    }
  }
  EXPECT_TRUE(recorded);
}

TEST(CollectionChecksums, EmptyFoldWritesNothing) {
  Folding f;
  f.SetUp(false);
  if (HasFatalFailure()) return;
  // SetUp writes the checksum record itself, so its lines are cleared before the commands of the
  // fold are counted.
  f.m->lines->Clear();
  auto r = f.Fold(Sum(0x2), 10);
  ASSERT_TRUE(r) << r.error().Message();
  // The stored record and the passed values agree here, so these checks hold whichever of the two
  // the fold returns; the uncertain commit test tells them apart.
  EXPECT_EQ(r->Checksum, Sum(0x2));
  EXPECT_EQ(r->DocCount, 10);
  EXPECT_EQ(f.m->Started("update"), 0u);
  EXPECT_EQ(f.m->Started("delete"), 0u);

  // Without a checksum record the values passed in are the totals.
  DocHashCollection other = f.client->NewDocHashCollection(quarrogo::uuid::UUID::New());
  auto session = f.client->NewCausallyConsistentSession(f.m->ctx.Failpoints());
  ASSERT_TRUE(session);
  // This collection has neither partial records nor a checksum record, so the fold takes the
  // no-documents branch and echoes 0x9 and 4.
  auto none = f.client->CombinePartialChecksumDocs(f.m->ctx, **session, other, Sum(0x9), 4);
  (*session)->EndSession(f.m->ctx);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Checksum, Sum(0x9));
  EXPECT_EQ(none->DocCount, 4);
}

TEST(CollectionChecksums, FoldAfterAnUncertainCommitKeepsTheFoldedTotals) {
  Folding f;
  f.SetUp(true);
  if (HasFatalFailure()) return;
  // The commit is applied, but its reply says the transaction must run again.
  ASSERT_FALSE(fortest::FailNext(
      *f.m, {"commitTransaction"}, 1,
      D({{"writeConcernError", Obj({{"code", I(100)}, {"errmsg", S("not enough members")}})},
         {"errorLabels", fortest::tc::Arr({S("TransientTransactionError")})}})));
  // The first run stores 0x7 and 12 and deletes the partials, then is told to run again. The
  // second run still has 0x2 and 10 as its starting values but finds no partials, so it must read
  // the stored record; echoing its inputs would return the old totals.
  auto r = f.Fold(Sum(0x2), 10);
  ASSERT_TRUE(r) << r.error().Message();
  // One commit for the run reported as failed and one for the rerun.
  EXPECT_EQ(f.m->Started("commitTransaction"), 2u);
  EXPECT_EQ(r->Checksum, Sum(0x7));
  EXPECT_EQ(r->DocCount, 12);
  auto stored = f.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Checksum, Sum(0x7));
  EXPECT_EQ(stored[0].DocCount, 12);

  // The next fold starts from what the first one handed back and keeps it.
  auto next = f.Fold(r->Checksum, r->DocCount);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Checksum, Sum(0x7));
  EXPECT_EQ(next->DocCount, 12);
}

TEST(CollectionChecksums, UniqueIndexRefusesASecondPartialRecord) {
  Folding f;
  f.SetUp(true);
  if (HasFatalFailure()) return;
  PartialChecksumDoc dup;
  // A new ID makes the upsert find no record and try an insert, which collides with the record
  // that SetUp stored for writer 0.
  dup.ID = quarro::bson::NewObjectID();
  dup.CollUUID = f.coll->TargetUUID();
  dup.DocHashCollName = f.coll->Name();
  dup.WriterID = 0;
  base::Error err = f.client->updatePartials(f.m->ctx, dup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(quarrogo::quarroext::ErrorHasCode(err, quarrogo::quarroext::ErrorCode(11000)))
      << err.Message();
  // The prefix shows that the error carries the text of updatePartials with the printed record.
  EXPECT_TRUE(err.Message().starts_with("update partials doc to {ID:")) << err.Message();
  EXPECT_EQ(Count(f.client->partialChecksumsCollection()), 2);

  // Another writer number is another record.
  dup.WriterID = 2;
  // The same ID can be used again because the refused insert stored nothing.
  EXPECT_FALSE(f.client->updatePartials(f.m->ctx, dup));
  auto indexes =
      f.client->partialChecksumsCollection().Indexes().ListSpecifications(base::Context());
  ASSERT_TRUE(indexes);
  bool found = false;
  for (const auto& spec : *indexes) {
    // The expected name joins each key with its direction, in key order. An index of that name
    // that is not unique leaves found false.
    if (spec.Name == "collectionUUID_1_docHashCollName_1_writerID_1") found = spec.Unique == true;
  }
  EXPECT_TRUE(found);
}

TEST(CollectionChecksums, DeleteChecksumDataTwice) {
  Folding f;
  f.SetUp(true);
  if (HasFatalFailure()) return;
  // SetUp made only a handle; creating the collection and inserting a document gives the first
  // round something to drop.
  ASSERT_FALSE(f.coll->Create(f.m->ctx));
  ASSERT_FALSE(f.coll->Collection()
                   ->InsertOne(base::Context(), base::reflect::Value::OfConst(
                                                    quarro::bson::D{{"_id", Value(int32_t{1})}}))
                   .err);
  // Another collection's data stays.
  DocHashCollection other = f.client->NewDocHashCollection(quarrogo::uuid::UUID::New());
  ASSERT_FALSE(f.client->ReplaceCollectionChecksumDoc(
      f.m->ctx, {other.TargetUUID(), Sum(0x5), 1, other.Name()}));

  // The first round removes the data; the second finds nothing left and must succeed all the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(f.client->DeleteChecksumData(f.m->ctx, *f.coll));
    auto names = f.client->DB().ListCollectionNames(
        base::Context(), base::reflect::Value::OfConst(quarro::bson::D{}));
    ASSERT_TRUE(names);
    EXPECT_EQ(std::count(names->begin(), names->end(), f.coll->Name()), 0);
    // The other collection has no partial records, so the total must be zero.
    EXPECT_EQ(Count(f.client->partialChecksumsCollection()), 0);
    auto stored = f.Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].UUID, other.TargetUUID());
  }
}

}  // namespace checksums_test
}  // namespace verifier::persistence
