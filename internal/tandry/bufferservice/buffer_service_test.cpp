// The buffer service: how documents fill and flush buffers (watched through a queue of the
// test's own), and whole partitions through its inserters into the in-process test cluster.

#include "internal/tandry/bufferservice/buffer_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "internal/tandry/bulkinserter/test_support_test.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/metricdata.h"
#include "shared/labelederror/label.h"

namespace tandry::bufferservice {
namespace buffer_service_test {

using bulkinserter::testing::FatalRecorder;
using bulkinserter::testing::Root;
using bulkinserter::testing::Total;
namespace tc = testcluster;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kMiB = 1024 * 1024;

// {_id: id, pad: "xx..."}, exactly size bytes long. REQUIRES: size >= 24.
Bytes DocOfSize(int32_t id, int64_t size) {
  return bulkinserter::testing::IdDoc(id, static_cast<size_t>(size - 24));
}

const shared::ns::Namespace kNs{"d", "c"};

// How documents of the sizes given land in buffers, seen through a queue of the test's own (no
// inserter runs): the document counts of the buffers handed over, in order, the positions of the
// documents whose call reported a flush, and with eager set (FlushIfFull after every document)
// those after which a full buffer went at once.
struct Flow {
  std::vector<int64_t> buffers;
  std::vector<size_t> flushed_at;
  std::vector<size_t> full_at;
};

Flow Fill(BufferService& svc, const tdcontext::C& ctx, const std::vector<int64_t>& sizes,
          bool eager = false) {
  auto ch = std::make_shared<DocBufferChannel>(100);
  svc.SetDocBufferChannelForTest(ch);
  Flow flow;
  const UUID src = UUID::New();
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes doc = DocOfSize(static_cast<int32_t>(i), sizes[i]);
    auto [flushed, err] = svc.MakeCopyAndMaybeFlush(ctx, doc, src, kNs);
    EXPECT_FALSE(err) << err.Message();
    if (flushed) flow.flushed_at.push_back(i);
    if (eager) {
      auto [full, ferr] = svc.FlushIfFull(ctx);
      EXPECT_FALSE(ferr) << ferr.Message();
      if (full) flow.full_at.push_back(i);
    }
  }
  svc.FinalizeCopy(ctx);
  while (true) {
    auto got = ch->TryRecv();
    if (!got || !*got) break;
    flow.buffers.push_back((**got)->DocCount());
  }
  return flow;
}

std::vector<int64_t> Repeat(size_t n, int64_t size) { return std::vector<int64_t>(n, size); }

TEST(BufferService, DocumentsFillBuffersUpToTheLimits) {
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    std::vector<int64_t> buffers;
    std::vector<size_t> flushed_at;
    bool eager = false;
    std::vector<size_t> full_at = {};
  };
  std::vector<int64_t> large = Repeat(4, kMiB / 4);
  large.push_back(15 * kMiB + kMiB / 2);
  large.push_back(100);
  const std::vector<Case> cases = {
      {"25,000 documents of 100 bytes", Repeat(25000, 100), {10000, 10000, 5000}, {10000, 20000}},
      {"documents of 4 MiB, three a buffer", Repeat(7, 4 * kMiB), {3, 3, 1}, {3, 6}},
      {"15.5 MiB after 1 MiB of small documents", large, {4, 1, 1}, {4, 5}},
      {"exactly 16 MiB fills a buffer alone", {100, 16 * kMiB, 100}, {1, 1, 1}, {1, 2}},
      {"no documents", {}, {}, {}},
      // A buffer full by its document count goes without waiting for the next document; one full
      // by its bytes still waits for the document that would overflow it.
      {"eager: 25,000 documents of 100 bytes",
       Repeat(25000, 100),
       {10000, 10000, 5000},
       {},
       true,
       {9999, 19999}},
      {"eager: exactly 20,000 documents",
       Repeat(20000, 100),
       {10000, 10000},
       {},
       true,
       {9999, 19999}},
      {"eager: documents of 4 MiB", Repeat(7, 4 * kMiB), {3, 3, 1}, {3, 6}, true, {}},
      {"eager: no documents", {}, {}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    auto svc = NewService(root.ctx, bulkinserter::testing::Quick(),
                          std::make_shared<globalstate::GlobalUUIDMap>(retry::Settings{}), 2, {});
    EXPECT_EQ(svc->TotalDocBufferCountForTest(), 4);
    EXPECT_EQ(root.writer->WithMessage("total doc buffers provisioned: 4").size(), 1u);
    Flow flow = Fill(*svc, root.ctx, c.sizes, c.eager);
    EXPECT_EQ(flow.buffers, c.buffers);
    EXPECT_EQ(flow.flushed_at, c.flushed_at);
    EXPECT_EQ(flow.full_at, c.full_at);
    // The buffers handed over are out of the pool until an inserter gives them back.
    EXPECT_EQ(svc->FreePoolSizeForTest(), 4 - static_cast<int64_t>(c.buffers.size()));
  }
}

// The document size histogram's totals in one collection: count, sum and bucket counts over
// every attribute set.
struct SizeTotals {
  uint64_t count = 0;
  double sum = 0;
  std::vector<uint64_t> buckets;
};

SizeTotals CollectSizes(metricsdk::Reader& reader) {
  metricsdk::ResourceMetrics rm;
  EXPECT_FALSE(reader.Collect(&rm));
  SizeTotals t;
  for (const metricsdk::ScopeMetrics& scope : rm.scopes) {
    for (const metricsdk::Metrics& m : scope.metrics) {
      if (m.name != "tandry_buffer_service_doc_size") continue;
      for (const metricsdk::HistogramDataPoint& p : m.histogram_points) {
        t.count += p.count;
        t.sum += metricsdk::AsDouble(p.sum);
        t.buckets.resize(std::max(t.buckets.size(), p.bucket_counts.size()));
        for (size_t i = 0; i < p.bucket_counts.size(); ++i) t.buckets[i] += p.bucket_counts[i];
      }
    }
  }
  return t;
}

// Every document copied is in the size histogram by the end of the partition, in its own bucket,
// whether its size repeats the one before or not and across buffer hand-overs.
TEST(BufferService, TheSizeHistogramCountsEveryDocument) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  Root root;
  auto svc = NewService(root.ctx, bulkinserter::testing::Quick(),
                        std::make_shared<globalstate::GlobalUUIDMap>(retry::Settings{}), 2, {});
  const SizeTotals before = CollectSizes(*reader);
  std::vector<int64_t> sizes = Repeat(10005, 100);  // a hand-over within the run
  for (int64_t size : {2000, 2000, 100, 50000, 50000, 100}) sizes.push_back(size);
  Flow flow = Fill(*svc, root.ctx, sizes);
  EXPECT_EQ(flow.buffers, (std::vector<int64_t>{10000, 11}));
  const SizeTotals after = CollectSizes(*reader);
  reader->Shutdown();

  EXPECT_EQ(after.count - before.count, sizes.size());
  double sum = 0;
  for (int64_t size : sizes) sum += static_cast<double>(size);
  EXPECT_EQ(after.sum - before.sum, sum);
  // Buckets up to 1 KiB, 10 KiB, 100 KiB, then the rest.
  ASSERT_GE(after.buckets.size(), 3u);
  auto delta = [&](size_t i) {
    return after.buckets[i] - (i < before.buckets.size() ? before.buckets[i] : 0);
  };
  EXPECT_EQ(delta(0), 10005u + 2);
  EXPECT_EQ(delta(1), 2u);
  EXPECT_EQ(delta(2), 2u);
}

TEST(BufferService, ADocumentOverSixteenMiBFailsAndIsNotBuffered) {
  Root root;
  auto svc = NewService(root.ctx, bulkinserter::testing::Quick(),
                        std::make_shared<globalstate::GlobalUUIDMap>(retry::Settings{}), 1, {});
  auto ch = std::make_shared<DocBufferChannel>(10);
  svc->SetDocBufferChannelForTest(ch);
  Bytes big = DocOfSize(1, 16 * kMiB + 1);
  auto [flushed, err] = svc->MakeCopyAndMaybeFlush(root.ctx, big, UUID::New(), kNs);
  EXPECT_FALSE(flushed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "document exceeds maximum BSON size: 16 MB; please ensure that all documents are "
            "smaller than 16 MB");
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kUnsupportedOperationOnSourceError));
  // Nothing was buffered: the queue gets no buffer and every buffer is in the pool.
  svc->FinalizeCopy(root.ctx);
  EXPECT_EQ(ch->Len(), 0u);
  EXPECT_EQ(svc->FreePoolSizeForTest(), 2);
}

class BufferServiceCluster : public bulkinserter::testing::DestinationFixture {
 public:
  void SetUp() override {
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    reader_ = metricsdk::GlobalMeterProvider().NewReader();
  }

  // A service whose buffers hold at most doc_limit documents.
  std::unique_ptr<BufferService> Service(int inserters, int doc_limit = 10000) {
    ctx_ = root_.ctx.WithUpdatedHiddenFlags(
        [&](tdcontext::HiddenFlagValues& f) { f.DocBufferMaxNumDocs = doc_limit; });
    return NewService(ctx_, bulkinserter::testing::Quick(), uuid_map_, inserters, {});
  }

  // Runs one partition of n documents through svc: the producer here, RunForCollection on a
  // thread. Returns RunForCollection's error and the producer's first error.
  std::pair<LabeledError, LabeledError> Partition(BufferService& svc, const UUID& src, int32_t n,
                                                  bool capped = false, int32_t* fed = nullptr) {
    auto db = std::make_shared<util::dbtypes::DestinationDatabase>(Db("d"));
    std::future<LabeledError> run = std::async(std::launch::async, [&, db] {
      return svc.RunForCollection(ctx_, *db, src, {"d", capped ? "capped" : "c"}, capped);
    });
    LabeledError produced;
    int32_t i = 0;
    for (; i < n; ++i) {
      Bytes doc = bulkinserter::testing::IdDoc(i, 100);
      auto [flushed, err] = svc.MakeCopyAndMaybeFlush(ctx_, doc, src, kNs);
      if (err) {
        produced = err;
        break;
      }
    }
    if (fed != nullptr) *fed = i;
    svc.FinalizeCopy(ctx_);
    return {run.get(), produced};
  }

  double Insertions(int64_t inserter) {
    return Total(*reader_, "tandry_buffer_service_insertions_count", inserter);
  }

  tdcontext::C ctx_ = root_.ctx;
  std::shared_ptr<metricsdk::Reader> reader_;
};

TEST_F(BufferServiceCluster, APartitionGoesThroughTheInsertersAndLeavesThePoolFull) {
  const UUID src = Collection("d", "c");
  auto svc = Service(3, 1000);
  auto [err, produced] = Partition(*svc, src, 25000);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(produced);
  EXPECT_EQ(Ids("d", "c").size(), 25000u);
  EXPECT_EQ(Insertions(-1), 25);
  EXPECT_EQ(Total(*reader_, "tandry_buffer_service_docs_processed_count"), 25000);
  EXPECT_EQ(Total(*reader_, "tandry_buffer_service_doc_buffers_in_channel_count"), 0);
  EXPECT_EQ(svc->FreePoolSizeForTest(), svc->TotalDocBufferCountForTest());
  ASSERT_EQ(root_.writer->WithMessage("docBufferChan pending: 0, free_buffers: ").size(), 1u);

  // The next partition finds a fresh queue; an empty one ends at once.
  auto [empty_err, empty_produced] = Partition(*svc, src, 0);
  EXPECT_FALSE(empty_err);
  EXPECT_FALSE(empty_produced);
  EXPECT_EQ(Insertions(-1), 25);
  EXPECT_EQ(svc->FreePoolSizeForTest(), svc->TotalDocBufferCountForTest());
}

TEST_F(BufferServiceCluster, ACappedCollectionRunsTheFirstInserterAlone) {
  const UUID src = Collection("d", "capped", 64 * kMiB);
  auto svc = Service(3, 100);
  auto [err, produced] = Partition(*svc, src, 1000, /*capped=*/true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Insertions(0), 10);
  EXPECT_EQ(Insertions(1) + Insertions(2), 0);
  std::vector<int32_t> ids = Ids("d", "capped");
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // written in cursor order
}

TEST_F(BufferServiceCluster, AnInserterFailureStopsTheProducerWithinAQueueOfDocuments) {
  const UUID src = Collection("d", "c");
  auto svc = Service(2, 10);
  FailInserts(1, tc::D({{"errorCode", tc::I(2)}, {"errmsg", tc::S("no room")}}));
  int32_t fed = 0;
  auto [err, produced] = Partition(*svc, src, 100000, false, &fed);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no room"), std::string::npos) << err.Message();
  ASSERT_TRUE(produced);
  EXPECT_NE(produced.Message().find("no room"), std::string::npos) << produced.Message();
  // The producer stops soon after the failure instead of reading the whole cursor. How soon
  // depends on scheduling: the other inserter keeps returning buffers to the pool until the
  // failure reaches the producer, so the bound is a tenth of the input, not a count of buffers.
  EXPECT_LT(fed, 10000);
  EXPECT_EQ(svc->FreePoolSizeForTest(), svc->TotalDocBufferCountForTest());

  // The failure belonged to that partition alone.
  auto [next, next_produced] = Partition(*svc, src, 50);
  EXPECT_FALSE(next) << next.Message();
  EXPECT_FALSE(next_produced);
}

// A producer waiting on its source (not in MakeCopyAndMaybeFlush) hears of an insert failure
// through its watch: one set before the failure is cancelled with it, one set after it at once, and
// the next partition starts without it.
TEST_F(BufferServiceCluster, AWatchingProducerIsCancelledByAnInserterFailure) {
  const UUID src = Collection("d", "c");
  auto svc = Service(1, 1);
  FailInserts(1, tc::D({{"errorCode", tc::I(2)}, {"errmsg", tc::S("no room")}}));
  auto db = std::make_shared<util::dbtypes::DestinationDatabase>(Db("d"));
  std::future<LabeledError> run = std::async(std::launch::async, [&, db] {
    return svc->RunForCollection(ctx_, *db, src, {"d", "c"}, false);
  });
  base::CancelableContext before = base::WithCancel(base::Context());
  svc->WatchInserterFailure(before.cancel);
  for (int32_t i = 0; i < 2; ++i) {  // the second hands the first over
    auto [flushed, err] =
        svc->MakeCopyAndMaybeFlush(ctx_, bulkinserter::testing::IdDoc(i, 100), src, kNs);
    ASSERT_FALSE(err) << err.Message();
  }
  before.ctx.Wait();
  ASSERT_TRUE(before.ctx.Cause());
  EXPECT_NE(before.ctx.Cause().Message().find("no room"), std::string::npos);
  ASSERT_TRUE(svc->InserterFailure());
  EXPECT_NE(svc->InserterFailure().Message().find("no room"), std::string::npos);

  base::CancelableContext after = base::WithCancel(base::Context());
  svc->WatchInserterFailure(after.cancel);
  EXPECT_TRUE(after.ctx.Done());
  svc->FinalizeCopy(ctx_);
  EXPECT_TRUE(run.get());

  base::CancelableContext next = base::WithCancel(base::Context());
  svc->WatchInserterFailure(next.cancel);
  EXPECT_FALSE(next.ctx.Done());
  EXPECT_FALSE(svc->InserterFailure());
  svc->ClearInserterFailureWatch();
}

TEST_F(BufferServiceCluster, RunningTwiceAtOnceIsAnInvariantFailure) {
  const UUID src = Collection("d", "c");
  auto svc = Service(1);
  util::dbtypes::DestinationDatabase db = Db("d");
  std::future<LabeledError> first = std::async(
      std::launch::async, [&] { return svc->RunForCollection(ctx_, db, src, kNs, false); });
  for (int i = 0; i < 20000 && !svc->IsRunningForTest(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(svc->IsRunningForTest());
  {
    FatalRecorder fatal;
    LabeledError second = svc->RunForCollection(ctx_, db, src, kNs, false);
    EXPECT_TRUE(second);
    ASSERT_EQ(fatal.messages.size(), 1u);
    EXPECT_NE(fatal.messages[0].find("doc buffer channel must be empty"), std::string::npos);
  }
  svc->FinalizeCopy(ctx_);
  EXPECT_FALSE(first.get());
}

}  // namespace buffer_service_test
}  // namespace tandry::bufferservice
