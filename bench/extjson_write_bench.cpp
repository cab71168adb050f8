// Costs of writing Extended JSON text from BSON: the sample batch (bench/sample_batch.h, 16 MiB of
// 1 KiB documents) walked by the copier into the Extended JSON value writer, in canonical and in
// relaxed form, beside nlohmann::json's dump of an equivalent JSON value (the relaxed text of each
// document parsed once at set-up, so the tree holds the same fields, strings and numbers).
//
// Rates are in bytes of the BSON batch per second, the same amount of data for all three, so the
// ratio is a ratio of documents per second; each run also reports the text it wrote per second
// (text_bytes_per_second). Before measuring, the set-up reads the canonical text back through the
// Extended JSON value reader and checks that it gives the batch's bytes exactly.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bsoncore/document.h"

namespace {

namespace bson = quarro::bson;

constexpr size_t kBatchBytes = 16u << 20;

const std::vector<uint8_t>& Batch() {
  static const auto* batch = new std::vector<uint8_t>(tandry_bench::MakeSampleBatch(kBatchBytes));
  return *batch;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "extjson_write_bench set-up: %s\n", what.c_str());
  std::abort();
}

// The Extended JSON text of one document; the writer's buffer is reused from call to call.
std::string_view WriteDocument(bson::ExtJSONValueWriter& vw, std::vector<uint8_t>& storage,
                               bool canonical, std::span<const uint8_t> doc) {
  storage.clear();
  vw.Reset(std::move(storage), nullptr, canonical, /*escape_html=*/false);
  if (base::Error err = bson::CopyDocumentFromBytes(vw, doc)) Fail(err.Message());
  storage = vw.TakeBytes();
  return std::string_view(reinterpret_cast<const char*>(storage.data()), storage.size());
}

// Checks once that canonical text reads back as the same bytes, so what is measured is correct.
void CheckRoundTrip() {
  static const bool checked = [] {
    bson::ExtJSONValueWriter vw;
    std::vector<uint8_t> storage;
    tandry_bench::ForEachSampleDocument(Batch(), [&](const quarro::bsoncore::Document& doc) {
      const std::string_view text = WriteDocument(vw, storage, true, doc.bytes());
      auto vr = bson::NewExtJSONValueReader(text, /*canonical_only=*/true);
      if (!vr) Fail(vr.error().Message());
      auto back = bson::CopyDocumentToBytes(**vr);
      if (!back) Fail(back.error().Message());
      if (!std::equal(back->begin(), back->end(), doc.bytes().begin(), doc.bytes().end())) {
        Fail("canonical text does not read back as the document: " + std::string(text));
      }
    });
    return true;
  }();
  (void)checked;
}

void Report(benchmark::State& state, size_t text_bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Batch().size()));
  state.counters["text_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(text_bytes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_ExtJSONWrite(benchmark::State& state, bool canonical) {
  CheckRoundTrip();
  bson::ExtJSONValueWriter vw;
  std::vector<uint8_t> storage;
  size_t text_bytes = 0;
  for (auto _ : state) {
    text_bytes = 0;
    tandry_bench::ForEachSampleDocument(Batch(), [&](const quarro::bsoncore::Document& doc) {
      text_bytes += WriteDocument(vw, storage, canonical, doc.bytes()).size();
    });
    benchmark::DoNotOptimize(storage.data());
  }
  Report(state, text_bytes);
}

void BM_ExtJSONWriteCanonical(benchmark::State& state) { BM_ExtJSONWrite(state, true); }
void BM_ExtJSONWriteRelaxed(benchmark::State& state) { BM_ExtJSONWrite(state, false); }

void BM_NlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::json> values;
  {
    bson::ExtJSONValueWriter vw;
    std::vector<uint8_t> storage;
    tandry_bench::ForEachSampleDocument(Batch(), [&](const quarro::bsoncore::Document& doc) {
      values.push_back(nlohmann::json::parse(WriteDocument(vw, storage, false, doc.bytes())));
    });
  }
  size_t text_bytes = 0;
  for (auto _ : state) {
    text_bytes = 0;
    for (const nlohmann::json& v : values) {
      std::string text = v.dump();
      text_bytes += text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  Report(state, text_bytes);
}

BENCHMARK(BM_ExtJSONWriteCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtJSONWriteRelaxed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tandry_bench::RunWithRateReport(argc, argv,
                                         {{"BM_ExtJSONWriteCanonical", "BM_NlohmannDump"},
                                          {"BM_ExtJSONWriteRelaxed", "BM_NlohmannDump"}},
                                         tandry_bench::RateUnit::kMBPerSecond);
}
