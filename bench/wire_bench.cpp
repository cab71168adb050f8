// Costs of the wire layer on the paths every command takes, each beside a reference measured in
// the same run: building an OP_MSG insert of 1000 documents of 1 KiB as a document sequence beside
// a memcpy of the same bytes; decoding a 16 MiB reply beside bsoncore's Validate of its document;
// and each codec's CompressPayload and DecompressPayload on 1 MiB of sample documents beside the
// bare library call on the same bytes (into a buffer made once).

#include <benchmark/benchmark.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <span>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/compression.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"

namespace {

namespace bc = quarro::bsoncore;
namespace driver = quarro::driver;
namespace wm = quarro::driver::wiremessage;
using Bytes = std::vector<uint8_t>;

const Bytes& Documents(size_t bytes) {
  static const Bytes thousand = tandry_bench::MakeSampleBatch(1000 * 1024);
  static const Bytes mib = tandry_bench::MakeSampleBatch(1 << 20);
  return bytes == (1 << 20) ? mib : thousand;
}

Bytes InsertBody() {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendStringElement(b, "insert", "collection");
  bc::AppendBooleanElement(b, "ordered", true);
  bc::AppendStringElement(b, "$db", "db");
  (void)bc::AppendDocumentEnd(b, at);
  return b;
}

void BuildInsert(Bytes& m, const Bytes& body, const Bytes& docs) {
  const int32_t at = wm::AppendHeaderStart(m, wm::NextRequestID(), 0, wm::OpCode::OpMsg);
  driver::AppendMsgFlagsAndBody(m, driver::MsgRequestFlags(false, false, false), body);
  driver::AppendDocumentSequence(m, "documents", docs);
  wm::PatchLength(m, at);
}

void BM_EncodeInsert(benchmark::State& state) {
  const Bytes body = InsertBody();
  const Bytes& docs = Documents(1000 * 1024);
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes m = driver::MessageBuffers().Get();
    BuildInsert(m, body, docs);
    bytes = m.size();
    benchmark::DoNotOptimize(m.data());
    driver::MessageBuffers().Put(std::move(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeInsert);

void BM_MemcpyInsert(benchmark::State& state) {
  Bytes m;
  BuildInsert(m, InsertBody(), Documents(1000 * 1024));
  Bytes dst(m.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), m.data(), m.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_MemcpyInsert);

// Replies of just under 16 MiB: range 0 a cursor reply {cursor: {firstBatch: [...], id, ns},
// ok: 1}, whose top level has two elements, so a shallow Validate barely looks at it; range 1 the
// same documents as top-level elements {"0": {...}, ..., ok: 1}, so Validate walks them all.
Bytes MakeReply(bool flat) {
  const Bytes docs = tandry_bench::MakeSampleBatch((16 << 20) - (64 << 10));
  Bytes doc;
  const int32_t at = bc::AppendDocumentStart(doc);
  int32_t cursor = 0, batch = 0;
  if (!flat) {
    cursor = bc::AppendDocumentElementStart(doc, "cursor");
    batch = bc::AppendArrayElementStart(doc, "firstBatch");
  }
  size_t i = 0;
  tandry_bench::ForEachSampleDocument(docs, [&](bc::Document d) {
    bc::AppendDocumentElement(doc, std::to_string(i++), d.bytes());
  });
  if (!flat) {
    (void)bc::AppendArrayEnd(doc, batch);
    bc::AppendInt64Element(doc, "id", 0);
    bc::AppendStringElement(doc, "ns", "db.collection");
    (void)bc::AppendDocumentEnd(doc, cursor);
  }
  bc::AppendDoubleElement(doc, "ok", 1);
  (void)bc::AppendDocumentEnd(doc, at);
  Bytes m;
  const int32_t h = wm::AppendHeaderStart(m, 1, 1, wm::OpCode::OpMsg);
  driver::AppendMsgFlagsAndBody(m, 0, doc);
  wm::PatchLength(m, h);
  return m;
}

const Bytes& Reply(int64_t flat) {
  static const Bytes cursor = MakeReply(false), top = MakeReply(true);
  return flat != 0 ? top : cursor;
}

void BM_DecodeReply(benchmark::State& state) {
  // The reply travels as the buffer a read produced; decoding keeps it (no copy), and the
  // benchmark takes it back for the next round.
  Bytes message = Reply(state.range(0));
  for (auto _ : state) {
    driver::DecodedReply r = driver::DecodeReply(std::move(message), nullptr);
    benchmark::DoNotOptimize(r.length);
    message = std::move(r.buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodeReply)->Arg(0)->Arg(1);

void BM_ValidateReply(benchmark::State& state) {
  const Bytes& m = Reply(state.range(0));
  std::span<const uint8_t> doc = std::span<const uint8_t>(m).subspan(21);
  for (auto _ : state) {
    base::Error err = bc::Document(doc).Validate();
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_ValidateReply)->Arg(0)->Arg(1);

driver::CompressionOpts Opts(wm::CompressorID id, int32_t size = 0) {
  driver::CompressionOpts o;
  o.Compressor = id;
  o.UncompressedSize = size;
  return o;
}

void SetRate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Documents(1 << 20).size()));
}

// CompressPayload for the codec given by range(0) (1 snappy, 2 zlib, 3 zstd).
void BM_Compress(benchmark::State& state) {
  const Bytes& in = Documents(1 << 20);
  const auto id = static_cast<wm::CompressorID>(state.range(0));
  for (auto _ : state) {
    auto out = driver::CompressPayload(in, Opts(id));
    benchmark::DoNotOptimize(out->data());
  }
  SetRate(state);
}
BENCHMARK(BM_Compress)->Arg(1)->Arg(2)->Arg(3);

void BM_Decompress(benchmark::State& state) {
  const Bytes& in = Documents(1 << 20);
  const auto id = static_cast<wm::CompressorID>(state.range(0));
  const Bytes compressed = *driver::CompressPayload(in, Opts(id));
  const auto size = static_cast<int32_t>(in.size());
  for (auto _ : state) {
    auto out = driver::DecompressPayload(compressed, Opts(id, size));
    benchmark::DoNotOptimize(out->data());
  }
  SetRate(state);
}
BENCHMARK(BM_Decompress)->Arg(1)->Arg(2)->Arg(3);

// The bare library calls at the same settings: level 6 for zlib, libzstd level 7 (the preset of
// level 6) with the 8 MiB window.
void BM_RawCompress(benchmark::State& state) {
  const Bytes& in = Documents(1 << 20);
  Bytes out(ZSTD_compressBound(in.size()) + snappy_max_compressed_length(in.size()) +
            compressBound(in.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 7);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
  z_stream z{};
  deflateInit(&z, 6);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 1: {
        size_t n = out.size();
        snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                        reinterpret_cast<char*>(out.data()), &n);
        break;
      }
      case 2:
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        break;
      default:
        ZSTD_compress2(cctx, out.data(), out.size(), in.data(), in.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&z);
  ZSTD_freeCCtx(cctx);
  SetRate(state);
}
BENCHMARK(BM_RawCompress)->Arg(1)->Arg(2)->Arg(3);

void BM_RawDecompress(benchmark::State& state) {
  const Bytes& in = Documents(1 << 20);
  const auto id = static_cast<wm::CompressorID>(state.range(0));
  const Bytes compressed = *driver::CompressPayload(in, Opts(id));
  Bytes out(in.size());
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  z_stream z{};
  inflateInit(&z);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 1: {
        size_t n = out.size();
        snappy_uncompress(reinterpret_cast<const char*>(compressed.data()), compressed.size(),
                          reinterpret_cast<char*>(out.data()), &n);
        break;
      }
      case 2:
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(compressed.data());
        z.avail_in = static_cast<uInt>(compressed.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
        break;
      default:
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), compressed.data(), compressed.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  ZSTD_freeDCtx(dctx);
  SetRate(state);
}
BENCHMARK(BM_RawDecompress)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<tandry_bench::RateComparison> pairs = {
      {"BM_EncodeInsert", "BM_MemcpyInsert"},
      {"BM_DecodeReply/0", "BM_ValidateReply/0"},
      {"BM_DecodeReply/1", "BM_ValidateReply/1"},
  };
  for (const char* arg : {"1", "2", "3"}) {
    pairs.push_back({std::string("BM_Compress/") + arg, std::string("BM_RawCompress/") + arg});
    pairs.push_back({std::string("BM_Decompress/") + arg, std::string("BM_RawDecompress/") + arg});
  }
  return tandry_bench::RunWithRateReport(argc, argv, std::move(pairs),
                                         tandry_bench::RateUnit::kMBPerSecond);
}
