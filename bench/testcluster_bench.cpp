// The test cluster's data path beside a raw loopback socket, in the same run: BM_TestdFindBatches
// reads the 100k 1 KiB documents of the sample batch with find and getMore on one connection,
// BM_TestdInsertBatches writes them in 48 MB insert messages (document sequences), and
// BM_LoopbackRaw sends 16 MiB messages over a loopback TCP socket to a thread that only reads
// them. BM_TestdChangeStreamScan reads 1M insert events of 1 KiB documents from a cluster change
// stream (aggregate, then getMore batches of 500, on one connection), beside the find batches;
// BM_TestdPartitionedStreamScan reads them through four cluster streams at once, each with the
// pipeline of one of the sync's four CRUD readers (its share by the hash of the document's key),
// beside the one stream with no stages;
// BM_TestdRouterChangeStreamScan reads as many through a router's stream merging two shards,
// beside it; BM_TestdRouterInsert writes the sample batch through a router in messages of 1,000
// into a collection hashed over two shards, beside BM_TestdInsertBatches;
// BM_TestdInsertWithStream is BM_TestdInsertBatches while a cluster stream with
// showRawUpdateDescription reads on another connection. BM_TestdParallelInsert/N inserts the
// sample batch into one collection over N connections at once, 1,000 documents a message, each
// connection its share of the messages (/1 beside /16 gives the scaling). Rates are document,
// event (or message) bytes per second of wall time: the work happens on the server's threads, so
// the calling thread's CPU clock would not see it.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback_pair.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "testcluster/core/ext_json.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/sharded_cluster.h"
#include "testcluster/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;

constexpr size_t kDocuments = 100'000;
constexpr size_t kDocsPerInsert = 46'000;  // about 47 MB: within a 48 MB message

const Bytes& Sample() {
  static const Bytes batch = tandry_bench::MakeSampleBatch(kDocuments * 1024);
  return batch;
}

std::vector<std::span<const uint8_t>> SampleDocuments() {
  std::vector<std::span<const uint8_t>> docs;
  const Bytes& b = Sample();
  for (size_t at = 0; at < b.size(); at += tandry_bench::kSampleDocumentBytes) {
    docs.emplace_back(b.data() + at, tandry_bench::kSampleDocumentBytes);
  }
  return docs;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "testcluster_bench: %s\n", what);
  std::abort();
}

int32_t next_request_id = 1;

Bytes Msg(const tc::Document& body, const std::vector<tc::DocumentSequence>& sequences = {}) {
  Bytes b = tc::EncodeDocument(body);
  return tc::BuildOpMsg(next_request_id++, 0, 0, b, sequences);
}

// The next batch of a change stream's cursor: up to 500 events, waiting at most max_time_ms for
// them.
tc::Document StreamGetMore(int64_t id, int32_t max_time_ms = 1) {
  tc::Document more;
  more.Append("getMore", tc::Value::Int64(id))
      .Append("collection", tc::Value::String("$cmd.aggregate"))
      .Append("batchSize", tc::Value::Int32(500))
      .Append("maxTimeMS", tc::Value::Int32(max_time_ms))
      .Append("$db", tc::Value::String("admin"));
  return more;
}

// The body of an OP_MSG reply, viewed in place.
quarro::bsoncore::Document ReplyBody(std::span<const uint8_t> reply) {
  // header (16), flags (4), section kind (1)
  if (reply.size() < 26) Fail("short reply");
  return quarro::bsoncore::Document(reply.subspan(21));
}

struct Testd {
  std::unique_ptr<tc::Server> server;
  std::unique_ptr<tc::RawClient> client;

  static Testd& Get() {
    static Testd t = [] {
      Testd t;
      tc::ServerOptions options;
      auto server = tc::Server::Start(options);
      if (!server) Fail("server");
      t.server = std::move(*server);
      auto raw = tc::RawClient::Connect(t.server->port());
      if (!raw) Fail("connect");
      t.client = std::make_unique<tc::RawClient>(std::move(*raw));
      t.Insert(InsertMessages("read"));
      return t;
    }();
    return t;
  }

  Bytes RoundTrip(const Bytes& message) {
    std::span<const uint8_t> reply = RoundTripInPlace(message);
    return Bytes(reply.begin(), reply.end());
  }

  // The reply views the connection's read buffer until the next round trip.
  std::span<const uint8_t> RoundTripInPlace(const Bytes& message) {
    if (client->Write(message)) Fail("write");
    auto reply = client->ReadInto(read_buffer, std::chrono::seconds(60));
    if (!reply) Fail("read");
    return *reply;
  }

  Bytes read_buffer;

  // The insert messages for coll, with how many documents each carries. Built once: the bench
  // measures the server, as the loopback reference sends a message made beforehand.
  static std::vector<std::pair<Bytes, size_t>> InsertMessages(std::string_view coll) {
    std::vector<std::pair<Bytes, size_t>> out;
    std::vector<std::span<const uint8_t>> docs = SampleDocuments();
    for (size_t at = 0; at < docs.size(); at += kDocsPerInsert) {
      tc::DocumentSequence seq;
      seq.identifier = "documents";
      seq.documents.assign(docs.begin() + at,
                           docs.begin() + std::min(docs.size(), at + kDocsPerInsert));
      tc::Document body;
      body.Append("insert", tc::Value::String(coll)).Append("$db", tc::Value::String("bench"));
      out.emplace_back(Msg(body, {seq}), seq.documents.size());
    }
    return out;
  }

  void Insert(const std::vector<std::pair<Bytes, size_t>>& messages) {
    for (const auto& [message, n] : messages) {
      Bytes reply = RoundTrip(message);
      if (ReplyBody(reply).Lookup("n").AsInt64() != static_cast<int64_t>(n)) Fail("insert");
    }
  }

  // Reads the whole collection; the document bytes received.
  size_t FindAll() {
    tc::Document find;
    find.Append("find", tc::Value::String("read"))
        .Append("batchSize", tc::Value::Int32(1 << 30))
        .Append("$db", tc::Value::String("bench"));
    std::span<const uint8_t> reply = RoundTripInPlace(Msg(find));
    size_t bytes = reply.size();
    int64_t id = ReplyBody(reply).Lookup("cursor", "id").AsInt64();
    while (id != 0) {
      tc::Document more;
      more.Append("getMore", tc::Value::Int64(id))
          .Append("collection", tc::Value::String("read"))
          .Append("batchSize", tc::Value::Int32(1 << 30))
          .Append("$db", tc::Value::String("bench"));
      reply = RoundTripInPlace(Msg(more));
      bytes += reply.size();
      id = ReplyBody(reply).Lookup("cursor", "id").AsInt64();
    }
    return bytes;
  }

  void Drop(std::string_view coll) {
    tc::Document drop;
    drop.Append("drop", tc::Value::String(coll)).Append("$db", tc::Value::String("bench"));
    RoundTrip(Msg(drop));
  }
};

// A loopback TCP connection whose far end reads every message and answers each with one byte.
struct Loopback {
  int client = -1;
  std::jthread reader;

  static Loopback& Get() {
    static Loopback l = [] {
      Loopback l;
      const tandry_bench::LoopbackPair pair = tandry_bench::ConnectLoopbackPair();
      if (pair.failed != nullptr) Fail(pair.failed);
      l.client = pair.client;
      const int server = pair.server;
      l.reader = std::jthread([server] {
        Bytes buf(1 << 20);
        size_t got = 0;
        for (;;) {
          ssize_t n = read(server, buf.data(), buf.size());
          if (n <= 0) break;
          got += static_cast<size_t>(n);
          while (got >= kMessage) {
            got -= kMessage;
            uint8_t ack = 1;
            if (write(server, &ack, 1) != 1) return;
          }
        }
        close(server);
      });
      return l;
    }();
    return l;
  }

  // Closing our end ends the reader's loop; a moved-from value (no reader) closes nothing.
  Loopback() = default;
  Loopback(Loopback&&) = default;
  ~Loopback() {
    if (reader.joinable()) close(client);
  }

  static constexpr size_t kMessage = 16 * 1024 * 1024;

  void Send(const Bytes& message) {
    size_t sent = 0;
    while (sent < message.size()) {
      ssize_t n = write(client, message.data() + sent, message.size() - sent);
      if (n <= 0) Fail("loopback write");
      sent += static_cast<size_t>(n);
    }
    uint8_t ack = 0;
    if (read(client, &ack, 1) != 1) Fail("loopback read");
  }
};

void BM_LoopbackRaw(benchmark::State& state) {
  Loopback& l = Loopback::Get();
  Bytes message(Loopback::kMessage, 0x5a);
  for (auto _ : state) l.Send(message);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Loopback::kMessage));
}

void BM_TestdFindBatches(benchmark::State& state) {
  Testd& t = Testd::Get();
  for (auto _ : state) benchmark::DoNotOptimize(t.FindAll());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

void BM_TestdInsertBatches(benchmark::State& state) {
  Testd& t = Testd::Get();
  static const std::vector<std::pair<Bytes, size_t>> messages = Testd::InsertMessages("write");
  // One untimed load first, once: the first batches of a process land in memory the kernel has
  // never handed out, and on this kind of virtual machine faulting it in costs several times the
  // load itself; the figure is the server's steady rate, which later loads see.
  static const bool warm = [&] {
    t.Insert(messages);
    t.Drop("write");
    return true;
  }();
  (void)warm;
  for (auto _ : state) {
    t.Insert(messages);
    state.PauseTiming();
    t.Drop("write");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

std::vector<std::vector<Bytes>> ParallelMessages(std::string_view coll, size_t n);

// A sharded deployment of two one-member shards behind one router, with bench.routed sharded on
// a hashed _id (so the hash space is split over both shards).
struct RouterTestd {
  std::unique_ptr<tc::ShardedCluster> cluster;
  std::unique_ptr<tc::RawClient> client;
  Bytes read_buffer;

  static RouterTestd& Get() {
    static RouterTestd t = [] {
      RouterTestd t;
      tc::ShardedClusterOptions options;
      options.shards = 2;
      auto cluster = tc::ShardedCluster::Start(options);
      if (!cluster) Fail("sharded cluster");
      t.cluster = std::move(*cluster);
      auto raw = tc::RawClient::Connect(t.cluster->router_port(0));
      if (!raw) Fail("connect");
      t.client = std::make_unique<tc::RawClient>(std::move(*raw));
      tc::Document enable;
      enable.Append("enableSharding", tc::Value::String("bench"));
      t.Admin(enable);
      t.Shard();
      return t;
    }();
    return t;
  }

  void Admin(const tc::Document& cmd) {
    base::Result<tc::Document> r = client->Command("admin", cmd);
    if (!r || r->Get("ok") == nullptr || r->Get("ok")->AsDouble() != 1) Fail("router command");
  }
  void Shard() {
    tc::Document key;
    key.Append("_id", tc::Value::String("hashed"));
    tc::Document cmd;
    cmd.Append("shardCollection", tc::Value::String("bench.routed"))
        .Append("key", tc::Value::Doc(std::move(key)));
    Admin(cmd);
  }
  void DropAndShard() {
    tc::Document drop;
    drop.Append("drop", tc::Value::String("routed"));
    if (!client->Command("bench", drop)) Fail("drop");
    Shard();
  }
  void Insert(const std::vector<Bytes>& messages) {
    for (const Bytes& m : messages) {
      if (client->Write(m)) Fail("write");
      auto reply = client->ReadInto(read_buffer, std::chrono::seconds(60));
      if (!reply || ReplyBody(*reply).Lookup("n").AsInt64() != 1000) Fail("routed insert");
    }
  }
};

// The sample batch through the router, 1,000 documents a message: each message splits between
// the two shards by the hash of _id.
void BM_TestdRouterInsert(benchmark::State& state) {
  RouterTestd& t = RouterTestd::Get();
  static const std::vector<Bytes> messages = ParallelMessages("routed", 1)[0];
  t.Insert(messages);  // untimed, as the other insert benches warm up first
  t.DropAndShard();
  for (auto _ : state) {
    t.Insert(messages);
    state.PauseTiming();
    t.DropAndShard();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

// The number of items of an array value (0 for anything else).
size_t Count(const quarro::bsoncore::Value& v) {
  std::optional<quarro::bsoncore::Array> a = v.ArrayOK();
  if (!a) return 0;
  base::Result<std::vector<quarro::bsoncore::Value>> items = a->Values();
  return items ? items->size() : 0;
}

// Reads the 1M events of a cluster stream on t's connection from start to the present (on admin,
// then getMore batches of 500); the event bytes received.
size_t ScanEvents(Testd& t, const tc::Value& start) {
  tc::Document spec;
  spec.Append("allChangesForCluster", tc::Value::Bool(true)).Append("startAtOperationTime", start);
  tc::Document stage;
  stage.Append("$changeStream", tc::Value::Doc(spec));
  tc::Document cursor;
  cursor.Append("batchSize", tc::Value::Int32(500));
  tc::Document agg;
  agg.Append("aggregate", tc::Value::Int32(1))
      .Append("pipeline", tc::Value::Array({tc::Value::Doc(stage)}))
      .Append("cursor", tc::Value::Doc(cursor))
      .Append("$db", tc::Value::String("admin"));
  std::span<const uint8_t> reply = t.RoundTripInPlace(Msg(agg));
  size_t bytes = reply.size();
  int64_t id = ReplyBody(reply).Lookup("cursor", "id").AsInt64();
  size_t events = Count(ReplyBody(reply).Lookup("cursor", "firstBatch"));
  while (events < 10 * kDocuments) {
    reply = t.RoundTripInPlace(Msg(StreamGetMore(id)));
    bytes += reply.size();
    size_t n = Count(ReplyBody(reply).Lookup("cursor", "nextBatch"));
    if (n == 0) Fail("the stream ended early");
    events += n;
  }
  tc::Document kill;
  kill.Append("killCursors", tc::Value::String("$cmd.aggregate"))
      .Append("cursors", tc::Value::Array({tc::Value::Int64(id)}))
      .Append("$db", tc::Value::String("admin"));
  t.RoundTrip(Msg(kill));
  return bytes;
}

// A server of its own whose history keeps the 1M events of ten loads of the sample batch.
struct StreamTestd {
  Testd t;
  tc::Value start;  // the time before the loads

  static StreamTestd& Get() {
    static StreamTestd s = [] {
      StreamTestd s;
      tc::ServerOptions options;
      options.repl_set = "rs0";
      options.history.max_changes = size_t{4} << 20;
      options.history.max_bytes = size_t{4} << 30;
      options.history.window_seconds = 1 << 30;
      auto server = tc::Server::Start(options);
      if (!server) Fail("server");
      s.t.server = std::move(*server);
      auto raw = tc::RawClient::Connect(s.t.server->port());
      if (!raw) Fail("connect");
      s.t.client = std::make_unique<tc::RawClient>(std::move(*raw));
      s.start = s.t.server->StateForTest().clock.Now();
      for (int i = 0; i < 10; ++i) s.t.Insert(Testd::InsertMessages("e" + std::to_string(i)));
      return s;
    }();
    return s;
  }

  size_t ScanAll() { return ScanEvents(t, start); }
};

// Two shards of one member behind a router, whose histories keep the same 1M events: the ten
// loads of the sample batch into collections sharded on a hashed _id, their insert messages
// dealt to the shards in turn (written on the shards directly: the load is not measured), then a
// note through the router so that every shard has been read past the last event.
struct RouterStreamTestd {
  std::unique_ptr<tc::ShardedCluster> cluster;
  Testd t;  // the router's connection
  tc::Value start;

  static RouterStreamTestd& Get() {
    static RouterStreamTestd s = [] {
      RouterStreamTestd s;
      tc::ShardedClusterOptions o;
      o.server.history.max_changes = size_t{4} << 20;
      o.server.history.max_bytes = size_t{4} << 30;
      o.server.history.window_seconds = 1 << 30;
      o.shards = 2;
      o.noop_interval_seconds = 0;
      auto cluster = tc::ShardedCluster::Start(std::move(o));
      if (!cluster) Fail("sharded cluster");
      s.cluster = std::move(*cluster);
      auto raw = tc::RawClient::Connect(s.cluster->router_port(0));
      if (!raw) Fail("connect");
      s.t.client = std::make_unique<tc::RawClient>(std::move(*raw));
      auto command = [&s](tc::Document body) {
        auto reply = s.t.client->Command("admin", std::move(body));
        const tc::Value* ok = reply ? reply->Get("ok") : nullptr;
        if (ok == nullptr || ok->AsDouble() != 1) Fail("router command");
      };
      tc::Document enable;
      enable.Append("enableSharding", tc::Value::String("bench"));
      command(enable);
      for (int i = 0; i < 10; ++i) {
        tc::Document key;
        key.Append("_id", tc::Value::String("hashed"));
        tc::Document shard;
        shard.Append("shardCollection", tc::Value::String("bench.e" + std::to_string(i)))
            .Append("key", tc::Value::Doc(key));
        command(shard);
      }
      std::vector<Testd> shards(2);
      for (size_t i = 0; i < shards.size(); ++i) {
        auto direct = tc::RawClient::Connect(s.cluster->shard(i).member_port(0));
        if (!direct) Fail("connect");
        shards[i].client = std::make_unique<tc::RawClient>(std::move(*direct));
      }
      s.start = s.cluster->config().clock.Now();
      size_t turn = 0;
      for (int i = 0; i < 10; ++i) {
        for (auto& message : Testd::InsertMessages("e" + std::to_string(i))) {
          shards[turn++ % shards.size()].Insert({message});
        }
      }
      tc::Document note;
      note.Append("appendOplogNote", tc::Value::Int32(1)).Append("data", tc::Value::Doc({}));
      command(note);
      return s;
    }();
    return s;
  }
};

void BM_TestdChangeStreamScan(benchmark::State& state) {
  StreamTestd& s = StreamTestd::Get();
  size_t bytes = 0;
  for (auto _ : state) bytes += s.ScanAll();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TestdRouterChangeStreamScan(benchmark::State& state) {
  RouterStreamTestd& s = RouterStreamTestd::Get();
  size_t bytes = 0;
  for (auto _ : state) bytes += ScanEvents(s.t, s.start);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The pipeline of the sync's CRUD reader `reader` of n: an exclusion $project, a $match keeping
// the events whose document _id hashes to the reader's share (and every create) in user
// namespaces, the hash added as a field, and the split stage.
tc::Value PartitionPipeline(int reader, int n) {
  const std::string hash =
      R"({"$toHashedIndexKey": {"$_internalKeyStringValue": {"input": "$documentKey._id"}}})";
  auto starts = [](std::string_view path, std::string_view prefix) {
    return fmt::format(R"({{"$eq": [0, {{"$indexOfCP": ["{}", "{}", 0, 1]}}]}})", path, prefix);
  };
  const std::string text = fmt::format(
      R"([{{"$project": {{"lsid": 0, "txnNumber": 0, "wallTime": 0, "updateDescription": 0}}}},)"
      R"( {{"$match": {{"$and": [)"
      R"( {{"$expr": {{"$or": [{{"$eq": [{{"$abs": {{"$mod": [{0}, {1}]}}}}, {2}]}},)"
      R"( {{"$eq": ["$operationType", "create"]}}]}}}},)"
      R"( {{"$expr": {{"$and": [{{"$not": {{"$or": [)"
      R"( {{"$in": ["$ns.db", ["__qdb_internal_tandry", "admin", "local", "config"]]}}, {3}, {4}]}}}},)"
      R"( {{"$not": {5}}}]}}}},)"
      R"( {{"operationType": {{"$ne": "reshardBlockingWrites"}}}}]}}}},)"
      R"( {{"$addFields": {{"_msh": {0}}}}}, {{"$changeStreamSplitLargeEvent": {{}}}}])",
      hash, n, reader, starts("$ns.db", "__qdb_internal_tandry_verifier"),
      starts("$ns.db", "__qdb_internal"), starts("$ns.coll", "system."));
  auto v = tc::ParseExtendedJsonValue(text);
  if (!v) Fail("pipeline");
  return std::move(*v);
}

// Reads the 1M events through four cluster streams at once, each with the pipeline of one of the
// sync's four CRUD readers (so each takes its quarter), on connections of their own, from the
// start to the present in getMore batches of 500; the event bytes received.
size_t ScanPartitioned(uint16_t port, const tc::Value& start) {
  constexpr int kReaders = 4;
  std::atomic<size_t> bytes{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      auto raw = tc::RawClient::Connect(port);
      if (!raw) Fail("connect");
      Testd t;
      t.client = std::make_unique<tc::RawClient>(std::move(*raw));
      tc::Document spec;
      spec.Append("allChangesForCluster", tc::Value::Bool(true))
          .Append("startAtOperationTime", start)
          .Append("showRawUpdateDescription", tc::Value::Bool(true))
          .Append("showExpandedEvents", tc::Value::Bool(true))
          .Append("showSystemEvents", tc::Value::Bool(true));
      tc::Document stage;
      stage.Append("$changeStream", tc::Value::Doc(spec));
      std::vector<tc::Value> stages{tc::Value::Doc(stage)};
      const tc::Value pipeline = PartitionPipeline(r, kReaders);
      for (const tc::Field& f : pipeline.doc.fields()) stages.push_back(f.value);
      tc::Document cursor;
      cursor.Append("batchSize", tc::Value::Int32(0));
      tc::Document agg;
      agg.Append("aggregate", tc::Value::Int32(1))
          .Append("pipeline", tc::Value::Array(std::move(stages)))
          .Append("cursor", tc::Value::Doc(cursor))
          .Append("$db", tc::Value::String("admin"));
      std::span<const uint8_t> reply = t.RoundTripInPlace(Msg(agg));
      if (ReplyBody(reply).Lookup("ok").Double() != 1) Fail("watch");
      int64_t id = ReplyBody(reply).Lookup("cursor", "id").AsInt64();
      size_t got = 0;
      for (;;) {
        reply = t.RoundTripInPlace(Msg(StreamGetMore(id)));
        got += reply.size();
        if (Count(ReplyBody(reply).Lookup("cursor", "nextBatch")) == 0) break;
      }
      tc::Document kill;
      kill.Append("killCursors", tc::Value::String("$cmd.aggregate"))
          .Append("cursors", tc::Value::Array({tc::Value::Int64(id)}))
          .Append("$db", tc::Value::String("admin"));
      t.RoundTrip(Msg(kill));
      bytes += got;
    });
  }
  readers.clear();
  return bytes.load();
}

void BM_TestdPartitionedStreamScan(benchmark::State& state) {
  StreamTestd& s = StreamTestd::Get();
  size_t bytes = 0;
  for (auto _ : state) bytes += ScanPartitioned(s.t.server->port(), s.start);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TestdInsertWithStream(benchmark::State& state) {
  Testd& t = Testd::Get();
  static const std::vector<std::pair<Bytes, size_t>> messages = Testd::InsertMessages("write");
  // The reader: a cluster stream on a connection of its own, reading as fast as events come.
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    auto raw = tc::RawClient::Connect(t.server->port());
    if (!raw) Fail("connect");
    tc::Document spec;
    spec.Append("allChangesForCluster", tc::Value::Bool(true))
        .Append("showRawUpdateDescription", tc::Value::Bool(true));
    tc::Document stage;
    stage.Append("$changeStream", tc::Value::Doc(spec));
    tc::Document agg;
    agg.Append("aggregate", tc::Value::Int32(1))
        .Append("pipeline", tc::Value::Array({tc::Value::Doc(stage)}))
        .Append("cursor", tc::Value::Doc(tc::Document()));
    auto opened = raw->Command("admin", agg);
    if (!opened) Fail("watch");
    int64_t id = opened->Get("cursor")->doc.Get("id")->num;
    Bytes buffer;
    while (!stop.load()) {
      if (raw->Write(Msg(StreamGetMore(id, 20)))) Fail("write");
      if (!raw->ReadInto(buffer, std::chrono::seconds(60))) Fail("read");
    }
  });
  // One untimed load first, as BM_TestdInsertBatches has: the figure is the steady rate beside
  // that bench's, not the first touch of memory a bench run before this one let go of.
  t.Insert(messages);
  t.Drop("write");
  for (auto _ : state) {
    t.Insert(messages);
    state.PauseTiming();
    t.Drop("write");
    state.ResumeTiming();
  }
  stop = true;
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

// The sample batch in messages of 1,000 documents for coll, dealt to n connections in turn.
std::vector<std::vector<Bytes>> ParallelMessages(std::string_view coll, size_t n) {
  std::vector<std::vector<Bytes>> out(n);
  std::vector<std::span<const uint8_t>> docs = SampleDocuments();
  constexpr size_t kPerMessage = 1000;
  for (size_t at = 0, i = 0; at < docs.size(); at += kPerMessage, ++i) {
    tc::DocumentSequence seq;
    seq.identifier = "documents";
    seq.documents.assign(docs.begin() + at, docs.begin() + std::min(docs.size(), at + kPerMessage));
    tc::Document body;
    body.Append("insert", tc::Value::String(coll)).Append("$db", tc::Value::String("bench"));
    out[i % n].push_back(Msg(body, {seq}));
  }
  return out;
}

void BM_TestdParallelInsert(benchmark::State& state) {
  Testd& t = Testd::Get();
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<std::vector<Bytes>> messages = ParallelMessages("parallel", n);
  std::vector<std::unique_ptr<tc::RawClient>> clients;
  for (size_t i = 0; i < n; ++i) {
    auto raw = tc::RawClient::Connect(t.server->port());
    if (!raw) Fail("connect");
    clients.push_back(std::make_unique<tc::RawClient>(std::move(*raw)));
  }
  auto load = [&] {
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < n; ++i) {
      senders.emplace_back([&, i] {
        Bytes buffer;
        for (const Bytes& m : messages[i]) {
          if (clients[i]->Write(m)) Fail("write");
          auto reply = clients[i]->ReadInto(buffer, std::chrono::seconds(60));
          if (!reply || ReplyBody(*reply).Lookup("n").AsInt64() != 1000) Fail("insert");
        }
      });
    }
  };
  load();  // untimed, as the other insert benches warm up first
  t.Drop("parallel");
  for (auto _ : state) {
    load();
    state.PauseTiming();
    t.Drop("parallel");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

BENCHMARK(BM_LoopbackRaw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestdFindBatches)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestdInsertBatches)->UseRealTime()->Unit(benchmark::kMillisecond);
// Beside its reference, before the scans: their servers keep a million documents each in the
// process for the rest of the run, which the reference never shares.
BENCHMARK(BM_TestdInsertWithStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestdRouterInsert)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestdChangeStreamScan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestdPartitionedStreamScan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestdRouterChangeStreamScan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestdParallelInsert)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tandry_bench::RunWithRateReport(
      argc, argv,
      {{"BM_TestdFindBatches", "BM_LoopbackRaw"},
       {"BM_TestdInsertBatches", "BM_LoopbackRaw"},
       {"BM_TestdChangeStreamScan", "BM_TestdFindBatches"},
       {"BM_TestdRouterChangeStreamScan", "BM_TestdChangeStreamScan"},
       {"BM_TestdPartitionedStreamScan", "BM_TestdChangeStreamScan"},
       {"BM_TestdRouterInsert", "BM_TestdInsertBatches"},
       {"BM_TestdInsertWithStream", "BM_TestdInsertBatches"},
       {"BM_TestdParallelInsert/16", "BM_TestdParallelInsert/1"}},
      tandry_bench::RateUnit::kGBPerSecond);
}
