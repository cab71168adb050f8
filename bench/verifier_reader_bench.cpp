// The verifier's change stream reader beside the client's plain read of the same stream, in the
// same run, on an in-process test cluster (a one-member replica set). The cluster holds 100,000
// generated 1 KiB documents; ten multi-document updates then make 1M update events, whose full
// documents the stream looks up, followed by one insert into a second collection whose time is the
// reader's finish time, so every pass reads the same events and ends on an event.
//
//   BM_VerifierReader       csr::Reader::Run from the time before the updates to the finish
//                           time: every event checked, turned into a bundle and handed over in
//                           runs, a consumer thread taking each run at once
//   BM_RawChangeStreamScan  the same stream (the reader's stages and $changeStream options) read
//                           through ChangeStream::TryNext and Current alone
//
// Rates are bytes of events per second of wall time (the server builds the events on its own
// threads). --events=N reads N update events instead (a multiple of the documents, or fewer
// documents than 100,000). --rounds=N (default 1) adds N interleaved rounds of the two, best of
// three passes a side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rate_report.h"
#include "bench/testd_processes.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/versions/versions.h"
#include "shared/logger/logger.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "verifier/csr/reader.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace {

namespace tc = testcluster;
namespace bson = quarro::bson;
namespace csr = verifier::csr;

constexpr const char* kDb = "bench";
constexpr const char* kColl = "c";
constexpr int64_t kMaxDocuments = 100'000;
constexpr int64_t kDocumentBytes = 1024;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "verifier_reader_bench: %s\n", what.c_str());
  std::abort();
}

shared::logger::Logger QuietLogger() {
  return shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(),
                                   eventlog::WarnLevel);
}

class Bench {
 public:
  explicit Bench(int64_t events) : events_(events) {
    documents_ = std::min(events, kMaxDocuments);
    if (events <= 0 || events % documents_ != 0) Fail("--events must be a multiple of 100000");
  }

  void Setup() {
    // The history keeps every change of the run with its images.
    tc::ClusterOptions o;
    o.server.version = "7.0.0";
    o.server.history.max_changes = static_cast<size_t>(events_) * 2 + 1024;
    o.server.history.max_bytes = size_t{12} << 30;
    o.server.history.window_seconds = 86400;
    o.repl_set = "rs";
    o.members.resize(1);
    auto cluster = tc::Cluster::Start(std::move(o));
    if (!cluster) Fail("cluster: " + cluster.error().Message());
    cluster_ = std::move(*cluster);
    port_ = cluster_->member_port(0);

    auto raw = tc::RawClient::Connect(port_);
    if (!raw) Fail("raw connect: " + raw.error().Message());
    Cmd(*raw, kDb, tc::D({{"create", tc::S("stop")}}));
    auto generated = Cmd(*raw, kDb,
                         tc::D({{"testClusterGenerate", tc::S(kColl)},
                                {"count", tc::Value::Int64(documents_)},
                                {"size", tc::Value::Int64(kDocumentBytes)},
                                {"seed", tc::Value::Int64(114)}}));
    const tc::Value* inserted = generated.Get("inserted");
    if (inserted == nullptr || inserted->num != documents_) Fail("testClusterGenerate");
    start_at_ = OperationTime(
        Cmd(*raw, "admin",
            tc::D({{"appendOplogNote", tc::I(1)}, {"data", tc::Obj({{"bench", tc::I(1)}})}})));
    // Each round of updates changes every document once: one update event each.
    for (int64_t round = 0; round < events_ / documents_; ++round) {
      auto updated = Cmd(
          *raw, kDb,
          tc::D(
              {{"update", tc::S(kColl)},
               {"updates", tc::Arr({tc::Obj({{"q", tc::Obj({})},
                                             {"u", tc::Obj({{"$inc", tc::Obj({{"u", tc::I(1)}})}})},
                                             {"multi", tc::Value::Bool(true)}})})}}));
      const tc::Value* n = updated.Get("nModified");
      if (n == nullptr || n->num != documents_) Fail("update round");
    }
    finish_at_ =
        OperationTime(Cmd(*raw, kDb,
                          tc::D({{"insert", tc::S("stop")},
                                 {"documents", tc::Arr({tc::Obj({{"_id", tc::I(1)}})})}})));

    opts_ = quarro::options::Client();
    opts_->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs" +
                    tandry_bench::WireOptions());
    auto client = quarro::Client::Connect({opts_});
    if (!client) Fail("client: " + client.error().Message());
    client_ = std::move(*client);
    watcher_ = verifier::watcher::Client(client_, opts_, quarrogo::versions::ServerVersion(7, 0),
                                         quarrogo::clienttype::Source);
    settings_ = verifier::vsettings::New({});
    ctx_ = verifier::vcontext::Wrap(base::Context()).WithSettings(settings_);
    filter_ = std::make_shared<verifier::namespacefilter::Filter>();
    stages_ = NewReader()->PipelineForTest(csr::fullDocumentMode::included);
  }

  double bytes() const { return event_bytes_; }

  // The reader from the start time to the finish time, its runs taken by a consumer.
  void ReaderPass() {
    std::unique_ptr<csr::Reader> reader = NewReader();
    int64_t bundles = 0;
    std::thread consumer([&] {
      for (;;) {
        auto got = reader->EventBundleCh().Recv(ctx_);
        if (!got) Fail("consumer: " + got.error().Message());
        if (!*got) return;  // the reader closed the queue
        bundles += static_cast<int64_t>((*got)->size());
      }
    });
    base::Error err = reader->Run(ctx_, start_at_);
    consumer.join();
    if (err) Fail("reader: " + err.Message());
    if (bundles != events_ + 1) {
      Fail("the reader handed over " + std::to_string(bundles) + " bundles");
    }
  }

  // The same stream through TryNext and Current alone, up to the finish time's event.
  void RawPass() {
    // The reader's $changeStream options in its included mode, from the start time.
    auto opts = quarro::options::ChangeStream();
    opts.SetFullDocument(quarro::options::kFullDocumentUpdateLookup);
    auto custom = std::make_shared<bson::M>();
    (*custom)["matchCollectionUUIDForUpdateLookup"] = bson::Value(true);
    opts.SetCustomPipeline(custom);
    opts.SetStartAtOperationTime(std::make_shared<const bson::Timestamp>(start_at_));
    opts.SetShowExpandedEvents(true);
    auto cs = client_->Watch(ctx_, base::reflect::Value::OfConst(stages_), {&opts});
    if (!cs) Fail("watch: " + cs.error().Message());
    int64_t n = 0;
    double sum = 0;
    while (n <= events_) {
      if (!(*cs)->TryNext(ctx_)) {
        if (base::Error err = (*cs)->Err()) Fail("stream: " + err.Message());
        continue;
      }
      sum += static_cast<double>((*cs)->Current.size());
      ++n;
    }
    if ((*cs)->Current.Lookup("ns", "coll").StringValueOK() != "stop") {
      Fail("the stream did not end on the finish time's event");
    }
    (void)(*cs)->Close(ctx_);
    if (event_bytes_ == 0) event_bytes_ = sum;
    if (sum != event_bytes_) Fail("the raw scan saw other events");
  }

  void Stop() {
    if (client_) (void)client_->Disconnect(base::Context());
  }

 private:
  std::unique_ptr<csr::Reader> NewReader() const {
    return csr::New({.Logger = QuietLogger(),
                     .WatcherClient = watcher_,
                     .ClientType = quarrogo::clienttype::Source,
                     .ShardKeyMap = std::make_shared<csr::ShardKeyPatterns>(),
                     .NamespaceFilter = filter_,
                     .Settings = settings_,
                     .FinishAt = finish_at_});
  }

  static tc::Document Cmd(tc::RawClient& raw, std::string_view db, tc::Document cmd) {
    auto reply = raw.Command(db, std::move(cmd));
    if (!reply) Fail("command: " + reply.error().Message());
    const tc::Value* ok = reply->Get("ok");
    if (ok == nullptr || ok->AsDouble() != 1) Fail("command failed: " + tc::ToDebugString(*reply));
    return *std::move(reply);
  }
  static bson::Timestamp OperationTime(const tc::Document& reply) {
    const tc::Value* t = reply.Get("operationTime");
    if (t == nullptr || t->type != tc::Type::kTimestamp) Fail("no operationTime");
    const auto bits = static_cast<uint64_t>(t->num);
    return bson::Timestamp{static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
  }

  const int64_t events_;
  int64_t documents_ = 0;
  std::unique_ptr<tc::Cluster> cluster_;
  uint16_t port_ = 0;
  std::shared_ptr<quarro::options::ClientOptions> opts_;
  std::shared_ptr<quarro::Client> client_;
  verifier::watcher::Client watcher_;
  verifier::vsettings::Settings settings_;
  verifier::vcontext::Context ctx_;
  std::shared_ptr<const verifier::namespacefilter::Filter> filter_;
  bson::A stages_;
  bson::Timestamp start_at_{};
  bson::Timestamp finish_at_{};
  double event_bytes_ = 0;
};

// Takes --events=N out of argv.
int64_t TakeEvents(int& argc, char** argv) {
  int64_t events = 1'000'000;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--events=")) {
      events = std::atoll(argv[i] + std::strlen("--events="));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 1}).rounds;
  const int64_t events = TakeEvents(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench b(events);
  b.Setup();
  // One untimed pass of each first: the event bytes, and the server's and client's pools warm.
  b.RawPass();
  b.ReaderPass();
  std::printf("%lld update events, %.1f MB of events a pass\n", static_cast<long long>(events),
              b.bytes() / 1e6);
  tandry_bench::RunReaderBesideRawScan(
      "VerifierReader", {"BM_VerifierReader", [&] { b.ReaderPass(); }},
      {"BM_RawChangeStreamScan", [&] { b.RawPass(); }}, rounds, b.bytes());
  benchmark::Shutdown();
  b.Stop();
  return 0;
}
