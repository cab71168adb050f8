// The client's read path beside a raw socket to the same in-process test server, in the same run:
// BM_ClientFindScan reads the 100k 1 KiB documents of the sample batch with Collection::Find,
// touching each document only through Next and Current; BM_RawFindScan sends the same find and
// getMore commands by hand on one socket and walks each batch's documents by their length
// prefixes, decoding nothing; BM_ClientFindDecode also decodes each document into a record, for
// information. Both scans use the server's default batch sizes. Rates are document bytes per
// second of wall time (the server works on its own threads). After the table, --rounds=N (default
// 3) interleaved rounds of the two scans print their per-round ratio and its median, which a
// loaded machine disturbs less than the table's separate runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "bench/array_documents.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/wire/wire.h"

namespace benchread {

struct Address {
  std::string street;
  std::string city;
  int32_t zip = 0;
};
TANDRY_RECORD(Address, "benchread.Address", TANDRY_FIELD(street, "bson:\"street\""),
              TANDRY_FIELD(city, "bson:\"city\""), TANDRY_FIELD(zip, "bson:\"zip\""));

// Some of a sample document's fields; the others are skipped by the decoder.
struct Row {
  quarro::bson::ObjectID id;
  std::string field0;
  int32_t field1 = 0;
  int64_t field2 = 0;
  double field3 = 0;
  bool field6 = false;
  Address address;
  std::vector<std::string> tags;
  std::string note;
};
TANDRY_RECORD(Row, "benchread.Row", TANDRY_FIELD(id, "bson:\"_id\""),
              TANDRY_FIELD(field0, "bson:\"field0\""), TANDRY_FIELD(field1, "bson:\"field1\""),
              TANDRY_FIELD(field2, "bson:\"field2\""), TANDRY_FIELD(field3, "bson:\"field3\""),
              TANDRY_FIELD(field6, "bson:\"field6\""), TANDRY_FIELD(address, "bson:\"address\""),
              TANDRY_FIELD(tags, "bson:\"tags\""), TANDRY_FIELD(note, "bson:\"note\""));

}  // namespace benchread

namespace {

using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;

constexpr size_t kDocuments = 100'000;
constexpr size_t kDocsPerInsert = 46'000;  // about 47 MB: within a 48 MB message
constexpr const char* kDb = "bench";
constexpr const char* kColl = "read";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "client_read_bench: %s\n", what.c_str());
  std::abort();
}

const Bytes& Sample() {
  static const Bytes batch = tandry_bench::MakeSampleBatch(kDocuments * 1024);
  return batch;
}

int32_t next_request_id = 1;

Bytes Msg(tc::Document body, const std::vector<tc::DocumentSequence>& sequences = {}) {
  body.Append("$db", tc::Value::String(kDb));
  Bytes b = tc::EncodeDocument(body);
  return tc::BuildOpMsg(next_request_id++, 0, 0, b, sequences);
}

// The body of an OP_MSG reply, viewed in place: header (16), flags (4), section kind (1).
std::span<const uint8_t> ReplyBody(std::span<const uint8_t> reply) {
  if (reply.size() < 26) Fail("short reply");
  return reply.subspan(21);
}

// The server, loaded once with the sample batch, a raw connection to it and a client.
struct Setup {
  std::unique_ptr<tc::Server> server;
  std::unique_ptr<tc::RawClient> raw;
  Bytes read_buffer;
  std::shared_ptr<quarro::Client> client;
  std::optional<quarro::Collection> coll;

  static Setup& Get() {
    static Setup s = [] {
      Setup s;
      // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
      auto server = tc::Server::Start(tc::ServerOptions());
      if (!server) Fail("server: " + server.error().Message());
      s.server = std::move(*server);
      auto raw = tc::RawClient::Connect(s.server->port());
      if (!raw) Fail("connect");
      s.raw = std::make_unique<tc::RawClient>(std::move(*raw));
      s.Load();
      auto co = quarro::options::Client();
      co->ApplyURI("quarrodb://127.0.0.1:" + std::to_string(s.server->port()) + "/");
      auto client = quarro::Client::Connect({co});
      if (!client) Fail("client: " + client.error().Message());
      s.client = std::move(*client);
      s.coll.emplace(s.client->Database(kDb).Collection(kColl));
      return s;
    }();
    return s;
  }

  // The reply views the read buffer until the next round trip.
  std::span<const uint8_t> RoundTrip(const Bytes& message) {
    if (raw->Write(message)) Fail("write");
    auto reply = raw->ReadInto(read_buffer, std::chrono::seconds(60));
    if (!reply) Fail("read");
    return *reply;
  }

  // The sample batch in insert messages (document sequences).
  void Load() {
    std::vector<std::span<const uint8_t>> docs;
    const Bytes& b = Sample();
    for (size_t at = 0; at < b.size(); at += tandry_bench::kSampleDocumentBytes) {
      docs.emplace_back(b.data() + at, tandry_bench::kSampleDocumentBytes);
    }
    for (size_t at = 0; at < docs.size(); at += kDocsPerInsert) {
      tc::DocumentSequence seq;
      seq.identifier = "documents";
      seq.documents.assign(docs.begin() + at,
                           docs.begin() + std::min(docs.size(), at + kDocsPerInsert));
      tc::Document body;
      body.Append("insert", tc::Value::String(kColl));
      auto n = quarro::bsoncore::Document(ReplyBody(RoundTrip(Msg(body, {seq})))).Lookup("n");
      if (n.AsInt64() != static_cast<int64_t>(seq.documents.size())) Fail("insert");
    }
  }
};

// The document bytes of a cursor reply's batch, walked by the documents' length prefixes; sets
// `id` to the cursor id. Only the reply's top level and its cursor document are looked up.
size_t WalkBatch(std::span<const uint8_t> body, int64_t& id) {
  const quarro::bsoncore::Document cursor =
      quarro::bsoncore::Document(body).Lookup("cursor").Document();
  id = cursor.Lookup("id").AsInt64();
  auto batch = cursor.LookupErr("firstBatch");
  if (!batch) batch = cursor.LookupErr("nextBatch");
  if (!batch) Fail("no batch");
  size_t bytes = 0;
  tandry_bench::ForEachArrayDocument(batch->data,
                                     [&](std::span<const uint8_t> doc) { bytes += doc.size(); });
  return bytes;
}

// find and getMore by hand, the server's default batch sizes: the document bytes read.
size_t RawScan() {
  Setup& s = Setup::Get();
  tc::Document find;
  find.Append("find", tc::Value::String(kColl));
  int64_t id = 0;
  size_t bytes = WalkBatch(ReplyBody(s.RoundTrip(Msg(find))), id);
  while (id != 0) {
    tc::Document more;
    more.Append("getMore", tc::Value::Int64(id)).Append("collection", tc::Value::String(kColl));
    bytes += WalkBatch(ReplyBody(s.RoundTrip(Msg(more))), id);
  }
  return bytes;
}

const quarro::bson::D& Everything() {
  static const quarro::bson::D empty;
  return empty;
}

// Collection::Find, Next and Current only: the document bytes read.
size_t ClientScan() {
  Setup& s = Setup::Get();
  const base::Context ctx;
  auto cur = s.coll->Find(ctx, base::reflect::Value::OfConst(Everything()));
  if (!cur) Fail("find: " + cur.error().Message());
  size_t bytes = 0;
  while ((*cur)->Next(ctx)) bytes += (*cur)->Current.size();
  if ((*cur)->Err()) Fail("next: " + (*cur)->Err().Message());
  return bytes;
}

size_t ClientDecode() {
  Setup& s = Setup::Get();
  const base::Context ctx;
  auto cur = s.coll->Find(ctx, base::reflect::Value::OfConst(Everything()));
  if (!cur) Fail("find: " + cur.error().Message());
  size_t bytes = 0;
  benchread::Row row;
  while ((*cur)->Next(ctx)) {
    if (base::Error err = (*cur)->Decode(base::reflect::Value::Of(row))) {
      Fail("decode: " + err.Message());
    }
    bytes += (*cur)->Current.size();
  }
  if ((*cur)->Err()) Fail("next: " + (*cur)->Err().Message());
  return bytes;
}

void Run(benchmark::State& state, size_t (*scan)()) {
  Setup::Get();
  for (auto _ : state) {
    if (scan() != Sample().size()) Fail("short scan");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

void BM_RawFindScan(benchmark::State& state) { Run(state, RawScan); }
void BM_ClientFindScan(benchmark::State& state) { Run(state, ClientScan); }
void BM_ClientFindDecode(benchmark::State& state) { Run(state, ClientDecode); }

BENCHMARK(BM_RawFindScan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientFindScan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientFindDecode)->UseRealTime()->Unit(benchmark::kMillisecond);

double Seconds(size_t (*scan)()) {
  const auto start = std::chrono::steady_clock::now();
  if (scan() != Sample().size()) Fail("short scan");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds of the raw and the client scan back to back (their order swapped every other round),
// each side the best of three passes; the per-round ratios and their median.
void PrintRounds(int rounds) {
  if (rounds <= 0) return;
  tandry_bench::PrintBestOfThreeRounds(
      "FindScan", "BM_ClientFindScan", "BM_RawFindScan", rounds,
      static_cast<double>(Sample().size()), [] { return Seconds(ClientScan); },
      [] { return Seconds(RawScan); });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 3}).rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tandry_bench::RateReporter reporter(
      {{"BM_ClientFindScan", "BM_RawFindScan"}, {"BM_ClientFindDecode", "BM_RawFindScan"}},
      tandry_bench::RateUnit::kMBPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRounds(rounds);
  benchmark::Shutdown();
  return 0;
}
