// What batching documents costs: the sample batch's 100k documents of 1 KiB copied one by one into
// document buffers with WillOverflow and CopyIntoBuffer, each full buffer given back to its pool
// and the next one taken (as the buffer service hands buffers to its inserters), beside the same
// bytes memcpy'd into one 16 MiB arena, wrapping at the same 15 MiB flush threshold: the least
// any batching must do. Filling a buffer must allocate nothing per document or per buffer; the
// allocations of one pass are counted by a replaced global operator new and printed first.
// BM_FreshPoolFill fills the same documents through a pool made for the pass (a copier's eight
// buffers, their arenas never written before), beside BM_DocBufferFill's pool, written before:
// what the first partitions of a copier pay for memory that is new to the process.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "internal/tandry/dbp/doc_buffer.h"
#include "shared/logger/logger.h"

namespace {

namespace bc = quarro::bsoncore;
using tandry::dbp::DocBuffer;
using tandry::dbp::DocBufferPool;

constexpr size_t kDocuments = 100000;
constexpr int64_t kDocLimit = 10000;      // docBufferMaxNumDocs' default
constexpr int64_t kByteLimit = 15728640;  // docBufferFlushBytes' default
constexpr int64_t kBuffersPerPool = 2;    // numDocBuffersPerInserter's default, one inserter
constexpr int64_t kBuffersPerCopier = 8;  // the same, four inserters

const std::vector<uint8_t>& Batch() {
  static const auto* batch = new std::vector<uint8_t>(
      tandry_bench::MakeSampleBatch(kDocuments * tandry_bench::kSampleDocumentBytes));
  return *batch;
}

const std::vector<std::span<const uint8_t>>& Documents() {
  static const auto* docs = [] {
    auto* out = new std::vector<std::span<const uint8_t>>();
    tandry_bench::ForEachSampleDocument(Batch(),
                                        [&](bc::Document doc) { out->push_back(doc.bytes()); });
    if (out->size() != kDocuments) std::abort();
    return out;
  }();
  return *docs;
}

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

const tandry::tdcontext::C& Ctx() {
  static const auto* ctx = new tandry::tdcontext::C(tandry::tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::InfoLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
  return *ctx;
}

DocBufferPool& Pool() {
  static auto* pool = new DocBufferPool(kDocLimit, kByteLimit, kBuffersPerPool);
  return *pool;
}

size_t buffers_filled = 0;

void FillThrough(DocBufferPool& pool) {
  const tandry::tdcontext::C& ctx = Ctx();
  DocBuffer* buf = pool.GetFromPool(ctx).first;
  size_t docs = 0;
  for (std::span<const uint8_t> doc : Documents()) {
    if (buf->WillOverflow(static_cast<int64_t>(doc.size())) && !buf->IsEmpty()) {
      docs += buf->GetDocuments().size();
      pool.ReturnToPool(ctx, buf);
      buf = pool.GetFromPool(ctx).first;
      ++buffers_filled;
    }
    buf->CopyIntoBuffer(doc);
  }
  docs += buf->GetDocuments().size();
  pool.ReturnToPool(ctx, buf);
  ++buffers_filled;
  if (docs != kDocuments) std::abort();
  benchmark::DoNotOptimize(docs);
}

void DocBufferFillPass() { FillThrough(Pool()); }

// A partition copier's first partition: its pool made just before (its arenas never written),
// with the buffers of four inserters.
void FreshPoolFillPass() {
  DocBufferPool pool(kDocLimit, kByteLimit, kBuffersPerCopier);
  FillThrough(pool);
}

void MemcpyArenaPass() {
  static auto* arena =
      new std::vector<uint8_t>(static_cast<size_t>(tandry::dbp::kDocBufferArenaBytes));
  int64_t used = 0;
  size_t docs = 0;
  for (std::span<const uint8_t> doc : Documents()) {
    if (used + static_cast<int64_t>(doc.size()) > kByteLimit) used = 0;
    std::memcpy(arena->data() + used, doc.data(), doc.size());
    used += static_cast<int64_t>(doc.size());
    ++docs;
  }
  benchmark::DoNotOptimize(arena->data());
  benchmark::DoNotOptimize(docs);
}

}  // namespace

int main(int argc, char** argv) {
  (void)Documents();
  (void)Ctx();
  (void)Pool();
  const double bytes = static_cast<double>(Batch().size());
  DocBufferFillPass();  // warm: the arenas are touched once
  buffers_filled = 0;
  const size_t before = tandry_bench::AllocationCount();
  DocBufferFillPass();
  const size_t allocations = tandry_bench::AllocationCount() - before;
  std::printf("sample batch: %zu documents, %zu bytes\n", Documents().size(), Batch().size());
  std::printf("allocations in one fill pass: %zu (%zu documents, %zu buffers)\n", allocations,
              Documents().size(), buffers_filled);
  return tandry_bench::RunWithRoundReport(
      argc, argv,
      {{"BM_MemcpyArena", MemcpyArenaPass, bytes},
       {"BM_DocBufferFill", DocBufferFillPass, bytes},
       {"BM_FreshPoolFill", FreshPoolFillPass, bytes}},
      {{"BM_DocBufferFill", "BM_MemcpyArena"}, {"BM_FreshPoolFill", "BM_DocBufferFill"}},
      tandry_bench::RateUnit::kGBPerSecond);
}
