// Random `_id` detection: the window parameters and the coefficient as plain functions, and the
// decision against a three-member replica set of the in-process test cluster, whose record ids
// follow insertion order and whose reported sizes put a collection above the size threshold.

#include "internal/tandry/randomid.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/collstats/cluster_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/document.h"

namespace tandry {
namespace randomid_test {

namespace bson = quarro::bson;
using util::collstats::testing::Json;

// Builds a new context on each call, with a log writer that the caller gets no handle to and a
// fresh default set of hidden flags. The plain-function tests use it where the log lines are not
// looked at.
tdcontext::C QuietCtx() {
  return tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<util::dbtypes::testing::LinesWriter>(),
                                eventlog::DebugLevel),
      std::make_shared<const hiddenflags::HiddenFlagValues>());
}

// Pins both document-count limits from each side. Four chunks of 5000 need 4 × 5000 = 20,000
// documents to avoid the single window, and 4 × (5000 + 100,000) = 420,000 to keep their spacing,
// so 19,999 and 419,999 fall just short.
TEST(RandomIdParams, WindowsFollowTheDocumentCount) {
  struct Case {
    int64_t docs, chunk, chunks, skip;
    std::tuple<int64_t, int64_t, int64_t> want;
  };
  // Columns are the document count, chunk size, number of chunks and skip, then the expected
  // (chunk size, chunks, skip). With one chunk the spacing limit is 5000 + 100,000 = 105,000, and
  // a document fewer changes the answer to one window at each end.
  const Case cases[] = {
      {19'999, 5000, 4, 100'000, {19'999, 1, 0}},
      {20'000, 5000, 4, 100'000, {5000, 2, 0}},
      {419'999, 5000, 4, 100'000, {5000, 2, 0}},
      {420'000, 5000, 4, 100'000, {5000, 4, 100'000}},
      // Three chunks become two: one window at each end (their offset is 0 x skip).
      {420'000, 5000, 3, 100'000, {5000, 2, 100'000}},
      // One chunk: one forward window past the skip.
      {105'000, 5000, 1, 100'000, {5000, 1, 100'000}},
      {104'999, 5000, 1, 100'000, {5000, 2, 0}},
      // A chunk larger than the skip always gives the two ends.
      {10'000'000, 5000, 4, 1000, {5000, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%d docs, %d x %d, skip %d", c.docs, c.chunks, c.chunk, c.skip));
    EXPECT_EQ(adjustRandomIdParams(QuietCtx(), c.docs, c.chunk, c.chunks, c.skip), c.want);
  }
}

TEST(RandomIdParams, EachAdjustmentSaysWhatItChose) {
  // The writer stays in the test's hands so that the lines logged through the context can be read
  // back after the calls.
  auto lines = std::make_shared<util::dbtypes::testing::LinesWriter>();
  tdcontext::C ctx =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(lines, eventlog::DebugLevel),
                     std::make_shared<const hiddenflags::HiddenFlagValues>());
  (void)adjustRandomIdParams(ctx, 19'999, 5000, 4, 100'000);
  (void)adjustRandomIdParams(ctx, 420'000, 5000, 3, 100'000);
  (void)adjustRandomIdParams(ctx, 20'000, 5000, 4, 100'000);
  // The messages carry the resulting values, not the ones passed in: the second call asks for 3
  // chunks and logs 2. Each is expected once over the three calls together, so a call that also
  // logged another call's adjustment would fail here.
  for (const char* message :
       {"Not enough documents; setting chunkSize = 19999, numChunks = 1, skip = 0",
        "Odd number of chunks; setting chunkSize = 5000, numChunks = 2, skip = 100000",
        "Avoiding overlap; setting chunkSize = 5000, numChunks = 2, skip = 0"}) {
    EXPECT_EQ(lines->WithMessage(message).size(), 1u) << message;
  }
}

// Only the order of the values counts, not their size. The falling list 9, 7, 5, 3 has ranks 4, 3,
// 2, 1 against 1, 2, 3, 4, so the squared rank differences add up to 9 + 1 + 1 + 9 = 20 and the
// coefficient is 1 - 6 × 20 / (4 × 15) = -1.
TEST(RandomIdSpearman, CoefficientAndItsFailures) {
  const std::vector<double> rising = {1, 2, 3, 4};
  const std::vector<double> falling = {9, 7, 5, 3};
  auto [err, r] = computeSpearmanCoeff(QuietCtx(), rising, rising);
  ASSERT_FALSE(err);
  EXPECT_DOUBLE_EQ(r, 1);
  auto [err2, r2] = computeSpearmanCoeff(QuietCtx(), falling, rising);
  ASSERT_FALSE(err2);
  EXPECT_DOUBLE_EQ(r2, -1);
  // One document: both lists constant.
  auto [err3, r3] =
      computeSpearmanCoeff(QuietCtx(), std::vector<double>{7}, std::vector<double>{0});
  ASSERT_TRUE(err3);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(err3.Message().rfind("denominator is zero", 0), 0u) << err3.Message();
  (void)r3;

  // The failpoint is enabled on a context of its own, so the earlier calls ran without it.
  tdcontext::C ctx = QuietCtx().WithNewFailpointsAndTestCh();
  ctx.EnableFailpoint("RandomnessCoeffComputationFailpoint", nullptr, false, base::New("injected"));
  auto [err4, r4] = computeSpearmanCoeff(ctx, rising, rising);
  ASSERT_TRUE(err4);
  EXPECT_EQ(err4.Message(), "injected");
  // The lists correlate perfectly anyway, so it is the injected error above that shows the
  // failpoint was taken; the 1 is the value that goes with the error.
  EXPECT_EQ(r4, 1);
}

// Runs a Tandry against the in-process cluster with windows small enough for a few thousand
// documents. The base fixture supplies the cluster, the source client, the command recorder and
// the log writer; each test makes its collections with Collection() and reads the resulting
// statistics through TotalTime() and Guarded().
class RandomIdDetection : public util::collstats::testing::ProbeFixture {
 protected:
  // Large enough to keep four spaced windows: 4 × (200 + 500) = 2800 is below 3000. With fewer
  // than 2800 documents the parameters would shrink to one window at each end, and the tests that
  // expect four finds would fail.
  static constexpr int64_t kDocs = 3000;
  static constexpr int64_t kChunk = 200;
  static constexpr int64_t kSkip = 500;

  void SetUp() override {
    StartCluster();
    // A fatal assertion inside StartCluster returns only from the function it stands in, so SetUp
    // has to stop by itself.
    if (HasFatalFailure()) return;
    tdoptions::Options options;
    options.Cluster0 = "quarrodb://127.0.0.1:1/";
    options.Cluster1 = "quarrodb://127.0.0.1:2/";
    options.DisableTelemetry = true;
    options.Verbosity = "INFO";
    // The process id and the test name keep the log directories of tests running at the same time
    // apart.
    log_dir_ = std::filesystem::temp_directory_path() /
               ("randomid_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    options.LogPath = log_dir_.string();
    auto [td, configured, err] = NewTandry(ctx_, options);
    ASSERT_FALSE(err) << err.Message();
    td_ = std::move(td);
    // The source client and retry settings are put in after construction and before any test body
    // runs, so the scans read from the fixture's cluster.
    td_->SetSrcClient(src_);
    td_->SetRetrySettings(settings_);
    // The call returns a changed context, so the result has to be assigned back for the tests to
    // see the small windows and the 0.3 threshold.
    ctx_ = ctx_.WithUpdatedHiddenFlags([](hiddenflags::HiddenFlagValues& f) {
      f.RandomIdChunkSize = kChunk;
      f.RandomIdNumChunks = 4;
      f.RandomIdSkip = kSkip;
      f.RandomIdCorrelationCoefficient = 0.3;
    });
  }

  // db.<coll> with kDocs documents whose _id values are inserted in ascending or shuffled order,
  // reported as `size` bytes.
  globalstate::UUIDEntry Collection(const std::string& coll, bool shuffled,
                                    int64_t size = constants::MinRandomIdCollSize,
                                    int64_t docs = kDocs) {
    std::vector<int32_t> ids(static_cast<size_t>(docs));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i);
    if (shuffled) {
      std::mt19937 rng(74);  // fixed: the same order on every run
      // A Fisher-Yates shuffle: for i = 3000 it swaps the last element with one at 0 to 2999, then
      // goes on with a prefix one shorter. It ends at i = 2, so a list of one document is left as
      // it is.
      for (size_t i = ids.size(); i > 1; --i) {
        std::swap(ids[i - 1], ids[std::uniform_int_distribution<size_t>(0, i - 1)(rng)]);
      }
    }
    std::vector<bson::D> rows;
    for (int32_t id : ids) rows.push_back(bson::D{{"_id", id}, {"v", "x"}});
    // With no rows there is no insert to create the collection implicitly, so it is created
    // explicitly; the UUID lookup below needs it to exist.
    if (!rows.empty()) {
      Insert("db", coll, rows);
    } else {
      Run("db", bson::D{{"create", coll}});
    }
    // The size is reported rather than real, so a few thousand tiny documents can stand at or just
    // under the size threshold.
    SetReported(0, "db." + coll, bson::D{{"size", size}});
    const quarrogo::uuid::UUID uuid = UUIDOf("db", coll);
    // The entry uses the same name and UUID for source and destination, because detection reads
    // only the source.
    return *globalstate::NewUUIDEntryWithOpts("db", coll, coll, uuid, uuid, {});
  }

  // The Tandry goes first, while the cluster its client talks to is still up, and the log
  // directory goes last, once the object that was given its path is gone.
  void TearDown() override {
    td_.reset();
    WaitForTasks();
    ProbeFixture::TearDown();
    std::filesystem::remove_all(log_dir_);
  }

  base::Duration TotalTime() const { return td_->Stats->DetectRandomIdTotalTime.load(); }
  // Takes the reader lock and returns copies, so the caller can compare the values after the lock
  // is released. The total time needs no lock here because it is read with an atomic load.
  std::pair<base::Duration, std::vector<double>> Guarded() const {
    base::ReaderLock lock(td_->Stats->RandomIdStatsLock);
    return {td_->Stats->DetectRandomIdMaxTime, td_->Stats->RandomIdRVals};
  }

  // Arguments for a single window of kChunk documents with nothing skipped, for calling
  // GetCorrelation directly.
  CorrArgs Args(const std::string& coll, const quarrogo::uuid::UUID& uuid) {
    return CorrArgs{
        .SrcDB = std::make_shared<const util::dbtypes::SourceDatabase>(src_->Database("db")),
        .CollName = coll,
        .SrcUUID = uuid,
        .ChunkSize = kChunk,
        .NumChunks = 1,
        .Skip = 0};
  }

  std::filesystem::path log_dir_;
  std::unique_ptr<Tandry> td_;
};

TEST_F(RandomIdDetection, ShuffledIdsGiveNaturalOrderAndAscendingOnesIdOrder) {
  struct Case {
    const char* coll;
    bool shuffled;
    bool want;
  };
  for (const Case& c : {Case{"shuffled", true, true}, Case{"ascending", false, false}}) {
    SCOPED_TRACE(c.coll);
    // Drops the commands of the previous round, so the four finds counted below belong to this
    // collection alone. The log writer is not cleared, which is why the line counts after the loop
    // cover both collections.
    recorder_.Clear();
    auto [natural, err] = td_->ShouldEnableNaturalScan(ctx_, Collection(c.coll, c.shuffled));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(natural, c.want);

    // Four windows of kChunk documents, from both ends, only `_id` read, nothing else sent.
    std::vector<Json> finds = Sent("find");
    ASSERT_EQ(finds.size(), 4u);
    // The windows run in parallel and may be sent in any order, so they are compared as a multiset
    // of sort direction and skip; a window sent twice would still show up.
    std::multiset<std::string> windows;
    for (const Json& f : finds) {
      std::vector<std::string> keys;
      for (auto& [k, v] : f.items()) keys.push_back(k);
      // Compares a list, so the order of the command's fields is checked along with their
      // presence.
      EXPECT_EQ(keys, (std::vector<std::string>{"find", "projection", "showRecordId", "sort",
                                                "skip", "limit", "readConcern", "collectionUUID"}));
      EXPECT_EQ(f["projection"], Json::parse(R"({"_id":{"$numberInt":"1"}})"));
      EXPECT_EQ(f["limit"], Json::parse(R"({"$numberLong":"200"})"));
      EXPECT_EQ(f["readConcern"], Json::parse(R"({"level":"available"})"));
      windows.insert(f["sort"]["_id"]["$numberInt"].get<std::string>() + "@" +
                     f["skip"]["$numberLong"].get<std::string>());
    }
    EXPECT_EQ(windows, (std::multiset<std::string>{"1@0", "-1@0", "1@500", "-1@500"}));
  }
  // The shuffled collection's coefficient was kept; both tests' times were added up.
  auto [max_time, rvals] = Guarded();
  ASSERT_EQ(rvals.size(), 1u);
  EXPECT_LE(rvals[0], 0.3);
  // The total is the sum of both checks' times and so cannot be below the longer of the two.
  EXPECT_GE(TotalTime(), max_time);
  EXPECT_EQ(writer_->WithMessage("completed random _id check").size(), 2u);
  std::vector<Json> chosen = writer_->WithMessage(
      "will copy collection in natural order because correlation coefficient is <= 0.3");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]["collection"], "shuffled");
  EXPECT_EQ(chosen[0]["level"], "info");
}

TEST_F(RandomIdDetection, AMeanAtTheThresholdSelectsNaturalOrder) {
  // Ascending ids give every window the same coefficient, so the mean is the same in every run
  // whatever order the windows finish in; that mean becomes the threshold.
  globalstate::UUIDEntry entry = Collection("c", false);
  auto [took, err, r] = td_->CheckRandomId(
      ctx_, "c", std::make_shared<const util::dbtypes::SourceDatabase>(src_->Database("db")), kDocs,
      entry.SrcUUID);
  ASSERT_FALSE(err) << err.Message();
  // Reverse windows give +1 as well: positions are counted in ascending `_id` order, so they fall
  // together with the record ids.
  EXPECT_NEAR(r, 1, 1e-9);
  // Uses the measured value rather than 1, since rounding may leave the mean slightly off. The
  // second run then compares equal numbers, which selects natural order only if the comparison
  // includes equality.
  tdcontext::C ctx = ctx_.WithUpdatedHiddenFlags(
      [r = r](hiddenflags::HiddenFlagValues& f) { f.RandomIdCorrelationCoefficient = r; });
  auto [natural, err2] = td_->ShouldEnableNaturalScan(ctx, entry);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(natural);
}

TEST_F(RandomIdDetection, CollectionsThatAreNeverTested) {
  struct Case {
    const char* name;
    globalstate::UUIDEntry entry;
    std::string message;
  };
  // Each collection is shuffled, and all but the undersized one report the minimum size, so the
  // property under test is what keeps it from being scanned. Clustered and capped are set on the
  // entry alone; the collections themselves are ordinary.
  globalstate::UUIDEntry clustered = Collection("clustered", true);
  clustered.Clustered = true;
  globalstate::UUIDEntry capped = Collection("capped", true);
  capped.CappedSpec = std::make_shared<const globalstate::CappedSpec>();
  const Case cases[] = {
      {"clustered", clustered, "skipping random _id check because collection is clustered"},
      {"capped", capped, "skipping random _id check because collection is capped"},
      {"a byte under the size", Collection("small", true, constants::MinRandomIdCollSize - 1),
       "skipping random _id check because collection size is too small; 21474836479 < "
       "21474836480"},
      {"one document", Collection("one", true, constants::MinRandomIdCollSize, 1),
       "skipping random _id check because collection docCount is too small: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    auto [natural, err] = td_->ShouldEnableNaturalScan(ctx_, c.entry);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(natural);
    EXPECT_TRUE(recorder_.Named("find").empty());
    std::vector<Json> lines = writer_->WithMessage(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "debug");
    EXPECT_EQ(lines[0]["collectionUUID"], c.entry.SrcUUID.String());
  }
  // None of the four skipped checks added to the time statistic.
  EXPECT_EQ(TotalTime(), base::Duration(0));
}

TEST_F(RandomIdDetection, WindowsThatCannotBeJudgedCountAsCorrelated) {
  // Calls GetCorrelation directly, as a reported size of 0 would stop the full decision before any
  // scan. One document gives constant lists, whose coefficient cannot be computed; that failure is
  // logged instead of returned.
  globalstate::UUIDEntry one = Collection("one", false, 0, 1);
  globalstate::UUIDEntry empty = Collection("empty", false, 0, 0);
  globalstate::UUIDEntry dropped = Collection("dropped", false, 0, 5);
  // Dropped after its entry was built, so the scan is given a UUID that no longer exists.
  Run("db", bson::D{{"drop", "dropped"}});
  struct Case {
    const char* name;
    const globalstate::UUIDEntry& entry;
    std::string message;
  };
  const Case cases[] = {
      {"one document", one, "Skipping failed correlation calculation"},
      {"empty", empty, "Skipping correlation calculation because collection is empty"},
      {"dropped", dropped, "Skipping correlation calculation because collection has been dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, err] = td_->GetCorrelation(ctx_, ScanDirection::kReverse,
                                        Args(c.entry.SrcCollName, c.entry.SrcUUID));
    ASSERT_FALSE(err) << err.Message();
    // A 1 pulls the mean up, away from natural order: if all four windows gave 1, the mean of 1
    // would be well above the 0.3 threshold.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(writer_->WithMessage(c.message).size(), 1u);
  }
}

TEST_F(RandomIdDetection, AFailedWindowFailsTheTestWithItsChain) {
  globalstate::UUIDEntry entry = Collection("c", true);
  // Fails one find out of the four windows, which is enough to fail the whole check.
  FailCommand("find", 1, bson::D{{"errorCode", int32_t{2}}});
  auto [natural, err] = td_->ShouldEnableNaturalScan(ctx_, entry);
  ASSERT_TRUE(err);
  EXPECT_FALSE(natural);
  EXPECT_EQ(err.Message().rfind("checking for random _id: getting collection's average "
                                "correlation coefficient: getting 4 correlation coefficients in "
                                "parallel: getting correlation coefficients in parallel: ",
                                0),
            0u)
      << err.Message();
  EXPECT_NE(err.Message().find("getting recordIds"), std::string::npos) << err.Message();
  // No coefficient is kept for a check that failed.
  EXPECT_TRUE(Guarded().second.empty());
}

}  // namespace randomid_test
}  // namespace tandry
