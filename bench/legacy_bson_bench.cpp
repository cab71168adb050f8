// The older BSON library kept for the set container, beside the current library over the same
// 16 MiB sample batch of 1 KiB documents in the same run: the structural check, the Extended JSON
// writer (canonical and relaxed, from raw bytes) and the value-by-value copy from the binary
// reader to the binary writer. The older library is only reached through the set container, so
// half the current rate is the target.
//
// The batch is the sample batch of bench/sample_batch.h.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/bsonrw/extjson_writer.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "legacybson/bsoncore/document.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"
#include "quarro-driver/bsoncore/document.h"

namespace {

constexpr size_t kBatchBytes = 16u << 20;

const std::vector<uint8_t>& Batch() {
  static const std::vector<uint8_t> batch = tandry_bench::MakeSampleBatch(kBatchBytes);
  return batch;
}

// Calls f with the bytes of each document of the batch.
template <class F>
void ForEachDocument(std::span<const uint8_t> batch, F&& f) {
  size_t offset = 0;
  while (offset < batch.size()) {
    int32_t length = 0;
    std::memcpy(&length, batch.data() + offset, 4);
    f(batch.subspan(offset, static_cast<size_t>(length)));
    offset += static_cast<size_t>(length);
  }
}

template <class Document>
void RunValidate(benchmark::State& state) {
  const std::vector<uint8_t>& batch = Batch();
  for (auto _ : state) {
    size_t failures = 0;
    ForEachDocument(batch, [&](std::span<const uint8_t> bytes) {
      failures += Document(bytes).Validate() != nullptr;
    });
    if (failures != 0) state.SkipWithError("the batch did not validate");
    benchmark::DoNotOptimize(failures);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(batch.size()));
}

void BM_LegacyValidate(benchmark::State& state) {
  RunValidate<legacybson::bsoncore::Document>(state);
}
BENCHMARK(BM_LegacyValidate);

void BM_CurrentValidate(benchmark::State& state) { RunValidate<quarro::bsoncore::Document>(state); }
BENCHMARK(BM_CurrentValidate);

void Report(benchmark::State& state, size_t failures) {
  if (failures != 0) state.SkipWithError("a document of the batch did not copy");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Batch().size()));
}

// The older writer as its top-level API uses it: one pooled writer per document over a slice
// writer whose storage is reused.
void BM_LegacyExtJSON(benchmark::State& state, bool canonical) {
  namespace rw = legacybson::bsonrw;
  rw::ExtJSONValueWriterPool pool;
  rw::SliceWriter sink;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      sink.buf.clear();
      std::unique_ptr<rw::ValueWriter> vw = pool.Get(&sink, canonical, false);
      failures += rw::Copier{}.CopyDocumentFromBytes(*vw, doc) != nullptr;
      failures += !pool.Put(vw);
      benchmark::DoNotOptimize(sink.buf.data());
    });
  }
  Report(state, failures);
}
BENCHMARK_CAPTURE(BM_LegacyExtJSON, canonical, true);
BENCHMARK_CAPTURE(BM_LegacyExtJSON, relaxed, false);

void BM_CurrentExtJSON(benchmark::State& state, bool canonical) {
  namespace bson = quarro::bson;
  bson::ExtJSONValueWriter vw;
  std::vector<uint8_t> storage;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      storage.clear();
      vw.Reset(std::move(storage), nullptr, canonical, /*escape_html=*/false);
      failures += bson::CopyDocumentFromBytes(vw, doc) != nullptr;
      storage = vw.TakeBytes();
      benchmark::DoNotOptimize(storage.data());
    });
  }
  Report(state, failures);
}
BENCHMARK_CAPTURE(BM_CurrentExtJSON, canonical, true);
BENCHMARK_CAPTURE(BM_CurrentExtJSON, relaxed, false);

// Reader to binary writer, value by value (no raw shortcut: CopyDocument walks every value).
void BM_LegacyCopy(benchmark::State& state) {
  namespace rw = legacybson::bsonrw;
  rw::valueReader vr;
  rw::valueWriter vw;
  std::vector<uint8_t> storage;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      vr.reset(doc);
      storage.clear();
      vw.reset(std::move(storage));
      failures += rw::Copier{}.CopyDocument(vw, vr) != nullptr;
      storage = vw.TakeBytes();
      benchmark::DoNotOptimize(storage.data());
    });
  }
  Report(state, failures);
}
BENCHMARK(BM_LegacyCopy);

void BM_CurrentCopy(benchmark::State& state) {
  namespace bson = quarro::bson;
  bson::BinaryValueReader vr;
  bson::BinaryValueWriter vw;
  std::vector<uint8_t> storage;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      vr.ResetToDocument(doc);
      storage.clear();
      vw.ResetToAppend(std::move(storage));
      failures += bson::CopyDocument(vw, vr) != nullptr;
      storage = vw.TakeBytes();
      benchmark::DoNotOptimize(storage.data());
    });
  }
  Report(state, failures);
}
BENCHMARK(BM_CurrentCopy);

}  // namespace

int main(int argc, char** argv) {
  return tandry_bench::RunWithRateReport(
      argc, argv,
      {{"BM_LegacyValidate", "BM_CurrentValidate"},
       {"BM_LegacyExtJSON/canonical", "BM_CurrentExtJSON/canonical"},
       {"BM_LegacyExtJSON/relaxed", "BM_CurrentExtJSON/relaxed"},
       {"BM_LegacyCopy", "BM_CurrentCopy"}},
      tandry_bench::RateUnit::kMBPerSecond);
}
