// Reading change events through the client's change stream, beside the same aggregate and
// getMores written by hand on a raw socket to the same in-process test server in the same run.
// The collection holds 100k insert events of 1 KiB documents; every pass reads all of them from
// one resume token.
//
//   BM_ChangeStreamTryNext   TryNext and Current for every event          vs BM_RawChangeStreamScan
//   BM_ChangeStreamDecode    TryNext and Decode into an event record      vs the serial bound
//   BM_EventUnmarshal        the in-memory decode of the same event bytes    1 / (1/raw + 1/decode)
//
// Rates are bytes of events per second of wall time (the server works on other threads, so the
// thread's CPU clock would not see the round trips). After the table, interleaved rounds print the
// median ratio of each pair and its spread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "testcluster/cluster.h"
#include "testcluster/raw_client.h"

namespace benchev {

struct Namespace {
  std::string DB;
  std::string Coll;
};
TANDRY_RECORD(Namespace, "benchev.Namespace", TANDRY_FIELD(DB, "bson:\"db\""),
              TANDRY_FIELD(Coll, "bson:\"coll\""));

// What the sync keeps of an event: the token and key as they came, the document still encoded.
struct Event {
  quarro::bson::Raw ID;
  std::string OperationType;
  quarro::bson::Timestamp ClusterTime;
  Namespace NS;
  quarro::bson::Raw DocumentKey;
  quarro::bson::Raw FullDocument;
};
TANDRY_RECORD(Event, "benchev.Event", TANDRY_FIELD(ID, "bson:\"_id\""),
              TANDRY_FIELD(OperationType, "bson:\"operationType\""),
              TANDRY_FIELD(ClusterTime, "bson:\"clusterTime\""), TANDRY_FIELD(NS, "bson:\"ns\""),
              TANDRY_FIELD(DocumentKey, "bson:\"documentKey\""),
              TANDRY_FIELD(FullDocument, "bson:\"fullDocument\""));

}  // namespace benchev

namespace {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kEvents = 100000;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "change_stream_bench: %s\n", what);
    std::exit(1);
  }
}

// One OP_MSG: header, flags 0, the body section, and a document sequence when `sequence` is set.
Bytes Msg(int32_t request_id, const Bytes& body, const std::string& seq_name = "",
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
std::span<const uint8_t> ReplyBody(std::span<const uint8_t> reply) {
  Check(reply.size() > 21 && reply[20] == 0, "unexpected reply framing");
  int32_t len = 0;
  std::memcpy(&len, reply.data() + 21, 4);
  return reply.subspan(21, static_cast<size_t>(len));
}

class Bench {
 public:
  void Setup() {
    testcluster::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    auto c = testcluster::Cluster::Start(std::move(o));
    Check(c.has_value(), "cluster did not start");
    cluster_ = std::move(*c);
    port_ = cluster_->member_port(0);

    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs");
    auto client = quarro::Client::Connect({co});
    Check(client.has_value(), "client did not connect");
    client_ = std::move(*client);

    // The token before the first insert: every pass starts there.
    auto cs = Open(nullptr);
    token_ = cs->ResumeToken();
    Check(!token_.empty(), "no starting token");
    (void)cs->Close(ctx_);

    auto raw = testcluster::RawClient::Connect(port_);
    Check(raw.has_value(), "raw connect");
    tandry_bench::Lcg rng;
    int32_t id = 1;
    for (int64_t n = 0; n < kEvents; n += 1000) {
      Bytes docs;
      for (int i = 0; i < 1000; ++i) tandry_bench::AppendSampleDocument(docs, rng, n + i);
      Bytes body;
      const int32_t at = bc::AppendDocumentStart(body);
      bc::AppendStringElement(body, "insert", "c");
      bc::AppendStringElement(body, "$db", "db");
      (void)bc::AppendDocumentEnd(body, at);
      Check(!raw->Write(Msg(id++, body, "documents", docs)), "insert write");
      auto reply = raw->Read();
      Check(reply.has_value(), "insert reply");
      Check(bc::Document(ReplyBody(*reply)).Lookup("n").AsInt64OK() == 1000, "insert count");
    }

    // The event bytes, for the in-memory decode.
    auto all = Open(&token_);
    while (static_cast<int64_t>(events_.size()) < kEvents && all->TryNext(ctx_)) {
      events_.emplace_back(all->Current.bytes().begin(), all->Current.bytes().end());
      event_bytes_ += static_cast<double>(all->Current.size());
    }
    Check(static_cast<int64_t>(events_.size()) == kEvents, "not every event came back");
    (void)all->Close(ctx_);

    // The passes run on a client of their own: the server thread that served the setup's reads
    // would otherwise start them with its allocator state skewed, which the raw scan's fresh
    // connection does not share.
    all.reset();
    (void)client_->Disconnect(ctx_);
    auto fresh = quarro::Client::Connect({co});
    Check(fresh.has_value(), "client did not reconnect");
    client_ = std::move(*fresh);
  }

  double bytes() const { return event_bytes_; }

  std::unique_ptr<quarro::ChangeStream> Open(const quarro::bson::Raw* token) {
    quarro::Pipeline pipeline;
    auto opts = quarro::options::ChangeStream();
    if (token != nullptr) opts.SetResumeAfter(*token);
    auto cs = client_->Database("db").Collection("c").Watch(
        ctx_, base::reflect::Value::OfConst(pipeline), {&opts});
    Check(cs.has_value(), "watch failed");
    return std::move(*cs);
  }

  void TryNextPass() {
    auto cs = Open(&token_);
    int64_t n = 0;
    size_t sum = 0;
    while (n < kEvents) {
      if (!cs->TryNext(ctx_)) {
        Check(!cs->Err(), "stream failed");
        continue;
      }
      sum += cs->Current.size();
      ++n;
    }
    benchmark::DoNotOptimize(sum);
    (void)cs->Close(ctx_);
  }

  void DecodePass() {
    auto cs = Open(&token_);
    int64_t n = 0;
    benchev::Event ev;
    while (n < kEvents) {
      if (!cs->TryNext(ctx_)) {
        Check(!cs->Err(), "stream failed");
        continue;
      }
      Check(!cs->Decode(base::reflect::Value::Of(ev)), "decode failed");
      ++n;
    }
    benchmark::DoNotOptimize(ev.ClusterTime.T);
    (void)cs->Close(ctx_);
  }

  void UnmarshalPass() {
    benchev::Event ev;
    for (const Bytes& e : events_) {
      Check(!quarro::bson::Unmarshal(e, ev), "unmarshal failed");
    }
    benchmark::DoNotOptimize(ev.ClusterTime.T);
  }

  // The same aggregate and getMores by hand: build, send, read, walk each batch's events.
  void RawPass() {
    if (!raw_) {
      auto r = testcluster::RawClient::Connect(port_);
      Check(r.has_value(), "raw connect");
      raw_ = std::make_unique<testcluster::RawClient>(std::move(*r));
    }
    Bytes cmd;
    int32_t at = bc::AppendDocumentStart(cmd);
    bc::AppendStringElement(cmd, "aggregate", "c");
    const int32_t arr = bc::AppendArrayElementStart(cmd, "pipeline");
    const int32_t stage = bc::AppendDocumentElementStart(cmd, "0");
    const int32_t spec = bc::AppendDocumentElementStart(cmd, "$changeStream");
    bc::AppendDocumentElement(cmd, "resumeAfter", token_.bytes());
    (void)bc::AppendDocumentEnd(cmd, spec);
    (void)bc::AppendDocumentEnd(cmd, stage);
    (void)bc::AppendArrayEnd(cmd, arr);
    const int32_t cur = bc::AppendDocumentElementStart(cmd, "cursor");
    (void)bc::AppendDocumentEnd(cmd, cur);
    bc::AppendStringElement(cmd, "$db", "db");
    (void)bc::AppendDocumentEnd(cmd, at);
    Check(!raw_->Write(Msg(next_id_++, cmd)), "aggregate write");
    int64_t n = 0;
    size_t sum = 0;
    int64_t id = 0;
    const char* batch_key = "firstBatch";
    for (;;) {
      auto reply = raw_->ReadInto(buf_);
      Check(reply.has_value(), "raw read");
      const bc::Document body(ReplyBody(*reply));
      auto cursor = body.Lookup("cursor").DocumentOK();
      Check(cursor.has_value(), "no cursor in reply");
      id = cursor->Lookup("id").Int64OK().value_or(0);
      auto batch = cursor->Lookup(batch_key).ArrayOK();
      Check(batch.has_value(), "no batch");
      auto values = batch->Values();
      Check(values.has_value(), "bad batch");
      for (const bc::Value& v : *values) {
        sum += v.data.size();
        ++n;
      }
      if (n >= kEvents || id == 0) break;
      Bytes gm;
      at = bc::AppendDocumentStart(gm);
      bc::AppendInt64Element(gm, "getMore", id);
      bc::AppendStringElement(gm, "collection", "c");
      bc::AppendStringElement(gm, "$db", "db");
      (void)bc::AppendDocumentEnd(gm, at);
      Check(!raw_->Write(Msg(next_id_++, gm)), "getMore write");
      batch_key = "nextBatch";
    }
    Check(n == kEvents, "raw scan saw a different count");
    benchmark::DoNotOptimize(sum);
    Bytes kill;
    at = bc::AppendDocumentStart(kill);
    bc::AppendStringElement(kill, "killCursors", "c");
    const int32_t ids = bc::AppendArrayElementStart(kill, "cursors");
    bc::AppendInt64Element(kill, "0", id);
    (void)bc::AppendArrayEnd(kill, ids);
    bc::AppendStringElement(kill, "$db", "db");
    (void)bc::AppendDocumentEnd(kill, at);
    Check(!raw_->Write(Msg(next_id_++, kill)), "killCursors write");
    Check(raw_->ReadInto(buf_).has_value(), "killCursors reply");
  }

 private:
  base::Context ctx_;
  std::unique_ptr<testcluster::Cluster> cluster_;
  uint16_t port_ = 0;
  std::shared_ptr<quarro::Client> client_;
  quarro::bson::Raw token_;
  std::vector<Bytes> events_;
  double event_bytes_ = 0;
  std::unique_ptr<testcluster::RawClient> raw_;
  Bytes buf_;
  int32_t next_id_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  const tandry_bench::RoundOptions ro = tandry_bench::TakeRoundOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench b;
  b.Setup();
  const tandry_bench::WallPass cases[] = {
      {"BM_ChangeStreamTryNext", [&] { b.TryNextPass(); }},
      {"BM_RawChangeStreamScan", [&] { b.RawPass(); }},
      {"BM_ChangeStreamDecode", [&] { b.DecodePass(); }},
      {"BM_EventUnmarshal", [&] { b.UnmarshalPass(); }},
  };
  const double bytes = b.bytes();
  if (ro.table) {
    tandry_bench::RegisterWallPasses(cases, bytes);
    tandry_bench::RateReporter reporter(
        {{"BM_ChangeStreamTryNext/real_time", "BM_RawChangeStreamScan/real_time"}},
        tandry_bench::RateUnit::kMBPerSecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  if (ro.rounds > 0) {
    // Each round runs every case once, the order turned around every other round.
    std::vector<double> try_ratio, decode_ratio, rates[4];
    for (int round = 0; round < ro.rounds; ++round) {
      double t[4];
      for (int k = 0; k < 4; ++k) {
        const int i = round % 2 == 0 ? k : 3 - k;
        t[i] = tandry_bench::WallSeconds(cases[i].pass);
      }
      for (int i = 0; i < 4; ++i) rates[i].push_back(bytes / t[i]);
      try_ratio.push_back(t[1] / t[0]);
      // The serial bound reads and decodes one after the other: 1 / (1/raw + 1/decode).
      decode_ratio.push_back((t[1] + t[3]) / t[2]);
    }
    auto range = [](const std::vector<double>& v) {
      return std::make_pair(*std::min_element(v.begin(), v.end()),
                            *std::max_element(v.begin(), v.end()));
    };
    const double raw = tandry_bench::Median(rates[1]);
    const double unmarshal = tandry_bench::Median(rates[3]);
    std::printf("\nround summary (%d interleaved rounds, wall time, medians, decimal units):\n",
                ro.rounds);
    auto [tlo, thi] = range(try_ratio);
    std::printf("  %-24s %9.1f MB/s   reference %-24s %9.1f MB/s   ratio %6.1f%% (%.1f..%.1f%%)\n",
                cases[0].name, tandry_bench::Median(rates[0]) / 1e6, cases[1].name, raw / 1e6,
                100 * tandry_bench::Median(try_ratio), 100 * tlo, 100 * thi);
    auto [dlo, dhi] = range(decode_ratio);
    std::printf("  %-24s %9.1f MB/s   reference %-24s %9.1f MB/s   ratio %6.1f%% (%.1f..%.1f%%)\n",
                cases[2].name, tandry_bench::Median(rates[2]) / 1e6, "serial bound",
                1 / (1 / raw + 1 / unmarshal) / 1e6, 100 * tandry_bench::Median(decode_ratio),
                100 * dlo, 100 * dhi);
    std::printf("  %-24s %9.1f MB/s\n", cases[3].name, unmarshal / 1e6);
    std::fflush(stdout);
  }
  benchmark::Shutdown();
  return 0;
}
