// Collection copy from a source quarro-testd process to a destination process beside raw loaders,
// in the same run. Rates are document bytes per second of wall time; the summary prints each copy's
// rate as a share of its reference, and interleaved rounds (--rounds=N) the median of the
// per-round ratios.
//
// One partition: BM_PartitionCopy runs a partition copier of the coordinator over one partition
// holding the 100k 1 KiB documents of the sample batch (start time, persisted phases, the source
// cursor, the buffer service and its four inserters, the finish time); BM_RawInsertCeiling4 sends
// the same document bytes into the destination as prebuilt insert messages of one buffer's
// documents each over four raw connections. After their rounds come three bounds, each beside
// BM_RawInsertCeiling4: the same bytes once through one plain loopback socket (the highest share of
// that ceiling a copy can reach whose reads come over one connection, as the partition's cursor's
// do); the partition's cursor read by hand over one raw connection to the source; and a raw copier
// of the copier's shape (that read, a copy thread and four raw inserters) that does no work of its
// own, which shows what the shape itself reaches against these servers on this machine.
//
// The whole phase: BM_CollectionCopyPhase runs runCollectionCopy over 4 collections of 128 MiB of
// 1 KiB documents with 16 MiB partitions at load level 3 (4 partitions copied at once, 4
// inserters each): partitioning by sampling, the streamer, the copiers, the persisted metadata.
// Beside it BM_RawInsertCeiling sends the same bytes as prebuilt insert messages over 16 raw
// connections, and BM_NaiveCopier copies them on one thread with the client's Find (batches of
// 10000) and one InsertMany per batch. After their rounds, four of those raw copiers at once, each
// through one collection's 16 MiB partitions in turn (by _id), beside the ceiling and beside the
// naive copier: what the phase's shape reaches here before the coordinator's own work.
//
// Each iteration writes into fresh destination collections (made with the clock stopped).

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bench/array_documents.h"
#include "bench/loopback_pair.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "bench/testd_processes.h"
#include "internal/tandry/clusterload/settings.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/partitions/store.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-go/bsonext/render.h"
#include "shared/logger/logger.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using UUID = quarrogo::uuid::UUID;
namespace tc = testcluster;
namespace bson = quarro::bson;

constexpr size_t kDocuments = 100'000;
constexpr int kInserters = 4;
constexpr size_t kDocsPerBuffer = 10'000;
const double kBytes = static_cast<double>(kDocuments * tandry_bench::kSampleDocumentBytes);

constexpr std::string_view kBench = "collection_copy_bench";

[[noreturn]] void Fail(const std::string& what) { tandry_bench::FailAndKillServers(kBench, what); }

UUID UUIDOf(tc::RawClient& admin, const std::string& db, const std::string& coll) {
  return tandry_bench::CollectionUUID(kBench, admin, db, coll);
}

struct Setup {
  tandry_bench::TestdProcess src{kBench, QUARRO_TESTD_PATH};
  tandry_bench::TestdProcess dst{kBench, QUARRO_TESTD_PATH};
  std::unique_ptr<tc::RawClient> src_admin;
  std::unique_ptr<tc::RawClient> dst_admin;
  std::vector<std::unique_ptr<tc::RawClient>> raws;  // one per loader thread
  std::vector<Bytes> read_buffers;
  std::optional<tandry::tdcontext::C> ctx;
  std::unique_ptr<tandry::Tandry> td;
  Bytes sample;
  std::vector<std::span<const uint8_t>> documents;  // views of sample
  UUID src_uuid;
  std::atomic<int32_t> next_request_id{1};
  std::vector<Bytes> raw_messages;

  static Setup& Get() {
    static Setup* s = [] {
      auto* s = new Setup;
      s->Start();
      return s;
    }();
    return *s;
  }

  void Start() {
    src.Start("src");
    dst.Start("dst");
    src_admin = src.Connect();
    dst_admin = dst.Connect();
    for (int i = 0; i < kInserters; ++i) {
      raws.push_back(dst.Connect());
      read_buffers.emplace_back();
    }
    sample = tandry_bench::MakeSampleBatch(kDocuments * tandry_bench::kSampleDocumentBytes);
    for (size_t at = 0; at < sample.size(); at += tandry_bench::kSampleDocumentBytes) {
      documents.emplace_back(sample.data() + at, tandry_bench::kSampleDocumentBytes);
    }

    // The source collection, loaded once.
    if (!src_admin->Command("bench", tc::D({{"create", tc::S("src")}}))) Fail("create source");
    for (const Bytes& m : Messages(*src_admin, "src")) {
      if (src_admin->Write(m)) Fail("source write");
      Bytes buf;
      auto reply = src_admin->ReadInto(buf, std::chrono::seconds(60));
      if (!reply) Fail("source read");
    }
    src_uuid = UUIDOf(*src_admin, "bench", "src");

    const std::string src_uri =
        "quarrodb://" + src.address() + "/?replicaSet=src" + tandry_bench::WireOptions();
    const std::string dst_uri =
        "quarrodb://" + dst.address() + "/?replicaSet=dst" + tandry_bench::WireOptions();
    ctx.emplace(tandry::tdcontext::New(
        base::Context(), {},
        shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(),
                                  eventlog::InfoLevel),
        std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
    tandry::tdoptions::Options o;
    o.Cluster0 = src_uri;
    o.Cluster1 = dst_uri;
    o.Verbosity = "INFO";
    o.LogPath = (std::filesystem::temp_directory_path() / "collection_copy_bench").string();
    o.DisableTelemetry = true;
    auto [t, tctx, err] = tandry::NewTandry(*ctx, o);
    if (err) Fail("NewTandry: " + err.Message());
    td = std::move(t);
    if (auto cerr = td->createClientsAndConnectToClusters(*ctx, td->RetrySettings(), src_uri,
                                                          dst_uri, "coordinator")) {
      Fail("clients: " + cerr.Message());
    }
    td->LoadSettings->NumInsertersPerPartition = kInserters;
    td->SetUUIDMap(std::make_shared<tandry::globalstate::GlobalUUIDMap>(td->RetrySettings()));
    auto rd = std::make_shared<tandry::resumedata::ResumeData>();
    rd->TandryID = "coordinator";
    rd->SyncPhase = tandry::resumedata::phase::CollectionCopy;
    auto smd = std::make_shared<tandry::syncedmetadata::SyncedMetadata>();
    smd->ReplaceResumedata(rd);
    smd->ReplaceGlobalState(std::make_shared<tandry::globalstate::GlobalState>());
    td->SetSyncedMetaData(smd);
    td->Stats->AddCollectionStats(tandry::statistics::NewCollectionStats(
        td->RetrySettings(), "coordinator", static_cast<int64_t>(kBytes), kDocuments, src_uuid, 1,
        0, 0, 0, 0));
    if (!dst_admin->Command("bench", tc::D({{"create", tc::S("src")}}))) Fail("create dest");
    if (!td->GetUUIDMap()->InsertCachedEntry(
            *ctx, tandry::globalstate::NewUUIDEntryWithOpts(
                      "bench", "src", "src", src_uuid, UUIDOf(*dst_admin, "bench", "src"), {}))) {
      Fail("UUID map entry");
    }
  }

  // A fresh, empty destination collection under the source's name.
  void FreshDestination() {
    if (!dst_admin->Command("bench", tc::D({{"drop", tc::S("src")}}))) Fail("drop");
    if (!dst_admin->Command("bench", tc::D({{"create", tc::S("src")}}))) Fail("create");
    td->GetUUIDMap()->UpdateCachedDstUUID(*ctx, src_uuid, UUIDOf(*dst_admin, "bench", "src"));
  }

  int64_t Count() {
    auto r = dst_admin->Command("bench", tc::D({{"count", tc::S("src")}}));
    if (!r) Fail("count");
    int64_t n = 0;
    if (!r->Get("n")->AsInt64(&n)) Fail("count reply");
    return n;
  }

  // Insert messages of one buffer's documents each, with the fields the bulk inserter sends.
  std::vector<Bytes> Messages(tc::RawClient&, const std::string& coll) {
    std::vector<Bytes> out((kDocuments + kDocsPerBuffer - 1) / kDocsPerBuffer);
    for (size_t m = 0; m < out.size(); ++m) {
      tc::DocumentSequence seq;
      seq.identifier = "documents";
      const size_t end = std::min(kDocuments, (m + 1) * kDocsPerBuffer);
      for (size_t i = m * kDocsPerBuffer; i < end; ++i) seq.documents.push_back(documents[i]);
      tc::Document body;
      body.Append("insert", tc::Value::String(coll))
          .Append("ordered", tc::Value::Bool(false))
          .Append("bypassDocumentValidation", tc::Value::Bool(true))
          .Append("bypassEmptyTsReplacement", tc::Value::Bool(true))
          .Append("$db", tc::Value::String("bench"));
      out[m] = tc::BuildOpMsg(next_request_id++, 0, 0, tc::EncodeDocument(body), {seq});
    }
    return out;
  }
};

// One copier over one partition of the whole collection (the timed part).
void CopyPass(Setup& s) {
  const bson::RawValue lo = quarrogo::bsonext::ConvertToRawValue(bson::MinKey{});
  const bson::RawValue up = quarrogo::bsonext::ConvertToRawValue(bson::MaxKey{});
  tandry::partitions::NewPartitionArgs a;
  a.SourceUUID = s.src_uuid;
  a.TandryID = "coordinator";
  a.Lower = &lo;
  a.Upper = &up;
  a.NS = {"bench", "src"};
  a.Phase = std::string(tandry::partitions::PartitionPhaseNotStarted);
  a.PartitionSizeInBytes = static_cast<int64_t>(kBytes);
  tandry::PartitionPtr p = tandry::partitions::NewPartition(*s.ctx, a);
  tandry::PartitionQueue queue(0);
  std::atomic<int32_t> completed{0};
  tandry::LabeledError result;
  std::thread copier([&] { result = s.td->runPartitionCopier(*s.ctx, queue, completed, {}); });
  if (queue.Send(*s.ctx, p)) Fail("send");
  queue.Close();
  copier.join();
  if (result) Fail("copy: " + result.Message());
}

void RawPass(Setup& s, const std::vector<Bytes>& messages) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> inserted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kInserters; ++t) {
      threads.emplace_back([&, t] {
        for (size_t m = next++; m < messages.size(); m = next++) {
          if (s.raws[t]->Write(messages[m])) Fail("write");
          auto reply = s.raws[t]->ReadInto(s.read_buffers[t], std::chrono::seconds(60));
          if (!reply || reply->size() < 26) Fail("read");
          inserted += quarro::bsoncore::Document(reply->subspan(21)).Lookup("n").AsInt64();
        }
      });
    }
  }
  if (inserted != static_cast<int64_t>(kDocuments)) Fail("raw insert count");
}

void Check(Setup& s) {
  if (s.Count() != static_cast<int64_t>(kDocuments)) Fail("destination count");
}

double CopyLoad(Setup& s) {
  s.FreshDestination();
  const double seconds = tandry_bench::WallSeconds([&] { CopyPass(s); });
  Check(s);
  return seconds;
}

double RawLoad(Setup& s) {
  s.FreshDestination();
  const std::vector<Bytes> messages = s.Messages(*s.dst_admin, "src");
  const double seconds = tandry_bench::WallSeconds([&] { RawPass(s, messages); });
  Check(s);
  return seconds;
}

// The partition's document bytes once through one loopback TCP socket, a cursor batch's worth a
// write, read into one reused buffer: what one connection's path through the kernel carries here,
// with no server or client work on the bytes. The copier reads the partition over one cursor, so
// it takes at least this long.
double OneSocketSeconds(Setup& s) {
  static const tandry_bench::LoopbackPair pair = [] {
    tandry_bench::LoopbackPair p = tandry_bench::ConnectLoopbackPair();
    if (p.failed != nullptr) Fail(std::string("loopback socket: ") + p.failed);
    return p;
  }();
  const size_t chunk = kDocsPerBuffer * tandry_bench::kSampleDocumentBytes;
  const size_t total = s.sample.size();
  static Bytes into(chunk);
  return tandry_bench::WallSeconds([&] {
    std::thread reader([&] {
      for (size_t got = 0; got < total;) {
        const ssize_t n = ::recv(pair.server, into.data(), std::min(chunk, total - got), 0);
        if (n <= 0) Fail("loopback recv");
        got += static_cast<size_t>(n);
      }
    });
    for (size_t at = 0; at < total;) {
      const ssize_t n =
          ::send(pair.client, s.sample.data() + at, std::min(chunk, total - at), MSG_NOSIGNAL);
      if (n <= 0) Fail("loopback send");
      at += static_cast<size_t>(n);
    }
    reader.join();
  });
}

// The batch array (firstBatch or nextBatch) of a cursor reply, viewed in place; sets `id` to the
// cursor id.
std::span<const uint8_t> BatchArray(std::span<const uint8_t> reply, int64_t& id) {
  if (reply.size() < 26) Fail("short cursor reply");
  // header (16), flags (4), section kind (1), then the body
  const quarro::bsoncore::Document cursor =
      quarro::bsoncore::Document(reply.subspan(21)).Lookup("cursor").Document();
  id = cursor.Lookup("id").AsInt64();
  auto batch = cursor.LookupErr("firstBatch");
  if (!batch) batch = cursor.LookupErr("nextBatch");
  if (!batch) Fail("cursor reply without a batch");
  return batch->data;
}

// The document bytes of a batch array.
size_t DocumentBytes(std::span<const uint8_t> array) {
  size_t bytes = 0;
  tandry_bench::ForEachArrayDocument(array,
                                     [&](std::span<const uint8_t> doc) { bytes += doc.size(); });
  return bytes;
}

// An _id range a raw read covers: [lower, upper), or [lower, upper] when upper_inclusive.
struct IdRange {
  tc::Value lower;
  tc::Value upper;
  bool upper_inclusive = true;
  // The whole collection, as BM_PartitionCopy's one partition covers it.
  static IdRange Whole() {
    IdRange r;
    r.lower.type = tc::Type::kMinKey;
    r.upper.type = tc::Type::kMaxKey;
    return r;
  }
};

// A partition's cursor as the copier opens it (the find over its _id range, batches of one
// buffer's documents) when id is -1, else its getMore, as an OP_MSG.
Bytes CursorCommand(std::atomic<int32_t>& request_ids, const std::string& coll,
                    const IdRange& range, int64_t id) {
  const tc::Value batch_size = tc::Value::Int32(static_cast<int32_t>(kDocsPerBuffer));
  tc::Document command;
  if (id == -1) {
    const char* upper_op = range.upper_inclusive ? "$lte" : "$lt";
    command = tc::D(
        {{"find", tc::S(coll)},
         {"filter",
          tc::Obj({{"$and", tc::Arr({tc::Obj({{"_id", tc::Obj({{"$gte", range.lower}})}}),
                                     tc::Obj({{"_id", tc::Obj({{upper_op, range.upper}})}})})}})},
         {"batchSize", batch_size}});
  } else {
    command = tc::D({{"getMore", tc::Value::Int64(id)},
                     {"collection", tc::S(coll)},
                     {"batchSize", batch_size}});
  }
  command.Append("$db", tc::Value::String("bench"));
  return tc::BuildOpMsg(request_ids++, 0, 0, tc::EncodeDocument(command), {});
}

// One round trip of the cursor into `buffer`: the reply's batch array, viewing the buffer. Sets id.
std::span<const uint8_t> CursorRoundTrip(tc::RawClient& raw, Bytes& buffer,
                                         std::atomic<int32_t>& request_ids, const std::string& coll,
                                         const IdRange& range, int64_t& id) {
  if (raw.Write(CursorCommand(request_ids, coll, range, id))) Fail("raw cursor write");
  auto reply = raw.ReadInto(buffer, std::chrono::seconds(60));
  if (!reply) Fail("raw cursor read");
  return BatchArray(*reply, id);
}

// The raw connection to the source the partition's raw reads go over, and its reply buffer.
struct RawSourceReader {
  std::unique_ptr<tc::RawClient> raw;
  Bytes buffer;
  static RawSourceReader& Get(Setup& s) {
    static RawSourceReader* r = new RawSourceReader{s.src.Connect(), {}};
    return *r;
  }
};

// The partition's cursor read by hand over one raw connection to the source: no copier that
// reads the partition through one cursor of this server takes less time.
double RawCursorSeconds(Setup& s) {
  RawSourceReader& r = RawSourceReader::Get(s);
  size_t bytes = 0;
  const double seconds = tandry_bench::WallSeconds([&] {
    for (int64_t id = -1; id != 0;) {
      bytes += DocumentBytes(
          CursorRoundTrip(*r.raw, r.buffer, s.next_request_id, "src", IdRange::Whole(), id));
    }
  });
  if (bytes != s.sample.size()) Fail("raw cursor: short read");
  return seconds;
}

// The command of an insert into collection `coll` of the destination, as the bulk inserter sends
// one; its documents follow as a document sequence.
Bytes InsertCommand(const std::string& coll) {
  return tc::EncodeDocument(tc::D({{"insert", tc::S(coll)},
                                   {"ordered", tc::Value::Bool(false)},
                                   {"bypassDocumentValidation", tc::Value::Bool(true)},
                                   {"bypassEmptyTsReplacement", tc::Value::Bool(true)},
                                   {"$db", tc::S("bench")}}));
}

// Into `m`, the insert `body` (InsertCommand) of a cursor batch's documents: the command, then the
// documents as a document sequence, each copied once from the batch array.
void InsertOfBatch(std::atomic<int32_t>& request_ids, const Bytes& body,
                   std::span<const uint8_t> array, Bytes& m) {
  static constexpr char kIdentifier[] = "documents";
  m.assign(21, 0);  // header (16), flags (4), the body section's kind (0)
  m.insert(m.end(), body.begin(), body.end());
  m.push_back(1);  // the document sequence: its size, identifier and documents
  const size_t sequence = m.size();
  m.resize(m.size() + 4);
  m.insert(m.end(), kIdentifier, kIdentifier + sizeof(kIdentifier));
  tandry_bench::ForEachArrayDocument(
      array, [&m](std::span<const uint8_t> doc) { m.insert(m.end(), doc.begin(), doc.end()); });
  const auto put = [&m](size_t at, int32_t v) { std::memcpy(m.data() + at, &v, 4); };
  put(sequence, static_cast<int32_t>(m.size() - sequence));
  put(0, static_cast<int32_t>(m.size()));
  put(4, request_ids++);
  put(12, 2013);  // OP_MSG
}

// The length of an empty BSON array: its length and its end.
constexpr size_t kEmptyArrayBytes = 5;

// The reply and message buffers of a raw copier, kept between passes.
struct RawCopierBuffers {
  std::vector<Bytes> replies = std::vector<Bytes>(3);
  std::vector<Bytes> messages = std::vector<Bytes>(kInserters + 2);
};

// A copier with no work of its own, in the partition copier's shape: the documents of `coll` in
// `range` read by hand over `src` as the partition's cursor reads them, on a thread of its own, a
// batch ahead of a copy thread that turns each batch into one insert message (its documents copied
// once, into message buffers used again), sent into the same collection of the destination by the
// kInserters connections of `dst` while the read goes on. No validation, no client library, no
// metadata: what a copy with one cursor and four inserters costs here before any work of the
// copier's own. Returns the documents inserted.
int64_t RawCopy(tc::RawClient& src, const std::string& coll, const IdRange& range,
                std::span<const std::unique_ptr<tc::RawClient>> dst,
                std::span<Bytes> dst_read_buffers, RawCopierBuffers& buffers,
                std::atomic<int32_t>& request_ids) {
  base::Channel<Bytes*> free_replies(buffers.replies.size());
  for (Bytes& b : buffers.replies) {
    if (free_replies.TrySend(&b)) Fail("raw copier buffers");
  }
  base::Channel<Bytes*> free_messages(buffers.messages.size());
  for (Bytes& b : buffers.messages) {
    if (free_messages.TrySend(&b)) Fail("raw copier buffers");
  }
  struct Read {
    Bytes* reply;
    std::span<const uint8_t> array;
  };
  base::Channel<Read> reads(1);
  base::Channel<Bytes*> inserts(1);
  std::atomic<int64_t> inserted{0};
  const Bytes insert_command = InsertCommand(coll);
  const base::Context ctx;
  auto take = [&ctx](base::Channel<Bytes*>& from) {
    auto got = from.Recv(ctx);
    if (!got || !*got) Fail("raw copier buffers");
    return **got;
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < kInserters; ++t) {
    threads.emplace_back([&, t] {
      while (true) {
        auto got = inserts.Recv(ctx);
        if (!got || !*got) return;
        if (dst[t]->Write(***got)) Fail("raw copier write");
        auto reply = dst[t]->ReadInto(dst_read_buffers[t], std::chrono::seconds(60));
        if (!reply || reply->size() < 26) Fail("raw copier read");
        inserted += quarro::bsoncore::Document(reply->subspan(21)).Lookup("n").AsInt64();
        if (free_messages.Send(ctx, **got)) Fail("raw copier buffers");
      }
    });
  }
  threads.emplace_back([&] {
    while (true) {
      auto got = reads.Recv(ctx);
      if (!got || !*got) break;
      if ((*got)->array.size() > kEmptyArrayBytes) {  // the cursor's last batch may be empty
        Bytes* m = take(free_messages);
        InsertOfBatch(request_ids, insert_command, (*got)->array, *m);
        if (inserts.Send(ctx, m)) Fail("raw copier queue");
      }
      if (free_replies.Send(ctx, (*got)->reply)) Fail("raw copier buffers");
    }
    inserts.Close();
  });
  for (int64_t id = -1; id != 0;) {
    Bytes* reply = take(free_replies);
    const std::span<const uint8_t> array =
        CursorRoundTrip(src, *reply, request_ids, coll, range, id);
    if (reads.Send(ctx, Read{reply, array})) Fail("raw copier queue");
  }
  reads.Close();
  threads.clear();  // joins them
  return inserted;
}

// The partition copied by a raw copier (RawCopy) instead of the partition copier.
double RawCopierSeconds(Setup& s) {
  RawSourceReader& r = RawSourceReader::Get(s);
  static RawCopierBuffers buffers;
  s.FreshDestination();
  int64_t inserted = 0;
  const double seconds = tandry_bench::WallSeconds([&] {
    inserted = RawCopy(*r.raw, "src", IdRange::Whole(), s.raws, s.read_buffers, buffers,
                       s.next_request_id);
  });
  if (inserted != static_cast<int64_t>(kDocuments)) Fail("raw copier insert count");
  Check(s);
  return seconds;
}

void BM_PartitionCopy(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    state.PauseTiming();
    s.FreshDestination();
    state.ResumeTiming();
    CopyPass(s);
    state.PauseTiming();
    Check(s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_PartitionCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawInsertCeiling4(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    state.PauseTiming();
    s.FreshDestination();
    const std::vector<Bytes> messages = s.Messages(*s.dst_admin, "src");
    state.ResumeTiming();
    RawPass(s, messages);
    state.PauseTiming();
    Check(s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_RawInsertCeiling4)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- The whole phase -------------------------------------------------------------------------

constexpr int kPhaseCollections = 4;
constexpr size_t kPhaseCollectionBytes = size_t{128} << 20;
constexpr size_t kPhaseDocsPerCollection =
    kPhaseCollectionBytes / tandry_bench::kSampleDocumentBytes;
constexpr int kPartitionSizeBytes = 16 << 20;
constexpr int kLoadLevel = 3;
constexpr int kCeilingConnections = 16;
constexpr int32_t kNaiveBatchSize = 10000;
const double kPhaseBytes = static_cast<double>(kPhaseCollections * kPhaseCollectionBytes);

std::string PhaseColl(int i) { return "p" + std::to_string(i); }

// The collections p0..p3 on the source, and a coordinator of their copy whose metadata is made
// afresh for every run of the phase. Uses the processes and raw connections of Setup.
struct PhaseSetup {
  Setup& s;
  std::optional<tandry::tdcontext::C> ctx;
  std::unique_ptr<tandry::Tandry> td;
  std::vector<UUID> src_uuids;
  bson::Timestamp start_at{};
  std::vector<std::unique_ptr<tc::RawClient>> raws;  // the ceiling's connections
  std::vector<Bytes> read_buffers;
  std::shared_ptr<quarro::Client> src_client;
  std::shared_ptr<quarro::Client> dst_client;

  explicit PhaseSetup(Setup& setup) : s(setup) {}

  static PhaseSetup& Get() {
    static PhaseSetup* p = [] {
      auto* p = new PhaseSetup(Setup::Get());
      p->Start();
      return p;
    }();
    return *p;
  }

  void Start() {
    // The same sample documents in every collection: 128 MiB each.
    const Bytes sample = tandry_bench::MakeSampleBatch(kPhaseCollectionBytes);
    for (int c = 0; c < kPhaseCollections; ++c) {
      if (!s.src_admin->Command("bench", tc::D({{"create", tc::S(PhaseColl(c))}}))) {
        Fail("create source collection");
      }
      for (const Bytes& m : Messages(sample, PhaseColl(c))) {
        if (s.src_admin->Write(m)) Fail("source write");
        Bytes buf;
        auto reply = s.src_admin->ReadInto(buf, std::chrono::seconds(60));
        if (!reply) Fail("source read");
      }
      src_uuids.push_back(UUIDOf(*s.src_admin, "bench", PhaseColl(c)));
    }
    for (int i = 0; i < kCeilingConnections; ++i) {
      raws.push_back(s.dst.Connect());
      read_buffers.emplace_back();
    }

    auto flags = std::make_shared<tandry::tdcontext::HiddenFlagValues>();
    flags->LoadLevel = kLoadLevel;
    flags->PartitionSizeInBytes = kPartitionSizeBytes;
    ctx.emplace(tandry::tdcontext::New(
        base::Context(), {},
        shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(),
                                  eventlog::InfoLevel),
        flags));
    const std::string src_uri =
        "quarrodb://" + s.src.address() + "/?replicaSet=src" + tandry_bench::WireOptions();
    const std::string dst_uri =
        "quarrodb://" + s.dst.address() + "/?replicaSet=dst" + tandry_bench::WireOptions();
    tandry::tdoptions::Options o;
    o.Cluster0 = src_uri;
    o.Cluster1 = dst_uri;
    o.Verbosity = "INFO";
    o.LogPath = (std::filesystem::temp_directory_path() / "collection_copy_phase_bench").string();
    o.DisableTelemetry = true;
    auto [t, tctx, err] = tandry::NewTandry(*ctx, o);
    if (err) Fail("NewTandry: " + err.Message());
    td = std::move(t);
    if (auto cerr = td->createClientsAndConnectToClusters(*ctx, td->RetrySettings(), src_uri,
                                                          dst_uri, "coordinator")) {
      Fail("clients: " + cerr.Message());
    }
    auto [ts, terr] = td->FetchSourceLastOpTimeForPartition(*ctx);
    if (terr) Fail("start time: " + terr.Message());
    start_at = ts;
    td->SetUUIDMap(std::make_shared<tandry::globalstate::GlobalUUIDMap>(td->RetrySettings()));
    for (int c = 0; c < kPhaseCollections; ++c) {
      if (!s.dst_admin->Command("bench", tc::D({{"create", tc::S(PhaseColl(c))}}))) {
        Fail("create destination collection");
      }
      if (!td->GetUUIDMap()->InsertCachedEntry(
              *ctx, tandry::globalstate::NewUUIDEntryWithOpts(
                        "bench", PhaseColl(c), PhaseColl(c), src_uuids[c],
                        UUIDOf(*s.dst_admin, "bench", PhaseColl(c)), {}))) {
        Fail("UUID map entry");
      }
      td->Stats->AddCollectionStats(tandry::statistics::NewCollectionStats(
          td->RetrySettings(), "coordinator", static_cast<int64_t>(kPhaseCollectionBytes),
          static_cast<int64_t>(kPhaseDocsPerCollection), src_uuids[c], 1, 0, 0, 0, 0));
    }

    auto connect = [](const std::string& uri) {
      auto co = quarro::options::Client();
      co->ApplyURI(uri);
      auto c = quarro::Client::Connect({co});
      if (!c) Fail("client did not connect");
      return std::move(*c);
    };
    src_client = connect(src_uri);
    dst_client = connect(dst_uri);
  }

  // Insert messages of one buffer's documents each, as the bulk inserter sends them.
  std::vector<Bytes> Messages(const Bytes& sample, const std::string& coll) {
    std::vector<Bytes> out;
    const size_t docs = sample.size() / tandry_bench::kSampleDocumentBytes;
    for (size_t first = 0; first < docs; first += kDocsPerBuffer) {
      tc::DocumentSequence seq;
      seq.identifier = "documents";
      for (size_t i = first; i < std::min(docs, first + kDocsPerBuffer); ++i) {
        seq.documents.emplace_back(sample.data() + i * tandry_bench::kSampleDocumentBytes,
                                   tandry_bench::kSampleDocumentBytes);
      }
      tc::Document body;
      body.Append("insert", tc::Value::String(coll))
          .Append("ordered", tc::Value::Bool(false))
          .Append("bypassDocumentValidation", tc::Value::Bool(true))
          .Append("bypassEmptyTsReplacement", tc::Value::Bool(true))
          .Append("$db", tc::Value::String("bench"));
      out.push_back(tc::BuildOpMsg(s.next_request_id++, 0, 0, tc::EncodeDocument(body), {seq}));
    }
    return out;
  }

  // Empty destination collections, and for the phase a metadata database as a new sync leaves it
  // at the start of collection copy.
  void FreshDestination() {
    for (int c = 0; c < kPhaseCollections; ++c) {
      if (!s.dst_admin->Command("bench", tc::D({{"drop", tc::S(PhaseColl(c))}}))) Fail("drop");
      if (!s.dst_admin->Command("bench", tc::D({{"create", tc::S(PhaseColl(c))}}))) {
        Fail("create");
      }
      td->GetUUIDMap()->UpdateCachedDstUUID(*ctx, src_uuids[c],
                                            UUIDOf(*s.dst_admin, "bench", PhaseColl(c)));
    }
    if (!s.dst_admin->Command(std::string(tandry::constants::kMetadataDBName),
                              tc::D({{"dropDatabase", tc::I(1)}}))) {
      Fail("dropDatabase");
    }
    tandry::globalstate::Options o;
    o.ChangeStreamStartAtTs = start_at;
    o.Coordinator = "coordinator";
    o.Replicators = {{"coordinator"}};
    auto gs = std::make_shared<tandry::globalstate::GlobalState>(tandry::globalstate::New(o));
    (*gs->TandryIDToShardMap)["coordinator"] = {};
    auto rd = std::make_shared<tandry::resumedata::ResumeData>();
    rd->TandryID = "coordinator";
    rd->SyncPhase = tandry::resumedata::phase::CollectionCopy;
    auto smd = std::make_shared<tandry::syncedmetadata::SyncedMetadata>();
    smd->ReplaceResumedata(rd);
    smd->ReplaceGlobalState(gs);
    td->SetSyncedMetaData(smd);
    if (auto err = td->PersistTandryDataForTest(
            *ctx, td->GetDstClient(),
            tandry::syncedmetadata::InsertGlobalState | tandry::syncedmetadata::InsertResumeData,
            {})) {
      Fail("metadata: " + err.Message());
    }
    if (auto err =
            tandry::partitions::CreatePartitionColl(*ctx, td->Retryer(), *td->GetDstClient())) {
      Fail("partitions collection: " + err.Message());
    }
  }

  void Check() {
    for (int c = 0; c < kPhaseCollections; ++c) {
      auto r = s.dst_admin->Command("bench", tc::D({{"count", tc::S(PhaseColl(c))}}));
      int64_t n = 0;
      if (!r || !r->Get("n")->AsInt64(&n)) Fail("count");
      if (n != static_cast<int64_t>(kPhaseDocsPerCollection)) {
        Fail(PhaseColl(c) + " holds " + std::to_string(n) + " documents");
      }
    }
  }

  void PhasePass() {
    if (auto err = td->runCollectionCopy(*ctx)) Fail("collection copy: " + err.Message());
  }

  // The ceiling's messages: those of Start, for the destination collections.
  std::vector<Bytes> CeilingMessages() {
    static const Bytes sample = tandry_bench::MakeSampleBatch(kPhaseCollectionBytes);
    std::vector<Bytes> out;
    for (int c = 0; c < kPhaseCollections; ++c) {
      for (Bytes& m : Messages(sample, PhaseColl(c))) out.push_back(std::move(m));
    }
    return out;
  }

  void CeilingPass(const std::vector<Bytes>& messages) {
    std::atomic<size_t> next{0};
    std::atomic<int64_t> inserted{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kCeilingConnections; ++t) {
        threads.emplace_back([&, t] {
          for (size_t m = next++; m < messages.size(); m = next++) {
            if (raws[t]->Write(messages[m])) Fail("write");
            auto reply = raws[t]->ReadInto(read_buffers[t], std::chrono::seconds(60));
            if (!reply || reply->size() < 26) Fail("read");
            inserted += quarro::bsoncore::Document(reply->subspan(21)).Lookup("n").AsInt64();
          }
        });
      }
    }
    if (inserted != static_cast<int64_t>(kPhaseCollections * kPhaseDocsPerCollection)) {
      Fail("raw insert count");
    }
  }

  // One thread: Find in batches of 10000, one InsertMany per batch.
  void NaivePass() {
    const base::Context bctx;
    const bson::D filter;
    for (int c = 0; c < kPhaseCollections; ++c) {
      auto opts = quarro::options::Find().SetBatchSize(kNaiveBatchSize);
      auto cur = src_client->Database("bench")
                     .Collection(PhaseColl(c))
                     .Find(bctx, base::reflect::Value::OfConst(filter), {&opts});
      if (!cur) Fail("find: " + cur.error().Message());
      const auto dst = dst_client->Database("bench").Collection(PhaseColl(c));
      std::vector<bson::Raw> batch;
      auto flush = [&] {
        if (batch.empty()) return;
        auto res = dst.InsertMany(bctx, batch);
        if (res.err) Fail("InsertMany: " + res.err.Message());
        batch.clear();
      };
      while ((*cur)->Next(bctx)) {
        const std::span<const uint8_t> doc = (*cur)->Current;
        batch.emplace_back(bson::SharedBytes(std::vector<uint8_t>(doc.begin(), doc.end())));
        if ((*cur)->RemainingBatchLength() == 0) flush();
      }
      if (base::Error err = (*cur)->Err()) Fail("cursor: " + err.Message());
      flush();
      (void)(*cur)->Close(bctx);
    }
  }
};

double PhaseLoad(PhaseSetup& p) {
  p.FreshDestination();
  const double seconds = tandry_bench::WallSeconds([&] { p.PhasePass(); });
  p.Check();
  return seconds;
}
double CeilingLoad(PhaseSetup& p) {
  p.FreshDestination();
  const std::vector<Bytes> messages = p.CeilingMessages();
  const double seconds = tandry_bench::WallSeconds([&] { p.CeilingPass(messages); });
  p.Check();
  return seconds;
}
double NaiveLoad(PhaseSetup& p) {
  p.FreshDestination();
  const double seconds = tandry_bench::WallSeconds([&] { p.NaivePass(); });
  p.Check();
  return seconds;
}

// The _id ranges of collection `coll` on the source in partitions of kPartitionSizeBytes of
// documents, from its ids in order: the last one reaches MaxKey.
std::vector<IdRange> PartitionRanges(tc::RawClient& src, const std::string& coll) {
  tc::Document find = tc::D({{"find", tc::S(coll)},
                             {"projection", tc::Obj({{"_id", tc::I(1)}})},
                             {"sort", tc::Obj({{"_id", tc::I(1)}})},
                             {"batchSize", tc::Value::Int64(int64_t{1} << 30)},
                             {"$db", tc::S("bench")}});
  Bytes buffer;
  if (src.Write(tc::BuildOpMsg(1, 0, 0, tc::EncodeDocument(find), {}))) Fail("ids write");
  auto reply = src.ReadInto(buffer, std::chrono::seconds(60));
  if (!reply) Fail("ids read");
  int64_t id = 0;
  const std::span<const uint8_t> array = BatchArray(*reply, id);
  if (id != 0) Fail("ids: more than one batch");
  // Each document is { _id: ObjectId }: length (4), type (1), "_id" (4), the 12 bytes, end (1).
  std::vector<IdRange> ranges;
  const size_t per_partition = kPartitionSizeBytes / tandry_bench::kSampleDocumentBytes;
  size_t n = 0;
  tandry_bench::ForEachArrayDocument(array, [&](std::span<const uint8_t> doc) {
    if (doc.size() != 22 || doc[4] != 0x07) Fail("ids: not ObjectIds");
    if (n++ % per_partition != 0) return;
    const tc::Value oid = tc::Value::ObjectId(doc.subspan<9, 12>());
    if (!ranges.empty()) {
      ranges.back().upper = oid;
      ranges.back().upper_inclusive = false;
    }
    ranges.push_back(IdRange::Whole());
    ranges.back().lower = oid;
  });
  if (!ranges.empty()) ranges.front().lower.type = tc::Type::kMinKey;
  return ranges;
}

// The phase's collections copied by as many raw copiers (RawCopy) as the phase runs copiers at
// level 3, all at once, each with four of the ceiling's connections and through one collection's
// partitions of the phase's size (by _id, from the ids in order), one after another.
double RawCopiersSeconds(PhaseSetup& p) {
  static_assert(kPhaseCollections * kInserters <= kCeilingConnections);
  static std::vector<std::unique_ptr<tc::RawClient>> sources = [&] {
    std::vector<std::unique_ptr<tc::RawClient>> out;
    for (int c = 0; c < kPhaseCollections; ++c) out.push_back(p.s.src.Connect());
    return out;
  }();
  static const std::vector<std::vector<IdRange>> partitions = [&] {
    std::vector<std::vector<IdRange>> out;
    for (int c = 0; c < kPhaseCollections; ++c) {
      out.push_back(PartitionRanges(*sources[c], PhaseColl(c)));
    }
    return out;
  }();
  static std::vector<RawCopierBuffers> buffers(kPhaseCollections);
  p.FreshDestination();
  std::atomic<int64_t> inserted{0};
  const double seconds = tandry_bench::WallSeconds([&] {
    std::vector<std::jthread> copiers;
    for (int c = 0; c < kPhaseCollections; ++c) {
      copiers.emplace_back([&, c] {
        const auto at = static_cast<size_t>(c * kInserters);
        for (const IdRange& range : partitions[c]) {
          inserted += RawCopy(
              *sources[c], PhaseColl(c), range, std::span(p.raws).subspan(at, kInserters),
              std::span(p.read_buffers).subspan(at, kInserters), buffers[c], p.s.next_request_id);
        }
      });
    }
  });
  if (inserted != static_cast<int64_t>(kPhaseCollections * kPhaseDocsPerCollection)) {
    Fail("raw copiers insert count");
  }
  p.Check();
  return seconds;
}

void RunPhaseCase(benchmark::State& state, const std::function<double(PhaseSetup&)>& load) {
  PhaseSetup& p = PhaseSetup::Get();
  double seconds = 0;
  for (auto _ : state) {
    seconds = load(p);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(static_cast<double>(state.iterations()) * kPhaseBytes));
}

void BM_CollectionCopyPhase(benchmark::State& state) { RunPhaseCase(state, PhaseLoad); }
BENCHMARK(BM_CollectionCopyPhase)->Unit(benchmark::kMillisecond)->UseManualTime();
void BM_RawInsertCeiling(benchmark::State& state) { RunPhaseCase(state, CeilingLoad); }
BENCHMARK(BM_RawInsertCeiling)->Unit(benchmark::kMillisecond)->UseManualTime();
void BM_NaiveCopier(benchmark::State& state) { RunPhaseCase(state, NaiveLoad); }
BENCHMARK(BM_NaiveCopier)->Unit(benchmark::kMillisecond)->UseManualTime();

// Rounds of the three, each run once per round, their order turned around every other round.
void PrintPhaseRounds(PhaseSetup& p, int rounds) {
  if (rounds <= 0) return;
  std::printf("\nCollectionCopyPhase rounds (wall time, one pass per side):\n");
  std::vector<double> to_ceiling, to_naive;
  const double mb = kPhaseBytes / 1e6;
  for (int r = 0; r < rounds; ++r) {
    double t[3];
    const std::function<double(PhaseSetup&)> loads[3] = {PhaseLoad, CeilingLoad, NaiveLoad};
    for (int k = 0; k < 3; ++k) {
      const int i = r % 2 == 0 ? k : 2 - k;
      t[i] = loads[i](p);
    }
    to_ceiling.push_back(t[1] / t[0]);
    to_naive.push_back(t[2] / t[0]);
    std::printf(
        "  round %d: phase %8.1f MB/s   ceiling %8.1f MB/s   naive %8.1f MB/s   "
        "ratios %6.1f%% %6.1f%%\n",
        r + 1, mb / t[0], mb / t[1], mb / t[2], 100.0 * t[1] / t[0], 100.0 * t[2] / t[0]);
  }
  std::printf("  median ratio BM_CollectionCopyPhase / BM_RawInsertCeiling: %.1f%%\n",
              100.0 * tandry_bench::Median(to_ceiling));
  std::printf("  median ratio BM_CollectionCopyPhase / BM_NaiveCopier: %.1f%%\n",
              100.0 * tandry_bench::Median(to_naive));
  std::fflush(stdout);
}

}  // namespace

// --rounds=N (default 3) interleaved rounds after the table; the benchmark library's flags.
int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 3}).rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One untimed pass of each first: buffers, threads and pages that every later pass finds ready.
  Setup& s = Setup::Get();
  (void)RawLoad(s);
  (void)CopyLoad(s);
  PhaseSetup& p = PhaseSetup::Get();
  (void)CeilingLoad(p);
  (void)PhaseLoad(p);
  (void)NaiveLoad(p);
  tandry_bench::RateReporter reporter({{"BM_PartitionCopy", "BM_RawInsertCeiling4"},
                                       {"BM_CollectionCopyPhase", "BM_RawInsertCeiling"},
                                       {"BM_CollectionCopyPhase", "BM_NaiveCopier"}},
                                      tandry_bench::RateUnit::kMBPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  tandry_bench::PrintBestOfThreeRounds(
      "PartitionCopy", "BM_PartitionCopy", "BM_RawInsertCeiling4", rounds, kBytes,
      [&s] { return CopyLoad(s); }, [&s] { return RawLoad(s); });
  // The ceiling's time over the socket's is the highest share of that ceiling a copy that reads
  // over one connection can reach on this machine.
  tandry_bench::PrintBestOfThreeRounds(
      "PartitionCopy bound (client: the partition's bytes over one loopback socket)",
      "one loopback socket", "BM_RawInsertCeiling4", rounds, kBytes,
      [&s] { return OneSocketSeconds(s); }, [&s] { return RawLoad(s); });
  tandry_bench::PrintBestOfThreeRounds(
      "PartitionCopy bound (client: the partition's cursor read by hand over one raw connection)",
      "raw cursor", "BM_RawInsertCeiling4", rounds, kBytes, [&s] { return RawCursorSeconds(s); },
      [&s] { return RawLoad(s); });
  tandry_bench::PrintBestOfThreeRounds(
      "PartitionCopy bound (client: a raw copier, that cursor read and four raw inserters)",
      "raw copier", "BM_RawInsertCeiling4", rounds, kBytes, [&s] { return RawCopierSeconds(s); },
      [&s] { return RawLoad(s); });
  PrintPhaseRounds(p, rounds);
  tandry_bench::PrintBestOfThreeRounds(
      "CollectionCopyPhase bound (client: 4 raw copiers of the partition copier's shape, through "
      "16 MiB partitions)",
      "4 raw copiers", "BM_RawInsertCeiling", rounds, kPhaseBytes,
      [&p] { return RawCopiersSeconds(p); }, [&p] { return CeilingLoad(p); });
  tandry_bench::PrintBestOfThreeRounds(
      "CollectionCopyPhase bound beside the naive copier (client: the same 4 raw copiers)",
      "4 raw copiers", "BM_NaiveCopier", rounds, kPhaseBytes, [&p] { return RawCopiersSeconds(p); },
      [&p] { return NaiveLoad(p); });
  benchmark::Shutdown();
  p.td->DisconnectSrcClients(*p.ctx);
  p.td->DisconnectDstClients(*p.ctx);
  (void)p.src_client->Disconnect(base::Context());
  (void)p.dst_client->Disconnect(base::Context());
  s.td->DisconnectSrcClients(*s.ctx);
  s.td->DisconnectDstClients(*s.ctx);
  s.src.Stop();
  s.dst.Stop();
  return 0;
}
