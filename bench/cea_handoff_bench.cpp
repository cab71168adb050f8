// The hot path of change event application: 2M prebuilt 1 KiB insert events go from a reader's
// queue through one dispatcher to 32 processors whose applier only counts, in batches of 50,
// with the reader charging the memory limiter and periodic checkpoints written to an in-process
// destination (BM_CEAHandOff). Beside it, the same events handed one at a time through a
// base::Channel of capacity 1024 between two threads (BM_ChannelPerItem): the cost of one naive
// buffered hop. The summary line prints the first rate as a share of the second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bench/rate_report.h"
#include "internal/tandry/cea/dispatcher.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/eventutil/hash.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/logger/logger.h"
#include "testcluster/cluster.h"

namespace {

namespace bc = quarro::bsoncore;
namespace cea = tandry::cea;
namespace sm = tandry::syncedmetadata;

// Document ids repeat every 100,000 events (see InsertEvent), so each id occurs 20 times in a
// pass. Both benchmarks check their received count against this exact number.
constexpr int64_t kEvents = 2'000'000;
constexpr int kProcessors = 32;
constexpr size_t kReaderRun = 1024;

// One context for the whole process, made on first use, since the fixture, the dispatcher and the
// processors take it by reference or at construction.
const tandry::tdcontext::C& Root() {
  static const tandry::tdcontext::C root = tandry::tdcontext::New(
      base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::WarnLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>());
  return root;
}

// One insert event of about 1 KiB: token, type, cluster time, namespace, collection UUID,
// document key, routing hash and a padded full document.
quarro::bson::Raw InsertEvent(int64_t seq, const quarrogo::uuid::UUID& uuid) {
  // Builds a nested document in a buffer of its own, from start to end, so the caller gets
  // finished bytes to append as one element.
  auto sub = [](const std::function<void(std::vector<uint8_t>&)>& body) {
    std::vector<uint8_t> b;
    const int32_t at = bc::AppendDocumentStart(b);
    body(b);
    (void)bc::AppendDocumentEnd(b, at);
    return b;
  };
  // Everything tied to the document comes from this value, not from seq: events 1 and 100,001 both
  // carry id 1, the same key and the same _msh.
  const int64_t doc = seq % 100'000;
  std::vector<uint8_t> b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendDocumentElement(b, "_id", sub([&](std::vector<uint8_t>& d) {
                              bc::AppendStringElement(d, "_data", std::to_string(seq));
                            }));
  bc::AppendStringElement(b, "operationType", "insert");
  // Seconds and ordinal together rise strictly with seq: event 999 gets (1,700,000,000, 999) and
  // event 1000 gets (1,700,000,001, 0). A full pass spans 2000 seconds of cluster time.
  bc::AppendTimestampElement(b, "clusterTime", static_cast<uint32_t>(1'700'000'000 + seq / 1000),
                             static_cast<uint32_t>(seq % 1000));
  bc::AppendDocumentElement(b, "ns", sub([](std::vector<uint8_t>& d) {
                              bc::AppendStringElement(d, "db", "shop");
                              bc::AppendStringElement(d, "coll", "orders");
                            }));
  // Binary subtype 4 is BSON's subtype for a UUID.
  bc::AppendBinaryElement(b, "collectionUUID", 4, uuid.bytes());
  bc::AppendDocumentElement(b, "documentKey", sub([&](std::vector<uint8_t>& d) {
                              bc::AppendInt64Element(d, "_id", doc);
                            }));
  // The hexadecimal constant does not fit a signed 64-bit integer, so its type is unsigned and the
  // product wraps modulo 2^64 instead of overflowing. Id 0 gives 0; equal ids give equal values.
  bc::AppendInt64Element(b, "_msh", doc * 0x9E3779B97F4A7C15LL);
  // The 40 bytes are what fullDocument adds besides the padding: 1 type, 13 name, 4 length, 13 for
  // _id, 8 around the string p and 1 terminator. The comparison comes before the subtraction
  // because size_t would wrap below zero; 16 is the fallback.
  const size_t pad = 1024 > b.size() + 40 ? 1024 - b.size() - 40 : 16;
  bc::AppendDocumentElement(b, "fullDocument", sub([&](std::vector<uint8_t>& d) {
                              bc::AppendInt64Element(d, "_id", doc);
                              bc::AppendStringElement(d, "p", std::string(pad, 'x'));
                            }));
  (void)bc::AppendDocumentEnd(b, at);
  return quarro::bson::Raw(quarro::bson::SharedBytes(std::move(b)));
}

// Stands in for the database write at the end of the path: it reports success at once, so the time
// measured is that of the hand-off.
class CountingApplier final : public cea::ChangeEventApplier {
 public:
  explicit CountingApplier(int n)
      : name_("Change Event Applier " + std::to_string(n) + " (CRUD)") {}
  cea::LabeledError ApplyEvent(const tandry::tdcontext::C&, const cea::ApplyEventPtr&) override {
    applied.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  cea::LabeledError ApplyEventsBatch(const tandry::tdcontext::C&,
                                     const std::vector<cea::ApplyEventPtr>& events) override {
    applied.fetch_add(static_cast<int64_t>(events.size()), std::memory_order_relaxed);
    return nullptr;
  }
  std::string String() const override { return name_; }
  // Static, so the appliers of all 32 processors add to one total, which must be zeroed before
  // each iteration. Relaxed order is enough because the total is read only after the threads are
  // joined.
  static inline std::atomic<int64_t> applied{0};

 private:
  std::string name_;
};

// State built once and used by both benchmarks. The steps depend on each other: the client needs
// the cluster's address, the destination needs the client, and the persist call needs the
// destination, the retryer and both halves of the metadata.
struct Fixture {
  Fixture() {
    testcluster::ClusterOptions o;
    // The name must match replicaSet in the URI below.
    o.repl_set = "rs";
    o.members.resize(1);
    cluster = std::move(*testcluster::Cluster::Start(std::move(o)));
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + cluster->MemberAddresses()[0] + "/?replicaSet=rs");
    client = std::move(*quarro::Client::Connect({co}));
    dst = tandry::util::dbtypes::NewDestinationClient({client, co, {8, 0}, std::nullopt, {}});
    retryer =
        std::make_unique<tandry::retry::Retryer<>>(tandry::retry::New(tandry::retry::Settings{}));
    (void)tandry::resumedata::CreateResumeDataColl(Root(), dst, *retryer);
    metadata = std::make_shared<sm::SyncedMetadata>();
    metadata->ReplaceResumedata(
        std::make_shared<sm::ResumeData>(tandry::resumedata::NewResumeData("tandry-1", 1)));
    tandry::globalstate::Options gso;
    gso.Coordinator = "tandry-1";
    metadata->ReplaceGlobalState(std::make_shared<sm::GlobalState>(tandry::globalstate::New(gso)));
    (void)metadata->CallWithWriteDataAndPersist(
        Root(), sm::InsertResumeData, dst, *retryer,
        [](const tandry::tdcontext::C&, sm::ResumeData*, sm::GlobalState*) -> cea::LabeledError {
          // Leaves both structures as they were set above; the call is made for its persist step.
          return nullptr;
        });
    stats = tandry::statistics::NewStats(tandry::retry::Settings{});
    stats->InitLastAppliedCrudTs(1, {});
    uuid_map = std::make_shared<tandry::globalstate::GlobalUUIDMap>(tandry::retry::Settings{});
    quarrogo::uuid::UUID::Bytes ub{};
    for (int i = 0; i < 16; ++i) ub[i] = static_cast<uint8_t>(i + 1);
    const quarrogo::uuid::UUID uuid(ub);
    auto shared_uuid = std::make_shared<const quarrogo::uuid::UUID>(uuid);
    // Avoids regrowing, and so moving, two million pointers while the list fills.
    events.reserve(kEvents);
    // The events are built before any clock runs and are const, so every iteration of both
    // benchmarks hands on the same objects. At about 1 KiB each they hold roughly 2 GB.
    for (int64_t s = 1; s <= kEvents; ++s) {
      events.push_back(std::make_shared<const cea::payload::DispatchEvent>(InsertEvent(s, uuid),
                                                                           shared_uuid, 0));
    }
  }
  std::unique_ptr<testcluster::Cluster> cluster;
  std::shared_ptr<quarro::Client> client;
  sm::DstClient dst;
  std::unique_ptr<tandry::retry::Retryer<>> retryer;
  std::shared_ptr<sm::SyncedMetadata> metadata;
  std::shared_ptr<tandry::statistics::Stats> stats;
  std::shared_ptr<tandry::globalstate::GlobalUUIDMap> uuid_map;
  std::vector<std::shared_ptr<const cea::payload::DispatchEvent>> events;
};

Fixture& TheFixture() {
  // Never deleted, so no destructor runs for it at process exit.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_CEAHandOff(benchmark::State& state) {
  Fixture& f = TheFixture();
  const tandry::tdcontext::C& ctx = Root();
  for (auto _ : state) {
    state.PauseTiming();
    CountingApplier::applied = 0;
    auto reader = std::make_shared<cea::ReaderQueue>(1'000'000);
    auto barriers = std::make_shared<cea::BarrierMap>();
    // All the events of a pass add up to about 2 GB, below this 4 GiB limit even if nothing were
    // given back. The int64_t matters: 4 << 30 does not fit an int.
    auto limiter = std::make_shared<cea::CEAMemoryLimiter>(int64_t{4} << 30);
    std::vector<std::shared_ptr<cea::ProcessorQueue>> queues;
    std::vector<std::unique_ptr<cea::ChangeEventProcessor>> processors;
    for (int i = 0; i < kProcessors; ++i) {
      // Splits 8,000,000 evenly: 250,000 for each of the 32 queues. A queue's position in the list
      // equals its processor's threadID.
      queues.push_back(std::make_shared<cea::ProcessorQueue>(8'000'000 / kProcessors));
      processors.push_back(std::make_unique<cea::ChangeEventProcessor>(
          ctx, cea::ProcessorParams{.stats = f.stats,
                                    .payloadCh = queues.back(),
                                    .threadID = i,
                                    .applier = std::make_shared<CountingApplier>(i),
                                    .batchBoundaryBarriers = barriers,
                                    .ceaMemoryLimiter = limiter,
                                    .maxFlushInterval = std::chrono::milliseconds(100),
                                    .maxCRUDTransactionSize = 50,
                                    .ceaGroupIDAttr = cea::CreateCEAGroupIDAttribute("crud", 0)}));
    }
    cea::DispatcherParams dp;
    dp.checkpointIntervalSec = 1;
    dp.bufferedPayloadCh = reader;
    dp.processorChs = queues;
    // The same barrier map the processors hold, so both sides meet on one object.
    dp.checkpointBoundaryBarriers = barriers;
    dp.hashFunc = std::make_shared<tandry::eventutil::HashFunc>();
    dp.syncedMetadata = f.metadata;
    dp.stats = f.stats;
    dp.client = f.dst;
    dp.uuidMap = f.uuid_map;
    cea::ChangeStreamDispatcher dispatcher(ctx, std::move(dp));
    state.ResumeTiming();

    // Thread starts, joins and the teardown of this iteration's objects fall within the timed
    // part; only the construction above does not.
    std::vector<std::thread> threads;
    for (auto& p : processors) threads.emplace_back([&ctx, p = p.get()] { (void)p->Run(ctx); });
    cea::LabeledError dispatcher_err;
    threads.emplace_back([&] { dispatcher_err = dispatcher.Run(ctx); });
    std::vector<cea::ReaderToDispatcherPtr> run;
    run.reserve(kReaderRun);
    // The benchmark's own thread plays the reader. It charges an event's size to the limiter
    // before the event is queued; on an error it stops early but still reaches Close, so the other
    // threads can end.
    for (const auto& ev : f.events) {
      if (limiter->IncrementCounter(ctx, static_cast<int64_t>(ev->Event.size()))) {
        state.SkipWithError("limiter");
        break;
      }
      run.push_back(ev);
      // The run is not cleared here, so this relies on PushAll leaving it empty: otherwise its
      // size would pass 1024 and the equality would not hold again. 2,000,000 events make 1953
      // full runs and a last one of 128, pushed after the loop.
      if (run.size() == kReaderRun) (void)reader->PushAll(ctx, run);
    }
    (void)reader->PushAll(ctx, run);
    // Must follow the last push. Only the reader queue is closed here; the processors have to
    // finish through the dispatcher, or the joins below would wait forever.
    reader->Close();
    for (std::thread& t : threads) t.join();
    if (dispatcher_err) state.SkipWithError(dispatcher_err.Message().c_str());
    // Equality catches duplicated events as well as missing ones, and also an error from a
    // processor's Run, whose result is dropped, if it cost any events.
    if (CountingApplier::applied != kEvents) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_ChannelPerItem(benchmark::State& state) {
  Fixture& f = TheFixture();
  const base::Context ctx;
  for (auto _ : state) {
    base::Channel<std::shared_ptr<const cea::payload::DispatchEvent>> ch(1024);
    int64_t received = 0;
    std::thread consumer([&] {
      for (;;) {
        auto got = ch.Recv(ctx);
        // Ends on a failed receive or an empty one. The events come from make_shared, so a real
        // one is never null and cannot stop the loop early.
        if (!got || !*got) break;
        ++received;
      }
    });
    for (const auto& ev : f.events) (void)ch.Send(ctx, ev);
    ch.Close();
    // Joining first makes the plain counter received readable without an atomic.
    consumer.join();
    if (received != kEvents) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// Wall time is used because most of the work runs on threads other than the one being timed.
// Changing the iteration count here also changes the names that main must pass.
BENCHMARK(BM_CEAHandOff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ChannelPerItem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  (void)TheFixture();
  // The pair is named as the table prints it: a fixed iteration count is part of the name.
  return tandry_bench::RunWithRateReport(
      argc, argv, {{"BM_CEAHandOff/iterations:3", "BM_ChannelPerItem/iterations:3"}},
      tandry_bench::RateUnit::kItemsPerSecond);
}
