// A CRUD change stream reader of change event application against a quarro-testd process, beside
// the same stream read by hand on a raw connection, in the same run. The source holds 1M insert
// events of 1 KiB documents, followed by one insert into a second collection whose time is the
// commit time, so every pass reads the same events and ends on an event, not on an idle wait.
//
//   BM_ChangeStreamReader   ChangeStreamReader::Run from the start time into its queue, with a
//                           consumer thread that drains the queue and frees the memory limiter
//   BM_RawChangeStreamScan  the reader's aggregate (its $changeStream fields and stages) and
//                           getMores of 500 on a testcluster::RawClient, walking every event
//
// Rates are bytes of events per second of wall time (the server works in another process). After
// the table, interleaved rounds (--rounds=N, default 3) print the median of the per-round ratios.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "bench/testd_processes.h"
#include "internal/tandry/cea/change_stream_reader.h"
#include "internal/tandry/cea/memory_limiter.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/logger/logger.h"
#include "testcluster/raw_client.h"

namespace {

namespace bc = quarro::bsoncore;
namespace bson = quarro::bson;
namespace cea = tandry::cea;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kEvents = 1'000'000;
constexpr int kInsertsPerMessage = 1000;
constexpr int kLoaders = 4;
constexpr char kTandryID[] = "coordinator";

constexpr std::string_view kBench = "change_stream_reader_bench";

[[noreturn]] void Fail(const std::string& what) { tandry_bench::FailAndKillServers(kBench, what); }

// One OP_MSG: header, flags 0, the body section, and a document sequence when `seq_name` is set.
Bytes Msg(int32_t request_id, std::span<const uint8_t> body, const std::string& seq_name = "",
          std::span<const uint8_t> sequence = {}) {
  Bytes m(16, 0);
  auto put32 = [&](size_t at, int32_t v) { std::memcpy(m.data() + at, &v, 4); };
  m.insert(m.end(), 4, 0);  // flags
  m.push_back(0);
  m.insert(m.end(), body.begin(), body.end());
  if (!seq_name.empty()) {
    m.push_back(1);
    const size_t at = m.size();
    m.insert(m.end(), 4, 0);
    m.insert(m.end(), seq_name.begin(), seq_name.end());
    m.push_back(0);
    m.insert(m.end(), sequence.begin(), sequence.end());
    put32(at, static_cast<int32_t>(m.size() - at));
  }
  put32(0, static_cast<int32_t>(m.size()));
  put32(4, request_id);
  put32(8, 0);
  put32(12, 2013);
  return m;
}

// The body of an OP_MSG reply (a view into reply).
bc::Document ReplyBody(std::span<const uint8_t> reply) {
  if (reply.size() <= 21 || reply[20] != 0) Fail("unexpected reply framing");
  int32_t len = 0;
  std::memcpy(&len, reply.data() + 21, 4);
  return bc::Document(reply.subspan(21, static_cast<size_t>(len)));
}

class Bench {
 public:
  void Setup() {
    // The history keeps every event of the run, with room for the images of 1M 1 KiB documents.
    testd_.Start("rs", {"--historyMaxChanges", "4194304", "--historyMaxBytes", "8589934592",
                        "--historyWindowSeconds", "86400"});

    auto admin = Connect();
    Command(*admin, "db", "create", "c");
    Command(*admin, "db", "create", "stop");
    start_at_ = TimeOf(Note(*admin));
    Load();
    // The commit time: an event in another collection after every insert.
    Bytes stop;
    const int32_t s = bc::AppendDocumentStart(stop);
    bc::AppendStringElement(stop, "insert", "stop");
    const int32_t docs = bc::AppendArrayElementStart(stop, "documents");
    const int32_t d = bc::AppendDocumentElementStart(stop, "0");
    bc::AppendInt32Element(stop, "_id", 1);
    (void)bc::AppendDocumentEnd(stop, d);
    (void)bc::AppendArrayEnd(stop, docs);
    bc::AppendStringElement(stop, "$db", "db");
    (void)bc::AppendDocumentEnd(stop, s);
    if (admin->Write(Msg(next_id_++, stop))) Fail("stop insert write");
    auto reply = admin->ReadInto(buf_);
    if (!reply || ReplyBody(*reply).Lookup("n").AsInt64OK() != 1) Fail("stop insert");

    const tandry::tdcontext::C ctx = Ctx();
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + testd_.address() + "/?replicaSet=rs");
    auto client = quarro::Client::Connect({co});
    if (!client) Fail("client did not connect");
    client_ = std::move(*client);
    const quarrogo::versions::ServerVersion version{8, 0};
    src_ = tandry::util::dbtypes::NewSourceClient(
        {client_, co, version, tandry::util::dbtypes::CreatePerClientVersionFlags(version), {}});
    uuid_map_ = std::make_shared<tandry::globalstate::GlobalUUIDMap>(tandry::retry::Settings{});

    // The commit time is the stop event's: find it and measure the events before it.
    optypes_ = cea::OpTypeFilter::NewOpTypeIncludeFilter(&cea::types::CRUDApplierEvents);
    RawScan(&commit_ts_);
    smd_ = std::make_shared<tandry::syncedmetadata::SyncedMetadata>();
    auto rd = std::make_shared<tandry::resumedata::ResumeData>();
    rd->TandryID = kTandryID;
    rd->CurrentState = tandry::resumedata::StateCommitting;
    smd_->ReplaceResumedata(rd);
    auto gs = std::make_shared<tandry::globalstate::GlobalState>();
    gs->ChangeStreamCommitTs = commit_ts_;
    smd_->ReplaceGlobalState(gs);
  }

  double bytes() const { return event_bytes_; }

  // One reader over the whole stream, its queue drained as it fills.
  void ReaderPass() {
    const tandry::tdcontext::C ctx = Ctx();
    auto queue = std::make_shared<cea::ReaderQueue>(tandry::kTotalReaderQueueCapacity);
    auto limiter = std::make_shared<cea::CEAMemoryLimiter>(int64_t{4} << 30);
    cea::ChangeStreamReader reader(
        ctx,
        cea::ChangeStreamReaderParams{.tandryID = kTandryID,
                                      .srcClient = src_,
                                      .srcClusterName = "cluster0",
                                      .bufferedPayloadCh = queue,
                                      .optypeFilter = optypes_,
                                      .crudPartitionFilterOpt = cea::CRUDPartitionFilter{},
                                      .syncedMetadata = smd_,
                                      .isPerShardCS = false,
                                      .forDDL = false,
                                      .uuidMap = uuid_map_,
                                      .retrySettings = tandry::retry::Settings{},
                                      .ceaMemoryLimiter = limiter,
                                      .ceaGroupIDAttr = cea::CreateCEAGroupIDAttribute("crud", 0)});
    int64_t events = 0;
    double bytes = 0;
    std::thread consumer([&] {
      std::vector<cea::ReaderToDispatcherPtr> got;
      for (;;) {
        cea::ReaderQueue::PopResult r = queue->PopAll(ctx, got, 4096);
        for (const cea::ReaderToDispatcherPtr& p : got) {
          if (p->ReaderToDispatcherAction() != "dispatchEvent") continue;
          const auto& e = static_cast<const cea::payload::DispatchEvent&>(*p);
          limiter->DecrementCounter(static_cast<int64_t>(e.Event.size()));
          bytes += static_cast<double>(e.Event.size());
          ++events;
        }
        got.clear();
        if (r.closed || r.canceled) return;
      }
    });
    shared::labelederror::LabeledError err = reader.Run(ctx, nullptr, nullptr, start_at_, {});
    consumer.join();
    if (err) Fail("reader: " + err.Message());
    if (events != kEvents || bytes != event_bytes_) Fail("the reader sent a different stream");
  }

  // The same aggregate and getMores by hand: build, send, read, walk each batch's events.
  void RawPass() {
    bson::Timestamp unused;
    RawScan(&unused);
  }

 private:
  static const tandry::tdcontext::C& Ctx() {
    static const tandry::tdcontext::C root = tandry::tdcontext::New(
        base::Context(), {},
        shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(),
                                  eventlog::InfoLevel),
        std::make_shared<const tandry::tdcontext::HiddenFlagValues>());
    return root;
  }

  std::unique_ptr<testcluster::RawClient> Connect() const { return testd_.Connect(); }

  void Command(testcluster::RawClient& raw, const std::string& db, const std::string& name,
               const std::string& arg) {
    Bytes cmd;
    const int32_t at = bc::AppendDocumentStart(cmd);
    bc::AppendStringElement(cmd, name, arg);
    bc::AppendStringElement(cmd, "$db", db);
    (void)bc::AppendDocumentEnd(cmd, at);
    if (raw.Write(Msg(next_id_++, cmd))) Fail(name + " write");
    auto reply = raw.ReadInto(buf_);
    if (!reply || ReplyBody(*reply).Lookup("ok").AsInt64OK() != 1) Fail(name + " failed");
  }

  // A note moves the cluster time without an event; its reply's operation time.
  Bytes Note(testcluster::RawClient& raw) {
    Bytes cmd;
    const int32_t at = bc::AppendDocumentStart(cmd);
    bc::AppendInt32Element(cmd, "appendOplogNote", 1);
    const int32_t data = bc::AppendDocumentElementStart(cmd, "data");
    bc::AppendInt32Element(cmd, "bench", 1);
    (void)bc::AppendDocumentEnd(cmd, data);
    bc::AppendStringElement(cmd, "$db", "admin");
    (void)bc::AppendDocumentEnd(cmd, at);
    if (raw.Write(Msg(next_id_++, cmd))) Fail("note write");
    auto reply = raw.ReadInto(buf_);
    if (!reply) Fail("note read");
    const bc::Document body = ReplyBody(*reply);
    return Bytes(body.bytes().begin(), body.bytes().end());
  }
  static bson::Timestamp TimeOf(const Bytes& reply) {
    auto t = bc::Document(reply).Lookup("operationTime").TimestampOK();
    if (!t) Fail("no operationTime");
    return {t->t, t->i};
  }

  // The 1M documents, in messages of 1000 from a few connections.
  void Load() {
    std::atomic<int64_t> next{0};
    std::vector<std::jthread> loaders;
    for (int l = 0; l < kLoaders; ++l) {
      loaders.emplace_back([this, &next] {
        auto raw = Connect();
        Bytes buf;
        tandry_bench::Lcg rng;
        for (int64_t first = next.fetch_add(kInsertsPerMessage); first < kEvents;
             first = next.fetch_add(kInsertsPerMessage)) {
          Bytes docs;
          for (int i = 0; i < kInsertsPerMessage; ++i) {
            const size_t at = docs.size();
            tandry_bench::AppendSampleDocument(docs, rng, first + i);
            // Each loader draws the same ids: the document's number makes its _id unique (the
            // ObjectID's bytes follow the length, the type and "_id").
            const auto seq = static_cast<uint64_t>(first + i);
            for (int b = 0; b < 8; ++b) {
              docs[at + 4 + 1 + 4 + 4 + static_cast<size_t>(b)] =
                  static_cast<uint8_t>(seq >> (8 * (7 - b)));
            }
          }
          Bytes body;
          const int32_t at = bc::AppendDocumentStart(body);
          bc::AppendStringElement(body, "insert", "c");
          bc::AppendStringElement(body, "$db", "db");
          (void)bc::AppendDocumentEnd(body, at);
          if (raw->Write(Msg(static_cast<int32_t>(first + 1), body, "documents", docs))) {
            Fail("insert write");
          }
          auto reply = raw->ReadInto(buf, std::chrono::seconds(60));
          if (!reply || ReplyBody(*reply).Lookup("n").AsInt64OK() != kInsertsPerMessage) {
            Fail("insert reply");
          }
        }
      });
    }
  }

  // The reader's aggregate: its $changeStream fields and its stages, on the whole cluster.
  Bytes Aggregate() const {
    const cea::Pipeline pipeline = cea::CreatePipelineForChangeStreamReader(
        nullptr, optypes_, cea::CRUDPartitionFilter{}, false, nullptr,
        src_->VersionFlagIsEnabled(
            tandry::versionflags::PerClientVersionFlag::UseChangeStreamSplitLargeEvent));
    Bytes cmd;
    const int32_t at = bc::AppendDocumentStart(cmd);
    bc::AppendInt32Element(cmd, "aggregate", 1);
    const int32_t arr = bc::AppendArrayElementStart(cmd, "pipeline");
    const int32_t stage0 = bc::AppendDocumentElementStart(cmd, "0");
    const int32_t spec = bc::AppendDocumentElementStart(cmd, "$changeStream");
    bc::AppendBooleanElement(cmd, "allChangesForCluster", true);
    bc::AppendBooleanElement(cmd, "showExpandedEvents", true);
    bc::AppendTimestampElement(cmd, "startAtOperationTime", start_at_.T, start_at_.I);
    bc::AppendBooleanElement(cmd, "showRawUpdateDescription", true);
    bc::AppendBooleanElement(cmd, "showSystemEvents", true);
    (void)bc::AppendDocumentEnd(cmd, spec);
    (void)bc::AppendDocumentEnd(cmd, stage0);
    for (size_t i = 0; i < pipeline.size(); ++i) {
      auto stage = bson::Marshal(pipeline[i]);
      if (!stage) Fail("stage marshal");
      bc::AppendDocumentElement(cmd, std::to_string(i + 1), *stage);
    }
    (void)bc::AppendArrayEnd(cmd, arr);
    const int32_t cur = bc::AppendDocumentElementStart(cmd, "cursor");
    bc::AppendInt32Element(cmd, "batchSize", 0);
    (void)bc::AppendDocumentEnd(cmd, cur);
    bc::AppendStringElement(cmd, "$db", "admin");
    (void)bc::AppendDocumentEnd(cmd, at);
    return cmd;
  }

  // Reads the stream up to the first event outside db.c, whose cluster time lands in *stop_ts.
  // The first scan measures the events; later ones check they saw the same.
  void RawScan(bson::Timestamp* stop_ts) {
    if (!raw_) raw_ = Connect();
    if (aggregate_.empty()) aggregate_ = Aggregate();
    if (raw_->Write(Msg(next_id_++, aggregate_))) Fail("aggregate write");
    int64_t n = 0;
    double sum = 0;
    int64_t id = 0;
    const char* batch_key = "firstBatch";
    bool stopped = false;
    while (!stopped) {
      auto reply = raw_->ReadInto(buf_, std::chrono::seconds(60));
      if (!reply) Fail("raw read");
      const bc::Document body = ReplyBody(*reply);
      auto cursor = body.Lookup("cursor").DocumentOK();
      if (!cursor) Fail("no cursor in reply");
      id = cursor->Lookup("id").Int64OK().value_or(0);
      auto batch = cursor->Lookup(batch_key).ArrayOK();
      if (!batch) Fail("no batch");
      auto values = batch->Values();
      if (!values) Fail("bad batch");
      for (const bc::Value& v : *values) {
        const bc::Document event(v.data);
        if (event.Lookup("ns", "coll").StringValueOK() != "c") {
          auto t = event.Lookup("clusterTime").TimestampOK();
          if (!t) Fail("stop event without a time");
          *stop_ts = {t->t, t->i};
          stopped = true;
          break;
        }
        sum += static_cast<double>(v.data.size());
        ++n;
      }
      if (stopped) break;
      if (id == 0) Fail("the stream ended");
      Bytes gm;
      const int32_t at = bc::AppendDocumentStart(gm);
      bc::AppendInt64Element(gm, "getMore", id);
      bc::AppendStringElement(gm, "collection", "$cmd.aggregate");
      bc::AppendInt32Element(gm, "batchSize", cea::kCRUDReaderBatchSize);
      bc::AppendInt64Element(gm, "maxTimeMS", 1000);
      bc::AppendStringElement(gm, "$db", "admin");
      (void)bc::AppendDocumentEnd(gm, at);
      if (raw_->Write(Msg(next_id_++, gm))) Fail("getMore write");
      batch_key = "nextBatch";
    }
    if (n != kEvents) Fail("raw scan saw " + std::to_string(n) + " events");
    if (event_bytes_ == 0) event_bytes_ = sum;
    if (sum != event_bytes_) Fail("raw scan saw different events");
    Bytes kill_cmd;
    const int32_t at = bc::AppendDocumentStart(kill_cmd);
    bc::AppendStringElement(kill_cmd, "killCursors", "$cmd.aggregate");
    const int32_t ids = bc::AppendArrayElementStart(kill_cmd, "cursors");
    bc::AppendInt64Element(kill_cmd, "0", id);
    (void)bc::AppendArrayEnd(kill_cmd, ids);
    bc::AppendStringElement(kill_cmd, "$db", "admin");
    (void)bc::AppendDocumentEnd(kill_cmd, at);
    if (raw_->Write(Msg(next_id_++, kill_cmd))) Fail("killCursors write");
    if (!raw_->ReadInto(buf_)) Fail("killCursors reply");
  }

 public:
  void Stop() {
    raw_.reset();
    if (client_) (void)client_->Disconnect(Ctx());
    testd_.Stop();
  }

 private:
  tandry_bench::TestdProcess testd_{kBench, QUARRO_TESTD_PATH};
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<const tandry::util::dbtypes::SourceClient> src_;
  std::shared_ptr<const tandry::globalstate::GlobalUUIDMap> uuid_map_;
  std::shared_ptr<tandry::syncedmetadata::SyncedMetadata> smd_;
  std::optional<cea::OpTypeFilter> optypes_;
  bson::Timestamp start_at_{};
  bson::Timestamp commit_ts_{};
  double event_bytes_ = 0;
  std::unique_ptr<testcluster::RawClient> raw_;
  Bytes aggregate_;
  Bytes buf_;
  int32_t next_id_ = 1 << 24;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 3}).rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench b;
  b.Setup();
  // One untimed pass of each first: the server's pages and the client's pool are then warm.
  b.RawPass();
  b.ReaderPass();
  tandry_bench::RunReaderBesideRawScan(
      "ChangeStreamReader", {"BM_ChangeStreamReader", [&] { b.ReaderPass(); }},
      {"BM_RawChangeStreamScan", [&] { b.RawPass(); }}, rounds, b.bytes());
  benchmark::Shutdown();
  b.Stop();
  return 0;
}
